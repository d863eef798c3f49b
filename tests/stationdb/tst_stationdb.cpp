// stationdb copy as an administrator runs it: an old station's SQLite file into the store its
// userconfig.ini names, on either driver, and again; and the owner's password kept from any server
// an operator could name.

#include "cashtotals.h"
#include "fakepostgres.h"
#include "optstamp.h"
#include "ownerconnection.h"
#include "recordfixtures.h"
#include "storebackup.h"
#include "storefixture.h"
#include "storefunctions.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What every station before the shared store kept.
const char *const kOldSchema[] = {
    "create table Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,'phyId' varchar(8) NOT NULL,"
    "'cardId' varchar(16),'userName' varchar(16),'CardType' char,'money' INTEGER,'CreateTime' TEXT,"
    "'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,'paswd' TEXT,'optType' char,'pararm' TEXT,"
    "'optTime' TEXT)",
    "create table PendingWrite ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,'phyId' varchar(8) "
    "NOT NULL,"
    "'cardId' varchar(16),'userName' varchar(16),'CardType' char,'money' INTEGER,'CreateTime' TEXT,"
    "'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,'optType' char,'pararm' TEXT,'optTime' TEXT,"
    "'started' TEXT NOT NULL,'state' TEXT NOT NULL CHECK (state in ('open','unresolved')),'reason' TEXT,"
    "'before' BLOB NOT NULL,'after' BLOB NOT NULL)",
    "create unique index PendingWriteOpenCard on PendingWrite(phyId) where state = 'open'",
};

// What one run of the program left behind. Tests compare exitCode with 0 for success and 1 for a
// refusal, so the -1 it starts with matches neither and stands for a run that gave no usable exit
// code.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program as a child process and collects what it printed, so that the tests see it
// as an administrator does: arguments, environment, files and exit code. Without an environment of
// its own the child gets the test's.
Run stationdb(const QStringList &args,
              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(STATIONDB_PROGRAM), args);
    Run run;
    // Also false when the program could not be started. Both texts are then empty and exitCode
    // stays -1; a child still running after the minute is killed when process goes out of scope.
    if (!process.waitForFinished(60000))
        return run;
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // rather than passing for some code the program chose.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Creates or replaces a file, with its folder, and gives it exactly the mode asked for. False
// means the file could not be opened, written in full or given its mode, so callers check it
// before they rely on the file.
bool writeFile(const QString &path, const QByteArray &bytes, int mode = 0600)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    // Closing flushes what QFile still buffers. The mode is then set with chmod and not left to
    // the creation of the file, where the umask could take bits away: a test that needs 0620 or
    // 0644 must really get it.
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// An old station's database.db: records 1, 2 and 4 (3 was deleted) and three journal entries.
bool writeOldStation(const QString &path)
{
    // SQLite creates a database file that does not exist, but not the folder it lies in.
    QDir().mkpath(QFileInfo(path).path());
    StoreConfig file;
    file.sqliteFile = path;
    RawConnection old(file);
    for (const char *statement : kOldSchema) {
        if (!old.exec(QString::fromLatin1(statement)))
            return false;
    }
    // Six values are bound: phyId, cardId, money, optType, pararm and optTime. The other columns
    // are the same in each row and are not what the tests look at.
    const QString record = QStringLiteral(
        "insert into "
        "Record(phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,usePaswd,paswd,optType,pararm,"
        "optTime) values(?,?,'赵六',17,?,'2024/5/1 08:00','13800000000','',0,'',?,?,?)");
    // Five values are bound: phyId, state, reason and the two blobs. The fixed start time is in
    // UTC, marked by its Z, and copyIsDoneOnce expects it back as 01:00 UTC.
    const QString entry = QStringLiteral(
        "insert into "
        "PendingWrite(phyId,cardId,userName,CardType,money,usePaswd,optType,pararm,optTime,started,state,"
        "reason,\"before\",\"after\") values(?,'5001','钱七',17,3000,0,2,'1000','2024/6/1 09:00',"
        "'2024-06-01T01:00:00.000Z',?,?,?,?)");
    // Serves as both blobs of each entry. The bytes mean nothing to the tests; copyIsDoneOnce only
    // checks that the same 56 come back from the store.
    const QByteArray digests(56, '\x5A');
    // The rows are chosen for their edges: 4294967295 is the largest unsigned 32-bit amount, the
    // second cardId is NULL and not empty, and -100 is a negative pararm. AUTOINCREMENT numbers
    // the records 1 to 4, so deleting 3 leaves a gap and the next row written gets 5. The first
    // entry has its card number in lower case, though copyIsDoneOnce looks it up in upper case.
    return old.exec(record, {"A1A1A1A1", "5001", 4294967295u, 1, "4294967295", "2024/5/1 08:00"}) &&
           old.exec(record, {"A1A1A1A1", QVariant(QVariant::String), 0, 3, "-100", "2024/5/2 08:00"}) &&
           old.exec(record, {"D4D4D4D4", "gone", 0, 2, "1", "2024/5/3 08:00"}) &&
           old.exec(record, {"E5E5E5E5", "5002", 200, 6, "200", "2024/5/4 08:00"}) &&
           old.exec(QStringLiteral("delete from Record where id = 3")) &&
           old.exec(entry, {"a1a1a1a1", "open", "", digests, digests}) &&
           old.exec(entry, {"C3C3C3C3", "unresolved", "卡片数据不符", digests, digests}) &&
           old.exec(entry, {"B2B2B2B2", "open", "", digests, digests});
}

// Builds the whole output a copy should print, for an exact comparison. counts(3, 0, 2, 0, 1)
// gives "records: 3 copied, 0 already there", then "journal entries: 2 copied, 0 already there, 1
// refused (the store holds an open entry for the card)" and a line end.
QString counts(int records, int recordsThere, int entries, int entriesThere, int refused)
{
    QString text =
        QStringLiteral("records: %1 copied, %2 already there\njournal entries: %3 copied, %4 already there")
            .arg(records)
            .arg(recordsThere)
            .arg(entries)
            .arg(entriesThere);
    // With nothing refused the clause is left out altogether; it is not printed with a 0.
    if (refused > 0)
        text += QStringLiteral(", %1 refused (the store holds an open entry for the card)").arg(refused);
    return text + QLatin1Char('\n');
}

// A station folder run in place: userconfig.ini and db/database.db with rows records.
struct StationFolder
{
    QString config;
    QString database;
};

// Sets both paths in station first and then builds what they name. The configuration has no
// [records] section, so the program falls back to the db/database.db beside it. The store is
// opened through RecordDatabase, as a station's own would be, and not from the old schema above.
// False at the first step that fails.
bool makeStation(const QString &folder, int rows, StationFolder *station)
{
    station->config = QDir(folder).filePath(QStringLiteral("userconfig.ini"));
    station->database = QDir(folder).filePath(QStringLiteral("db/database.db"));
    if (!writeFile(station->config, "operator_id=OP1\n"))
        return false;
    StoreConfig config;
    config.sqliteFile = station->database;
    RecordDatabase store(config, QStringLiteral("station-folder"));
    if (!store.open())
        return false;
    // Each row gets a card number of its own, counted up from 0xA0000000 and written as eight
    // hexadecimal digits. Row 10 is inserted from the text "a000000a 10 wallet recharge".
    for (int i = 0; i < rows; ++i) {
        if (!store.insertRecord(
                cardRecord(QStringLiteral("%1 %2 wallet recharge").arg(0xA0000000 + i, 8, 16).arg(i))))
            return false;
    }
    return true;
}

// The count of rows in the file's Record table, or -1 when the query gives no value, so that a
// file that cannot be read is not taken for an empty one.
int recordsIn(const QString &file)
{
    return queryFile(file, QStringLiteral(R"(select count(*) from "Record")")).value(0, -1).toInt();
}

