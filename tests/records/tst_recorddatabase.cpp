// The record store on both drivers: its configuration, its schema and migrations, its connection,
// records in and out, the search and the next card number.

#include "optstamp.h"
#include "recordfixtures.h"
#include "recordschema.h"
#include "stationtime.h"
#include "storefixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <time.h>

namespace {

// The order matters, because the tests compare this list with the table's columns position by
// position. The first fourteen names are those of kOldRecordTable, and station, account and
// optStamp are what a migrated old table gains behind them.
const QStringList kRecordColumns = {"id",         "phyId",   "cardId",  "userName", "CardType", "money",
                                    "CreateTime", "phone",   "idNum",   "usePaswd", "paswd",    "optType",
                                    "pararm",     "optTime", "station", "account",  "optStamp"};
// Added after the whole amount (and the server's time): each journal entry's key, and whether the
// row was written again for a vanished entry.
const QStringList kRecordKeyColumns = {"entryKey", "recovered"};

// Table Record as every station before the shared store created it, and the journal beside it.
const char kOldRecordTable[] =
    "create table if not exists Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,'phyId' "
    "varchar(8) "
    "NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,'money' INTEGER,'CreateTime' TEXT,"
    "'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,'paswd' TEXT,'optType' char,'pararm' TEXT,"
    "'optTime' TEXT)";
// The eighteen columns here are the ones freshStoreHasBothColumnSets skips with mid(18). There is
// no paswd column, and before and after may not be NULL, so a seeded entry has to supply both
// blobs.
const char kOldJournalTable[] =
    "create table if not exists PendingWrite ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
    "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
    "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
    "'optType' char,'pararm' TEXT,'optTime' TEXT,'started' TEXT NOT NULL,"
    "'state' TEXT NOT NULL CHECK (state in ('open','unresolved')),'reason' TEXT,"
    "'before' BLOB NOT NULL,'after' BLOB NOT NULL)";
// The index is partial: a phyId can have one open entry at most, while unresolved entries for the
// same phyId may pile up beside it.
const char kOldJournalIndex[] =
    "create unique index if not exists PendingWriteOpenCard on PendingWrite(phyId) where state = 'open'";

// Returns false when the file can't be opened, is written short or can't be given its mode. The
// tests wrap it in QVERIFY, so a broken setup fails there and not in a later check.
bool writeFile(const QString &path, const QByteArray &bytes, int mode = 0600)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    // The mode is set after the bytes are written, so even 0400 works for a new file. An explicit
    // chmod also gives exactly these bits, whatever the umask took away when the file was created.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Gives a test one row per driver that storeDrivers() lists, named after the driver. The test
// function must fetch the column as "driver".
void addDriverRows()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// Keeps the order of the rows, so comparing the result checks the sorting of a search as well as
// its matches.
QStringList cardIdsOf(const RecordRows &rows)
{
    QStringList ids;
    for (const RecordRow &row : rows)
        ids << row.cardId;
    return ids;
}

// The two drivers may return the same number as different QVariant types, so values are compared
// as text. An SQL NULL turns into an empty string here, which is why the queries in these tests
// coalesce NULL to a visible word where the difference counts.
QStringList texts(const QVariantList &values)
{
    QStringList list;
    for (const QVariant &value : values)
        list << value.toString();
    return list;
}

// Everything a second open could change: the tables, columns and indexes, and the migrations run.
QStringList schemaOf(RawConnection &raw, bool postgres)
{
    // SQLite keeps the creating statement of each table and index in sqlite_master; indexes it
    // makes by itself have no statement there, so their name stands in. Both queries are sorted,
    // because two results are compared as lists and an unordered query could differ without any
    // change.
    const QString layout =
        postgres ? QStringLiteral("select table_name || '.' || column_name || ' ' || data_type from "
                                  "information_schema.columns where table_schema = 'public' union all "
                                  "select indexdef from pg_indexes where schemaname = 'public' order by 1")
                 : QStringLiteral("select coalesce(sql, name) from sqlite_master order by name");
    // Each migration adds a line made of its number, a space and its applied text.
    // secondOpenChangesNothing picks these lines out by their leading digits. A migration run
    // again with a new applied text would show up here even if the tables stayed alike.
    return texts(raw.column(layout)) +
           texts(raw.column(QStringLiteral(
               R"(select cast("version" as text) || ' ' || "applied" from "SchemaVersion" order by "version")")));
}

} // namespace

// Qt Test calls the private slots itself: a slot with a matching _data slot runs once for each row
// that slot adds, and QFETCH reads the row by column name. A failed QVERIFY or QCOMPARE returns
// from the function it stands in, so the checks after it don't run. Store tests get their database
// from a TestStore fixture, look at it through the RecordDatabase under test, and confirm what was
// really stored through a separate RawConnection.
class TestRecordDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void configReadsRecordsSection_data();
    void configReadsRecordsSection();
    void passwordFileOthersMayReadIsRefused_data();
    void passwordFileOthersMayReadIsRefused();
    void passwordInIniIsNeverUsed();

    void freshStoreHasBothColumnSets_data();
    void freshStoreHasBothColumnSets();
    void secondOpenChangesNothing_data();
    void secondOpenChangesNothing();
    void oldSqliteDatabaseIsMigrated_data();
    void oldSqliteDatabaseIsMigrated();
    void oldRowsGainTheirInstant_data();
    void oldRowsGainTheirInstant();
    void concurrentFirstOpensMigrateOnce_data();
    void concurrentFirstOpensMigrateOnce();
    void newerSchemaIsRefused_data();
    void newerSchemaIsRefused();
    void connectionLimitsAreSet_data();
    void connectionLimitsAreSet();
    void lostConnectionIsNoticedAndReopened_data();
    void lostConnectionIsNoticedAndReopened();
    void unreachableServerFails();

    void recordKeepsWhoAndWhen_data();
    void recordKeepsWhoAndWhen();
    void searchMatchesKeywordLiterally_data();
    void searchMatchesKeywordLiterally();
    void amountsSurviveTheRoundTrip_data();
    void amountsSurviveTheRoundTrip();
    void searchPagesNewestFirst_data();
    void searchPagesNewestFirst();
    void nextCardNumber_data();
    void nextCardNumber();

private:
    // Replaced before every test row, so files written by one row are never seen by the next.
    QScopedPointer<QTemporaryDir> dir;
};

void TestRecordDatabase::initTestCase()
{
    // Installed once for the whole run; init() empties what it has collected before each row.
    LogCatcher::install();
}

