/*
 * Tests the journal that accompanies a card write: an entry with digests of the card before and
 * after is opened, then closed together with its operation record, removed, or marked unresolved.
 * The journal works on the connection of the DatabaseHelper singleton, which init() points at a
 * new temporary folder and cleanup() releases, so tests and data rows do not see each other's
 * entries. Tests can therefore alter the tables through that same connection and then check what
 * the journal reports and what the file holds. The last test needs no database: it feeds made-up
 * block digests to decideRestore().
 */
#include "blockdigester.h"
#include "cardkeys.h"
#include "databasehelper.h"
#include "recordfixtures.h"
#include "testcards.h"
#include "writejournal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Made-up seed key; never one an installation uses.
const QByteArray kSeed = QByteArrayLiteral("JournalSeed-4711");
// Serials are eight hex digits for four bytes. Tests lower the case of this one to check that both
// spellings mean the same card.
const QString kCardA = QStringLiteral("A1B2C3D4");
const QString kCardB = QStringLiteral("0BADF00D");

// The listing the README gives administrators; it must keep working against the real table.
const char kAdminListing[] =
    "select id, datetime(started,'localtime') as started, phyId, cardId, userName, optType, pararm, money, "
    "reason from PendingWrite where state = 'unresolved' order by id;";

// fromHex() accepts either case, so a1b2c3d4 and A1B2C3D4 give the same four bytes and hence the
// same digester input.
QByteArray serialBytes(const QString &serial)
{
    return QByteArray::fromHex(serial.toLatin1());
}

// A recharge of 50.00 on a wallet card: digests of the card before and after.
JournalEntry rechargeEntry(const QString &serial, quint32 balance = 10000)
{
    const BlockDigester digester(kSeed, serialBytes(serial));
    JournalEntry entry;
    entry.record = recordFor(QStringLiteral("100200"), Recharge, QStringLiteral("5000"));
    entry.record.phyId = serial;
    // The 5000 here, in the record's parameter and in the after image must agree. With the default
    // balance the entry goes from 10000 to 15000, and money holds the new balance, not the amount
    // added.
    entry.record.money = balance + 5000;
    // The 123 milliseconds and the UTC spec are there to be lost: the round-trip test fails if the
    // stored text drops either.
    entry.started = QDateTime(QDate(2026, 12, 15), QTime(18, 30, 5, 123), Qt::UTC);
    entry.before = digester.digestImage(walletCardImage(balance));
    entry.after = digester.digestImage(walletCardImage(balance + 5000));
    return entry;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs on the connection the journal itself uses, so a trigger or a dropped table takes effect for
// its very next call.
bool execOnStore(const QString &sql)
{
    QSqlQuery query(DatabaseHelper::instance()->connection());
    return query.exec(sql);
}

// The serial is expected in upper case whatever the entry held, while the other fields must come
// back unchanged. A failed QCOMPARE leaves only this helper: the test is marked as failed, but the
// caller carries on.
void compareRecords(const OperationRecord &actual, const OperationRecord &expected)
{
    QCOMPARE(actual.phyId, expected.phyId.toUpper());
    QCOMPARE(actual.cardId, expected.cardId);
    QCOMPARE(actual.userName, expected.userName);
    QCOMPARE(actual.CardType, expected.CardType);
    QCOMPARE(actual.money, expected.money);
    QCOMPARE(actual.CreateTime, expected.CreateTime);
    QCOMPARE(actual.phone, expected.phone);
    QCOMPARE(actual.idNum, expected.idNum);
    QCOMPARE(actual.usePaswd, expected.usePaswd);
    QCOMPARE(actual.optType, expected.optType);
    QCOMPARE(actual.pararm, expected.pararm);
    QCOMPARE(actual.optTime, expected.optTime);
}

} // namespace

// Lets a JournalEntry be a data column, as addColumn and QFETCH need a known metatype. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(JournalEntry)

class TestWriteJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openLookUpAndRemove();
    void entryRoundTrips_data();
    void entryRoundTrips();
    void oneOpenEntryPerCard();
    void unresolvedEntriesStayListed();
    void incompleteEntryIsRefused_data();
    void incompleteEntryIsRefused();
    void recordAndCloseIsAllOrNothing_data();
    void recordAndCloseIsAllOrNothing();
    void openEntrySurvivesRestartAndOlderDatabaseGainsTable();
    void databaseErrorsAreReported();
    void noSecretReachesTheDatabaseFile();
    void restoreOnlyAHalfWrittenCardOfTheEntry_data();
    void restoreOnlyAHalfWrittenCardOfTheEntry();

private:
    // init() sets this path but does not create the folder; the test that plants an older database
    // has to make it first.
    QString folder() const { return dir->filePath(QStringLiteral("station/db")); }
    QString dbFile() const { return folder() + QStringLiteral("/database.db"); }
    // Built anew at each call from the current instance. After releaseInstance() a test must take
    // a new journal here, as the restart test does, and not go on with one tied to the earlier
    // instance.
    WriteJournal journal() const { return WriteJournal(DatabaseHelper::instance()); }

    QScopedPointer<QTemporaryDir> dir;
};

void TestWriteJournal::initTestCase()
{
    LogCatcher::install();
}

void TestWriteJournal::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Must come before the test's first use of instance(), so that the store opens in the
    // temporary folder.
    DatabaseHelper::setFolderOverride(folder());
    LogCatcher::messages().clear();
}

void TestWriteJournal::cleanup()
{
    // Released while the folder still exists: the next init() deletes it, and the store should no
    // longer hold the database file by then.
    DatabaseHelper::releaseInstance();
    DatabaseHelper::setFolderOverride(QString());
}

void TestWriteJournal::openLookUpAndRemove()
{
    WriteJournal journal = this->journal();
    const qint64 id = journal.open(rechargeEntry(kCardA));
    QVERIFY(id > 0);

    bool ok = false;
    // Looks up in lower case an entry that was opened in upper case.
    std::optional<JournalEntry> found = journal.openEntryFor(kCardA.toLower(), &ok);
    QVERIFY(ok);
    QVERIFY(found.has_value());
    QCOMPARE(found->id, id);
    QCOMPARE(found->state, JournalEntry::Open);
    // No value together with ok true means the lookup worked and found nothing; a failed lookup
    // also gives no value but sets ok to false.
    QVERIFY(!journal.openEntryFor(kCardB, &ok).has_value());
    QVERIFY(ok);
    QCOMPARE(journal.openCount(&ok), 1);
    QVERIFY(ok);

    QVERIFY(journal.remove(id));
    QVERIFY(!journal.openEntryFor(kCardA, &ok).has_value());
    QVERIFY(ok);
    // Removing an entry that is already gone must be reported as failure, not passed over as done.
    QVERIFY(!journal.remove(id));
    QCOMPARE(journal.openCount(), 0);
    // Neither opening nor removing an entry may leave an operation record behind.
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 0);
}

void TestWriteJournal::entryRoundTrips_data()
{
    QTest::addColumn<JournalEntry>("entry");

    QTest::newRow("recharge") << rechargeEntry(kCardA);

    JournalEntry issue = rechargeEntry(kCardA.toLower());
    const BlockDigester digester(kSeed, serialBytes(kCardA));
    issue.record = recordFor(QStringLiteral("5500aa"), Issue, QStringLiteral("2000"));
    issue.record.phyId = kCardA.toLower();
    // A default CardImage stands for the card before it was issued, so before and after differ in
    // more than the balance.
    issue.before = digester.digestImage(CardImage());
    issue.after = digester.digestImage(walletCardImage(2000));
    QTest::newRow("issue, lower-case serial") << issue;

    JournalEntry odd = rechargeEntry(kCardB);
    // The quotes and the semicolon would end the string or the statement if the name were pasted
    // into the SQL text; it must come back character for character.
    odd.record.userName = QStringLiteral("O'Brien\"; drop table Record; --");
    odd.record.cardId = QString();
    odd.record.pararm = QStringLiteral("-500");
    // The largest quint32. Squeezed through a signed 32-bit number it would come back as -1.
    odd.record.money = 0xFFFFFFFFu;
    odd.before = QByteArray(BlockDigester::kImageDigestSize, '\0');
    odd.after = QByteArray(BlockDigester::kImageDigestSize, '\xFF');
    // A zero byte inside the digests catches storage that treats them as text and stops at the
    // first zero.
    odd.after[3] = '\0';
    QTest::newRow("quotes, empty card number, extreme bytes") << odd;
}

