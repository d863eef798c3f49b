/*
 * Drives the record browser dialog through its own widgets against a real database and checks what
 * it lists, sums, exports, prints and lets root decide. Fixtures write rows and journal entries
 * through DatabaseHelper's connection, while the dialog reads the same file through a RecordStore
 * that init opens for each test. Two subclasses replace the file choosers with fixed names, and a
 * recorded opener stands in for starting programs, so exports and reports run without a desktop.
 * The store answers later, so a test waits for the dialog to finish before it reads a table or
 * label. Answers to message boxes are armed before the click that raises them.
 */
#include "accounts.h"
#include "dailychart.h"
#include "databasehelper.h"
#include "dialogdriver.h"
#include "imageresources.h"
#include "optstamp.h"
#include "pdfreadback.h"
#include "qtestparts.h"
#include "recorddialog.h"
#include "recordfixtures.h"
#include "recordstore.h"
#include "stationtime.h"
#include "storefixture.h"
#include "xlsxreadback.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <time.h>

namespace {

// A browser whose save dialog answers with a fixed name.
class ScriptedRecordDialog : public RecordDialog
{
public:
    explicit ScriptedRecordDialog(RecordStore *store) : RecordDialog(store) {}

    // Returned as the chosen file. Left empty, it acts as a file dialog the operator cancelled.
    QString answer;
    // Counts the requests for a file name, which tells an export refused beforehand (0) from one
    // cancelled in the file dialog (1).
    int asked = 0;

protected:
    QString chooseSaveFile() override
    {
        ++asked;
        return answer;
    }
};

// The report is read and written off the test's hands; a loaded machine takes its time.
constexpr int kReportWaitMs = 60000;

// Answers "确定" in the next message box, which may come only after the report is written.
void answerSlowMessageBox(QString *seen)
{
    // The text is written through the caller's pointer when the box appears, not when this
    // function returns. The caller therefore keeps the string alive and waits until it is no
    // longer empty.
    whenDialogShown<MyMessageBox>(
        [seen](MyMessageBox *box) {
            *seen = box->text();
            pressDialogAnswer(box, AnswerOk);
        },
        kReportWaitMs);
}

// Stamps are seconds since the epoch. Noon leaves room on both sides: a few seconds added stay
// within today, and 24 hours taken off land on yesterday even when the clocks changed by an hour
// in between.
qint64 noonToday()
{
    return optStampFromLocalTime(QDate::currentDate(), QTime(12, 0), QTimeZone::systemTimeZone());
}

// The record as made today, so the cash desk's default day lists it.
OperationRecord today(OperationRecord record)
{
    // Without this the fixture's own stamp would stay, and a dialog that opens on today would not
    // list the row.
    record.optStamp = noonToday();
    return record;
}

// One call of the file opener, kept as program and separate arguments so that a test can see that
// a path stayed a single argument.
struct Launch
{
    QString program;
    QStringList arguments;
};

} // namespace

// One row of the hand-computed table: card type, operation, amount, balance, account, counter.
OperationRecord deskRecord(quint8 cardType, quint8 optType, const QString &pararm, quint32 money,
                           const QString &account, const QString &station, qint64 optStamp)
{
    // The card id is the two numbers written one after the other, so rows of the same operation
    // and card type share an id. In the desk table the rows are told apart by account, counter and
    // stamp instead.
    OperationRecord record = recordFor(QStringLiteral("%1%2").arg(optType).arg(cardType), optType, pararm);
    record.CardType = cardType;
    // money is the balance shown for the card, while pararm carries the amount of the operation.
    // The totals are checked against pararm, so the two differ in several rows on purpose of the
    // table: a recharge of 5000 leaves 7000.
    record.money = money;
    record.account = account;
    record.station = station;
    record.optStamp = optStamp;
    return record;
}

// A browser whose save and report dialogs answer with fixed names.
class PrintingRecordDialog : public RecordDialog
{
public:
    explicit PrintingRecordDialog(RecordStore *store) : RecordDialog(store) {}

    // Both names start empty and are read when the dialog asks for them, so a test sets them
    // before it clicks export or print.
    QString workbook;
    QString report;

protected:
    QString chooseSaveFile() override { return workbook; }
    QString chooseReportFile() override { return report; }
};

// Qt Test calls init and cleanup around every test function and every data row, so each row starts
// with an empty folder, a new database and a newly connected store. Dialogs live inside the test
// functions and are gone before cleanup drops the store they point to.
class TestRecordDialog : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the slots by name: these three are its hooks, and a slot ending in _data fills
    // the table for the test of the same name. Renaming one of a pair without the other cuts the
    // test off from its rows.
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
    void unreachableStoreGivesNoFigures();
    void totalsOverEveryChosenRow_data();
    void totalsOverEveryChosenRow();
    void dayRangeFollowsTheLocalDay_data();
    void dayRangeFollowsTheLocalDay();
    void cardSearchFindsRowsWithoutAnInstant_data();
    void cardSearchFindsRowsWithoutAnInstant();
    void unknownTimeZoneIsSaid();
    void figuresReadFromOneState_data();
    void figuresReadFromOneState();
    void rootDecidesAsTheSupervisor();
    void exportSaysWhatTheTotalsCover_data();
    void exportSaysWhatTheTotalsCover();
    void exportWritesListingAndTotals();
    void printWritesTheDailyReport();
    void unresolvedEntriesListedForEveryone_data();
    void unresolvedEntriesListedForEveryone();
    void rootResolvesAnEntry_data();
    void rootResolvesAnEntry();
    void recoveredRowsListedForRoot_data();
    void recoveredRowsListedForRoot();
    void recordingAnIssueWhoseNumberWasTakenIsRefused();

