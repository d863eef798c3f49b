// The station's Debian package as this build makes it: what it installs and with which modes,
// its conffiles, its dependencies, and what its post-install step does to a root tree.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Run
{
    // Stays -1 when the program did not start, ran out of time or crashed, so comparing with 0
    // covers these cases as well.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and collects its output. An empty env means the test's own environment
// is inherited; any other replaces it completely, so it must carry PATH and the rest too.
Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env = {})
{
    QProcess process;
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    process.start(program, args);
    Run result;
    // On a time-out the process object is destroyed on return, which kills the program if it is
    // still running. Its output so far is not handed back.
    if (!process.waitForStarted() || !process.waitForFinished(240000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The prefix is a string literal set by the build. With "/usr", "/bin/readersim" becomes
// "/usr/bin/readersim".
QString prefixed(const char *path)
{
    return QStringLiteral(INSTALL_PREFIX) + QLatin1String(path);
}

// The mask drops the file type but keeps setuid, setgid and sticky beside the permissions: a
// folder's 042770 becomes 02770. A path that cannot be examined gives -1, which matches no
// expected mode.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Lets a failed comparison show modes as people write them: 0640 gives "0640", where the bare
// number would print as 416.
QString octal(int mode)
{
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

} // namespace

// initTestCase() builds the package once and the tests then only read it. Each test that unpacks
// something uses a folder of its own under the work folder, so they do not depend on each other's
// order.
class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contents_data();
    void contents();
    void carriesNoStateOfTheBuild();
    void desktopEntryIsValid();
    void conffiles();
    void asksRootsPasswordThroughDebconf();
    void dependencies_data();
    void dependencies();
    void serverIsOnlySuggested();
    void postInstallMakesGroupAndStateFolder();

private:
    // Value of one field of the package's control data, without surrounding white space. With a
    // single field name dpkg-deb prints the value alone, without "Name:" in front.
    QString field(const char *name) const;
    QTemporaryDir work;
    // Path of the built package and its file list, both set by initTestCase() and only read
    // afterwards.
    QString deb;
    QString listing;
};

void TestPackage::initTestCase()
{
    // A skip in initTestCase() skips all the tests of the class, since none of them can do without
    // the package.
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty())
        QSKIP("dpkg-deb is missing (tools/setup.sh installs dpkg-dev)");
    QVERIFY(work.isValid());
    // Packs the existing build into the work folder, so no package is left in the build tree.
    const Run cpack =
        run(QStringLiteral(CPACK_PROGRAM),
            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
             QStringLiteral(CPACK_CONFIG), QStringLiteral("-B"), work.filePath(QStringLiteral("out"))});
    QVERIFY2(cpack.exitCode == 0, (cpack.out + cpack.err).constData());
    const QStringList debs = QDir(work.filePath(QStringLiteral("out"))).entryList({QStringLiteral("*.deb")});
    // Exactly one package is expected; with more, taking the first would test an arbitrary one.
    QCOMPARE(debs.size(), 1);
    deb = work.filePath(QStringLiteral("out/") + debs.first());

    const Run contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.exitCode, 0);
    listing = QString::fromUtf8(contents.out);
}

QString TestPackage::field(const char *name) const
{
    return QString::fromUtf8(
               run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QLatin1String(name)}).out)
        .trimmed();
}

void TestPackage::contents_data()
{
    QTest::addColumn<QString>("path");
    // Written as in ls: the file type, then three letters each for owner, group and others, so
    // "-rw-r-----" stands for 0640.
    QTest::addColumn<QString>("mode"); // as dpkg-deb lists it, owner root/root

    QTest::newRow("station") << prefixed("/bin/cardstation") << "-rwxr-xr-x";
    QTest::newRow("reader simulator") << prefixed("/bin/readersim") << "-rwxr-xr-x";
    QTest::newRow("setpassword") << prefixed("/bin/setpassword") << "-rwxr-xr-x";
    QTest::newRow("stationdb") << prefixed("/bin/stationdb") << "-rwxr-xr-x";
    QTest::newRow("desktop entry") << prefixed("/share/applications/cardstation.desktop") << "-rw-r--r--";
    QTest::newRow("scalable icon") << prefixed("/share/icons/hicolor/scalable/apps/cardstation.svg")
                                   << "-rw-r--r--";
    QTest::newRow("128 pixel icon") << prefixed("/share/icons/hicolor/128x128/apps/cardstation.png")
                                    << "-rw-r--r--";
    // Root's until the post-install step gives it to the station's group; nothing for others.
    QTest::newRow("installation file")
        << QStringLiteral(SYSTEM_CONFIG_DIR "/installation.ini") << "-rw-r-----";
}

