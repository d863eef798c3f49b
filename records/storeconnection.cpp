/*
 * Keeps the record store's connection on SQLite or PostgreSQL and settles its schema before anyone
 * uses it. open() sets up the driver and then takes one of two paths: a PostgreSQL counter only
 * reads the schema version, while the others migrate, grant rights (PostgreSQL only) and fill
 * missing stamps, in that order. Errors pass through fail() or failText() into one last message.
 * Prepared statements are cached per connection and must be dropped before it closes. On
 * PostgreSQL, root's work runs on a second connection with its own open and close.
 */
#include "storeconnection.h"

#include "storefunctions.h"

#include "passwordfile.h"
#include "receiptbook.h"
#include "stationpaths.h"
#include "storesql.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

using namespace StoreSql;

namespace {

// The migration that gave the store its identity.
constexpr int kIdentityVersion = 7;

} // namespace

// Copies the configuration and touches no database; nothing connects until open().
StoreConnection::StoreConnection(const StoreConfig &config, const QString &connectionName)
    : m_config(config), m_connectionName(connectionName)
{
}

// close() has to clear the cached statements before the name is removed: Qt's removeDatabase()
// expects that no query or handle still uses the connection. The members themselves are destroyed
// only after this body has run.
StoreConnection::~StoreConnection()
{
    closeSupervisor();
    close();
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

// The false keeps Qt from opening a closed connection on lookup. With the default, isOpen() would
// itself try to connect. A name that is not registered gives an invalid handle, which reports
// itself as not open.
QSqlDatabase StoreConnection::database() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

// Returns false in every case, so a caller can write "return fail(...)". Both texts go into one
// arg() call, so a "%1" inside the driver's message is not taken for a placeholder.
bool StoreConnection::fail(const QString &what, const QSqlError &error)
{
    m_lastError = QStringLiteral("%1: %2").arg(what, error.text());
    qWarning("record store: %s", qUtf8Printable(m_lastError));
    return false;
}

// For failures that have no QSqlError behind them. It returns nothing, so the caller returns its
// own failure value.
void StoreConnection::failText(const QString &text)
{
    m_lastError = text;
    qWarning("record store: %s", qUtf8Printable(text));
}

// May be called again to reconnect. A given password wins; the password file is read only when
// none is given. On failure the reason is in lastError(), and m_connected tells whether the
// database was reached at all.
bool StoreConnection::open(const QString &givenPassword)
{
    close();
    m_lastError.clear();
    // Stays false on a bad configuration, a missing driver or a failed connect, so isUnusable() is
    // true only when the database opened and a later step closed it again.
    m_connected = false;
    const QString &driver = m_config.driver;
    if (driver != QLatin1String("QSQLITE") && driver != QLatin1String("QPSQL")) {
        failText(QStringLiteral("no usable [records] configuration"));
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        failText(QStringLiteral("the Qt SQL driver %1 is missing (package %2)")
                     .arg(driver, isPostgres() ? QStringLiteral("libqt5sql5-psql")
                                               : QStringLiteral("libqt5sql5-sqlite")));
        return false;
    }
    // A registered connection keeps the driver it was added with, so another driver needs a new
    // registration. The handle made in the condition is gone before the removal runs.
    if (QSqlDatabase::contains(m_connectionName) && database().driverName() != driver)
        QSqlDatabase::removeDatabase(m_connectionName);
    QSqlDatabase db = QSqlDatabase::contains(m_connectionName)
                          ? database()
                          : QSqlDatabase::addDatabase(driver, m_connectionName);
    db.setConnectOptions(m_config.connectOptions());

    bool created = false;
    if (isPostgres()) {
        db.setHostName(m_config.driverHost());
        db.setPort(m_config.driverPort());
        db.setDatabaseName(m_config.database);
        db.setUserName(m_config.user);
        QString password = givenPassword;
        if (password.isEmpty() && !m_config.passwordFile.isEmpty()) {
            QString problem;
            if (!PasswordFile::read(m_config.passwordFile, &password, &problem)) {
                failText(problem);
                return false;
            }
        }
        db.setPassword(password);
    } else {
        // An empty name would give SQLite's private temporary database, which keeps nothing.
        if (m_config.sqliteFile.isEmpty()) {
            failText(QStringLiteral("no SQLite file named"));
            return false;
        }
        const QFileInfo file(m_config.sqliteFile);
        // SQLite creates a missing file but not the directories above it.
        QDir().mkpath(file.absolutePath());
        // Has to be asked before db.open(), which creates the file: afterwards it would exist
        // either way, and a new store would not get its mode.
        created = !file.exists();
        db.setDatabaseName(m_config.sqliteFile);
    }
    // The result is kept rather than tested at once, so that the password is cleared on success
    // and on failure alike.
    const bool opened = db.open();
    // Only libpq needs it, and only while connecting.
    db.setPassword(QString());
    if (!opened)
        return fail(QStringLiteral("cannot open the record store"), db.lastError());
    m_connected = true;
    if (created) {
        // SQLite makes the file 0644 less the creation mask; the station's group must write it too.
        StationPaths::active().setCreatedMode(m_config.sqliteFile);
    }
    m_outdated = false;
    m_report = MigrateReport();
    if (isPostgres()) {
        QSqlQuery query(db);
        // In PostgreSQL a time-out of 0 means none. The owner's migrations may run long but wait
        // only lockTimeoutMs for a lock. A counter is the reverse: no lock time-out of its own,
        // yet statement_timeout bounds the whole statement, its wait for locks included.
        const QStringList settings =
            m_config.owner
                ? QStringList{QStringLiteral("set statement_timeout = 0"),
                              QStringLiteral("set lock_timeout = %1").arg(m_config.lockTimeoutMs)}
                // A counter sets every setting its writes depend on: a default planted on its role
                // (read-only transactions, a lock time-out of a millisecond) changes nothing.
                : QStringList{QStringLiteral("set statement_timeout = %1").arg(m_config.statementTimeoutMs),
                              QStringLiteral("set lock_timeout = 0"),
                              QStringLiteral("set idle_in_transaction_session_timeout = 0"),
                              QStringLiteral("set default_transaction_read_only = off"),
                              QStringLiteral("set default_transaction_isolation = 'read committed'")};
        // client_min_messages comes last for both kinds of user, and silences notices such as
        // those that "if not exists" statements raise for things already there.
        for (const QString &setting :
             settings + QStringList{QStringLiteral("set client_min_messages = warning")}) {
            if (!query.exec(setting)) {
                fail(QStringLiteral("cannot set the time-outs"), query.lastError());
                close();
                return false;
            }
        }
    }
    // A counter never changes a shared schema: the owner migrates it with stationdb migrate.
    const bool done = isPostgres() && !m_config.owner
                          ? readVersion()
                          : migrate() && (!isPostgres() || grantCounter()) && fillMissing();
    // The chain above stops at the first step that fails, and that step has already set the last
    // error. An outdated schema is no failure here: readVersion() returns true for it and the
    // store stays open.
    if (!done) {
        close();
        return false;
    }
    // Needs m_report.to, which readVersion() or migrate() has just set. If the read fails, the
    // identity stays empty and the open still succeeds.
    readIdentity();
    // Counts successful opens only and is not reset, so a reconnect raises it and a failed attempt
    // does not.
    ++m_connections;
    return true;
}

void StoreConnection::readIdentity()
{
    m_storeIdentity.clear();
    // The table exists only from that migration on. With a store at version 6 the query is skipped
    // and the identity stays empty; at 7 it is read.
    if (m_report.to < kIdentityVersion)
        return;
    QSqlQuery query(database());
    if (query.exec(QStringLiteral(R"(select "id" from "StoreIdentity")")) && query.next())
        m_storeIdentity = query.value(0).toString();
    else
        fail(QStringLiteral("cannot read the store's identity"), query.lastError());
}

// One wording for both the log line of readVersion() and the error of refuseOutdated().
QString StoreConnection::outdatedText()
{
    return QStringLiteral("操作记录数据库需要升级，请联系管理员.");
}

// The counter's way in: it reads and changes nothing. If the program's latest version were 9, a
// store at 10 would be refused, one at 8 would open with m_outdated set, and one at 9 would open
// normally.
bool StoreConnection::readVersion()
{
    QSqlQuery query(database());
    int version = 0;
    if (query.exec(QStringLiteral(R"(select coalesce(max("version"), 0) from "SchemaVersion")")) &&
        query.next()) {
        version = query.value(0).toInt();
    } else if (query.lastError().nativeErrorCode() != QLatin1String("42P01")) {
        // 42P01: no such table, a store nobody migrated yet.
        return fail(QStringLiteral("cannot read the schema version"), query.lastError());
    }
    // Both ends are equal because nothing was migrated. A missing or empty version table counts as
    // version 0, which is older than any program with migrations.
    m_report.from = m_report.to = version;
    const int latest = RecordSchema::latestVersion();
    if (version > latest) {
        failText(QStringLiteral("the record store's schema is version %1, newer than this program's %2;"
                                " update the station")
                     .arg(version)
                     .arg(latest));
        return false;
    }
    if (version < latest) {
        m_outdated = true;
        qWarning().noquote() << "record store: schema version" << version << "older than" << latest << "-"
                             << outdatedText();
    }
    return true;
}

// To be asked before a write. True means refused, with the reason already in lastError(), so the
// caller must stop there.
bool StoreConnection::refuseOutdated()
{
    if (!m_outdated)
        return false;
    failText(outdatedText());
    return true;
}

// Runs in one transaction because StoreFunctions::grant() first revokes everything and then grants
// it again; other sessions go on seeing the old rights until the commit. An early return rolls
// back through the destructor of Transaction.
bool StoreConnection::grantCounter()
{
    QSqlDatabase db = database();
    Transaction transaction(db, true);
    if (!transaction.begun())
        return fail(QStringLiteral("cannot begin the grants"), transaction.error());
    QSqlQuery query(db);
    // Two owners granting at once would collide on the catalog's rows.
    query.prepare(QStringLiteral("select pg_advisory_xact_lock(?)"));
    // The same key as in migrate(), so grants also wait for a migration under way. The lock ends
    // with the transaction, by commit or rollback.
    query.addBindValue(kSchemaLock);
    if (!query.exec())
        return fail(QStringLiteral("cannot lock the schema"), query.lastError());
    query.finish();
    StoreFunctions::Roles roles;
    roles.group = m_config.counterGroup.isEmpty() ? StoreFunctions::kDefaultGroup : m_config.counterGroup;
    roles.supervisor =
        m_config.supervisorRole.isEmpty() ? StoreFunctions::kDefaultSupervisor : m_config.supervisorRole;
    // The counters' role of older set-ups, which every counter shared: now a member of the group.
    if (m_config.counterRole != m_config.user)
        roles.counter = m_config.counterRole;
    QString error;
    if (!StoreFunctions::grant(db, roles, &m_report.changes, &error)) {
        failText(QStringLiteral("cannot grant the counters' and the supervisor's rights: %1").arg(error));
        return false;
    }
    if (!transaction.commit())
        return fail(QStringLiteral("cannot commit the grants"), transaction.error());
    // Set after the commit, so the report names roles only for grants that took effect.
    m_report.counterRole = roles.counter;
    m_report.counterGroup = roles.group;
    m_report.supervisorRole = roles.supervisor;
    return true;
}

// Runs on SQLite and for the PostgreSQL owner. On PostgreSQL the ledger's triggers allow this one
// change to old rows: an empty optStamp gaining a value while all other columns stay as they were.
bool StoreConnection::fillMissing()
{
    QSqlDatabase db = database();
    QString error;
    Transaction transaction(db, isPostgres());
    if (!transaction.begun())
        return fail(QStringLiteral("cannot begin filling optStamp"), transaction.error());
    if (!RecordSchema::fillOptStamps(db, QTimeZone::systemTimeZone(), &m_report.stampsFilled,
                                     &m_report.stampsUnreadable, &error)) {
        failText(QStringLiteral("cannot fill optStamp: %1").arg(error));
        return false;
    }
    if (!transaction.commit())
        return fail(QStringLiteral("cannot commit filling optStamp"), transaction.error());
    if (m_report.stampsFilled > 0 || m_report.stampsUnreadable > 0)
        qInfo("record store: optStamp filled from optTime in %lld rows, %lld could not be read",
              m_report.stampsFilled, m_report.stampsUnreadable);
    // Comes after the commit: a failure here fails the open but keeps the stamps already filled.
    if (m_config.owner && !RecordSchema::findOddAmounts(db, &m_report.oddAmounts, &error)) {
        failText(QStringLiteral("cannot look for amounts that are not whole numbers: %1").arg(error));
        return false;
    }
    return true;
}

// A clock given in the configuration replaces the system's, here and so also in
// clockSkewSeconds().
QDateTime StoreConnection::stationNow() const
{
    return m_config.clock ? m_config.clock() : QDateTime::currentDateTimeUtc();
}

// Positive when the server is ahead. A server 2600 ms ahead gives 2.6, rounded to 3; one 400 ms
// behind gives 0. An empty result means SQLite, which has no server clock, or a failed query,
// which also sets lastError().
std::optional<qint64> StoreConnection::clockSkewSeconds()
{
    if (!isPostgres())
        return std::nullopt;
    QSqlQuery query(database());
    if (!query.exec(
            QStringLiteral("select cast(round(extract(epoch from clock_timestamp()) * 1000) as bigint)")) ||
        !query.next()) {
        fail(QStringLiteral("cannot read the server's clock"), query.lastError());
        return std::nullopt;
    }
    const qint64 serverMs = query.value(0).toLongLong();
    // Read after the answer has arrived, so the reply's travel time makes the server look slightly
    // behind.
    const qint64 stationMs = stationNow().toMSecsSinceEpoch();
    return qRound64(double(serverMs - stationMs) / 1000.0);
}

QString StoreConnection::supervisorName() const
{
    return m_connectionName + QStringLiteral("-supervisor");
}

// Falls back on the same default as grantCounter(), so the role that logs in is the one that was
// granted the rights.
QString StoreConnection::supervisorRole() const
{
    return m_config.supervisorRole.isEmpty() ? StoreFunctions::kDefaultSupervisor : m_config.supervisorRole;
}

// On SQLite there is nothing to open and the answer is true. An earlier supervisor connection is
// closed first, so a wrong password leaves none open.
bool StoreConnection::openSupervisor(const QString &password)
{
    if (!isPostgres())
        return true;
    closeSupervisor();
    QSqlDatabase db = QSqlDatabase::addDatabase(m_config.driver, supervisorName());
    db.setConnectOptions(m_config.connectOptions());
    db.setHostName(m_config.driverHost());
    db.setPort(m_config.driverPort());
    db.setDatabaseName(m_config.database);
    db.setUserName(supervisorRole());
    db.setPassword(password);
    const bool opened = db.open();
    // Held by libpq for this connection only, never by us.
    db.setPassword(QString());
    if (!opened)
        return fail(QStringLiteral("cannot open the supervisor's connection"), db.lastError());
    // A connection that refuses one of these settings is closed and reported as failed rather than
    // used with the role's own defaults.
    QSqlQuery query(db);
    for (const QString &setting :
         {QStringLiteral("set statement_timeout = %1").arg(m_config.statementTimeoutMs),
          QStringLiteral("set default_transaction_read_only = off"),
          QStringLiteral("set client_min_messages = warning")}) {
        if (!query.exec(setting)) {
            fail(QStringLiteral("cannot set up the supervisor's connection"), query.lastError());
            closeSupervisor();
            return false;
        }
    }
    return true;
}

bool StoreConnection::hasSupervisor() const
{
    return supervisorDatabase().isOpen();
}

// Spares callers the distinction: on SQLite, or when the store was opened as the supervisor role,
// this is the main connection. Otherwise it is the second one, which is not open until
// openSupervisor() succeeds.
QSqlDatabase StoreConnection::supervisorDatabase() const
{
    if (!isPostgres() || m_config.user == supervisorRole())
        return database();
    return QSqlDatabase::database(supervisorName(), false);
}

// The temporary handle ends with its statement, before the name is removed.
void StoreConnection::closeSupervisor()
{
    if (!QSqlDatabase::contains(supervisorName()))
        return;
    QSqlDatabase::database(supervisorName(), false).close();
    QSqlDatabase::removeDatabase(supervisorName());
}

// Leaves the name registered for the next open(), and keeps m_connected and the last error, which
// isUnusable() and callers still read. Pointers handed out by statement() are invalid afterwards.
void StoreConnection::close()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    // Before the connection goes: on PostgreSQL each statement is deallocated on it.
    m_statements.clear();
    QSqlDatabase db = database();
    if (db.isOpen())
        db.close();
}

