// stationdb check as an administrator runs it at a counter: set-ups a counter can work with, and
// set-ups broken in one way each, whose fault the report must name on a line of its own.

#include "dedicatedserver.h"
#include "recordschema.h"
#include "storefixture.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

// Runs the stationdb program's check command on real set-ups and matches its report line by line.
// Each data row pairs a Setup value with the exit code and the regular expressions its report must
// satisfy. For that row build() prepares a store and writes userconfig.ini in a temporary folder,
// check() runs the program on that file as a separate process, and the test reads its output. The
// PostgreSQL rows share one server, started with TLS before the first row, and get a new store
// each; the SQLite rows use a file in the row's folder.
enum class Setup
{
    Working,
    WrongPassword,
    OldSchema,
    RoleWithoutGrants,
    ReadOnlyServer,
    TlsVerified,
    CertificateForAnotherName,
    SqliteWorking,
    SqliteGroupCannotWrite,
};
// Lets QTest keep a Setup in its data table, which addColumn and QFETCH need; it has to stand at
// global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(Setup)

namespace {

struct Run
{
    // Stays -1 when the program did not start, did not end in time or crashed, so none of these
    // can pass for the expected 0 or 1.
    int exitCode = -1;
    QString out;
    QString err;
};

Run check(const QString &configFile)
{
    QProcess process;
    process.start(QStringLiteral(STATIONDB_PROGRAM),
                  {QStringLiteral("check"), QStringLiteral("--config"), configFile});
    Run run;
    // Also false at once when the program cannot be started. The run then goes back with empty
    // texts, and the row fails at its first pattern.
    if (!process.waitForFinished(60000))
        return run;
    // After a crash exitCode() means nothing, so the exit status is asked first.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Gives the file exactly this mode: the chmod comes after the file is created, so the umask takes
// no bits away. False if any step fails, a short write included.
bool writeFile(const QString &path, const QByteArray &bytes, int mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// [records] as an administrator writes it for this store.
QByteArray recordsSection(const StoreConfig &config)
{
    if (!config.isPostgres())
        return QByteArray();
    QByteArray ini = "[records]\ndriver=QPSQL\n";
    ini += "host=" + config.host.toUtf8() + "\nport=" + QByteArray::number(config.port) + "\n";
    ini += "database=" + config.database.toUtf8() + "\nuser=" + config.user.toUtf8() + "\n";
    ini += "password_file=" + config.passwordFile.toUtf8() + "\n";
    // The key is left out, not written empty, when the store has no root certificate.
    if (!config.sslRootCert.isEmpty())
        ini += "sslrootcert=" + config.sslRootCert.toUtf8() + "\n";
    return ini;
}

} // namespace

class TestStationdbCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void namesWhatACounterMeets_data();
    void namesWhatACounterMeets();

private:
    // Builds the set-up in folder; the counter's userconfig.ini goes to *configFile.
    bool build(Setup setup, const QString &folder, QString *configFile, QString *problem);

    // Declared before store, so it is destroyed after it: a store left behind by a failed row goes
    // while its server still exists.
    DedicatedServer server;
    QString rootCert;
    std::unique_ptr<TestStore> store; // the PostgreSQL store of the current row
};

// Runs once before all rows; if it fails, QTest runs none of them. The certificate is made out to
// localhost, which the two TLS rows depend on, and rootCert receives the path they put in their
// configuration.
void TestStationdbCheck::initTestCase()
{
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    QVERIFY2(server.enableTls(QStringLiteral("localhost"), &rootCert, &problem), qPrintable(problem));
}

void TestStationdbCheck::namesWhatACounterMeets_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("exitCode");
    // Each must match a line of the report.
    QTest::addColumn<QStringList>("lines");

    // Shared by both working PostgreSQL rows, which each add the line about their own connection.
    // The \1 in the schema pattern repeats the captured number: "version 7, the program's 7"
    // matches, "version 6, the program's 7" does not. A pattern without a closing $ fixes only the
    // start of its line.
    const QStringList working = {
        QStringLiteral("^ok +server: .* port \\d+, PostgreSQL 15"),
        QStringLiteral("^ok +role: stationtest, owns nothing"),
        QStringLiteral("^ok +schema: version (\\d+), the program's \\1$"),
        QStringLiteral("^ok +rights: as the program expects: SchemaVersion select; Record select;"),
        QStringLiteral("^ok +store identity: [0-9a-f]{32}$"),
        QStringLiteral("^ok +writes: a primary"),
        QStringLiteral("^ok +standbys: none$"),
        QStringLiteral("^ok +clock: the server's clock is \\d+ s (ahead of|behind) this machine's"),
        QStringLiteral("^ok +open: the station opens the store"),
        QStringLiteral("^result: a counter can work with this store$")};

