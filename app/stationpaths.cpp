/*
 * Decides where the station's files are and how wide their permissions may be. An installation.ini
 * beside the program selects the in-place layout, where one folder serves for configuration and
 * state; otherwise the system folders set at build time apply. active() makes this choice once and
 * keeps it until setActive or clearActive changes it. At start-up main sets the creation mask,
 * then looks for unreadable files, then narrows those that exist.
 */
#include "stationpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString kInstallationName = QStringLiteral("installation.ini");

QMutex &activeMutex()
{
    static QMutex mutex;
    return mutex;
}

// Empty until active() or setActive() fills it. Use it only while holding activeMutex, as messages
// from other threads also ask for the log path.
std::optional<StationPaths> &activePaths()
{
    static std::optional<StationPaths> paths;
    return paths;
}

QString joined(const QString &dir, const char *name)
{
    return QDir(dir).filePath(QString::fromLatin1(name));
}

} // namespace

StationPaths StationPaths::resolve(const QString &programDir, const QString &systemConfigDir,
                                   const QString &installedStateDir)
{
    // isFile() is false for a folder of that name, which therefore does not select the in-place
    // layout.
    if (QFileInfo(QDir(programDir).filePath(kInstallationName)).isFile())
        return inPlace(programDir);
    return installed(systemConfigDir, installedStateDir);
}

StationPaths StationPaths::inPlace(const QString &programDir)
{
    StationPaths paths;
    paths.m_layout = InPlace;
    paths.m_configDir = programDir;
    paths.m_stateDir = programDir;
    return paths;
}

StationPaths StationPaths::installed(const QString &systemConfigDir, const QString &stateDir)
{
    StationPaths paths;
    paths.m_layout = Installed;
    paths.m_configDir = systemConfigDir;
    paths.m_stateDir = stateDir;
    return paths;
}

QString StationPaths::builtSystemConfigDir()
{
    return QStringLiteral(STATION_SYSTEM_CONFIG_DIR);
}

QString StationPaths::builtStateDir()
{
    return QStringLiteral(STATION_STATE_DIR);
}

StationPaths StationPaths::active()
{
    QMutexLocker locker(&activeMutex());
    // applicationDirPath() needs the application object, so the first call has to come after main
    // has created it, unless setActive has already supplied the paths.
    if (!activePaths())
        activePaths() =
            resolve(QCoreApplication::applicationDirPath(), builtSystemConfigDir(), builtStateDir());
    // The copy is made while the lock is still held, so a later setActive does not change what
    // this caller got.
    return *activePaths();
}

void StationPaths::setActive(const StationPaths &paths)
{
    QMutexLocker locker(&activeMutex());
    activePaths() = paths;
}

void StationPaths::clearActive()
{
    QMutexLocker locker(&activeMutex());
    activePaths().reset();
}

QString StationPaths::installationFile() const
{
    return QDir(m_configDir).filePath(kInstallationName);
}

QString StationPaths::userConfigFile() const
{
    return joined(m_stateDir, "userconfig.ini");
}

QString StationPaths::logFile() const
{
    return joined(m_stateDir, "log.txt");
}

QString StationPaths::windowStateFile() const
{
    return joined(m_stateDir, "windowstate.ini");
}

QString StationPaths::databaseDir() const
{
    return joined(m_stateDir, "db");
}

int StationPaths::fileMode() const
{
    // In place the files belong to one user; installed, the station's group shares them and needs
    // to write too.
    return m_layout == InPlace ? 0600 : 0660;
}

int StationPaths::folderMode() const
{
    // The leading 2 is the set-group-ID bit: on Linux, files created in the folder get the
    // folder's group instead of their creator's.
    return m_layout == InPlace ? 0700 : 02770;
}

// The mask names the bits to take away: 007 turns a requested 0666 into 0660, 077 turns it into
// 0600. It works only on files created later, so main calls this before the log handler can create
// log.txt.
void StationPaths::applyCreationMask() const
{
#ifdef Q_OS_UNIX
    ::umask(m_layout == InPlace ? 077 : 007);
#endif
}

void StationPaths::narrowExisting() const
{
    // In place the state folder is the program's own folder, which is not the station's to change.
    if (m_layout == Installed) {
        if (!QFileInfo(m_stateDir).isDir())
            qWarning("state folder %s is missing: the station can keep no settings, log or records;"
                     " reinstall the package",
                     qUtf8Printable(QDir::toNativeSeparators(m_stateDir)));
        // With the folder missing, narrow() stops at lstat without a second message. The same
        // holds for files below that do not exist yet.
        narrow(m_stateDir);
    }
    narrow(logFile());
    narrow(userConfigFile());
    narrow(windowStateFile());
    narrow(databaseDir());
    narrow(QDir(databaseDir()).filePath(QStringLiteral("database.db")));
}

QStringList StationPaths::unreadableConfigFiles() const
{
    QStringList refused;
#ifdef Q_OS_UNIX
    // Opened, not asked with access(): the station reads with its effective user and groups.
    for (const QString &path : {installationFile(), userConfigFile()}) {
        // Only a refused permission is collected. A missing file fails with ENOENT and is left
        // out, since userconfig.ini may be absent and Installation::load reports its own file.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        else if (errno == EACCES || errno == EPERM)
            refused << path;
    }
#endif
    return refused;
}

bool StationPaths::narrow(const QString &path) const
{
#ifdef Q_OS_UNIX
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    // lstat looks at a link itself. Links are left alone because chmod would follow them and
    // change the target.
    if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    const int allowed = S_ISDIR(st.st_mode) ? folderMode() : fileMode();
    const int mode = int(st.st_mode) & 07777;
    // Only surplus bits matter: 0640 where 0660 is allowed has none and stays, it is not widened.
    if ((mode & ~allowed) == 0)
        return true;
    // Takes bits away and adds none: a file at 0644 with 0660 allowed becomes 0640, a folder at
    // 0755 with 02770 allowed becomes 0750.
    const int narrowed = mode & allowed;
    if (::chmod(native.constData(), mode_t(narrowed)) != 0) {
        qWarning("%s allows more than the station's files may (%04o); it could not be narrowed",
                 qUtf8Printable(QDir::toNativeSeparators(path)), unsigned(mode));
        return false;
    }
    qWarning("narrowed the permissions of %s from %04o to %04o",
             qUtf8Printable(QDir::toNativeSeparators(path)), unsigned(mode), unsigned(narrowed));
    return true;
#else
    Q_UNUSED(path);
    return true;
#endif
}

bool StationPaths::setCreatedMode(const QString &path) const
{
#ifdef Q_OS_UNIX
    // Unlike narrow(), this sets the exact mode, so it can also add bits that a stricter mask
    // removed at creation.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(fileMode())) == 0;
#else
    Q_UNUSED(path);
    return true;
#endif
}
