// The write journal's rules on both drivers: which entries openEntry refuses, entry and row in one
// transaction, and what happens when two stations act on the same entry or number at once.

#include "commitproxy.h"
#include "recordfixtures.h"
#include "storefixture.h"

#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QThread>

using OpenResult = RecordDatabase::OpenEntryResult;
using CloseResult = RecordDatabase::CloseResult;
// QTest keeps data columns as variants, so a type used in addColumn() and QFETCH has to be
// declared as a metatype, outside any namespace and before its first use.
Q_DECLARE_METATYPE(OpenResult)
Q_DECLARE_METATYPE(CloseResult)
Q_DECLARE_METATYPE(RecordDatabase::ResolveResult)

// Names in failure messages, found by QTest through argument-dependent lookup.
char *toString(const OpenResult &result)
{
    // Indexed by the enumerator's value, so the names must stay in the order of the enum, and a
    // new enumerator needs its name here or the lookup runs past the array.
    static const char *const names[] = {"Opened", "CardHasOpenEntry", "CardHasUnresolvedEntry",
                                        "CardNumberTaken", "Failed"};
    // QTest frees the text with delete[], so it has to be a copy made by qstrdup and not the
    // literal itself.
    return qstrdup(names[int(result)]);
}

char *toString(const CloseResult &result)
{
    // Follows the order of CloseResult in the same way: value 0 prints Closed, value 4 prints
    // Recovered.
    static const char *const names[] = {"Closed", "AlreadyClosed", "Failed", "NotRecorded", "Recovered"};
    return qstrdup(names[int(result)]);
}

namespace {

// The outcomes of two stations, in a fixed order.
template <typename Result> QStringList outcomes(Result first, Result second)
{
    // Which station wins a race is open, so the two names are sorted: Closed with AlreadyClosed
    // gives the same list whichever thread got which.
    QStringList names;
    for (const Result result : {first, second}) {
        char *name = toString(result);
        names << QString::fromLatin1(name);
        // toString() hands over memory from qstrdup, which belongs to the caller.
        delete[] name;
    }
    names.sort();
    return names;
}

// Shared by the tests whose only variable is the driver. Each of them then runs once for every
// driver that storeDrivers() offers.
void addDriverRows()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// Whether the store's connection is inside a transaction someone forgot to end.
bool inTransaction(RecordDatabase &store, bool postgres)
{
    // Errors count as "inside": a PostgreSQL transaction that has failed refuses further selects
    // until it is ended, so the probe query failing is itself a sign. In a healthy one left open,
    // now() stays at its beginning and falls behind the statement's own time, which makes the
    // comparison false and the answer true.
    QSqlQuery query(store.connection());
    if (postgres) {
        // now() is when the transaction began: a statement on its own begins one of its own.
        return !query.exec(QStringLiteral("select now() = statement_timestamp()")) || !query.next() ||
               !query.value(0).toBool();
    }
    // SQLite does not nest transactions, so a begin that is refused means that one is already
    // running.
    if (!query.exec(QStringLiteral("begin")))
        return true;
    // The probe has to end the transaction it has just begun, or it would leave behind the very
    // state it looks for.
    return !query.exec(QStringLiteral("rollback"));
}

// Turns raw column values into strings for comparison with a literal list. A null value becomes an
// empty string.
QStringList texts(const QVariantList &values)
{
    QStringList list;
    for (const QVariant &value : values)
        list << value.toString();
    return list;
}

} // namespace

// Most tests run once per driver: the _data function adds the rows, and the body opens a new
// store, acts through RecordDatabase and reads the tables back through a RawConnection, so that
// the check does not rest on the class under test. Further counters are played by further
// RecordDatabase objects on the same store. The lost commit test is for PostgreSQL alone, because
// its proxy sits between client and server.
class TestRecordJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void openEntryRules_data();
    void openEntryRules();
    void oneOpenEntryPerCardIsTheDatabasesRule_data();
    void oneOpenEntryPerCardIsTheDatabasesRule();
    void entryLifecycle_data();
    void entryLifecycle();
    void rowCarriesTheJournalingStation_data();
    void rowCarriesTheJournalingStation();
    void recordAndCloseIsOneTransaction_data();
    void recordAndCloseIsOneTransaction();
    void secondCloseWaitsAndWritesNothing_data();
    void secondCloseWaitsAndWritesNothing();
    void twoStationsClosingOneEntryWriteOneRow_data();
    void twoStationsClosingOneEntryWriteOneRow();
    void twoStationsIssuingOneNumberAtOnce_data();
    void twoStationsIssuingOneNumberAtOnce();
    void resolvingAnEntry_data();
    void resolvingAnEntry();
    void resolvingFailsWhole_data();
    void resolvingFailsWhole();
    void closeLeavesAKeyedTrace_data();
    void closeLeavesAKeyedTrace();
    void alreadyClosedNeedsATrace_data();
    void alreadyClosedNeedsATrace();
    void lostCommitAnswerIsDecidedByKey_data();
    void lostCommitAnswerIsDecidedByKey();
    void recordingAnIssueChecksItsNumber_data();
    void recordingAnIssueChecksItsNumber();
    void restoreLeavesAnAuditRow_data();
    void restoreLeavesAnAuditRow();
};

void TestRecordJournal::initTestCase()
{
    LogCatcher::install();
}

