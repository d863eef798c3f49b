/*
 * Exports records and shift totals through ExcelHelper and reads the saved .xlsx files back with
 * openpyxl, comparing cell text, types, formats and sizes. Before each test, init supplies a new
 * temporary folder, so folder listings can show exactly what an export left behind. Tests of
 * successful exports keep the helper in an inner block, so that it is destroyed before the
 * workbook is read. The failure tests check the return value, the message and that existing files
 * are unchanged. One test bypasses the helper and drives AutomationObject directly.
 */
#include "automationobject.h"
#include "excelhelper.h"
#include "recordfixtures.h"
#include "shifttotals.h"
#include "xlsxreadback.h"

#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The order is that of the columns. The expected values in exportWritesTitleRowAndRecordsInOrder
// follow it, and the ID number's place there, column 7, is written as a literal.
const QStringList kTitles{"序号",   "操作时间", "卡标识",   "用户卡号", "用户名", "手机号",
                          "身份证", "卡类型",   "操作类型", "操作金额", "卡余额"};

// The id shows up in several fields, so a value in the wrong row is noticed: id 2 gives card 8802,
// balance 2.50 and operation time 2024/3/6 10:02. The other fields are alike in each row.
RecordRow rowFor(int id, const QString &idNum = QStringLiteral("110101199003071234"))
{
    RecordRow row;
    row.id = id;
    row.phyId = QStringLiteral("A1B2C3D4");
    row.cardId = QStringLiteral("880%1").arg(id);
    row.userName = QStringLiteral("李四");
    row.CardType = QStringLiteral("钱包卡");
    row.money = QStringLiteral("%1.50").arg(id);
    row.CreateTime = QStringLiteral("2024/3/5 09:07");
    row.phone = QStringLiteral("13800138000");
    row.idNum = idNum;
    row.optType = QStringLiteral("充值");
    row.pararm = QStringLiteral("50.00");
    row.optTime = QStringLiteral("2024/3/6 10:%1").arg(id, 2, 10, QLatin1Char('0'));
    return row;
}

// Rows as the browser lists them: newest first.
RecordRows newestFirst(int count)
{
    // Counts down, so newestFirst(3) has id 3 at index 0 and id 1 at index 2. A count of 0 gives
    // an empty list.
    RecordRows rows;
    for (int id = count; id >= 1; --id)
        rows << rowFor(id);
    return rows;
}

QStringList folderEntries(const QString &path)
{
    // Lists hidden files so that a leftover temporary file beginning with a dot is seen. Folders
    // are not listed, so folder.xlsx, where a test creates it, does not appear.
    return QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class TestExcelHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void exportWritesTitleRowAndRecordsInOrder();
    void progressAdvancesPerRecord_data();
    void progressAdvancesPerRecord();
    void existingWorkbookIsReplaced();
    void unwritableTargetFailsWithoutFile_data();
    void unwritableTargetFailsWithoutFile();
    void failedSaveKeepsExistingWorkbook();
    void missingServerStopsTheExport();
    void cellSettersReachTheWorkbook();
    void automationCallsOnUnknownObjectsFail();
    void totalsSheetListsOperationsNetAndCancelledBalances();
    void totalsSheetFailsWithoutServerOrOnNameClash();

private:
    XlsxSheet readBack(const QString &path);
    QScopedPointer<QTemporaryDir> dir;
};

void TestExcelHelper::initTestCase()
{
    LogCatcher::install();
    // Skipping here skips all the tests, including those that would not read a workbook back.
    if (openpyxlPython().isEmpty())
        QSKIP("python3 with openpyxl is needed to read the workbooks back");
}

