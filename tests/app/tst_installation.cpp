/*
 * Tests how installation.ini is located, read and judged complete, and how the root password is
 * checked against its stored PBKDF2 digest. Most tests write a file built from InstallationValues
 * into a temporary directory, load it and question the resulting Installation object. One test
 * instead loads the file the build generated and compares it with the values the build passes in
 * as macros. The path override and the active station paths are process-wide, so tests that set
 * them have to undo it.
 */
#include "installation.h"

#include "installationfixture.h"
#include "rootpassword.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// A new directory is set up before each row, so rows can write and damage their own installation
// file independently.
class TestInstallation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missingFileIsInvalidAndNamed();
    void incompleteFileIsInvalid_data();
    void incompleteFileIsInvalid();
    void readsTheValues();
    void rootPassword_data();
    void rootPassword();
    void rootDigestIsPbkdf2Sha256_data();
    void rootDigestIsPbkdf2Sha256();
    void storedIterationCountIsUsed();
    void invalidInstallationRejectsRoot();
    void defaultPathAndOverride();
    void generatedFileMatchesTheBuild();
    void refusesThePublicDefaultOnlyInstalled_data();
    void refusesThePublicDefaultOnlyInstalled();

private:
    // Depends on the current directory object, so it gives a different path in each row and may be
    // called only after init().
    QString path() const { return dir->filePath(QStringLiteral("installation.ini")); }
    QScopedPointer<QTemporaryDir> dir;
};

// Writes no installation file. The tests of a missing file rely on that; the others call
// writeInstallation() or writeFile() first.
void TestInstallation::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
}

// Clears the override even when defaultPathAndOverride() stops early at a failed check, so later
// tests do not load from a deleted directory.
void TestInstallation::cleanup()
{
    Installation::setPathOverride(QString());
}

void TestInstallation::missingFileIsInvalidAndNamed()
{
    // The expected message must be registered before load() emits it. The path is escaped because
    // its dots, and backslashes on Windows, have a meaning in a regular expression.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QRegularExpression::escape(QDir::toNativeSeparators(path()))));
    const Installation inst = Installation::load(path());
    QVERIFY(!inst.isValid());
    // A failed load still remembers which file it tried.
    QCOMPARE(inst.path(), path());
    QVERIFY(inst.defaultSeedKey().isEmpty());
}

void TestInstallation::incompleteFileIsInvalid_data()
{
    QTest::addColumn<QByteArray>("dropLine"); // start of the line removed from a complete file
    QTest::addColumn<QByteArray>("replacement");

    // An empty replacement leaves a blank line, so the key is gone while the rest of the file
    // stays complete.
    QTest::newRow("no salt") << QByteArray("salt=") << QByteArray();
    QTest::newRow("no digest") << QByteArray("password_pbkdf2_sha256=") << QByteArray();
    // Six hex digits make 3 bytes, where a SHA-256 result has 32.
    QTest::newRow("short digest") << QByteArray("password_pbkdf2_sha256=")
                                  << QByteArray("password_pbkdf2_sha256=abcdef");
    // Has the right length of 64 characters, so a check of the length alone would let it pass.
    QTest::newRow("digest not hex") << QByteArray("password_pbkdf2_sha256=")
                                    << QByteArray("password_pbkdf2_sha256=" + QByteArray(64, 'z'));
    // The value is well-formed hex of the right length, but stands under another key. It must not
    // be taken as a substitute for the PBKDF2 digest.
    QTest::newRow("only the old single SHA-256 digest")
        << QByteArray("password_pbkdf2_sha256=") << QByteArray("password_sha256=" + QByteArray(64, 'a'));
    QTest::newRow("no iteration count") << QByteArray("pbkdf2_iterations=") << QByteArray();
    // Zero and negative counts are numbers, but no digest can be made with them, so being readable
    // is not enough.
    QTest::newRow("zero iterations") << QByteArray("pbkdf2_iterations=") << QByteArray("pbkdf2_iterations=0");
    QTest::newRow("negative iterations")
        << QByteArray("pbkdf2_iterations=") << QByteArray("pbkdf2_iterations=-5");
    QTest::newRow("iterations not a number")
        << QByteArray("pbkdf2_iterations=") << QByteArray("pbkdf2_iterations=many");
    QTest::newRow("no admin mix") << QByteArray("admin_mix=") << QByteArray();
    // A key with nothing after the equals sign is refused like an absent one.
    QTest::newRow("empty guest mix") << QByteArray("guest_mix=") << QByteArray("guest_mix=");
    QTest::newRow("no seed key") << QByteArray("default_seed_key=") << QByteArray();
}