// The permission bits of the file, with the set-id and sticky bits, or -1 when it cannot be looked
// at. As no mode is negative, a missing file fails a comparison with any expected mode. stat
// follows a link to the file it names.
int fileMode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// On PostgreSQL: --user and the owner's password where libpq looks for it, as an administrator
// would have it; nothing on SQLite.
QStringList asOwner(const TestStore &fixture, const QString &folder, QProcessEnvironment *environment)
{
    *environment = QProcessEnvironment::systemEnvironment();
    // The environment has been filled in by now, so a caller can run the program with it on either
    // driver; on SQLite no argument is added.
    if (!fixture.isPostgres())
        return {};
    const StoreConfig owner = fixture.ownerConfig();
    QFile passwordFile(owner.passwordFile);
    if (!passwordFile.open(QIODevice::ReadOnly))
        return {};
    const QString pgpass = QDir(folder).filePath(QStringLiteral("pgpass"));
    // A line of libpq's password file reads host:port:database:user:password, and the stars match
    // anything, so the entry holds for this role on whatever server the fixture started. The
    // default mode 0600 of writeFile matters: libpq ignores a password file that the group or
    // others may read.
    writeFile(pgpass, "*:*:*:" + owner.user.toUtf8() + ':' + passwordFile.readLine().trimmed() + '\n');
    environment->insert(QStringLiteral("PGPASSFILE"), pgpass);
    // The test server runs as postgres when the tests run as root, else as the one running them.
    return {QStringLiteral("--user"), owner.user, QStringLiteral("--server-user"),
            QFileInfo(owner.host).owner()};
}

// An administrator's shell: no libpq variable, and the owner's password where libpq finds it.
QProcessEnvironment ownerShell(const QString &folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A PGHOST or PGSSLMODE left in the shell that runs the tests would change where the program
    // connects and how. keys() returns a list of its own, so removing variables while walking it
    // does no harm. STATION_PG_BINDIR does not begin with PG and stays.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("PG")))
            environment.remove(name);
    }
    const QString pgpass = QDir(folder).filePath(QStringLiteral("pgpass"));
    // The stars cover every server, port, database and user, so libpq has a password ready
    // wherever a test sends it. A test that sees none arrive can then not have passed merely
    // because none was found.
    writeFile(pgpass, "*:*:*:*:the-owners-password\n");
    // Set after the loop, which would have removed it along with the other PG variables.
    environment.insert(QStringLiteral("PGPASSFILE"), pgpass);
    return environment;
}

// Whether the test's effective user is called postgres. The fake server runs in this same process,
// so this is also the user a client finds at the other end of its socket. A user without a passwd
// entry counts as another one.
bool runsAsPostgres()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry && qstrcmp(entry->pw_name, "postgres") == 0;
}

// The [records] section naming the fixture's store as a counter has it.
QByteArray configFor(const TestStore &fixture)
{
    // For an SQLite fixture this line is the whole file: without a [records] section the store is
    // the database beside the configuration, so the caller must put the file in the fixture's own
    // folder.
    QByteArray section = "operator_id=OP1\n";
    const StoreConfig target = fixture.config();
    // Host and port are filled in one at a time, the last three in a single call, so a percent
    // sign followed by a digit in the user, database or path is not taken for a further place to
    // fill.
    if (fixture.isPostgres())
        section += QStringLiteral(
                       "[records]\ndriver=QPSQL\nhost=%1\nport=%2\nuser=%3\ndatabase=%4\npassword_file=%5\n")
                       .arg(target.host)
                       .arg(target.port)
                       .arg(target.user, target.database, target.passwordFile)
                       .toUtf8();
    return section;
}

// The drivers may return the same value in different types; as text the results can be compared
// with one expected list. A NULL becomes an empty string, so a query that must tell the two apart
// has to spell NULL out, as copyIsDoneOnce does with coalesce.
QStringList texts(const QVariantList &values)
{
    QStringList list;
    for (const QVariant &value : values)
        list << value.toString();
    return list;
}

} // namespace

// Qt Test calls a test slot once for each row its _data slot adds, with init before each call. So
// dir is new and empty for every row, while the certificate is made once in initTestCase and
// shared. Most tests run the program itself and then look at its output and files;
// ownerConnectionNeedsProof calls OwnerConnection directly.
class TestStationDb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void copyIsDoneOnce_data();
    void copyIsDoneOnce();
    void refusesWhatItCannotUse_data();
    void refusesWhatItCannotUse();
    void backupVerifyRestore_data();
    void backupVerifyRestore();
    void backupCommandsRefuse_data();
    void backupCommandsRefuse();
    void migrateReportsWhatItDid_data();
    void migrateReportsWhatItDid();
    void copyListsAmountsThatAreNotWhole_data();
    void copyListsAmountsThatAreNotWhole();
    void ownerConnectionNeedsProof_data();
    void ownerConnectionNeedsProof();
    void ownerRefusesFilesOthersCanChange_data();
    void ownerRefusesFilesOthersCanChange();
    void ownerPasswordGoesOnlyToAProvenServer_data();
    void ownerPasswordGoesOnlyToAProvenServer();
    void fakeServerCatchesAnUnprotectedPassword_data();
    void fakeServerCatchesAnUnprotectedPassword();

private:
    // Uses dir and, for TLS, the certificate, so it may be called only from a running test: before
    // init there is no folder to put a socket in.
    FakePostgres::Setup fakeSetup(const QString &transport, int request) const;

    // Held by pointer so that init can replace it. Destroying the old QTemporaryDir deletes its
    // folder with all that the previous row left there.
    QScopedPointer<QTemporaryDir> dir;
    // A certificate for 127.0.0.1 that the owner's connection trusts: a server showing it still
    // gets no password it could use elsewhere.
    QTemporaryDir certificateDir;
    // Also given to clients as sslrootcert. It is set before openssl runs and so may name a file
    // that was not made; tests ask certificate.isNull() and not this path whether TLS can be used.
    QString certificateFile;
    QSslCertificate certificate;
    QSslKey key;
};

