// Where the station keeps its files, and the modes it gives them, in both layouts.

#include "accounts.h"
#include "databasehelper.h"
#include "logging.h"
#include "stationpaths.h"
#include "windowstate.h"

#include "installationfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the permission bits together with set-user-ID, set-group-ID and sticky, which the
// comparison with 02770 needs. A missing file gives -1, which equals no mode. Links are followed,
// so the mode is that of the target.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Four octal digits with leading zeros, so that a failed comparison reads as modes: 0600 prints as
// "0600" and 02770 as "2770".
QString octal(int mode)
{
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

// Calls the station's message handler directly, so the log file is written without installing the
// handler for the whole test program.
void logLine(const QString &text)
{
    logMessageHandler(QtDebugMsg, QMessageLogContext(), text);
}

// Keeps the test's own creation mask out of the next case.
class MaskKeeper
{
public:
    // umask() can be read only by setting it, so a passing value goes in and the old one is put
    // back at once.
    MaskKeeper() : saved(::umask(022)) { ::umask(saved); }
    ~MaskKeeper() { ::umask(saved); }

private:
    mode_t saved;
};

// Plain numbers are enough for the system calls, so no group or user with these ids has to exist.
constexpr gid_t kStationGroup = 4711;
constexpr uid_t kOtherUser = 65534;

// The process acts as another user, with only the given supplementary groups, for its lifetime.
// Root only: root may take its own identity back.
class ActingAs
{
public:
    // Changes only the effective ids. The real user id stays root, which is what lets the
    // destructor switch back.
    ActingAs(uid_t user, const QVector<gid_t> &groups)
    {
        // The first call with size 0 only asks for the number of groups; the second fills the list
        // and trims it to what was returned.
        saved.resize(::getgroups(0, nullptr));
        saved.resize(::getgroups(saved.size(), saved.data()));
        // The user id goes last, because without root's rights the process may no longer change
        // its groups. A failure stops the chain and leaves ok false, and the destructor undoes
        // whatever was already changed.
        ok = ::setgroups(size_t(groups.size()), groups.data()) == 0 && ::setegid(gid_t(user)) == 0 &&
             ::seteuid(user) == 0;
    }
    ~ActingAs()
    {
        // The reverse order: root's user id first, since it gives the right to restore the groups.
        // Going on under the wrong identity would falsify all later tests, so a failure ends the
        // program.
        if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(size_t(saved.size()), saved.data()) != 0)
            qFatal("cannot take back the test's own identity");
    }
    // A copy would restore the identity a second time, possibly while the first object still
    // counts on the other user.
    ActingAs(const ActingAs &) = delete;
    ActingAs &operator=(const ActingAs &) = delete;

    // Must be checked before relying on the other identity; otherwise the checks might run as root
    // and prove nothing.
    bool ok = false;

private:
    QVector<gid_t> saved;
};

} // namespace

// Each test builds one or both layouts in a temporary folder, makes the paths active where station
// code needs them, and compares locations, modes or groups on the disk.
class TestStationPaths : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void layoutRule_data();
    void layoutRule();
    void createdFilesHaveStationModes_data();
    void createdFilesHaveStationModes();
    void widerModesAreNarrowed_data();
    void widerModesAreNarrowed();
    void programStartsInPlace();
    void configRefusedOutsideTheGroup_data();
    void configRefusedOutsideTheGroup();

private:
    // The two layouts inside the test's folder: bin/ for in place, etc/ and state/ installed.
    StationPaths layoutPaths(int layout) const;
    QScopedPointer<QTemporaryDir> dir;
};

