/*
 * Turns the [records] settings of the INI file into a StoreConfig, and a StoreConfig into the
 * host, port and option string that QSqlDatabase hands to the driver. read() starts from the
 * defaults and checks each value as it goes; a setting it cannot use ends in a config with an
 * empty driver. The accessors below work on the finished fields: hosts() splits the host list,
 * hasHostList() decides who carries it, and driverHost(), driverPort() and connectOptions() must
 * agree on that decision, or host and port would be passed twice or not at all.
 */
#include "recorddatabase.h"

#include "inifile.h"
#include "passwordfile.h"
#include "receiptbook.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>

namespace {

// A connection that stops answering is given up within about half a minute, not the system's hours.
constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveCount = 3;
// In milliseconds, unlike the keepalive values. Keepalives cover an idle connection, 10 + 3 × 5 =
// 25 seconds until it is given up; this one covers sent data that stays unacknowledged.
constexpr int kTcpUserTimeoutMs = 15000;

// What libpq 14 and later take; read-write is the one a station that writes needs.
const QStringList kSessionAttrs = {QStringLiteral("any"),       QStringLiteral("read-write"),
                                   QStringLiteral("read-only"), QStringLiteral("primary"),
                                   QStringLiteral("standby"),   QStringLiteral("prefer-standby")};

const QStringList kSslModes = {QStringLiteral("disable"),   QStringLiteral("allow"),
                               QStringLiteral("prefer"),    QStringLiteral("require"),
                               QStringLiteral("verify-ca"), QStringLiteral("verify-full")};

// A libpq connection value, quoted when it needs it.
QString conninfoValue(const QString &value)
{
    // An empty value falls through to the quoting, since libpq needs '' to see an empty value.
    if (!value.isEmpty() && !value.contains(QLatin1Char(' ')) && !value.contains(QLatin1Char('\'')) &&
        !value.contains(QLatin1Char('\\')))
        return value;
    QString quoted = value;
    // Backslashes go first: it's becomes it\'s. In the other order the backslash put before the
    // quote would itself be doubled, and the quote would end the value early.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Relative file names are meant beside the INI file, not in whatever folder the station started in.
QString besideIni(const QString &iniPath, const QString &path)
{
    // An empty path stays empty, so that an unset key still reads as unset; joined to the folder
    // it would name the folder itself.
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QFileInfo(iniPath).absoluteDir().filePath(path);
}

// The server shows other characters as '?'; a ';' would split Qt's option list.
QString applicationName(const QString &station)
{
    const QString name = QStringLiteral("cardstation");
    // One unsuitable character drops the whole station name, leaving plain "cardstation".
    for (const QChar c : station) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == QLatin1Char(';'))
            return name;
    }
    return station.isEmpty() ? name : name + QLatin1Char(' ') + station;
}

StoreConfig refused(const QString &text, QString *problem)
{
    qWarning("record store: %s", qUtf8Printable(text));
    if (problem)
        *problem = text;
    // A fresh StoreConfig has QSQLITE as its driver, so the driver must be cleared, or a refused
    // configuration would still name a usable store.
    StoreConfig config;
    config.driver.clear();
    return config;
}

} // namespace

