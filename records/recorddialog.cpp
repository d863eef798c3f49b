/*
 * Lists stored operation records in a table and exports the listed ones to a workbook. A search
 * hands the keyword to the store and gets a future back; when it finishes, showPage puts the
 * records in rows and the table's cells in items. The export reads rows, not the table. Each
 * search takes a new token, so an answer overtaken by a newer search is dropped. The titles in
 * headers must be set before the table is built, since their number gives both the column count
 * and the stride through items.
 */
#include "recorddialog.h"
#include "ui_recorddialog.h"

#include "cardimage.h"
#include "excelhelper.h"
#include "mymessagebox.h"
#include "recordstore.h"
#include "textfit.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHeaderView>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidgetItem>

#include <limits>

namespace {

constexpr int kDefaultSectionSize = 120;
constexpr int kFirstColumnWidth = 150;
constexpr int kHeaderHeight = 25;
// The station's ID number field takes at most this many digits.
constexpr int kLongestIdNumber = 22;
constexpr int kCardSerialDigits = 8;

// The widest text each column can show, in the table's font.
QStringList widestColumnTexts(const QFontMetrics &metrics)
{
    const QString hex = QStringLiteral("0123456789abcdefABCDEF");
    // Held in 64 bits so that the amount column can be measured with the negative, -4294967295,
    // which no 32-bit type holds.
    const qint64 largestBalance = std::numeric_limits<quint32>::max();
    QStringList cardTypes;
    for (int code : {0, 0x11, 0x12, 0x13})
        cardTypes << recordCardTypeName(code);
    QStringList operations;
    // Relies on the operation codes running from 0 to ChangeChargingFee; a code added after it
    // would not be measured.
    for (int code = 0; code <= ChangeChargingFee; ++code)
        operations << operationTypeName(code);
    // One entry per column, in the order of headers, because fitColumnsToContents looks them up by
    // column index. Amounts can be negative, so that column is measured with the minus sign.
    return {withWidestDigits(metrics, QString::number(std::numeric_limits<qint32>::max())),
            withWidestDigits(metrics, QStringLiteral("2000/12/31 23:59")),
            widestText(metrics, hex, kCardSerialDigits),
            widestText(metrics, hex, CardImage::kCardNumberDigits),
            widestGbkText(metrics, CardImage::kHolderNameSize),
            widestText(metrics, QStringLiteral("0123456789"), CardImage::kPhoneDigits),
            widestText(metrics, QStringLiteral("0123456789"), kLongestIdNumber),
            widestOf(metrics, cardTypes),
            widestOf(metrics, operations),
            withWidestDigits(metrics, formatAmount(-largestBalance)),
            withWidestDigits(metrics, formatAmount(largestBalance))};
}

// The static lives inside the function, so it exists before its first use, and the returned
// reference lets setFileOpener replace it. All dialogs share it.
RecordDialog::FileOpener &fileOpener()
{
    static RecordDialog::FileOpener opener;
    return opener;
}

} // namespace

RecordDialog::RecordDialog(RecordStore *store, QWidget *parent)
    : QDialog(parent), ui(new Ui::RecordDialog), store(store)
{
    ui->setupUi(this);
    // The search controls sit without a layout: let each grow to its text.
    for (QWidget *control : {static_cast<QWidget *>(ui->label), static_cast<QWidget *>(ui->pushButton_search),
                             static_cast<QWidget *>(ui->pushButton)})
        growToSizeHint(control);
    headers << QStringLiteral("序号") << QStringLiteral("操作时间") << QStringLiteral("卡标识")
            << QStringLiteral("用户卡号") << QStringLiteral("用户名") << QStringLiteral("手机号")
            << QStringLiteral("身份证") << QStringLiteral("卡类型") << QStringLiteral("操作类型")
            << QStringLiteral("操作金额") << QStringLiteral("卡余额");
    setupTable();
    search(QString());
}

// clearItems reaches the table through ui, so it must run before ui is deleted. The widgets
// themselves are children of the dialog and go with it later.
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
    table->setStyleSheet(QStringLiteral("selection-background-color:lightblue;"));
    QFont headerFont;
    headerFont.setWeight(QFont::Bold);
    header->setFont(headerFont);
    // Comes last because it measures the header in its bold font and takes the widths set above as
    // minimums.
    fitColumnsToContents();
    ui->progressBar->setValue(0);
}