void TestWriteJournal::entryRoundTrips()
{
    QFETCH(JournalEntry, entry);

    WriteJournal journal = this->journal();
    const qint64 id = journal.open(entry);
    QVERIFY(id > 0);
    const std::optional<JournalEntry> found = journal.openEntryFor(entry.record.phyId);
    QVERIFY(found.has_value());
    QCOMPARE(found->id, id);
    compareRecords(found->record, entry.record);
    QCOMPARE(found->started, entry.started);
    // QDateTime equality compares moments, so the same moment in local time would pass the line
    // above; the spec needs its own check.
    QCOMPARE(found->started.timeSpec(), Qt::UTC);
    QCOMPARE(found->state, JournalEntry::Open);
    QCOMPARE(found->reason, QString());
    // Compared as hex so that a mismatch prints readable digits.
    QCOMPARE(found->before.toHex(), entry.before.toHex());
    QCOMPARE(found->after.toHex(), entry.after.toHex());
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 0);
}

// Follows one card through two entries: a second open is refused while the first is open, and
// allowed once the first is settled as unresolved.
void TestWriteJournal::oneOpenEntryPerCard()
{
    WriteJournal journal = this->journal();
    const qint64 first = journal.open(rechargeEntry(kCardA));
    QVERIFY(first > 0);
    // A different balance makes no difference, as the serial alone decides. The next line shows
    // that a change of case does not get round the rule either.
    QCOMPARE(journal.open(rechargeEntry(kCardA, 20000)), qint64(-1));
    QCOMPARE(journal.open(rechargeEntry(kCardA.toLower())), qint64(-1));
    const qint64 other = journal.open(rechargeEntry(kCardB));
    QVERIFY(other > 0);
    QCOMPARE(journal.openCount(), 2);
    QCOMPARE(journal.openEntryFor(kCardA)->id, first);

    // Once settled as unresolved, the entry no longer holds the card back.
    QVERIFY(journal.markUnresolved(first, QStringLiteral("card matches neither image")));
    QVERIFY(!journal.openEntryFor(kCardA).has_value());
    const qint64 second = journal.open(rechargeEntry(kCardA, 20000));
    QVERIFY(second > first);
    QCOMPARE(journal.openEntryFor(kCardA)->id, second);
    // The two are the entry of kCardB and the second one of kCardA; the unresolved first entry no
    // longer counts as open.
    QCOMPARE(journal.openCount(), 2);

    // An entry that is not open cannot be settled twice.
    QVERIFY(!journal.markUnresolved(first, QStringLiteral("again")));
    // Besides returning false, the call must not add the record, which the count of 0 below
    // confirms.
    QVERIFY(!journal.recordAndClose(first, rechargeEntry(kCardA).record));
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 0);
}