void TestRecordDatabase::init()
{
    // Deleting the previous QTemporaryDir also removes its folder and everything in it.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Without this, a message logged by an earlier row could satisfy a LogCatcher::contains check,
    // or break one that expects a text to be absent.
    LogCatcher::messages().clear();
}

// ---- Configuration ------------------------------------------------------------------------------

void TestRecordDatabase::configReadsRecordsSection_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("driver"); // empty: refused, opens nothing
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("station"); // empty: the host name
    QTest::addColumn<QStringList>("options");
    // A prefix, not a whole option: the test fails if any option given to the driver starts with
    // this text.
    QTest::addColumn<QString>("absentOption");

    // The connect timeout and the keepalive idle and interval times are in seconds, while
    // tcp_user_timeout is in milliseconds, so 15000 is 15 seconds. An idle connection is probed
    // after 10 seconds, then every 5 seconds up to 3 times.
    const QStringList liveness = {"connect_timeout=5",     "keepalives=1",       "keepalives_idle=10",
                                  "keepalives_interval=5", "keepalives_count=3", "tcp_user_timeout=15000"};
    // An INI file without a [records] section is valid and selects SQLite with the default file.
    // The busy timeout is in milliseconds, the same 5000 that connectionLimitsAreSet reads back
    // from an open store.
    QTest::newRow("no section: the station's own SQLite file")
        << QByteArray("operator_id=OP1\n") << kSqlite << "" << 0 << ""
        << QStringList{"QSQLITE_BUSY_TIMEOUT=5000"} << "sslmode";
    // The station name isn't plain ASCII, so the application name stays "cardstation" without it,
    // while config.station still keeps the full name.
    QTest::newRow("TCP host: certificate and host name checked")
        << QByteArray(
               "[records]\ndriver=QPSQL\nhost=db.example.net\nport=5433\ndatabase=cards\nuser=counter\n"
               "station=\"柜台 2\"\n")
        << kPostgres << "db.example.net" << 5433 << "柜台 2"
        << (liveness + QStringList{"sslmode=verify-full", "application_name=cardstation"}) << "service";
    // The value now contains a space, so it has to stand in single quotes for libpq to read it as
    // one value. The port is missing from the INI and comes back as 0.
    QTest::newRow("plain ASCII station: named to the server")
        << QByteArray("[records]\ndriver=QPSQL\nhost=db\nstation=counter-7\n") << kPostgres << "db" << 0
        << "counter-7" << QStringList{"application_name='cardstation counter-7'"} << "service";
    // A host that starts with a slash is a folder of Unix sockets to libpq. The keepalive options
    // are still given, but no sslmode may be added.
    QTest::newRow("socket folder: no TLS asked for")
        << QByteArray("[records]\ndriver=QPSQL\nhost=/run/postgresql\n") << kPostgres << "/run/postgresql"
        << 0 << "" << liveness << "sslmode";
    QTest::newRow("no host: verify-full, which a socket ignores")
        << QByteArray("[records]\ndriver=QPSQL\n") << kPostgres << "" << 0 << ""
        << QStringList{"sslmode=verify-full"} << "sslrootcert";
    // The driver name is accepted in lower case and comes back as kPostgres. The absent prefix
    // proves that the default verify-full isn't added beside the chosen mode.
    QTest::newRow("sslmode given: kept")
        << QByteArray("[records]\ndriver=qpsql\nhost=10.0.0.5\nsslmode=verify-ca\n") << kPostgres
        << "10.0.0.5" << 0 << "" << QStringList{"sslmode=verify-ca"} << "sslmode=verify-full";
    // Both values contain a space and need quotes, as the application name does above. No option
    // may start with "password" either, so a password never appears among the connect options.
    QTest::newRow("service and root certificate quoted")
        << QByteArray(
               "[records]\ndriver=QPSQL\nhost=db\nservice=counter store\nsslrootcert=/etc/cs/root ca.crt\n")
        << kPostgres << "db" << 0 << ""
        << QStringList{"service='counter store'", "sslrootcert='/etc/cs/root ca.crt'", "sslmode=verify-full"}
        << "password";
    // An empty expected driver marks a refused configuration. The test then stops after checking
    // the problem text and a failing open, so the remaining columns of such a row are not looked
    // at.
    QTest::newRow("unknown driver refused") << QByteArray("[records]\ndriver=QMYSQL\n") << ""
                                            << "" << 0 << "" << QStringList{} << "";
    // libpq knows verify-ca and verify-full, but no plain verify.
    QTest::newRow("unknown sslmode refused") << QByteArray("[records]\ndriver=QPSQL\nsslmode=verify\n") << ""
                                             << "" << 0 << "" << QStringList{} << "";
    // The driver line would be valid by itself, yet the driver must come back empty: one value in
    // QSettings' @Variant form is enough to reject everything in the file.
    QTest::newRow("file refused as a whole")
        << QByteArray("[records]\ndriver=QSQLITE\nstation=@Variant(\\0\\0)\n") << ""
        << "" << 0 << "" << QStringList{} << "";
    // A TCP port ends at 65535.
    QTest::newRow("port out of range refused") << QByteArray("[records]\ndriver=QPSQL\nport=70000\n") << ""
                                               << "" << 0 << "" << QStringList{} << "";
}

void TestRecordDatabase::configReadsRecordsSection()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, driver);
    QFETCH(QString, station);
    QFETCH(QStringList, options);
    QFETCH(QString, absentOption);

    const QString path = dir->filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(path, ini));
    const QString defaultFile = dir->filePath(QStringLiteral("db/database.db"));
    // Filled beforehand so that a successful read has to clear the text itself; the comparison
    // with an empty string below would fail on a leftover.
    QString problem = QStringLiteral("stale");
    const StoreConfig config = StoreConfig::read(path, defaultFile, &problem);
    QCOMPARE(config.driver, driver);
    if (driver.isEmpty()) {
        QVERIFY(!problem.isEmpty());
        // A refused configuration can still be handed to RecordDatabase, and open() has to fail
        // instead of falling back to some other store.
        RecordDatabase refused(config, QStringLiteral("refused"));
        QVERIFY(!refused.open());
        return;
    }
    QCOMPARE(problem, QString());
    QCOMPARE(config.sqliteFile, defaultFile);
    // QTEST compares with the row's column directly, which is why host and port are not fetched
    // above.
    QTEST(config.host, "host");
    QTEST(config.port, "port");
    // An empty station column means the INI names none, and the machine's host name takes its
    // place.
    QCOMPARE(config.station, station.isEmpty() ? QSysInfo::machineHostName() : station);
    // Qt separates connect options with semicolons. Whole options are then compared, so
    // "sslmode=verify-ca" can't be satisfied by a longer option that merely contains it.
    const QStringList given = config.connectOptions().split(QLatin1Char(';'));
    for (const QString &option : options)
        QVERIFY2(given.contains(option), qPrintable(given.join(QLatin1Char(';'))));
    // Every string starts with the empty string, so an empty absentOption would fail here. The
    // rows that leave it empty are the refused ones, which have returned already.
    for (const QString &option : given)
        QVERIFY2(!option.startsWith(absentOption), qPrintable(given.join(QLatin1Char(';'))));
}

