/*
 * Runs the setpassword program as a separate process, feeds it a password on standard input and
 * checks its exit code, its output and the files it leaves behind. Those files are then read back
 * through checkLogin() and Installation, so the tool and the station must agree on how a password
 * is stored. Before each test a new folder gets an installation file but no userconfig.ini. The
 * child process mostly learns its paths from arguments, while the checks inside the test use the
 * active paths that init() sets, so both must name the same folder.
 */
#include "accounts.h"
#include "installation.h"
#include "rootpassword.h"

#include "installationfixture.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const InstallationValues kValues;

// An exit code of -1 means that the tool did not start, did not finish in time or crashed. In the
// first two cases the outputs stay empty.
struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the program, hands it the whole input and waits for its end, so the caller gets the
// complete output of a finished process.
ToolRun runTool(const QStringList &args, const QByteArray &input,
                const QString &program = QStringLiteral(SETPASSWORD_PROGRAM))
{
    QProcess process;
    process.start(program, args);
    ToolRun run;
    if (!process.waitForStarted())
        return run;
    process.write(input);
    // Gives the tool its end of input. Without it, a run with no line break or no input at all
    // could wait until the timeout.
    process.closeWriteChannel();
    // Waits up to 30 seconds; a tool still running after that is killed when process goes out of
    // scope.
    if (!process.waitForFinished(30000))
        return run;
    // exitCode() has a meaning only after a normal exit, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestSetPassword : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void storesTheDigest_data();
    void storesTheDigest();
    void keepsTheOtherKeys();
    void storesRootsDigestInTheInstallationFile();
    void runsInPlaceBesideItsInstallationFile();
    void refuses_data();
    void refuses();

private:
    // Names both files outright, so that the tool works on the test's folder and not on paths it
    // would choose itself.
    QStringList toolArgs(const QString &account) const;
    QString configPath() const { return dir->filePath(QStringLiteral("userconfig.ini")); }
    QString installationPath() const { return dir->filePath(QStringLiteral("installation.ini")); }
    // Null until the first init(), so data functions, which run before it, must not use the path
    // helpers.
    QScopedPointer<QTemporaryDir> dir;
};

QStringList TestSetPassword::toolArgs(const QString &account) const
{
    return {account, QStringLiteral("--config"), configPath(), QStringLiteral("--installation"),
            installationPath()};
}

void TestSetPassword::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
    QVERIFY(writeInstallation(installationPath(), kValues));
    // checkLogin() takes no path, so the test's own process must be pointed at the folder the tool
    // writes to.
    StationPaths::setActive(StationPaths::inPlace(dir->path()));
    Installation::setPathOverride(installationPath());
}

void TestSetPassword::cleanup()
{
    Installation::setPathOverride(QString());
}

void TestSetPassword::storesTheDigest_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("loginResult");

    QTest::newRow("admin") << "admin" << QByteArray("first-admin-pw\n") << "first-admin-pw"
                           << int(AccountAdmin);
    QTest::newRow("guest") << "guest" << QByteArray("first-guest-pw\n") << "first-guest-pw"
                           << int(AccountGuest);
    // Only the ends are trimmed: "  spaced pw \t" gives "spaced pw", the same as the login does
    // with typed text.
    QTest::newRow("blanks trimmed like the login")
        << "admin" << QByteArray("  spaced pw \t\n") << "spaced pw" << int(AccountAdmin);
    // Neither character of the line end may become part of the password, or the login with
    // "crlf-pw" would fail.
    QTest::newRow("CR LF line end") << "guest" << QByteArray("crlf-pw\r\n") << "crlf-pw" << int(AccountGuest);
    QTest::newRow("no line end") << "guest" << QByteArray("no-newline") << "no-newline" << int(AccountGuest);
}

