/*
 * Fills a workbook by driving a spreadsheet program through automation objects. The constructor
 * starts the program, steps down to the first sheet and writes the titles; writeRecords adds the
 * listing and saves, and the destructor closes and quits. Totals must be written before the
 * records, since only writeRecords saves. Failures inside the program arrive as exception signals,
 * kept as text in error and counted in exceptions, so a step is judged by comparing the count
 * before and after it. The cell setters all write to whatever sheet points at and do nothing when
 * it is null.
 */
#include "excelhelper.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QScopeGuard>

#include <utility>

namespace {

const QColor kTitleFill(22, 155, 213, 255);
const QString kTotalsSheetName = QStringLiteral("汇总");
const QString kAmountFormat = QStringLiteral("0.00");

} // namespace

// Has no result to return: a failed step leaves early with its reason in error, and the write
// methods test for the sheet objects they need.
ExcelHelper::ExcelHelper(const QString &fileName, const QStringList &titles, QProgressBar *progressBar,
                         const QString &progId)
    : fileName(fileName), titles(titles), progressBar(progressBar)
{
    if (progressBar) {
        progressBar->setVisible(true);
        progressBar->setValue(0);
    }

    application = new ExcelObject(this);
    // Connected before setControl, so that an exception raised while starting is already in error
    // when the message is put together.
    watchExceptions(application);
    if (!application->setControl(progId) || application->isNull()) {
        const QString reason = error;
        error = QStringLiteral("无法启动表格程序(%1)").arg(progId);
        if (!reason.isEmpty())
            error += QStringLiteral(": ") + reason;
        qDebug().noquote() << "excel:" << error;
        delete application;
        application = nullptr;
        return;
    }
    application->dynamicCall("SetVisible (bool Visible)", QStringLiteral("false"));
    // A question from the program, such as whether to overwrite a file, would wait for an answer
    // in a window nobody sees.
    application->setProperty("DisplayAlerts", false);

    // Each step stops the export when its object is missing, so nothing calls into it.
    workbooks = queryChecked(application, "WorkBooks", QVariant(), QStringLiteral("WorkBooks"));
    if (!workbooks)
        return;
    workbooks->dynamicCall("Add");
    workbook = queryChecked(application, "ActiveWorkBook", QVariant(), QStringLiteral("ActiveWorkBook"));
    if (!workbook)
        return;
    sheets = queryChecked(workbook, "Sheets", QVariant(), QStringLiteral("Sheets"));
    if (!sheets)
        return;
    sheet = queryChecked(sheets, "Item(int)", 1, QStringLiteral("Sheets.Item(1)"));
    if (!sheet)
        return;
    // Drops the text of exceptions that did not stop the start, so they are not reported for a
    // later step. The count stays; it is only ever compared.
    error.clear();

    // row is the last row written, here the titles; writeRecords moves it on before writing, so
    // the first record goes to row 2.
    row = 1;
    for (int i = 1; i <= this->titles.size(); ++i) {
        setCellValue(1, i, this->titles.at(i - 1));
        setCellColor(1, i, kTitleFill);
        setCellAlignment(1, i, kAlignCenter, kAlignCenter);
    }
}

// The workbook is closed while the application still answers, and the application quits before its
// object is deleted.
ExcelHelper::~ExcelHelper()
{
    if (workbook)
        workbook->dynamicCall("Close()");
    if (application)
        application->dynamicCall("Quit()");
    delete application; // takes every object obtained from it along
    application = nullptr;
}

// An invalid argument means the call takes none. Returns null with the reason in error, or an
// object that already reports its exceptions and is owned by the automation object it came from,
// so the caller need not delete it.
ExcelObject *ExcelHelper::queryChecked(ExcelObject *from, const char *name, const QVariant &argument,
                                       const QString &what)
{
    ExcelObject *object =
        argument.isValid() ? from->querySubObject(name, argument) : from->querySubObject(name);
    if (!object || object->isNull()) {
        delete object;
        // error may hold the exception this query just raised; it is copied to follow the general
        // message.
        const QString reason = error;
        error = QStringLiteral("无法取得表格对象 %1").arg(what);
        if (!reason.isEmpty())
            error += QStringLiteral(": ") + reason;
        qDebug().noquote() << "excel:" << error;
        return nullptr;
    }
    watchExceptions(object);
    return object;
}