StoreConfig StoreConfig::read(const QString &iniPath, const QString &defaultSqliteFile, QString *problem)
{
    if (problem)
        problem->clear();
    StoreConfig config;
    config.sqliteFile = defaultSqliteFile;
    config.station = QSysInfo::machineHostName();
    // Comes before QSettings, so a refused file is never parsed.
    if (!iniFileIsSafe(iniPath))
        return refused(QStringLiteral("配置文件无法使用，操作记录数据库未打开：%1")
                           .arg(QDir::toNativeSeparators(iniPath)),
                       problem);

    QSettings ini(iniPath, QSettings::IniFormat);
    useUtf8(ini);
    ini.beginGroup(QStringLiteral("records"));
    const auto text = [&ini](const char *key) { return iniText(ini.value(QLatin1String(key))).trimmed(); };

    // The driver is matched in any case; without one the default QSQLITE stays. The message quotes
    // the text as it was written.
    const QString driver = text("driver").toUpper();
    if (driver == QLatin1String("QPSQL"))
        config.driver = driver;
    else if (!driver.isEmpty() && driver != QLatin1String("QSQLITE"))
        return refused(
            QStringLiteral("操作记录数据库类型未知：%1（应为 QSQLITE 或 QPSQL）").arg(text("driver")),
            problem);

    config.host = text("host");
    config.database = text("database");
    config.user = text("user");
    config.service = text("service");
    config.sslmode = text("sslmode").toLower();
    config.sslRootCert = besideIni(iniPath, text("sslrootcert"));
    config.passwordFile = besideIni(iniPath, text("password_file"));
    if (!text("station").isEmpty())
        config.station = text("station");
    // Needs config.host to be set already, because hosts() splits it. Either one port serves every
    // host or there is one per host: db1,db2 takes 5432 or 5432,5433, but not three ports. An
    // empty entry, as in "5432,", fails toInt() and is refused.
    if (!text("port").isEmpty()) {
        const QStringList ports = text("port").split(QLatin1Char(','));
        const int hosts = qMax(1, config.hosts().size());
        if (ports.size() != 1 && ports.size() != hosts)
            return refused(QStringLiteral("操作记录数据库端口无效：%1").arg(text("port")), problem);
        for (const QString &port : ports) {
            bool ok = false;
            const int number = port.trimmed().toInt(&ok);
            if (!ok || number < 1 || number > 65535)
                return refused(QStringLiteral("操作记录数据库端口无效：%1").arg(text("port")), problem);
            config.ports << number;
        }
        // A single port moves to port and leaves ports empty. Left in the list, it would make
        // hasHostList() true for a lone host.
        if (config.ports.size() == 1)
            config.port = config.ports.takeFirst();
    }
    // Catches a gap such as "db1,,db2", which libpq would take as its default host.
    for (const QString &host : config.hosts()) {
        if (host.isEmpty())
            return refused(QStringLiteral("操作记录数据库主机无效：%1").arg(text("host")), problem);
    }
    config.counterGroup = text("counter_group");
    config.supervisorRole = text("supervisor");
    config.targetSessionAttrs = text("target_session_attrs").toLower();
    if (!config.targetSessionAttrs.isEmpty() && !kSessionAttrs.contains(config.targetSessionAttrs))
        return refused(
            QStringLiteral("操作记录数据库 target_session_attrs 无效：%1").arg(text("target_session_attrs")),
            problem);
    if (!config.sslmode.isEmpty() && !kSslModes.contains(config.sslmode))
        return refused(QStringLiteral("操作记录数据库 sslmode 无效：%1").arg(text("sslmode")), problem);
    // Qt hands the options to libpq with ';' turned into blanks, which would split such a value.
    for (const QString &value : {config.service, config.sslRootCert, config.host}) {
        // The other texts from the file that reach the options need no such test: sslmode and
        // target_session_attrs are matched against fixed lists, ports are numbers, and
        // applicationName() filters the station.
        if (value.contains(QLatin1Char(';')))
            return refused(QStringLiteral("操作记录数据库设置含有分号：%1").arg(value), problem);
    }
    // The group must be closed before the next keys, or "backup/folder" would be looked up as
    // "records/backup/folder".
    ini.endGroup();
    if (config.isPostgres())
        config.receiptsFile =
            QFileInfo(iniPath).absoluteDir().filePath(QLatin1String(ReceiptBook::kFileName));
    config.backupFolder = besideIni(iniPath, iniText(ini.value(QStringLiteral("backup/folder"))).trimmed());
    static const QStringList off = {QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"),
                                    QStringLiteral("off")};
    // Only these four words, in any case, turn the check off; any other text, a misspelt one
    // included, leaves it on.
    config.cardCheck = !off.contains(iniText(ini.value(QStringLiteral("cards/check"))).trimmed().toLower());
    ini.beginGroup(QStringLiteral("records"));
    if (ini.contains(QStringLiteral("password")))
        qWarning("record store: the password key in [records] of %s is ignored: a password belongs in"
                 " password_file, readable by its owner and group only",
                 qUtf8Printable(QDir::toNativeSeparators(iniPath)));
    if (config.isPostgres() && !config.passwordFile.isEmpty()) {
        // Unlike refused(), this keeps the other settings and clears only the driver.
        const QString refusal = PasswordFile::refusal(config.passwordFile);
        if (!refusal.isEmpty()) {
            if (problem)
                *problem = refusal;
            config.driver.clear();
            return config;
        }
    }
    return config;
}