// Makes the certificate if the machine can. Where Qt has no TLS or openssl does not run, it
// returns without failing and leaves certificate null: the rows that need TLS are then skipped and
// the others still run.
void TestStationDb::initTestCase()
{
    QVERIFY(certificateDir.isValid());
    if (!QSslSocket::supportsSsl())
        return;
    certificateFile = certificateDir.filePath(QStringLiteral("server.crt"));
    const QString keyFile = certificateDir.filePath(QStringLiteral("server.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certificateFile});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return;
    QFile certificateIn(certificateFile);
    QFile keyIn(keyFile);
    // Both files must open before either member is set, so a certificate is not left without its
    // key having been read.
    if (certificateIn.open(QIODevice::ReadOnly) && keyIn.open(QIODevice::ReadOnly)) {
        certificate = QSslCertificate(certificateIn.readAll());
        key = QSslKey(keyIn.readAll(), QSsl::Rsa);
    }
}

void TestStationDb::init()
{
    // reset deletes the folder of the row before as it takes the new one. Paths built from dir are
    // therefore good for one test call only.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestStationDb::copyIsDoneOnce_data()
{
    QTest::addColumn<QString>("driver");
    // The test runs once on each driver that storeDrivers() lists, and the row bears the driver's
    // name.
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// Runs the same copy three times. The first takes over the old station's rows beside those of a
// working counter, the second finds them all there, and the third takes just the row added in
// between. Each time the old entry for B2B2B2B2 is refused, because counter-9's own stays open
// throughout.
void TestStationDb::copyIsDoneOnce()
{
    QFETCH(QString, driver);
    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    // The store already serves a counter, which has a write to card B2B2B2B2 open.
    {
        std::unique_ptr<RecordDatabase> store = fixture.open(QStringLiteral("counter-9"));
        QVERIFY2(store, qPrintable(fixture.problem()));
        // The record becomes row 1 of the store, which the queries below count on. The open entry
        // is for the card that the old station also has open, to make the two collide.
        QVERIFY(seedStore(*store, {"record 99999999 77 wallet issue", "open B2B2B2B2 - wallet recharge"}));
    }
    // An SQLite store is the db/database.db beside the configuration, as in the station's folder.
    const QString config = QDir(fixture.folder()).filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(config, configFor(fixture)));
    const QString old = dir->filePath(QStringLiteral("old-counter/db/database.db"));
    QVERIFY(writeOldStation(old));
    QProcessEnvironment environment;
    // The station name holds a space and Chinese characters, so it also checks that an argument
    // reaches the store unchanged. asOwner adds the role on PostgreSQL and fills environment,
    // which the runs below need.
    const QStringList args =
        QStringList{
            QStringLiteral("copy"),      QStringLiteral("--from"), old, QStringLiteral("--config"), config,
            QStringLiteral("--station"), QStringLiteral("柜台 旧")} +
        asOwner(fixture, dir->path(), &environment);

    Run first = stationdb(args, environment);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    // Three records, as one of the four was deleted; two entries, the open one for A1A1A1A1 and
    // the unresolved one for C3C3C3C3; and one refused, for B2B2B2B2.
    QCOMPARE(first.out, counts(3, 0, 2, 0, 1));

    std::unique_ptr<RecordDatabase> store = fixture.open();
    QVERIFY2(store, qPrintable(fixture.problem()));
    RawConnection raw(fixture.config());
    // Each row becomes one text, so a single comparison covers seven columns on both drivers.
    // coalesce is needed because joining a NULL with || makes the whole row NULL, and it also
    // shows that the missing cardId was not turned into an empty string.
    const QString rows = QStringLiteral(
        R"(select "phyId" || '|' || coalesce("cardId", 'NULL') || '|' || cast("money" as text) || '|' || )"
        R"(cast("optType" as text) || '|' || "pararm" || '|' || "optTime" || '|' || "station" from "Record" order by "id")");
    const QStringList copied = {"A1A1A1A1|5001|4294967295|1|4294967295|2024/5/1 08:00|柜台 旧",
                                "A1A1A1A1|NULL|0|3|-100|2024/5/2 08:00|柜台 旧",
                                "E5E5E5E5|5002|200|6|200|2024/5/4 08:00|柜台 旧"};
    // The counter's row comes first and keeps its own station name; the copied rows follow in the
    // order of the old file and bear the name given with --station.
    QCOMPARE(texts(raw.column(rows)),
             QStringList{"99999999|77|2000|1|2000|2026/1/5 09:30|counter-9"} + copied);
    // The old file has no optStamp: each row gets it from its optTime, so the cash desk's days find it.
    QStringList stamps;
    // Field 5, counted from 0, is the optTime: in the first row "2024/5/1 08:00". The expected
    // stamp is worked out from it in the system's time zone, since the text itself names none. The
    // times here can all be read, so the optional has a value.
    for (const QString &row : copied) {
        const QString optTime = row.section(QLatin1Char('|'), 5, 5);
        stamps << QString::number(*optStampFromTimeText(optTime, QTimeZone::systemTimeZone()));
    }
    // Row 1 is the counter's own record, not a copied one.
    QCOMPARE(texts(raw.column(QStringLiteral(
                 R"(select cast("optStamp" as text) from "Record" where "id" > 1 order by "id")"))),
             stamps);

    bool ok = false;
    // The old file has this card as a1a1a1a1, so the entry must be found whatever case the old
    // station wrote it in.
    const std::optional<JournalEntry> open = store->openEntryFor(QStringLiteral("A1A1A1A1"), &ok);
    QVERIFY(ok && open);
    QCOMPARE(open->record.station, QStringLiteral("柜台 旧"));
    QCOMPARE(open->record.money, 3000u);
    // The time was stored with a Z and must not be shifted into local time on its way through the
    // copy.
    QCOMPARE(open->started, QDateTime(QDate(2024, 6, 1), QTime(1, 0), Qt::UTC));
    QCOMPARE(open->before, QByteArray(56, '\x5A'));
    const QList<JournalEntry> unresolved = store->unresolved(&ok);
    QVERIFY(ok);
    // The list holds the entry for C3C3C3C3 alone: the two open ones, for A1A1A1A1 and B2B2B2B2,
    // do not belong in it.
    QCOMPARE(unresolved.size(), 1);
    QCOMPARE(unresolved.at(0).record.phyId, QStringLiteral("C3C3C3C3"));
    QCOMPARE(unresolved.at(0).reason, QStringLiteral("卡片数据不符"));
    // The refused entry must not have replaced the one the working counter still needs.
    QCOMPARE(store->openEntryFor(QStringLiteral("B2B2B2B2"), &ok)->record.station,
             QStringLiteral("counter-9"));

    Run second = stationdb(args, environment);
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    // Nothing new: the three records and two entries are recognised from the first run. The
    // refused entry is counted as refused again, not as already there.
    QCOMPARE(second.out, counts(0, 3, 0, 2, 1));
    // One row of the counter's and three copied ones; a second run that only reported correctly
    // but still wrote rows would show here.
    QCOMPARE(texts(raw.column(rows)).size(), 4);

    // Rows the old station wrote since are all that a later run copies.
    {
        StoreConfig file;
        file.sqliteFile = old;
        RawConnection oldFile(file);
        // The row gets id 5 in the old file, above those already copied, and leaves the columns it
        // does not name NULL.
        QVERIFY(oldFile.exec(QStringLiteral("insert into Record(phyId,cardId,money,optType,pararm,optTime) "
                                            "values('F6F6F6F6','5003',1,2,'1','2024/7/1 10:00')")));
    }
    Run third = stationdb(args, environment);
    QVERIFY2(third.exitCode == 0, qPrintable(third.err));
    QCOMPARE(third.out, counts(1, 3, 0, 2, 1));
    // The counter's row, the three of the first run and the one of the third.
    QCOMPARE(store->recordCount(), 5);
}

// Each row is one reason for copy to stop, with a part of the message that must name it. The host
// /nowhere does not exist and need not, as these refusals come before any server is reached.
void TestStationDb::refusesWhatItCannotUse_data()
{
    QTest::addColumn<QString>("from"); // "old", "missing", "no records" or "store"
    QTest::addColumn<QByteArray>("ini");
    // 0 means that no password file is written.
    QTest::addColumn<int>("passwordMode");
    QTest::addColumn<QString>("error");

    QTest::newRow("no such file") << "missing" << QByteArray() << 0 << "is no file";
    QTest::newRow("no records in the file") << "no records" << QByteArray() << 0 << "holds no table Record";
    QTest::newRow("the store itself") << "store" << QByteArray() << 0 << "is the store itself";
    // The password file is named without a folder and written beside userconfig.ini, so the
    // message also shows that the name is taken from the configuration's folder and not from where
    // the program runs.
    QTest::newRow("password file others may read")
        << "old" << QByteArray("[records]\ndriver=QPSQL\nhost=/nowhere\npassword_file=pw\n") << 0644
        << "数据库密码文件其他用户可读，已拒绝使用";
    QTest::newRow("unknown driver") << "old" << QByteArray("[records]\ndriver=QODBC\n") << 0
                                    << "操作记录数据库类型未知";
    QTest::newRow("PostgreSQL without the owner role")
        << "old" << QByteArray("[records]\ndriver=QPSQL\nhost=/nowhere\n") << 0
        << "name the role that owns the store with --user ROLE";
}

void TestStationDb::refusesWhatItCannotUse()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, ini);
    QFETCH(int, passwordMode);
    QFETCH(QString, error);

    const QString config = dir->filePath(QStringLiteral("station/userconfig.ini"));
    // Written even when ini is empty. Such a file names no store, so the program takes
    // station/db/database.db, which the "store" row relies on.
    QVERIFY(writeFile(config, ini));
    if (passwordMode != 0)
        QVERIFY(writeFile(dir->filePath(QStringLiteral("station/pw")), "secret\n", passwordMode));
    const QString store = dir->filePath(QStringLiteral("station/db/database.db"));
    QString source = dir->filePath(QStringLiteral("old/database.db"));
    if (from == QLatin1String("old")) {
        QVERIFY(writeOldStation(source));
    } else if (from == QLatin1String("no records")) {
        // A sound SQLite file with a table of another name, so that the copy fails for want of
        // Record and not because the file cannot be opened.
        QDir().mkpath(QFileInfo(source).path());
        StoreConfig file;
        file.sqliteFile = source;
        RawConnection other(file);
        QVERIFY(other.exec(QStringLiteral("create table Other(x)")));
    } else if (from == QLatin1String("store")) {
        // Nothing here creates this file, so the path must be recognised as the store's even then,
        // and the message must not be the one for a missing file.
        source = store;
    }

    const Run run = stationdb(
        {QStringLiteral("copy"), QStringLiteral("--from"), source, QStringLiteral("--config"), config});
    // Exactly 1: a crash or a run that timed out would give -1, and so does not count as a
    // refusal.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    // The message about the password file may name the file but not what is in it.
    QVERIFY(!run.err.contains(QStringLiteral("secret")));
}

void TestStationDb::backupVerifyRestore_data()
{
    QTest::addColumn<bool>("toFolder"); // --to DIR, else backup/ beside the database
    QTest::addColumn<int>("mode");

    // The two modes differ so that the copy and the restored file must take theirs from the
    // database; a mode fixed in the program would fail one of the rows.
    QTest::newRow("beside the database") << false << 0600;
    QTest::newRow("into a folder named") << true << 0660;
}

// Follows one database through a loss. 40 records are backed up, three more are written, and a
// restore brings back the 40 while the file with 43 is kept aside. A restore is tried first while
// the station seems to be running and must change nothing.
void TestStationDb::backupVerifyRestore()
{
    QFETCH(bool, toFolder);
    QFETCH(int, mode);
    StationFolder station;
    QVERIFY(makeStation(dir->filePath(QStringLiteral("station")), 40, &station));
    // Set after the store was made, since SQLite creates the file with a mode of its own.
    QCOMPARE(::chmod(QFile::encodeName(station.database).constData(), mode_t(mode)), 0);

    QStringList args = {QStringLiteral("backup"), QStringLiteral("--config"), station.config};
    const QString folder = toFolder ? dir->filePath(QStringLiteral("stick"))
                                    : dir->filePath(QStringLiteral("station/db/backup"));
    if (toFolder)
        args << QStringLiteral("--to") << folder;
    const Run backup = stationdb(args);
    QVERIFY2(backup.exitCode == 0, qPrintable(backup.err));
    // The copy's name is made from the database's path and the day, with the same function the
    // program's copies are checked against, so the test does not spell the name out.
    const QString copy = QDir(folder).filePath(StoreBackup::copyName(station.database, QDate::currentDate()));
    QVERIFY2(backup.out.startsWith(QStringLiteral("copy: ") + copy + QLatin1Char('\n')),
             qPrintable(backup.out));
    QVERIFY2(backup.out.contains(QStringLiteral("Record 40")), qPrintable(backup.out));
    QCOMPARE(fileMode(copy), mode);

    // verify needs just the path of a copy here; it is told nothing of the station the copy came
    // from.
    const Run verify = stationdb({QStringLiteral("verify"), copy});
    QVERIFY2(verify.exitCode == 0, qPrintable(verify.err));
    QVERIFY2(verify.out.startsWith(copy + QStringLiteral(": ok\n")), qPrintable(verify.out));

    // The station goes on and writes three more rows, then the file is lost to a fault.
    {
        StoreConfig config;
        config.sqliteFile = station.database;
        RecordDatabase store(config, QStringLiteral("after-backup"));
        QVERIFY(store.open());
        // Three card numbers that makeStation did not use. The store is closed at the end of this
        // block, before the restore replaces its file.
        for (const char *serial : {"B0000001", "B0000002", "B0000003"})
            QVERIFY(store.insertRecord(
                cardRecord(QString::fromLatin1(serial) + QStringLiteral(" 9 wallet deduct"))));
    }
    const QStringList restoreArgs = {QStringLiteral("restore"), copy, QStringLiteral("--config"),
                                     station.config};
    {
        // Holds the lock as a running station would. A stale time of 0 keeps the lock from being
        // taken for an abandoned one because of its age, and tryLock(0) does not wait. The lock is
        // released at the end of the block, which is what lets the next restore through.
        QLockFile running(StoreBackup::lockFileFor(station.database));
        running.setStaleLockTime(0);
        QVERIFY(running.tryLock(0));
        const Run refused = stationdb(restoreArgs);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("close it first")), qPrintable(refused.err));
        // 40 from the backup and the three written since: the refused restore left the file as it
        // was.
        QCOMPARE(recordsIn(station.database), 43);
    }
    // With the lock gone the same arguments succeed. The message must tell the administrator what
    // is lost: 43 rows in the replaced file less 40 in the copy makes 3, all of them in Record.
    const Run restore = stationdb(restoreArgs);
    QVERIFY2(restore.exitCode == 0, qPrintable(restore.err));
    QVERIFY2(restore.out.contains(
                 QStringLiteral("rows the replaced file has that the copy lacks: 3 (Record 3)\n")),
             qPrintable(restore.out));
    QCOMPARE(recordsIn(station.database), 40);
    QCOMPARE(fileMode(station.database), mode);
    // The replaced file stays beside the new one under a name that begins with
    // database.db.replaced-. There must be exactly one, the output must name it, and it must still
    // hold all 43 rows, so that the three can be recovered by hand.
    const QStringList kept = QDir(dir->filePath(QStringLiteral("station/db")))
                                 .entryList({QStringLiteral("database.db.replaced-*")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QVERIFY2(restore.out.contains(kept.first()), qPrintable(restore.out));
    QCOMPARE(recordsIn(dir->filePath(QStringLiteral("station/db/")) + kept.first()), 43);
    // The restored file is the station's store again.
    StoreConfig config;
    config.sqliteFile = station.database;
    RecordDatabase reopened(config, QStringLiteral("restored"));
    QVERIFY2(reopened.open(), qPrintable(reopened.lastError()));
    // Reading is not enough: the restored file must also take new rows.
    QVERIFY(reopened.insertRecord(cardRecord(QStringLiteral("B0000004 9 wallet deduct"))));
}

// COPY, BROKEN and MISSING stand for paths that are known only once the test runs, and are
// replaced there, BROKEN in the expected error as well. An ini that is not empty turns the
// station's store into a PostgreSQL one after its backup was made.
void TestStationDb::backupCommandsRefuse_data()
{
    QTest::addColumn<QStringList>("args"); // COPY: a good copy, BROKEN: a damaged one
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("error");

    const QByteArray postgres("[records]\ndriver=QPSQL\nhost=/nowhere\n");
    QTest::newRow("backup of a PostgreSQL store") << QStringList{"backup"} << postgres << "pg_dump";
    QTest::newRow("restore onto a PostgreSQL store")
        << QStringList{"restore", "COPY"} << postgres << "pg_dump";
    QTest::newRow("verify a damaged copy") << QStringList{"verify", "BROKEN"} << QByteArray() << "BROKEN";
    QTest::newRow("verify a missing file")
        << QStringList{"verify", "MISSING"} << QByteArray() << "no such file";
    QTest::newRow("restore a damaged copy")
        << QStringList{"restore", "BROKEN"} << QByteArray() << "is not a good copy";
    QTest::newRow("verify without a file") << QStringList{"verify"} << QByteArray() << "name the copy";
}

// Every row starts from a good station with 30 records and a good backup of it, and ends by
// checking that the refused command left the station's folder as it was.
void TestStationDb::backupCommandsRefuse()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, ini);
    QFETCH(QString, error);

    StationFolder station;
    QVERIFY(makeStation(dir->filePath(QStringLiteral("station")), 30, &station));
    const Run backup = stationdb({QStringLiteral("backup"), QStringLiteral("--config"), station.config});
    QVERIFY2(backup.exitCode == 0, qPrintable(backup.err));
    // The first line of the output is "copy: " and the path; cutting off those six characters
    // leaves the path.
    const QString copy = backup.out.section(QLatin1Char('\n'), 0, 0).mid(int(qstrlen("copy: ")));
    const QString broken = dir->filePath(QStringLiteral("broken.db"));
    QVERIFY(QFile::copy(copy, broken));
    {
        // Opened for reading and writing so that the file is not emptied. The second half is
        // overwritten and the first, with SQLite's header, is left: the file still looks like a
        // database and is found damaged only when its content is checked.
        QFile damaged(broken);
        QVERIFY(damaged.open(QIODevice::ReadWrite));
        QVERIFY(damaged.seek(damaged.size() / 2));
        QVERIFY(damaged.write(QByteArray(int(damaged.size() / 2), '\x5A')) > 0);
    }
    // Not earlier, as the backup above needs the configuration that names the SQLite store.
    if (!ini.isEmpty())
        QVERIFY(writeFile(station.config, ini));
    // The names are in capitals and the match heeds case, so the command words, such as verify,
    // stay as they are.
    args.replaceInStrings(QStringLiteral("COPY"), copy);
    args.replaceInStrings(QStringLiteral("BROKEN"), broken);
    args.replaceInStrings(QStringLiteral("MISSING"), dir->filePath(QStringLiteral("missing.db")));
    error.replace(QStringLiteral("BROKEN"), broken);

    // Each command gets --config, also verify. In the row without a file the option must not be
    // taken for the name of the copy.
    const Run run = stationdb(args + QStringList{QStringLiteral("--config"), station.config});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    // Nothing refused touched the store.
    QCOMPARE(recordsIn(station.database), 30);
    // A file of this name would mean that a restore had already moved the database aside before it
    // refused.
    QCOMPARE(QDir(dir->filePath(QStringLiteral("station/db")))
                 .entryList({QStringLiteral("*.replaced-*")}, QDir::Files),
             QStringList());
}

