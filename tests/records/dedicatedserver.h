#ifndef DEDICATEDSERVER_H
#define DEDICATEDSERVER_H

// A PostgreSQL server of one test's own, started by tools/pgtest.sh in a folder of its own, for the
// tests that stop and start their server: the shared test server must stay up for the other suites.
// Stopped and removed with the object, with its standby if it has one.

#include "storefixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#ifndef PGTEST_SCRIPT
#error "PGTEST_SCRIPT names tools/pgtest.sh"
#endif

class DedicatedServer
{
public:
    static constexpr int kScriptWaitMs = 120000;
    // Unix sockets only, each in its own folder: the port keeps two servers apart only in their names.
    static constexpr int kFirstPort = 56000;
    static constexpr int kPorts = 4000;

    DedicatedServer() = default;
    ~DedicatedServer()
    {
        if (!folder.isEmpty())
            script({QStringLiteral("stop"), folder});
    }
    DedicatedServer(const DedicatedServer &) = delete;
    DedicatedServer &operator=(const DedicatedServer &) = delete;

    bool start(QString *problem)
    {
        QString output;
        const int port = kFirstPort + int(QCoreApplication::applicationPid() % kPorts);
        if (!script({QStringLiteral("start")}, &output, port)) {
            *problem = QStringLiteral("tools/pgtest.sh start failed: ") + output;
            return false;
        }
        const QMap<QString, QString> values = exports(output);
        folder = values.value(QStringLiteral("STATION_PGTEST_DIR"));
        server.host = values.value(QStringLiteral("STATION_PGTEST_HOST"));
        server.port = values.value(QStringLiteral("STATION_PGTEST_PORT")).toInt();
        server.user = values.value(QStringLiteral("STATION_PGTEST_USER"));
        server.passwordFile = values.value(QStringLiteral("STATION_PGTEST_PASSWORD_FILE"));
        server.owner = values.value(QStringLiteral("STATION_PGTEST_OWNER"));
        server.ownerPasswordFile = values.value(QStringLiteral("STATION_PGTEST_OWNER_PASSWORD_FILE"));
        if (folder.isEmpty() || server.host.isEmpty() || server.port == 0) {
            *problem = QStringLiteral("tools/pgtest.sh start printed no server: ") + output;
            return false;
        }
        return true;
    }

    const PgTestServer &testServer() const { return server; }

    // TLS on 127.0.0.1 at the server's port, with a certificate for name from an authority of its
    // own; *rootCert gets the authority's certificate.
    bool enableTls(const QString &name, QString *rootCert, QString *problem)
    {
        QString output;
        if (!script({QStringLiteral("tls"), folder, name}, &output)) {
            *problem = QStringLiteral("tools/pgtest.sh tls failed: ") + output;
            return false;
        }
        *rootCert = exports(output).value(QStringLiteral("STATION_PGTEST_TLS_ROOTCERT"));
        return !rootCert->isEmpty();
    }

    // Stops the server as a restart of the service would, keeping its data.
    bool halt() { return script({QStringLiteral("halt"), folder}); }
    bool resume() { return script({QStringLiteral("resume"), folder}); }

    // ---- a streaming standby of it (tools/pgtest.sh standby), stopped with it ----------------------
    bool startStandby(bool synchronous, QString *problem)
    {
        QString output;
        if (!script({QStringLiteral("standby"), folder,
                     synchronous ? QStringLiteral("sync") : QStringLiteral("async")},
                    &output)) {
            *problem = QStringLiteral("tools/pgtest.sh standby failed: ") + output;
            return false;
        }
        const QMap<QString, QString> values = exports(output);
        standby = server;
        standby.host = values.value(QStringLiteral("STATION_PGTEST_STANDBY_HOST"));
        standby.port = values.value(QStringLiteral("STATION_PGTEST_STANDBY_PORT")).toInt();
        if (standby.host.isEmpty() || standby.port == 0) {
            *problem = QStringLiteral("tools/pgtest.sh standby printed no standby: ") + output;
            return false;
        }
        return true;
    }
    const PgTestServer &standbyServer() const { return standby; }
    // A store on the primary, reached as a station lists both servers: whichever takes writes.
    StoreConfig bothServers(const StoreConfig &onPrimary) const
    {
        StoreConfig config = onPrimary;
        config.host = server.host + QLatin1Char(',') + standby.host;
        config.port = 0;
        config.ports = {server.port, standby.port};
        config.targetSessionAttrs = QStringLiteral("read-write");
        return config;
    }
    StoreConfig onStandby(const StoreConfig &onPrimary) const
    {
        StoreConfig config = onPrimary;
        config.host = standby.host;
        config.port = standby.port;
        config.ports.clear();
        config.targetSessionAttrs.clear();
        return config;
    }
    // The standby's WAL receiver cut: it gets no more commits, and keeps what it has replayed.
    bool detachStandby() { return script({QStringLiteral("detach"), folder}); }
    // pg_ctl stop -m immediate on the primary.
    bool crash() { return script({QStringLiteral("crash"), folder}); }
    bool promote() { return script({QStringLiteral("promote"), folder}); }

private:
    // The script prints the shell lines the tests would eval.
    static QMap<QString, QString> exports(const QString &output)
    {
        const QRegularExpression exported(QStringLiteral("^export (STATION_PGTEST_\\w+)=(.*)$"),
                                          QRegularExpression::MultilineOption);
        QMap<QString, QString> values;
        for (auto match = exported.globalMatch(output); match.hasNext();) {
            const auto found = match.next();
            values.insert(found.captured(1), found.captured(2).trimmed());
        }
        return values;
    }

    static bool script(const QStringList &arguments, QString *output = nullptr, int port = 0)
    {
        QProcess process;
        if (port > 0) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("STATION_PGTEST_PORT"), QString::number(port));
            process.setProcessEnvironment(environment);
        }
        process.start(QStringLiteral(PGTEST_SCRIPT), arguments);
        const bool finished = process.waitForFinished(kScriptWaitMs);
        if (output)
            *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString folder;
    PgTestServer server;
    PgTestServer standby;
};

#endif // DEDICATEDSERVER_H
