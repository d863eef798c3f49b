/*
 * Checks a typed name and password against the station's files and stores new passwords for admin
 * and guest. A login turns the name into an account number, then tests root against the
 * installation file's derived digest and the other two against digests in userconfig.ini, built
 * with a mix value from the installation file. A save builds its digest with the same function and
 * mix, so the next login computes the same text. It works on loginAccount, so a login must have
 * set that first.
 */
#include "accounts.h"

#include "inifile.h"
#include "installation.h"
#include "securecompare.h"
#include "stationpaths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSettings>

int loginAccount = AccountNone;

const char *const builtInAccounts[kBuiltInAccountCount] = {"root", "admin", "guest"};

namespace {

const QString kAdminKey = QStringLiteral("admin_key");
const QString kGuestKey = QStringLiteral("guest_key");

QString mixFor(int account, const Installation &installation)
{
    return account == AccountAdmin ? installation.adminMix() : installation.guestMix();
}

} // namespace

QString accountDigest(const QString &name, const QString &password, const QString &builtIn)
{
    // The order of the parts and the encoding belong to the stored form: after a change to either,
    // the digests already in userconfig.ini would no longer match.
    const QByteArray text = (name + password + builtIn).toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

int checkLogin(const QString &accountName, const QString &password)
{
    int account = AccountNone;
    for (int i = 0; i < kBuiltInAccountCount; ++i) {
        if (accountName == QLatin1String(builtInAccounts[i])) {
            // For "guest" i is 2, which gives 3, AccountGuest. The comparison is case-sensitive,
            // so "Admin" matches nothing.
            account = i + 1;
            break;
        }
    }
    if (account == AccountNone)
        return AccountNone;

    const Installation installation = Installation::load();
    if (!installation.isValid())
        return AccountNone;

    if (account == AccountRoot) {
        // Root's password is kept only as a salted digest; a wrong one can never match the
        // admin or guest digest, whose text starts with another name.
        return installation.checkRootPassword(password) ? AccountRoot : AccountNone;
    }

    const QByteArray digest = accountDigest(accountName, password, mixFor(account, installation)).toLatin1();
    const QString configPath = StationPaths::active().userConfigFile();
    if (!iniFileIsSafe(configPath))
        return AccountNone;
    QSettings config(configPath, QSettings::IniFormat);
    useUtf8(config);
    // The key whose text matches decides the number returned. A missing key reads as empty text,
    // which differs in length from the 32-character digest and so cannot match.
    if (constantTimeEquals(digest, iniText(config.value(kAdminKey)).toLatin1()))
        return AccountAdmin;
    if (constantTimeEquals(digest, iniText(config.value(kGuestKey)).toLatin1()))
        return AccountGuest;
    return AccountNone;
}

bool saveLoginPassword(const QString &newPassword)
{
    if (loginAccount != AccountAdmin && loginAccount != AccountGuest)
        return true;
    const Installation installation = Installation::load();
    if (!installation.isValid())
        return false;

    // Undoes the plus 1 of checkLogin: AccountAdmin, 2, gives index 1, "admin". The test at the
    // top keeps AccountNone from becoming index -1.
    const QString name = QLatin1String(builtInAccounts[loginAccount - 1]);
    const QString digest = accountDigest(name, newPassword, mixFor(loginAccount, installation));
    const QString key = loginAccount == AccountAdmin ? kAdminKey : kGuestKey;

    const QString configPath = StationPaths::active().userConfigFile();
    if (!iniFileIsSafe(configPath))
        return false;
    {
        QSettings config(configPath, QSettings::IniFormat);
        useUtf8(config);
        config.setValue(key, digest);
        // Writes now rather than at some later time, so that status() can already tell of a
        // failure.
        config.sync();
        if (config.status() != QSettings::NoError) {
            qWarning("could not write %s: the old password stays in force", qUtf8Printable(configPath));
            return false;
        }
    }
    // Only what is on disk counts: that is what the next login reads. (Another settings object
    // would not do: Qt shares one cache per file within the process.)
    QFile written(configPath);
    // The digest is made of hex digits, which the INI format stores unescaped, so a plain byte
    // search finds it.
    if (!written.open(QIODevice::ReadOnly) || !written.readAll().contains(digest.toLatin1())) {
        qWarning("could not write %s: the old password stays in force", qUtf8Printable(configPath));
        return false;
    }
    return true;
}