private:
    // The listing a search asked for, once the store has answered.
    bool listed(RecordDialog &dialog)
    {
        // Runs the event loop until the search is over, because the store's answer arrives through
        // it. The dialog's constructor starts a search of its own, so a test calls this right
        // after making the dialog. It covers the search alone; isBusy is the wait for the
        // unresolved entries and the filters as well.
        return QTest::qWaitFor([&] { return !dialog.isSearching(); }, 120000);
    }
    QLabel *label(RecordDialog &dialog, const char *name)
    {
        // Widgets are found by object name, so renaming one in the dialog breaks the tests at run
        // time and not when compiling: findChild then returns null.
        return dialog.findChild<QLabel *>(QLatin1String(name));
    }
    QTableWidget *table(RecordDialog &dialog, const char *name = "tableWidget")
    {
        return dialog.findChild<QTableWidget *>(QLatin1String(name));
    }
    // A cell of the totals' line named name; a null string when there is no such line.
    QString totalsCell(RecordDialog &dialog, const QString &name, int column)
    {
        // Column 0 holds a line's name, column 1 its count and column 2 its amount. A missing line
        // and an empty cell compare equal, so a check proves a line exists only if it expects a
        // figure in it.
        QTableWidget *totals = table(dialog, "tableWidget_totals");
        for (int row = 0; row < totals->rowCount(); ++row) {
            if (totals->item(row, 0)->text() == name)
                return totals->item(row, column)->text();
        }
        return QString();
    }
    void clickExport(RecordDialog &dialog)
    {
        // The tests read the message box's text directly after this call, so the answer to the box
        // must be armed before it.
        dialog.findChild<QPushButton *>(QStringLiteral("pushButton"))->click();
    }
    void search(RecordDialog &dialog, const QString &keyword)
    {
        // Leaves dates and the other filters as they are. A failed QVERIFY returns from this
        // helper alone: the calling test is marked as failed but carries on with its next line.
        dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(keyword);
        dialog.findChild<QPushButton *>(QStringLiteral("pushButton_search"))->click();
        QVERIFY(listed(dialog));
    }
    // Sets the filters as the operator would and searches.
    void choose(RecordDialog &dialog, const QDate &first, const QDate &last, int optType = 0,
                const QString &account = QString(), const QString &station = QString())
    {
        // The accounts and counters are looked up in the combo boxes below, so the dialog must
        // have finished reading them from the store first.
        QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
        dialog.findChild<QDateEdit *>(QStringLiteral("dateEdit_from"))->setDate(first);
        dialog.findChild<QDateEdit *>(QStringLiteral("dateEdit_to"))->setDate(last);
        const auto pick = [&](const char *name, const QVariant &value) {
            auto *combo = dialog.findChild<QComboBox *>(QLatin1String(name));
            // Zero or an empty string picks entry 0, which filters nothing. Any other value is
            // looked up in the items' data, and findData gives -1 for a value that is not offered,
            // which the next line turns into a failure.
            const int index = value.toString().isEmpty() || value == QVariant(0) ? 0 : combo->findData(value);
            QVERIFY2(index >= 0, qPrintable(value.toString()));
            combo->setCurrentIndex(index);
        };
        pick("comboBox_operation", optType);
        pick("comboBox_account", account);
        pick("comboBox_station", station);
        // The empty keyword clears what an earlier search typed, so the chosen filters alone
        // decide the rows.
        search(dialog, QString());
    }
    // Seeds the hand-computed table: eleven rows today, one yesterday.
    void seedDesk()
    {
        // Amounts are in hundredths. Today's wallet issues make 2000 + 3000 = 50.00, the recharges
        // 5000 + 1000 = 60.00 and the deduction -5.00, hence 105.00 net. Of the eleven rows five
        // belong to admin, three to guest and three to root. Changing a row here changes the
        // expected figures of the totals, export and report tests.
        const qint64 noon = noonToday();
        const QString one = QStringLiteral("一号柜台");
        const QString two = QStringLiteral("二号柜台");
        // The rising seconds give each of today's rows its own instant. The row 24 hours earlier
        // carries a large recharge of 99.99, so a range that let yesterday in would show at once
        // in the sums.
        const QList<OperationRecord> records = {
            deskRecord(WalletCard, Issue, "2000", 2000, "admin", one, noon),
            deskRecord(WalletCard, Issue, "3000", 3000, "guest", two, noon + 1),
            deskRecord(ManagerCard, Issue, "150", 150, "admin", one, noon + 2), // a fee, not money
            deskRecord(WalletCard, Recharge, "5000", 7000, "admin", one, noon + 3),
            deskRecord(WalletCard, Recharge, "1000", 4000, "guest", two, noon + 4),
            deskRecord(WalletCard, Deduct, "-500", 6500, "admin", one, noon + 5),
            deskRecord(WalletCard, Cancel, "", 4500, "admin", one, noon + 6), // 45.00 left on the card
            deskRecord(WalletCard, Unlock, "", 4000, "guest", two, noon + 7),
            deskRecord(ManagerCard, ChangeChargingFee, "200", 200, "root", one, noon + 8),
            deskRecord(AuthCard, Issue, "", 0, "root", one, noon + 9),
            deskRecord(WalletCard, Recharge, "9999", 9999, "admin", one, noon - 24 * 3600),
            deskRecord(ManagerCard, Cancel, "", 300, "root", one, noon + 10), // 3.00 is its fee
        };
        for (const OperationRecord &record : records)
            QVERIFY(DatabaseHelper::instance()->insertRecord(record));
    }
    StoreConfig storeConfig() const
    {
        // The path lies in the folder init hands to DatabaseHelper, so the fixtures' connection
        // and the store meet in one file. Tests of an unusable store start from this configuration
        // and change the path.
        StoreConfig config;
        config.sqliteFile = dir->filePath(QStringLiteral("db/database.db"));
        return config;
    }

    // Declared before store, so that on destruction the store goes first and the folder with its
    // file afterwards.
    QScopedPointer<QTemporaryDir> dir;
    std::unique_ptr<RecordStore> store;
    // Filled by the opener that initTestCase installs and emptied by init, so it holds the
    // launches of the current test row alone.
    QList<Launch> launches;
};

void TestRecordDialog::initTestCase()
{
    LogCatcher::install();
    initImageResources();
    // Set once for the whole run and shared by every dialog made later. The opener records its
    // call and reports success, so no viewer is started on the test machine. It captures this,
    // which outlives the dialogs.
    RecordDialog::setFileOpener([this](const QString &program, const QStringList &arguments) {
        launches << Launch{program, arguments};
        return true;
    });
}

void TestRecordDialog::init()
{
    // Replacing the pointer deletes the previous test's folder. That is possible here because
    // cleanup has already let go of both connections into it.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Must come before instance() below, which otherwise would open its database outside the
    // test's folder.
    DatabaseHelper::setFolderOverride(dir->filePath(QStringLiteral("db")));
    // The fixtures write through the helper's connection; the dialog reads through the store's.
    DatabaseHelper::instance();
    store = std::make_unique<RecordStore>(storeConfig());
    // Connected before the fixtures seed: a first connection waiting behind a long seeding
    // transaction would find the file locked.
    QVERIFY(QTest::qWaitFor([this] { return store->isReady(); }, 30000));
    launches.clear();
}

void TestRecordDialog::cleanup()
{
    // Both users of the database file are released before the next init deletes the folder. The
    // override is cleared last, after the helper that used it is gone.
    store.reset();
    DatabaseHelper::releaseInstance();
    DatabaseHelper::setFolderOverride(QString());
}

void TestRecordDialog::emptyDatabaseListsNothing()
{
    // No search is clicked here: everything checked below comes from the one the constructor
    // starts.
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("卡操作记录"));
    QCOMPARE(table(dialog)->columnCount(), 11);
    QCOMPARE(table(dialog)->horizontalHeaderItem(10)->text(), QStringLiteral("卡余额"));
    QCOMPARE(table(dialog)->rowCount(), 0);
    // The first number counts the rows listed, the one in brackets all records in the store,
    // whatever the filters say. The next test tells them apart with 1 listed of 10050.
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了0条记录(0)"));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("查询完成"));
    QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 100);
}

void TestRecordDialog::listsNewestTenThousand()
{
    // Fifty rows more than the dialog lists. Numbers run from 1 to 10050 and the newest comes
    // first, so the last listed row, at index 9999, is number 10050 - 9999 = 51 and rows 1 to 50
    // are cut off.
    QVERIFY(seedRecords(10050, QStringLiteral("880"), noonToday()));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QTableWidget *listing = table(dialog);
    QCOMPARE(listing->rowCount(), 10000);
    QCOMPARE(listing->item(0, 0)->text(), QStringLiteral("10050"));
    QCOMPARE(listing->item(9999, 0)->text(), QStringLiteral("51"));
    QCOMPARE(dialog.listedRows().size(), 10000);
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了10000条记录(10050)"));
    QCOMPARE(label(dialog, "label_capped")->text(), QStringLiteral("仅显示最新10000条，共10050条"));
    // The totals count every chosen row, not only those listed.
    QCOMPARE(totalsCell(dialog, QStringLiteral("记录数"), 1), QStringLiteral("10050"));
    // At 50.00 a row, 10050 rows make 502500.00; summing the 10000 listed rows would give
    // 500000.00.
    QCOMPARE(totalsCell(dialog, QStringLiteral("充值"), 2), QStringLiteral("502500.00"));

    // A second search replaces the listing.
    search(dialog, QStringLiteral("88010050"));
    // Card ids are the prefix 880 followed by the row's number, so this keyword fits the last
    // seeded row alone.
    QCOMPARE(listing->rowCount(), 1);
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("搜索到了1条记录(10050)"));
    QCOMPARE(label(dialog, "label_capped")->text(), QString());
    QCOMPARE(totalsCell(dialog, QStringLiteral("记录数"), 1), QStringLiteral("1"));
}

