#include "recorddialog.h"
#include "ui_recorddialog.h"

#include "databasehelper.h"
#include "excelhelper.h"
#include "mymessagebox.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QProcess>
#include <QTableWidgetItem>

namespace {

constexpr int kDefaultSectionSize = 120;
constexpr int kFirstColumnWidth = 150;
constexpr int kHeaderHeight = 25;

RecordDialog::FileOpener &fileOpener()
{
    static RecordDialog::FileOpener opener;
    return opener;
}

} // namespace

RecordDialog::RecordDialog(QWidget *parent) : QDialog(parent), ui(new Ui::RecordDialog)
{
    ui->setupUi(this);
    headers << QStringLiteral("序号") << QStringLiteral("操作时间") << QStringLiteral("卡标识")
            << QStringLiteral("用户卡号") << QStringLiteral("用户名") << QStringLiteral("手机号")
            << QStringLiteral("身份证") << QStringLiteral("卡类型") << QStringLiteral("操作类型")
            << QStringLiteral("操作金额") << QStringLiteral("卡余额");
    setupTable();
    search(QString());
}

RecordDialog::~RecordDialog()
{
    clearItems();
    delete ui;
}

void RecordDialog::setupTable()
{
    QTableWidget *table = ui->tableWidget;
    QHeaderView *header = table->horizontalHeader();
    header->setStyleSheet(QStringLiteral("QHeaderView::section {background-color: rgb(228,234,232);}"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnCount(headers.size());
    table->setHorizontalHeaderLabels(headers);
    header->setDefaultSectionSize(kDefaultSectionSize);
    table->setColumnWidth(0, kFirstColumnWidth);
    header->setFixedHeight(kHeaderHeight);
    table->setStyleSheet(QStringLiteral("selection-background-color:lightblue;"));
    QFont headerFont;
    headerFont.setWeight(QFont::Bold);
    header->setFont(headerFont);
    ui->progressBar->setValue(0);
}

void RecordDialog::search(const QString &keyword)
{
    // A listing always starts from an empty table: items left in place would be freed by the
    // table when overwritten and then freed again from the items list.
    clearItems();
    ui->progressBar->setValue(0);
    store = DatabaseHelper::instance();
    ui->label_status->setText(QStringLiteral("正在查询"));
    const int total = store->recordCount();
    rows = store->searchRecords(keyword, 0, kMaxListed);

    items.reserve(rows.size() * headers.size());
    for (const RecordRow &row : qAsConst(rows)) {
        const QStringList texts = row.columnTexts();
        for (const QString &text : texts)
            items.append(new QTableWidgetItem(text));
    }
    const int columns = headers.size();
    ui->tableWidget->setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < columns; ++c)
            ui->tableWidget->setItem(r, c, items.at(r * columns + c));
    }

    ui->label_status->setText(QStringLiteral("查询完成"));
    ui->label_result->setText(QStringLiteral("搜索到了%1条记录(%2)").arg(rows.size()).arg(total));
    ui->progressBar->setValue(100);
}

void RecordDialog::clearItems()
{
    // Every listed item sits in the table, which frees them all in one sweep; deleting them one
    // by one would make the table search for each.
    ui->tableWidget->setRowCount(0);
    items.clear();
}

void RecordDialog::setFileOpener(FileOpener opener)
{
    fileOpener() = std::move(opener);
}

QString RecordDialog::fileOpenerProgram()
{
#ifdef Q_OS_WIN
    return QStringLiteral("explorer");
#else
    return QStringLiteral("xdg-open");
#endif
}

QStringList RecordDialog::fileOpenerArguments(const QString &fileName)
{
#ifdef Q_OS_WIN
    return {QDir::toNativeSeparators(fileName)};
#else
    return {fileName};
#endif
}

void RecordDialog::closeEvent(QCloseEvent *event)
{
    emit sig_close();
    event->accept();
}

QString RecordDialog::chooseSaveFile()
{
    return QFileDialog::getSaveFileName(this, tr("Save orbit"), QStringLiteral("."),
                                        tr("Microsoft Office(*.xlsx)"));
}

void RecordDialog::on_pushButton_search_clicked()
{
    clearItems();
    search(ui->lineEdit->text());
}

void RecordDialog::on_pushButton_clicked()
{
    if (rows.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("没有操作记录"), MessageOk, true);
        return;
    }
    ui->label_status->setText(QStringLiteral("正在导出数据"));
    ui->progressBar->setValue(0);

    QString fileName = chooseSaveFile();
    if (fileName.isEmpty())
        return;
    // The file dialog does not add the extension; the workbook is always an .xlsx file.
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".xlsx");

    ExcelHelper excel(fileName, headers, ui->progressBar);
    if (!excel.writeRecords(rows)) {
        ui->label_status->setText(QStringLiteral("导出失败"));
        MyMessageBox::showMessageBox(this, QStringLiteral("导出失败：%1").arg(excel.errorString()), MessageOk,
                                     true);
        return;
    }
    ui->label_status->setText(QStringLiteral("正在导出完成"));

    if (MyMessageBox::showMessageBox(this, QStringLiteral("保存成功"), MessageOpenFile, true) == 0) {
        // The path goes to the program as one argument, never through a shell.
        const QString program = fileOpenerProgram();
        const QStringList arguments = fileOpenerArguments(fileName);
        const bool started =
            fileOpener() ? fileOpener()(program, arguments) : QProcess::startDetached(program, arguments);
        if (!started) {
            qDebug().noquote() << "cannot start" << program;
            MyMessageBox::showMessageBox(this, QStringLiteral("无法打开文件"), MessageOk, true);
        }
    }
}
