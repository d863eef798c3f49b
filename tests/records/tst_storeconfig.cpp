// [records] naming several servers, and [backup]: what the configuration gives the driver and libpq,
// and a real connection through a host list whose first server is absent.

#include "storebackup.h"
#include "storefixture.h"

#include <QDir>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Truncating lets a test write the same path twice and leave just the second contents. The file
// object is destroyed on return, so the bytes are flushed and the file is closed before the caller
// reads it back.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class TestStoreConfig : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again for each data row, so a
    // userconfig.ini written for one row is not there for the next.
    void init();
    void hostListsGoThroughConnectOptions_data();
    void hostListsGoThroughConnectOptions();
    void cardCheckSetting_data();
    void cardCheckSetting();
    void backupFolderFollowsConfig_data();
    void backupFolderFollowsConfig();
    void connectsThroughHostList_data();
    void connectsThroughHostList();

private:
    // Owns the folder for the current row; replacing or destroying the QTemporaryDir deletes the
    // folder with its contents.
    QScopedPointer<QTemporaryDir> dir;
};

void TestStoreConfig::init()
{
    // The new folder is created before reset() deletes the old one, so the two exist side by side
    // for a moment and have different paths.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

// A single host goes to the driver's own host and port settings. For a list the driver gets an
// empty host and port -1, and the list travels in the connect options. Refused rows carry "" and 0
// as fillers, since the test returns before it compares them.
void TestStoreConfig::hostListsGoThroughConnectOptions_data()
{
    QTest::addColumn<QByteArray>("records"); // the lines of [records] after driver=QPSQL
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("driverHost");
    QTest::addColumn<int>("driverPort");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("absent"); // no option starts with these

    // The absent prefixes show that a lone host is not given twice, once to the driver and once as
    // an option, and that no session attribute is added for it.
    QTest::newRow("one host and port: the driver takes them")
        << QByteArray("host=db1\nport=5433\n") << false << "db1" << 5433 << QStringList{}
        << QStringList{"host=", "port=", "target_session_attrs"};
    QTest::newRow("two hosts, one port for both")
        << QByteArray("host=db1,db2\nport=5433\n") << false << "" << -1
        << QStringList{"host=db1,db2", "port=5433", "target_session_attrs=read-write"} << QStringList{};
    // Same result with and without quotes: this row and the next both expect the blank-free lists
    // db1,db2 and 5432,5433.
    QTest::newRow("two hosts, a port each, blanks trimmed")
        << QByteArray("host=db1, db2\nport=5432, 5433\n") << false << "" << -1
        << QStringList{"host=db1,db2", "port=5432,5433", "target_session_attrs=read-write"} << QStringList{};
    QTest::newRow("quoted list") << QByteArray("host=\"db1,db2\"\nport=\"5432,5433\"\n") << false << "" << -1
                                 << QStringList{"host=db1,db2", "port=5432,5433"} << QStringList{};
    QTest::newRow("two hosts, libpq's default port")
        << QByteArray("host=db1,db2\n") << false << "" << -1
        << QStringList{"host=db1,db2", "target_session_attrs=read-write"} << QStringList{"port="};
    // The value is matched without regard to case and passed on in lower case: Any becomes any.
    // The read-write default must not be added beside it.
    QTest::newRow("target_session_attrs given for a list: kept")
        << QByteArray("host=db1,db2\ntarget_session_attrs=Any\n") << false << "" << -1
        << QStringList{"target_session_attrs=any"} << QStringList{"target_session_attrs=read-write"};
    QTest::newRow("target_session_attrs given for one host: passed on")
        << QByteArray("host=db1\ntarget_session_attrs=primary\n") << false << "db1" << -1
        << QStringList{"target_session_attrs=primary"} << QStringList{"host="};
    // A host that starts with a slash is a socket folder to libpq, where TLS is not used, so no
    // sslmode may appear.
    QTest::newRow("socket folders: no TLS asked for")
        << QByteArray("host=/run/a,/run/b\n") << false << "" << -1 << QStringList{"host=/run/a,/run/b"}
        << QStringList{"sslmode"};
    // One TCP host in the list is enough to require verify-full, because sslmode is given once for
    // the whole list.
    QTest::newRow("a socket folder and a TCP host: certificate checked")
        << QByteArray("host=/run/a,db2\n") << false << "" << -1 << QStringList{"sslmode=verify-full"}
        << QStringList{};
    // In a libpq connection string a blank ends a value, so a value that contains one has to be
    // wrapped in single quotes.
    QTest::newRow("a host with a blank quoted")
        << QByteArray("host=\"/run/my pg,db2\"\n") << false << "" << -1
        << QStringList{"host='/run/my pg,db2'"} << QStringList{};
    // The port list must hold one port for all hosts or exactly one per host. Here 2 ports meet 1
    // host, and in the next row 2 ports meet 3 hosts.
    QTest::newRow("more ports than hosts refused")
        << QByteArray("host=db1\nport=5432,5433\n") << true << "" << 0 << QStringList{} << QStringList{};
    QTest::newRow("ports fewer than hosts refused") << QByteArray("host=db1,db2,db3\nport=5432,5433\n")
                                                    << true << "" << 0 << QStringList{} << QStringList{};
    QTest::newRow("a port in the list not a number refused")
        << QByteArray("host=db1,db2\nport=5432,x\n") << true << "" << 0 << QStringList{} << QStringList{};
    QTest::newRow("a port in the list out of range refused")
        << QByteArray("host=db1,db2\nport=5432,0\n") << true << "" << 0 << QStringList{} << QStringList{};
    QTest::newRow("an empty host in the list refused")
        << QByteArray("host=db1,,db2\n") << true << "" << 0 << QStringList{} << QStringList{};
    QTest::newRow("unknown target_session_attrs refused")
        << QByteArray("host=db1,db2\ntarget_session_attrs=write\n") << true << "" << 0 << QStringList{}
        << QStringList{};
}

// Writes the row's lines under a PostgreSQL [records] section, reads them back through StoreConfig
// and compares what the driver would be given.
void TestStoreConfig::hostListsGoThroughConnectOptions()
{
    QFETCH(QByteArray, records);
    QFETCH(bool, refused);
    QFETCH(QStringList, options);
    QFETCH(QStringList, absent);

    const QString path = dir->filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(path, "[records]\ndriver=QPSQL\n" + records));
    QString problem;
    const StoreConfig config = StoreConfig::read(path, QString(), &problem);
    if (refused) {
        QVERIFY(!problem.isEmpty());
        // A refused configuration must come back without a driver name as well as with a problem
        // text.
        QCOMPARE(config.driver, QString());
        return;
    }
    QCOMPARE(problem, QString());
    // QTEST fetches the expected value from the named column itself, which is why driverHost and
    // driverPort have no QFETCH above.
    QTEST(config.driverHost(), "driverHost");
    QTEST(config.driverPort(), "driverPort");
    // Qt separates connect options with semicolons. The split allows whole options to be compared,
    // so host=db1 would not pass for host=db1,db2.
    const QStringList given = config.connectOptions().split(QLatin1Char(';'));
    for (const QString &option : options)
        QVERIFY2(given.contains(option), qPrintable(given.join(QLatin1Char(';'))));
    // These are prefixes, not whole options: "port=" fails the row whatever port follows it. With
    // no options at all the split yields one empty string, which matches no prefix.
    for (const QString &prefix : absent) {
        for (const QString &option : given)
            QVERIFY2(!option.startsWith(prefix), qPrintable(given.join(QLatin1Char(';'))));
    }
}