void TestRecordDatabase::passwordFileOthersMayReadIsRefused_data()
{
    QTest::addColumn<int>("mode"); // -1: no file
    QTest::addColumn<QString>("refusal");

    // The start of the expected message; the test appends the file's path in native form.
    const QString othersMayRead = QStringLiteral("数据库密码文件其他用户可读，已拒绝使用：");
    // The group's bits are accepted up to 0660, but any single bit for others is refused, even
    // when it doesn't allow reading: 0601 & 0007 is 1 and 0602 & 0007 is 2, and both rows expect
    // the refusal.
    QTest::newRow("owner only") << 0600 << "";
    QTest::newRow("owner read only") << 0400 << "";
    QTest::newRow("group may read") << 0640 << "";
    QTest::newRow("group may write") << 0660 << "";
    QTest::newRow("others may read") << 0644 << othersMayRead;
    QTest::newRow("others may only read") << 0604 << othersMayRead;
    QTest::newRow("others may only write") << 0602 << othersMayRead;
    QTest::newRow("others may only execute") << 0601 << othersMayRead;
    // A missing file has its own message, so the operator can tell it from wrong permissions.
    QTest::newRow("missing") << -1 << QStringLiteral("数据库密码文件无法读取：");
}

void TestRecordDatabase::passwordFileOthersMayReadIsRefused()
{
    QFETCH(int, mode);
    QFETCH(QString, refusal);

    const QString secret = dir->filePath(QStringLiteral("store-password"));
    // Mode -1 leaves the file out altogether while the INI still names it.
    if (mode >= 0)
        QVERIFY(writeFile(secret, "s3cret-Pw\n", mode));
    const QString ini = dir->filePath(QStringLiteral("userconfig.ini"));
    // A relative name is taken beside the INI file.
    QVERIFY(writeFile(ini, "[records]\ndriver=QPSQL\nhost=/nowhere\npassword_file=store-password\n"));

    QString problem;
    const StoreConfig config = StoreConfig::read(ini, QString(), &problem);
    // On a refusal the driver is emptied, so the configuration can't open anything, and the log
    // mentions the password file as well as the caller's problem text.
    if (!refusal.isEmpty()) {
        QCOMPARE(problem, refusal + QDir::toNativeSeparators(secret));
        QCOMPARE(config.driver, QString());
        QVERIFY(LogCatcher::contains(QStringLiteral("password file")));
        return;
    }
    QCOMPARE(problem, QString());
    QCOMPARE(config.passwordFile, secret);

    // Opened up after the configuration was read: refused again before any connection is tried.
    QCOMPARE(::chmod(QFile::encodeName(secret).constData(), mode_t(mode | 0004)), 0);
    // open() has to check the file's mode again by itself, since the configuration read earlier
    // was accepted. With mode 0600 the file now has 0604.
    RecordDatabase store(config, QStringLiteral("widened"));
    QVERIFY(!store.open());
    QVERIFY2(store.lastError().startsWith(QStringLiteral("数据库密码文件其他用户可读")),
             qPrintable(store.lastError()));
    // The password itself must not reach the log, neither when the file is read nor when it is
    // refused.
    QVERIFY(!LogCatcher::contains(QStringLiteral("s3cret-Pw")));
}

void TestRecordDatabase::passwordInIniIsNeverUsed()
{
    // Needs the PostgreSQL fixture, because the point is what a real server answers to a
    // connection without a password.
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    const StoreConfig server = fixture.config();
    QFile passwordFile(server.passwordFile);
    QVERIFY(passwordFile.open(QIODevice::ReadOnly));
    // The line end after the password is not part of it and has to go before the text is used as
    // an INI value.
    const QByteArray password = passwordFile.readLine().trimmed();

    const QString ini = dir->filePath(QStringLiteral("userconfig.ini"));
    // Writes the fixture's own server, port, user and database into an INI file, with the correct
    // password under a password key. User and database go into one arg() call, so a percent sign
    // followed by a digit in the user name isn't taken for the next placeholder.
    QVERIFY(writeFile(ini, QStringLiteral("[records]\ndriver=QPSQL\nhost=%1\nport=%2\nuser=%3\ndatabase=%4\n")
                                   .arg(server.host)
                                   .arg(server.port)
                                   .arg(server.user, server.database)
                                   .toUtf8() +
                               "password=" + password + "\n"));
    QString problem;
    StoreConfig config = StoreConfig::read(ini, QString(), &problem);
    // A password key is no reason to refuse the file: it is logged by name, without its value, and
    // otherwise ignored.
    QCOMPARE(problem, QString());
    QVERIFY(LogCatcher::contains(QStringLiteral("password key")));
    QVERIFY(!LogCatcher::contains(QString::fromUtf8(password)));

    // The right password stood in the INI, yet the open must fail with an error about a password.
    // This shows that the key's value isn't passed on.
    RecordDatabase withoutFile(config, QStringLiteral("ini-password"));
    QVERIFY(!withoutFile.open());
    QVERIFY2(withoutFile.lastError().contains(QStringLiteral("password")),
             qPrintable(withoutFile.lastError()));

    // The counter-check: the same configuration opens once the password file is named, so the
    // failure above came from the missing password and not from a wrong host, user or database.
    config.passwordFile = server.passwordFile;
    RecordDatabase withFile(config, QStringLiteral("file-password"));
    QVERIFY2(withFile.open(), qPrintable(withFile.lastError()));
}

// ---- Schema ---------------------------------------------------------------------------------------

void TestRecordDatabase::freshStoreHasBothColumnSets_data()
{
    addDriverRows();
}