void TestRecordDialog::columnsShowTheRecord()
{
    // The record is stamped today so that the default day finds it, yet the time column below
    // shows 2024/3/6 10:15. The column therefore shows the record's own time text and is not
    // worked out from optStamp.
    QVERIFY(DatabaseHelper::instance()->insertRecord(
        today(recordFor(QStringLiteral("660"), Deduct, QStringLiteral("-500")))));
    QVERIFY(DatabaseHelper::instance()->insertRecord(today(recordFor(QStringLiteral("661"), Unlock))));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QTableWidget *listing = table(dialog);
    QCOMPARE(listing->rowCount(), 2);
    // These belong to row 1: the deduction was inserted first and the unlock after it stands on
    // top. The amount -500 is shown as -5.00, and the last cell is the balance left on the card.
    const QStringList expected{"1",           "2024/3/6 10:15",     "A1B2C3D4", "660",  "张三",
                               "13800138000", "110101199003071234", "钱包卡",   "扣款", "-5.00",
                               "123.45"};
    for (int column = 0; column < expected.size(); ++column)
        QCOMPARE(listing->item(1, column)->text(), expected.at(column));
    QCOMPARE(listing->item(0, 8)->text(), QStringLiteral("解锁"));
    // An unlock moves no money, so its amount cell is empty and not 0.00.
    QCOMPARE(listing->item(0, 9)->text(), QString());
    QCOMPARE(listing->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestRecordDialog::searchUsesKeywordAsTyped_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("cardIds");

    // Both rows carry the same stamp, and the one inserted later, "5 12", comes first in the
    // expected order.
    QTest::newRow("substring") << "12" << QStringList{"5 12", "912"};
    // The blank is part of the keyword: " 12" occurs in "5 12" but not in "912". Trimming the
    // input would make this case return both cards.
    QTest::newRow("leading space") << " 12" << QStringList{"5 12"};
    QTest::newRow("no match") << "zz" << QStringList{};
}

void TestRecordDialog::searchUsesKeywordAsTyped()
{
    QFETCH(QString, keyword);
    QFETCH(QStringList, cardIds);

    QVERIFY(DatabaseHelper::instance()->insertRecord(today(recordFor(QStringLiteral("912")))));
    QVERIFY(DatabaseHelper::instance()->insertRecord(today(recordFor(QStringLiteral("5 12")))));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    search(dialog, keyword);
    QTableWidget *listing = table(dialog);
    // From here on the name means this list and hides the helper function listed, so any further
    // waiting in this test has to come before it.
    QStringList listed;
    for (int row = 0; row < listing->rowCount(); ++row)
        listed << listing->item(row, 3)->text();
    QCOMPARE(listed, cardIds);
}

void TestRecordDialog::exportWithoutRecordsRefuses()
{
    // The store holds rows while the search below matches none. The refusal therefore depends on
    // what is listed, not on whether the database is empty, and it comes before a file name is
    // asked for.
    QVERIFY(seedRecords(3, QStringLiteral("880"), noonToday()));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    search(dialog, QStringLiteral("no such card"));
    QCOMPARE(table(dialog)->rowCount(), 0);

    QString seen;
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QCOMPARE(seen, QStringLiteral("没有操作记录"));
    QCOMPARE(dialog.asked, 0);
}

void TestRecordDialog::closeSignalsAndReopenListsNewRows()
{
    QVERIFY(seedRecords(2, QStringLiteral("880"), noonToday()));
    // Made on the heap so that it can be destroyed halfway, before a second dialog is opened on
    // the same store.
    auto *dialog = new RecordDialog(store.get());
    QVERIFY(listed(*dialog));
    QSignalSpy closed(dialog, &RecordDialog::sig_close);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(seedRecords(3, QStringLiteral("770"), noonToday()));
    QCOMPARE(table(*dialog)->rowCount(), 2); // listed at its last search
    dialog->close();
    QCOMPARE(closed.size(), 1);
    delete dialog;

    RecordDialog reopened(store.get());

    QVERIFY(listed(reopened));
    // The two rows from before and the three added while the first dialog was open. The new dialog
    // gets them from its own first search, with the last one seeded on top.
    QCOMPARE(table(reopened)->rowCount(), 5);
    QCOMPARE(table(reopened)->item(0, 3)->text(), QStringLiteral("7703"));
}

void TestRecordDialog::escapeHidesWithoutCloseSignal()
{
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QSignalSpy closed(&dialog, &RecordDialog::sig_close);
    // A window that was not shown yet counts as hidden too, so without showing it first the
    // isHidden check after the key would prove nothing.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isHidden());
    // Escape takes another way out than close(): an owner that waits for sig_close is not told
    // about it.
    QCOMPARE(closed.size(), 0);
}

void TestRecordDialog::exportSavesAndOpensTheWorkbook()
{
    if (openpyxlPython().isEmpty())
        QSKIP("python3 with openpyxl is needed to read the workbook back");
    QVERIFY(seedRecords(3, QStringLiteral("880"), noonToday()));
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
    // Compared with the dialog's own program and arguments first, which holds on each platform;
    // the block below then spells out the expected command where xdg-open is used.
    QCOMPARE(launches.at(0).program, RecordDialog::fileOpenerProgram());
    QCOMPARE(launches.at(0).arguments, RecordDialog::fileOpenerArguments(path));
#ifndef Q_OS_WIN
    QCOMPARE(launches.at(0).program, QStringLiteral("xdg-open"));
    QCOMPARE(launches.at(0).arguments, QStringList{path});
#endif

    // The totals sheet comes first; the listing keeps its sheet.
    const XlsxSheet sheet = readXlsx(path, QStringLiteral("Sheet1"));
    QVERIFY2(sheet.ok, qPrintable(sheet.error));
    // One heading row and three records. Cells of the sheet count from 1 and those of the table
    // from 0, so table row 0 is sheet row 2 and the card id in table column 3 is sheet column 4.
    QCOMPARE(sheet.rows.size(), 4);
    QCOMPARE(sheet.text(1, 1), QStringLiteral("序号"));
    for (int row = 0; row < 3; ++row) {
        QCOMPARE(sheet.text(row + 2, 1), table(dialog)->item(row, 0)->text());
        QCOMPARE(sheet.text(row + 2, 4), table(dialog)->item(row, 3)->text());
    }
}

void TestRecordDialog::exportDeclinedOpenStartsNothing()
{
    QVERIFY(seedRecords(1, QStringLiteral("880"), noonToday()));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The name has no extension, and the file checked at the end has .xlsx added. The cancel
    // answers the box shown after saving: it declines to open the workbook but does not undo the
    // export.
    dialog.answer = dir->filePath(QStringLiteral("no-extension"));
    answerMessageBox(AnswerCancel);
    clickExport(dialog);
    QVERIFY(launches.isEmpty());
    QVERIFY(QFile::exists(dialog.answer + QStringLiteral(".xlsx")));
}

void TestRecordDialog::exportCancelledInFileDialog()
{
    QVERIFY(seedRecords(1, QStringLiteral("880"), noonToday()));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The watch ends within the wait below, so it cannot answer a later test's message box.
    auto seen = std::make_shared<QString>();
    whenDialogShown<MyMessageBox>(
        [seen](MyMessageBox *box) {
            *seen = box->text();
            pressDialogAnswer(box, AnswerOk);
        },
        50);
    clickExport(dialog);
    QCOMPARE(dialog.asked, 1);
    // A finished search leaves the bar at 100. Both values here were set by the export as it
    // began, and cancelling the file dialog reports neither success nor failure over them.
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("正在导出数据"));
    QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 0);
    QTest::qWait(100);
    QVERIFY(seen->isEmpty());
    QVERIFY(launches.isEmpty());
}

void TestRecordDialog::exportFailureShowsReason()
{
    QVERIFY(seedRecords(2, QStringLiteral("880"), noonToday()));
    ScriptedRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The parent folder does not exist, so saving fails. The name already ends in .xlsx, which
    // lets the message and the file check below use it unchanged.
    dialog.answer = dir->filePath(QStringLiteral("missing folder/out.xlsx"));
    QString seen;
    answerMessageBox(AnswerOk, &seen);
    clickExport(dialog);
    QVERIFY2(seen.startsWith(QStringLiteral("导出失败")), qPrintable(seen));
    // The message shows the path with the platform's separators, so the expected path has to be
    // converted in the same way.
    QVERIFY(seen.contains(QDir::toNativeSeparators(dialog.answer)));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("导出失败"));
    QVERIFY(!QFile::exists(dialog.answer));
    QVERIFY(launches.isEmpty());
}

// A store that cannot be used answers at once: the browser says so instead of hanging.
void TestRecordDialog::unreachableStoreSaysSo()
{
    StoreConfig config = storeConfig();
    config.sqliteFile = dir->filePath(QStringLiteral("a folder"));
    // A folder now stands where the database file should be, and SQLite cannot open a folder as a
    // database. This fails for any user, unlike a file with its permissions taken away.
    QVERIFY(QDir().mkpath(config.sqliteFile));
    RecordStore unusable(config);
    // There is no wait for isReady, since this store does not become usable. It is declared before
    // the dialog and so outlives it.
    RecordDialog dialog(&unusable);
    QVERIFY(listed(dialog));
    QCOMPARE(table(dialog)->rowCount(), 0);
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("操作记录数据库无法连接"));
    QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("查询失败"));
    QVERIFY(dialog.listedRows().isEmpty());
}