void TestStationPaths::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    for (const char *sub : {"bin", "etc", "state"})
        QVERIFY(QDir(dir->path()).mkdir(QLatin1String(sub)));
    // The installed state folder as the package's post-install step leaves it: set-group-ID and
    // owned by a group of its own (any number will do for root).
    const QByteArray state = QFile::encodeName(dir->filePath(QStringLiteral("state")));
    // uid_t(-1) leaves the owner unchanged, so only the group is set.
    QCOMPARE(::chown(state.constData(), uid_t(-1), kStationGroup), 0);
    // Full access for owner and group, none for others. The leading 2 makes new files take the
    // folder's group, which createdFilesHaveStationModes() checks.
    QCOMPARE(::chmod(state.constData(), 02770), 0);
    loginAccount = AccountNone;
}

void TestStationPaths::cleanup()
{
    // Released first, while the paths are still active and the folder exists, so that no open
    // database carries over into the next test.
    DatabaseHelper::releaseInstance();
    StationPaths::clearActive();
    Installation::setPathOverride(QString());
    loginAccount = AccountNone;
}

// Takes an int because the layout comes from a data column; any value other than InPlace gives the
// installed layout.
StationPaths TestStationPaths::layoutPaths(int layout) const
{
    return layout == StationPaths::InPlace ? StationPaths::inPlace(dir->filePath(QStringLiteral("bin")))
                                           : StationPaths::installed(dir->filePath(QStringLiteral("etc")),
                                                                     dir->filePath(QStringLiteral("state")));
}

void TestStationPaths::layoutRule_data()
{
    QTest::addColumn<QString>("besideProgram"); // what lies at bin/installation.ini
    QTest::addColumn<int>("layout");

    // In place needs something that leads to a regular file. A link to one counts, but a folder of
    // that name or a link to nothing does not.
    QTest::newRow("installation file beside the program") << "file" << int(StationPaths::InPlace);
    QTest::newRow("link to an installation file") << "link" << int(StationPaths::InPlace);
    QTest::newRow("nothing beside the program") << "nothing" << int(StationPaths::Installed);
    QTest::newRow("a folder of that name") << "folder" << int(StationPaths::Installed);
    QTest::newRow("a dangling link") << "dangling link" << int(StationPaths::Installed);
}

void TestStationPaths::layoutRule()
{
    QFETCH(QString, besideProgram);
    QFETCH(int, layout);

    const QString bin = dir->filePath(QStringLiteral("bin"));
    const QString etc = dir->filePath(QStringLiteral("etc"));
    const QString state = dir->filePath(QStringLiteral("state"));
    const QString beside = bin + QStringLiteral("/installation.ini");
    if (besideProgram == QLatin1String("file"))
        QVERIFY(writeInstallation(beside));
    if (besideProgram == QLatin1String("link")) {
        // The link points into etc, yet the path expected below is the one in bin, so the rule
        // must return the link itself and not its target.
        QVERIFY(writeInstallation(etc + QStringLiteral("/installation.ini")));
        QVERIFY(QFile::link(etc + QStringLiteral("/installation.ini"), beside));
    }
    if (besideProgram == QLatin1String("folder"))
        QVERIFY(QDir(bin).mkdir(QStringLiteral("installation.ini")));
    if (besideProgram == QLatin1String("dangling link"))
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("gone.ini")), beside));

    // The three folders are passed in, so the rule is tested without touching the real system
    // folders.
    const StationPaths paths = StationPaths::resolve(bin, etc, state);
    QCOMPARE(int(paths.layout()), layout);
    // In place, settings and state share the program's folder; installed, only installation.ini
    // comes from etc.
    const QString configDir = layout == StationPaths::InPlace ? bin : etc;
    const QString stateDir = layout == StationPaths::InPlace ? bin : state;
    QCOMPARE(paths.installationFile(), configDir + QStringLiteral("/installation.ini"));
    QCOMPARE(paths.stateDir(), stateDir);
    QCOMPARE(paths.userConfigFile(), stateDir + QStringLiteral("/userconfig.ini"));
    QCOMPARE(paths.logFile(), stateDir + QStringLiteral("/log.txt"));
    QCOMPARE(paths.windowStateFile(), stateDir + QStringLiteral("/windowstate.ini"));
    QCOMPARE(paths.databaseDir(), stateDir + QStringLiteral("/db"));
    // In place only the owner has access. Installed, the group shares the files, and the folder
    // also carries the set-group-ID bit.
    QCOMPARE(paths.fileMode(), layout == StationPaths::InPlace ? 0600 : 0660);
    QCOMPARE(paths.folderMode(), layout == StationPaths::InPlace ? 0700 : 02770);

    // The station and its readers of installation.ini follow the rule.
    StationPaths::setActive(paths);
    QCOMPARE(Installation::defaultPath(), paths.installationFile());
}

