/*
 * Reports in the log where records go and whether that store can be reached. logAtStart() reads
 * the configuration, logs describe() at once and hands tryConnect() to a pool thread, so the
 * second line can appear later, among other messages. For SQLite the probe only looks at the file;
 * for PostgreSQL it opens a connection of its own and asks the server about itself. The
 * configuration is passed by value or const reference, so the two threads share no changing state
 * except the atomic probe counter.
 */
#include "storeprobe.h"

#include "recorddatabase.h"

#include <QAtomicInt>
#include <QDebug>
#include <QFileInfo>
#include <QSqlQuery>
#include <QThreadPool>

#include <unistd.h>

namespace StoreProbe {

QString describe(const StoreConfig &config)
{
    if (!config.isPostgres())
        return QStringLiteral("record store: SQLite, file %1").arg(config.sqliteFile);
    QStringList parts = {QStringLiteral("PostgreSQL")};
    parts << QStringLiteral("host %1").arg(config.host.isEmpty() ? QStringLiteral("(libpq's default)")
                                                                 : config.host);
    // A list of ports takes precedence over the single port; with neither set, the line names no
    // port at all.
    if (!config.ports.isEmpty()) {
        QStringList ports;
        for (int port : config.ports)
            ports << QString::number(port);
        parts << QStringLiteral("ports %1").arg(ports.join(QLatin1Char(',')));
    } else if (config.port > 0) {
        parts << QStringLiteral("port %1").arg(config.port);
    }
    if (!config.service.isEmpty())
        parts << QStringLiteral("service %1").arg(config.service);
    parts << QStringLiteral("database %1").arg(config.database) << QStringLiteral("role %1").arg(config.user);
    if (!config.sslmode.isEmpty())
        parts << QStringLiteral("sslmode %1").arg(config.sslmode);
    if (!config.sslRootCert.isEmpty())
        parts << QStringLiteral("sslrootcert %1").arg(config.sslRootCert);
    // Only the source of the password is named, the file's path or libpq, so the line can go into
    // the log.
    parts << (config.passwordFile.isEmpty() ? QStringLiteral("password from libpq")
                                            : QStringLiteral("password from %1").arg(config.passwordFile));
    parts << QStringLiteral("counter %1").arg(config.station);
    return QStringLiteral("record store: ") + parts.join(QStringLiteral(", "));
}

QString tryConnect(const StoreConfig &config)
{
    if (!config.isPostgres()) {
        // Opening would create or upgrade the file before the station holds its lock.
        const QByteArray file = QFile::encodeName(config.sqliteFile);
        // Existence is tested first because access() also fails for a missing file, and a first
        // start would then read as a permission problem.
        if (!QFileInfo::exists(config.sqliteFile))
            return QStringLiteral("record store: %1 does not exist yet; the station creates it")
                .arg(config.sqliteFile);
        if (::access(file.constData(), R_OK | W_OK) != 0)
            return QStringLiteral("record store: cannot write %1 as this user").arg(config.sqliteFile);
        return QStringLiteral("record store: %1 is there and writable").arg(config.sqliteFile);
    }
    // Probes may run in several pool threads at once; the atomic counter still gives each its own
    // name: store-probe-0, store-probe-1 and so on. Relaxed order is enough, as nothing else
    // depends on the number.
    static QAtomicInt next;
    RecordDatabase store(config, QStringLiteral("store-probe-%1").arg(next.fetchAndAddRelaxed(1)));
    if (!store.open())
        return QStringLiteral("record store: cannot connect: %1").arg(store.lastError());
    QSqlQuery query(store.connection());
    QString where = QStringLiteral("a server");
    // Over a Unix socket both the server address and its port are null: coalesce() replaces the
    // address, and the port falls back to config.port below. If the query fails, the connection is
    // still reported, to "a server".
    if (query.exec(QStringLiteral("select coalesce(host(inet_server_addr()), 'the Unix socket'), "
                                  "inet_server_port(), pg_is_in_recovery()")) &&
        query.next()) {
        where = QStringLiteral("%1 port %2%3")
                    .arg(query.value(0).toString(),
                         query.value(1).isNull() ? QString::number(config.port) : query.value(1).toString())
                    .arg(query.value(2).toBool() ? QStringLiteral(" (a standby: no writes)") : QString());
    }
    query.finish();
    return QStringLiteral("record store: connected as %1 to %2, schema version %3%4")
        .arg(config.user, where)
        .arg(store.migrateReport().to)
        .arg(store.isOutdated() ? QStringLiteral(" (older than the program's: no writes)") : QString());
}

void logAtStart(const QString &userConfigFile, const QString &sqliteFile)
{
    QString problem;
    const StoreConfig config = StoreConfig::read(userConfigFile, sqliteFile, &problem);
    // With a configuration problem neither describe() nor the probe runs, so no connection is
    // tried with half-read settings.
    if (!problem.isEmpty()) {
        qInfo().noquote() << "record store: not opened:" << problem;
        return;
    }
    qInfo().noquote() << describe(config);
    // The lambda holds its own copy of config, because this function returns while the probe may
    // still be waiting for the server.
    QThreadPool::globalInstance()->start([config] { qInfo().noquote() << tryConnect(config); });
}

} // namespace StoreProbe