void TestRecordDatabase::freshStoreHasBothColumnSets()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    QCOMPARE(store->schemaVersion(), RecordSchema::latestVersion());

    RawConnection raw(fixture.config());
    // The database's own columns follow the station's: the whole amount, and on PostgreSQL the
    // server's time.
    const QStringList computed =
        fixture.isPostgres() ? QStringList{"amount", "serverTime"} : QStringList{"amount"};
    // PostgreSQL also names the role that wrote each row, and marks an entry a receipt opened again.
    const QStringList byRole = fixture.isPostgres() ? QStringList{"dbRole"} : QStringList();
    // The lists are compared in order, so this also fixes where migrations put their columns.
    // SQLite ends up with 17 + 1 + 2 = 20 columns, PostgreSQL with 17 + 2 + 2 + 1 = 22.
    QCOMPARE(raw.columnNames(QStringLiteral("Record")),
             kRecordColumns + computed + kRecordKeyColumns + byRole);
    const QStringList journal = raw.columnNames(QStringLiteral("PendingWrite"));
    const QStringList journalTail = {"station", "account", "optStamp", "entryKey"};
    const QStringList journalRest =
        fixture.isPostgres() ? journalTail + QStringList{"dbRole", "recovered"} : journalTail;
    // Skips the first eighteen columns, as many as kOldJournalTable has, and compares what
    // follows: four columns on SQLite and six on PostgreSQL.
    QCOMPARE(journal.mid(18), journalRest);
    QCOMPARE(store->recordCount(), 0);
    // Starts out false, so openCount has to report success itself. A count of 0 alone would not
    // tell an empty journal from a query that failed.
    bool ok = false;
    QCOMPARE(store->openCount(&ok), 0);
    QVERIFY(ok);
}

void TestRecordDatabase::secondOpenChangesNothing_data()
{
    addDriverRows();
}

void TestRecordDatabase::secondOpenChangesNothing()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // One row of data, so that the second open is also shown to keep records and not just the
    // table layout.
    QVERIFY(store->insertRecord(recordFor(QStringLiteral("77"))));
    QStringList before;
    {
        RawConnection raw(fixture.config());
        before = schemaOf(raw, fixture.isPostgres());
    }
    // Makes sure the snapshot really contains one line per migration. Otherwise two snapshots that
    // both missed them would compare as equal and prove nothing.
    QCOMPARE(before.filter(QRegularExpression(QStringLiteral("^\\d+ "))).size(),
             RecordSchema::migrations().size());
    // The first store is destroyed before the second open, so that open starts from the database
    // alone.
    store.reset();

    std::unique_ptr<RecordDatabase> again = fixture.open();
    QVERIFY2(again, qPrintable(fixture.problem()));
    RawConnection raw(fixture.config());
    QCOMPARE(schemaOf(raw, fixture.isPostgres()), before);
    QCOMPARE(again->recordCount(), 1);
}

void TestRecordDatabase::oldSqliteDatabaseIsMigrated_data()
{
    QTest::addColumn<bool>("withJournal");
    QTest::newRow("records only, from before the journal") << false;
    QTest::newRow("records and journal") << true;
}

void TestRecordDatabase::oldSqliteDatabaseIsMigrated()
{
    QFETCH(bool, withJournal);
    TestStore fixture(kSqlite);
    QVERIFY(fixture.isReady());
    // SQLite creates a missing database file but not the folders above it.
    QVERIFY(QDir().mkpath(QFileInfo(fixture.sqliteFile()).path()));
    // Joins a row into one text to compare before and after migration. cardId is coalesced because
    // joining with NULL gives NULL for the whole row. typeof also catches a changed storage class:
    // a char column has text affinity, so the number 17 is stored as text, and the first row reads
    // "1|0A0B0C1|881|17text|4294967295|5000|2025/3/1 10:00".
    const QString rows = QStringLiteral(
        "select "
        "id||'|'||phyId||'|'||coalesce(cardId,'NULL')||'|'||CardType||typeof(CardType)||'|'||money||'|'||"
        "pararm||'|'||optTime from Record order by id");
    QStringList before;
    {
        RawConnection old(fixture.config());
        QVERIFY(old.exec(QString::fromLatin1(kOldRecordTable)));
        // Fills ids 1 to 7 with cards 881 to 887. The money is 2^32 - 1, which a migration passing
        // it through a signed 32-bit number would damage.
        for (int i = 1; i <= 7; ++i)
            QVERIFY(old.exec(
                QStringLiteral("insert into Record(phyId,cardId,CardType,money,paswd,optType,pararm,optTime) "
                               "values('0A0B0C%1','88%1',17,4294967295,'',2,'5000','2025/3/%1 10:00')")
                    .arg(i)));
        // Takes id 8 with a NULL card number. It is deleted again below, but its id stays used up
        // in the AUTOINCREMENT counter.
        QVERIFY(old.exec(QStringLiteral("insert into Record(phyId,cardId) values('0A0B0C08',NULL)")));
        // Deleted rows leave gaps, and ids that were handed out are never handed out again.
        QVERIFY(old.exec(QStringLiteral("delete from Record where id in (3,4,6,8)")));
        if (withJournal) {
            QVERIFY(old.exec(QString::fromLatin1(kOldJournalTable)));
            QVERIFY(old.exec(QString::fromLatin1(kOldJournalIndex)));
            // An entry left open by the old program. The last part of the test looks it up and
            // closes it through the new store.
            QVERIFY(old.exec(QStringLiteral(
                "insert into "
                "PendingWrite(phyId,cardId,CardType,money,usePaswd,optType,pararm,optTime,started,state,"
                "reason,\"before\",\"after\") values('A1B2C3D4','9001',17,7000,0,2,'5000','2025/3/9 11:00',"
                "'2025-03-09T03:00:00.000Z','open','',zeroblob(56),zeroblob(56))")));
        }
        before = texts(old.column(rows));
    }
    // Ids 1, 2, 5 and 7 are left.
    QCOMPARE(before.size(), 4);

    std::unique_ptr<RecordDatabase> store = fixture.open();
    QVERIFY2(store, qPrintable(fixture.problem()));
    QCOMPARE(store->schemaVersion(), RecordSchema::latestVersion());
    QStringList afterFirstOpen;
    {
        RawConnection raw(fixture.config());
        QCOMPARE(texts(raw.column(rows)), before);
        QCOMPARE(raw.columnNames(QStringLiteral("Record")),
                 kRecordColumns + QStringList{"amount"} + kRecordKeyColumns);
        // Old rows don't say who wrote them. The migration has to leave both columns NULL and not
        // fill in the station that happens to run it.
        QCOMPARE(raw.column(QStringLiteral(
                                "select count(*) from Record where station is null and account is null"))
                     .value(0)
                     .toInt(),
                 4);
        // Each old row gains its instant from its optTime, read as local time.
        QStringList expectedStamps;
        // optTime is the last field of the joined text. The expected instant depends on the zone
        // of the machine running the test, so it is worked out with optStampFromTimeText here;
        // oldRowsGainTheirInstant checks fixed numbers.
        for (const QString &row : before) {
            const QString optTime = row.section(QLatin1Char('|'), -1);
            const std::optional<qint64> stamp = optStampFromTimeText(optTime, QTimeZone::systemTimeZone());
            expectedStamps << (stamp ? QString::number(*stamp) : QStringLiteral("NULL"));
        }
        QCOMPARE(
            texts(raw.column(QStringLiteral("select coalesce(optStamp, 'NULL') from Record order by id"))),
            expectedStamps);
        afterFirstOpen = schemaOf(raw, false);
    }
    // An empty keyword finds all four rows, the highest id first: 7, 5, 2, 1.
    QCOMPARE(cardIdsOf(store->searchRecords(QString(), 0, 100)), QStringList({"887", "885", "882", "881"}));

    // A second open changes nothing.
    store.reset();
    store = fixture.open();
    QVERIFY2(store, qPrintable(fixture.problem()));
    {
        RawConnection raw(fixture.config());
        QCOMPARE(schemaOf(raw, false), afterFirstOpen);
        QCOMPARE(texts(raw.column(rows)), before);
    }

    // Both branches end with one new row for card 9001, written either by closing the old journal
    // entry or by a plain insert, so the id check at the end holds for both.
    if (withJournal) {
        // The entry was stored as A1B2C3D4 and is asked for in small letters; the lookup must find
        // it all the same.
        const std::optional<JournalEntry> entry = store->openEntryFor(QStringLiteral("a1b2c3d4"), nullptr);
        QVERIFY(entry.has_value());
        QCOMPARE(entry->id, qint64(1));
        // The old journal had no station column, so the entry comes back with an empty one.
        QCOMPARE(entry->record.station, QString());
        QCOMPARE(store->recordAndClose(*entry, entry->record), RecordDatabase::CloseResult::Closed);
    } else {
        QVERIFY(store->insertRecord(recordFor(QStringLiteral("9001"))));
    }
    const RecordRows newest = store->searchRecords(QStringLiteral("9001"), 0, 1);
    QCOMPARE(newest.size(), 1);
    // Id 8 belonged to the deleted row and must not come back, so the new row gets 9. A migration
    // that copied the table without its AUTOINCREMENT counter would continue after the highest
    // remaining id, 7, and give 8.
    QCOMPARE(newest.at(0).id, 9);
}

