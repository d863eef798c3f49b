/*
 * Runs the operation record browser against a SQLite file in a fresh temporary folder and checks
 * its listing, search, closing and workbook export. The fixtures write rows through the helper's
 * connection, the dialog reads them through a RecordStore on the same file, and the tests then
 * look up its widgets by object name. Searches answer asynchronously, so a test waits for the
 * listing before it reads a widget. Message box answers are armed before the click that brings the
 * box up, and a recorder stands in for the program that opens files, so no outside program starts.
 */
#include "databasehelper.h"
#include "dialogdriver.h"
#include "imageresources.h"
#include "recorddialog.h"
#include "recordfixtures.h"
#include "recordstore.h"
#include "xlsxreadback.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A browser whose save dialog answers with a fixed name.
class ScriptedRecordDialog : public RecordDialog
{
public:
    explicit ScriptedRecordDialog(RecordStore *store) : RecordDialog(store) {}

    // Left unset, it is a null string, which is how the cancelled export test plays a user who
    // picks no file.
    QString answer;
    // Tells an export that was refused before the file dialog (0) from one that was cancelled
    // inside it (1).
    int asked = 0;

protected:
    QString chooseSaveFile() override
    {
        ++asked;
        return answer;
    }
};

// One call of the file opener. Program and arguments stay apart so that a test can see the path
// arrive as a single argument.
struct Launch
{
    QString program;
    QStringList arguments;
};

} // namespace

class TestRecordDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyDatabaseListsNothing();
    void listsNewestTenThousand();
    void columnsShowTheRecord();
    void searchUsesKeywordAsTyped_data();
    void searchUsesKeywordAsTyped();
    void exportWithoutRecordsRefuses();
    void closeSignalsAndReopenListsNewRows();
    void escapeHidesWithoutCloseSignal();
    void exportSavesAndOpensTheWorkbook();
    void exportDeclinedOpenStartsNothing();
    void exportCancelledInFileDialog();
    void exportFailureShowsReason();
    void unreachableStoreSaysSo();

private:
    // The listing a search asked for, once the store has answered.
    bool listed(RecordDialog &dialog)
    {
        // Runs the event loop until the search ends and returns false after two minutes. It is
        // also called straight after construction, because the dialog starts its first search by
        // itself.
        return QTest::qWaitFor([&] { return !dialog.isSearching(); }, 120000);
    }
    QLabel *label(RecordDialog &dialog, const char *name)
    {
        return dialog.findChild<QLabel *>(QLatin1String(name));
    }
    QTableWidget *table(RecordDialog &dialog)
    {
        return dialog.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    }
    void clickExport(RecordDialog &dialog)
    {
        dialog.findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
    }
    void search(RecordDialog &dialog, const QString &keyword)
    {
        dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(keyword);
        dialog.findChild<QPushButton *>(QStringLiteral("pushButton_search"))->click();
        // On failure QVERIFY leaves only this helper: the failure is recorded, but the calling
        // test goes on with its next line.
        QVERIFY(listed(dialog));
    }
    StoreConfig storeConfig() const
    {
        StoreConfig config;
        // Must name the file that the helper keeps in its override folder, or the dialog would
        // read another database than the one the fixtures fill.
        config.sqliteFile = dir->filePath(QStringLiteral("db/database.db"));
        return config;
    }

    // Replacing the pointer in init() deletes the previous test's folder with everything in it.
    QScopedPointer<QTemporaryDir> dir;
    std::unique_ptr<RecordStore> store;
    // Filled by the opener that initTestCase() installs once for the whole run, so init() has to
    // empty it for each test.
    QList<Launch> launches;
};

void TestRecordDialog::initTestCase()
{
    LogCatcher::install();
    initImageResources();
    // The opener is set on the class, not on one dialog, so it serves the dialogs of every test.
    // Returning true reports that the program started.
    RecordDialog::setFileOpener([this](const QString &program, const QStringList &arguments) {
        launches << Launch{program, arguments};
        return true;
    });
}

void TestRecordDialog::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Set before instance() is called, so that the helper is created on this test's folder.
    DatabaseHelper::setFolderOverride(dir->filePath(QStringLiteral("db")));
    // The fixtures write through the helper's connection; the dialog reads through the store's.
    DatabaseHelper::instance();
    store = std::make_unique<RecordStore>(storeConfig());
    launches.clear();
}

void TestRecordDialog::cleanup()
{
    // Both the store and the helper are let go here, before the next init() removes the folder
    // their database lies in.
    store.reset();
    DatabaseHelper::releaseInstance();
    DatabaseHelper::setFolderOverride(QString());
}

void TestRecordDialog::emptyDatabaseListsNothing()
{
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("卡操作记录"));
    QCOMPARE(table(dialog)->columnCount(), 11);
    QCOMPARE(table(dialog)->horizontalHeaderItem(10)->text(), QStringLiteral("卡余额"));
    QCOMPARE(table(dialog)->rowCount(), 0);
    // The first number counts the listed rows, the one in parentheses all records in the store.
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了0条记录(0)"));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("查询完成"));
    QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 100);
}