    QTest::newRow("QPSQL: a store a counter can work with, on the socket")
        << Setup::Working << 0
        << working + QStringList{
                         QStringLiteral("^ok +socket: Unix socket .*/\\.s\\.PGSQL\\.\\d+, no TLS; the server "
                                        "runs as \\w+ \\(process \\d+\\), requirepeer not set$")};
    QTest::newRow("QPSQL: a store a counter can work with, over TLS")
        << Setup::TlsVerified << 0
        << working +
               QStringList{QStringLiteral("^ok +tls: TLSv1\\.[23] \\S+, sslmode=verify-full: the server's "
                                          "certificate is from the authority in .*root\\.crt and is for "
                                          "localhost$")};
    QTest::newRow("QPSQL: a wrong password")
        << Setup::WrongPassword << 1
        << QStringList{
               QStringLiteral("^FAIL +password: the server refused role stationtest's password: .*password "
                              "authentication failed.*Fix: write role stationtest's password, one line, "
                              "into .*/wrong-password")};
    QTest::newRow("QPSQL: a certificate for another name")
        << Setup::CertificateForAnotherName << 1
        << QStringList{
               QStringLiteral("^FAIL +tls: the server's certificate is for another name: .*\"localhost\".*"
                              "\"127\\.0\\.0\\.1\".*Fix: write in host the name")};
    // The numbers follow the program's schema: with a latest version of 7 the pattern asks for
    // "version 6, the program's 7", so a new migration needs no edit here.
    QTest::newRow("QPSQL: an old schema")
        << Setup::OldSchema << 1
        << QStringList{
               QStringLiteral("^FAIL +schema: version %1, the program's %2: the counter reads cards but "
                              "writes none .*Fix: run  stationdb migrate --user OWNER")
                   .arg(RecordSchema::latestVersion() - 1)
                   .arg(RecordSchema::latestVersion())};
    QTest::newRow("QPSQL: a role without grants")
        << Setup::RoleWithoutGrants << 1
        << QStringList{
               QStringLiteral("^FAIL +rights: role stationtest may not read the schema's version.*Fix: run  "
                              "stationdb migrate --user OWNER")};
    QTest::newRow("QPSQL: a read-only server")
        << Setup::ReadOnlyServer << 1
        << QStringList{
               QStringLiteral("^FAIL +writes: the server takes no writes: default_transaction_read_only is "
                              "on.*Fix: on the server: alter database \\w+ reset "
                              "default_transaction_read_only")};
    // A warning alone keeps the exit code at 0: no backup has been made in this set-up, so the
    // report warns and still ends with a store a counter can work with.
    QTest::newRow("QSQLITE: a station's file, its group may write")
        << Setup::SqliteWorking << 0
        << QStringList{QStringLiteral("^ok +file: .*/db/database\\.db, 0660 "),
                       QStringLiteral("^ok +integrity: ok$"),
                       QStringLiteral("^ok +schema: version (\\d+), the program's \\1$"),
                       QStringLiteral("^warn +backup: no good copy in .*Fix: stationdb backup"),
                       QStringLiteral("^ok +lock: free: no station runs on this file$"),
                       QStringLiteral("^result: a counter can work with this store; 1 warning to look at$")};
    QTest::newRow("QSQLITE: a file the station's group cannot write")
        << Setup::SqliteGroupCannotWrite << 1
        << QStringList{
               QStringLiteral("^FAIL +file: the station's group \\S+ cannot write .*/db/database\\.db "
                              "\\(0640 .*Fix: chgrp \\S+ .*/db/database\\.db && chmod 0660 ")};
}