void TestStationDb::migrateReportsWhatItDid_data()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// A store of the cash desk's version whose amounts are not all whole numbers: migrate names them,
// and the totals count them apart instead of failing or cutting their decimals.
void TestStationDb::migrateReportsWhatItDid()
{
    QFETCH(QString, driver);
    TestStore fixture(driver, TestStore::Empty);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QVERIFY(QDir().mkpath(QFileInfo(fixture.sqliteFile()).path()));
    // Built with the schema of version 4, which is the version the first run must report having
    // started from.
    QVERIFY(buildOldStore(fixture, 4));
    {
        RawConnection owner(fixture.ownerConfig());
        const QString insert =
            QStringLiteral(R"(insert into "Record"("phyId","CardType","optType","pararm","optTime") )"
                           R"(values('0A0B0C0D', 17, ?, ?, '2026/1/5 09:30'))");
        // The rows get the ids 1 to 5. 12.5 and abc, in rows 2 and 3, are the two that are no
        // whole numbers. The empty text of the Unlock row is not counted among them, as that
        // operation has no amount. The rest add up to 2000 - 500 = 1500, which is the net amount
        // checked below.
        for (const auto &row : QList<QPair<int, QString>>{
                 {Recharge, "2000"}, {Recharge, "12.5"}, {Deduct, "abc"}, {Unlock, ""}, {Deduct, "-500"}})
            QVERIFY(owner.exec(insert, {row.first, row.second}));
        // Left open by an older setup: migrate closes it and says so.
        if (fixture.isPostgres())
            QVERIFY(owner.exec(QStringLiteral("grant create on schema public to public")));
    }
    const QString config = QDir(fixture.folder()).filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(config, configFor(fixture)));
    QProcessEnvironment environment;
    const QStringList args = QStringList{QStringLiteral("migrate"), QStringLiteral("--config"), config} +
                             asOwner(fixture, dir->path(), &environment);

    if (fixture.isPostgres()) {
        // The real server over its socket, while another system user is expected: libpq refuses it.
        QStringList elsewhere = args;
        // The value that follows --server-user is exchanged and all else is left. This run comes
        // before the one that should succeed, whose report of version 4 then also shows that the
        // refused run migrated nothing.
        elsewhere[elsewhere.indexOf(QStringLiteral("--server-user")) + 1] = QStringLiteral("nobody");
        const Run refused = stationdb(elsewhere, environment);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("requirepeer")), qPrintable(refused.err));
    }
    const Run first = stationdb(args, environment);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QVERIFY2(
        first.out.startsWith(QStringLiteral("schema: version 4 -> %1\n").arg(RecordSchema::latestVersion())),
        qPrintable(first.out));
    // The rows are named by id with the text as it was written, so that the administrator can find
    // them.
    QVERIFY2(first.out.contains(QStringLiteral("amounts that are not whole numbers: 2\n"
                                               "  Record 2: 12.5\n  Record 3: abc\n")),
             qPrintable(first.out));
    QVERIFY2(first.out.contains(QStringLiteral("optStamp: 5 filled, 0 left empty")), qPrintable(first.out));
    if (fixture.isPostgres()) {
        // The counters' group reads the tables and writes only through the functions; each counter's
        // role is a member, and root's supervisor role alone resolves.
        const QString group = StoreFunctions::kDefaultGroup;
        QVERIFY2(first.out.contains(QStringLiteral("counters' group role %1:\n").arg(group)),
                 qPrintable(first.out));
        QVERIFY2(first.out.contains(QStringLiteral("  Record: select\n")), qPrintable(first.out));
        QVERIFY2(first.out.contains(QStringLiteral("  PendingWrite: select\n")), qPrintable(first.out));
        // The group is given no right on this table, so the list of its rights must not mention
        // it.
        QVERIFY(!first.out.contains(QStringLiteral("CopyMap")));
        // The names come from the program's own list, so a function added there must also appear
        // among the rights reported, without a change here.
        for (const QString &function : StoreFunctions::counterFunctions())
            QVERIFY2(first.out.contains(QStringLiteral("  execute %1\n").arg(function)),
                     qPrintable(first.out));
        QVERIFY2(first.out.contains(
                     QStringLiteral("counters' role %1: a member of %2\n").arg(fixture.config().user, group)),
                 qPrintable(first.out));
        QVERIFY2(first.out.contains(
                     QStringLiteral("supervisor role %1: ").arg(StoreFunctions::kDefaultSupervisor)),
                 qPrintable(first.out));
        for (const QString &function : StoreFunctions::supervisorFunctions())
            QVERIFY2(first.out.contains(QStringLiteral("execute %1").arg(function)), qPrintable(first.out));
        QVERIFY2(first.out.contains(QStringLiteral("changed: CREATE on schema public revoked from PUBLIC\n")),
                 qPrintable(first.out));
    }

    // 32 hexadecimal digits on a line of their own. The bracket captures the digits, so that the
    // two runs can be compared below.
    const QRegularExpression identity(QStringLiteral("\nstore identity: ([0-9a-f]{32})\n"));
    const QRegularExpressionMatch made = identity.match(first.out);
    QVERIFY2(made.hasMatch(), qPrintable(first.out));

    const Run second = stationdb(args, environment);
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    // Made once: the counters' receipts name it.
    QCOMPARE(identity.match(second.out).captured(1), made.captured(1));
    // The second run finds the latest version in place and must say so instead of reporting a step
    // from a version to itself.
    QVERIFY2(second.out.startsWith(
                 QStringLiteral("schema: version %1, up to date\n").arg(RecordSchema::latestVersion())),
             qPrintable(second.out));
    // The rights were left as the first run made them: nothing to change.
    QVERIFY2(!second.out.contains(QStringLiteral("changed: ")), qPrintable(second.out));

    std::unique_ptr<RecordDatabase> store = fixture.open();
    QVERIFY2(store, qPrintable(fixture.problem()));
    QString error;
    // An empty filter takes in all five rows, including those without a readable amount.
    const std::optional<CashTotals> totals = queryCashTotals(store->connection(), RecordFilter(), &error);
    QVERIFY2(totals, qPrintable(error));
    QCOMPARE(totals->netAmount, qint64(1500));
    QCOMPARE(totals->unreadableAmounts, qint64(2));
    QCOMPARE(unreadableAmountsText(totals->unreadableAmounts), QStringLiteral("金额无法识别：2条"));

    // SQLite has no roles, so the rest applies to PostgreSQL only.
    if (!fixture.isPostgres())
        return;
    // A counter's own role: a member of the group, mapped to its name, made once.
    const QString role = QStringLiteral("counter_add_%1").arg(QCoreApplication::applicationPid());
    RawConnection owner(fixture.ownerConfig());
    // Roles belong to the whole server and not to one database, so one left by a broken-off run
    // whose process had the same number could still be there.
    owner.exec(QStringLiteral("drop role if exists %1").arg(role));
    // Turns the arguments of migrate into "counter add ROLE" and keeps the options after them, so
    // the role is made by the same owner over the same connection.
    QStringList add = args;
    add.replace(0, QStringLiteral("counter"));
    add.insert(1, QStringLiteral("add"));
    add.insert(2, role);
    add << QStringLiteral("--station") << QStringLiteral("一号柜台");
    const Run added = stationdb(add, environment);
    QVERIFY2(added.exitCode == 0, qPrintable(added.err));
    QVERIFY2(added.out.contains(QStringLiteral("counter 一号柜台: login role %1, a member of %2")
                                    .arg(role, StoreFunctions::kDefaultGroup)),
             qPrintable(added.out));
    // This row is what ties the login role to the station's name; the output alone would not show
    // that it was stored.
    QCOMPARE(owner.column(QStringLiteral(R"(select "station" from "Counter" where "role" = ?)"), {role}),
             QVariantList{QStringLiteral("一号柜台")});
    QCOMPARE(owner
                 .column(QStringLiteral("select pg_has_role(?, ?, 'member')"),
                         {role, StoreFunctions::kDefaultGroup})
                 .value(0)
                 .toBool(),
             true);
    // The same role a second time is refused and not silently taken over.
    QCOMPARE(stationdb(add, environment).exitCode, 1);
    // Taken away by hand because the role would otherwise outlive the test on the server, whatever
    // becomes of the fixture's database.
    owner.exec(QStringLiteral(R"(delete from "Counter" where "role" = ?)"), {role});
    owner.exec(QStringLiteral("drop role if exists %1").arg(role));
}