void TestRecordDatabase::oldRowsGainTheirInstant_data()
{
    addDriverRows();
}

// A store of schema 3 with rows from before optStamp: the migration reads each optTime in the
// machine's zone (here Berlin, with its daylight-saving changes) and keeps everything else.
void TestRecordDatabase::oldRowsGainTheirInstant()
{
    QFETCH(QString, driver);
    // Has to be in force before the store is opened, because the migration reads the local times
    // while opening. The expected numbers hold for this zone alone.
    const ScopedTimeZone berlin("Europe/Berlin");

    // Starts without a schema, so that the test can build the store of an earlier version by hand.
    TestStore fixture(driver, TestStore::Empty);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QVERIFY(QDir().mkpath(QFileInfo(fixture.sqliteFile()).path()));
    const bool postgres = fixture.isPostgres();
    // optTime, and the instant it must give (empty: left without one).
    const QList<QPair<QString, QString>> times = {
        {"2025/1/5 9:05", "1736064300"},    // the hour without its leading zero
        {"2025/7/1 08:05", "1751349900"},   // summer time
        {"2025/3/30 02:30", "1743298200"},  // skipped by the clock: moved forward to 03:30
        {"2025/10/26 02:30", "1761438600"}, // passed twice: the first time, still in summer time
        {"2025/10/26 03:30", "1761445800"}, {"yesterday", "NULL"}, {"", "NULL"},
    };
    {
        RawConnection old(fixture.ownerConfig());
        QVERIFY(old.exec(QString::fromLatin1(RecordSchema::kCreateVersionTable)));
        // Runs the real statements of the first three migrations and notes each one in
        // SchemaVersion, as an opening store would. The open below then finds version 3 and has
        // the later migrations left to do. at(version - 1) relies on the list starting at version
        // 1 and having no gaps.
        for (int version = 1; version <= 3; ++version) {
            for (const QString &statement : RecordSchema::migrations().at(version - 1).statements(postgres))
                QVERIFY(old.exec(statement));
            QVERIFY(old.exec(
                QStringLiteral(R"(insert into "SchemaVersion"("version", "applied") values(?, 'then'))"),
                {version}));
        }
        // The expected instant is stored as the card number, which labels the row when looking
        // into a failed database.
        for (const auto &time : times) {
            QVERIFY(old.exec(
                QStringLiteral(R"(insert into "Record"("phyId","cardId","optType","pararm","optTime") )"
                               R"(values('0A0B0C0D', ?, 2, '100', ?))"),
                {time.second, time.first}));
        }
        // A row that already has its instant keeps it.
        QVERIFY(old.exec(
            QStringLiteral(R"(insert into "Record"("phyId","cardId","optType","pararm","optTime",)"
                           R"("optStamp") values('0A0B0C0D', 'kept', 2, '100', '2025/1/5 9:05', 42))")));
        // A journal entry needs its instant too, even an unresolved one. The blobs are bound as
        // parameters because SQLite and PostgreSQL write binary literals differently.
        QVERIFY(old.exec(
            QStringLiteral(
                R"(insert into "PendingWrite"("phyId","cardId","optType","pararm","optTime","started",)"
                R"("state","reason","before","after") values('A1B2C3D4','9001',2,'5000',)"
                R"('2025/3/9 11:00','2025-03-09T10:00:00.000Z','unresolved','x',?,?))"),
            {QByteArray(56, '\0'), QByteArray(56, '\0')}));
    }

    // The setup above may have logged something; what follows should see just the messages of the
    // migrating open.
    LogCatcher::messages().clear();
    std::unique_ptr<RecordDatabase> store = fixture.openAsOwner();
    QVERIFY2(store, qPrintable(fixture.problem()));
    QCOMPARE(store->schemaVersion(), RecordSchema::latestVersion());
    // The six filled rows are the five readable times in Record and the one journal entry;
    // "yesterday" and the empty time are the two that fail. The row that already had 42 is in
    // neither number.
    QVERIFY2(
        LogCatcher::contains(QStringLiteral("optStamp filled from optTime in 6 rows, 2 could not be read")),
        qPrintable(LogCatcher::messages().join(QLatin1Char('\n'))));

    RawConnection raw(fixture.config());
    // Builds "optTime|optStamp" for each row. The first time is 9:05 in Berlin's winter, one hour
    // ahead of UTC, so 08:05 UTC on 5 January 2025, which is 1736064300; in July the clock is two
    // hours ahead, and 08:05 becomes 06:05 UTC. The text before the bar shows that optTime itself
    // is left as written.
    QStringList expected;
    for (const auto &time : times)
        expected << time.first + QLatin1Char('|') + time.second;
    expected << QStringLiteral("2025/1/5 9:05|42");
    const QStringList rows = texts(raw.column(QStringLiteral(
        R"(select "optTime" || '|' || coalesce(cast("optStamp" as text), 'NULL') from "Record" order by "id")")));
    QCOMPARE(rows, expected);
    // The seven times and the row with 42 keep their ids, so the migration leaves the numbering of
    // the records alone.
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "id" from "Record" order by "id")"))),
             QStringList({"1", "2", "3", "4", "5", "6", "7", "8"}));
    // 11:00 on 9 March is still winter time, so the instant is 10:00 UTC, the same moment as the
    // entry's started text.
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "optStamp" from "PendingWrite")"))),
             QStringList{"1741514400"});
}