void TestWriteJournal::unresolvedEntriesStayListed()
{
    WriteJournal journal = this->journal();
    const JournalEntry entryA = rechargeEntry(kCardA);
    const qint64 a = journal.open(entryA);
    const qint64 b = journal.open(rechargeEntry(kCardB));
    QVERIFY(a > 0 && b > 0);
    // Non-ASCII text, so the comparison below also checks that the reason keeps its encoding in
    // the database.
    const QString reason = QStringLiteral("卡片数据与写卡记录不符");
    QVERIFY(journal.markUnresolved(a, reason));

    bool ok = false;
    const QList<JournalEntry> listed = journal.unresolved(&ok);
    QVERIFY(ok);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).id, a);
    QCOMPARE(listed.at(0).state, JournalEntry::Unresolved);
    QCOMPARE(listed.at(0).reason, reason);
    compareRecords(listed.at(0).record, entryA.record);
    QCOMPARE(listed.at(0).after, entryA.after);
    QCOMPARE(journal.openCount(), 1);

    // The administrator's listing runs on the real table and shows the entry in local time.
    const QVariantList ids = queryFile(dbFile(), QString::fromLatin1(kAdminListing));
    // The listing names id as its first column, and a single id shows that the still open entry of
    // kCardB is filtered out.
    QCOMPARE(ids, QVariantList({QVariant(a)}));
    const QVariantList started = queryFile(
        dbFile(),
        QStringLiteral("select datetime(started,'localtime') from PendingWrite where id = %1").arg(a));
    QCOMPARE(started.size(), 1);
    // SQLite's datetime() yields NULL for text it cannot read as a time, so a value here shows
    // that the stored form of started suits the administrator's listing.
    QVERIFY(!started.at(0).isNull());
}

// Digests must have the exact length, so one byte too few, one too many and none are all tried,
// along with a missing serial that would leave the entry tied to no card.
void TestWriteJournal::incompleteEntryIsRefused_data()
{
    QTest::addColumn<JournalEntry>("entry");

    JournalEntry shortBefore = rechargeEntry(kCardA);
    shortBefore.before.chop(1);
    QTest::newRow("before digests one byte short") << shortBefore;
    JournalEntry noAfter = rechargeEntry(kCardA);
    noAfter.after.clear();
    QTest::newRow("no after digests") << noAfter;
    JournalEntry longAfter = rechargeEntry(kCardA);
    longAfter.after.append('\0');
    QTest::newRow("after digests one byte long") << longAfter;
    JournalEntry noSerial = rechargeEntry(kCardA);
    noSerial.record.phyId.clear();
    QTest::newRow("no card serial") << noSerial;
}

void TestWriteJournal::incompleteEntryIsRefused()
{
    QFETCH(JournalEntry, entry);

    WriteJournal journal = this->journal();
    QCOMPARE(journal.open(entry), qint64(-1));
    // A refused entry must leave no row, or it would block the card until someone settled it.
    QCOMPARE(journal.openCount(), 0);
}

// Each statement breaks recordAndClose() at a different point. Whatever fails, the record insert
// and the closing of the entry must both happen or neither.
void TestWriteJournal::recordAndCloseIsAllOrNothing_data()
{
    QTest::addColumn<QString>("sabotage"); // run on the store's connection after the entry is open
    QTest::addColumn<bool>("closed");

    QTest::newRow("both succeed") << QString() << true;
    QTest::newRow("record insert refused")
        << "create trigger refuseRecord before insert on Record begin select raise(abort, 'refused'); end"
        << false;
    // The insert into Record has already succeeded when this trigger aborts the delete, so the row
    // passes only if that insert is rolled back.
    QTest::newRow("entry delete refused after the record went in")
        << "create trigger keepEntry before delete on PendingWrite begin select raise(abort, 'kept'); end"
        << false;
    QTest::newRow("journal table gone after the record went in") << "drop table PendingWrite" << false;
    // A statement that matches no row is no SQL error, yet here and in the next row the call must
    // notice that there was no open entry to close and keep the record out.
    QTest::newRow("entry already removed") << "delete from PendingWrite" << false;
    QTest::newRow("entry unresolved meanwhile") << "update PendingWrite set state = 'unresolved'" << false;
}