// The check is on unless the configuration plainly turns it off. Of the values tried, false and 0
// do so, while an unknown word such as maybe leaves it on.
void TestStoreConfig::cardCheckSetting_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("check");

    QTest::newRow("SQLite default") << QByteArray("operator_id=OP1\n") << true;
    QTest::newRow("shared store") << QByteArray("[records]\ndriver=QPSQL\nhost=db1\n") << true;
    QTest::newRow("switched off") << QByteArray("[cards]\ncheck=false\n") << false;
    QTest::newRow("switched off as 0") << QByteArray("[cards]\ncheck=0\n") << false;
    QTest::newRow("anything else keeps it") << QByteArray("[cards]\ncheck=maybe\n") << true;
}

void TestStoreConfig::cardCheckSetting()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, check);

    const QString path = dir->filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(path, ini));
    QString problem;
    QCOMPARE(StoreConfig::read(path, dir->filePath(QStringLiteral("db/database.db")), &problem).cardCheck,
             check);
}

void TestStoreConfig::backupFolderFollowsConfig_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("folder"); // relative to the test folder

    QTest::newRow("none: backup beside the database") << QByteArray("operator_id=OP1\n") << "db/backup";
    QTest::newRow("relative: beside the configuration")
        << QByteArray("[backup]\nfolder=copies\n") << "copies";
    QTest::newRow("with [records] after it")
        << QByteArray("[backup]\nfolder=usb/cards\n[records]\nstation=柜台1\n") << "usb/cards";
}