void TestRecordJournal::openEntryRules_data()
{
    QTest::addColumn<QString>("driver");
    // Applied in order before the entry is tried. A seed reads as kind, card serial, card number,
    // card type and operation, with a dash for a card without a number.
    QTest::addColumn<QStringList>("seeds");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<OpenResult>("expected");

    // Lets the cases be written once and repeated for every driver below.
    struct Case
    {
        const char *name;
        QStringList seeds;
        const char *entry;
        OpenResult expected;
    };
    // Two rules are covered. A card with an open or unresolved entry gets no second one, whatever
    // the case of its serial. An issue is refused while another card holds its number, by a live
    // issue in the records or by an issue still open or unresolved in the journal. Numbers are
    // compared without case and leading zeros, so 00ab12 equals AB12; yet "0", which would shrink
    // to nothing, must not match cards that have no number. Manager cards and operations other
    // than issue stay outside the number rule.
    const QList<Case> cases = {
        {"fresh card", {}, "C3C3C3C3 AB12 wallet issue", OpenResult::Opened},
        {"the card's open entry",
         {"open C3C3C3C3 AB12 wallet recharge"},
         "C3C3C3C3 AB12 wallet recharge",
         OpenResult::CardHasOpenEntry},
        {"the card's open entry, serial in lower case",
         {"open C3C3C3C3 AB12 wallet recharge"},
         "c3c3c3c3 AB12 wallet deduct",
         OpenResult::CardHasOpenEntry},
        {"the card's unresolved entry",
         {"unresolved C3C3C3C3 AB12 wallet recharge"},
         "C3C3C3C3 AB12 wallet deduct",
         OpenResult::CardHasUnresolvedEntry},
        {"another card's entries",
         {"open A1A1A1A1 AB12 wallet recharge", "unresolved B2B2B2B2 - auth unlock"},
         "C3C3C3C3 - wallet recharge",
         OpenResult::Opened},
        {"live card holds the number",
         {"record A1A1A1A1 AB12 wallet issue", "record A1A1A1A1 AB12 wallet recharge"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::CardNumberTaken},
        {"number compared without case and leading zeros",
         {"record A1A1A1A1 00ab12 wallet issue"},
         "C3C3C3C3 AB12 auth issue",
         OpenResult::CardNumberTaken},
        {"cancelled card frees its number",
         {"record A1A1A1A1 AB12 wallet issue", "record A1A1A1A1 AB12 wallet cancel"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"card issued again under another number frees the old one",
         {"record A1A1A1A1 AB12 wallet issue", "record A1A1A1A1 AB12 wallet cancel",
          "record A1A1A1A1 CD34 wallet issue"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"card issued again holds its new number",
         {"record A1A1A1A1 AB12 wallet issue", "record A1A1A1A1 AB12 wallet cancel",
          "record A1A1A1A1 CD34 wallet issue"},
         "C3C3C3C3 CD34 wallet issue",
         OpenResult::CardNumberTaken},
        {"the card's own number",
         {"record C3C3C3C3 AB12 wallet issue", "record C3C3C3C3 AB12 wallet cancel"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"another card's open issue holds the number",
         {"open A1A1A1A1 AB12 auth issue"},
         "C3C3C3C3 ab12 wallet issue",
         OpenResult::CardNumberTaken},
        {"another card's open recharge holds nothing",
         {"open A1A1A1A1 AB12 wallet recharge"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"another card's unresolved issue holds the number until root resolves it",
         {"unresolved A1A1A1A1 AB12 wallet issue"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::CardNumberTaken},
        {"another card's unresolved recharge holds nothing",
         {"unresolved A1A1A1A1 AB12 wallet recharge"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"manager card issue is exempt",
         {"record A1A1A1A1 AB12 wallet issue"},
         "C3C3C3C3 AB12 manager issue",
         OpenResult::Opened},
        {"live manager card holds no number",
         {"record A1A1A1A1 AB12 manager issue"},
         "C3C3C3C3 AB12 wallet issue",
         OpenResult::Opened},
        {"empty number is exempt",
         {"record A1A1A1A1 - wallet issue"},
         "C3C3C3C3 - wallet issue",
         OpenResult::Opened},
        {"number zero against cards without a number",
         {"record A1A1A1A1 - wallet issue"},
         "C3C3C3C3 0 wallet issue",
         OpenResult::Opened},
        {"only issues are checked",
         {"record A1A1A1A1 AB12 wallet issue"},
         "C3C3C3C3 AB12 wallet recharge",
         OpenResult::Opened},
    };
    for (const QString &driver : storeDrivers()) {
        // The driver goes into the row's name, so a failure tells which database it happened on.
        for (const Case &c : cases)
            QTest::newRow(driverRow(driver, QString::fromLatin1(c.name)).constData())
                << driver << c.seeds << QString::fromLatin1(c.entry) << c.expected;
    }
}

void TestRecordJournal::openEntryRules()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, seeds);
    QFETCH(QString, entry);
    QFETCH(OpenResult, expected);
    // The macro declares fixture and store, the names used in the rest of the body; other tests
    // here open their store the same way.
    OPEN_TEST_STORE(fixture, store, driver);
    QVERIFY(seedStore(*store, seeds));
    // Counted after seeding, since a seed may itself leave an open entry. The checks below are
    // relative to it: one more after Opened, the same after a refusal.
    const int openBefore = store->openCount(nullptr);

    // Starts at a value that neither outcome accepts: an opened entry must set it above 0, a
    // refused one to -1. An id left untouched would fail both ways.
    qint64 id = 0;
    const OperationRecord record = cardRecord(entry);
    QCOMPARE(store->openEntry(journalEntry(record), &id), expected);
    if (expected == OpenResult::Opened) {
        QVERIFY(id > 0);
        // Looks the entry up by serial and expects the very id that openEntry() handed out, so
        // both must speak of the same row.
        QCOMPARE(store->openEntryFor(record.phyId, nullptr)->id, id);
        QCOMPARE(store->openCount(nullptr), openBefore + 1);
    } else {
        QCOMPARE(id, qint64(-1));
        QCOMPARE(store->openCount(nullptr), openBefore);
    }
    // Refusals matter most here: they leave openEntry() early, and each of those ways out has to
    // end its transaction as well.
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::oneOpenEntryPerCardIsTheDatabasesRule_data()
{
    addDriverRows();
}

// Whatever a station checks first, the database itself keeps a card to one open entry.
void TestRecordJournal::oneOpenEntryPerCardIsTheDatabasesRule()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // One card with an open entry and one with an unresolved entry, the two starting points for
    // the raw inserts below.
    QVERIFY(
        seedStore(*store, {"open A1A1A1A1 AB12 wallet recharge", "unresolved B2B2B2B2 - wallet recharge"}));

    // As someone with the owner's password: the counters' role writes no table directly.
    RawConnection raw(fixture.ownerConfig());
    // The placeholders are, in order, serial, state and the two digests.
    const QString insert =
        QStringLiteral(R"(insert into "PendingWrite"("phyId","started","state","before","after") )"
                       R"(values(?, 'now', ?, ?, ?))");
    // The same 56 bytes serve as before and after in every insert, so the attempts differ only in
    // serial and state.
    const QByteArray digests(56, '\x03');
    // A second open entry for the card is refused by the table itself, without openEntry() being
    // involved.
    QVERIFY(!raw.exec(insert, {QStringLiteral("A1A1A1A1"), QStringLiteral("open"), digests, digests}));
    // An entry opens as open; it turns unresolved only from there.
    QVERIFY(!raw.exec(insert, {QStringLiteral("C3C3C3C3"), QStringLiteral("unresolved"), digests, digests}));
    // Once the entry is unresolved the card has no open one, so the next insert for the same card
    // passes. The table limits open entries only; that an unresolved entry blocks the card too is
    // a rule of openEntry().
    QVERIFY(raw.exec(QStringLiteral(R"(update "PendingWrite" set "state" = 'unresolved' where "phyId" = ?)"),
                     {QStringLiteral("A1A1A1A1")}));
    QVERIFY(raw.exec(insert, {QStringLiteral("A1A1A1A1"), QStringLiteral("open"), digests, digests}));
    // This card has had only an unresolved entry so far, so its first open one is accepted.
    QVERIFY(raw.exec(insert, {QStringLiteral("B2B2B2B2"), QStringLiteral("open"), digests, digests}));
    // Open are the two entries inserted last, for A1A1A1A1 and B2B2B2B2. Unresolved are the
    // updated entry of A1A1A1A1 and the seeded one of B2B2B2B2. C3C3C3C3 left nothing.
    QCOMPARE(store->openCount(nullptr), 2);
    QCOMPARE(store->unresolvedCount(nullptr), 2);
}

void TestRecordJournal::entryLifecycle_data()
{
    addDriverRows();
}

void TestRecordJournal::entryLifecycle()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // Written with a lower-case serial and looked up in upper case below, so the store has to
    // bring serials to one form.
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("a1b2c3d4 100200 wallet recharge")));
    // Quotes, a semicolon and a comment mark must come back as they went in, which holds only if
    // the name travels as data and never becomes part of a statement.
    entry.record.userName = QStringLiteral("O'Brien\"; drop table \"Record\"; --");
    // The largest unsigned 32-bit value. A signed 32-bit column or conversion on the way would
    // refuse it or turn it negative.
    entry.record.money = 4294967295u;
    entry.record.account = QStringLiteral("guest");
    entry.record.optStamp = 1767605407;
    // As 37 is odd, the products modulo 256 do not repeat within 256 positions: 0, 37, 74 and so
    // on, with position 7 wrapping from 259 to 3.
    for (int i = 0; i < entry.before.size(); ++i)
        entry.before[i] = char(i * 37); // every kind of byte, zero included
    // Bytes of 0xFF are not valid UTF-8, so a digest handled as text anywhere on the way would not
    // survive.
    entry.after = QByteArray(entry.after.size(), '\xFF');

    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);
    bool ok = false;
    std::optional<JournalEntry> found = store->openEntryFor(QStringLiteral("A1B2C3D4"), &ok);
    // ok reports whether the query worked, found whether there was an entry. Both are needed, as
    // an empty result alone could also mean a failed query.
    QVERIFY(ok && found);
    QCOMPARE(found->id, id);
    QCOMPARE(found->state, JournalEntry::Open);
    QCOMPARE(found->record.phyId, QStringLiteral("A1B2C3D4"));
    QCOMPARE(found->record.userName, entry.record.userName);
    QCOMPARE(found->record.money, 4294967295u);
    QCOMPARE(found->record.CardType, quint8(WalletCard));
    QCOMPARE(found->record.optType, quint8(Recharge));
    QCOMPARE(found->record.station, QStringLiteral("counter-1")); // the journaling counter's name
    QCOMPARE(found->record.account, QStringLiteral("guest"));
    QCOMPARE(found->record.optStamp, qint64(1767605407));
    QCOMPARE(found->started, entry.started);
    // Compared as hex so that a failure prints readable digits instead of raw bytes.
    QCOMPARE(found->before.toHex(), entry.before.toHex());
    QCOMPARE(found->after.toHex(), entry.after.toHex());
    QCOMPARE(store->openCount(&ok), 1);
    QVERIFY(ok);

    const QString reason = QStringLiteral("卡片数据与写卡记录不符");
    QVERIFY(store->markUnresolved(id, reason));
    // The second call is refused because the entry is no longer open: unresolved is reached from
    // open alone, and a reason once stored is not replaced.
    QVERIFY(!store->markUnresolved(id, reason));
    // openEntryFor() sees open entries only, so the card now seems to have none; ok must still be
    // true, as the query itself succeeded.
    QVERIFY(!store->openEntryFor(QStringLiteral("A1B2C3D4"), &ok));
    QVERIFY(ok);
    // The lookup that also sees unresolved entries. It is asked with a lower-case serial, which
    // must find the card all the same.
    const std::optional<JournalEntry> blocking = store->blockingEntryFor(QStringLiteral("a1b2c3d4"), &ok);
    QVERIFY(ok && blocking);
    QCOMPARE(blocking->state, JournalEntry::Unresolved);
    QCOMPARE(blocking->reason, reason);
    const QList<JournalEntry> listed = store->unresolved(&ok);
    QVERIFY(ok);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).id, id);
    QCOMPARE(store->unresolvedCount(&ok), 1);
    QCOMPARE(store->openCount(&ok), 0);

    // Only an administrator removes an unresolved entry; settling closes open entries alone.
    QCOMPARE(store->closeWithoutRecord(withId(entry, id), RecordDatabase::Trace::Dropped),
             CloseResult::NotRecorded);
    QCOMPARE(store->recordAndClose(withId(entry, id), entry.record), CloseResult::NotRecorded);
    // The card stays blocked after the two refused closes, and the answer names the unresolved
    // entry as the reason.
    QCOMPARE(store->openEntry(entry, nullptr), OpenResult::CardHasUnresolvedEntry);

    qint64 other = -1;
    // Another card is not held up by the unresolved entry, so this one opens and can run through
    // an ordinary close.
    const JournalEntry unlock = journalEntry(cardRecord(QStringLiteral("B2B2B2B2 - auth unlock")));
    QCOMPARE(store->openEntry(unlock, &other), OpenResult::Opened);
    QVERIFY(other > id);
    QCOMPARE(store->closeWithoutRecord(withId(unlock, other), RecordDatabase::Trace::Dropped),
             CloseResult::Closed);
    // The entry is gone by now; the trace left by the first close is what lets the second one
    // answer AlreadyClosed.
    QCOMPARE(store->closeWithoutRecord(withId(unlock, other), RecordDatabase::Trace::Dropped),
             CloseResult::AlreadyClosed);
    // Neither the refused closes of the first card nor the dropped entry of the second wrote a
    // record.
    QCOMPARE(store->recordCount(), 0);

    // A card without any entry, so that only the digest, one byte short, can be the cause of the
    // refusal.
    JournalEntry incomplete = journalEntry(cardRecord(QStringLiteral("D4D4D4D4 - wallet recharge")));
    incomplete.after.chop(1);
    QCOMPARE(store->openEntry(incomplete, nullptr), OpenResult::Failed);
}