// Neither totals nor unresolved entries nor a report come from a store that cannot be used, and the
// desk says why at once.
void TestRecordDialog::unreachableStoreGivesNoFigures()
{
    StoreConfig config = storeConfig();
    config.sqliteFile = dir->filePath(QStringLiteral("a folder"));
    QVERIFY(QDir().mkpath(config.sqliteFile));
    RecordStore unusable(config);
    PrintingRecordDialog dialog(&unusable);
    // Waits for all of the dialog's reading, not just the search, because the text about
    // unresolved entries is checked too.
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    QCOMPARE(table(dialog, "tableWidget_totals")->rowCount(), 0);
    QCOMPARE(label(dialog, "label_pending")->text(), QStringLiteral("操作记录数据库无法连接"));

    dialog.report = dir->filePath(QStringLiteral("report.pdf"));
    // Created before the click, because with an unusable store the signal may come while the click
    // is still being handled.
    QSignalSpy finished(&dialog, &RecordDialog::reportFinished);
    QString seen;
    answerSlowMessageBox(&seen);
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_print"))->click();
    // wait() looks for a new signal from the moment it is called. One that was already emitted
    // during the click would be missed, so the count is tested first.
    QVERIFY(finished.size() == 1 || finished.wait(kReportWaitMs));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QVERIFY(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kReportWaitMs));
    QCOMPARE(seen, QStringLiteral("日结单保存失败：操作记录数据库无法连接"));
    QVERIFY(!QFile::exists(dialog.report));
    QVERIFY(launches.isEmpty());
}

void TestRecordDialog::totalsOverEveryChosenRow_data()
{
    QTest::addColumn<int>("optType");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("station");
    QTest::addColumn<int>("listedRows");
    QTest::addColumn<QStringList>("lines"); // "name|count|amount" of the totals' lines checked

    // Net takings are 50.00 for wallet issues + 60.00 recharged - 5.00 deducted = 105.00. The
    // manager card's fee of 1.50 and the changed charging fee of 2.00 appear as counts with no
    // amount. Of the two cancelled cards the wallet's balance of 45.00 has a line to itself and is
    // not taken off the net.
    QTest::newRow("all of today") << 0 << ""
                                  << "" << 11
                                  << QStringList{"发卡(钱包卡)|2|50.00",
                                                 "发卡(鉴权卡)|1|0.00",
                                                 "发卡(管理卡)|1|",
                                                 "充值|2|60.00",
                                                 "扣款|1|-5.00",
                                                 "解锁|1|",
                                                 "注销|2|",
                                                 "修改充电费用|1|",
                                                 "净收款||105.00",
                                                 "注销卡余额|1|45.00",
                                                 "注销管理卡|1|",
                                                 "记录数|11|"};
    QTest::newRow("cancels") << int(Cancel) << ""
                             << "" << 2
                             << QStringList{"注销|2|", "注销卡余额|1|45.00", "注销管理卡|1|", "记录数|2|"};
    // Admin's rows: 20.00 issued + 50.00 recharged - 5.00 deducted = 65.00. The manager card issue
    // and the wallet's cancellation bring the count to five.
    QTest::newRow("one account") << 0 << "admin"
                                 << "" << 5
                                 << QStringList{"发卡(钱包卡)|1|20.00", "充值|1|50.00", "净收款||65.00",
                                                "注销卡余额|1|45.00", "记录数|5|"};
    // The second counter has one issue of 30.00, one recharge of 10.00 and one unlock, so 40.00
    // net. A line with nothing behind it stays in the table with 0 and 0.00.
    QTest::newRow("one counter") << 0 << ""
                                 << "二号柜台" << 3
                                 << QStringList{"充值|1|10.00", "解锁|1|", "净收款||40.00",
                                                "注销卡余额|0|0.00", "记录数|3|"};
    // The operation filter also narrows the net: the issues and the deduction are left out and
    // 60.00 remains.
    QTest::newRow("one operation") << int(Recharge) << ""
                                   << "" << 2
                                   << QStringList{"充值|2|60.00", "发卡(钱包卡)|0|0.00", "净收款||60.00",
                                                  "记录数|2|"};
}

// The desk's lines over a small table whose figures are worked out by hand; yesterday's recharge
// never counts today.
void TestRecordDialog::totalsOverEveryChosenRow()
{
    QFETCH(int, optType);
    QFETCH(QString, account);
    QFETCH(QString, station);
    QFETCH(int, listedRows);
    QFETCH(QStringList, lines);

    seedDesk();
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    choose(dialog, QDate::currentDate(), QDate::currentDate(), optType, account, station);
    QCOMPARE(table(dialog)->rowCount(), listedRows);
    for (const QString &line : lines) {
        // Empty parts are kept by split, so "净收款||105.00" gives three cells with an empty count.
        // Each expected line holds at least one figure, so a line missing from the dialog cannot
        // pass as two empty cells.
        const QStringList cells = line.split(QLatin1Char('|'));
        QCOMPARE(totalsCell(dialog, cells[0], 1) + QLatin1Char('|') + totalsCell(dialog, cells[0], 2),
                 cells[1] + QLatin1Char('|') + cells[2]);
    }
    // The accounts and counters offered are those the store holds.
    auto *accounts = dialog.findChild<QComboBox *>(QStringLiteral("comboBox_account"));
    QStringList offered;
    for (int i = 0; i < accounts->count(); ++i)
        offered << accounts->itemText(i);
    // The list is the same for every row of data, also when the search is narrowed to one account,
    // so a choice does not shrink what can be chosen next. The first entry stands for no filter.
    QCOMPARE(offered, QStringList({"全部", "admin", "guest", "root"}));
    // The entry for all counters and the two that seedDesk uses.
    QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("comboBox_station"))->count(), 3);
}

void TestRecordDialog::dayRangeFollowsTheLocalDay_data()
{
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<QStringList>("cardIds"); // listed, newest first
    QTest::addColumn<QList<qint64>>("daily");

    // The seeded amounts are 100, 200, 400 and 800 for cards a to d. Cards b and c fall on the
    // same day and make 200 + 400 = 600 there, while a and d stay alone on the days around it.
    const QDate before(2025, 3, 29);
    const QDate change(2025, 3, 30); // 23 hours long in Berlin
    const QDate after(2025, 3, 31);
    QTest::newRow("the day before, to its last minute")
        << before << before << QStringList{"a"} << QList<qint64>{100};
    QTest::newRow("the short day, from its midnight")
        << change << change << QStringList{"c", "b"} << QList<qint64>{600};
    QTest::newRow("the day after, from its midnight")
        << after << after << QStringList{"d"} << QList<qint64>{800};
    QTest::newRow("three days across the change")
        << before << after << QStringList{"d", "c", "b", "a"} << QList<qint64>{100, 600, 800};
}