void TestWriteJournal::recordAndCloseIsAllOrNothing()
{
    QFETCH(QString, sabotage);
    QFETCH(bool, closed);

    DatabaseHelper *store = DatabaseHelper::instance();
    QVERIFY(store->insertRecord(recordFor(QStringLiteral("earlier"))));
    WriteJournal journal(store);
    const JournalEntry entry = rechargeEntry(kCardA);
    const qint64 id = journal.open(entry);
    QVERIFY(id > 0);
    if (!sabotage.isEmpty())
        QVERIFY(execOnStore(sabotage));

    QCOMPARE(journal.recordAndClose(id, entry.record), closed);
    const QVariantList recorded =
        queryFile(dbFile(), QStringLiteral("select cardId from Record where pararm = '5000' order by id"));
    // The record inserted at the start also has the parameter 5000, so the count is 2 when the
    // entry's record was added and 1 when it was rolled back.
    QCOMPARE(recorded.size(), closed ? 2 : 1);
    if (closed) {
        QVERIFY(!journal.openEntryFor(kCardA).has_value());
        QCOMPARE(journal.openCount(), 0);
    } else if (sabotage.startsWith(QLatin1String("create trigger"))) {
        QCOMPARE(journal.openEntryFor(kCardA)->id, id);
    }
    // No transaction was left hanging on the shared connection.
    QVERIFY(store->connection().transaction());
    QVERIFY(store->connection().rollback());
}

void TestWriteJournal::openEntrySurvivesRestartAndOlderDatabaseGainsTable()
{
    // A database written before the journal existed: only Record, with one row.
    QVERIFY(QDir().mkpath(folder()));
    {
        // A connection name of its own keeps this one apart from the store's connection to the
        // same file.
        QSqlDatabase old = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        old.setDatabaseName(dbFile());
        QVERIFY(old.open());
        QSqlQuery query(old);
        QVERIFY(query.exec(QStringLiteral(
            "create table Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,'phyId' varchar(8) "
            "NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,'money' INTEGER,"
            "'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,'paswd' TEXT,"
            "'optType' char,'pararm' TEXT,'optTime' TEXT)")));
        QVERIFY(query.exec(QStringLiteral("insert into Record(phyId,cardId) values('11223344','old')")));
        old.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));

    const JournalEntry entry = rechargeEntry(kCardA);
    const qint64 id = journal().open(entry);
    QVERIFY(id > 0);
    // Still the one old row: gaining the journal table must not cost the data already there, and
    // an open entry adds no record.
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 1);

    // Stands for a restart of the program: the entry must be found again from the file alone,
    // through a new store and a new journal.
    DatabaseHelper::releaseInstance();
    WriteJournal reopened = journal();
    QCOMPARE(reopened.openCount(), 1);
    const std::optional<JournalEntry> found = reopened.openEntryFor(kCardA);
    QVERIFY(found.has_value());
    QCOMPARE(found->id, id);
    QCOMPARE(found->before, entry.before);
    QVERIFY(reopened.recordAndClose(id, found->record));
    // The old row plus the recharge closed after the restart.
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 2);
}

void TestWriteJournal::databaseErrorsAreReported()
{
    WriteJournal journal = this->journal();
    const qint64 id = journal.open(rechargeEntry(kCardA));
    QVERIFY(id > 0);
    // Dropping the table under a live journal makes every later statement on it fail.
    QVERIFY(execOnStore(QStringLiteral("drop table PendingWrite")));

    // Set to true before each call, so the false checked afterwards must come from the call and
    // not from an earlier one.
    bool ok = true;
    QVERIFY(!journal.openEntryFor(kCardA, &ok).has_value());
    QVERIFY(!ok);
    ok = true;
    // A failed count is -1 and not 0, so a caller that passes no flag can still tell it from
    // having no open entries.
    QCOMPARE(journal.openCount(&ok), -1);
    QVERIFY(!ok);
    ok = true;
    // The empty list looks the same as having nothing unresolved; the flag is what tells the two
    // apart.
    QVERIFY(journal.unresolved(&ok).isEmpty());
    QVERIFY(!ok);
    QCOMPARE(journal.open(rechargeEntry(kCardB)), qint64(-1));
    QVERIFY(!journal.markUnresolved(id, QStringLiteral("x")));
    QVERIFY(!journal.remove(id));
}