void TestRecordJournal::rowCarriesTheJournalingStation_data()
{
    addDriverRows();
}

void TestRecordJournal::rowCarriesTheJournalingStation()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    // Account and stamp are set here to values other than the settler's, so the row shows whose
    // were used.
    entry.record.account = QStringLiteral("admin");
    entry.record.optStamp = 1767605400;
    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);

    // Another counter finds the card and settles the entry with what it knows.
    std::unique_ptr<RecordDatabase> settler = fixture.open(QStringLiteral("counter-2"));
    QVERIFY2(settler, qPrintable(fixture.problem()));
    // Station, account, stamp, time and amount all differ from the journaled entry, so each part
    // of the row read back tells which copy it came from.
    OperationRecord settled = entry.record;
    settled.station = QStringLiteral("counter-2");
    settled.account = QStringLiteral("guest");
    settled.optStamp = 1767700000;
    settled.optTime = QStringLiteral("2026/1/6 10:00");
    settled.money = 7000;
    QCOMPARE(settler->recordAndClose(withId(entry, id), settled), CloseResult::Closed);
    // Now the counter that opened the entry asks, and learns that it was closed elsewhere. The
    // single row checked below shows that this call added none.
    QCOMPARE(store->recordAndClose(withId(entry, id), settled), CloseResult::AlreadyClosed);

    RawConnection raw(fixture.config());
    // column() returns one value per row, so the fields are joined with bars into one string. A
    // null in any of them would make the whole string null and fail the comparison.
    const QVariantList rows = raw.column(QStringLiteral(
        R"(select "station" || '|' || "account" || '|' || cast("optStamp" as text) || '|' || "optTime" || '|' || )"
        R"(cast("money" as text) from "Record")"));
    // A shared store builds the row from the entry itself: the settler names the outcome, not the figures.
    const QString money = fixture.isPostgres() ? QStringLiteral("2000") : QStringLiteral("7000");
    // Station, account, stamp and time are the journaled ones on both drivers: counter-1 and 09:30
    // on the fifth, not counter-2 and 10:00 on the sixth. Only the amount depends on the driver.
    QCOMPARE(texts(rows), QStringList({"counter-1|admin|1767605400|2026/1/5 09:30|" + money}));
    QVERIFY(!inTransaction(*settler, fixture.isPostgres()));
}

void TestRecordJournal::recordAndCloseIsOneTransaction_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("sabotage"); // run after the entry is open
    QTest::addColumn<CloseResult>("expected");
    // Whether an open entry is still found for the card afterwards. An entry turned unresolved
    // counts as false, although its row still exists.
    QTest::addColumn<bool>("entryKept");
    QTest::addColumn<int>("rows");

    for (const QString &driver : storeDrivers()) {
        // The undisturbed run: an empty sabotage is skipped, the entry goes and one row comes.
        QTest::newRow(driverRow(driver, "both succeed").constData())
            << driver << QString() << CloseResult::Closed << false << 1;
        // Both drivers are made to refuse the new Record row, which has to bring the entry back.
        // SQLite does it with a trigger. On PostgreSQL a check demands a negative id, and "not
        // valid" applies it to new rows without testing those already there.
        QTest::newRow(driverRow(driver, "row refused after the entry went").constData())
            << driver
            << (driver == kSqlite
                    ? "create trigger refuseRecord before insert on Record "
                      "begin select raise(abort, 'refused'); end"
                    : R"(alter table "Record" add constraint "refused" check ("id" < 0) not valid)")
            << CloseResult::Failed << true << 0;
        // Gone without a trace: the card holds the change, so the row comes from the station's copy.
        QTest::newRow(driverRow(driver, "entry vanished meanwhile").constData())
            << driver << R"(delete from "PendingWrite")" << CloseResult::Recovered << false << 1;
        // An unresolved entry waits for root's decision, so the station's close writes no row and
        // reports NotRecorded.
        QTest::newRow(driverRow(driver, "entry unresolved meanwhile").constData())
            << driver << R"(update "PendingWrite" set "state" = 'unresolved')" << CloseResult::NotRecorded
            << false << 0;
    }
}

