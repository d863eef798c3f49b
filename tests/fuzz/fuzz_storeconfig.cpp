// [records] of userconfig.ini as any bytes: the host and port lists and every other value must
// give either a refusal or connect options that libpq reads as the values given, one option per
// ';' (Qt splits the list there), host and port lists of the same length.

#include "fuzzcheck.h"
#include "recorddatabase.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString folder()
{
    static QString path;
    if (!path.isEmpty())
        return path;
    const bool inMemory = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    QDir base(inMemory ? QStringLiteral("/dev/shm") : QDir::tempPath());
    path = base.filePath(QStringLiteral("fuzz_storeconfig-%1").arg(QCoreApplication::applicationPid()));
    FUZZ_CHECK(QDir().mkpath(path));
    return path;
}

void removeFolder()
{
    QDir(folder()).removeRecursively();
}

// A libpq keyword=value; the value quoted ('...', with \' and \\) or bare up to a blank.
bool readOption(const QString &option, QString *key, QString *value)
{
    const int equals = option.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return false;
    *key = option.left(equals);
    const QString rest = option.mid(equals + 1);
    if (!rest.startsWith(QLatin1Char('\''))) {
        *value = rest;
        return !rest.contains(QLatin1Char(' ')) && !rest.contains(QLatin1Char('\\'));
    }
    value->clear();
    for (int i = 1; i < rest.size(); ++i) {
        const QChar c = rest.at(i);
        if (c == QLatin1Char('\\') && i + 1 < rest.size()) {
            *value += rest.at(++i);
        } else if (c == QLatin1Char('\'')) {
            return i == rest.size() - 1;
        } else {
            *value += c;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    silenceDiagnostics();
    new QCoreApplication(*argc, *argv);
    folder();
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One file for every input, each with its own time stamp, as the settings layer keeps parsed
    // files by path and tells a rewrite by size and time stamp.
    static qint64 serial = 0;
    const QString path = QDir(folder()).filePath(QStringLiteral("userconfig.ini"));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write("[records]\n") == 10);
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
        FUZZ_CHECK(file.setFileTime(QDateTime::fromSecsSinceEpoch(++serial, Qt::UTC),
                                    QFileDevice::FileModificationTime));
    }
    QString problem;
    const StoreConfig config = StoreConfig::read(path, QStringLiteral("/nonexistent/database.db"), &problem);
    if (config.driver.isEmpty()) {
        FUZZ_CHECK(!problem.isEmpty());
        return 0;
    }
    FUZZ_CHECK(problem.isEmpty());
    const QStringList hosts = config.hosts();
    for (const QString &host : hosts)
        FUZZ_CHECK(!host.isEmpty() && !host.contains(QLatin1Char(';')));
    FUZZ_CHECK(config.ports.isEmpty() || config.ports.size() == hosts.size());
    for (int port : config.ports)
        FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(config.port >= 0 && config.port <= 65535);

    QStringList keys;
    QString hostValue;
    QString portValue;
    for (const QString &option : config.connectOptions().split(QLatin1Char(';'))) {
        QString key;
        QString value;
        FUZZ_CHECK(readOption(option, &key, &value));
        FUZZ_CHECK(!keys.contains(key));
        keys << key;
        if (key == QLatin1String("host"))
            hostValue = value;
        else if (key == QLatin1String("port"))
            portValue = value;
        else if (key == QLatin1String("service"))
            FUZZ_CHECK(value == config.service);
        else if (key == QLatin1String("sslrootcert"))
            FUZZ_CHECK(value == config.sslRootCert);
    }
    if (config.isPostgres() && config.hasHostList()) {
        FUZZ_CHECK(hostValue.split(QLatin1Char(',')) == hosts);
        if (!portValue.isEmpty())
            FUZZ_CHECK(portValue.split(QLatin1Char(',')).size() ==
                       (config.ports.isEmpty() ? 1 : hosts.size()));
    } else {
        FUZZ_CHECK(hostValue.isEmpty() && portValue.isEmpty());
    }
    return 0;
}