void TestStationPaths::createdFilesHaveStationModes_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("run in place") << int(StationPaths::InPlace);
    QTest::newRow("installed") << int(StationPaths::Installed);
}

// Each file is made by the code that makes it in the running station, after the start-up step.
void TestStationPaths::createdFilesHaveStationModes()
{
    QFETCH(int, layout);
    // applyCreationMask() changes the mask of the whole process, so it is saved here and put back
    // when the test returns.
    MaskKeeper mask;
    const StationPaths paths = layoutPaths(layout);
    StationPaths::setActive(paths);
    QVERIFY(writeInstallation(paths.installationFile()));
    // Has to come before the first file is made, because the mask affects only files created after
    // it.
    paths.applyCreationMask();

    logLine(QStringLiteral("first line"));
    // saveLoginPassword() takes no account name, so the global must say whose password is stored;
    // this call creates userconfig.ini.
    loginAccount = AccountGuest;
    QVERIFY(saveLoginPassword(QStringLiteral("guest-pw")));
    QVERIFY((WindowState{QStringLiteral("/dev/ttyUSB0"), 9600}.save()));
    QVERIFY(DatabaseHelper::instance()->isOpen());
    // Closes the database before its mode and group are checked.
    DatabaseHelper::releaseInstance();

    const int file = layout == StationPaths::InPlace ? 0600 : 0660;
    const int folder = layout == StationPaths::InPlace ? 0700 : 02770;
    const QString db = paths.databaseDir() + QStringLiteral("/database.db");
    for (const QString &path : {paths.logFile(), paths.userConfigFile(), paths.windowStateFile(), db})
        QVERIFY2(modeOf(path) == file, qPrintable(path + QLatin1Char(' ') + octal(modeOf(path))));
    QCOMPARE(octal(modeOf(paths.databaseDir())), octal(folder));
    // Installed, what the station makes belongs to the state folder's group.
    if (layout == StationPaths::Installed) {
        // The test's own process need not belong to this group, so the match must come from the
        // state folder and not from the creating process.
        for (const QString &path :
             {paths.logFile(), paths.userConfigFile(), paths.windowStateFile(), db, paths.databaseDir()})
            QCOMPARE(QFileInfo(path).groupId(), uint(kStationGroup));
    }
}

void TestStationPaths::widerModesAreNarrowed_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after"); // of the files; folders are narrowed to the folder mode

    // The expected mode keeps only the bits that both the old mode and the layout's file mode
    // allow. Installed, 0644 and 0660 give 0640, and 0771 and 0660 give 0660; in place, 0400 and
    // 0600 stay 0400. Rights are only taken away, never added.
    QTest::newRow("in place, readable by all") << int(StationPaths::InPlace) << 0644 << 0600;
    QTest::newRow("in place, writable by all") << int(StationPaths::InPlace) << 0666 << 0600;
    QTest::newRow("in place, group readable") << int(StationPaths::InPlace) << 0640 << 0600;
    QTest::newRow("installed, readable by all") << int(StationPaths::Installed) << 0644 << 0640;
    QTest::newRow("installed, writable by all") << int(StationPaths::Installed) << 0666 << 0660;
    QTest::newRow("installed, executable") << int(StationPaths::Installed) << 0771 << 0660;
    QTest::newRow("in place, owner may only read") << int(StationPaths::InPlace) << 0400 << 0400;
    QTest::newRow("installed, group may only read") << int(StationPaths::Installed) << 0640 << 0640;
}