void TestInstallation::incompleteFileIsInvalid()
{
    QFETCH(QByteArray, dropLine);
    QFETCH(QByteArray, replacement);

    // Splitting and joining at the same character reproduces the file exactly, apart from the line
    // replaced in between.
    QList<QByteArray> lines = installationText(InstallationValues()).split('\n');
    // The reference is needed: the loop edits the list itself, and a copy of each line would leave
    // the file complete.
    for (QByteArray &line : lines) {
        if (line.startsWith(dropLine))
            line = replacement;
    }
    QVERIFY(writeFile(path(), lines.join('\n')));

    // The text differs from the warning for a missing file, so the row also proves that the file
    // was found and refused for its contents.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("installation.ini is incomplete")));
    QVERIFY(!Installation::load(path()).isValid());
}

// The counterpart to the incomplete files: the same text without a damaged line is valid. The
// mixes come back as strings and the seed key as bytes, hence the conversion in the last
// comparison.
void TestInstallation::readsTheValues()
{
    const InstallationValues values;
    QVERIFY(writeInstallation(path(), values));
    const Installation inst = Installation::load(path());
    QVERIFY(inst.isValid());
    QCOMPARE(inst.adminMix(), values.adminMix);
    QCOMPARE(inst.guestMix(), values.guestMix);
    QCOMPARE(inst.defaultSeedKey(), values.defaultSeedKey.toUtf8());
}

void TestInstallation::rootPassword_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<bool>("accepted");

    // rootPassword() writes its file with the default InstallationValues, so this is the password
    // behind the stored digest.
    const QString right = InstallationValues().rootPassword;
    QTest::newRow("right") << right << true;
    QTest::newRow("wrong") << QStringLiteral("not-the-password") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other letter case") << right.toUpper() << false;
    QTest::newRow("trailing blank") << right + QLatin1Char(' ') << false;
    // Gives "root-pw-for-test"; a matching beginning is not enough.
    QTest::newRow("one character short") << right.chopped(1) << false;
    // The salt stands in the file as plain text, and knowing it must not be enough to log in.
    QTest::newRow("the salt itself") << InstallationValues().salt << false;
}

void TestInstallation::rootPassword()
{
    QFETCH(QString, candidate);
    QFETCH(bool, accepted);
    QVERIFY(writeInstallation(path()));
    QCOMPARE(Installation::load(path()).checkRootPassword(candidate), accepted);
}

void TestInstallation::rootDigestIsPbkdf2Sha256_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("digestHex");

    // Published PBKDF2-HMAC-SHA256 test vectors, cut to 32 bytes.
    QTest::newRow("1 iteration") << QByteArray("password") << QByteArray("salt") << 1
                                 << QByteArray(
                                        "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // Same password and salt as the row before, so the different digest is due to the second round
    // alone.
    QTest::newRow("2 iterations") << QByteArray("password") << QByteArray("salt") << 2
                                  << QByteArray(
                                         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    QTest::newRow("4096 iterations")
        << QByteArray("password") << QByteArray("salt") << 4096
        << QByteArray("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // The password has 24 bytes and the salt 36. The password still fits the 64-byte block of
    // HMAC-SHA256, so it is used as the key directly and not hashed first.
    QTest::newRow("longer password and salt")
        << QByteArray("passwordPASSWORDpassword") << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt")
        << 4096 << QByteArray("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1");
    // Without a round there is nothing to return: the digest is empty, and so is its hex form.
    QTest::newRow("no iterations") << QByteArray("password") << QByteArray("salt") << 0 << QByteArray();
}

void TestInstallation::rootDigestIsPbkdf2Sha256()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, digestHex);
    QCOMPARE(rootPasswordDigest(password, salt, iterations).toHex(), digestHex);
}

// The count in the file is the one used: a file written with another count still checks out,
// and a count changed by hand makes the stored digest fail.
void TestInstallation::storedIterationCountIsUsed()
{
    InstallationValues values;
    // Differs from the 1000 of the fixture, so a count fixed in the code would not pass both here
    // and in the other tests.
    values.iterations = 7;
    QVERIFY(writeInstallation(path(), values));
    QVERIFY(Installation::load(path()).checkRootPassword(values.rootPassword));

    // Only the count changes; the digest in the file is still the one made with 7 rounds.
    const QByteArray text = readFile(path()).replace("pbkdf2_iterations=7", "pbkdf2_iterations=12");
    QVERIFY(writeFile(path(), text));
    const Installation changed = Installation::load(path());
    // The count 12 is acceptable and the digest well formed, so the refusal below comes from the
    // comparison and not from an invalid file.
    QVERIFY(changed.isValid());
    QVERIFY(!changed.checkRootPassword(values.rootPassword));
}

void TestInstallation::invalidInstallationRejectsRoot()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("installation")));
    const Installation inst = Installation::load(path());
    // With no file there is no stored digest, and an empty password must not count as equal to
    // that empty value.
    QVERIFY(!inst.checkRootPassword(QString()));
    QVERIFY(!inst.checkRootPassword(InstallationValues().rootPassword));
}