void ExcelHelper::watchExceptions(ExcelObject *object)
{
    // By signature: the real automation object declares this signal only at run time.
    connect(object, SIGNAL(exception(int, QString, QString, QString)), this,
            SLOT(recordException(int, QString, QString, QString)));
}

// An exception without a description becomes its source and code, like "source (1004)". The count
// is needed because the same text twice would not show that something new went wrong.
void ExcelHelper::recordException(int code, const QString &source, const QString &desc, const QString &)
{
    error = desc.isEmpty() ? QStringLiteral("%1 (%2)").arg(source).arg(code) : desc;
    ++exceptions;
}

// Appends below the last row written, then saves. The column order is fixed here, so the titles
// given to the constructor have to follow it.
bool ExcelHelper::writeRecords(const RecordRows &records)
{
    if (!sheet) {
        if (error.isEmpty())
            error = QStringLiteral("无法启动表格程序");
        return false;
    }

    const int total = records.size();
    for (int k = 1; k <= total; ++k) {
        const RecordRow &record = records.at(k - 1);
        ++row;
        setCellValue(row, 1, QString::number(record.id));
        setCellValue(row, 2, record.optTime);
        setCellValue(row, 3, record.phyId);
        setCellValue(row, 4, record.cardId);
        setCellValue(row, 5, record.userName);
        setCellValue(row, 6, record.phone);
        // The apostrophe marks text, so a long ID number is not turned into a number.
        setCellValue(row, 7, QString(QLatin1Char('\'') + record.idNum));
        setCellValue(row, 8, record.CardType);
        setCellValue(row, 9, record.optType);
        setCellValue(row, 10, record.pararm);
        setCellValue(row, 11, record.money);
        // Whole percent: record 50 of 200 gives 25, the last one 100. With no records the loop
        // does not run, so total is not 0 here.
        if (progressBar)
            progressBar->setValue(k * 100 / total);
    }

    // Taken after the cells are written, so only an exception of the save itself counts. Both
    // tests are needed: an older file of that name would pass the check for existence, and a save
    // may fail without an exception.
    const int before = exceptions;
    workbook->dynamicCall("SaveAs(const QString&)", QDir::toNativeSeparators(fileName));
    if (exceptions != before || !QFileInfo::exists(fileName)) {
        // Without a new exception, error could still hold the text of an earlier step, so it is
        // not quoted as the reason.
        const QString reason = exceptions != before ? error : QString();
        error = QStringLiteral("保存文件失败 %1").arg(QDir::toNativeSeparators(fileName));
        if (!reason.isEmpty())
            error += QStringLiteral(": ") + reason;
        qDebug().noquote() << "excel:" << error;
        return false;
    }
    return true;
}