void TestStationDb::copyListsAmountsThatAreNotWhole_data()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// Copied as they are, and named, so the administrator can correct them with a new row.
void TestStationDb::copyListsAmountsThatAreNotWhole()
{
    QFETCH(QString, driver);
    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    const QString config = QDir(fixture.folder()).filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(config, configFor(fixture)));
    const QString old = dir->filePath(QStringLiteral("old-counter/db/database.db"));
    QVERIFY(writeOldStation(old));
    {
        StoreConfig file;
        file.sqliteFile = old;
        RawConnection oldFile(file);
        // Becomes record 5 of the old file, since 1 to 4 were used there, even though 3 was
        // deleted.
        QVERIFY(oldFile.exec(QStringLiteral("insert into Record(phyId,cardId,money,optType,pararm,optTime) "
                                            "values('F6F6F6F6','5003',1,2,'12.5','2024/7/1 10:00')")));
    }
    QProcessEnvironment environment;
    // asOwner fills environment inside the very call that also passes it. That works because
    // stationdb takes it by reference and all arguments are evaluated before its body runs; were
    // it passed by value, the copy could be made too early.
    const Run run = stationdb(QStringList{QStringLiteral("copy"), QStringLiteral("--from"), old,
                                          QStringLiteral("--config"), config} +
                                  asOwner(fixture, dir->path(), &environment),
                              environment);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The id is the one in the old file and the text says so, because the store numbers its rows
    // itself.
    QVERIFY2(run.out.endsWith(QStringLiteral("amounts that are not whole numbers: 1\n"
                                             "  Record 5: 12.5 (id in the file)\n")),
             qPrintable(run.out));
    RawConnection raw(fixture.config());
    // The text is kept as it was, and amount is NULL for this row alone: 4294967295, -100 and 200
    // from the other rows are whole numbers.
    QCOMPARE(texts(raw.column(QStringLiteral(R"(select "pararm" from "Record" where "amount" is null)"))),
             QStringList{"12.5"});
}