void TestInstallation::defaultPathAndOverride()
{
    // The folder etc is not created, since defaultPath() is expected to work out the path whether
    // or not the file exists.
    StationPaths::setActive(StationPaths::installed(dir->filePath(QStringLiteral("etc")), dir->path()));
    QCOMPARE(Installation::defaultPath(), dir->filePath(QStringLiteral("etc/installation.ini")));
    Installation::setPathOverride(path());
    QCOMPARE(Installation::defaultPath(), path());
    QVERIFY(writeInstallation(path()));
    // load() without an argument uses the default path. A valid result proves that the override is
    // followed, because etc holds no file.
    QVERIFY(Installation::load().isValid());
    // An empty path removes the override, and the active layout decides again.
    Installation::setPathOverride(QString());
    QCOMPARE(Installation::defaultPath(), dir->filePath(QStringLiteral("etc/installation.ini")));
    // cleanup() resets the override but not the active paths, so they are cleared here.
    StationPaths::clearActive();
}

void TestInstallation::generatedFileMatchesTheBuild()
{
    // The values come from the CMake cache, so the test follows whatever the build was configured with.
    // The one case with the real count: the build's digest was made with the count the file gives.
    // Wrong passwords are refused the same way whatever the count (rootPassword, with few rounds).
    const Installation inst = Installation::load(QStringLiteral(GENERATED_INSTALLATION_FILE));
    QVERIFY(inst.isValid());
    // The build read the password's first line from its file; no copy of it is in the build tree.
    const QByteArray password = readFile(QStringLiteral(BUILD_ROOT_PASSWORD_FILE)).split('\n').value(0);
    // readFile() returns an empty array for a file it cannot open. Stopping here keeps the checks
    // below from running with an empty password.
    QVERIFY(!password.isEmpty());
    QVERIFY(inst.checkRootPassword(QString::fromUtf8(password)));
    QVERIFY(!QFile::exists(QFileInfo(QStringLiteral(BUILD_CACHE_FILE))
                               .dir()
                               .filePath(QStringLiteral("installation/root-password"))));
    // Cache entries have the form NAME:TYPE=VALUE. The colon limits the search to exactly this
    // variable, so one whose name merely begins the same way is allowed.
    QVERIFY(!readFile(QStringLiteral(BUILD_CACHE_FILE)).contains("STATION_ROOT_PASSWORD:"));
    QCOMPARE(inst.adminMix(), QString::fromUtf8(BUILD_ADMIN_MIX));
    QCOMPARE(inst.guestMix(), QString::fromUtf8(BUILD_GUEST_MIX));
    QCOMPARE(inst.defaultSeedKey(), QByteArray(BUILD_DEFAULT_SEED_KEY));

    // At least the default count, unless the build was told otherwise.
    QCOMPARE(QSettings(QStringLiteral(GENERATED_INSTALLATION_FILE), QSettings::IniFormat)
                 .value(QStringLiteral("root/pbkdf2_iterations"))
                 .toInt(),
             BUILD_ROOT_ITERATIONS);

    // The root password itself is never in the file, only its salted digest.
    const QList<QByteArray> lines = readFile(QStringLiteral(GENERATED_INSTALLATION_FILE)).split('\n');
    // Compares the part after the first '='. For a line without one, indexOf() gives -1, so mid(0)
    // compares the whole line.
    for (const QByteArray &line : lines)
        QVERIFY(line.mid(line.indexOf('=') + 1).trimmed() != password);
}

// The layout travels as int and is cast back in the test, which spares registering the enum as a
// metatype.
void TestInstallation::refusesThePublicDefaultOnlyInstalled_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("publicDefault");
    QTest::addColumn<bool>("refused");

    // Refusal takes both conditions together; each of the other rows lifts one of them.
    QTest::newRow("installed, the public default") << int(StationPaths::Installed) << true << true;
    QTest::newRow("installed, a password of its own") << int(StationPaths::Installed) << false << false;
    QTest::newRow("the demo in place, the public default") << int(StationPaths::InPlace) << true << false;
}

void TestInstallation::refusesThePublicDefaultOnlyInstalled()
{
    QFETCH(int, layout);
    QFETCH(bool, publicDefault);
    QFETCH(bool, refused);

    InstallationValues values;
    if (publicDefault)
        values.rootPassword = RootPassword::publicDefault();
    // The file holds the digest and not the password itself, so refusesToStart() is given a loaded
    // installation in which the default does not appear as text.
    QVERIFY(writeInstallation(path(), values));
    QCOMPARE(RootPassword::refusesToStart(StationPaths::Layout(layout), Installation::load(path())), refused);
}

QTEST_GUILESS_MAIN(TestInstallation)
#include "tst_installation.moc"