void TestRecordDatabase::concurrentFirstOpensMigrateOnce_data()
{
    addDriverRows();
}

void TestRecordDatabase::concurrentFirstOpensMigrateOnce()
{
    QFETCH(QString, driver);
    TestStore fixture(driver, TestStore::Empty);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));

    // On PostgreSQL: owners running stationdb migrate at once.
    constexpr int kStations = 4;
    // Starts with nothing to acquire, so every thread waits at it until all of them have been
    // started.
    QSemaphore go;
    // Each thread writes its own element and the main thread reads them after wait(), so the
    // arrays need no lock.
    bool opened[kStations] = {};
    QString errors[kStations];
    QList<QThread *> threads;
    for (int i = 0; i < kStations; ++i) {
        // i is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives them in the normal course of the test.
        threads << QThread::create([&, i] {
            StoreConfig config = fixture.ownerConfig();
            config.station = QStringLiteral("counter-%1").arg(i);
            // Built inside the thread, since Qt allows a database connection to be used only in
            // the thread that created it. Each station also needs a connection name of its own.
            RecordDatabase station(config, QStringLiteral("first-start-%1").arg(i));
            // Waiting comes after the preparation, so that the opens themselves start as close
            // together as possible and really compete for the migrations.
            go.acquire();
            opened[i] = station.open();
            errors[i] = station.lastError();
        });
        threads.last()->start();
    }
    go.release(kStations);
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(60000));
        delete thread;
    }
    // Losing the race is no excuse: each station must end up with an open store, whether or not it
    // did the migrating.
    for (int i = 0; i < kStations; ++i)
        QVERIFY2(opened[i], qPrintable(errors[i]));

    RawConnection raw(fixture.config());
    QVariantList expected;
    // Each version must be listed once, in order. A migration that two stations both recorded
    // would appear twice.
    for (const Migration &migration : RecordSchema::migrations())
        expected << migration.version;
    const QVariantList versions =
        raw.column(QStringLiteral(R"(select "version" from "SchemaVersion" order by 1)"));
    QCOMPARE(texts(versions), texts(expected));
}

void TestRecordDatabase::newerSchemaIsRefused_data()
{
    addDriverRows();
}

void TestRecordDatabase::newerSchemaIsRefused()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // Closes the store but keeps the object, so the same store meets the newer schema when it is
    // opened again.
    store->close();
    {
        RawConnection raw(fixture.ownerConfig());
        // A version one above the newest this program knows, as a later release would leave it.
        QVERIFY(raw.exec(
            QStringLiteral(R"(insert into "SchemaVersion"("version", "applied") values(%1, 'later'))")
                .arg(RecordSchema::latestVersion() + 1)));
    }
    QVERIFY(!store->open());
    QVERIFY2(store->lastError().contains(QStringLiteral("newer")), qPrintable(store->lastError()));
    // The database itself could be reached, so the refusal has to close the connection again and
    // not leave a usable store behind.
    QVERIFY(!store->isOpen());
}

// ---- Connection -----------------------------------------------------------------------------------

void TestRecordDatabase::connectionLimitsAreSet_data()
{
    addDriverRows();
}

void TestRecordDatabase::connectionLimitsAreSet()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    // Both limits belong to a session, so they have to be asked for on the store's own connection;
    // a RawConnection would show its own values.
    QSqlQuery query(store->connection());
    QVERIFY(query.exec(fixture.isPostgres() ? QStringLiteral("show statement_timeout")
                                            : QStringLiteral("pragma busy_timeout")));
    QVERIFY(query.next());
    // PostgreSQL prints its 5000 milliseconds as "5s", while SQLite returns the bare number.
    QCOMPARE(query.value(0).toString(), fixture.isPostgres() ? QStringLiteral("5s") : QStringLiteral("5000"));
}

void TestRecordDatabase::lostConnectionIsNoticedAndReopened_data()
{
    addDriverRows();
}

void TestRecordDatabase::lostConnectionIsNoticedAndReopened()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    QVERIFY(store->ping());
    if (fixture.isPostgres()) {
        // The server ends the session, as when it restarts or the network drops.
        QSqlQuery pid(store->connection());
        // The session's process id has to be read on the store's own connection, before a second
        // connection ends it.
        QVERIFY(pid.exec(QStringLiteral("select pg_backend_pid()")) && pid.next());
        RawConnection raw(fixture.config());
        QCOMPARE(
            raw.column(QStringLiteral("select pg_terminate_backend(?)"), {pid.value(0)}).value(0).toBool(),
            true);
    } else {
        // SQLite has no server session to end, so the test closes the connection to have ping()
        // fail.
        store->close();
    }
    QVERIFY(!store->ping());
    QVERIFY(!store->lastError().isEmpty());

    // The broken connection is closed before the same object is opened again. The insert and the
    // count then show that it works for real statements and not just for ping().
    store->close();
    QVERIFY2(store->open(), qPrintable(store->lastError()));
    QVERIFY(store->ping());
    QVERIFY(store->insertRecord(recordFor(QStringLiteral("1"))));
    QCOMPARE(store->recordCount(), 1);
}