void TestExcelHelper::init()
{
    // Replacing the pointer deletes the previous folder with its contents. Qt Test calls init for
    // each data row too, so no row finds files from the one before.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

// Logs the reader's error and still returns the sheet, because a QVERIFY in a helper would only
// leave the helper. The calling test has to check ok itself.
XlsxSheet TestExcelHelper::readBack(const QString &path)
{
    XlsxSheet sheet = readXlsx(path);
    if (!sheet.ok)
        qWarning("%s", qPrintable(sheet.error));
    return sheet;
}

void TestExcelHelper::exportWritesTitleRowAndRecordsInOrder()
{
    // The space in the name means the path must survive as one piece both in the export and in the
    // call that reads it back.
    const QString path = dir->filePath(QStringLiteral("records export.xlsx"));
    RecordRows rows = newestFirst(3);
    // One ID number ends in a letter and one record has no operation amount, so the read-back also
    // covers an ID that is not all digits and an empty cell.
    rows[1].idNum = QStringLiteral("11010119900307123X");
    rows[2].pararm.clear();
    {
        // The bar is declared before the helper that is given its address, so it is destroyed
        // after it.
        QProgressBar bar;
        ExcelHelper excel(path, kTitles, &bar);
        QVERIFY(excel.isValid());
        QVERIFY2(excel.writeRecords(rows), qPrintable(excel.errorString()));
        QVERIFY(excel.errorString().isEmpty());
    }

    const XlsxSheet sheet = readBack(path);
    QVERIFY(sheet.ok);
    QCOMPARE(sheet.rows.size(), 4);
    // Sheet columns count from 1, the lists from 0, hence the column - 1.
    for (int column = 1; column <= kTitles.size(); ++column) {
        QCOMPARE(sheet.text(1, column), kTitles.at(column - 1));
        const QJsonObject title = sheet.title.at(column - 1).toObject();
        // The fill is read back as ARGB: FF for opaque, then the colour 169BD5.
        QCOMPARE(title.value(QStringLiteral("fill")).toString(), QStringLiteral("FF169BD5"));
        QCOMPARE(title.value(QStringLiteral("horizontal")).toString(), QStringLiteral("center"));
        QCOMPARE(title.value(QStringLiteral("vertical")).toString(), QStringLiteral("center"));
        // The file keeps the width with the spreadsheet's padding for the cell margins.
        const double width = sheet.widths.value(QString::number(column)).toDouble();
        QVERIFY2(width >= 15 && width < 16, qPrintable(QString::number(width)));
    }

    // Sheet row 1 holds the titles, so the record at index r is in row r + 2: the newest, id 3, is
    // in row 2.
    for (int r = 0; r < rows.size(); ++r) {
        const RecordRow &row = rows.at(r);
        // Follows the order of kTitles. CreateTime has no title and so is not expected in the
        // sheet.
        const QStringList expected{QString::number(row.id),
                                   row.optTime,
                                   row.phyId,
                                   row.cardId,
                                   row.userName,
                                   row.phone,
                                   row.idNum,
                                   row.CardType,
                                   row.optType,
                                   row.pararm,
                                   row.money};
        for (int column = 1; column <= expected.size(); ++column)
            QCOMPARE(sheet.text(r + 2, column), expected.at(column - 1));
        // The ID number is text in full, without the apostrophe that marked it.
        QCOMPARE(sheet.type(r + 2, 7), QStringLiteral("s"));
    }
    // This is the record whose ID number kept the default, 18 digits. A double cannot hold that
    // many exactly, so a numeric cell could not be relied on to give the same digits back.
    QCOMPARE(sheet.text(2, 7), QStringLiteral("110101199003071234"));

    // Created like any other new file in that folder, not owner-only.
    QFile plain(dir->filePath(QStringLiteral("plain")));
    // A file created the ordinary way shows which permissions the process gives new files here, so
    // the test needs no fixed mode.
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QCOMPARE(QFile::permissions(path), plain.permissions());
    QVERIFY(plain.remove());
    QVERIFY(!folderEntries(dir->path()).join(QLatin1Char(' ')).contains(QStringLiteral(".tmp")));
}

void TestExcelHelper::progressAdvancesPerRecord_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("values");

    // Percentages are rounded down: with three records the first two steps are 33 and 66, and the
    // last record always brings 100.
    QTest::newRow("one") << 1 << QList<int>{100};
    QTest::newRow("three") << 3 << QList<int>{33, 66, 100};
    QTest::newRow("four") << 4 << QList<int>{25, 50, 75, 100};
}

void TestExcelHelper::progressAdvancesPerRecord()
{
    QFETCH(int, records);
    QFETCH(QList<int>, values);

    QProgressBar bar;
    // The bar starts hidden and at 40, so the constructor has something to undo. QProgressBar
    // signals only changes, and from 40 the reset to 0 is one.
    bar.setValue(40);
    bar.hide();
    QList<int> seen;
    connect(&bar, &QProgressBar::valueChanged, this, [&seen](int value) { seen << value; });

    ExcelHelper excel(dir->filePath(QStringLiteral("progress.xlsx")), kTitles, &bar);
    QVERIFY(!bar.isHidden());
    QCOMPARE(seen, QList<int>{0});
    // Drops the reset to 0, leaving only the steps that writeRecords makes.
    seen.clear();
    QVERIFY(excel.writeRecords(newestFirst(records)));
    QCOMPARE(seen, values);
}

