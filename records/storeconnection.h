#ifndef STORECONNECTION_H
#define STORECONNECTION_H

// The record store's one database connection and its schema, shared by the classes that read and
// write the store on the store thread.

#include "recordschema.h"
#include "storeconfig.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <map>
#include <optional>

class ReceiptBook;

class StoreConnection
{
public:
    // What opening the store as its owner did.
    struct MigrateReport
    {
        int from = 0;
        int to = 0;
        QString counterRole;    // a shared counters' role of older set-ups, made a member of the group
        QString counterGroup;   // PostgreSQL: what every counter's role holds; empty on SQLite
        QString supervisorRole; // PostgreSQL: root's role
        QStringList changes;    // what the grants changed, and objects the owner did not make
        qint64 stampsFilled = 0;
        qint64 stampsUnreadable = 0;
        RecordSchema::OddAmounts oddAmounts;
    };

    // connectionName: unique per instance and thread.
    StoreConnection(const StoreConfig &config, const QString &connectionName);
    ~StoreConnection();
    StoreConnection(const StoreConnection &) = delete;
    StoreConnection &operator=(const StoreConnection &) = delete;

    bool open(const QString &password = QString());
    void close();
    bool isOpen() const;
    // The last open() reached the database but could not create or check its schema.
    bool isUnusable() const { return m_connected && !isOpen(); }
    bool ping();
    QString lastError() const;
    const StoreConfig &config() const { return m_config; }
    bool isPostgres() const { return m_config.isPostgres(); }
    int schemaVersion();
    bool isOutdated() const { return m_outdated; }
    static QString outdatedText();
    const MigrateReport &migrateReport() const { return m_report; }
    std::optional<qint64> clockSkewSeconds();
    QDateTime stationNow() const;
    QString storeIdentity() const { return m_storeIdentity; }
    int connections() const { return m_connections; }
    ReceiptBook *receiptBook() const { return m_receipts; }
    void setReceiptBook(ReceiptBook *book) { m_receipts = book; }

    QSqlDatabase database() const;
    // PostgreSQL: root's decisions and the audit run as the supervisor role, on a connection of their
    // own opened with the password root types; a store opened as that role is its own. SQLite: the
    // one connection.
    bool openSupervisor(const QString &password);
    bool hasSupervisor() const;
    QSqlDatabase supervisorDatabase() const;
    void closeSupervisor();
    QString supervisorRole() const;
    // On an outdated schema: lastError() says so, and the caller writes nothing.
    bool refuseOutdated();
    bool fail(const QString &what, const QSqlError &error);
    void failText(const QString &text);
    // sql prepared once on this connection and kept until it closes; null when it cannot be prepared.
    // On PostgreSQL a query prepared anew costs two round trips more (PREPARE, then DEALLOCATE).
    QSqlQuery *statement(const QString &sql);

private:
    QString supervisorName() const;
    bool migrate();
    bool readVersion();
    bool grantCounter();
    bool fillMissing();
    void readIdentity();

    StoreConfig m_config;
    QString m_connectionName;
    QString m_lastError;
    bool m_connected = false; // the last open() reached the database, whatever became of the schema
    bool m_outdated = false;
    MigrateReport m_report;
    QString m_storeIdentity;
    int m_connections = 0;
    ReceiptBook *m_receipts = nullptr;
    std::map<QString, QSqlQuery> m_statements; // statement(); a node's address stays put
};

// A statement of StoreConnection::statement() in use, finished when the use ends: SQLite would
// otherwise keep a read lock until its next use.
class Reused
{
public:
    explicit Reused(QSqlQuery *query) : query(query) {}
    ~Reused()
    {
        if (query)
            query->finish();
    }
    Reused(const Reused &) = delete;
    Reused &operator=(const Reused &) = delete;

    bool prepared() const { return query != nullptr; }
    QSqlQuery &operator*() const { return *query; }

private:
    QSqlQuery *query;
};

// One transaction on the connection, rolled back unless committed. SQLite takes its write lock at
// the start, so a check and the write that depends on it see the same data, and two connections
// never deadlock upgrading their locks.
class Transaction
{
public:
    Transaction(QSqlDatabase db, bool postgres) : db(db)
    {
        QSqlQuery query(db);
        active = query.exec(postgres ? QStringLiteral("begin") : QStringLiteral("begin immediate"));
        if (!active)
            failure = query.lastError();
    }
    ~Transaction()
    {
        if (active)
            QSqlQuery(db).exec(QStringLiteral("rollback"));
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    bool begun() const { return active; }
    const QSqlError &error() const { return failure; }
    bool commit()
    {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("commit"))) {
            failure = query.lastError();
            return false;
        }
        active = false;
        return true;
    }

private:
    QSqlDatabase db;
    bool active = false;
    QSqlError failure;
};

#endif // STORECONNECTION_H