QStringList StoreConfig::hosts() const
{
    // Splitting an empty string gives one empty entry, which read() would refuse as an invalid
    // host.
    if (host.isEmpty())
        return {};
    QStringList names = host.split(QLatin1Char(','));
    for (QString &name : names)
        name = name.trimmed();
    return names;
}

bool StoreConfig::hasHostList() const
{
    // After read(), a filled ports list implies several hosts; the second test covers configs
    // filled in by other code.
    return hosts().size() > 1 || !ports.isEmpty();
}

QString StoreConfig::driverHost() const
{
    return hasHostList() ? QString() : host;
}

int StoreConfig::driverPort() const
{
    // -1 is QSqlDatabase's mark for an unset port, which leaves the choice to libpq.
    return hasHostList() || port <= 0 ? -1 : port;
}

QString StoreConfig::connectOptions() const
{
    // For SQLite the statement time-out serves as the wait for a locked database.
    if (!isPostgres())
        return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(statementTimeoutMs);
    QStringList options = {
        QStringLiteral("connect_timeout=%1").arg(connectTimeoutSeconds),
        QStringLiteral("keepalives=1"),
        QStringLiteral("keepalives_idle=%1").arg(kKeepaliveIdleSeconds),
        QStringLiteral("keepalives_interval=%1").arg(kKeepaliveIntervalSeconds),
        QStringLiteral("keepalives_count=%1").arg(kKeepaliveCount),
        QStringLiteral("tcp_user_timeout=%1").arg(kTcpUserTimeoutMs),
    };
    const QStringList names = hosts();
    if (hasHostList()) {
        options << QStringLiteral("host=%1").arg(conninfoValue(names.join(QLatin1Char(','))));
        QStringList numbers;
        for (int number : ports)
            numbers << QString::number(number);
        // driverPort() gives -1 for a host list, so the shared port has to travel here: "db1, db2"
        // with 5432 gives host=db1,db2;port=5432, and libpq uses that port for both.
        if (numbers.isEmpty() && port > 0)
            numbers << QString::number(port);
        if (!numbers.isEmpty())
            options << QStringLiteral("port=%1").arg(numbers.join(QLatin1Char(',')));
    }
    // With several servers, only the primary takes the writes; a standby would refuse each one.
    const QString attrs =
        targetSessionAttrs.isEmpty() && names.size() > 1 ? QStringLiteral("read-write") : targetSessionAttrs;
    if (!attrs.isEmpty())
        options << QStringLiteral("target_session_attrs=%1").arg(attrs);
    // libpq on its own tries TLS and then carries on in clear text; over a socket it uses no TLS.
    const bool socketFolders =
        !names.isEmpty() && std::all_of(names.cbegin(), names.cend(), [](const QString &name) {
            return name.startsWith(QLatin1Char('/'));
        });
    if (!sslmode.isEmpty())
        options << QStringLiteral("sslmode=%1").arg(sslmode);
    else if (!socketFolders)
        options << QStringLiteral("sslmode=verify-full");
    // Without this option, the verifying modes look for libpq's own root certificate file and fail
    // the connection if there is none.
    if (!sslRootCert.isEmpty())
        options << QStringLiteral("sslrootcert=%1").arg(conninfoValue(sslRootCert));
    // read() fills neither this nor requirePeer; they appear only when the config's user has set
    // them.
    if (!channelBinding.isEmpty())
        options << QStringLiteral("channel_binding=%1").arg(conninfoValue(channelBinding));
    if (!requirePeer.isEmpty())
        options << QStringLiteral("requirepeer=%1").arg(conninfoValue(requirePeer));
    if (!service.isEmpty())
        options << QStringLiteral("service=%1").arg(conninfoValue(service));
    // A station name brings a blank with it, so the value goes out quoted: 'cardstation Desk 3'.
    options << QStringLiteral("application_name=%1").arg(conninfoValue(applicationName(station)));
    return options.join(QLatin1Char(';'));
}