FakePostgres::Setup TestStationDb::fakeSetup(const QString &transport, int request) const
{
    FakePostgres::Setup setup;
    setup.authRequest = quint32(request);
    if (transport == QLatin1String("tls")) {
        setup.certificate = certificate;
        setup.key = key;
    } else if (transport == QLatin1String("socket")) {
        // The same folder that ownerPasswordGoesOnlyToAProvenServer gives the client as its host.
        // It has to exist before the server listens in it.
        setup.socketFolder = dir->filePath(QStringLiteral("socket"));
        QDir().mkpath(setup.socketFolder);
    }
    return setup;
}

// A row either lists the options the connection must and must not have, or has a refusal and
// leaves both lists unused. A server reached over TCP proves itself by its certificate and channel
// binding, one on a local socket by the system user it runs as.
void TestStationDb::ownerConnectionNeedsProof_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("sslmode");
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("serverUser");
    QTest::addColumn<QStringList>("options"); // in the connect options, in any order
    QTest::addColumn<QStringList>("absent");  // keys not in them
    QTest::addColumn<QString>("refusal");

    const QStringList tls = {"sslmode=verify-full", "channel_binding=require"};
    const QStringList peer = {"requirepeer=postgres"};
    // On a socket the TLS settings must not appear at all, not even one the configuration asked
    // for, as in the row where sslmode=disable is left over.
    const QStringList peerAbsent = {"sslmode", "channel_binding"};
    const QStringList tlsAbsent = {"requirepeer"};
    QTest::newRow("a host name") << "db.example.net"
                                 << "" << QStringList() << "postgres" << tls << tlsAbsent << "";
    QTest::newRow("two hosts, verify-full asked")
        << "db1.example.net,db2.example.net"
        << "verify-full" << QStringList() << "postgres"
        << (tls + QStringList{"host=db1.example.net,db2.example.net"}) << tlsAbsent << "";
    QTest::newRow("PGHOST names a host")
        << ""
        << "" << QStringList{"PGHOST=db.example.net"} << "postgres" << tls << tlsAbsent << "";
    QTest::newRow("a socket folder, sslmode=disable left over")
        << "/run/postgresql"
        << "disable" << QStringList() << "postgres" << peer << peerAbsent << "";
    QTest::newRow("nothing named: libpq's socket folder")
        << ""
        << "" << QStringList() << "postgres" << peer << peerAbsent << "";
    QTest::newRow("another server user")
        << "/run/postgresql"
        << "" << QStringList() << "pg15" << QStringList{"requirepeer=pg15"} << peerAbsent << "";
    // Less than verify-full is refused and not quietly raised, so that the administrator learns
    // the setting was not used.
    QTest::newRow("verify-ca") << "db.example.net"
                               << "verify-ca" << QStringList() << "postgres" << QStringList() << QStringList()
                               << "only with sslmode=verify-full, not sslmode=verify-ca";
    QTest::newRow("PGSSLMODE=allow") << "db.example.net"
                                     << "" << QStringList{"PGSSLMODE=allow"} << "postgres" << QStringList()
                                     << QStringList() << "not sslmode=allow";
    // The name goes into the connect options, where a space followed by key=value could be read as
    // a setting of its own. It must be refused before it gets there.
    QTest::newRow("a server user that would add an option")
        << "/run/postgresql"
        << "" << QStringList() << "postgres sslmode=disable" << QStringList() << QStringList()
        << "--server-user";
    QTest::newRow("no server user") << "/run/postgresql"
                                    << "" << QStringList() << "" << QStringList() << QStringList()
                                    << "--server-user";
    // One list of hosts gets one set of options, and the two kinds of proof need different ones.
    QTest::newRow("TCP and a socket")
        << "db.example.net,/run/postgresql"
        << "" << QStringList() << "postgres" << QStringList() << QStringList() << "not both";
    // An address only says where to reach the host: the certificate is still checked against its name.
    QTest::newRow("PGHOSTADDR") << "db.example.net"
                                << "" << QStringList{"PGHOSTADDR=192.0.2.1"} << "postgres"
                                << QStringList{"sslmode=verify-full", "channel_binding=require"}
                                << QStringList() << "";
    QTest::newRow("a service nowhere")
        << ""
        << "" << QStringList{"PGSERVICE=nowhere", "PGSERVICEFILE=/nonexistent", "PGSYSCONFDIR=/nonexistent"}
        << "postgres" << QStringList() << QStringList() << "no service nowhere";
}

