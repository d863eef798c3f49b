// A station on a shared store whose receipts cannot be written, or do not fit the store: the operator
// is told, and the store's rows stand.

#include "journalcuts.h"
#include "receiptbook.h"
#include "recordstore.h"
#include "storefixture.h"

#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>

namespace {

// The database keeps this serial as upper-case hex text, so the row query at the end of the issue
// test looks for 1A2B3C4D.
const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

// Both tests set the scene in beforeWindow: the settings that name the store, plus whatever state
// of the receipts file the case needs. They then wait for the window's RecordStore to become ready
// and compare what the operator is told with what the log file or the store holds.
class TestStationReceipts : public QObject
{
    Q_OBJECT

private slots:
    void receiptThatCannotBeWrittenIsSaid();
    void receiptsThatDoNotFitAreSaid_data();
    void receiptsThatDoNotFitAreSaid();
};

namespace {

// The station's [records] naming the test's store.
void nameStore(const StoreConfig &pg)
{
    // The relative name is resolved against the current directory, so this must run where the
    // station will look for its settings. QSettings writes its values out when it is destroyed, so
    // the file is complete once the function returns.
    QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("records"));
    ini.setValue(QStringLiteral("driver"), QStringLiteral("QPSQL"));
    ini.setValue(QStringLiteral("host"), pg.host);
    ini.setValue(QStringLiteral("port"), pg.port);
    ini.setValue(QStringLiteral("database"), pg.database);
    ini.setValue(QStringLiteral("user"), pg.user);
    ini.setValue(QStringLiteral("password_file"), pg.passwordFile);
    // Must be the same name as in the row that receiptsThatDoNotFitAreSaid inserts; under another
    // name that row would not belong to this counter.
    ini.setValue(QStringLiteral("station"), QStringLiteral("counter-1"));
}

} // namespace

void TestStationReceipts::receiptsThatDoNotFitAreSaid_data()
{
    QTest::addColumn<bool>("rowsOfThisCounter"); // the store holds this counter's rows of today
    QTest::addColumn<bool>("otherStoresBook");   // the book holds receipts of another store only
    QTest::addColumn<bool>("said");
    // No rows and no book is the ordinary start of a counter, so silence is expected. Either rows
    // without a book or a book without this store's receipts is enough for the message.
    QTest::newRow("a new counter") << false << false << false;
    QTest::newRow("the book deleted") << true << false << true;
    QTest::newRow("another store's book") << false << true << true;
}

// Builds one combination of store rows and receipt book before the window starts, then checks that
// the mismatch is told exactly once or not at all.
void TestStationReceipts::receiptsThatDoNotFitAreSaid()
{
    QFETCH(bool, rowsOfThisCounter);
    QFETCH(bool, otherStoresBook);
    QFETCH(bool, said);
    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    // The row goes in over a connection of its own and before the station starts, so the store
    // knows this counter while the station's folder has no receipt for it. The current time as
    // optStamp makes it a row of today.
    if (rowsOfThisCounter) {
        RawConnection owner(store.ownerConfig());
        QVERIFY(owner.exec(
            QStringLiteral(R"(insert into "Record"("phyId","station","optStamp") values(?,?,?))"),
            {QStringLiteral("0A0B0C01"), QStringLiteral("counter-1"), QDateTime::currentSecsSinceEpoch()}));
    }
    const StoreConfig pg = store.config();
    StationConfig config;
    config.beforeWindow = [pg, otherStoresBook](StationFixture &) {
        nameStore(pg);
        // Without this branch no book is created, which serves both the new counter and the
        // deleted book.
        if (!otherStoresBook)
            return;
        ReceiptBook book(QString::fromLatin1(ReceiptBook::kFileName));
        RecordDatabase::KeptEntry kept;
        kept.key = JournalEntry::newKey();
        kept.record = cardRecord(QStringLiteral("0A0B0C02 5002 wallet recharge"));
        // The first argument is a newly made key, so the receipt is filed under a store other than
        // the one the station opens.
        QVERIFY(book.keep(JournalEntry::newKey(), kept));
    };
    StationFixture fx(config);
    QVERIFY(fx.isReady());
    auto *records = fx.window->findChild<RecordStore *>();
    QSignalSpy checked(records, &RecordStore::receiptsChecked);
    QVERIFY(runUntil([records] { return records->isReady(); }, kCardReadTimeoutMs));
    // The signal may already have come while the line above ran the event loop. Waiting for
    // another one would then time out, so the count is looked at first.
    QVERIFY(checked.count() > 0 || checked.wait(kCardReadTimeoutMs));
    QVERIFY(runUntil([] { return true; }, 100));
    // Comparing with 1 rather than testing for presence also catches a message that is repeated.
    // The operator's log and the log file are checked separately because they carry different
    // texts.
    QCOMPARE(fx.logTexts(0).count(ReceiptBook::mismatchText()), said ? 1 : 0);
    QCOMPARE(fx.logFileBytes().count("holds no receipt for store"), said ? 1 : 0);
}

// Issues a wallet card while no receipt can be kept, and checks that the operator hears of it but
// the record still reaches the store.
void TestStationReceipts::receiptThatCannotBeWrittenIsSaid()
{
    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    const StoreConfig pg = store.config();
    StationConfig config;
    config.beforeWindow = [pg](StationFixture &) {
        nameStore(pg);
        // A folder where the receipts file belongs: it cannot be opened.
        QDir().mkpath(QString::fromLatin1(ReceiptBook::kFileName));
    };
    StationFixture fx(config);
    QVERIFY(fx.isReady());
    QVERIFY(fx.openPort());
    auto *records = fx.window->findChild<RecordStore *>();
    QVERIFY(runUntil([records] { return records->isReady(); }, kCardReadTimeoutMs));

    QVERIFY(fx.placeNewCard(kSerial));
    fx.window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
    fx.edit("lineEdit_name")->setText(QStringLiteral("王五"));
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("12.34"));
    // Taken just before the click, so that messages logged while the station started are not
    // counted below.
    const int from = fx.logLines().size();
    fx.button("pushButton_sendcard")->click();
    QVERIFY(fx.waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));

    // The entry's receipt and its row's: each said before the operator goes on.
    const QStringList texts = fx.logTexts(from);
    QCOMPARE(texts.count(ReceiptBook::failedText()), 2);
    // indexOf finds the first match, so this proves that the first failure was told before the
    // record was reported as stored.
    QVERIFY(texts.indexOf(ReceiptBook::failedText()) < texts.indexOf(recordStoredText()));
    // The failure must still stand in the status bar after the later success message has been
    // logged.
    QCOMPARE(fx.window->statusBar()->currentMessage(), ReceiptBook::failedText());
    QCOMPARE(fx.logFileBytes().count("cannot keep entry"), 2);

    // A receipt that cannot be kept must not cost the record: exactly one row for the card,
    // neither missing nor doubled.
    RawConnection raw(pg);
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Record" where "phyId" = '1A2B3C4D')"))
                 .value(0)
                 .toInt(),
             1);
    // An empty PendingWrite shows that the write was also settled, with nothing left over for a
    // later start.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "PendingWrite")")).value(0).toInt(), 0);
}

// The tests build real widgets, so they need the application object that QTEST_MAIN creates; a
// main without a GUI would not do.
QTEST_MAIN(TestStationReceipts)
#include "tst_stationreceipts.moc"