void TestStationdbCheck::namesWhatACounterMeets()
{
    QFETCH(Setup, setup);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString configFile;
    QString problem;
    QVERIFY2(build(setup, folder.path(), &configFile, &problem), qPrintable(problem));

    const Run run = check(configFile);
    const QString shown = QStringLiteral("\n--- stdout\n%1--- stderr\n%2").arg(run.out, run.err);
    for (const QString &line : lines) {
        // With MultilineOption ^ and $ match at each line's ends, not only at those of the whole
        // output. The order of the report's lines is not tested.
        const QRegularExpression expected(line, QRegularExpression::MultilineOption);
        QVERIFY2(expected.match(run.out).hasMatch(),
                 qPrintable(QStringLiteral("no line matches ") + line + shown));
    }
    // A failure names what to fix on its own line.
    for (const QString &line : run.out.split(QLatin1Char('\n'))) {
        // Holds for every FAIL line, also for one the row's patterns do not mention.
        if (line.startsWith(QLatin1String("FAIL")))
            QVERIFY2(line.contains(QLatin1String(". Fix: ")), qPrintable(line));
    }
    // Compared after the patterns, because their failure message carries the whole output while
    // this one shows only two numbers.
    QCOMPARE(run.exitCode, exitCode);
    // Drops the row's store now, while the server runs; for a SQLite row the pointer is already
    // empty.
    store.reset();
}

// The SQLite set-ups return early and never touch store. The others start from a sound store and
// then spoil one thing, in the database or in the copied configuration, so the report has one
// fault to find.
bool TestStationdbCheck::build(Setup setup, const QString &folder, QString *configFile, QString *problem)
{
    *configFile = QDir(folder).filePath(QStringLiteral("userconfig.ini"));
    if (setup == Setup::SqliteWorking || setup == Setup::SqliteGroupCannotWrite) {
        // An installed station's state: a folder its group may write.
        const QString database = QDir(folder).filePath(QStringLiteral("db/database.db"));
        StoreConfig config;
        config.sqliteFile = database;
        {
            // Opening creates the database file. The inner block ends the station's use of it
            // before the modes are set and the check runs, since the working row expects the lock
            // to be free.
            RecordDatabase station(config, QStringLiteral("check-sqlite"));
            if (!station.open()) {
                *problem = station.lastError();
                return false;
            }
        }
        // 0660 lets the group read and write; 0640 leaves it reading only, which is the whole
        // difference between the two SQLite rows.
        const int fileMode = setup == Setup::SqliteWorking ? 0660 : 0640;
        // No [records] section is written here. In 02770 the leading 2 is the set-group-ID bit, by
        // which files made in the folder take the folder's group.
        return writeFile(*configFile, "operator_id=OP1\n", 0660) &&
               ::chmod(QFile::encodeName(folder).constData(), 02770) == 0 &&
               ::chmod(QFile::encodeName(QFileInfo(database).path()).constData(), 02770) == 0 &&
               ::chmod(QFile::encodeName(database).constData(), mode_t(fileMode)) == 0;
    }

    // The old schema starts from an empty store, because buildOldStore makes the tables itself, up
    // to one version below the latest.
    store = std::make_unique<TestStore>(kPostgres, server.testServer(),
                                        setup == Setup::OldSchema ? TestStore::Empty : TestStore::Migrated);
    if (!store->isReady()) {
        *problem = store->problem();
        return false;
    }
    StoreConfig config = store->config();
    // Revoking rights and altering the database are done as the store's owner, not in the
    // counter's role.
    RawConnection owner(store->ownerConfig());
    switch (setup) {
    case Setup::OldSchema:
        if (!buildOldStore(*store, RecordSchema::latestVersion() - 1)) {
            *problem = QStringLiteral("cannot build the older store");
            return false;
        }
        break;
    case Setup::RoleWithoutGrants:
        // The counter's rights come through the counters' group; taken from both in this store.
        if (!owner.exec(
                QStringLiteral("revoke all on all tables in schema public from %1, cardstation_counters")
                    .arg(config.user)))
            return false;
        break;
    case Setup::ReadOnlyServer:
        // A database default applies to sessions opened afterwards, so the check, which connects
        // later, meets it.
        if (!owner.exec(QStringLiteral("alter database %1 set default_transaction_read_only = on")
                            .arg(config.database)))
            return false;
        break;
    case Setup::WrongPassword:
        // Only the path in this configuration changes; the store's own password file keeps its
        // content.
        config.passwordFile = QDir(folder).filePath(QStringLiteral("wrong-password"));
        if (!writeFile(config.passwordFile, "not-the-password\n", 0600))
            return false;
        break;
    case Setup::TlsVerified:
    case Setup::CertificateForAnotherName:
        config.host = setup == Setup::TlsVerified ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
        config.sslRootCert = rootCert;
        break;
    // Working arrives here and keeps the store's configuration as it is.
    default:
        break;
    }
    // Written last, since the switch may still have changed the host, the password file or the
    // root certificate.
    return writeFile(*configFile, recordsSection(config), 0640);
}

// Starts a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestStationdbCheck)
#include "tst_stationdbcheck.moc"
