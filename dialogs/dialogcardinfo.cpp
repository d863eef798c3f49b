/*
 * Shows the seed key text and base sector, growing the field and the dialog when the key is long.
 */
#include "dialogcardinfo.h"
#include "ui_dialogcardinfo.h"

#include "textfit.h"

DialogCardInfo::DialogCardInfo(QWidget *parent, const QString &seedKeyText, int baseSector)
    : QDialog(parent), ui(new Ui::DialogCardInfo)
{
    ui->setupUi(this);
    ui->lineEdit->setText(seedKeyText);
    // A key wider than the field widens it, and the dialog with it.
    const int margin = width() - ui->lineEdit->geometry().right();
    // The margin is taken before this resize. With a dialog 400 wide and a field at x 100, 200
    // wide, it is 400 - 299 = 101; a key needing 260 moves the right edge to 359 and the dialog to
    // 460.
    ui->lineEdit->resize(qMax(ui->lineEdit->width(), lineEditWidth(ui->lineEdit, seedKeyText)),
                         ui->lineEdit->height());
    resize(qMax(width(), ui->lineEdit->geometry().right() + margin), height());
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