// Days are local days of the machine's zone, here Berlin when the clocks go forward.
void TestRecordDialog::dayRangeFollowsTheLocalDay()
{
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QStringList, cardIds);
    QFETCH(QList<qint64>, daily);

    // Set before the dialog is made, so that its dates and ranges are worked out in Berlin time,
    // and put back when the test leaves. The two midnights, 1743289200 and 1743372000, are 82800
    // seconds or 23 hours apart. A day taken as 86400 seconds would reach past the second midnight
    // and wrongly include card d.
    const ScopedTimeZone berlin("Europe/Berlin");
    // Recharges a minute before and at each midnight around 2025-03-30, stamped in UTC.
    const QList<QPair<QString, qint64>> stamps = {
        {"a", 1743289140}, // 2025-03-29 23:59 CET
        {"b", 1743289200}, // 2025-03-30 00:00 CET
        {"c", 1743371940}, // 2025-03-30 23:59 CEST
        {"d", 1743372000}, // 2025-03-31 00:00 CEST
    };
    // Doubling the amount for each row gives every combination of rows a different sum, so a wrong
    // daily figure also tells which rows went into it.
    qint64 amount = 100;
    for (const auto &stamp : stamps) {
        OperationRecord record = recordFor(stamp.first, Recharge, QString::number(amount));
        record.optStamp = stamp.second;
        QVERIFY(DatabaseHelper::instance()->insertRecord(record));
        amount *= 2;
    }
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The dialog's first search was for the current day and found none of these rows; this one
    // asks for the days of the test.
    choose(dialog, first, last);
    QStringList cards;
    for (int row = 0; row < table(dialog)->rowCount(); ++row)
        cards << table(dialog)->item(row, 3)->text();
    QCOMPARE(cards, cardIds);
    QList<qint64> amounts;
    // The chart is read for its data, not its drawing: one amount per day, in date order.
    for (const DailyAmount &day :
         dialog.findChild<DailyChart *>(QStringLiteral("dailyChart"))->dailyAmounts())
        amounts << day.amount;
    QCOMPARE(amounts, daily);

    // Days the wrong way round are refused before the store is asked.
    dialog.findChild<QDateEdit *>(QStringLiteral("dateEdit_from"))->setDate(last.addDays(1));
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_search"))->click();
    QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("起始日期晚于结束日期"));
    QCOMPARE(table(dialog)->rowCount(), 0);
}

void TestRecordDialog::cardSearchFindsRowsWithoutAnInstant_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("cardIds");   // listed, in any order
    QTest::addColumn<QString>("unstampedLine"); // empty when there is none

    QTest::newRow("the day alone") << "" << QStringList{"8801"} << "";
    // The same card has one row at noon today and one without an instant. Both are listed, while
    // the extra line counts the second.
    QTest::newRow("a card with rows in and without the day")
        << "8801" << QStringList{"8801", "8801"} << QStringLiteral("时间无法识别：1条");
    QTest::newRow("a card with a row without an instant only")
        << "7701" << QStringList{"7701"} << QStringLiteral("时间无法识别：1条");
    // "01" is part of both card ids, so all three rows are found, two of them without an instant.
    QTest::newRow("every card with such rows")
        << "01" << QStringList{"7701", "8801", "8801"} << QStringLiteral("时间无法识别：2条");
}

// Rows whose instant could not be read belong to no day, yet a card's search finds them, and the
// totals count them apart from the day's takings.
void TestRecordDialog::cardSearchFindsRowsWithoutAnInstant()
{
    QFETCH(QString, keyword);
    QFETCH(QStringList, cardIds);
    QFETCH(QString, unstampedLine);

    // A stamp of 0 marks a row whose instant is not known. It is written 0ll so that all three
    // pairs have the same type as the one with noonToday(), which the braced list needs.
    for (const auto &seed :
         {qMakePair(QStringLiteral("8801"), noonToday()), qMakePair(QStringLiteral("8801"), 0ll),
          qMakePair(QStringLiteral("7701"), 0ll)}) {
        OperationRecord record = recordFor(seed.first, Recharge, QStringLiteral("700"));
        record.optStamp = seed.second;
        QVERIFY(DatabaseHelper::instance()->insertRecord(record));
    }
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    search(dialog, keyword);
    QStringList cards;
    for (int row = 0; row < table(dialog)->rowCount(); ++row)
        cards << table(dialog)->item(row, 3)->text();
    // Rows without an instant have no natural place among the others, so the order is left out of
    // the comparison.
    cards.sort();
    QCOMPARE(cards, cardIds);
    QStringList lines;
    QTableWidget *totals = table(dialog, "tableWidget_totals");
    for (int row = 0; row < totals->rowCount(); ++row) {
        // The number of such rows is part of the line's name, so the line is found by the start of
        // its text and then compared in full.
        if (totals->item(row, 0)->text().startsWith(QStringLiteral("时间无法识别")))
            lines << totals->item(row, 0)->text();
    }
    QCOMPARE(lines, unstampedLine.isEmpty() ? QStringList() : QStringList{unstampedLine});
    // Only the day's row is money taken in that day.
    QCOMPARE(totalsCell(dialog, QStringLiteral("充值"), 2),
             cardIds.contains(QStringLiteral("8801")) ? QStringLiteral("7.00") : QStringLiteral("0.00"));
    QCOMPARE(totalsCell(dialog, QStringLiteral("记录数"), 1), QString::number(cardIds.size()));
}

// A zone the system names but Qt cannot read gives no local days: said as such, not as a wrong range.
void TestRecordDialog::unknownTimeZoneIsSaid()
{
    QVERIFY(seedRecords(2, QStringLiteral("880"), noonToday()));
    RecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    QCOMPARE(table(dialog)->rowCount(), 2);
    {
        // The inner block ends the unknown zone before the last search, which then shows that the
        // dialog recovers without being opened again.
        const ScopedTimeZone unknown("Nowhere/Not_A_Zone");
        // Whether such a name gives an invalid zone depends on the Qt in use; where it falls back
        // to a valid one there is nothing to refuse.
        if (QTimeZone::systemTimeZone().isValid())
            QSKIP("this Qt falls back to a valid zone for an unknown TZ");
        search(dialog, QString());
        QCOMPARE(label(dialog, "label_status")->text(), QStringLiteral("查询失败"));
        QCOMPARE(label(dialog, "label_result")->text(), QStringLiteral("系统时区无效，无法按日期查询."));
        // The rows listed earlier must go, or they would look like the answer to the failed
        // search.
        QCOMPARE(table(dialog)->rowCount(), 0);
    }
    search(dialog, QString());
    QCOMPARE(table(dialog)->rowCount(), 2);
}

void TestRecordDialog::figuresReadFromOneState_data()
{
    QTest::addColumn<QString>("driver");
    // One data row for each driver that storeDrivers offers, so the same promise is checked
    // against each of them.
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// A row written while the desk reads is in all of its figures or in none: on PostgreSQL it lands
// and is not seen, on SQLite it waits for the reading to end.
void TestRecordDialog::figuresReadFromOneState()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, db, driver);
    const qint64 noon = noonToday();
    for (const char *card : {"8801", "8802", "8803"}) {
        OperationRecord record = recordFor(QLatin1String(card), Recharge, QStringLiteral("500"));
        record.optStamp = noon;
        QVERIFY(db->insertRecord(record));
    }
    // The owner's connection: a counter's role writes only through the store's functions.
    RawConnection writer(fixture.ownerConfig());
    QVERIFY(writer.db().isOpen());
    // The write is tried from inside the reading, on the same thread. Waiting for the lock there
    // would hold up the very reading that has to end before the lock is free, so the insert is
    // told to fail at once.
    if (driver == kSqlite)
        QVERIFY(writer.exec(QStringLiteral("pragma busy_timeout = 0")));
    // The new row lies one second after noon, within the chosen day, and adds 900. It would change
    // every figure if the reading let it in. The result tells whether the insert succeeded.
    const auto write = [&writer, noon] {
        return writer.exec(QStringLiteral("insert into \"Record\" (\"phyId\", \"cardId\", \"CardType\", "
                                          "\"optType\", \"pararm\", \"money\", \"optStamp\") "
                                          "values ('A1B2C3D4', '8804', 17, 2, '900', 900, ?)"),
                           {noon + 1});
    };

    DeskChoice choice;
    choice.zone = QTimeZone::systemTimeZone();
    choice.firstDay = choice.lastDay = QDate::currentDate();
    // Turns the two days into stamps in the given zone. The result is optional and is checked
    // before its ends are copied into the filter.
    const std::optional<StampRange> range = dayRangeStamps(choice.firstDay, choice.lastDay, choice.zone);
    QVERIFY(range);
    choice.filter.fromStamp = range->from;
    choice.filter.toStamp = range->to;

    bool landed = false;
    // The callback runs while queryDeskPage is at work, which puts the write between its queries
    // without a second thread or any timing.
    const DeskPage page = queryDeskPage(*db, choice, RecordDialog::kMaxListed, [&] { landed = write(); });
    QVERIFY(page.ok);
    if (driver == kPostgres)
        QVERIFY(landed);
    // total counts the store and matching the chosen rows. Listing, totals and chart must all
    // speak of the same three rows, 3 x 500 = 1500, wherever the write fell.
    QCOMPARE(page.total, 3);
    QCOMPARE(page.matching, 3);
    QCOMPARE(page.rows.size(), 3);
    QCOMPARE(page.totals.rowCount, 3);
    QCOMPARE(page.totals.netAmount, 1500);
    QCOMPARE(page.days.size(), 1);
    QCOMPARE(page.days.at(0).amount, 1500);

    // If the insert was refused during the reading, it is made now. Its success also shows that
    // the reading has let go of its lock.
    if (!landed)
        QVERIFY(write());
    const DeskPage after = queryDeskPage(*db, choice, RecordDialog::kMaxListed);
    QVERIFY(after.ok);
    QCOMPARE(after.matching, 4);
    // The three rows of 500 and the late one of 900 make 2400, so a new reading does see the row.
    QCOMPARE(after.totals.netAmount, 2400);
}

