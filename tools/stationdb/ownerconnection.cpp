#include "ownerconnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace OwnerConnection {

namespace {

// Links followed from a settings file before giving up on it.
constexpr int kMaxLinks = 8;

const QString kWhy = QStringLiteral(
    "; the owner's password is used only with a settings file that root alone can change (--config "
    "FILE), a service (--service NAME) or the environment (PGHOST)");

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// The folder and every folder above it: each owned by root or by us, none writable by others, except
// that a sticky folder above (/tmp) keeps others from renaming what they do not own.
QString folderRefusal(const QString &subject, const QString &folder)
{
    QString path = QDir::cleanPath(folder);
    bool immediate = true;
    while (true) {
        struct stat st
        {
        };
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return QStringLiteral("refusing %1: cannot read its folder %2").arg(subject, path);
        if (!trustedOwner(st.st_uid))
            return QStringLiteral("refusing %1: its folder %2 belongs to %3, not to root")
                .arg(subject, path, userName(st.st_uid));
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (immediate || (st.st_mode & S_ISVTX) == 0))
            return QStringLiteral("refusing %1: its folder %2 may be written by its group or others")
                .arg(subject, path);
        if (path == QLatin1String("/"))
            return QString();
        path = QFileInfo(path).path();
        immediate = false;
    }
}

// The folders that decide what a path names: those it is written with, and those it resolves to.
QString pathRefusal(const QString &subject, const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    QString refusal = folderRefusal(subject, folder);
    if (refusal.isEmpty()) {
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (!real.isEmpty() && real != folder)
            refusal = folderRefusal(subject, real);
    }
    return refusal;
}

struct ServiceEntry
{
    bool found = false;
    QString file;
    QString host;
    QString hostaddr;
    QString sslmode;
};

// The first section called name in a pg_service.conf, read as libpq reads it.
bool readService(const QString &file, const QString &name, ServiceEntry *entry)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inside = false;
    while (!in.atEnd()) {
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (inside)
                break;
            inside = line == QLatin1Char('[') + name + QLatin1Char(']');
            continue;
        }
        if (!inside)
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        const QString value = equals < 0 ? QString() : line.mid(equals + 1).trimmed();
        if (key == QLatin1String("host"))
            entry->host = value;
        else if (key == QLatin1String("hostaddr"))
            entry->hostaddr = value;
        else if (key == QLatin1String("sslmode"))
            entry->sslmode = value;
    }
    if (inside)
        entry->found = true;
    return inside;
}

// libpq's order: PGSERVICEFILE or ~/.pg_service.conf, then pg_service.conf in PGSYSCONFDIR or the
// folder libpq was built with.
ServiceEntry findService(const QString &name, const QProcessEnvironment &environment)
{
    QString own = environment.value(QStringLiteral("PGSERVICEFILE"));
    if (own.isEmpty() && !environment.value(QStringLiteral("HOME")).isEmpty())
        own = QDir(environment.value(QStringLiteral("HOME"))).filePath(QStringLiteral(".pg_service.conf"));
    const QString systemFolder =
        environment.value(QStringLiteral("PGSYSCONFDIR"), QStringLiteral("/etc/postgresql-common"));
    for (const QString &file : {own, QDir(systemFolder).filePath(QStringLiteral("pg_service.conf"))}) {
        ServiceEntry entry;
        entry.file = file;
        if (!file.isEmpty() && readService(file, name, &entry))
            return entry;
    }
    return ServiceEntry();
}

bool isSocketFolder(const QString &host)
{
    return host.startsWith(QLatin1Char('/')) || host.startsWith(QLatin1Char('@'));
}

std::optional<StoreConfig> refuse(QString *refusal, const QString &text)
{
    *refusal = text;
    return std::nullopt;
}

} // namespace

QString fileRefusal(const QString &path)
{
    QString current = QFileInfo(path).absoluteFilePath();
    QString subject = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        const QString refusal = pathRefusal(subject, current);
        if (!refusal.isEmpty())
            return refusal + kWhy;
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            return QStringLiteral("refusing %1: no such file").arg(subject);
        if (S_ISLNK(st.st_mode)) {
            const QString target = QFile::symLinkTarget(current);
            if (target.isEmpty())
                return QStringLiteral("refusing %1: a link that leads nowhere").arg(subject);
            current = target;
            subject = QStringLiteral("%1 (a link to %2)").arg(path, current);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("refusing %1: not a file").arg(subject);
        if (!trustedOwner(st.st_uid))
            return QStringLiteral("refusing %1: it belongs to %2, not to root")
                       .arg(subject, userName(st.st_uid)) +
                   kWhy;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return QStringLiteral("refusing %1: its group or others may write it").arg(subject) + kWhy;
        return QString();
    }
    return QStringLiteral("refusing %1: too many links").arg(path);
}

std::optional<StoreConfig> harden(StoreConfig config, const QString &serverUser,
                                  const QProcessEnvironment &environment, QString *refusal)
{
    refusal->clear();
    const QString serviceName =
        config.service.isEmpty() ? environment.value(QStringLiteral("PGSERVICE")) : config.service;
    ServiceEntry service;
    if (!serviceName.isEmpty()) {
        service = findService(serviceName, environment);
        if (!service.found)
            return refuse(refusal, QStringLiteral("no service %1 in pg_service.conf").arg(serviceName));
        const QString unsafe = fileRefusal(service.file);
        if (!unsafe.isEmpty())
            return refuse(refusal, unsafe);
    }
    // An address from a service or PGHOSTADDR only says where to reach the host: verify-full still
    // checks the certificate against the host's name, and channel binding ties the password to it.
    if (config.host.isEmpty())
        config.host = service.host;
    if (config.host.isEmpty())
        config.host = environment.value(QStringLiteral("PGHOST"));
    if (config.host.isEmpty())
        config.host = kDefaultSocketFolder;
    if (config.host.contains(QLatin1Char(';')))
        return refuse(refusal, QStringLiteral("the host contains a semicolon: %1").arg(config.host));

    const QStringList hosts = config.hosts();
    const auto sockets = std::count_if(hosts.cbegin(), hosts.cend(), isSocketFolder);
    if (sockets == hosts.size()) {
        // A server process of another user on that socket is refused by libpq before it sends anything.
        static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
        if (!plainName.match(serverUser).hasMatch())
            return refuse(refusal, QStringLiteral("over a Unix socket the owner connects only to a server "
                                                  "running as the user named with --server-user (default "
                                                  "postgres), not \"%1\"")
                                       .arg(serverUser));
        config.requirePeer = serverUser;
        // libpq uses no TLS on a socket; the peer's user is the proof there.
        config.sslmode.clear();
        config.channelBinding.clear();
        return config;
    }
    if (sockets > 0)
        return refuse(refusal,
                      QStringLiteral("the owner connects over TCP or over a Unix socket, not both: %1")
                          .arg(config.host));
    const QString verifyFull = QStringLiteral("verify-full");
    for (const QString &asked :
         {config.sslmode, service.sslmode, environment.value(QStringLiteral("PGSSLMODE"))}) {
        if (!asked.isEmpty() && asked != verifyFull)
            return refuse(refusal,
                          QStringLiteral("the owner connects over TCP only with sslmode=verify-full, "
                                         "not sslmode=%1")
                              .arg(asked));
    }
    config.sslmode = verifyFull;
    // SCRAM bound to the TLS session: libpq answers no plain-text or MD5 password request.
    config.channelBinding = QStringLiteral("require");
    config.requirePeer.clear();
    return config;
}

} // namespace OwnerConnection
