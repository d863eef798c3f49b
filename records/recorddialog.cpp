#include "recorddialog.h"
#include "ui_recorddialog.h"

#include "databasehelper.h"

#include <QCloseEvent>
#include <QTableWidgetItem>

RecordDialog::RecordDialog(QWidget *parent) : QDialog(parent), ui(new Ui::RecordDialog)
{
    ui->setupUi(this);
}

RecordDialog::~RecordDialog()
{
    clearItems();
    delete ui;
}

void RecordDialog::search(const QString &) {}

void RecordDialog::clearItems()
{
    qDeleteAll(items);
    items.clear();
}

void RecordDialog::setFileOpener(FileOpener) {}

QString RecordDialog::fileOpenerProgram()
{
    return QString();
}

QStringList RecordDialog::fileOpenerArguments(const QString &fileName)
{
    return {fileName};
}

void RecordDialog::closeEvent(QCloseEvent *event)
{
    emit sig_close();
    event->accept();
}

QString RecordDialog::chooseSaveFile()
{
    return QString();
}

void RecordDialog::on_pushButton_search_clicked() {}
void RecordDialog::on_pushButton_clicked() {}
void RecordDialog::setupTable() {}