void TestRecordDialog::listsNewestTenThousand()
{
    // Fifty more than the listing holds. Newest come first, so row 0 shows 10050 and row 9999
    // shows 10050 - 9999 = 51; records 1 to 50 are left out.
    QVERIFY(seedRecords(10050));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QTableWidget *listing = table(dialog);
    QCOMPARE(listing->rowCount(), 10000);
    QCOMPARE(listing->item(0, 0)->text(), QStringLiteral("10050"));
    QCOMPARE(listing->item(9999, 0)->text(), QStringLiteral("51"));
    QCOMPARE(dialog.listedRows().size(), 10000);
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了10000条记录(10050)"));

    // A second search replaces the listing.
    search(dialog, QStringLiteral("88010050"));
    QCOMPARE(listing->rowCount(), 1);
    // Only the first number follows the keyword: one row matches, while the total stays at 10050.
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了1条记录(10050)"));
}

void TestRecordDialog::columnsShowTheRecord()
{
    QVERIFY(DatabaseHelper::instance()->insertRecord(
        recordFor(QStringLiteral("660"), Deduct, QStringLiteral("-500"))));
    QVERIFY(DatabaseHelper::instance()->insertRecord(recordFor(QStringLiteral("661"), Unlock)));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QTableWidget *listing = table(dialog);
    QCOMPARE(listing->rowCount(), 2);
    // The first record inserted, which the newest-first order puts in row 1. Amounts are kept in
    // hundredths, so "-500" is shown as -5.00.
    const QStringList expected{"1",           "2024/3/6 10:15",     "A1B2C3D4", "660",  "张三",
                               "13800138000", "110101199003071234", "钱包卡",   "扣款", "-5.00",
                               "123.45"};
    for (int column = 0; column < expected.size(); ++column)
        QCOMPARE(listing->item(1, column)->text(), expected.at(column));
    QCOMPARE(listing->item(0, 8)->text(), QStringLiteral("解锁"));
    // An unlock moves no money, so its amount cell stays empty instead of showing 0.00.
    QCOMPARE(listing->item(0, 9)->text(), QString());
    QCOMPARE(listing->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestRecordDialog::searchUsesKeywordAsTyped_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("cardIds");

    // Both cards contain "12"; "5 12" was inserted last and is therefore listed first.
    QTest::newRow("substring") << "12" << QStringList{"5 12", "912"};
    // Only "5 12" has a blank before the 12. If the dialog trimmed the keyword, 912 would match as
    // well.
    QTest::newRow("leading space") << " 12" << QStringList{"5 12"};
    QTest::newRow("no match") << "zz" << QStringList{};
}

void TestRecordDialog::searchUsesKeywordAsTyped()
{
    QFETCH(QString, keyword);
    QFETCH(QStringList, cardIds);

    QVERIFY(DatabaseHelper::instance()->insertRecord(recordFor(QStringLiteral("912"))));
    QVERIFY(DatabaseHelper::instance()->insertRecord(recordFor(QStringLiteral("5 12"))));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    search(dialog, keyword);
    QTableWidget *listing = table(dialog);
    // From here on the name means this list and hides the helper method, which has done its
    // waiting above.
    QStringList listed;
    for (int row = 0; row < listing->rowCount(); ++row)
        listed << listing->item(row, 3)->text();
    QCOMPARE(listed, cardIds);
}

void TestRecordDialog::exportWithoutRecordsRefuses()
{
    QVERIFY(seedRecords(3));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The store still holds three records, so the refusal below shows that an export goes by the
    // listing and not by the table behind it.
    search(dialog, QStringLiteral("no such card"));
    QCOMPARE(table(dialog)->rowCount(), 0);

    QString seen;
    // Armed before the click, because the export runs inside click() and its message box would
    // block there until answered.
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QCOMPARE(seen, QStringLiteral("没有操作记录"));
    // The refusal comes before a file name is asked for.
    QCOMPARE(dialog.asked, 0);
}

void TestRecordDialog::closeSignalsAndReopenListsNewRows()
{
    QVERIFY(seedRecords(2));
    // On the heap, so that the first browser can be destroyed before the second one opens.
    auto *dialog = new RecordDialog(store.get());
    QVERIFY(listed(*dialog));
    QSignalSpy closed(dialog, &RecordDialog::sig_close);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(seedRecords(3, QStringLiteral("770")));
    QCOMPARE(table(*dialog)->rowCount(), 2); // listed at its last search
    dialog->close();
    QCOMPARE(closed.size(), 1);
    delete dialog;

    RecordDialog reopened(store.get());

    QVERIFY(listed(reopened));
    // The 2 early rows plus the 3 added while the first browser was open; the last of those is
    // card 7703 and comes first.
    QCOMPARE(table(reopened)->rowCount(), 5);
    QCOMPARE(table(reopened)->item(0, 3)->text(), QStringLiteral("7703"));
}

void TestRecordDialog::escapeHidesWithoutCloseSignal()
{
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QSignalSpy closed(&dialog, &RecordDialog::sig_close);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isHidden());
    QCOMPARE(closed.size(), 0);
}