void TestRecordJournal::recordAndCloseIsOneTransaction()
{
    QFETCH(QString, driver);
    QFETCH(QString, sabotage);
    QFETCH(CloseResult, expected);
    QFETCH(bool, entryKept);
    QFETCH(int, rows);
    OPEN_TEST_STORE(fixture, store, driver);
    const JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);
    // Done as the owner, since the sabotage alters or empties tables. The connection is closed at
    // the end of this block, before the close under test begins.
    if (!sabotage.isEmpty()) {
        RawConnection raw(fixture.ownerConfig());
        QVERIFY(raw.exec(sabotage));
    }

    QCOMPARE(store->recordAndClose(withId(entry, id), entry.record), expected);
    QCOMPARE(store->recordCount(), rows);
    // Found only if the refused insert also undid the removal of the entry.
    const std::optional<JournalEntry> open = store->openEntryFor(QStringLiteral("A1B2C3D4"), nullptr);
    QCOMPARE(open.has_value(), entryKept);
    // The same id shows that the entry was never really removed, rather than written anew.
    if (entryKept)
        QCOMPARE(open->id, id);
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::secondCloseWaitsAndWritesNothing_data()
{
    addDriverRows();
}

// One station is in the middle of closing the entry; the second to try waits for it and writes nothing.
void TestRecordJournal::secondCloseWaitsAndWritesNothing()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    const JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);

    // One semaphore for each direction: connected tells this thread that the second closer is
    // ready, go tells the closer that the entry is now held.
    QSemaphore connected;
    QSemaphore go;
    // Starts as Failed, so a thread that never gets to its close cannot pass for a successful one.
    CloseResult result = CloseResult::Failed;
    QString error;
    QThread *second = QThread::create([&] {
        // Opened inside the thread, because a Qt SQL connection may be used only by the thread
        // that created it. The connection name has to differ from those in use elsewhere.
        RecordDatabase other(fixture.config(QStringLiteral("counter-2")), QStringLiteral("second-closer"));
        const bool opened = other.open();
        // Written before connected is released and read after it is acquired, so the two threads
        // never touch it at the same time.
        error = other.lastError();
        // Released even when opening failed, or the main thread would wait for ever.
        connected.release();
        go.acquire();
        if (opened)
            result = other.recordAndClose(withId(entry, id), entry.record);
    });
    second->start();
    connected.acquire();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The first closer's statements, as the owner may run them.
    RawConnection first(fixture.ownerConfig());
    // SQLite would otherwise take its write lock only at the first write; "immediate" takes it at
    // once. On PostgreSQL it is the delete below that locks the entry's row.
    QVERIFY(first.exec(fixture.isPostgres() ? QStringLiteral("begin") : QStringLiteral("begin immediate")));
    // The entry is removed but not committed, the halfway point at which the second closer is let
    // loose.
    QVERIFY(first.exec(QStringLiteral(R"(delete from "PendingWrite" where "id" = ?)"), {id}));
    go.release();
    // wait() returning false means that the thread was still running after 300 ms.
    QVERIFY(!second->wait(300)); // held up by the first
    // Completes the first close with a row that carries the entry's key, since that key is what
    // the second closer will look for.
    QVERIFY(first.exec(
        QStringLiteral(
            R"(insert into "Record"("phyId", "cardId", "entryKey") values('A1B2C3D4', 'first', ?))"),
        {entry.key}));
    QVERIFY(first.exec(QStringLiteral("commit")));
    // The commit frees the lock, so the second closer has ten seconds to finish. Once the thread
    // has ended, its result can be read here without further locking.
    QVERIFY(second->wait(10000));
    delete second;

    // After its wait the second closer finds the entry gone and its key in Record, and so does not
    // write the row from its own copy.
    QCOMPARE(result, CloseResult::AlreadyClosed);
    QCOMPARE(store->recordCount(), 1);
}

void TestRecordJournal::twoStationsClosingOneEntryWriteOneRow_data()
{
    addDriverRows();
}

void TestRecordJournal::twoStationsClosingOneEntryWriteOneRow()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // A race can fall out differently each time, so it is repeated with a new card per round.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        // The round is padded to two digits, giving serials from C0FFEE00 to C0FFEE07.
        const JournalEntry entry = journalEntry(cardRecord(
            QStringLiteral("C0FFEE%1 100200 wallet recharge").arg(round, 2, 10, QLatin1Char('0'))));
        qint64 id = -1;
        QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);

        QSemaphore ready;
        QSemaphore go;
        // Each thread writes only its own element, and both are read after the threads have ended,
        // so no lock is needed.
        CloseResult results[2] = {CloseResult::Failed, CloseResult::Failed};
        QList<QThread *> stations;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value, since the loop changes it while the thread may not
            // have read it yet. The rest is captured by reference and stays alive because the
            // round waits for both threads.
            stations << QThread::create([&, i] {
                // The stations are counter-2 and counter-3, each with a connection name of its
                // own.
                RecordDatabase station(fixture.config(QStringLiteral("counter-%1").arg(i + 2)),
                                       QStringLiteral("closer-%1").arg(i));
                const bool opened = station.open();
                // Comes before the check of opened, so that the main thread gets its two permits
                // even if a station failed to open.
                ready.release();
                go.acquire();
                if (opened)
                    results[i] = station.recordAndClose(withId(entry, id), entry.record);
            });
            stations.last()->start();
        }
        // Both stations are connected before either may start. Without this, the time spent
        // connecting would spread the closes apart and there would be no race.
        ready.acquire(2);
        go.release(2);
        for (QThread *station : stations) {
            QVERIFY(station->wait(20000));
            delete station;
        }
        // Exactly one station does the closing; the other must learn of it and must not report a
        // failure caused by the lock.
        QCOMPARE(outcomes(results[0], results[1]), QStringList({"AlreadyClosed", "Closed"}));
        // One more row per round: a second row for the same entry would show up at once.
        QCOMPARE(store->recordCount(), round + 1);
    }
    QCOMPARE(store->openCount(nullptr), 0);
}

void TestRecordJournal::twoStationsIssuingOneNumberAtOnce_data()
{
    addDriverRows();
}

void TestRecordJournal::twoStationsIssuingOneNumberAtOnce()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        // A new number for every round, from 55000 to 55004, so the entries still open from
        // earlier rounds do not interfere.
        const QString number = QStringLiteral("5500%1").arg(round);
        QSemaphore ready;
        QSemaphore go;
        // Both start as Failed, so a station that could not open shows up in the comparison below.
        OpenResult results[2] = {OpenResult::Failed, OpenResult::Failed};
        QList<QThread *> stations;
        for (int i = 0; i < 2; ++i) {
            stations << QThread::create([&, i] {
                RecordDatabase station(fixture.config(QStringLiteral("counter-%1").arg(i + 2)),
                                       QStringLiteral("issuer-%1").arg(i));
                const bool opened = station.open();
                ready.release();
                go.acquire();
                // Two different cards, for example A1A1A100 and B2B2B200 in round 0. The loser can
                // thus be refused only for the number and not for an open entry of its own card.
                const QString serial =
                    QStringLiteral("%1%2").arg(i ? "B2B2B2" : "A1A1A1").arg(round, 2, 10, QLatin1Char('0'));
                // Spelled two ways, one number all the same: both must wait on one lock.
                const QString spelled = i ? QStringLiteral("00") + number : number;
                if (opened)
                    results[i] =
                        station.openEntry(journalEntry(cardRecord(serial + QLatin1Char(' ') + spelled +
                                                                  QStringLiteral(" wallet issue"))),
                                          nullptr);
            });
            stations.last()->start();
        }
        // The same starting gate as for the closers: both connected first, then released together.
        ready.acquire(2);
        go.release(2);
        for (QThread *station : stations) {
            QVERIFY(station->wait(20000));
            delete station;
        }
        // If each station checked the number before the other had written its entry, both would
        // come out as Opened.
        QCOMPARE(outcomes(results[0], results[1]), QStringList({"CardNumberTaken", "Opened"}));
    }
    // The winners' entries are never closed, so one per round remains.
    QCOMPARE(store->openCount(nullptr), kRounds);
}