// The old file's content is not a workbook, so the export cannot depend on opening it. The new
// workbook must take over the old file's permissions, and nothing else may stay in the folder.
void TestExcelHelper::existingWorkbookIsReplaced()
{
    const QString path = dir->filePath(QStringLiteral("old.xlsx"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("not a workbook");
    old.close();
    const QFile::Permissions kept = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(old.setPermissions(kept));

    {
        ExcelHelper excel(path, kTitles, nullptr);
        QVERIFY(excel.writeRecords(newestFirst(1)));
    }
    const XlsxSheet sheet = readBack(path);
    QVERIFY(sheet.ok);
    QCOMPARE(sheet.rows.size(), 2);
    QCOMPARE(sheet.text(2, 1), QStringLiteral("1"));
    QCOMPARE(folderEntries(dir->path()), QStringList{"old.xlsx"});
    // Qt reports the current user's own rights in the User bits beside the owner's. They were not
    // part of what was set, so they are masked out before comparing.
    QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), kept);
}

void TestExcelHelper::unwritableTargetFailsWithoutFile_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("reason"); // as the automation layer reports it

    QTest::newRow("missing folder") << "missing/out.xlsx"
                                    << "does not exist";
    // A path component that exists but is not a folder is expected to give the same reason as a
    // missing one.
    QTest::newRow("folder is a plain file") << "plain-file/out.xlsx"
                                            << "does not exist";
    QTest::newRow("name is a folder") << "folder.xlsx"
                                      << "cannot replace";
}

