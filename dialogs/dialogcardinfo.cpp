#include "dialogcardinfo.h"
#include "ui_dialogcardinfo.h"

DialogCardInfo::DialogCardInfo(QWidget *parent, const QString &seedKeyText, int baseSector)
    : QDialog(parent), ui(new Ui::DialogCardInfo)
{
    ui->setupUi(this);
    ui->lineEdit->setText(seedKeyText);
    ui->lineEdit_2->setText(QStringLiteral("%1").arg(baseSector));
}

DialogCardInfo::~DialogCardInfo()
{
    delete ui;
}

void DialogCardInfo::on_pushButton_clicked()
{
    accept();
}