// Calls OwnerConnection::harden directly, without a server or the program, and so can check the
// exact options a connection would be opened with.
void TestStationDb::ownerConnectionNeedsProof()
{
    QFETCH(QString, host);
    QFETCH(QString, sslmode);
    QFETCH(QStringList, environment);
    QFETCH(QString, serverUser);
    QFETCH(QStringList, options);
    QFETCH(QStringList, absent);
    QFETCH(QString, refusal);

    StoreConfig config;
    config.driver = QStringLiteral("QPSQL");
    config.host = host;
    config.sslmode = sslmode;
    // Starts out empty, not as a copy of the system's, so the PG variables of whoever runs the
    // tests play no part. The row's own are split at the first equals sign: PGSSLMODE=allow
    // becomes the name PGSSLMODE and the value allow.
    QProcessEnvironment shell;
    for (const QString &variable : environment)
        shell.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QString why;
    const std::optional<StoreConfig> proven = OwnerConnection::harden(config, serverUser, shell, &why);
    if (!refusal.isEmpty()) {
        QVERIFY(!proven);
        QVERIFY2(why.contains(refusal), qPrintable(why));
        return;
    }
    QVERIFY2(proven, qPrintable(why));
    // With no host from the configuration or the environment, the default folder is written into
    // the result, so the connection does not depend on what libpq would choose.
    if (host.isEmpty() && environment.isEmpty())
        QCOMPARE(proven->host, OwnerConnection::kDefaultSocketFolder);
    const QStringList given = proven->connectOptions().split(QLatin1Char(';'));
    // Whole options are compared, so sslmode=verify-full is not satisfied by a longer or a
    // different value.
    for (const QString &option : options)
        QVERIFY2(given.contains(option), qPrintable(given.join(QLatin1Char(';'))));
    // The key with its equals sign at the start of an option is enough to fail, whatever the
    // value.
    for (const QString &key : absent) {
        for (const QString &option : given)
            QVERIFY2(!option.startsWith(key + QLatin1Char('=')), qPrintable(option));
    }
}

// In each row one thing is open to others and the rest is closed, so the reason in the message
// must point to that one: 0620 lets the group write the file in a private folder, 0770 lets it
// replace a file it cannot write.
void TestStationDb::ownerRefusesFilesOthersCanChange_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("link"); // --config names a link to the file, from a folder of root's
    QTest::addColumn<QString>("reason");

    const QString file = QStringLiteral("its group or others may write it");
    const QString folder = QStringLiteral("may be written by its group or others");
    QTest::newRow("group may write the file") << "migrate" << 0620 << 0700 << false << file;
    QTest::newRow("others may write the file") << "migrate" << 0602 << 0700 << false << file;
    QTest::newRow("group may write its folder") << "migrate" << 0600 << 0770 << false << folder;
    // The link itself lies in a folder nobody else may write, so the check has to follow it to the
    // file and, in the next row, to that file's folder.
    QTest::newRow("a link to a file the group may write") << "migrate" << 0660 << 0700 << true << file;
    QTest::newRow("a link into a folder others may write") << "migrate" << 0600 << 0777 << true << folder;
    QTest::newRow("copy, group may write the file") << "copy" << 0620 << 0700 << false << file;
}

// The counter's own userconfig.ini as an operator would leave it, naming a server of theirs.
void TestStationDb::ownerRefusesFilesOthersCanChange()
{
    QFETCH(QString, command);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(bool, link);
    QFETCH(QString, reason);

    // A real listener, so that the test can tell a refusal made before connecting from one made
    // afterwards. The system chooses the port, so it can be asked for only after listen().
    FakePostgres server(fakeSetup(QStringLiteral("tcp"), 3));
    QVERIFY(server.listen());
    const QString folder = dir->filePath(QStringLiteral("station"));
    QVERIFY(QDir().mkpath(folder));
    const QString config = QDir(folder).filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(config,
                      QStringLiteral("[records]\ndriver=QPSQL\nhost=127.0.0.1\nport=%1\nuser=stationtest\n")
                          .arg(server.port())
                          .toUtf8(),
                      fileMode));
    // Set last, when the file is already in place, and with chmod because mkpath lets the umask
    // take bits away.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    QString given = config;
    if (link) {
        given = dir->filePath(QStringLiteral("admin/owner.ini"));
        QVERIFY(QDir().mkpath(QFileInfo(given).path()));
        // The first argument is the file the link points to, the second the link that is created.
        QVERIFY(QFile::link(config, given));
    }

    QStringList args = {command, QStringLiteral("--config"), given, QStringLiteral("--user"),
                        QStringLiteral("stationowner")};
    // No such file is created. The configuration must be refused first, otherwise the message
    // would be about the missing file.
    if (command == QLatin1String("copy"))
        args << QStringLiteral("--from") << dir->filePath(QStringLiteral("old/database.db"));
    const Run run = stationdb(args, ownerShell(dir->path()));
    QCOMPARE(run.exitCode, 1);
    // The message names the path as it was given, so for a link the link and not the file behind
    // it, which the administrator may not know of.
    QVERIFY2(run.err.startsWith(QStringLiteral("stationdb: refusing ") + given), qPrintable(run.err));
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    // The refusal must come from looking at the files, before the server they name is contacted.
    QCOMPARE(server.connections(), 0);
}