void TestStoreConfig::backupFolderFollowsConfig()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, folder);

    const QString path = dir->filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(path, ini));
    QString problem;
    const StoreConfig config =
        StoreConfig::read(path, dir->filePath(QStringLiteral("db/database.db")), &problem);
    QCOMPARE(problem, QString());
    // Both sides are cleaned so that a different but equivalent spelling of the path, such as a
    // doubled separator, does not fail the test.
    QCOMPARE(QDir::cleanPath(StoreBackup::folderFor(config)), QDir::cleanPath(dir->filePath(folder)));

    // An absolute folder (a USB stick, a share) is taken as written.
    const QString absolute = dir->filePath(QStringLiteral("media/stick"));
    QVERIFY(writeFile(path, "[backup]\nfolder=" + absolute.toUtf8() + "\n"));
    // Compared without cleanPath, as the text itself must be kept. Nothing creates media/stick, so
    // working out the folder must not depend on its existence.
    QCOMPARE(StoreBackup::folderFor(StoreConfig::read(path, QString(), &problem)), absolute);
}

void TestStoreConfig::connectsThroughHostList_data()
{
    QTest::addColumn<QString>("hosts"); // "server" stands for the test server's socket folder
    QTest::addColumn<QString>("ports"); // "server" stands for its port
    QTest::addColumn<bool>("connects");

    // The leading slash makes libpq look for a socket in a folder that does not exist, so the
    // first attempt fails without any name lookup and libpq moves on to the next host.
    QTest::newRow("first host absent, one port for both") << "/nonexistent-a,server"
                                                          << "server" << true;
    QTest::newRow("first host absent, a port each") << "/nonexistent-a,server"
                                                    << "5999,server" << true;
    QTest::newRow("the server first") << "server,/nonexistent-a"
                                      << "server" << true;
    QTest::newRow("no host answers") << "/nonexistent-a,/nonexistent-b"
                                     << "server" << false;
}

void TestStoreConfig::connectsThroughHostList()
{
    QFETCH(QString, hosts);
    QFETCH(QString, ports);
    QFETCH(bool, connects);

    // Declared before the store and the query, so it is destroyed after them and its server
    // settings outlast the connection made with them.
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    const StoreConfig server = fixture.config();
    hosts.replace(QStringLiteral("server"), server.host);
    ports.replace(QStringLiteral("server"), QString::number(server.port));
    const QString path = dir->filePath(QStringLiteral("userconfig.ini"));
    // The five values go into one arg() call, which fills the places in a single pass. Chained
    // calls would take a %1 inside a path for another place to fill.
    QVERIFY(writeFile(path, QStringLiteral("[records]\ndriver=QPSQL\nhost=%1\nport=%2\nuser=%3\ndatabase=%4\n"
                                           "password_file=%5\n")
                                .arg(hosts, ports, server.user, server.database, server.passwordFile)
                                .toUtf8()));
    QString problem;
    const StoreConfig config = StoreConfig::read(path, QString(), &problem);
    QCOMPARE(problem, QString());
    // Makes sure the row really takes the list route and not the single host one.
    QVERIFY(config.hasHostList());

    RecordDatabase store(config, QStringLiteral("host-list"));
    QCOMPARE(store.open(), connects);
    if (!connects) {
        QVERIFY2(store.lastError().contains(QStringLiteral("cannot open")), qPrintable(store.lastError()));
        return;
    }
    // The session libpq chose takes writes.
    QSqlQuery query(store.connection());
    // PostgreSQL answers off for a session that accepts writes, which is what
    // target_session_attrs=read-write asks of the chosen host. The insert below then proves it
    // with a real record.
    QVERIFY(query.exec(QStringLiteral("show transaction_read_only")) && query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("off"));
    QVERIFY(store.insertRecord(cardRecord(QStringLiteral("A1B2C3D4 77 wallet issue"))));
    QCOMPARE(store.recordCount(), 1);
}

QTEST_GUILESS_MAIN(TestStoreConfig)
#include "tst_storeconfig.moc"