void TestSetPassword::storesTheDigest()
{
    QFETCH(QString, account);
    QFETCH(QByteArray, input);
    QFETCH(QString, password);
    QFETCH(int, loginResult);

    const ToolRun run = runTool(toolArgs(account), input);
    QCOMPARE(run.exitCode, 0);

    const QString key = account + QStringLiteral("_key");
    // Reads the file directly and not through the station's code, so a wrong key name cannot go
    // unnoticed. For admin the key is "admin_key".
    const QString digest = QSettings(configPath(), QSettings::IniFormat).value(key).toString();
    // Admin and guest have separate mix values; the rows use only these two names, so anything but
    // admin means guest.
    const QString mix = account == QLatin1String("admin") ? kValues.adminMix : kValues.guestMix;
    QCOMPARE(digest, accountDigest(account, password, mix));

    // One line saying what was stored, never the password or its digest.
    QCOMPARE(run.out.count('\n'), 1);
    QVERIFY(run.out.contains(key.toLatin1()));
    QVERIFY(!run.out.contains(password.toUtf8()));
    QVERIFY(!run.out.contains(digest.toLatin1()));
    QVERIFY(!run.err.contains(password.toUtf8()));

    // The station accepts the password at the next login.
    QCOMPARE(checkLogin(account, password), loginResult);
}

void TestSetPassword::keepsTheOtherKeys()
{
    // The file starts with admin's digest and two unrelated keys. Setting the guest password must
    // add one key and leave these three alone.
    QVERIFY(writeFile(
        configPath(),
        "[General]\noperator_key=0123456789abcdef\nbase_sector=9\nadmin_key=" +
            accountDigest(QStringLiteral("admin"), QStringLiteral("keep-me"), kValues.adminMix).toLatin1() +
            "\n"));
    QCOMPARE(runTool(toolArgs(QStringLiteral("guest")), "guest-pw\n").exitCode, 0);

    QCOMPARE(checkLogin(QStringLiteral("admin"), QStringLiteral("keep-me")), int(AccountAdmin));
    QCOMPARE(checkLogin(QStringLiteral("guest"), QStringLiteral("guest-pw")), int(AccountGuest));
    QSettings config(configPath(), QSettings::IniFormat);
    QCOMPARE(config.value(QStringLiteral("operator_key")).toString(), QStringLiteral("0123456789abcdef"));
    QCOMPARE(config.value(QStringLiteral("base_sector")).toInt(), 9);
}

