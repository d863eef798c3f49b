/*
 * Tells whether root still has the public password and replaces root's digest in the installation
 * file. store() notes the file's owner and mode, settles the iteration count, derives a digest
 * with a new salt, rewrites the text and swaps the file in, then puts owner and mode back. They
 * must be noted before the swap, which puts a new file in the old one's place. The test for the
 * public password goes through checkRootPassword, the same check a root login uses.
 */
#include "rootpassword.h"

#include "installation.h"
#include "rootdigest.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

#ifndef STATION_PUBLIC_ROOT_PASSWORD
#error "STATION_PUBLIC_ROOT_PASSWORD: the demo's root password, from cmake/demo-root-password"
#endif

namespace RootPassword {

namespace {

// Must stay a multiple of 4, because newSalt fills whole 32-bit words: 16 bytes are 4 words and
// become 32 hex characters.
constexpr int kSaltBytes = 16;

QByteArray newSalt()
{
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), kSaltBytes / 4);
    return salt.toHex();
}

} // namespace

QString publicDefault()
{
    return QStringLiteral(STATION_PUBLIC_ROOT_PASSWORD);
}

bool isPublicDefault(const Installation &installation)
{
    return installation.checkRootPassword(publicDefault());
}

bool refusesToStart(StationPaths::Layout layout, const Installation &installation)
{
    // The layout is tested first, so a station run in place skips the slow derivation.
    return layout == StationPaths::Installed && isPublicDefault(installation);
}

QString refusalText()
{
    return QStringLiteral("root账户仍在使用公开的默认密码，请管理员先运行 setpassword root 设置新密码.");
}

bool store(const QString &installationFile, const QString &password, QString *problem)
{
    QFile file(installationFile);
    struct stat before
    {
    };
    if (!file.open(QIODevice::ReadOnly) ||
        ::stat(QFile::encodeName(installationFile).constData(), &before) != 0) {
        *problem = QStringLiteral("cannot read %1").arg(installationFile);
        return false;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();

    // The file is written by hand and by the build; only the [root] section's lines change.
    int iterations = kDefaultRootIterations;
    // This first pass only looks for the count, since the digest needs it before any line is
    // written. A count of 800000 is kept; 1000, or text that toInt turns into 0, gives way to
    // 600000.
    QByteArray section;
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('['))
            section = trimmed;
        else if (section == "[root]" && trimmed.startsWith("pbkdf2_iterations="))
            iterations = qMax(iterations, trimmed.mid(int(qstrlen("pbkdf2_iterations="))).toInt());
    }
    const QByteArray salt = newSalt();
    // The salt's hex text itself goes into the derivation, just as Installation::load later reads
    // it from the file.
    const QByteArray digest = rootPasswordDigest(password.toUtf8(), salt, iterations).toHex();
    if (digest.isEmpty()) {
        *problem = QStringLiteral("the key derivation failed");
        return false;
    }
    QList<QByteArray> written;
    bool inRoot = false;
    bool rootSeen = false;
    const auto rootLines = [&] {
        written << "salt=" + salt << "pbkdf2_iterations=" + QByteArray::number(iterations)
                << "password_pbkdf2_sha256=" + digest;
    };
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            inRoot = trimmed == "[root]";
            written << line;
            // The new lines go right behind the header; the old ones met later in this section are
            // skipped.
            if (inRoot) {
                rootSeen = true;
                rootLines();
            }
            continue;
        }
        if (inRoot && (trimmed.startsWith("salt=") || trimmed.startsWith("pbkdf2_iterations=") ||
                       trimmed.startsWith("password_pbkdf2_sha256=")))
            continue;
        // Lines are compared trimmed but written as they were, so indentation and a trailing CR
        // survive.
        written << line;
    }
    if (!rootSeen) {
        // Each prepend goes in front of the one before, so the order here is reversed: the file
        // will start with [root], salt, count, digest and an empty line.
        written.prepend(QByteArray());
        written.prepend("password_pbkdf2_sha256=" + digest);
        written.prepend("pbkdf2_iterations=" + QByteArray::number(iterations));
        written.prepend("salt=" + salt);
        written.prepend("[root]");
    }

    // QSaveFile writes a temporary file and renames it over the target in commit(), so a failed
    // write leaves the old file whole.
    QSaveFile out(installationFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(written.join('\n')) < 0 || !out.commit()) {
        *problem = QStringLiteral("cannot write %1: %2").arg(installationFile, out.errorString());
        return false;
    }
    // The new file is the writer's; the station's group must still read it, and nobody else.
    const QByteArray native = QFile::encodeName(installationFile);
    // An ordinary user may lack the right to change the owner, so a failure here is an error only
    // when running as root.
    if (::chown(native.constData(), before.st_uid, before.st_gid) != 0 && ::geteuid() == 0) {
        *problem = QStringLiteral("cannot give %1 back its owner and group").arg(installationFile);
        return false;
    }
    // Follows chown, which may clear the set-user-ID and set-group-ID bits. The mask drops the
    // file type from st_mode: 0100640 becomes 0640.
    if (::chmod(native.constData(), before.st_mode & 07777) != 0) {
        *problem = QStringLiteral("cannot give %1 back its mode").arg(installationFile);
        return false;
    }
    return true;
}

} // namespace RootPassword
