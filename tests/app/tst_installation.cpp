#include "installation.h"

#include "installationfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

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
    void invalidInstallationRejectsRoot();
    void defaultPathAndOverride();
    void generatedFileMatchesTheBuild();

private:
    QString path() const { return dir->filePath(QStringLiteral("installation.ini")); }
    QScopedPointer<QTemporaryDir> dir;
};

void TestInstallation::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
}

void TestInstallation::cleanup()
{
    Installation::setPathOverride(QString());
}

void TestInstallation::missingFileIsInvalidAndNamed()
{
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QRegularExpression::escape(QDir::toNativeSeparators(path()))));
    const Installation inst = Installation::load(path());
    QVERIFY(!inst.isValid());
    QCOMPARE(inst.path(), path());
    QVERIFY(inst.defaultSeedKey().isEmpty());
}

void TestInstallation::incompleteFileIsInvalid_data()
{
    QTest::addColumn<QByteArray>("dropLine"); // start of the line removed from a complete file
    QTest::addColumn<QByteArray>("replacement");

    QTest::newRow("no salt") << QByteArray("salt=") << QByteArray();
    QTest::newRow("no digest") << QByteArray("password_sha256=") << QByteArray();
    QTest::newRow("short digest") << QByteArray("password_sha256=") << QByteArray("password_sha256=abcdef");
    QTest::newRow("digest not hex") << QByteArray("password_sha256=")
                                    << QByteArray("password_sha256=" + QByteArray(64, 'z'));
    QTest::newRow("no admin mix") << QByteArray("admin_mix=") << QByteArray();
    QTest::newRow("empty guest mix") << QByteArray("guest_mix=") << QByteArray("guest_mix=");
    QTest::newRow("no seed key") << QByteArray("default_seed_key=") << QByteArray();
}

void TestInstallation::incompleteFileIsInvalid()
{
    QFETCH(QByteArray, dropLine);
    QFETCH(QByteArray, replacement);

    QList<QByteArray> lines = installationText(InstallationValues()).split('\n');
    for (QByteArray &line : lines) {
        if (line.startsWith(dropLine))
            line = replacement;
    }
    QVERIFY(writeFile(path(), lines.join('\n')));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("installation.ini is incomplete")));
    QVERIFY(!Installation::load(path()).isValid());
}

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

    const QString right = InstallationValues().rootPassword;
    QTest::newRow("right") << right << true;
    QTest::newRow("wrong") << QStringLiteral("not-the-password") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other letter case") << right.toUpper() << false;
    QTest::newRow("trailing blank") << right + QLatin1Char(' ') << false;
    QTest::newRow("one character short") << right.chopped(1) << false;
    QTest::newRow("the salt itself") << InstallationValues().salt << false;
}

void TestInstallation::rootPassword()
{
    QFETCH(QString, candidate);
    QFETCH(bool, accepted);
    QVERIFY(writeInstallation(path()));
    QCOMPARE(Installation::load(path()).checkRootPassword(candidate), accepted);
}

void TestInstallation::invalidInstallationRejectsRoot()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("installation")));
    const Installation inst = Installation::load(path());
    QVERIFY(!inst.checkRootPassword(QString()));
    QVERIFY(!inst.checkRootPassword(InstallationValues().rootPassword));
}

void TestInstallation::defaultPathAndOverride()
{
    QCOMPARE(Installation::defaultPath(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/installation.ini"));
    Installation::setPathOverride(path());
    QCOMPARE(Installation::defaultPath(), path());
    QVERIFY(writeInstallation(path()));
    QVERIFY(Installation::load().isValid());
    Installation::setPathOverride(QString());
    QCOMPARE(Installation::defaultPath(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/installation.ini"));
}

void TestInstallation::generatedFileMatchesTheBuild()
{
    // The values come from the CMake cache, so the test follows whatever the build was configured with.
    const Installation inst = Installation::load(QStringLiteral(GENERATED_INSTALLATION_FILE));
    QVERIFY(inst.isValid());
    QVERIFY(inst.checkRootPassword(QString::fromUtf8(BUILD_ROOT_PASSWORD)));
    QVERIFY(!inst.checkRootPassword(QString::fromUtf8(BUILD_ROOT_PASSWORD "x")));
    QCOMPARE(inst.adminMix(), QString::fromUtf8(BUILD_ADMIN_MIX));
    QCOMPARE(inst.guestMix(), QString::fromUtf8(BUILD_GUEST_MIX));
    QCOMPARE(inst.defaultSeedKey(), QByteArray(BUILD_DEFAULT_SEED_KEY));

    // The root password itself is never in the file, only its salted digest.
    const QList<QByteArray> lines = readFile(QStringLiteral(GENERATED_INSTALLATION_FILE)).split('\n');
    for (const QByteArray &line : lines)
        QVERIFY(line.mid(line.indexOf('=') + 1).trimmed() != QByteArray(BUILD_ROOT_PASSWORD));
}

QTEST_GUILESS_MAIN(TestInstallation)
#include "tst_installation.moc"
