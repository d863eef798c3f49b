#ifndef INSTALLATIONFIXTURE_H
#define INSTALLATIONFIXTURE_H

// Made-up installation secrets for tests, written in the layout the build gives installation.ini.

#include "installation.h"
#include "rootdigest.h"
#include "stationpaths.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

struct InstallationValues
{
    QString salt = QStringLiteral("5a1t0f7e57");
    // Few on purpose: the station uses the count the file gives, and tests must stay quick.
    int iterations = 1000;
    QString rootPassword = QStringLiteral("root-pw-for-tests");
    QString adminMix = QStringLiteral("mix-admin-77");
    QString guestMix = QStringLiteral("mix-guest-13");
    QString defaultSeedKey = QStringLiteral("seed-for-tests");
};

inline QByteArray installationText(const InstallationValues &v)
{
    const QByteArray digest = rootPasswordDigest(v.rootPassword.toUtf8(), v.salt.toUtf8(), v.iterations).toHex();
    return "[root]\nsalt=" + v.salt.toUtf8() + "\npbkdf2_iterations=" + QByteArray::number(v.iterations) +
           "\npassword_pbkdf2_sha256=" + digest +
           "\n\n[accounts]\nadmin_mix=" + v.adminMix.toUtf8() + "\nguest_mix=" + v.guestMix.toUtf8() +
           "\n\n[card]\ndefault_seed_key=" + v.defaultSeedKey.toUtf8() + "\n";
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeInstallation(const QString &path, const InstallationValues &v = InstallationValues())
{
    return writeFile(path, installationText(v));
}

// Makes dir the working directory and the station's folder, run in place, with a made-up
// installation file in it.
inline bool enterInstalledDir(const QTemporaryDir &dir, const InstallationValues &v = InstallationValues())
{
    const QString installation = dir.filePath(QStringLiteral("installation.ini"));
    if (!dir.isValid() || !QDir::setCurrent(dir.path()) || !writeInstallation(installation, v))
        return false;
    StationPaths::setActive(StationPaths::inPlace(dir.path()));
    Installation::setPathOverride(installation);
    return true;
}

#endif // INSTALLATIONFIXTURE_H