void TestExcelHelper::unwritableTargetFailsWithoutFile()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, reason);
    // Both obstacles are created for each row, whichever one its path runs into. The listing is
    // taken after that, so it holds plain-file and can be compared directly with the one at the
    // end.
    QFile plain(dir->filePath(QStringLiteral("plain-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("folder.xlsx")));
    const QStringList before = folderEntries(dir->path());

    const QString path = dir->filePath(relativePath);
    ExcelHelper excel(path, kTitles, nullptr);
    // The constructor does not reject the target; an unusable path shows only once writeRecords
    // fails.
    QVERIFY(excel.isValid());
    QVERIFY(!excel.writeRecords(newestFirst(2)));
    // The message names the path in the platform's own notation, so the expected text is converted
    // as well.
    QVERIFY(excel.errorString().contains(QDir::toNativeSeparators(path)));
    QVERIFY2(excel.errorString().contains(reason), qPrintable(excel.errorString()));
    QVERIFY(!QFileInfo(path).isFile());
    QCOMPARE(folderEntries(dir->path()), before);
}

void TestExcelHelper::failedSaveKeepsExistingWorkbook()
{
    const QString path = dir->filePath(QStringLiteral("kept.xlsx"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("previous contents");
    old.close();

    // A cell text beyond the format's limit makes the writer fail after it has started.
    RecordRows rows = newestFirst(1);
    // The format allows 32767 characters in a cell; 40000 is well past that.
    rows[0].userName = QString(40000, QLatin1Char('x'));
    ExcelHelper excel(path, kTitles, nullptr);
    QVERIFY(!excel.writeRecords(rows));
    QVERIFY(!excel.errorString().isEmpty());

    // Opens the path anew, so it would read the replacement if the failed save had put one there.
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("previous contents"));
    QCOMPARE(folderEntries(dir->path()), QStringList{"kept.xlsx"});
}

void TestExcelHelper::missingServerStopsTheExport()
{
    const QString path = dir->filePath(QStringLiteral("never.xlsx"));
    // The last argument names the automation server to start; this one cannot be started. The
    // helper must then be invalid from the start, and a later writeRecords must fail without
    // creating the file.
    ExcelHelper excel(path, kTitles, nullptr, QStringLiteral("Missing.Application"));
    QVERIFY(!excel.isValid());
    QVERIFY(excel.errorString().contains(QStringLiteral("Missing.Application")));
    QVERIFY(!excel.writeRecords(newestFirst(2)));
    QVERIFY(!QFile::exists(path));
}

// Sets value, format and size of single cells and checks them in the saved file. Rows and columns
// count from 1, and row 1 has the two titles, so the cells used are in row 2.
void TestExcelHelper::cellSettersReachTheWorkbook()
{
    const QString path = dir->filePath(QStringLiteral("cells.xlsx"));
    {
        ExcelHelper excel(path, {QStringLiteral("A"), QStringLiteral("B")}, nullptr);
        excel.setCellValue(2, 1, 12.5);
        excel.setCellNumberFormat(2, 1, QStringLiteral("0.00"));
        // The leading zeros must survive, which they would not if the text were turned into the
        // number 7.
        excel.setCellValue(2, 2, QStringLiteral("007"));
        excel.setCellNumberFormat(2, 2, QStringLiteral("@"));
        excel.setCellRowHeight(2, 1, 30);
        excel.setCellColumnWidth(2, 2, 40);
        // An empty record list is no error: it still saves the workbook, with the titles and the
        // cells set above.
        QVERIFY(excel.writeRecords({}));
    }
    const XlsxSheet sheet = readBack(path);
    QVERIFY(sheet.ok);
    QCOMPARE(sheet.type(2, 1), QStringLiteral("n"));
    QCOMPARE(sheet.text(2, 1), QStringLiteral("12.5"));
    QCOMPARE(sheet.text(2, 2), QStringLiteral("007"));
    QCOMPARE(sheet.formats.value(QStringLiteral("2,1")).toString(), QStringLiteral("0.00"));
    QCOMPARE(sheet.formats.value(QStringLiteral("2,2")).toString(), QStringLiteral("@"));
    QCOMPARE(sheet.heights.value(QStringLiteral("2")).toDouble(), 30.0);
    QVERIFY(sheet.widths.value(QStringLiteral("2")).toDouble() >= 40);
}

void TestExcelHelper::automationCallsOnUnknownObjectsFail()
{
    // The failed calls on this object are counted by the first spy: the unknown server, the active
    // workbook before there is one, and the workbooks after Quit.
    AutomationObject excel;
    QSignalSpy failures(&excel, &AutomationObject::exception);
    // A failed setControl leaves the object null but usable; the next call on the same object
    // succeeds.
    QVERIFY(!excel.setControl(QStringLiteral("Word.Application")));
    QVERIFY(excel.isNull());
    QVERIFY(excel.setControl(QStringLiteral("Excel.Application")));

    // No workbook yet: there is no active one and no sheet to reach.
    QVERIFY(!excel.querySubObject("ActiveWorkBook"));
    AutomationObject *books = excel.querySubObject("WorkBooks");
    QVERIFY(books);
    books->dynamicCall("Add");
    AutomationObject *book = excel.querySubObject("ActiveWorkBook");
    QVERIFY(book);
    AutomationObject *sheet = book->querySubObject("Sheets")->querySubObject("Item(int)", 1);
    QVERIFY(sheet);
    // Row 0 does not exist, as cells count from 1. In the same way Item(1) is the new workbook's
    // first sheet, and Item(2) fails because there is no second one.
    QVERIFY(!sheet->querySubObject("Cells(int, int)", 0, 1));
    QVERIFY(!book->querySubObject("Sheets")->querySubObject("Item(int)", 2));
    AutomationObject *cell = sheet->querySubObject("Cells(int, int)", 3, 4);
    QSignalSpy cellFailures(cell, &AutomationObject::exception);
    // The leading apostrophe marks the value as text and is not stored, so 0012 keeps its zeros.
    QVERIFY(cell->setProperty("Value", QStringLiteral("'0012")));
    QCOMPARE(cell->property("Value").toString(), QStringLiteral("0012"));
    QVERIFY(!cell->setProperty("NoSuchProperty", 1));
    book->dynamicCall("Close()");
    QVERIFY(!cell->setProperty("Value", 1)); // its workbook is closed
    excel.dynamicCall("Quit()");
    QVERIFY(!excel.querySubObject("WorkBooks"));
    // Each object reports its own failed calls.
    QCOMPARE(cellFailures.size(), 2);
    QCOMPARE(failures.size(), 3);
}

void TestExcelHelper::totalsSheetListsOperationsNetAndCancelledBalances()
{
    const QString path = dir->filePath(QStringLiteral("shift.xlsx"));
    {
        ExcelHelper excel(path, kTitles, nullptr);
        // The lines passed along with the totals are expected at the very end of the sheet, one
        // per row, after a blank row.
        QVERIFY2(excel.writeTotals(shiftTotals(), {QStringLiteral("日期: 2026/10/26"),
                                                   QStringLiteral("明细表仅含最新2条记录，共18条")}),
                 qPrintable(excel.errorString()));
        QVERIFY2(excel.writeRecords(newestFirst(2)), qPrintable(excel.errorString()));
    }

    // The listing is untouched by the sheet added before it.
    const XlsxSheet listing = readBack(path);
    QVERIFY(listing.ok);
    QCOMPARE(listing.names, (QStringList{"汇总", "Sheet1"}));
    QCOMPARE(listing.active, QStringLiteral("汇总"));
    const XlsxSheet records = readXlsx(path, QStringLiteral("Sheet1"));
    // The title row and two records. The newest comes first, so row 2 holds id 2 and thus card
    // 8802.
    QCOMPARE(records.rows.size(), 3);
    QCOMPARE(records.text(1, 1), kTitles.first());
    QCOMPARE(records.text(2, 4), QStringLiteral("8802"));

    // The expected figures hang together. The operation counts 2 + 1 + 1 + 6 + 2 + 1 + 1 + 2 + 1 +
    // 1 make the 18 of 记录数, and 150 + 0 + 71 - 7.5 make the net 213.5. The cancelled balance of 50
    // is listed apart and is not in the net.
    const XlsxSheet totals = readXlsx(path, QStringLiteral("汇总"));
    QVERIFY(totals.ok);
    // Amounts in yuan as numbers; operations that move no money leave the amount empty.
    const QList<QStringList> expected{
        {"操作", "笔数", "金额(元)"},
        {"发卡(钱包卡)", "2", "150"},
        {"发卡(鉴权卡)", "1", "0"},
        {"发卡(管理卡)", "1", ""},
        {"充值", "6", "71"},
        {"扣款", "2", "-7.5"},
        {"解锁", "1", ""},
        {"修改密码", "1", ""},
        {"注销", "2", ""},
        {"修改充电费用", "1", ""},
        {"未知操作", "1", ""},
        {"", "", ""},
        {"净收款", "", "213.5"},
        {"注销卡余额", "2", "50"},
        {"注销管理卡", "0", ""},
        {"记录数", "18", ""},
        {"", "", ""},
        {"日期: 2026/10/26", "", ""},
        {"明细表仅含最新2条记录，共18条", "", ""},
    };
    QCOMPARE(totals.rows.size(), expected.size());
    // Both indexes count from 1 like the sheet, so the list is read at r - 1 and c - 1. Filled
    // cells below the titles in columns 2 and 3 must be numbers, not text that looks like them,
    // and amounts must also have the format 0.00.
    for (int r = 1; r <= expected.size(); ++r) {
        for (int c = 1; c <= 3; ++c) {
            QCOMPARE(totals.text(r, c), expected.at(r - 1).at(c - 1));
            if (r > 1 && c > 1 && !expected.at(r - 1).at(c - 1).isEmpty())
                QCOMPARE(totals.type(r, c), QStringLiteral("n"));
        }
        if (r > 1 && !expected.at(r - 1).at(2).isEmpty())
            QCOMPARE(totals.formats.value(QStringLiteral("%1,3").arg(r)).toString(), QStringLiteral("0.00"));
    }
    for (const QJsonValue &title : totals.title)
        QCOMPARE(title.toObject().value(QStringLiteral("fill")).toString(), QStringLiteral("FF169BD5"));
}

void TestExcelHelper::totalsSheetFailsWithoutServerOrOnNameClash()
{
    {
        ExcelHelper excel(dir->filePath(QStringLiteral("never.xlsx")), kTitles, nullptr,
                          QStringLiteral("Missing.Application"));
        // Without a server there is no workbook to add the sheet to, so writeTotals must fail with
        // a message.
        QVERIFY(!excel.writeTotals(shiftTotals()));
        QVERIFY(!excel.errorString().isEmpty());
    }
    ExcelHelper excel(dir->filePath(QStringLiteral("twice.xlsx")), kTitles, nullptr);
    QVERIFY(excel.writeTotals(shiftTotals()));
    // The first call has already taken the sheet name 汇总, and a workbook cannot hold two sheets of
    // one name. The second call must fail and name it in the message.
    QVERIFY(!excel.writeTotals(shiftTotals()));
    QVERIFY2(excel.errorString().contains(QStringLiteral("汇总")), qPrintable(excel.errorString()));
}

// Runs the tests under a QApplication, which the progress bars need as widgets.
QTEST_MAIN(TestExcelHelper)
#include "tst_excelhelper.moc"