// These tests need no windows, so a core application is enough. The functions defined after this
// line still run, because QTest finds them through the class declaration.
QTEST_GUILESS_MAIN(TestRecordJournal)
void TestRecordJournal::resolvingAnEntry_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("seed"); // the entry, as storefixture's seeds
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<RecordDatabase::ResolveResult>("expected");
    QTest::addColumn<QStringList>("rows"); // Record after it, as "station|account|optStamp|optTime|optType"

    // The fields are the journaled ones; %1 takes the operation type. The test gives its entry the
    // account admin and this stamp to match.
    const QString row = QStringLiteral("counter-1|admin|1767605407|2026/1/5 09:30|%1");
    for (const QString &driver : storeDrivers()) {
        // Recording books the operation that the entry describes, so one recharge row is expected.
        QTest::newRow(driverRow(driver, "recorded recharge").constData())
            << driver << "unresolved A1B2C3D4 100200 wallet recharge" << true
            << RecordDatabase::ResolveResult::Resolved << QStringList{row.arg(int(Recharge))};
        // Voiding decides that the write did not count: it is Resolved as well, but no row
        // follows.
        QTest::newRow(driverRow(driver, "voided recharge").constData())
            << driver << "unresolved A1B2C3D4 100200 wallet recharge" << false
            << RecordDatabase::ResolveResult::Resolved << QStringList{};
        // A password change is resolved like the others but has no place among the records, so
        // even "recorded" leaves Record empty.
        QTest::newRow(driverRow(driver, "recorded password change stores no row").constData())
            << driver << "unresolved A1B2C3D4 100200 wallet password" << true
            << RecordDatabase::ResolveResult::Resolved << QStringList{};
        // Root decides unresolved entries only. An open one is answered with NotUnresolved and
        // stays in the journal.
        QTest::newRow(driverRow(driver, "an open entry is the station's to settle").constData())
            << driver << "open A1B2C3D4 100200 wallet recharge" << true
            << RecordDatabase::ResolveResult::NotUnresolved << QStringList{};
    }
}

// The row written is the journaled one, whoever resolves it and whenever; the resolution keeps who,
// how, why and when beside the entry's own columns, and the card is free again.
void TestRecordJournal::resolvingAnEntry()
{
    QFETCH(QString, driver);
    QFETCH(QString, seed);
    QFETCH(bool, recorded);
    QFETCH(RecordDatabase::ResolveResult, expected);
    QFETCH(QStringList, rows);

    OPEN_TEST_STORE(fixture, store, driver);
    // Splits the seed at its first blank: "unresolved A1B2C3D4 100200 wallet recharge" gives the
    // kind "unresolved" and the text from A1B2C3D4 on for cardRecord(). The entry is built here
    // and not by seedStore(), because the test sets its account and stamp.
    const QString kind = seed.section(QLatin1Char(' '), 0, 0);
    JournalEntry entry = journalEntry(cardRecord(seed.section(QLatin1Char(' '), 1)));
    entry.record.account = QStringLiteral("admin");
    entry.record.optStamp = 1767605407;
    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);
    if (kind == QLatin1String("unresolved"))
        QVERIFY(store->markUnresolved(id, QStringLiteral("neither image")));

    // Resolved at another counter, by root: on a shared store only once root has connected its role.
    std::unique_ptr<RecordDatabase> other = fixture.open(QStringLiteral("counter-2"));
    QVERIFY2(other, qPrintable(fixture.problem()));
    const auto how = recorded ? RecordDatabase::Resolution::Recorded : RecordDatabase::Resolution::Voided;
    if (fixture.isPostgres()) {
        // Asked before root's role is connected, the shared store must refuse. The results are
        // compared as integers because ResolveResult has no toString() here.
        QCOMPARE(int(other->resolveEntry(id, how, QStringLiteral("余额已核对"), QStringLiteral("root"),
                                         1767700000)),
                 int(RecordDatabase::ResolveResult::NeedsSupervisor));
        // The refused attempt left the entry in the journal. The sum covers both kinds of seed, as
        // the entry is either open or unresolved.
        QCOMPARE(store->openCount(nullptr) + store->unresolvedCount(nullptr), 1);
    }
    QVERIFY2(superviseAsRoot(*other), qPrintable(other->lastError()));
    QCOMPARE(
        int(other->resolveEntry(id, how, QStringLiteral("余额已核对"), QStringLiteral("root"), 1767700000)),
        int(expected));

    RawConnection raw(fixture.config());
    QCOMPARE(
        texts(raw.column(QStringLiteral(
            R"(select "station" || '|' || "account" || '|' || cast("optStamp" as text) || '|' || "optTime" )"
            R"(|| '|' || cast("optType" as text) from "Record" order by "id")"))),
        rows);
    // For a refused resolution the test ends here: nothing in Resolution, the entry still in
    // PendingWrite. What follows describes a resolved one.
    if (expected != RecordDatabase::ResolveResult::Resolved) {
        QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Resolution")")).value(0).toInt(), 0);
        QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "PendingWrite")")).value(0).toInt(), 1);
        return;
    }
    // Joins the whole resolution into one string. The record id is null when no row was written,
    // and a null would swallow the entire string, hence coalesce with 'none'. A recorded recharge
    // has 1 there, the first row of a new store. The resolver and 1767700000 stand beside the
    // journaled account and stamp, so neither pair replaces the other.
    QCOMPARE(
        texts(raw.column(QStringLiteral(
            R"(select cast("entryId" as text) || '|' || "kind" || '|' || "note" || '|' || "resolver" || '|' || )"
            R"(cast("resolvedStamp" as text) || '|' || coalesce(cast("recordId" as text), 'none') || '|' || )"
            R"("phyId" || '|' || "cardId" || '|' || "station" || '|' || "account" || '|' || )"
            R"(cast("optStamp" as text) || '|' || "pararm" || '|' || "reason" from "Resolution")"))),
        QStringList{QStringLiteral("%1|%2|余额已核对|root|1767700000|%3|A1B2C3D4|100200|counter-1|admin|"
                                   "1767605407|2000|neither image")
                        .arg(id)
                        .arg(recorded ? QStringLiteral("recorded") : QStringLiteral("voided"))
                        .arg(rows.isEmpty() ? QStringLiteral("none") : QStringLiteral("1"))});
    bool ok = false;
    // Asked through the first counter, which must see what the second one resolved.
    QCOMPARE(store->unresolvedCount(&ok), 0);
    QVERIFY(ok);
    QVERIFY(!store->blockingEntryFor(QStringLiteral("A1B2C3D4"), &ok).has_value());
    // The supervisor role belongs to a connection, so the first counter needs it as well before it
    // may try.
    QVERIFY2(superviseAsRoot(*store), qPrintable(store->lastError()));
    // The entry has left the journal, so a second decision finds nothing to resolve and cannot
    // overturn the first.
    QCOMPARE(int(store->resolveEntry(id, how, QStringLiteral("again"), QStringLiteral("root"), 1767700001)),
             int(RecordDatabase::ResolveResult::NotUnresolved));
    QVERIFY(!inTransaction(*other, fixture.isPostgres()));
}

