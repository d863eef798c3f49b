#ifndef STOREFIXTURE_H
#define STOREFIXTURE_H

// A fresh, empty record store for one test on either driver: an SQLite file in a folder of its own,
// or a database of its own on the PostgreSQL test server that tools/pgtest.sh starts (found through
// STATION_PGTEST_HOST, _PORT, _USER and _PASSWORD_FILE). Also small builders for what the store holds.

#include "blockdigester.h"
#include "cardimage.h"
#include "recorddatabase.h"
#include "recordschema.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

inline const QString kSqlite = QStringLiteral("QSQLITE");
inline const QString kPostgres = QStringLiteral("QPSQL");

inline QStringList storeDrivers()
{
    return {kSqlite, kPostgres};
}

// "QPSQL: name": one row per driver for each case of a table.
inline QByteArray driverRow(const QString &driver, const QString &name)
{
    return (driver + QStringLiteral(": ") + name).toUtf8();
}

// The test server tools/pgtest.sh started, or the reason there is none.
struct PgTestServer
{
    QString host;
    int port = 0;
    QString user;
    QString passwordFile;
    QString owner;
    QString ownerPasswordFile;
    QString supervisor;
    QString supervisorPasswordFile;
    QString problem;

    static PgTestServer fromEnvironment()
    {
        PgTestServer server;
        server.host = qEnvironmentVariable("STATION_PGTEST_HOST");
        server.port = qEnvironmentVariableIntValue("STATION_PGTEST_PORT");
        server.user = qEnvironmentVariable("STATION_PGTEST_USER");
        server.passwordFile = qEnvironmentVariable("STATION_PGTEST_PASSWORD_FILE");
        server.owner = qEnvironmentVariable("STATION_PGTEST_OWNER");
        server.ownerPasswordFile = qEnvironmentVariable("STATION_PGTEST_OWNER_PASSWORD_FILE");
        server.supervisor = qEnvironmentVariable("STATION_PGTEST_SUPERVISOR");
        server.supervisorPasswordFile = qEnvironmentVariable("STATION_PGTEST_SUPERVISOR_PASSWORD_FILE");
        if (server.host.isEmpty() || server.port == 0 || server.user.isEmpty() ||
            server.passwordFile.isEmpty() || server.owner.isEmpty() || server.ownerPasswordFile.isEmpty())
            server.problem =
                QStringLiteral("no PostgreSQL test server: STATION_PGTEST_HOST, "
                               "STATION_PGTEST_PORT, STATION_PGTEST_USER, "
                               "STATION_PGTEST_PASSWORD_FILE, STATION_PGTEST_OWNER and "
                               "STATION_PGTEST_OWNER_PASSWORD_FILE are not all set. Start one with  "
                               "eval \"$(tools/pgtest.sh start)\"  "
                               "(stop it with  tools/pgtest.sh stop); ./test does both.");
        return server;
    }

    StoreConfig config(const QString &database) const
    {
        StoreConfig config;
        config.driver = kPostgres;
        config.host = host;
        config.port = port;
        config.user = user;
        config.passwordFile = passwordFile;
        config.database = database;
        return config;
    }
    // The schema's owner, as stationdb migrate connects.
    StoreConfig ownerConfig(const QString &database) const
    {
        StoreConfig config = this->config(database);
        config.user = owner;
        config.passwordFile = ownerPasswordFile;
        config.owner = true;
        config.counterRole = user;
        return config;
    }
    // Root's supervisor role, which resolves entries and reads the audit.
    StoreConfig supervisorConfig(const QString &database) const
    {
        StoreConfig config = this->config(database);
        config.user = supervisor;
        config.passwordFile = supervisorPasswordFile;
        return config;
    }
    // The password in a role's password file.
    static QString passwordIn(const QString &file)
    {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readLine().trimmed()) : QString();
    }
};