void TestRecordDatabase::unreachableServerFails()
{
    StoreConfig config;
    config.driver = kPostgres;
    config.host = dir->path(); // a socket folder with no server in it
    config.port = 5999;
    config.database = QStringLiteral("cards");
    config.user = QStringLiteral("counter");
    RecordDatabase store(config, QStringLiteral("nowhere"));
    QVERIFY(!store.open());
    QVERIFY2(store.lastError().contains(QStringLiteral("cannot open")), qPrintable(store.lastError()));
    QVERIFY(!store.isOpen());
    // Without a connection the count is -1, which can't be mistaken for an empty table, and the
    // next card number has no bytes at all. An empty store would give eight zero bytes, a valid
    // number.
    QCOMPARE(store.recordCount(), -1);
    QCOMPARE(store.nextCardNumber(), QByteArray());
}

// ---- Records --------------------------------------------------------------------------------------

void TestRecordDatabase::recordKeepsWhoAndWhen_data()
{
    addDriverRows();
}

void TestRecordDatabase::recordKeepsWhoAndWhen()
{
    QFETCH(QString, driver);
    OPEN_TEST_STORE(fixture, store, driver);
    OperationRecord known = recordFor(QStringLiteral("55"));
    known.station = QStringLiteral("柜台 7");
    known.account = QStringLiteral("admin");
    known.optStamp = 1767605400;
    QVERIFY(store->insertRecord(known));
    QVERIFY(store->insertRecord(
        recordFor(QStringLiteral("56")))); // from this counter, account and instant unknown

    RawConnection raw(fixture.config());
    // paswd is joined without coalesce on purpose of the check: if it were NULL, the whole line
    // would be NULL and the comparison below would fail. The expected lines end in a bar, so the
    // column holds an empty text.
    const QVariantList rows = raw.column(QStringLiteral(
        R"(select coalesce("station", 'NULL') || '|' || coalesce("account", 'NULL') || '|' || )"
        R"(coalesce(cast("optStamp" as text), 'NULL') || '|' || "paswd" from "Record" order by "id")"));
    QCOMPARE(texts(rows), QStringList({"柜台 7|admin|1767605400|", "counter-1|NULL|NULL|"}));
}

void TestRecordDatabase::searchMatchesKeywordLiterally_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("expected"); // newest first

    for (const QString &driver : storeDrivers()) {
        // The reverse of the order in which the test inserts the cards.
        QTest::newRow(driverRow(driver, "empty keyword: all but the NULL card number").constData())
            << driver << QString() << QStringList{"ÄÖ1", "912",          "a\\b",  " 12",   "XABCX",
                                                  "abc", "' OR 1=1 --x", "10_01", "100%1", "1001"};
        QTest::newRow(driverRow(driver, "substring").constData())
            << driver << "12" << QStringList{"912", " 12"};
        QTest::newRow(driverRow(driver, "leading space kept").constData())
            << driver << " 12" << QStringList{" 12"};
        // Taken as a LIKE wildcard, the percent sign would match every card number; the underscore
        // in the next row would match any number with at least one character.
        QTest::newRow(driverRow(driver, "percent is literal").constData())
            << driver << "%" << QStringList{"100%1"};
        QTest::newRow(driverRow(driver, "underscore is literal").constData())
            << driver << "_" << QStringList{"10_01"};
        // One backslash after C++ unescaping, and it finds the card that contains one.
        QTest::newRow(driverRow(driver, "escape character is literal").constData())
            << driver << "\\" << QStringList{"a\\b"};
        QTest::newRow(driverRow(driver, "SQL text is data").constData())
            << driver << "' OR 1=1 --" << QStringList{"' OR 1=1 --x"};
        QTest::newRow(driverRow(driver, "ASCII letters ignore case").constData())
            << driver << "aBc" << QStringList{"XABCX", "abc"};
        // Letters beyond ASCII are not folded, so the small letters don't find "ÄÖ1". Both drivers
        // must agree on this, although the two databases have different rules of their own for
        // letter case.
        QTest::newRow(driverRow(driver, "other letters keep their case").constData())
            << driver << "äö" << QStringList{};
        QTest::newRow(driverRow(driver, "other letters as written").constData())
            << driver << "ÄÖ" << QStringList{"ÄÖ1"};
        QTest::newRow(driverRow(driver, "no match").constData()) << driver << "zz" << QStringList{};
    }
}

void TestRecordDatabase::searchMatchesKeywordLiterally()
{
    QFETCH(QString, driver);
    QFETCH(QString, keyword);
    QFETCH(QStringList, expected);
    OPEN_TEST_STORE(fixture, store, driver);
    const QStringList cardIds{"1001",  "100%1", "10_01", "' OR 1=1 --x", "abc",
                              "XABCX", " 12",   "a\\b",  "912",          "ÄÖ1"};
    for (const QString &cardId : cardIds)
        QVERIFY(store->insertRecord(recordFor(cardId)));
    // Inserted last, so it would come first in the results if the empty keyword matched it.
    QVERIFY(store->insertRecord(recordFor(QString()))); // NULL card number

    QCOMPARE(cardIdsOf(store->searchRecords(keyword, 0, 10000)), expected);
    // The count includes the row without a card number: 11, against the 10 that an empty keyword
    // finds.
    QCOMPARE(store->recordCount(), cardIds.size() + 1);
}

void TestRecordDatabase::amountsSurviveTheRoundTrip_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<uint>("money");
    QTest::addColumn<int>("optType");
    QTest::addColumn<QString>("pararm");
    QTest::addColumn<QString>("moneyText");
    QTest::addColumn<QString>("pararmText");

    for (const QString &driver : storeDrivers()) {
        // Amounts are in hundredths: 4294967295, the largest unsigned 32-bit number, is shown as
        // 42949672.95. Its negative as the operation's amount doesn't fit into a signed 32-bit
        // number.
        QTest::newRow(driverRow(driver, "largest balance").constData())
            << driver << 4294967295u << int(Recharge) << "-4294967295"
            << "42949672.95"
            << "-42949672.95";
        // 2^31 is the first value that would turn negative if it passed through a signed 32-bit
        // number on the way.
        QTest::newRow(driverRow(driver, "just above 2^31").constData())
            << driver << 2147483648u << int(Deduct) << "-1"
            << "21474836.48"
            << "-0.01";
        QTest::newRow(driverRow(driver, "empty amount").constData()) << driver << 0u << int(Recharge) << ""
                                                                     << "0.00"
                                                                     << "0.00";
        QTest::newRow(driverRow(driver, "amount that is no number").constData())
            << driver << 100u << int(Cancel) << "abc"
            << "1.00"
            << "0.00";
        // For this operation type the amount column stays blank, though 1200 would otherwise read
        // 12.00.
        QTest::newRow(driverRow(driver, "unlock hides its amount").constData())
            << driver << 5u << int(Unlock) << "1200"
            << "0.05"
            << "";
    }
}

