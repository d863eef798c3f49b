#ifndef STATIONPATHS_H
#define STATIONPATHS_H

#include <QString>
#include <QStringList>

// Where the station's files live. One rule decides the layout: an installation.ini beside the
// program means the station runs in place, with every file beside the program; otherwise it is
// installed, with installation.ini in the system configuration folder and the station's state
// (userconfig.ini, log.txt, windowstate.ini, db/) in one machine-wide folder. The state is the
// station's, not the logged-in user's: the seed key, the records and the journal belong to it.
class StationPaths
{
public:
    enum Layout
    {
        InPlace,
        Installed
    };

    // The rule itself, for the given program folder and the installed layout's two folders.
    static StationPaths resolve(const QString &programDir, const QString &systemConfigDir,
                                const QString &installedStateDir);
    static StationPaths inPlace(const QString &programDir);
    static StationPaths installed(const QString &systemConfigDir, const QString &stateDir);

    // The folders the build computed from its install prefix.
    static QString builtSystemConfigDir();
    static QString builtStateDir();

    // The paths of this process: the rule applied to the program's folder on first use, unless
    // set (tests point the station at folders of their own).
    static StationPaths active();
    static void setActive(const StationPaths &paths);
    static void clearActive();

    Layout layout() const { return m_layout; }
    QString installationFile() const;
    QString stateDir() const { return m_stateDir; }
    QString userConfigFile() const;
    QString logFile() const;
    QString windowStateFile() const;
    QString databaseDir() const;

    // Mode bits the station's files and folders may have: owner only in place; owner and the
    // station's group when installed, folders set-group-ID so new files join the group.
    int fileMode() const;
    int folderMode() const;

    // Start-up, before anything is written: the creation mask that gives new files and folders
    // at most the modes above.
    void applyCreationMask() const;
    // Start-up, once the log handler is in place: narrows the existing state files and folders
    // that allow more, one log line each, and warns when the installed state folder is missing.
    void narrowExisting() const;
    // Start-up: the configuration files (installation.ini, userconfig.ini) this process is refused
    // access to, as for a user outside the station's group. Missing files are not listed.
    QStringList unreadableConfigFiles() const;
    // Takes away every mode bit beyond what a station file (or folder) may have; logs a line when
    // it did. False when the file is missing or its mode cannot be changed.
    bool narrow(const QString &path) const;
    // Gives a file the station has just created exactly the station's file mode (for writers
    // such as SQLite that pick a mode of their own).
    bool setCreatedMode(const QString &path) const;

private:
    Layout m_layout = InPlace;
    QString m_configDir;
    QString m_stateDir;
};

#endif // STATIONPATHS_H