// The map owns the query; the pointer stays valid until close(). The key is the exact text, so two
// uses of the same SQL share one query and must not overlap: the second would replace the first
// one's result.
QSqlQuery *StoreConnection::statement(const QString &sql)
{
    const auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return &found->second;
    QSqlQuery query(database());
    // A failed prepare is not kept, so the next call tries again.
    if (!query.prepare(sql)) {
        fail(QStringLiteral("cannot prepare a statement"), query.lastError());
        return nullptr;
    }
    return &m_statements.emplace(sql, query).first->second;
}
bool StoreConnection::isOpen() const
{
    return database().isOpen();
}

// isOpen() only knows the driver's state; this makes the server answer, which shows a connection
// that broke since.
bool StoreConnection::ping()
{
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("select 1")) && query.next())
        return true;
    return fail(QStringLiteral("the record store does not answer"), query.lastError());
}

// open() clears it. Later calls that succeed leave the previous message standing, so read it only
// after a failure.
QString StoreConnection::lastError() const
{
    return m_lastError;
}

// Takes one migration per transaction and reads the version afresh each time, under a lock. A
// second program starting at once waits and then finds the work done. With latest 7 and a store at
// 5, two turns apply 6 and 7, and a third sees 7 and ends.
bool StoreConnection::migrate()
{
    QSqlDatabase db = database();
    const int latest = RecordSchema::latestVersion();
    bool first = true;
    for (;;) {
        Transaction transaction(db, isPostgres());
        if (!transaction.begun())
            return fail(QStringLiteral("cannot begin the schema check"), transaction.error());
        QSqlQuery query(db);
        // The lock belongs to the transaction, so each turn takes it again. SQLite needs none:
        // "begin immediate" already holds its write lock.
        if (isPostgres()) {
            query.prepare(QStringLiteral("select pg_advisory_xact_lock(?)"));
            query.addBindValue(kSchemaLock);
            if (!query.exec())
                return fail(QStringLiteral("cannot lock the schema"), query.lastError());
        }
        if (!query.exec(QString::fromLatin1(RecordSchema::kCreateVersionTable)))
            return fail(QStringLiteral("cannot create table SchemaVersion"), query.lastError());
        if (!query.exec(QStringLiteral(R"(select coalesce(max("version"), 0) from "SchemaVersion")")) ||
            !query.next())
            return fail(QStringLiteral("cannot read the schema version"), query.lastError());
        const int version = query.value(0).toInt();
        query.finish();
        // Only the first turn knows where the store stood; "to" follows along with every turn.
        if (first)
            m_report.from = version;
        first = false;
        m_report.to = version;
        if (version > latest) {
            failText(QStringLiteral("the record store's schema is version %1, newer than this program's %2;"
                                    " update the station")
                         .arg(version)
                         .arg(latest));
            return false;
        }
        if (version == latest)
            return transaction.commit() ||
                   fail(QStringLiteral("cannot end the schema check"), transaction.error());

        // Indexed by the current version: the entry at index 5 must carry the store from 5 to 6.
        // The row recorded below has to raise the maximum, or the next turn would run the same
        // migration again.
        const Migration &migration = RecordSchema::migrations().at(version);
        for (const QString &statement : migration.statements(isPostgres())) {
            if (!query.exec(statement))
                return fail(QStringLiteral("schema migration %1 failed").arg(migration.version),
                            query.lastError());
        }
        QString afterError;
        // Sees the statements' changes, since it runs in their transaction, and its failure undoes
        // them too.
        if (migration.after && !migration.after(db, &afterError)) {
            failText(QStringLiteral("schema migration %1 failed: %2").arg(migration.version).arg(afterError));
            return false;
        }
        // Written in the same transaction as the changes, so a store never shows a version whose
        // changes were rolled back.
        query.prepare(QStringLiteral(R"(insert into "SchemaVersion"("version", "applied") values(?, ?))"));
        query.addBindValue(migration.version);
        query.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        if (!query.exec())
            return fail(QStringLiteral("cannot record schema migration %1").arg(migration.version),
                        query.lastError());
        if (!transaction.commit())
            return fail(QStringLiteral("cannot commit schema migration %1").arg(migration.version),
                        transaction.error());
        qDebug("record store: schema migration %d done", migration.version);
    }
}

// Asks the database each time and leaves the report alone. 0 means an empty version table; -1
// means the query failed, which here includes a missing table.
int StoreConnection::schemaVersion()
{
    QSqlQuery query(database());
    if (query.exec(QStringLiteral(R"(select coalesce(max("version"), 0) from "SchemaVersion")")) &&
        query.next())
        return query.value(0).toInt();
    fail(QStringLiteral("cannot read the schema version"), query.lastError());
    return -1;
}