void TestStationPaths::widerModesAreNarrowed()
{
    QFETCH(int, layout);
    QFETCH(int, before);
    QFETCH(int, after);
    const StationPaths paths = layoutPaths(layout);
    StationPaths::setActive(paths);

    const QString db = paths.databaseDir() + QStringLiteral("/database.db");
    QVERIFY(QDir().mkpath(paths.databaseDir()));
    // 0755 is wider than the folder mode of either layout, so the folder has to be narrowed in
    // every row.
    QCOMPARE(::chmod(QFile::encodeName(paths.databaseDir()).constData(), 0755), 0);
    const QStringList files = {paths.logFile(), paths.userConfigFile(), paths.windowStateFile(), db};
    for (const QString &path : files) {
        // The content does not matter, as only the permissions are looked at and no station code
        // reads these files here.
        QVERIFY(writeFile(path, "x"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
    }
    // One log line for each file that allowed more; one that allows less is left as it is.
    const auto expectNarrowing = [](const QString &path) {
        // An expected message that never comes fails the test, so each call demands one log line
        // for that path. Only the beginning is matched, which leaves the modes named after "from"
        // open.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^narrowed the permissions of %1 from ")
                                                    .arg(QRegularExpression::escape(path))));
    };
    // Rows such as 0400 in place need no change, so waiting for a line there would fail the test.
    if (before != after) {
        for (const QString &path : files)
            expectNarrowing(path);
    }
    expectNarrowing(paths.databaseDir());
    paths.narrowExisting();

    for (const QString &path : files)
        QVERIFY2(modeOf(path) == after, qPrintable(path + QLatin1Char(' ') + octal(modeOf(path))));
    // Installed, 0755 and 02770 have 0750 in common. The set-group-ID bit was not there before and
    // is not added.
    QCOMPARE(octal(modeOf(paths.databaseDir())), octal(layout == StationPaths::InPlace ? 0700 : 0750));
}

// The station itself, copied beside an installation file: at start it narrows what it finds and
// creates its log owner-only, in its own folder, whatever its working folder and umask.
void TestStationPaths::programStartsInPlace()
{
    const QString bin = dir->filePath(QStringLiteral("bin"));
    const QString program = bin + QStringLiteral("/cardstation");
    // The copy keeps its execute permission, and its new place beside installation.ini is what
    // selects the in-place layout.
    QVERIFY(QFile::copy(QStringLiteral(CARDSTATION_PROGRAM), program));
    QVERIFY(writeInstallation(bin + QStringLiteral("/installation.ini")));
    const QString config = bin + QStringLiteral("/userconfig.ini");
    QVERIFY(writeFile(config, "[General]\noperator_id=OP01\n"));
    // Set explicitly, because the mode that writeFile() leaves depends on the umask of whoever
    // runs the test.
    QCOMPARE(::chmod(QFile::encodeName(config).constData(), 0644), 0);

    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the program start its windows on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    station.setProcessEnvironment(env);
    // Deliberately not the program's folder, so that a log placed by working folder would show up
    // in state and fail the last check.
    station.setWorkingDirectory(dir->filePath(QStringLiteral("state")));
    station.start(program, QStringList());
    QVERIFY(station.waitForStarted());
    const QString log = bin + QStringLiteral("/log.txt");
    // Opens the file anew on each call, so it sees lines added meanwhile; while the log does not
    // exist yet it simply returns false.
    const auto logged = [&log](const QByteArray &text) {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    };
    // Polls for up to 20 seconds. Once this line is in the log, the narrowing step has been
    // reached and the program can be stopped.
    QTRY_VERIFY_WITH_TIMEOUT(logged("narrowed the permissions of " + QFile::encodeName(config)), 20000);
    // The station would otherwise go on running, so it is ended by force and waited for, after
    // which the log no longer changes.
    station.kill();
    station.waitForFinished();

    QVERIFY(logged("----------Application start"));
    QCOMPARE(octal(modeOf(log)), octal(0600));
    QCOMPARE(octal(modeOf(config)), octal(0600));
    QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("state/log.txt"))));
}