void TestRecordJournal::resolvingFailsWhole_data()
{
    addDriverRows();
}

// A row refused by the database leaves the entry unresolved and no resolution behind.
void TestRecordJournal::resolvingFailsWhole()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    QVERIFY(seedStore(*store, {QStringLiteral("unresolved A1B2C3D4 100200 wallet recharge")}));
    // value(0) gives a default entry when the list is empty, where an index would be out of range;
    // the resolve below would then not give the expected answer.
    const qint64 id = store->unresolved(nullptr).value(0).id;
    QVERIFY2(superviseAsRoot(*store), qPrintable(store->lastError()));
    RawConnection raw(fixture.ownerConfig());
    // The note column refuses this one text: the row goes in first, then the resolution fails.
    QVERIFY(raw.exec(
        fixture.isPostgres()
            ? QStringLiteral(R"(alter table "Resolution" add constraint refuse check ("note" <> 'x'))")
            : QStringLiteral("create trigger refuse before insert on Resolution when new.note = 'x' "
                             "begin select raise(abort, 'refused by test'); end")));
    // Recorded is chosen because it writes a row first, so there is something to undo when the
    // resolution is refused.
    QCOMPARE(int(store->resolveEntry(id, RecordDatabase::Resolution::Recorded, QStringLiteral("x"),
                                     QStringLiteral("root"), 1767700000)),
             int(RecordDatabase::ResolveResult::Failed));
    // No record remains although its insert had succeeded: row, resolution and removal of the
    // entry stand or fall together.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Record")")).value(0).toInt(), 0);
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Resolution")")).value(0).toInt(), 0);
    QCOMPARE(store->unresolved(nullptr).size(), 1);
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::closeLeavesAKeyedTrace_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("close");     // "row" or the trace's kind
    QTest::addColumn<QString>("where");     // the table that keeps the key
    QTest::addColumn<QString>("operation"); // the entry's, which the close must fit
    // Close and operation have to belong together: a password trace ends a password change and a
    // reset ends an issue, while the row and the dropped write are tried on a recharge.
    for (const QString &driver : storeDrivers()) {
        QTest::newRow(driverRow(driver, "recorded").constData()) << driver << "row"
                                                                 << "Record"
                                                                 << "recharge";
        QTest::newRow(driverRow(driver, "dropped").constData()) << driver << "dropped"
                                                                << "EntryTrace"
                                                                << "recharge";
        QTest::newRow(driverRow(driver, "password changed").constData()) << driver << "password"
                                                                         << "EntryTrace"
                                                                         << "password";
        QTest::newRow(driverRow(driver, "half-issued card reset").constData()) << driver << "reset"
                                                                               << "EntryTrace"
                                                                               << "issue";
    }
}

// Every entry gets a key of its own, and its close leaves it where the next question finds it.
void TestRecordJournal::closeLeavesAKeyedTrace()
{
    QFETCH(QString, driver);
    QFETCH(QString, close);
    QFETCH(QString, where);
    QFETCH(QString, operation);
    OPEN_TEST_STORE(fixture, store, driver);
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet ") + operation));
    // With no key given, openEntry() has to make one itself, and returns it through its third
    // argument.
    entry.key.clear();
    qint64 id = -1;
    QString key;
    QCOMPARE(store->openEntry(entry, &id, &key), OpenResult::Opened);
    // A key is 32 lower-case hexadecimal digits, which is 128 bits.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(key).hasMatch(), qPrintable(key));
    QString otherKey;
    // A second card's entry, opened only to show that the keys differ. It stays open, so its key
    // must not turn up in the table checked below.
    QCOMPARE(store->openEntry(journalEntry(cardRecord(QStringLiteral("B2B2B2B2 - wallet recharge"))), nullptr,
                              &otherKey),
             OpenResult::Opened);
    QVERIFY(otherKey != key);
    // The key handed out and the key stored with the entry are the same.
    QCOMPARE(store->openEntryFor(QStringLiteral("A1B2C3D4"), nullptr)->key, key);

    // Carries the id but still the empty key, so the closes below have to find the entry and its
    // trace by the id.
    const JournalEntry held = withId(entry, id);
    // For "row" this falls through to Dropped, which does no harm because closeIt then takes the
    // other branch and never uses it.
    const RecordDatabase::Trace trace = close == QLatin1String("password")
                                            ? RecordDatabase::Trace::PasswordChanged
                                        : close == QLatin1String("reset") ? RecordDatabase::Trace::Reset
                                                                          : RecordDatabase::Trace::Dropped;
    // The same close twice: the first does the work, the second must recognise what the first
    // left.
    const auto closeIt = [&] {
        return close == QLatin1String("row") ? store->recordAndClose(held, entry.record)
                                             : store->closeWithoutRecord(held, trace);
    };
    QCOMPARE(closeIt(), CloseResult::Closed);
    QCOMPARE(closeIt(), CloseResult::AlreadyClosed);
    // Only the same close is found there: a dropped write is no success beside a trace of another
    // kind (a row close after a trace is alreadyClosedNeedsATrace's). Asked by the key, as the station
    // asks; a caller without one cannot be told apart.
    JournalEntry keyed = held;
    // A copy with the key that openEntry() made, which ties the next question to this very entry.
    keyed.key = key;
    // Left out for "dropped", where it would simply be the same close again, and for "row", which
    // leaves no trace row to mistake.
    if (close == QLatin1String("password") || close == QLatin1String("reset"))
        QCOMPARE(store->closeWithoutRecord(keyed, RecordDatabase::Trace::Dropped), CloseResult::NotRecorded);

    RawConnection raw(fixture.config());
    // A table name cannot be bound as a value, so it is put into the text; it comes from the fixed
    // rows above.
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "entryKey" from "%1")").arg(where))),
             QStringList{key});
    // Only a close with a record books something. The traces leave Record empty.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Record")")).value(0).toInt(),
             close == QLatin1String("row") ? 1 : 0);
    if (where == QLatin1String("EntryTrace")) {
        // The last field is 0 because these are ordinary closes; a row written later from a
        // station's copy is marked 1, as alreadyClosedNeedsATrace shows.
        QCOMPARE(texts(raw.column(QStringLiteral(
                     R"(select "kind" || '|' || "phyId" || '|' || cast("entryId" as text) || '|' || )"
                     R"(cast("recovered" as text) from "EntryTrace")"))),
                 QStringList{QStringLiteral("%1|A1B2C3D4|%2|0").arg(close).arg(id)});
    }
    // A key is unique where it is kept: no second row can claim it.
    if (where == QLatin1String("Record"))
        QVERIFY(!raw.exec(
            QStringLiteral(R"(insert into "Record"("phyId", "entryKey") values('A1B2C3D4', ?))"), {key}));
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::alreadyClosedNeedsATrace_data()
{
    QTest::addColumn<QString>("driver");
    // What another counter, root or the owner does to the entry before the station closes it; the
    // body turns each word into calls.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<CloseResult>("expected");
    QTest::addColumn<QStringList>("rows"); // Record after it, as "optType|recovered"

    const QString recharge = QString::number(int(Recharge));
    for (const QString &driver : storeDrivers()) {
        // The minus sign stands for a null in "recovered": the row came from a regular close.
        QTest::newRow(driverRow(driver, "closed by another counter").constData())
            << driver << "closed" << CloseResult::AlreadyClosed << QStringList{recharge + "|-"};
        // A trace of another close: the card holds the change, so the row comes from the station's copy.
        QTest::newRow(driverRow(driver, "dropped by another counter").constData())
            << driver << "dropped" << CloseResult::Recovered << QStringList{recharge + "|1"};
        // An entry waiting for root is not the station's to book, so no row is written even though
        // the card holds the change.
        QTest::newRow(driverRow(driver, "unresolved").constData())
            << driver << "unresolved" << CloseResult::NotRecorded << QStringList{};
        // Root has already booked the row, so for the station the entry counts as closed and
        // nothing is added.
        QTest::newRow(driverRow(driver, "recorded by root").constData())
            << driver << "recorded" << CloseResult::AlreadyClosed << QStringList{recharge + "|-"};
        // Voided is a decision as well: the missing entry must not be mistaken for one that
        // vanished and be booked after all.
        QTest::newRow(driverRow(driver, "voided by root").constData())
            << driver << "voided" << CloseResult::NotRecorded << QStringList{};
        QTest::newRow(driverRow(driver, "vanished without a trace").constData())
            << driver << "vanished" << CloseResult::Recovered << QStringList{recharge + "|1"};
    }
}