void TestPackage::contents()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    // The listing gives paths relative to the root as "./usr/bin/readersim", hence the escaped dot
    // before the path. Path and mode are escaped because they are literal text, and the multiline
    // option ties ^ and $ to a single line of the listing.
    const QRegularExpression line(
        QStringLiteral("^%1 root/root .* \\.%2$")
            .arg(QRegularExpression::escape(mode), QRegularExpression::escape(path)),
        QRegularExpression::MultilineOption);
    QVERIFY2(line.match(listing).hasMatch(), qPrintable(listing));
}

// What the station writes at run time belongs to the machine it runs on, not to the package.
void TestPackage::carriesNoStateOfTheBuild()
{
    // Looks for the names anywhere in the listing, so a file in an unexpected folder is found as
    // well.
    for (const char *name : {"userconfig.ini", "log.txt", "windowstate.ini", "database.db", "root-password"})
        QVERIFY2(!listing.contains(QLatin1String(name)), name);
    // Not even the empty folder may be in the package: the post-install step makes it, as the last
    // test checks.
    QVERIFY(!listing.contains(QStringLiteral(STATE_DIR)));
}

void TestPackage::desktopEntryIsValid()
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // Unlike a missing dpkg-deb, a missing validator fails the test instead of skipping it.
    QVERIFY2(!validator.isEmpty(),
             "desktop-file-validate is missing (tools/setup.sh installs desktop-file-utils)");
    const QString root = work.filePath(QStringLiteral("contents"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), deb, root}).exitCode, 0);
    const QString entry = root + prefixed("/share/applications/cardstation.desktop");
    const Run validated = run(validator, {entry});
    // Output counts as a failure even when the exit code is 0, so mere remarks of the validator
    // are caught too.
    QVERIFY2(validated.exitCode == 0 && validated.out.isEmpty(), (validated.out + validated.err).constData());

    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The line breaks on both sides pin the whole line: "Exec=cardstation" with an argument after
    // it would not match.
    QVERIFY(text.contains("\nExec=cardstation\n"));
    QVERIFY(text.contains("\nIcon=cardstation\n"));
}