// Entries in every state, of a card with a password, then the raw file is searched for the secrets.
void TestWriteJournal::noSecretReachesTheDatabaseFile()
{
    const QString cardPassword = QStringLiteral("Zq7Wx3");
    CardImage issued = walletCardImage(2000);
    issued.setCardPassword(cardPassword);
    issued.setUsePassword(true);
    CardImage recharged = issued;
    recharged.setBalance(7000);

    WriteJournal journal = this->journal();
    const QList<QString> cards = {kCardA, kCardB, QStringLiteral("5EC2E7A1")};
    QList<QByteArray> cardKeys;
    for (const QString &card : cards) {
        const BlockDigester digester(kSeed, serialBytes(card));
        JournalEntry issue;
        issue.record = recordFor(QStringLiteral("5500aa"), Issue, QStringLiteral("2000"));
        issue.record.phyId = card;
        issue.before = digester.digestImage(CardImage());
        issue.after = digester.digestImage(issued);
        const qint64 issueId = journal.open(issue);
        QVERIFY(issueId > 0);
        // Closing the issue is needed before the recharge below can be opened, as a card may have
        // one open entry at a time. It also puts a record in the file for the search.
        QVERIFY(journal.recordAndClose(issueId, issue.record));

        JournalEntry recharge = issue;
        recharge.record.optType = Recharge;
        // The recharge starts from the card the issue left, so its before digests are the issue's
        // after digests.
        recharge.before = issue.after;
        recharge.after = digester.digestImage(recharged);
        QVERIFY(journal.open(recharge) > 0);
        // Derived from the same seed and serial as the digester above, to search for the key that
        // belongs to this very card.
        cardKeys << deriveCardKey(kSeed, serialBytes(card));
    }
    // The file now holds an unresolved entry for kCardB, open ones for the other two cards and the
    // records of three closed issues.
    QVERIFY(journal.markUnresolved(journal.openEntryFor(kCardB)->id, QStringLiteral("mismatch")));
    DatabaseHelper::releaseInstance(); // everything on disk

    QList<QPair<QString, QByteArray>> needles = {
        {"card password", cardPassword.toLatin1()},
        {"card password (hex)", cardPassword.toLatin1().toHex()},
        {"card password block", issued.cardPasswordBytes()},
        {"card password block (hex)", issued.cardPasswordBytes().toHex()},
        {"seed key", kSeed},
        {"seed key (hex)", kSeed.toHex()},
    };
    for (const QByteArray &key : cardKeys) {
        needles.append({"card key", key});
        needles.append({"card key (hex)", key.toHex()});
        needles.append({"trailer", buildTrailer(key)});
    }
    // Takes in whatever lies in the folder, so side files left by SQLite are searched along with
    // the database.
    QStringList files = QDir(folder()).entryList(QDir::Files);
    // Without this check an empty folder would pass, as there would be nothing to search.
    QVERIFY(files.contains(QStringLiteral("database.db")));
    for (const QString &name : files) {
        const QByteArray haystack = fileBytes(folder() + QLatin1Char('/') + name);
        for (const auto &needle : needles) {
            QVERIFY2(!haystack.contains(needle.second),
                     qPrintable(QStringLiteral("%1 found in %2").arg(needle.first, name)));
            // toHex() gives lower-case digits; this second search finds the same bytes written as
            // upper-case hex.
            QVERIFY2(!haystack.contains(needle.second.toUpper()),
                     qPrintable(QStringLiteral("%1 found in %2").arg(needle.first, name)));
        }
    }
}