// "Already closed" is believed only on the strength of the entry's trace; an entry gone without
// one is written from the station's copy, once, and the cash desk lists it.
void TestRecordJournal::alreadyClosedNeedsATrace()
{
    QFETCH(QString, driver);
    QFETCH(QString, meanwhile);
    QFETCH(CloseResult, expected);
    QFETCH(QStringList, rows);
    OPEN_TEST_STORE(fixture, store, driver);
    const JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    qint64 id = -1;
    QCOMPARE(store->openEntry(entry, &id), OpenResult::Opened);
    // Keeps both the id and the key of the entry, which is what the station still knows after
    // others have acted on it.
    const JournalEntry held = withId(entry, id);

    std::unique_ptr<RecordDatabase> other = fixture.open(QStringLiteral("counter-2"));
    QVERIFY2(other, qPrintable(fixture.problem()));
    RawConnection raw(fixture.config());
    if (meanwhile == QLatin1String("closed")) {
        QCOMPARE(other->recordAndClose(held, entry.record), CloseResult::Closed);
    } else if (meanwhile == QLatin1String("dropped")) {
        QCOMPARE(other->closeWithoutRecord(held, RecordDatabase::Trace::Dropped), CloseResult::Closed);
    } else if (meanwhile == QLatin1String("vanished")) {
        // Only the owner can make an entry vanish from a shared store.
        RawConnection owner(fixture.ownerConfig());
        QVERIFY(owner.exec(QStringLiteral(R"(delete from "PendingWrite")")));
    } else {
        // Shared by the three remaining cases. "unresolved" stops after the marking, while
        // "recorded" and "voided" go on to root's decision.
        QVERIFY(other->markUnresolved(id, QStringLiteral("neither image")));
        QVERIFY2(superviseAsRoot(*other), qPrintable(other->lastError()));
        if (meanwhile != QLatin1String("unresolved")) {
            const auto how = meanwhile == QLatin1String("recorded") ? RecordDatabase::Resolution::Recorded
                                                                    : RecordDatabase::Resolution::Voided;
            QCOMPARE(
                int(other->resolveEntry(id, how, QStringLiteral("核对"), QStringLiteral("root"), 1767700000)),
                int(RecordDatabase::ResolveResult::Resolved));
        }
    }

    QCOMPARE(store->recordAndClose(held, entry.record), expected);
    // Asked again, as after a lost answer: nothing is written twice.
    const CloseResult again = store->recordAndClose(held, entry.record);
    // A recovered row carries the entry's key, so the repeated call finds it and answers
    // AlreadyClosed. The other outcomes change nothing that the second call could see, so they
    // repeat.
    QCOMPARE(again, expected == CloseResult::Recovered ? CloseResult::AlreadyClosed : expected);
    // The mark is null for regular rows, and coalesce keeps that null from wiping out the joined
    // string.
    const QString rowsSql =
        QStringLiteral(R"(select cast("optType" as text) || '|' || )"
                       R"(coalesce(cast("recovered" as text), '-') from "Record" order by "id")");
    QCOMPARE(texts(raw.column(rowsSql)), rows);
    // The row holds the entry's key whoever wrote it, the recovered one included. That key is what
    // stops a second copy.
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "entryKey" from "Record")"))),
             rows.isEmpty() ? QStringList() : QStringList{entry.key});

    bool ok = false;
    const RecordRows recovered = store->recoveredRecords(&ok);
    QVERIFY(ok);
    // Only rows written from a station's copy are listed, and just once in spite of the repeated
    // call.
    QCOMPARE(recovered.size(), expected == CloseResult::Recovered ? 1 : 0);
    if (!recovered.isEmpty())
        QCOMPARE(recovered.at(0).phyId, QStringLiteral("A1B2C3D4"));
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::lostCommitAnswerIsDecidedByKey_data()
{
    // Kept as an integer, so the proxy's enum needs no metatype declaration; the body casts it
    // back.
    QTest::addColumn<int>("fault");
    // Here the server has committed and only the reply is missing, so writing again would book the
    // recharge twice.
    QTest::newRow("QPSQL: the answer to the close lost") << int(CommitProxy::DropAnswer);
    // Here the commit never reached the server, so believing in it would lose the recharge.
    QTest::newRow("QPSQL: the close itself lost") << int(CommitProxy::DropCommit);
}

// The connection drops while the close commits: whether it took is asked of the key on a new
// connection, so the row is there exactly once.
void TestRecordJournal::lostCommitAnswerIsDecidedByKey()
{
    QFETCH(int, fault);
    // Built without the macro used elsewhere, because the store must connect through the proxy and
    // not straight to the server.
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    StoreConfig config = fixture.config();
    CommitProxy proxy(config.host, folder.path(), config.port);
    QVERIFY(proxy.start());
    // A PostgreSQL host given as an absolute path is taken as the folder of a Unix socket, so the
    // store now reaches the proxy, which passes its traffic on to the original host and port.
    config.host = folder.path();
    RecordDatabase store(config, QStringLiteral("behind-proxy"));
    QVERIFY2(store.open(), qPrintable(store.lastError()));

    const JournalEntry entry = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 100200 wallet recharge")));
    qint64 id = -1;
    // Opened while the proxy still passes everything through. It is armed only afterwards, so the
    // fault meets the close and not this call.
    QCOMPARE(store.openEntry(entry, &id), OpenResult::Opened);
    // A shared store's close is one call of its function, in a transaction of its own.
    proxy.arm(CommitProxy::Fault(fault));
    // Closed is expected for both faults: either the key is found on the new connection, or it is
    // missing and the close is done again.
    QCOMPARE(store.recordAndClose(withId(entry, id), entry.record), CloseResult::Closed);
    // Proves that the connection really was cut. Without it the test would also pass if the fault
    // had never struck.
    QCOMPARE(proxy.faults(), 1);

    // Connects with the fixture's own settings, past the proxy, so the check is not touched by the
    // fault.
    RawConnection raw(fixture.config());
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "entryKey" from "Record")"))), QStringList{entry.key});
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "PendingWrite")")).value(0).toInt(), 0);
    // The store must have stayed usable after the cut, on the connection it made anew.
    QVERIFY(store.ping());
}

