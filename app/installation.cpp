/*
 * Loads root's digest, the account mixes and the seed key from one INI file, all or nothing.
 * load() copies the values into the object and marks it valid only after they have passed the
 * tests; otherwise the caller gets an object that holds just the path. checkRootPassword refuses
 * everything on such an object. The default path is the process-wide override if one is set, else
 * that of the active station paths.
 */
#include "installation.h"

#include "inifile.h"
#include "rootdigest.h"
#include "securecompare.h"
#include "stationpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

QString &pathOverride()
{
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static QString path;
    return path;
}

} // namespace

QString Installation::defaultPath()
{
    if (!pathOverride().isEmpty())
        return pathOverride();
    return StationPaths::active().installationFile();
}

void Installation::setPathOverride(const QString &path)
{
    pathOverride() = path;
}

Installation Installation::load(const QString &path)
{
    Installation inst;
    inst.m_path = path;

    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        qWarning("installation file %s is missing or unreadable: no account can log in",
                 qUtf8Printable(QDir::toNativeSeparators(info.absoluteFilePath())));
        return inst;
    }
    if (!iniFileIsSafe(path))
        return inst;

    QSettings settings(path, QSettings::IniFormat);
    useUtf8(settings);
    const QString salt = iniText(settings.value(QStringLiteral("root/salt")));
    bool countOk = false;
    const int iterations = iniText(settings.value(QStringLiteral("root/pbkdf2_iterations"))).toInt(&countOk);
    const QString digestHex = iniText(settings.value(QStringLiteral("root/password_pbkdf2_sha256")));
    // fromHex skips characters that are not hex digits, so 66 characters with two blanks would
    // also give 32 bytes. The test below therefore checks the text's length, 64, as well as the
    // byte count.
    const QByteArray digest = QByteArray::fromHex(digestHex.toLatin1());
    const QString adminMix = iniText(settings.value(QStringLiteral("accounts/admin_mix")));
    const QString guestMix = iniText(settings.value(QStringLiteral("accounts/guest_mix")));
    const QString seedKey = iniText(settings.value(QStringLiteral("card/default_seed_key")));

    if (settings.status() != QSettings::NoError || salt.isEmpty() || !countOk || iterations <= 0 ||
        digestHex.size() != 2 * kRootDigestSize || digest.size() != kRootDigestSize || adminMix.isEmpty() || guestMix.isEmpty() || seedKey.isEmpty()) {
        qWarning("installation file %s is incomplete: no account can log in",
                 qUtf8Printable(QDir::toNativeSeparators(info.absoluteFilePath())));
        return inst;
    }

    // The salt is used as the bytes of its text, not decoded from hex. RootPassword::store derives
    // with the same text, so both must change together.
    inst.m_rootSalt = salt.toUtf8();
    inst.m_rootIterations = iterations;
    inst.m_rootDigest = digest;
    inst.m_adminMix = adminMix;
    inst.m_guestMix = guestMix;
    inst.m_defaultSeedKey = seedKey.toUtf8();
    inst.m_valid = true;
    return inst;
}

bool Installation::checkRootPassword(const QString &password) const
{
    if (!m_valid)
        return false;
    const QByteArray candidate = rootPasswordDigest(password.toUtf8(), m_rootSalt, m_rootIterations);
    // An empty candidate is how rootPasswordDigest reports a failed derivation; it counts as a
    // wrong password.
    return !candidate.isEmpty() && constantTimeEquals(candidate, m_rootDigest);
}