void TestWriteJournal::restoreOnlyAHalfWrittenCardOfTheEntry_data()
{
    // The enums travel as int, which needs no metatype and is printed by QCOMPARE when a row
    // fails.
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("mixedKeys");
    // One letter per data block: b the entry's before, a its after, = a block the write left as it
    // was, x anything else, - not read.
    QTest::addColumn<QString>("card");
    QTest::addColumn<int>("expected");

    const int allowed = int(RestoreVerdict::Allowed);
    const int whole = int(RestoreVerdict::Whole);
    const int other = int(RestoreVerdict::OtherContents);
    QTest::newRow("half-issued card, mixed keys") << int(Issue) << true << "baaabbb" << allowed;
    // Unknown contents in blocks 0, 4 and 6 are tolerated after a half-finished issue with mixed
    // keys. In the next row a single one in block 2 is enough to make it another card's contents.
    QTest::newRow("half-issued card used at a pile since") << int(Issue) << true << "xaaaxbx" << allowed;
    QTest::newRow("issued fields of another card") << int(Issue) << true << "baxaabb" << other;
    QTest::newRow("wholly issued card, one key") << int(Issue) << false << "aaaaaaa" << whole;
    // Only blocks 3 and 4 differ between before and after in the recharge rows. One on each side
    // means the write was cut between them; both on the same side, as in the next two rows, means
    // the card is whole.
    QTest::newRow("recharge cut between its blocks") << int(Recharge) << false << "===ab==" << allowed;
    QTest::newRow("funded wallet the recharge never reached") << int(Recharge) << false << "===bb==" << whole;
    QTest::newRow("funded wallet with the recharge on it") << int(Recharge) << false << "===aa==" << whole;
    // Block 3 is still as before and block 4 was not read. With one key and no sign of a mixture,
    // the card counts as whole and must not be restored.
    QTest::newRow("funded wallet partly read") << int(Recharge) << false << "===b---" << whole;
    QTest::newRow("wallet of another entry") << int(Recharge) << false << "===xa==" << other;
    // Nothing but before digests, as on a card the write never reached, yet mixed keys alone show
    // that a write was cut short.
    QTest::newRow("mixed keys, blocks read as before") << int(Unlock) << true << "bbbb---" << allowed;
    // With no block read there is nothing to tie the card to the entry, so even mixed keys do not
    // allow a restore.
    QTest::newRow("nothing read") << int(Recharge) << true << "-------" << int(RestoreVerdict::NothingRead);
}

// Turns the letters into an entry and a matching list of read digests. For "===ab==" block 3 is
// read as its after digest, filled with 0x23, and block 4 as its before digest, filled with 0x14.
void TestWriteJournal::restoreOnlyAHalfWrittenCardOfTheEntry()
{
    QFETCH(int, operation);
    QFETCH(bool, mixedKeys);
    QFETCH(QString, card);
    QFETCH(int, expected);

    JournalEntry voided;
    voided.record.optType = quint8(operation);
    QList<QByteArray> read;
    for (int i = 0; i < card.size(); ++i) {
        // Seven blocks use fills 0x10 to 0x16 before and 0x20 to 0x26 after, with 0x7F for foreign
        // contents. None of them coincide, so a digest can match only the block and side it was
        // made for.
        const QByteArray before(BlockDigester::kDigestSize, char(0x10 + i));
        const QChar c = card.at(i);
        const QByteArray after =
            c == QLatin1Char('=') ? before : QByteArray(BlockDigester::kDigestSize, char(0x20 + i));
        voided.before += before;
        voided.after += after;
        // A dash adds an empty array, which marks the block as not read and keeps the list in step
        // with the block numbers. The entry itself still gets both digests for that block.
        read << (c == QLatin1Char('b') || c == QLatin1Char('=') ? before
                 : c == QLatin1Char('a')                        ? after
                 : c == QLatin1Char('x') ? QByteArray(BlockDigester::kDigestSize, '\x7F')
                                         : QByteArray());
    }
    QCOMPARE(int(decideRestore(read, mixedKeys, voided)), expected);
}

QTEST_GUILESS_MAIN(TestWriteJournal)
#include "tst_writejournal.moc"