void TestRecordJournal::recordingAnIssueChecksItsNumber_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("meanwhile"); // rows written while the issue waited, as seeds
    QTest::addColumn<RecordDatabase::ResolveResult>("expected");

    for (const QString &driver : storeDrivers()) {
        QTest::newRow(driverRow(driver, "number still free").constData())
            << driver << QStringList{} << RecordDatabase::ResolveResult::Resolved;
        // Written as 00ab12 on another type of card, it is still the same number as AB12, so the
        // issue cannot be recorded.
        QTest::newRow(driverRow(driver, "a live card took the number").constData())
            << driver << QStringList{"record B2B2B2B2 00ab12 auth issue"}
            << RecordDatabase::ResolveResult::CardNumberTaken;
        // The number was taken and given back in the meantime. What counts is who holds it at the
        // moment of recording.
        QTest::newRow(driverRow(driver, "the card that took it was cancelled").constData())
            << driver
            << QStringList{"record B2B2B2B2 AB12 wallet issue", "record B2B2B2B2 AB12 wallet cancel"}
            << RecordDatabase::ResolveResult::Resolved;
        // An earlier issue of the same card is no conflict: a card does not compete with itself
        // for its number.
        QTest::newRow(driverRow(driver, "the card's own earlier number").constData())
            << driver << QStringList{"record A1B2C3D4 AB12 wallet issue"}
            << RecordDatabase::ResolveResult::Resolved;
    }
}

// Root's "recorded" of an issue checks the number in its own transaction: a number a live card
// holds now is not booked twice, and the entry waits.
void TestRecordJournal::recordingAnIssueChecksItsNumber()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, meanwhile);
    QFETCH(RecordDatabase::ResolveResult, expected);
    OPEN_TEST_STORE(fixture, store, driver);
    QVERIFY(seedStore(*store, {QStringLiteral("unresolved A1B2C3D4 AB12 wallet issue")}));
    const qint64 id = store->unresolved(nullptr).value(0).id;
    // The unresolved issue holds its number against every counter's write, so on a shared store only
    // the owner's own statements (a copy, an older station) can book it meanwhile.
    if (fixture.isPostgres()) {
        RawConnection owner(fixture.ownerConfig());
        for (const QString &seed : meanwhile) {
            // Cuts off the leading "record", leaving the text that cardRecord() reads.
            const OperationRecord row = cardRecord(seed.section(QLatin1Char(' '), 1));
            QVERIFY(owner.exec(
                QStringLiteral(R"(insert into "Record"("phyId","cardId","CardType","optType","pararm") )"
                               R"(values(?,?,?,?,?))"),
                {row.phyId, row.cardId, int(row.CardType), int(row.optType), row.pararm}));
        }
    } else {
        // On SQLite the ordinary seeding can write these rows, so no detour through the owner is
        // needed.
        QVERIFY(seedStore(*store, meanwhile));
    }
    // Taken after the rows written meanwhile, so the difference below is the work of
    // resolveEntry() alone.
    const int rowsBefore = store->recordCount();
    QVERIFY2(superviseAsRoot(*store), qPrintable(store->lastError()));

    QCOMPARE(int(store->resolveEntry(id, RecordDatabase::Resolution::Recorded, QStringLiteral("核对"),
                                     QStringLiteral("root"), 1767700000)),
             int(expected));
    const bool resolved = expected == RecordDatabase::ResolveResult::Resolved;
    // A refusal must change neither side: no record added, and the entry still unresolved for a
    // later decision.
    QCOMPARE(store->recordCount(), rowsBefore + (resolved ? 1 : 0));
    QCOMPARE(store->unresolvedCount(nullptr), resolved ? 0 : 1);
    QVERIFY(!inTransaction(*store, fixture.isPostgres()));
}

void TestRecordJournal::restoreLeavesAnAuditRow_data()
{
    addDriverRows();
}

// A voided entry keeps its digests in the store, for any counter; the restore it allows is
// journaled and closes with root, the note, the time and the counter.
void TestRecordJournal::restoreLeavesAnAuditRow()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // Two entries, so that one can be voided and the other recorded; only the voided one should be
    // offered for restoring.
    QVERIFY(seedStore(*store, {QStringLiteral("unresolved A1B2C3D4 AB12 wallet issue"),
                               QStringLiteral("unresolved B2B2B2B2 CD34 wallet recharge")}));
    // The indices below rely on the order of seeding: 0 is the issue of A1B2C3D4, 1 the recharge
    // of B2B2B2B2.
    const QList<JournalEntry> unresolved = store->unresolved(nullptr);
    QCOMPARE(unresolved.size(), 2);
    QVERIFY2(superviseAsRoot(*store), qPrintable(store->lastError()));
    QCOMPARE(int(store->resolveEntry(unresolved[0].id, RecordDatabase::Resolution::Voided,
                                     QStringLiteral("未写入"), QStringLiteral("root"), 1767700000)),
             int(RecordDatabase::ResolveResult::Resolved));
    QCOMPARE(int(store->resolveEntry(unresolved[1].id, RecordDatabase::Resolution::Recorded,
                                     QStringLiteral("已写入"), QStringLiteral("root"), 1767700000)),
             int(RecordDatabase::ResolveResult::Resolved));

    // A different counter from the one that resolved the entries, so what it finds can have come
    // only from the store.
    std::unique_ptr<RecordDatabase> other = fixture.open(QStringLiteral("counter-2"));
    QVERIFY2(other, qPrintable(fixture.problem()));
    bool ok = false;
    const QList<JournalEntry> restorable = other->restorableEntries(&ok);
    QVERIFY(ok);
    // The recorded recharge is missing from the list: its change stands, so there is nothing to
    // take back.
    QCOMPARE(restorable.size(), 1);
    const JournalEntry &voided = restorable.at(0);
    // Id, key and both digests must be those of the original entry, as they are what ties a
    // restore to the write it undoes.
    QCOMPARE(voided.id, unresolved[0].id);
    QCOMPARE(voided.key, unresolved[0].key);
    QCOMPARE(voided.record.phyId, QStringLiteral("A1B2C3D4"));
    QCOMPARE(voided.record.optType, quint8(Issue));
    QCOMPARE(voided.before.toHex(), unresolved[0].before.toHex());
    QCOMPARE(voided.after.toHex(), unresolved[0].after.toHex());

    // The restore is journaled as a write of its own, a cancel on the same card. It can be opened
    // because voiding removed the entry that blocked the card.
    JournalEntry restore = journalEntry(cardRecord(QStringLiteral("A1B2C3D4 AB12 wallet cancel")));
    restore.record.account = QStringLiteral("root");
    qint64 id = -1;
    QCOMPARE(other->openEntry(restore, &id), OpenResult::Opened);
    // Closes the new entry and names the voided one, so that the trace links the two.
    QCOMPARE(other->closeRestore(withId(restore, id), voided.id, QStringLiteral("卡片恢复为新卡")),
             CloseResult::Closed);

    RawConnection raw(fixture.config());
    // The trace carries the id of the voided entry but the key of the restore itself, and the
    // station is counter-2, where the restore was done.
    QCOMPARE(
        texts(raw.column(QStringLiteral(
            R"(select "kind" || '|' || "phyId" || '|' || "account" || '|' || "note" || '|' || "station" )"
            R"(|| '|' || cast("voidedEntryId" as text) || '|' || "entryKey" from "EntryTrace")"))),
        QStringList{QStringLiteral("restored|A1B2C3D4|root|卡片恢复为新卡|counter-2|%1|%2")
                        .arg(voided.id)
                        .arg(restore.key)});
    // The time of the close is not known beforehand, so only a lower bound is checked: it has to
    // lie after the stamp given to the resolutions.
    QVERIFY(raw.column(QStringLiteral(R"(select "stamp" from "EntryTrace")")).value(0).toLongLong() >
            1767700000);
    QCOMPARE(store->recordCount(), 1); // the recorded recharge alone
    // Once the restore has closed, the voided entry is no longer offered, at the first counter
    // either, so it is not restored twice.
    QVERIFY(store->restorableEntries(&ok).isEmpty());
    QVERIFY(ok);
}

#include "tst_recordjournal.moc"