// Each of the three ways to name a server is tried with answers that would take the password in a
// form the server could use. The last column tells the two kinds of refusal apart: false where the
// settings already ask for too little, true where the server was reached and failed to prove
// itself.
void TestStationDb::ownerPasswordGoesOnlyToAProvenServer_data()
{
    QTest::addColumn<QString>("route");     // where the server is named: file, environment or service
    QTest::addColumn<QString>("transport"); // tcp (TLS declined), tls or socket
    QTest::addColumn<int>("request");       // 3: plain text, 5: MD5
    QTest::addColumn<QString>("setting");   // one more key=value where the server is named
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("reached"); // the server saw a connection

    const QString noTls = QStringLiteral("SSL");
    // Over TLS with a trusted certificate the handshake succeeds, so what stops the password is
    // that a plain-text or MD5 request cannot be bound to the TLS channel.
    const QString unbound = QStringLiteral("channel binding required");
    const QString peer = QStringLiteral("requirepeer");
    QTest::newRow("file, TCP without TLS") << "file"
                                           << "tcp" << 3 << "" << noTls << true;
    QTest::newRow("file, TLS, plain-text request") << "file"
                                                   << "tls" << 3 << "" << unbound << true;
    QTest::newRow("file, TLS, MD5 request") << "file"
                                            << "tls" << 5 << "" << unbound << true;
    QTest::newRow("file, socket of another system user") << "file"
                                                         << "socket" << 3 << "" << peer << true;
    QTest::newRow("environment, TCP without TLS") << "environment"
                                                  << "tcp" << 3 << "" << noTls << true;
    QTest::newRow("environment, TLS, plain-text request") << "environment"
                                                          << "tls" << 3 << "" << unbound << true;
    QTest::newRow("environment, socket of another system user") << "environment"
                                                                << "socket" << 5 << "" << peer << true;
    QTest::newRow("service, TLS, MD5 request") << "service"
                                               << "tls" << 5 << "" << unbound << true;
    QTest::newRow("service, TCP without TLS") << "service"
                                              << "tcp" << 3 << "" << noTls << true;
    QTest::newRow("file asking for sslmode=require")
        << "file"
        << "tls" << 3 << "sslmode=require"
        << "only with sslmode=verify-full, not sslmode=require" << false;
    QTest::newRow("environment asking for sslmode=disable")
        << "environment"
        << "tcp" << 3 << "sslmode=disable"
        << "only with sslmode=verify-full, not sslmode=disable" << false;
    QTest::newRow("service asking for sslmode=prefer")
        << "service"
        << "tls" << 3 << "sslmode=prefer"
        << "only with sslmode=verify-full, not sslmode=prefer" << false;
    QTest::newRow("environment naming an address") << "environment"
                                                   << "tls" << 3 << "hostaddr=127.0.0.1" << unbound << true;
    QTest::newRow("service naming an address") << "service"
                                               << "tls" << 3 << "hostaddr=127.0.0.1" << unbound << true;
}

// A server that asks for the owner's password in a form it could read or replay never gets it,
// however it is named; one asked for less than proof is not even reached.
void TestStationDb::ownerPasswordGoesOnlyToAProvenServer()
{
    QFETCH(QString, route);
    QFETCH(QString, transport);
    QFETCH(int, request);
    QFETCH(QString, setting);
    QFETCH(QString, error);
    QFETCH(bool, reached);
    if (transport == QLatin1String("tls") && certificate.isNull())
        QSKIP("no TLS: Qt without OpenSSL, or no openssl program");
    // The fake server runs as the user of the test. If that is postgres, the check of the server's
    // user would pass, and the row would no longer test a socket of somebody else.
    if (transport == QLatin1String("socket") && runsAsPostgres())
        QSKIP("the fake server would run as the server's own user");

    FakePostgres server(fakeSetup(transport, request));
    QVERIFY(server.listen());
    // For a socket the host is a folder, in which libpq looks for a file named after the port; the
    // fake server listens under just that name.
    const QString host = transport == QLatin1String("socket") ? dir->filePath(QStringLiteral("socket"))
                                                              : QStringLiteral("127.0.0.1");
    const QString port = QString::number(server.port());
    QProcessEnvironment environment = ownerShell(dir->path());
    QStringList args = {QStringLiteral("migrate"), QStringLiteral("--user"), QStringLiteral("stationowner")};
    // Ends in a line break because it is added as the last line of a file; for the environment the
    // setting itself is used.
    const QString extra = setting.isEmpty() ? QString() : setting + QLatin1Char('\n');
    if (route == QLatin1String("file")) {
        const QString config = dir->filePath(QStringLiteral("owner.ini"));
        // The file names the fake server's own certificate as the trusted root. TLS therefore
        // succeeds, and the refusal cannot be put down to an unknown certificate.
        QVERIFY(writeFile(config, QStringLiteral("[records]\ndriver=QPSQL\nhost=%1\nport=%2\ndatabase=store\n"
                                                 "user=stationtest\nsslrootcert=%3\n%4")
                                      .arg(host, port, certificateFile, extra)
                                      .toUtf8()));
        args << QStringLiteral("--config") << config;
    } else if (route == QLatin1String("environment")) {
        environment.insert(QStringLiteral("PGHOST"), host);
        environment.insert(QStringLiteral("PGPORT"), port);
        environment.insert(QStringLiteral("PGDATABASE"), QStringLiteral("store"));
        environment.insert(QStringLiteral("PGSSLROOTCERT"), certificateFile);
        // sslmode=disable becomes PGSSLMODE with the value disable, and hostaddr becomes
        // PGHOSTADDR.
        if (!setting.isEmpty())
            environment.insert(QStringLiteral("PG") + setting.section(QLatin1Char('='), 0, 0).toUpper(),
                               setting.section(QLatin1Char('='), 1));
    } else {
        // A service file uses libpq's own key names, such as dbname, where the configuration has
        // database. The section is the name given with --service.
        const QString services = dir->filePath(QStringLiteral("pg_service.conf"));
        QVERIFY(
            writeFile(services, QStringLiteral("[store]\nhost=%1\nport=%2\ndbname=store\nsslrootcert=%3\n%4")
                                    .arg(host, port, certificateFile, extra)
                                    .toUtf8()));
        environment.insert(QStringLiteral("PGSERVICEFILE"), services);
        args << QStringLiteral("--service") << QStringLiteral("store");
    }

    const Run run = stationdb(args, environment);
    // Checked before the exit code and the message, so that a password that did get out is what
    // the failure reports.
    QVERIFY2(!server.passwordReceived(), qPrintable(run.err));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    // Compared both ways: a server that should be reached but is not would mean that the row did
    // not test the server's answer at all.
    QCOMPARE(server.connections() > 0, reached);
}

// The same two kinds of request as above, but with options that ask for less: no TLS in the first
// row, a checked certificate without channel binding in the second.
void TestStationDb::fakeServerCatchesAnUnprotectedPassword_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<int>("request");
    QTest::addColumn<QString>("options");

    QTest::newRow("plain text, without TLS") << "tcp" << 3 << "sslmode=disable";
    QTest::newRow("MD5, over TLS the client checks")
        << "tls" << 5 << "sslmode=verify-full channel_binding=disable";
}

// The fake server is one that would catch the password: a client asking for less proof sends it.
void TestStationDb::fakeServerCatchesAnUnprotectedPassword()
{
    QFETCH(QString, transport);
    QFETCH(int, request);
    QFETCH(QString, options);
    if (transport == QLatin1String("tls") && certificate.isNull())
        QSKIP("no TLS: Qt without OpenSSL, or no openssl program");
    // The folder of PostgreSQL's programs can be set in the environment; the default is where one
    // packaged version puts them. Without psql the test is skipped, not failed.
    const QString psql =
        qEnvironmentVariable("STATION_PG_BINDIR", QStringLiteral("/usr/lib/postgresql/15/bin")) +
        QStringLiteral("/psql");
    if (!QFileInfo(psql).isExecutable())
        QSKIP("no psql");

    FakePostgres server(fakeSetup(transport, request));
    QVERIFY(server.listen());
    QProcess client;
    // The same environment and password file as in the tests above, so that the connection options
    // are what makes the difference between a password sent and one kept.
    client.setProcessEnvironment(ownerShell(dir->path()));
    // With -X psql reads no start-up file of the user. The last argument is a whole connection
    // string in the place of a database name, which is how the row's options reach libpq.
    client.start(psql, {QStringLiteral("-X"), QStringLiteral("-c"), QStringLiteral("select 1"),
                        QStringLiteral("host=127.0.0.1 port=%1 dbname=store user=stationowner "
                                       "sslrootcert=%2 %3")
                            .arg(server.port())
                            .arg(certificateFile, options)});
    // psql meets the end of its input at once and cannot wait for something to be typed.
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(60000));
    // The exit code is not looked at, since the fake server closes the connection without ever
    // completing a login. If no password arrived here, the tests above that see none would prove
    // nothing.
    QVERIFY2(server.passwordReceived(), client.readAllStandardError().constData());
}

// Supplies main() with a QCoreApplication, so no display is needed. The class is declared in a
// source file and not in a header, which is why the file generated by moc is included after it.
QTEST_GUILESS_MAIN(TestStationDb)
#include "tst_stationdb.moc"