void TestRecordDialog::exportSavesAndOpensTheWorkbook()
{
    // Skipped before anything is seeded, since the workbook's content could not be checked without
    // that reader.
    if (openpyxlPython().isEmpty())
        QSKIP("python3 with openpyxl is needed to read the workbook back");
    QVERIFY(seedRecords(3));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // Blanks, quotes and a semicolon stay part of the one path handed to the opener.
    const QString path = dir->filePath(QStringLiteral("my \"records\"; rm -rf x.xlsx"));
    dialog.answer = path;

    QString seen;
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QCOMPARE(seen, QStringLiteral("保存成功"));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("正在导出完成"));
    QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 100);
    QCOMPARE(launches.size(), 1);
    QCOMPARE(launches.at(0).program, RecordDialog::fileOpenerProgram());
    QCOMPARE(launches.at(0).arguments, RecordDialog::fileOpenerArguments(path));
#ifndef Q_OS_WIN
    // The two checks above compare with the dialog's own functions; these pin the actual command,
    // with the path as its one argument.
    QCOMPARE(launches.at(0).program, QStringLiteral("xdg-open"));
    QCOMPARE(launches.at(0).arguments, QStringList{path});
#endif

    const XlsxSheet sheet = readXlsx(path);
    QVERIFY2(sheet.ok, qPrintable(sheet.error));
    // One heading row and three records.
    QCOMPARE(sheet.rows.size(), 4);
    QCOMPARE(sheet.text(1, 1), QStringLiteral("序号"));
    // Sheet cells count from 1 and row 1 is the heading, so table row 0 is sheet row 2, and table
    // column 3, the card number, is sheet column 4.
    for (int row = 0; row < 3; ++row) {
        QCOMPARE(sheet.text(row + 2, 1), table(dialog)->item(row, 0)->text());
        QCOMPARE(sheet.text(row + 2, 4), table(dialog)->item(row, 3)->text());
    }
}

void TestRecordDialog::exportDeclinedOpenStartsNothing()
{
    QVERIFY(seedRecords(1));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    dialog.answer = dir->filePath(QStringLiteral("no-extension"));
    // Cancel answers the question whether to open the workbook. The file is already saved by then,
    // so declining keeps it.
    answerMessageBox(AnswerCancel);
    clickExport(dialog);
    QVERIFY(launches.isEmpty());
    // The chosen name had no extension, so the export added .xlsx.
    QVERIFY(QFile::exists(dialog.answer + QStringLiteral(".xlsx")));
}

void TestRecordDialog::exportCancelledInFileDialog()
{
    QVERIFY(seedRecords(1));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QString seen;
    // Armed only to catch a box that should not come: seen stays empty if none appears.
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QCOMPARE(dialog.asked, 1);
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("正在导出数据"));
    QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 0);
    // Keeps the event loop running for a moment, so that a late message box would still be caught.
    QTest::qWait(50);
    QVERIFY(seen.isEmpty());
    QVERIFY(launches.isEmpty());
}

void TestRecordDialog::exportFailureShowsReason()
{
    QVERIFY(seedRecords(2));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The folder in this path is not created, so the workbook cannot be written there.
    dialog.answer = dir->filePath(QStringLiteral("missing folder/out.xlsx"));
    QString seen;
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QVERIFY2(seen.startsWith(QStringLiteral("导出失败")), qPrintable(seen));
    QVERIFY(seen.contains(QDir::toNativeSeparators(dialog.answer)));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("导出失败"));
    QVERIFY(!QFile::exists(dialog.answer));
    QVERIFY(launches.isEmpty());
}

// A store that cannot be used answers at once: the browser says so instead of hanging.
void TestRecordDialog::unreachableStoreSaysSo()
{
    StoreConfig config = storeConfig();
    // The database path names an existing folder, which SQLite cannot open as a file.
    config.sqliteFile = dir->filePath(QStringLiteral("a folder"));
    QVERIFY(QDir().mkpath(config.sqliteFile));
    // Declared before the dialog, so it is destroyed after it and outlives the dialog's use of it.
    RecordStore unusable(config);
    RecordDialog dialog(&unusable);
    QVERIFY(listed(dialog));
    QCOMPARE(table(dialog)->rowCount(), 0);
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("操作记录数据库无法连接"));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("查询失败"));
    QVERIFY(dialog.listedRows().isEmpty());
}

// The tests show widgets, so the main function needs a full application object; the included moc
// file is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestRecordDialog)
#include "tst_recorddialog.moc"