// As the package's set-up runs it: a new salt and digest in [root], the rest of the file, its mode
// and group as they were, and the old password no longer logs in.
void TestSetPassword::storesRootsDigestInTheInstallationFile()
{
    // Mode 0640, set explicitly so that the check at the end knows what must survive the rewrite,
    // whatever the umask was.
    QVERIFY(
        QFile::setPermissions(installationPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const ToolRun run = runTool(toolArgs(QStringLiteral("root")), "new-root-pw\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!run.out.contains("new-root-pw"));
    QVERIFY(!readFile(installationPath()).contains("new-root-pw"));

    // Loaded anew from the disk, so the checks see what the tool wrote and no values held from
    // before.
    const Installation installation = Installation::load(installationPath());
    QVERIFY(installation.isValid());
    QVERIFY(installation.checkRootPassword(QStringLiteral("new-root-pw")));
    QVERIFY(!installation.checkRootPassword(kValues.rootPassword));
    // The other installation values must survive; a changed mix would make the stored admin or
    // guest digests useless.
    QCOMPARE(installation.adminMix(), kValues.adminMix);
    QCOMPARE(installation.guestMix(), kValues.guestMix);
    QCOMPARE(installation.defaultSeedKey(), kValues.defaultSeedKey.toUtf8());
    QSettings file(installationPath(), QSettings::IniFormat);
    QVERIFY(file.value(QStringLiteral("root/salt")).toString() != kValues.salt);
    // A weakened count is raised back to the default.
    QCOMPARE(file.value(QStringLiteral("root/pbkdf2_iterations")).toInt(), kDefaultRootIterations);
    // Looks only at the bits for group and others: reading by the group must remain and nothing
    // may be added.
    QCOMPARE(QFileInfo(installationPath()).permissions() &
                 (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions(QFile::ReadGroup));
}

// With installation.ini beside it the tool runs in place, as the station does: it writes the
// userconfig.ini beside itself, readable by its owner only, whatever the caller's umask.
void TestSetPassword::runsInPlaceBesideItsInstallationFile()
{
    // A subfolder, so that the program's folder differs from the working folder the tool inherits
    // from the test.
    const QString bin = dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString tool = bin + QStringLiteral("/setpassword");
    // QFile::copy() carries the permissions over, so the copy can be executed.
    QVERIFY(QFile::copy(QStringLiteral(SETPASSWORD_PROGRAM), tool));
    QVERIFY(writeInstallation(bin + QStringLiteral("/installation.ini"), kValues));

    // No path arguments here: the tool has to find both files from its own location.
    const ToolRun run = runTool({QStringLiteral("guest")}, "beside-pw\n", tool);
    QCOMPARE(run.exitCode, 0);
    const QString config = bin + QStringLiteral("/userconfig.ini");
    QCOMPARE(QSettings(config, QSettings::IniFormat).value(QStringLiteral("guest_key")).toString(),
             accountDigest(QStringLiteral("guest"), QStringLiteral("beside-pw"), kValues.guestMix));
    // Qt reports the owner's rights and those of the current user as separate flags. Both are
    // masked out, and nothing may be left for group or others.
    QCOMPARE(QFileInfo(config).permissions() &
                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
    // A file here would mean that the tool went by the working folder and not by its own.
    QVERIFY(!QFile::exists(configPath()));
}

void TestSetPassword::refuses_data()
{
    QTest::addColumn<QStringList>("args"); // "%config" and "%installation" stand for the fixture's paths
    QTest::addColumn<QByteArray>("input");

    // Placeholders are needed because the data function runs before init(), when the temporary
    // folder does not exist yet; refuses() fills them in.
    const QStringList paths = {QStringLiteral("--config"), QStringLiteral("%config"),
                               QStringLiteral("--installation"), QStringLiteral("%installation")};
    QTest::newRow("empty password") << (QStringList{QStringLiteral("admin")} + paths) << QByteArray("\n");
    QTest::newRow("blanks only") << (QStringList{QStringLiteral("guest")} + paths) << QByteArray("   \t \n");
    QTest::newRow("no input") << (QStringList{QStringLiteral("guest")} + paths) << QByteArray();
    QTest::newRow("root: the public default password")
        << (QStringList{QStringLiteral("root")} + paths) << (RootPassword::publicDefault().toUtf8() + '\n');
    QTest::newRow("root: empty password")
        << (QStringList{QStringLiteral("root")} + paths) << QByteArray("\n");
    QTest::newRow("names are case-sensitive")
        << (QStringList{QStringLiteral("Admin")} + paths) << QByteArray("pw\n");
    QTest::newRow("no account") << paths << QByteArray("pw\n");
    // The placeholder is replaced inside the longer word, giving the path of userconfig.ini with
    // ".missing" added, a file that nothing creates.
    QTest::newRow("missing installation file")
        << QStringList{QStringLiteral("admin"), QStringLiteral("--config"), QStringLiteral("%config"),
                       QStringLiteral("--installation"), QStringLiteral("%config.missing")}
        << QByteArray("pw\n");
}

void TestSetPassword::refuses()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    args.replaceInStrings(QStringLiteral("%config"), configPath());
    args.replaceInStrings(QStringLiteral("%installation"), installationPath());

    const QByteArray installation = readFile(installationPath());
    const ToolRun run = runTool(args, input);
    // Greater than zero, not just different from zero: runTool() gives -1 for a crash or a failed
    // start, and that must not pass as a refusal.
    QVERIFY(run.exitCode > 0);
    QVERIFY(!run.err.isEmpty());
    QVERIFY(!QFile::exists(configPath()));
    // A refused run must leave no trace: no new userconfig.ini and an installation file with the
    // same bytes.
    QCOMPARE(readFile(installationPath()), installation);
}

// No widgets are used, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSetPassword)
#include "tst_setpassword.moc"
