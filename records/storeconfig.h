#ifndef STORECONFIG_H
#define STORECONFIG_H

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// [records] of userconfig.ini: which store this counter writes to. A password never stands in the
// INI file: it comes from password_file, or from libpq's own ways (a service, PGPASSFILE, a client
// certificate).
struct StoreConfig
{
    QString driver = QStringLiteral("QSQLITE"); // or QPSQL
    QString sqliteFile;                         // QSQLITE: db/database.db in the station's state
    QString host;               // QPSQL: a host name, an address or a socket folder; or several: "db1,db2"
    int port = 0;               // 0: libpq's default; one port for every host
    QList<int> ports;           // several ports: one per host, in the hosts' order
    QString targetSessionAttrs; // libpq's target_session_attrs; several hosts: read-write unless set
    QString database;
    QString user;
    QString sslmode;      // empty: verify-full for a TCP host, libpq's default for a socket folder
    QString sslRootCert;  // the certificate authority that signed the server's certificate
    QString passwordFile; // a file holding only the password, readable by its owner and group only
    QString service;      // a pg_service.conf entry
    QString station;      // this counter's name; default: the host name
    QString backupFolder; // [backup] folder: the daily copies of an SQLite store; empty: backup/ beside it
    // PostgreSQL: this counter's receipts of what the store committed for it (receipts.db beside
    // userconfig.ini); empty: none kept. SQLite keeps none: they would sit beside the store itself.
    QString receiptsFile;
    int connectTimeoutSeconds = 5;
    int statementTimeoutMs = 5000;
    // PostgreSQL: connect as the schema's owner (stationdb), which creates and upgrades the schema,
    // grants counterRole what a counter needs and fills what is missing. A counter (false) only reads
    // the schema's version. Owner statements have no time-out but wait at most lockTimeoutMs for a
    // lock, so counters are not queued behind a migration for long.
    bool owner = false;
    QString counterRole;
    // PostgreSQL: the group role every counter's own role is a member of, and root's supervisor role
    // (counter_group and supervisor in [records]); empty: the defaults.
    QString counterGroup;
    QString supervisorRole;
    int lockTimeoutMs = 10000;
    // The owner's proof of the server: over a socket, the system user it must run as (libpq's
    // requirepeer); over TCP, libpq's channel_binding (require: SCRAM bound to the TLS session).
    QString requirePeer;
    QString channelBinding;
    // [cards] check: each read of an issued card against the store's ledger and sightings. Off where
    // counters keep separate SQLite files, which would see each other's recharges as forgeries.
    bool cardCheck = true;
    // The station's clock; the machine's when empty. Tests move it.
    std::function<QDateTime()> clock;

    // Reads [records] from the INI file; sqliteFile is the default file for QSQLITE. problem gets one
    // line for the log and the operator when the section cannot be used as it stands (an unknown
    // driver, a password file others may read); the config returned then opens nothing.
    static StoreConfig read(const QString &iniPath, const QString &defaultSqliteFile, QString *problem);

    bool isPostgres() const { return driver == QLatin1String("QPSQL"); }
    QStringList hosts() const;
    // Host and port lists go to libpq through the connect options, as QSqlDatabase takes one port:
    // then the driver itself gets no host and no port.
    bool hasHostList() const;
    QString driverHost() const;
    int driverPort() const;
    // The libpq connection options (connect_timeout, keepalives, tcp_user_timeout, sslmode, service,
    // host lists), as QSqlDatabase::setConnectOptions takes them.
    QString connectOptions() const;
};

#endif // STORECONFIG_H