void TestRecordDatabase::amountsSurviveTheRoundTrip()
{
    QFETCH(QString, driver);
    QFETCH(uint, money);
    QFETCH(int, optType);
    QFETCH(QString, pararm);
    OPEN_TEST_STORE(fixture, store, driver);
    OperationRecord record = recordFor(QStringLiteral("55"), quint8(optType), pararm);
    record.money = money;
    QVERIFY(store->insertRecord(record));

    const RecordRows rows = store->searchRecords(QStringLiteral("55"), 0, 10);
    QCOMPARE(rows.size(), 1);
    QTEST(rows.at(0).money, "moneyText");
    QTEST(rows.at(0).pararm, "pararmText");
    RawConnection raw(fixture.config());
    // Read as 64 bits, because the two largest amounts don't fit into an int.
    QCOMPARE(raw.column(QStringLiteral(R"(select "money" from "Record")")).value(0).toLongLong(),
             qint64(money));
    // The text is stored exactly as given, "abc" included; the amounts above are formatted when
    // reading. An empty text must be stored as empty, since a NULL would come back as the word
    // NULL here.
    QCOMPARE(
        raw.column(QStringLiteral(R"(select coalesce("pararm", 'NULL') from "Record")")).value(0).toString(),
        pararm);
}

void TestRecordDatabase::searchPagesNewestFirst_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstId");
    QTest::addColumn<int>("rows");

    for (const QString &driver : storeDrivers()) {
        // Ids run from 1 to 40, so a page starts at 40 minus its offset: offset 20 starts at id
        // 20, and offset 35 leaves the five ids 5 to 1.
        QTest::newRow(driverRow(driver, "first page").constData()) << driver << 0 << 10 << 40 << 10;
        QTest::newRow(driverRow(driver, "rows 21 to 30").constData()) << driver << 20 << 10 << 20 << 10;
        QTest::newRow(driverRow(driver, "short last page").constData()) << driver << 35 << 10 << 5 << 5;
        // No row is found, so the first id of 0 is never compared.
        QTest::newRow(driverRow(driver, "past the end").constData()) << driver << 40 << 10 << 0 << 0;
    }
}

void TestRecordDatabase::searchPagesNewestFirst()
{
    QFETCH(QString, driver);
    QFETCH(int, offset);
    QFETCH(int, count);
    QFETCH(int, firstId);
    QFETCH(int, rows);
    OPEN_TEST_STORE(fixture, store, driver);
    // Puts the 40 inserts into one commit, which is much quicker than committing each of them.
    QVERIFY(store->connection().transaction());
    for (int i = 1; i <= 40; ++i)
        QVERIFY(store->insertRecord(recordFor(QStringLiteral("880%1").arg(i))));
    QVERIFY(store->connection().commit());

    const RecordRows found = store->searchRecords(QStringLiteral("880"), offset, count);
    QCOMPARE(found.size(), rows);
    // The ids must fall by one from row to row, so a repeated, skipped or misplaced record fails
    // the test.
    for (int i = 0; i < found.size(); ++i)
        QCOMPARE(found.at(i).id, firstId - i);
}

void TestRecordDatabase::nextCardNumber_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("seeds");
    QTest::addColumn<QByteArray>("expected"); // hexadecimal

    // The seeds are short lines that seedStore turns into rows: the first word chooses a finished
    // record or an open or unresolved journal entry, and the third is the card number in
    // hexadecimal.
    struct Case
    {
        const char *name;
        QStringList seeds;
        QByteArray expected;
    };
    // The expected number is the highest counted one plus 1, compared as hexadecimal values. "9"
    // is the greater text but 10 is the greater number, so the answer is 11; FF beats 1A and gives
    // 100. Text that is no hexadecimal number, or has more than 16 digits after its leading zeros,
    // is passed over. Sixteen digits are 64 bits, so adding 1 to all Fs wraps to zero.
    const QList<Case> cases = {
        {"empty store", {}, "0000000000000000"},
        {"one number", {"record A1 1 wallet issue"}, "0000000000000002"},
        {"longer beats greater text",
         {"record A1 9 wallet issue", "record B2 10 auth issue"},
         "0000000000000011"},
        {"leading zeros ignored",
         {"record A1 000000FF wallet issue", "record B2 1A wallet issue"},
         "0000000000000100"},
        {"letter case ignored", {"record A1 ab wallet issue", "record B2 AA auth issue"}, "00000000000000AC"},
        {"any record of a card counts", {"record A1 7 wallet recharge"}, "0000000000000008"},
        {"manager cards not counted",
         {"record A1 5 wallet issue", "record B2 FFFF manager issue"},
         "0000000000000006"},
        {"no hexadecimal number ignored",
         {"record A1 5 wallet issue", "record B2 12G4 wallet issue", "record C3 - wallet issue"},
         "0000000000000006"},
        {"more than 16 digits ignored",
         {"record A1 5 wallet issue", "record B2 1FFFFFFFFFFFFFFFF wallet issue"},
         "0000000000000006"},
        {"16 digits after leading zeros",
         {"record A1 5 wallet issue", "record B2 0000FEDCBA9876543210 auth issue"},
         "FEDCBA9876543211"},
        {"another counter's open issue counts",
         {"record A1 5 wallet issue", "open B2 9 wallet issue"},
         "000000000000000A"},
        {"an unresolved issue keeps its number",
         {"record A1 5 wallet issue", "unresolved B2 9 wallet issue"},
         "000000000000000A"},
        {"an unresolved recharge proposes nothing",
         {"record A1 5 wallet issue", "unresolved B2 9 wallet recharge"},
         "0000000000000006"},
        {"largest number wraps to zero", {"record A1 FFFFFFFFFFFFFFFF wallet issue"}, "0000000000000000"},
    };
    for (const QString &driver : storeDrivers()) {
        for (const Case &c : cases)
            QTest::newRow(driverRow(driver, QString::fromLatin1(c.name)).constData())
                << driver << c.seeds << c.expected;
    }
}

void TestRecordDatabase::nextCardNumber()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, seeds);
    QFETCH(QByteArray, expected);
    OPEN_TEST_STORE(fixture, store, driver);
    QVERIFY(seedStore(*store, seeds));
    // The number comes back as eight raw bytes, highest first. toHex() writes small letters, hence
    // toUpper() before comparing.
    QCOMPARE(store->nextCardNumber().toHex().toUpper(), expected);
}

// Runs the tests with an application object but without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestRecordDatabase)
#include "tst_recorddatabase.moc"
