#ifndef INSTALLATION_H
#define INSTALLATION_H

#include <QByteArray>
#include <QString>

// The installation's secrets (root password digest, the two accounts' mix values and the
// default seed key) live in installation.ini, written by the build; StationPaths says where.
// The station only reads it.
class Installation
{
public:
    // StationPaths::active().installationFile(), unless a path override is set.
    static QString defaultPath();
    // Tests point the station at an installation file of their own; an empty path clears it.
    static void setPathOverride(const QString &path);

    // A missing, unreadable or incomplete file gives an invalid installation and a warning
    // naming the file.
    static Installation load(const QString &path = defaultPath());

    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }

    // Derives the candidate's digest with the stored salt and iteration count and compares it
    // with the stored one.
    bool checkRootPassword(const QString &password) const;
    QString adminMix() const { return m_adminMix; }
    QString guestMix() const { return m_guestMix; }
    // The UTF-8 bytes of the configured value, not yet cut or padded to 16 bytes.
    QByteArray defaultSeedKey() const { return m_defaultSeedKey; }

private:
    bool m_valid = false;
    QString m_path;
    QByteArray m_rootSalt;
    int m_rootIterations = 0;
    QByteArray m_rootDigest; // 32 raw bytes
    QString m_adminMix;
    QString m_guestMix;
    QByteArray m_defaultSeedKey;
};

#endif // INSTALLATION_H