void TestRecordDialog::exportSaysWhatTheTotalsCover_data()
{
    QTest::addColumn<int>("seeded");
    QTest::addColumn<QString>("cappedLine"); // empty when the listing holds every chosen row

    QTest::newRow("every row listed") << 3 << QString();
    // Two rows above the limit make the 10002 in the expected text. That text has the limit
    // written out, so raising kMaxListed means changing it here as well.
    QTest::newRow("the listing capped")
        << RecordDialog::kMaxListed + 2 << QStringLiteral("明细表仅含最新10000条记录，共10002条");
}

// The totals sheet names the choice and the moment its figures are as of, and says when the
// listing beside it holds only the newest rows.
void TestRecordDialog::exportSaysWhatTheTotalsCover()
{
    QFETCH(int, seeded);
    QFETCH(QString, cappedLine);
    if (openpyxlPython().isEmpty())
        QSKIP("python3 with openpyxl is needed to read the workbook back");
    QVERIFY(seedRecords(seeded, QStringLiteral("880"), noonToday()));
    PrintingRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // The seeded rows are recharges, so this filter keeps them all and gives the notes one filter
    // to name beside those left open.
    choose(dialog, QDate::currentDate(), QDate::currentDate(), int(Recharge), QString(), QString());
    dialog.workbook = dir->filePath(QStringLiteral("covered.xlsx"));
    answerMessageBox(AnswerCancel);
    clickExport(dialog);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(dialog.workbook); }, 60000));

    const XlsxSheet totals = readXlsx(dialog.workbook, QStringLiteral("汇总"));
    QVERIFY2(totals.ok, qPrintable(totals.error));
    // Lines of the totals have a count or an amount beside their name, which is what separates
    // them from the notes. Notes are gathered in sheet order and then checked by position: five
    // for the choice, one for the time, then the optional line about the limit.
    QStringList notes; // the rows with text in the first column only
    for (int row = 1; row <= totals.rows.size(); ++row) {
        if (!totals.text(row, 1).isEmpty() && totals.text(row, 2).isEmpty() && totals.text(row, 3).isEmpty())
            notes << totals.text(row, 1);
    }
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/M/d"));
    QCOMPARE(notes.mid(0, 5), (QStringList{QStringLiteral("日期: ") + day, QStringLiteral("操作: 充值"),
                                           QStringLiteral("账户: 不限"), QStringLiteral("柜台: 不限"),
                                           QStringLiteral("卡号包含: 不限")}));
    // The minute of the export is not known to the test, so its form is checked and not its value.
    // value(5) gives an empty string when there are too few notes, and the check then fails with
    // the notes printed.
    QVERIFY2(QRegularExpression(QStringLiteral("^截至 \\d{4}/\\d{1,2}/\\d{1,2} \\d{2}:\\d{2}$"))
                 .match(notes.value(5))
                 .hasMatch(),
             qPrintable(notes.join(QLatin1Char('\n'))));
    QCOMPARE(notes.mid(6), cappedLine.isEmpty() ? QStringList() : QStringList{cappedLine});
    // Counts back from the last row past the notes and one row more. With six notes in a sheet of
    // 20 rows this looks at row 13.
    QCOMPARE(totals.text(totals.rows.size() - notes.size() - 1, 1), QStringLiteral("记录数"));
}

void TestRecordDialog::exportWritesListingAndTotals()
{
    if (openpyxlPython().isEmpty())
        QSKIP("python3 with openpyxl is needed to read the workbook back");
    seedDesk();
    PrintingRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    // Narrowed to admin, whose five rows and 65.00 net seedDesk fixes, so that the workbook can be
    // seen to follow the filters and not the whole day.
    choose(dialog, QDate::currentDate(), QDate::currentDate(), 0, QStringLiteral("admin"));
    dialog.workbook = dir->filePath(QStringLiteral("desk.xlsx"));
    answerMessageBox(AnswerCancel);
    clickExport(dialog);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(dialog.workbook); }, 10000));

    const XlsxSheet listing = readXlsx(dialog.workbook, QStringLiteral("Sheet1"));
    QVERIFY2(listing.ok, qPrintable(listing.error));
    // The order of the sheets matters as well as their names: the totals come first.
    QCOMPARE(listing.names, (QStringList{"汇总", "Sheet1"}));
    QCOMPARE(listing.rows.size(), 1 + 5);
    for (int row = 0; row < 5; ++row)
        QCOMPARE(listing.text(row + 2, 1), table(dialog)->item(row, 0)->text());
    const XlsxSheet totals = readXlsx(dialog.workbook, QStringLiteral("汇总"));
    QVERIFY2(totals.ok, qPrintable(totals.error));
    QStringList lines;
    for (int row = 1; row <= totals.rows.size(); ++row)
        lines
            << QStringLiteral("%1|%2|%3").arg(totals.text(row, 1), totals.text(row, 2), totals.text(row, 3));
    // Amounts read back from the workbook without the two decimals the dialog shows, so 50.00 is
    // expected as 50.
    QVERIFY2(lines.contains(QStringLiteral("充值|1|50")), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.contains(QStringLiteral("净收款||65")), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.contains(QStringLiteral("注销卡余额|1|45")), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.contains(QStringLiteral("记录数|5|")), qPrintable(lines.join(QLatin1Char('\n'))));
}