void TestStationPaths::configRefusedOutsideTheGroup_data()
{
    QTest::addColumn<bool>("inGroup");
    QTest::addColumn<int>("installationMode");
    QTest::addColumn<bool>("userConfigMade");
    QTest::addColumn<QStringList>("refused"); // file names

    QTest::newRow("in the station's group") << true << 0640 << true << QStringList();
    QTest::newRow("outside the group")
        << false << 0640 << true << QStringList{"installation.ini", "userconfig.ini"};
    // The state folder itself is closed to others, so even a file not made yet is refused.
    QTest::newRow("outside, no settings yet")
        << false << 0640 << false << QStringList{"installation.ini", "userconfig.ini"};
    // Mode 0644 opens installation.ini to everyone, but the closed state folder still keeps
    // userconfig.ini out of reach.
    QTest::newRow("outside, installation readable by all")
        << false << 0644 << true << QStringList{"userconfig.ini"};
    // Inside the group, a settings file that has not been made yet is no reason to refuse the
    // start.
    QTest::newRow("in the group, no settings yet") << true << 0640 << false << QStringList();
}

// Installed as the package leaves it: etc/installation.ini and the state folder belong to the
// station's group; a user outside it is refused both, and told so before the login.
void TestStationPaths::configRefusedOutsideTheGroup()
{
    QFETCH(bool, inGroup);
    QFETCH(int, installationMode);
    QFETCH(bool, userConfigMade);
    QFETCH(QStringList, refused);
    // Checked before anything is set up, since only root can take on another identity and return
    // from it.
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");

    const StationPaths paths = layoutPaths(StationPaths::Installed);
    // QTemporaryDir makes its folder for the owner only. Without opening it and etc, the other
    // user would be stopped on the way, and every row would look refused whatever the modes of the
    // files.
    for (const QString &open : {dir->path(), dir->filePath(QStringLiteral("etc"))})
        QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    QVERIFY(writeInstallation(paths.installationFile()));
    const QByteArray installation = QFile::encodeName(paths.installationFile());
    QCOMPARE(::chown(installation.constData(), 0, kStationGroup), 0);
    // Set after writing and with the row's own value, so the umask has no influence on who may
    // read the file.
    QCOMPARE(::chmod(installation.constData(), mode_t(installationMode)), 0);
    if (userConfigMade) {
        QVERIFY(writeFile(paths.userConfigFile(), "[General]\n"));
        const QByteArray config = QFile::encodeName(paths.userConfigFile());
        QCOMPARE(::chown(config.constData(), 0, kStationGroup), 0);
        QCOMPARE(::chmod(config.constData(), 0660), 0);
    }

    // Declared outside the block so that the result outlives the borrowed identity.
    QStringList got;
    {
        // The block limits the other identity to this one query; leaving it, even through a failed
        // check, makes the process root again.
        const ActingAs other(kOtherUser, inGroup ? QVector<gid_t>{kStationGroup} : QVector<gid_t>());
        QVERIFY(other.ok);
        // Only file names are kept, because the folder's path differs from run to run. The order
        // counts: installation.ini comes before userconfig.ini.
        for (const QString &path : paths.unreadableConfigFiles())
            got << QFileInfo(path).fileName();
    }
    QCOMPARE(got, refused);
    // Root itself reads everything.
    QCOMPARE(paths.unreadableConfigFiles(), QStringList());
}

// No widgets are created in this process; the station itself runs as a child with its own display
// setting.
QTEST_GUILESS_MAIN(TestStationPaths)
#include "tst_stationpaths.moc"