void TestPackage::conffiles()
{
    const QString control = work.filePath(QStringLiteral("control"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--control"), deb, control}).exitCode, 0);
    QFile file(control + QStringLiteral("/conffiles"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares the whole file, so an additional conffile fails the test just as a missing one
    // does.
    QCOMPARE(file.readAll(), QByteArray(SYSTEM_CONFIG_DIR "/installation.ini\n"));
}

// The question the package asks at installation, hidden as a password, and the script that asks it.
void TestPackage::asksRootsPasswordThroughDebconf()
{
    const QString control = work.filePath(QStringLiteral("debconf-control"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--control"), deb, control}).exitCode, 0);
    QFile templates(control + QStringLiteral("/templates"));
    QVERIFY(templates.open(QIODevice::ReadOnly));
    const QByteArray text = templates.readAll();
    // The type must stand directly below its template's name; a type that belongs to another
    // template does not count.
    QVERIFY(text.contains("Template: " STATION_GROUP "/root-password\nType: password\n"));
    QVERIFY(text.contains("Template: " STATION_GROUP "/root-password-again\nType: password\n"));
    QVERIFY(QFileInfo(control + QStringLiteral("/config")).isExecutable());
}

void TestPackage::dependencies_data()
{
    // The field the package must be named in, since not all rows look at Depends.
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QString>("package");
    // Named by hand: a plugin and fonts, which no library dependency reveals.
    QTest::newRow("SQLite driver plugin") << QByteArray("Depends") << "libqt5sql5-sqlite";
    QTest::newRow("PostgreSQL driver plugin") << QByteArray("Depends") << "libqt5sql5-psql";
    QTest::newRow("CJK fonts") << QByteArray("Depends") << "fonts-noto-cjk";
    // Computed from the programs' shared libraries.
    QTest::newRow("Qt widgets") << QByteArray("Depends") << "libqt5widgets5";
    QTest::newRow("Qt serial port") << QByteArray("Depends") << "libqt5serialport5";
    QTest::newRow("Qt SQL") << QByteArray("Depends") << "libqt5sql5";
    QTest::newRow("PC/SC client") << QByteArray("Depends") << "libpcsclite1";
    QTest::newRow("C library") << QByteArray("Depends") << "libc6";
    // Root's password is asked at installation.
    QTest::newRow("debconf") << QByteArray("Depends") << "debconf";
    // Only PC/SC readers need the service.
    QTest::newRow("PC/SC service") << QByteArray("Recommends") << "pcscd";
}

void TestPackage::dependencies()
{
    QFETCH(QByteArray, control);
    QFETCH(QString, package);
    // Splits at commas and at bars, so each alternative is an entry of its own: "debconf (>= 0.5)
    // | debconf-2.0" gives "debconf (>= 0.5)" and "debconf-2.0".
    const QStringList depends =
        field(control.constData()).split(QRegularExpression(QStringLiteral("\\s*[,|]\\s*")));
    bool found = false;
    // Compares the full name before the version. Thus "libqt5sql5-sqlite" does not satisfy the row
    // for "libqt5sql5".
    for (const QString &entry : depends)
        found = found || entry.section(QLatin1Char(' '), 0, 0) == package;
    QVERIFY2(found, qPrintable(QString::fromLatin1(control + ": ") + depends.join(QStringLiteral(", "))));
}

// A shared store's server is suggested, never pulled onto every counter.
void TestPackage::serverIsOnlySuggested()
{
    QCOMPARE(field("Suggests"), QStringLiteral("postgresql"));
    // Matches the server's package name only as a whole word, with or without a version after it.
    // A name like "postgresql-client" is allowed, because a hyphen does not end the match.
    QVERIFY(!field("Depends").contains(QRegularExpression(QStringLiteral("(^|[ ,])postgresql([ ,(]|$)"))));
}

// Run on a root tree of its own (DPKG_ROOT), as dpkg --root would, so the machine's groups and
// folders stay as they are.
void TestPackage::postInstallMakesGroupAndStateFolder()
{
    const QString root = work.filePath(QStringLiteral("root"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), deb, root}).exitCode, 0);
    const QString control = work.filePath(QStringLiteral("postinst-control"));
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("--control"), deb, control}).exitCode, 0);
    QVERIFY(QFileInfo(control + QStringLiteral("/postinst")).isExecutable());
    // The step needs account files in its tree to add a group to. Each copy is checked, and
    // ordinary users normally cannot read /etc/shadow, so this test needs root's rights; the
    // checks for owner 0 need them too.
    for (const char *name : {"/etc/group", "/etc/gshadow", "/etc/passwd", "/etc/shadow"}) {
        if (!QFile::exists(QLatin1String(name)))
            continue;
        // A prefix other than /usr puts nothing of the package under /etc.
        QVERIFY(QDir().mkpath(QFileInfo(root + QLatin1String(name)).path()));
        // QFile::copy does not overwrite, so this also fails if the package brought an account
        // file of its own.
        QVERIFY(QFile::copy(QLatin1String(name), root + QLatin1String(name)));
    }
    // Kept from before the first run and compared at the end, to show that the step stayed inside
    // its own tree.
    const QByteArray hostGroups = [] {
        QFile f(QStringLiteral("/etc/group"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // Starts from the full environment because run() replaces it as a whole; the script still
    // needs PATH to find its tools.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DPKG_ROOT"), root);
    const QString state = root + QStringLiteral(STATE_DIR);
    const QString installation = root + QStringLiteral(SYSTEM_CONFIG_DIR "/installation.ini");
    // Carries the group's number from the first pass to the second, which must find the same one.
    uint gid = 0;
    // A second run (reconfigure, upgrade) finds the group and keeps it.
    for (int pass = 1; pass <= 2; ++pass) {
        // dpkg calls the script with "configure" too, both at installation and at an upgrade.
        const Run postinst = run(QStringLiteral("/bin/sh"),
                                 {control + QStringLiteral("/postinst"), QStringLiteral("configure")}, env);
        QVERIFY2(postinst.exitCode == 0, (postinst.out + postinst.err).constData());

        QFile groups(root + QStringLiteral("/etc/group"));
        QVERIFY(groups.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = groups.readAll().split('\n');
        QList<QByteArray> ours;
        for (const QByteArray &line : lines) {
            // The colon ends the name, so a group whose name merely begins the same is not
            // counted.
            if (line.startsWith(STATION_GROUP ":"))
                ours << line;
        }
        QCOMPARE(ours.size(), 1);
        // A group line reads name:password:number:members, so the number is at index 2. Text that
        // is no number gives 0, which the next check rejects.
        const uint thisGid = ours.first().split(':').value(2).toUInt();
        QVERIFY(thisGid > 0 && thisGid < 1000); // a system group
        if (pass == 2)
            QCOMPARE(thisGid, gid);
        gid = thisGid;

        QVERIFY(QFileInfo(state).isDir());
        // The leading 2 is the setgid bit: files made in the folder get its group, whoever creates
        // them. Others have no access.
        QCOMPARE(octal(modeOf(state)), octal(02770));
        QCOMPARE(QFileInfo(state).ownerId(), 0u);
        // Compared by number, because the group exists only in the test's tree and the host could
        // not resolve its name.
        QCOMPARE(QFileInfo(state).groupId(), gid);
        // The mode stays as packed; only the group changes from root to the station's.
        QCOMPARE(octal(modeOf(installation)), octal(0640));
        QCOMPARE(QFileInfo(installation).ownerId(), 0u);
        QCOMPARE(QFileInfo(installation).groupId(), gid);
    }
    QFile host(QStringLiteral("/etc/group"));
    QVERIFY(host.open(QIODevice::ReadOnly));
    QCOMPARE(host.readAll(), hostGroups);
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