// The report as a person reads it: the filters, who printed it and when, the totals, the writes
// still open or unresolved in the range, a line to sign; then it is offered like a workbook.
void TestRecordDialog::printWritesTheDailyReport()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QSKIP("poppler-utils (pdftotext) is needed to read the report back");
    seedDesk();
    RecordDatabase *db = DatabaseHelper::instance()->database();
    // An open recharge of 20.00 today, an unresolved one of 30.00, and one of yesterday left out.
    const qint64 noon = noonToday();
    // The first word tells what state the entry ends in; the rest describes the card and the
    // operation.
    const QList<QPair<QString, qint64>> entries = {
        {"open 0A000001 8801 wallet recharge", noon},
        {"unresolved 0A000002 8802 wallet recharge", noon},
        {"unresolved 0A000003 8803 wallet recharge", noon - 86400}};
    // The entries get 2000, 3000 and 4000 in turn. The first two fall on today and make the 50.00
    // in the report; yesterday's 40.00 would turn it into 90.00.
    qint64 pararm = 2000;
    for (const auto &seed : entries) {
        // section drops the first word, so cardRecord gets for example "0A000001 8801 wallet
        // recharge".
        JournalEntry entry = journalEntry(cardRecord(seed.first.section(QLatin1Char(' '), 1)));
        entry.record.optStamp = seed.second;
        entry.record.pararm = QString::number(pararm);
        pararm += 1000;
        qint64 id = -1;
        QCOMPARE(int(db->openEntry(entry, &id)), int(RecordDatabase::OpenEntryResult::Opened));
        // Every entry is opened first, because marking needs the id that openEntry hands back. An
        // entry that is not marked simply stays open.
        if (seed.first.startsWith(QLatin1String("unresolved")))
            QVERIFY(db->markUnresolved(id, QStringLiteral("neither image")));
    }
    // loginAccount is global and cleanup does not reset it, so a test that depends on the account
    // sets it before it makes the dialog. Here it also supplies the name printed on the report.
    loginAccount = AccountAdmin;
    PrintingRecordDialog dialog(store.get());
    QVERIFY(listed(dialog));
    choose(dialog, QDate::currentDate(), QDate::currentDate());
    dialog.report = dir->filePath(QStringLiteral("daily report"));
    QSignalSpy finished(&dialog, &RecordDialog::reportFinished);
    QString seen;
    answerSlowMessageBox(&seen);
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_print"))->click();
    QVERIFY(finished.size() == 1 || finished.wait(kReportWaitMs));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kReportWaitMs));
    QCOMPARE(seen, QStringLiteral("保存成功"));
    // The chosen name has no extension, so .pdf is added; the blank in it must reach the opener as
    // part of one argument.
    const QString file = dialog.report + QStringLiteral(".pdf");
    QCOMPARE(launches.size(), 1);
    QCOMPARE(launches.at(0).arguments, RecordDialog::fileOpenerArguments(file));

    // -layout keeps the words of a table row on one line, which the patterns rely on, and the
    // final "-" sends the text to standard output.
    const QString text =
        run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy/M/d"));
    // The open entries do not enter the totals: recharges stay at 60.00 for two rows, while the
    // 50.00 of the two unfinished writes has its own line and their cards are listed by number.
    for (const QString &pattern :
         {QStringLiteral("日期: %1$").arg(QRegularExpression::escape(day)), QStringLiteral("操作: 不限"),
          QStringLiteral("打印账户: admin"), QStringLiteral("截至 \\d{4}/\\d{1,2}/\\d{1,2} \\d{2}:\\d{2}"),
          QStringLiteral("发卡\\(钱包卡\\)\\s+2\\s+50\\.00$"), QStringLiteral("充值\\s+2\\s+60\\.00$"),
          QStringLiteral("净收款: 105\\.00 元"), QStringLiteral("注销卡余额: 45\\.00 元 \\(注销 1 张\\)"),
          QStringLiteral("注销管理卡: 1 张"), QStringLiteral("记录数: 11"),
          QStringLiteral("未完成的写卡操作: 2 笔, 金额 50\\.00 元"), QStringLiteral("0A000001\\s+8801"),
          QStringLiteral("0A000002\\s+8802"), QStringLiteral("签字: _{8,}")})
        QVERIFY2(showsLine(text, pattern), qPrintable(pattern + QStringLiteral("\n") + text));
    // Card 8803 belongs to yesterday's entry, which the range leaves out although it is still
    // unresolved.
    QVERIFY(!text.contains(QStringLiteral("8803")));
}

void TestRecordDialog::unresolvedEntriesListedForEveryone_data()
{
    QTest::addColumn<int>("account");
    QTest::newRow("root") << int(AccountRoot);
    QTest::newRow("admin") << int(AccountAdmin);
    QTest::newRow("guest") << int(AccountGuest);
}

// Everyone sees the list; only root gets the buttons, and the action refuses anyone else.
void TestRecordDialog::unresolvedEntriesListedForEveryone()
{
    QFETCH(int, account);
    // One entry of each kind: the table must show the unresolved one and leave out the one that is
    // merely open.
    QVERIFY(seedStore(*DatabaseHelper::instance()->database(),
                      {QStringLiteral("unresolved A1B2C3D4 100200 wallet recharge"),
                       QStringLiteral("open 0A0B0C0D 100300 wallet deduct")}));
    loginAccount = account;
    RecordDialog dialog(store.get());
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    QTableWidget *pending = table(dialog, "tableWidget_pending");
    QCOMPARE(pending->rowCount(), 1);
    QStringList cells;
    for (int column = 0; column < pending->columnCount(); ++column)
        cells << pending->item(0, column)->text();
    const QString station = DatabaseHelper::instance()->database()->config().station;
    // The last cell is the reason stored when the entry was marked, the one before it the amount.
    QCOMPARE(cells, QStringList({"2026/1/5 09:30", station, "A1B2C3D4", "100200", "王五", "充值", "20.00",
                                 "seeded"}));
    QCOMPARE(label(dialog, "label_pending")->text(), QStringLiteral("共1笔写卡记录待管理员核对."));

    const bool root = account == AccountRoot;
    // isHidden tells whether the button itself was hidden. isVisible would be false for all three
    // in any case, since this dialog is not shown.
    for (const char *name : {"pushButton_recorded", "pushButton_voided", "pushButton_restore"})
        QCOMPARE(!dialog.findChild<QPushButton *>(QLatin1String(name))->isHidden(), root);
    if (root)
        return;
    // A row is selected and a note is filled in, so nothing but the account is left as a reason to
    // refuse.
    pending->selectRow(0);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("checked"));
    QString seen;
    answerMessageBox(AnswerOk, &seen);
    // The slot is called by name because the button is hidden from these accounts. This checks the
    // rule inside the action itself, which must hold without relying on the hidden button.
    QVERIFY(QMetaObject::invokeMethod(&dialog, "on_pushButton_recorded_clicked"));
    QCOMPARE(seen, QStringLiteral("只有root账户可以核对写卡记录."));
    // The dialog did not start any work in the store, and the entry is still there to be resolved.
    QVERIFY(!dialog.isBusy());
    QCOMPARE(DatabaseHelper::instance()->database()->unresolvedCount(nullptr), 1);
}

void TestRecordDialog::rootResolvesAnEntry_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("rows"); // records after it
    // Confirming the write adds its record to the books, voiding it adds none. In both cases the
    // entry leaves the list.
    QTest::newRow("已补记") << "pushButton_recorded" << 1;
    QTest::newRow("已作废") << "pushButton_voided" << 0;
}

void TestRecordDialog::rootResolvesAnEntry()
{
    QFETCH(QString, button);
    QFETCH(int, rows);
    RecordDatabase *db = DatabaseHelper::instance()->database();
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    // The record written on confirmation keeps the entry's stamp, so it must be today's for the
    // dialog's day to show it.
    entry.record.optStamp = noonToday();
    // Differs from the account that decides, so that the stored decision can be seen to keep both:
    // root as resolver and guest as the one who made the write.
    entry.record.account = QStringLiteral("guest");
    qint64 id = -1;
    QCOMPARE(int(db->openEntry(entry, &id)), int(RecordDatabase::OpenEntryResult::Opened));
    QVERIFY(db->markUnresolved(id, QStringLiteral("neither image")));
    loginAccount = AccountRoot;
    RecordDialog dialog(store.get());
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    table(dialog, "tableWidget_pending")->selectRow(0);

    // Without a note nothing is resolved.
    QString seen;
    answerMessageBox(AnswerOk, &seen);
    dialog.findChild<QPushButton *>(button)->click();
    QCOMPARE(seen, QStringLiteral("请填写核对说明."));

    // Set up after the refused attempt, so the first signal it holds belongs to the decision made
    // with a note.
    QSignalSpy resolved(&dialog, &RecordDialog::resolveFinished);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("卡上余额已核对"));
    dialog.findChild<QPushButton *>(button)->click();
    QVERIFY(resolved.wait(10000));
    QCOMPARE(resolved.at(0).at(0).toBool(), true);
    // The decision is followed by new listings, so the tables are read only after the dialog has
    // come to rest.
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    QCOMPARE(table(dialog, "tableWidget_pending")->rowCount(), 0);
    QCOMPARE(table(dialog)->rowCount(), rows);
    QCOMPARE(totalsCell(dialog, QStringLiteral("充值"), 2),
             rows ? QStringLiteral("20.00") : QStringLiteral("0.00"));
    // Read straight from the file and not through the dialog, which shows that the decision was
    // stored with its note.
    const QVariantList kept =
        queryFile(DatabaseHelper::instance()->filePath(),
                  QStringLiteral("select resolver || '|' || note || '|' || account from Resolution"));
    QCOMPARE(kept, QVariantList{QStringLiteral("root|卡上余额已核对|guest")});
}