// A connection of the test's own to a store, apart from the RecordDatabase under test.
class RawConnection
{
public:
    explicit RawConnection(const StoreConfig &config)
        : name(QStringLiteral("raw-%1").arg(counter().fetchAndAddRelaxed(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(config.driver, name);
        if (config.isPostgres()) {
            db.setHostName(config.host);
            db.setPort(config.port);
            db.setDatabaseName(config.database);
            db.setUserName(config.user);
            QFile file(config.passwordFile);
            if (file.open(QIODevice::ReadOnly))
                db.setPassword(QString::fromUtf8(file.readLine().trimmed()));
            QString options = QStringLiteral("options='-c client_min_messages=warning'");
            // Several servers: the list and target_session_attrs go to libpq as the station gives them.
            if (config.hasHostList()) {
                db.setHostName(QString());
                db.setPort(-1);
                options += QLatin1Char(';') + config.connectOptions();
            }
            db.setConnectOptions(options);
        } else {
            db.setDatabaseName(config.sqliteFile);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        }
        db.open();
    }
    ~RawConnection()
    {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    // One statement, values bound in order.
    bool exec(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery query(db());
        // PostgreSQL prepares no transaction statements.
        bool done = false;
        if (values.isEmpty()) {
            done = query.exec(sql);
        } else {
            query.prepare(sql);
            for (const QVariant &value : values)
                query.addBindValue(value);
            done = query.exec();
        }
        if (done)
            return true;
        qWarning("%s: %s", qUtf8Printable(sql), qUtf8Printable(query.lastError().text()));
        return false;
    }
    // The first column of every row; values bound in order.
    QVariantList column(const QString &sql, const QVariantList &values = {})
    {
        QVariantList result;
        QSqlQuery query(db());
        query.prepare(sql);
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (!query.exec())
            qWarning("%s: %s", qUtf8Printable(sql), qUtf8Printable(query.lastError().text()));
        while (query.next())
            result << query.value(0);
        return result;
    }
    // The column names of a query's result, in order.
    QStringList columnNames(const QString &table)
    {
        QSqlQuery query(db());
        query.exec(QStringLiteral("select * from \"%1\" where 1 = 0").arg(table));
        QStringList names;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            names << record.fieldName(i);
        return names;
    }

    static QAtomicInt &counter()
    {
        static QAtomicInt next;
        return next;
    }

private:
    QString name;
};

class TestStore
{
public:
    // Migrated: on PostgreSQL the owner creates the schema at once, as stationdb migrate does before
    // any counter starts. Empty: a database without tables, for a test that builds an older store.
    enum Schema
    {
        Migrated,
        Empty
    };

    explicit TestStore(const QString &driver, Schema schema = Migrated)
        : TestStore(driver, PgTestServer::fromEnvironment(), schema)
    {
    }
    // On PostgreSQL: a database on the given server.
    TestStore(const QString &driver, const PgTestServer &onServer, Schema schema = Migrated) : driver(driver)
    {
        if (driver == kSqlite) {
            ready = dir.isValid();
            return;
        }
        server = onServer;
        if (!server.problem.isEmpty()) {
            problemText = server.problem;
            return;
        }
        database = QStringLiteral("station_test_%1_%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(RawConnection::counter().fetchAndAddRelaxed(1));
        ready = maintenance(QStringLiteral("drop database if exists %1").arg(database)) &&
                maintenance(QStringLiteral("create database %1").arg(database)) &&
                (schema == Empty || openAsOwner() != nullptr);
    }
    ~TestStore()
    {
        if (driver == kPostgres && ready)
            maintenance(QStringLiteral("drop database if exists %1 with (force)").arg(database));
    }
    TestStore(const TestStore &) = delete;
    TestStore &operator=(const TestStore &) = delete;

    // False when the store could not be made; problem() says why and what to do.
    bool isReady() const { return ready; }
    QString problem() const { return problemText; }
    bool isPostgres() const { return driver == kPostgres; }

    StoreConfig config(const QString &station = QStringLiteral("counter-1")) const
    {
        StoreConfig config = driver == kPostgres ? server.config(database) : StoreConfig();
        config.sqliteFile = sqliteFile();
        config.station = station;
        return config;
    }
    // As the schema's owner on PostgreSQL; the same as config() on SQLite, whose station owns its file.
    StoreConfig ownerConfig() const
    {
        if (driver != kPostgres)
            return config();
        StoreConfig config = server.ownerConfig(database);
        config.station = QStringLiteral("counter-1");
        return config;
    }
    QString sqliteFile() const { return dir.filePath(QStringLiteral("db/database.db")); }
    QString folder() const { return dir.path(); }

    // An opened RecordDatabase on this store, or null with the reason in problem().
    std::unique_ptr<RecordDatabase> open(const QString &station = QStringLiteral("counter-1"))
    {
        return openWith(config(station));
    }
    // Migrates, grants and fills as stationdb migrate does.
    std::unique_ptr<RecordDatabase> openAsOwner() { return openWith(ownerConfig()); }
    // PostgreSQL: as root's supervisor role; SQLite has no roles.
    std::unique_ptr<RecordDatabase> openAsSupervisor(const QString &station = QStringLiteral("counter-1"))
    {
        if (driver != kPostgres)
            return open(station);
        StoreConfig config = server.supervisorConfig(database);
        config.station = station;
        return openWith(config);
    }
    // PostgreSQL: as a counter with a login role of its own, mapped to station as stationdb counter
    // add maps it, with the counters' password; SQLite: config(station).
    StoreConfig counterConfig(const QString &station)
    {
        StoreConfig counter = config(station);
        if (driver != kPostgres)
            return counter;
        // Roles belong to the whole server: one per station name and test process.
        const QString role = QStringLiteral("counter_%1_%2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(qHash(station), 8, 16, QLatin1Char('0'));
        RawConnection owner(ownerConfig());
        QSqlQuery query(owner.db());
        if (!query.exec(QStringLiteral("select 1 from pg_catalog.pg_roles where rolname = '%1'").arg(role)))
            qWarning("%s", qUtf8Printable(query.lastError().text()));
        if (!query.next())
            owner.exec(QStringLiteral("create role %1 login password '%2' in role cardstation_counters")
                           .arg(role, PgTestServer::passwordIn(server.passwordFile)));
        owner.exec(
            QStringLiteral(R"(insert into "Counter"("role", "station") values(?, ?) on conflict do nothing)"),
            {role, station});
        counter.user = role;
        return counter;
    }
    const PgTestServer &pgServer() const { return server; }
    QString databaseName() const { return database; }

private:
    std::unique_ptr<RecordDatabase> openWith(const StoreConfig &config)
    {
        auto store = std::make_unique<RecordDatabase>(
            config, QStringLiteral("store-%1").arg(RawConnection::counter().fetchAndAddRelaxed(1)));
        if (store->open())
            return store;
        problemText = store->lastError();
        return nullptr;
    }

    // A statement on the server's maintenance database (create and drop cannot run in the test's).
    bool maintenance(const QString &sql)
    {
        RawConnection admin(server.ownerConfig(QStringLiteral("postgres")));
        if (!admin.db().isOpen()) {
            problemText = QStringLiteral("cannot reach the PostgreSQL test server at %1: %2")
                              .arg(server.host, admin.db().lastError().text());
            return false;
        }
        QSqlQuery query(admin.db());
        if (query.exec(sql))
            return true;
        problemText = query.lastError().text();
        return false;
    }

    QString driver;
    QTemporaryDir dir;
    PgTestServer server;
    QString database;
    bool ready = false;
    QString problemText;
};

// Root's decisions on PostgreSQL run as the supervisor role: store connects it as root would, with
// the test server's supervisor password. SQLite has no roles.
inline bool superviseAsRoot(RecordDatabase &store)
{
    if (!store.config().isPostgres() || store.hasSupervisor())
        return true;
    const PgTestServer server = PgTestServer::fromEnvironment();
    return store.openSupervisor(PgTestServer::passwordIn(server.supervisorPasswordFile));
}

// Opens a fresh store for driver as `store` (a RecordDatabase) beside `fixture`, or fails the test
// saying why.
#define OPEN_TEST_STORE(fixture, store, driver)                                                              \
    TestStore fixture(driver);                                                                               \
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));                                              \
    std::unique_ptr<RecordDatabase> store = fixture.open();                                                  \
    QVERIFY2(store, qPrintable(fixture.problem()))

// Builds an older store (migrations up to version) as its owner, with what the counters held
// before the two roles: everything.
inline bool buildOldStore(const TestStore &fixture, int version)
{
    RawConnection owner(fixture.ownerConfig());
    if (!owner.exec(QString::fromLatin1(RecordSchema::kCreateVersionTable)))
        return false;
    for (int v = 1; v <= version; ++v) {
        for (const QString &statement :
             RecordSchema::migrations().at(v - 1).statements(fixture.isPostgres())) {
            if (!owner.exec(statement))
                return false;
        }
        if (!owner.exec(
                QStringLiteral(R"(insert into "SchemaVersion"("version", "applied") values(?, 'then'))"),
                {v}))
            return false;
    }
    return !fixture.isPostgres() ||
           owner.exec(QStringLiteral(R"(grant all on all tables in schema public to "%1")")
                          .arg(fixture.config().user));
}

// ---- What the store holds -------------------------------------------------------------------------

inline quint8 cardTypeNamed(const QString &name)
{
    if (name == QLatin1String("wallet"))
        return WalletCard;
    if (name == QLatin1String("auth"))
        return AuthCard;
    return ManagerCard;
}

inline quint8 operationNamed(const QString &name)
{
    static const QStringList names = {QString(),
                                      QStringLiteral("issue"),
                                      QStringLiteral("recharge"),
                                      QStringLiteral("deduct"),
                                      QStringLiteral("unlock"),
                                      QStringLiteral("password"),
                                      QStringLiteral("cancel"),
                                      QStringLiteral("fee")};
    return quint8(qMax(0, names.indexOf(name)));
}

// "A1B2C3D4 00AB12 wallet issue": serial, card number ("-" for none), card type, operation.
inline OperationRecord cardRecord(const QString &words)
{
    const QStringList parts = words.split(QLatin1Char(' '));
    OperationRecord record;
    record.phyId = parts.value(0);
    record.cardId = parts.value(1) == QLatin1String("-") ? QString() : parts.value(1);
    record.CardType = cardTypeNamed(parts.value(2));
    record.optType = operationNamed(parts.value(3));
    record.userName = QStringLiteral("王五");
    record.money = 2000;
    record.pararm = QStringLiteral("2000");
    record.optTime = QStringLiteral("2026/1/5 09:30");
    return record;
}

inline JournalEntry journalEntry(const OperationRecord &record)
{
    JournalEntry entry;
    entry.record = record;
    entry.started = QDateTime(QDate(2026, 1, 5), QTime(9, 30, 7, 250), Qt::UTC);
    entry.before = QByteArray(BlockDigester::kImageDigestSize, '\x01');
    entry.after = QByteArray(BlockDigester::kImageDigestSize, '\x02');
    entry.key = JournalEntry::newKey();
    return entry;
}

// The entry as the station holds it once opened: its id and key.
inline JournalEntry withId(JournalEntry entry, qint64 id)
{
    entry.id = id;
    return entry;
}

// Each seed is "record WORDS", "open WORDS" or "unresolved WORDS" with WORDS as cardRecord takes them.
inline bool seedStore(RecordDatabase &store, const QStringList &seeds)
{
    for (const QString &seed : seeds) {
        const QString kind = seed.section(QLatin1Char(' '), 0, 0);
        const OperationRecord record = cardRecord(seed.section(QLatin1Char(' '), 1));
        if (kind == QLatin1String("record")) {
            if (!store.insertRecord(record))
                return false;
            continue;
        }
        qint64 id = -1;
        if (store.openEntry(journalEntry(record), &id) != RecordDatabase::OpenEntryResult::Opened)
            return false;
        if (kind == QLatin1String("unresolved") && !store.markUnresolved(id, QStringLiteral("seeded")))
            return false;
    }
    return true;
}

#endif // STOREFIXTURE_H