void RecordDialog::fitColumnsToContents()
{
    QTableWidget *table = ui->tableWidget;
    QHeaderView *header = table->horizontalHeader();
    // Polishing applies the style sheets and fonts now; without it the texts could be measured in
    // a font that changes on first show.
    table->ensurePolished();
    header->ensurePolished();
    const QFontMetrics metrics(table->font());
    // What the item delegate puts around a cell's text, and the grid line.
    const int grid = table->showGrid() ? 1 : 0;
    const int textMargin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    const QStringList widest = widestColumnTexts(metrics);
    int tableWidth = 0;
    for (int column = 0; column < table->columnCount(); ++column) {
        // With a frame margin of 2 and the grid shown, a text 100 pixels wide needs 100 + 2 * 3 +
        // 1 = 107, so a column of 120 keeps its width; a text of 130 needs 137 and widens it.
        const int cell = textWidth(table->font(), widest.value(column)) + 2 * textMargin + grid;
        const int width = qMax(qMax(table->columnWidth(column), cell), header->sectionSizeHint(column));
        table->setColumnWidth(column, width);
        tableWidth += width;
    }
    header->setFixedHeight(qMax(kHeaderHeight, header->sizeHint().height()));

    // Rows as high as a line of Chinese text with the delegate's margins.
    const int vMargin = table->style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, table);
    const int line = metrics.size(0, widest.join(QString())).height();
    QHeaderView *rows = table->verticalHeader();
    rows->setDefaultSectionSize(qMax(rows->defaultSectionSize(), line + 2 * vMargin + grid));

    // Open wide enough to show every column where the screen allows.
    const QMargins margins = layout()->contentsMargins();
    const int wanted = tableWidth + rows->sizeHint().width() + 2 * table->frameWidth() +
                       table->verticalScrollBar()->sizeHint().width() + margins.left() + margins.right();
    // The dialog is widened but not narrowed: at 900 wide and wanting 2200 on a screen with 1920
    // available, it becomes 1920. Without a screen the size stays.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        resize(qMax(width(), qMin(wanted, screen->availableGeometry().width())), height());
}

void RecordDialog::search(const QString &keyword)
{
    ui->progressBar->setValue(0);
    ui->label_status->setText(QStringLiteral("正在查询"));
    searching = true;
    const quint64 token = ++searchToken;
    auto *watcher = new QFutureWatcher<RecordPage>(this);
    // Connected before setFuture, so that a future already finished still reports. With the dialog
    // as context object, the lambda cannot run once the dialog is gone.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, token] {
        watcher->deleteLater();
        // If searches 1 and 2 overlap, answer 1 ends here even when it arrives last; the flag and
        // the listing belong to search 2.
        if (token != searchToken)
            return;
        searching = false;
        showPage(watcher->result());
        emit searchFinished();
    });
    watcher->setFuture(store->search(keyword, 0, kMaxListed));
}

void RecordDialog::showPage(const RecordPage &page)
{
    // A listing always starts from an empty table: items left in place would be freed by the
    // table when overwritten and then freed again from the items list.
    clearItems();
    // The old records go as well, so an export after a failed search reports that there is nothing
    // to write.
    if (!page.ok) {
        rows.clear();
        ui->label_status->setText(QStringLiteral("查询失败"));
        ui->label_result->setText(QStringLiteral("操作记录数据库无法连接"));
        ui->progressBar->setValue(0);
        return;
    }
    rows = page.rows;
    items.reserve(rows.size() * headers.size());
    for (const RecordRow &row : qAsConst(rows)) {
        // columnTexts must give one text per title, because items is a flat list: with 11 columns,
        // the cell at row 2, column 3 is entry 2 * 11 + 3 = 25. One text more or less would shift
        // every later cell.
        const QStringList texts = row.columnTexts();
        for (const QString &text : texts)
            items.append(new QTableWidgetItem(text));
    }
    const int columns = headers.size();
    // The rows must exist before setItem, which ignores cells outside the table and would leave
    // the items without an owner.
    ui->tableWidget->setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < columns; ++c)
            ui->tableWidget->setItem(r, c, items.at(r * columns + c));
    }

    ui->label_status->setText(QStringLiteral("查询完成"));
    ui->label_result->setText(QStringLiteral("搜索到了%1条记录(%2)").arg(rows.size()).arg(page.total));
    ui->progressBar->setValue(100);
}

void RecordDialog::clearItems()
{
    // Every listed item sits in the table, which frees them all in one sweep; deleting them one
    // by one would make the table search for each.
    ui->tableWidget->setRowCount(0);
    // The pointers dangle once the table has freed its items, so the list is emptied with it.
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
    // Empties the table at once instead of leaving the old listing up until the store answers.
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