// On a shared store root's decisions run as the supervisor role: its password is asked for once,
// a wrong one decides nothing, and the audit then shows who decided, where and as which role.
void TestRecordDialog::rootDecidesAsTheSupervisor()
{
    OPEN_TEST_STORE(fixture, db, kPostgres);
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    entry.record.optStamp = noonToday();
    qint64 id = -1;
    QCOMPARE(int(db->openEntry(entry, &id)), int(RecordDatabase::OpenEntryResult::Opened));
    QVERIFY(db->markUnresolved(id, QStringLiteral("neither image")));
    // The dialog gets a store configured as a counter named 一号柜台, while db stays the test's own
    // view of the same database for checking counts.
    RecordStore shared(fixture.config(QStringLiteral("一号柜台")));
    QVERIFY(QTest::qWaitFor([&] { return shared.isReady(); }, 30000));
    loginAccount = AccountRoot;
    RecordDialog dialog(&shared);
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    table(dialog, "tableWidget_pending")->selectRow(0);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("卡上余额已核对"));

    // Arms an answer for the password dialog, so it is called before each click that may ask. The
    // watch accepts any QDialog, hence the check for the password field. The password is copied
    // into the callback, which runs after this function has returned.
    const auto answerPassword = [](const QString &password) {
        whenDialogShown<QDialog>([password](QDialog *asked) {
            auto *field = asked->findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
            if (!field)
                return;
            field->setText(password);
            asked->accept();
        });
    };
    answerPassword(QStringLiteral("not the password"));
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_recorded"))->click();
    QVERIFY(QTest::qWaitFor(
        [&] {
            return label(dialog, "label_pending")->text() ==
                   QStringLiteral("主管密码错误或操作记录数据库无法连接.");
        },
        15000));
    // The refused password must leave the entry untouched. The selected row and the note are not
    // set again below, so the second attempt also shows that the dialog kept them.
    QCOMPARE(db->unresolvedCount(nullptr), 1);

    QSignalSpy resolved(&dialog, &RecordDialog::resolveFinished);
    answerPassword(PgTestServer::passwordIn(fixture.pgServer().supervisorPasswordFile));
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_recorded"))->click();
    QVERIFY(resolved.wait(15000));
    QCOMPARE(resolved.at(0).at(0).toBool(), true);
    QCOMPARE(db->unresolvedCount(nullptr), 0);

    // Asked once a session: the audit reads on the same connection.
    QSignalSpy audited(&dialog, &RecordDialog::auditListed);
    auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    tabs->setCurrentWidget(dialog.findChild<QWidget *>(QStringLiteral("tab_audit")));
    QVERIFY(audited.wait(15000));
    QCOMPARE(audited.at(0).at(0).toBool(), true);
    QTableWidget *audit = table(dialog, "tableWidget_audit");
    QCOMPARE(audit->rowCount(), 1);
    QStringList cells;
    // Starts at 1, so the first column is left out of the comparison. The last three cells name
    // the account that decided, the database role it acted as and the decision with its note.
    for (int column = 1; column < audit->columnCount(); ++column)
        cells << audit->item(0, column)->text();
    QCOMPARE(cells, QStringList({"管理员核对", "A1B2C3D4", "充值", "一号柜台", "root",
                                 fixture.pgServer().supervisor, "recorded: 卡上余额已核对"}));
}

void TestRecordDialog::recoveredRowsListedForRoot_data()
{
    QTest::addColumn<int>("account");
    QTest::newRow("root") << int(AccountRoot);
    QTest::newRow("admin") << int(AccountAdmin);
}

// A row written again for an entry that vanished is shown to root beside the unresolved entries,
// and there is nothing to resolve on it.
void TestRecordDialog::recoveredRowsListedForRoot()
{
    QFETCH(int, account);
    RecordDatabase *db = DatabaseHelper::instance()->database();
    const JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    qint64 id = -1;
    QCOMPARE(int(db->openEntry(entry, &id)), int(RecordDatabase::OpenEntryResult::Opened));
    // Takes the entry away behind the database's back. recordAndClose then finds nothing to close,
    // writes the record all the same and reports Recovered instead of an ordinary close.
    QVERIFY(QSqlQuery(db->connection()).exec(QStringLiteral("delete from PendingWrite")));
    QCOMPARE(int(db->recordAndClose(withId(entry, id), entry.record)),
             int(RecordDatabase::CloseResult::Recovered));
    QVERIFY(seedStore(*db, {QStringLiteral("unresolved 0A0B0C0D 100300 wallet deduct")}));

    loginAccount = account;
    RecordDialog dialog(store.get());
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    QTableWidget *pending = table(dialog, "tableWidget_pending");
    const bool root = account == AccountRoot;
    // Root sees the recovered row in addition to the seeded unresolved entry. That entry comes
    // first, so the recovered one is at row 1.
    QCOMPARE(pending->rowCount(), root ? 2 : 1);
    QCOMPARE(pending->item(0, 2)->text(), QStringLiteral("0A0B0C0D"));
    if (!root) {
        // For other accounts the audit page is not among the tabs at all; indexOf gives -1 for a
        // page that is not there.
        QVERIFY(dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"))
                    ->indexOf(dialog.findChild<QWidget *>(QStringLiteral("tab_audit"))) < 0);
        return;
    }
    QStringList cells;
    for (int column = 0; column < pending->columnCount(); ++column)
        cells << pending->item(1, column)->text();
    // The station cell is empty for a recovered row, and the last cell holds a fixed text where an
    // unresolved entry shows its reason.
    QCOMPARE(cells, QStringList(
                        {"2026/1/5 09:30", "", "A1B2C3D4", "100200", "王五", "充值", "20.00", "记录已恢复"}));

    // Root's audit lists it too, on the station's own file with no password asked.
    QSignalSpy audited(&dialog, &RecordDialog::auditListed);
    dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"))
        ->setCurrentWidget(dialog.findChild<QWidget *>(QStringLiteral("tab_audit")));
    QVERIFY(audited.wait(10000));
    QTableWidget *audit = table(dialog, "tableWidget_audit");
    QCOMPARE(audit->rowCount(), 1);
    QCOMPARE(audit->item(0, 1)->text(), QStringLiteral("记录"));
    QCOMPARE(audit->item(0, 2)->text(), QStringLiteral("A1B2C3D4"));

    // Selects the recovered row and fills in the note, so the refusal below comes from the kind of
    // row alone. The message is the one for having no entry selected.
    pending->selectRow(1);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("checked"));
    QString seen;
    answerMessageBox(AnswerOk, &seen);
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_recorded"))->click();
    QCOMPARE(seen, QStringLiteral("请先选择一笔写卡记录."));
    // The other entry must not be resolved in its place, and the single record is the one
    // recordAndClose wrote.
    QCOMPARE(db->unresolvedCount(nullptr), 1);
    QCOMPARE(db->recordCount(), 1);
}

// Root's "已补记" of an issue whose number a live card took meanwhile books nothing and says so.
void TestRecordDialog::recordingAnIssueWhoseNumberWasTakenIsRefused()
{
    RecordDatabase *db = DatabaseHelper::instance()->database();
    // The numbers AB12 and ab12 differ in case alone and count as the same, while the two physical
    // cards differ. The unresolved issue can therefore no longer be booked once the second card is
    // recorded.
    QVERIFY(seedStore(*db, {QStringLiteral("unresolved A1B2C3D4 AB12 wallet issue")}));
    QVERIFY(db->insertRecord(cardRecord(QStringLiteral("B2B2B2B2 ab12 wallet issue"))));
    loginAccount = AccountRoot;
    RecordDialog dialog(store.get());
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    table(dialog, "tableWidget_pending")->selectRow(0);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("卡号已核对"));
    QSignalSpy resolved(&dialog, &RecordDialog::resolveFinished);
    dialog.findChild<QPushButton *>(QStringLiteral("pushButton_recorded"))->click();
    QVERIFY(resolved.wait(10000));
    // The signal comes for a refused decision too, carrying false, so waiting for it alone does
    // not prove success.
    QCOMPARE(resolved.at(0).at(0).toBool(), false);
    QVERIFY(QTest::qWaitFor([&] { return !dialog.isBusy(); }, 10000));
    QCOMPARE(label(dialog, "label_pending")->text(), QStringLiteral("该卡号已被其他卡片使用."));
    // The entry stays open for another decision, and the one record is that of the card that took
    // the number.
    QCOMPARE(table(dialog, "tableWidget_pending")->rowCount(), 1);
    QCOMPARE(db->recordCount(), 1);
}

QTEST_PARTS_MAIN(TestRecordDialog)
#include "tst_recorddialog.moc"