bool ExcelHelper::writeTotals(const CashTotals &totals, const QStringList &notes)
{
    if (!sheets) {
        if (error.isEmpty())
            error = QStringLiteral("无法启动表格程序");
        return false;
    }
    ExcelObject *totalsSheet = queryChecked(sheets, "Add", QVariant(), QStringLiteral("Sheets.Add"));
    if (!totalsSheet)
        return false;
    const int before = exceptions;
    // Sheet names are unique in a workbook, so a second call fails here, with the program's
    // message already in error.
    totalsSheet->setProperty("Name", kTotalsSheetName);
    if (exceptions != before)
        return false;

    // The cell setters write to the listing's sheet; they write the totals for the while.
    ExcelObject *listing = std::exchange(sheet, totalsSheet);
    // Restores the sheet on every way out; otherwise writeRecords would go on in the totals sheet.
    const auto restore = qScopeGuard([&] { sheet = listing; });

    const QStringList titles{QStringLiteral("操作"), QStringLiteral("笔数"), QStringLiteral("金额(元)")};
    for (int column = 1; column <= titles.size(); ++column) {
        setCellValue(1, column, titles.at(column - 1));
        setCellColor(1, column, kTitleFill);
        setCellAlignment(1, column, kAlignCenter, kAlignCenter);
    }
    // The last row used on this sheet, counted apart from row, which belongs to the listing.
    int line = 1;
    // Moves to the next row and fills it; an absent count or amount leaves its cell untouched
    // rather than showing 0.
    const auto writeLine = [&](const QString &name, std::optional<qint64> count,
                               std::optional<qint64> amount) {
        ++line;
        setCellValue(line, 1, name);
        if (count) {
            setCellValue(line, 2, double(*count)); // the server takes no 64-bit integers
            setCellAlignment(line, 2, kAlignRight, kAlignCenter);
        }
        if (amount) {
            // Written as a number, so the sheet can calculate with it: 12350 becomes 123.5, and
            // the format shows 123.50.
            setCellValue(line, 3, double(*amount) / 100.0);
            setCellNumberFormat(line, 3, kAmountFormat);
            setCellAlignment(line, 3, kAlignRight, kAlignCenter);
        }
    };
    for (const CashTotalsLine &total : cashTotalsLines(totals))
        writeLine(total.name, total.count, total.amount);
    ++line; // a blank row before the summary
    for (const CashSummaryLine &summary : cashSummaryLines(totals))
        writeLine(summary.name, summary.count, summary.amount);
    // Leaves one blank row: with the summary ending on row 20, the first note goes to row 22.
    if (!notes.isEmpty())
        ++line;
    for (const QString &note : notes)
        writeLine(note, std::nullopt, std::nullopt);
    return true;
}

// Gives a new object at each call, which the caller deletes; left alone, they would pile up until
// the application goes. Null without a sheet or when the query fails.
ExcelObject *ExcelHelper::cell(int row, int column)
{
    if (!sheet)
        return nullptr;
    return sheet->querySubObject("Cells(int, int)", row, column);
}

// Also resets the alignment to left and the column to its standard width, so other settings for
// these have to come after the value.
void ExcelHelper::setCellValue(int row, int column, const QVariant &value)
{
    ExcelObject *range = cell(row, column);
    if (!range)
        return;
    range->setProperty("Value", value);
    range->setProperty("HorizontalAlignment", kAlignLeft);
    range->setProperty("ColumnWidth", kColumnWidth);
    delete range;
}

void ExcelHelper::setCellAlignment(int row, int column, int horizontal, int vertical)
{
    ExcelObject *range = cell(row, column);
    if (!range)
        return;
    range->setProperty("HorizontalAlignment", horizontal);
    range->setProperty("VerticalAlignment", vertical);
    delete range;
}

void ExcelHelper::setCellColor(int row, int column, const QColor &color)
{
    ExcelObject *range = cell(row, column);
    if (!range)
        return;
    if (ExcelObject *interior = range->querySubObject("Interior")) {
        interior->setProperty("Color", color);
        // The interior belongs to the range, so it is deleted first; the other way round it would
        // be deleted twice.
        delete interior;
    }
    delete range;
}

// A cell that cannot be reached is skipped without a message.
void ExcelHelper::setCellProperty(int row, int column, const char *name, const QVariant &value)
{
    ExcelObject *range = cell(row, column);
    if (!range)
        return;
    range->setProperty(name, value);
    delete range;
}

// The local property reads the format by the program's own language settings.
void ExcelHelper::setCellNumberFormat(int row, int column, const QString &format)
{
    setCellProperty(row, column, "NumberFormatLocal", format);
}

// The width applies to the whole column, so row only picks a cell in it. A later setCellValue in
// that column sets the standard width again.
void ExcelHelper::setCellColumnWidth(int row, int column, int width)
{
    setCellProperty(row, column, "ColumnWidth", width);
}

// Applies to the whole row, whichever column is given; setCellValue leaves it alone.
void ExcelHelper::setCellRowHeight(int row, int column, int height)
{
    setCellProperty(row, column, "RowHeight", height);
}
