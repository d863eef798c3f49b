/*
 * Tests digest building, login checks and password saving against a made-up installation.ini and
 * userconfig.ini. Before each test function, and before each row of a data-driven one, init()
 * makes a fresh temporary directory the working directory and writes the installation file there;
 * the tests that need userconfig.ini write it themselves. The shipped digests are built from the
 * same mixes that init() writes, so a login recomputes matching values. The current account is the
 * global loginAccount, which has to be set before saveLoginPassword() because that call takes no
 * account.
 */
#include "accounts.h"
#include "installation.h"

#include "installationfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One set of values feeds both the installation file written by init() and the digests below. If
// the two came from different sets, the correct passwords would be refused too.
const InstallationValues kValues;
const QString kAdminPassword = QStringLiteral("admin-pw-1");
const QString kGuestPassword = QStringLiteral("guest-pw-2");
// A relative name, so it resolves inside the temporary directory that init() has made current.
const QString kConfig = QStringLiteral("userconfig.ini");

// Mixes in the value that init() writes as admin_mix, so the result equals what a login computes
// from the installation file.
QString adminDigest(const QString &password)
{
    return accountDigest(QStringLiteral("admin"), password, kValues.adminMix);
}

QString guestDigest(const QString &password)
{
    return accountDigest(QStringLiteral("guest"), password, kValues.guestMix);
}

// A userconfig.ini as an installation ships it: card settings plus both login digests.
QByteArray shippedConfig()
{
    // toLatin1() loses nothing here, because a digest consists of lower-case hex digits, as
    // digest() checks.
    return "[General]\noperator_key=0123456789abcdef\noperator_id=OP01\nbase_sector=6\nadmin_key=" +
           adminDigest(kAdminPassword).toLatin1() + "\nguest_key=" + guestDigest(kGuestPassword).toLatin1() +
           "\n";
}

// Keys of the [General] section are read without a section prefix in QSettings, so "admin_key" is
// the full key.
QVariant configValue(const QString &key)
{
    return QSettings(kConfig, QSettings::IniFormat).value(key);
}

} // namespace

// Qt Test runs the private slots in the order declared and feeds each one from the slot of the
// same name ending in _data. init() and cleanup() run around every row, so no row may count on
// files left by an earlier one.
class TestAccounts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void digest_data();
    void digest();
    void builtInAccountsInOrder();
    void checkLogin_data();
    void checkLogin();
    void rootNeedsNoUserConfig();
    void adminAndGuestNeedTheirKeys_data();
    void adminAndGuestNeedTheirKeys();
    void invalidInstallationLetsNobodyIn();
    void savedPasswordTakesEffect_data();
    void savedPasswordTakesEffect();
    void rootAndNobodySaveNothing_data();
    void rootAndNobodySaveNothing();
    void variantValueRefusesTheFile();

private:
    // Owns the directory of the current row; replacing it in init() deletes the previous one
    // together with its files.
    QScopedPointer<QTemporaryDir> dir;
};

void TestAccounts::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(enterInstalledDir(*dir, kValues));
    loginAccount = AccountNone;
}

// Runs after a failed row too. The path override and loginAccount are process-wide and would
// otherwise carry over.
void TestAccounts::cleanup()
{
    Installation::setPathOverride(QString());
    loginAccount = AccountNone;
}

// hashedText is the exact byte string MD5 is expected to receive: name, password and built-in text
// joined without separators.
void TestAccounts::digest_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("builtIn");
    QTest::addColumn<QByteArray>("hashedText");

    QTest::newRow("plain concatenation") << "a"
                                         << "b"
                                         << "c" << QByteArray("abc");
    QTest::newRow("account text") << "admin"
                                  << "pw"
                                  << "mix" << QByteArray("adminpwmix");
    // The two UTF-8 bytes c3 a9 decode to one character, which must be hashed as the single byte
    // e9. The escape in the expected text ends at 'm' because that is no hex digit; a letter from
    // a to f in its place would be read as part of the escape.
    QTest::newRow("Latin-1 byte") << "guest" << QString::fromUtf8("caf\xc3\xa9") << "m"
                                  << QByteArray("guestcaf\xe9m");
    // The six UTF-8 bytes decode to two characters that Latin-1 lacks, and each becomes one '?'.
    QTest::newRow("beyond Latin-1 becomes ?")
        << "guest" << QString::fromUtf8("\xe5\xaf\x86\xe7\xa0\x81") << "m" << QByteArray("guest??m");
}

void TestAccounts::digest()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, builtIn);
    QFETCH(QByteArray, hashedText);

    const QString digest = accountDigest(name, password, builtIn);
    // MD5 yields 16 bytes, hence 32 hex digits. Lower case matters because the digest is stored
    // and compared as text.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(digest).hasMatch());
    QCOMPARE(digest.toLatin1(), QCryptographicHash::hash(hashedText, QCryptographicHash::Md5).toHex());
}

void TestAccounts::builtInAccountsInOrder()
{
    // Account numbers start at 1 for root, so the name of an account sits at its number minus one.
    // Reordering the enum or the array alone would attach names to the wrong accounts.
    QCOMPARE(builtInAccounts[AccountRoot - 1], "root");
    QCOMPARE(builtInAccounts[AccountAdmin - 1], "admin");
    QCOMPARE(builtInAccounts[AccountGuest - 1], "guest");
}

void TestAccounts::checkLogin_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("account");

    // The accounts are cast to int because a row value must have exactly the type its column was
    // declared with.
    QTest::newRow("root") << "root" << kValues.rootPassword << int(AccountRoot);
    QTest::newRow("root, wrong password") << "root" << kAdminPassword << int(AccountNone);
    QTest::newRow("Root is not an account") << "Root" << kValues.rootPassword << int(AccountNone);
    QTest::newRow("admin") << "admin" << kAdminPassword << int(AccountAdmin);
    QTest::newRow("Admin is not an account") << "Admin" << kAdminPassword << int(AccountNone);
    QTest::newRow("ADMIN is not an account") << "ADMIN" << kAdminPassword << int(AccountNone);
    QTest::newRow("admin, wrong password") << "admin" << kGuestPassword << int(AccountNone);
    QTest::newRow("admin, untrimmed password")
        << "admin" << kAdminPassword + QLatin1Char(' ') << int(AccountNone);
    // With the mix as password, the hashed text is "adminmix-admin-77mix-admin-77", which differs
    // from the "adminadmin-pw-1mix-admin-77" behind the stored digest.
    QTest::newRow("admin, mix as password") << "admin" << kValues.adminMix << int(AccountNone);
    QTest::newRow("guest") << "guest" << kGuestPassword << int(AccountGuest);
    QTest::newRow("guest, admin's password") << "guest" << kAdminPassword << int(AccountNone);
    QTest::newRow("unknown name") << "operator" << kAdminPassword << int(AccountNone);
    QTest::newRow("empty") << QString() << QString() << int(AccountNone);
}

void TestAccounts::checkLogin()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(int, account);
    QVERIFY(writeFile(kConfig, shippedConfig()));
    // The leading :: is needed: inside the class, the plain name means this slot and not the
    // function under test.
    QCOMPARE(::checkLogin(name, password), account);
}

void TestAccounts::rootNeedsNoUserConfig()
{
    QVERIFY(!QFile::exists(kConfig));
    QCOMPARE(::checkLogin(QStringLiteral("root"), kValues.rootPassword), int(AccountRoot));
    // Looking up an account must not create the file as a side effect.
    QVERIFY(!QFile::exists(kConfig));
}

void TestAccounts::adminAndGuestNeedTheirKeys_data()
{
    QTest::addColumn<QByteArray>("config"); // empty: no file at all

    QTest::newRow("no userconfig.ini") << QByteArray();
    QTest::newRow("no digests") << QByteArray("[General]\noperator_id=OP01\n");
    // A key that is present but empty has to count like a missing one.
    QTest::newRow("empty digests") << QByteArray("[General]\nadmin_key=\nguest_key=\n");
}

void TestAccounts::adminAndGuestNeedTheirKeys()
{
    QFETCH(QByteArray, config);
    if (!config.isEmpty())
        QVERIFY(writeFile(kConfig, config));
    QCOMPARE(::checkLogin(QStringLiteral("admin"), kAdminPassword), int(AccountNone));
    QCOMPARE(::checkLogin(QStringLiteral("guest"), kGuestPassword), int(AccountNone));
    // Root still gets in, which shows that the two refusals come from the missing digests and not
    // from an unusable installation file.
    QCOMPARE(::checkLogin(QStringLiteral("root"), kValues.rootPassword), int(AccountRoot));
}

void TestAccounts::invalidInstallationLetsNobodyIn()
{
    // The digests in this file are right, so the refusals below can be put down to the
    // installation file alone.
    QVERIFY(writeFile(kConfig, shippedConfig()));
    Installation::setPathOverride(dir->filePath(QStringLiteral("missing/installation.ini")));
    for (const QString &name : {QStringLiteral("root"), QStringLiteral("admin"), QStringLiteral("guest")}) {
        // Each call covers one message, and a message that does not arrive fails the test.
        // Registering it inside the loop therefore demands a warning for each of the three logins.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("missing/installation.ini")));
        const QString password = name == QLatin1String("root")
                                     ? kValues.rootPassword
                                     : (name == QLatin1String("admin") ? kAdminPassword : kGuestPassword);
        QCOMPARE(::checkLogin(name, password), int(AccountNone));
    }
}

// untouchedKey names the other account's digest, which has to survive the save.
void TestAccounts::savedPasswordTakesEffect_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("untouchedKey");

    QTest::newRow("admin") << int(AccountAdmin) << "admin" << kAdminPassword << "guest_key";
    QTest::newRow("guest") << int(AccountGuest) << "guest" << kGuestPassword << "admin_key";
}

void TestAccounts::savedPasswordTakesEffect()
{
    QFETCH(int, account);
    QFETCH(QString, name);
    QFETCH(QString, oldPassword);
    QFETCH(QString, untouchedKey);

    QVERIFY(writeFile(kConfig, shippedConfig()));
    // Gives "admin_key" or "guest_key", the names used in userconfig.ini.
    const QString changedKey = name + QStringLiteral("_key");
    const QVariant untouchedBefore = configValue(untouchedKey);

    // Selects whose password is saved; with AccountNone, as init() leaves it, nothing would be
    // written.
    loginAccount = account;
    saveLoginPassword(QStringLiteral("brand-new"));

    QCOMPARE(::checkLogin(name, QStringLiteral("brand-new")), account);
    QCOMPARE(::checkLogin(name, oldPassword), int(AccountNone));
    // The pattern also proves that a digest was stored: the plain text "brand-new" would not match
    // it.
    const QString stored = configValue(changedKey).toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(stored).hasMatch());
    QCOMPARE(configValue(untouchedKey), untouchedBefore);
    // The card settings share the file with the digests, so a save must carry them over unchanged.
    QCOMPARE(configValue(QStringLiteral("operator_key")).toString(), QStringLiteral("0123456789abcdef"));
    QCOMPARE(configValue(QStringLiteral("operator_id")).toString(), QStringLiteral("OP01"));
    QCOMPARE(configValue(QStringLiteral("base_sector")).toInt(), 6);
}

void TestAccounts::rootAndNobodySaveNothing_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<bool>("withFile");

    QTest::newRow("root, file present") << int(AccountRoot) << true;
    QTest::newRow("root, no file") << int(AccountRoot) << false;
    QTest::newRow("nobody, file present") << int(AccountNone) << true;
    QTest::newRow("nobody, no file") << int(AccountNone) << false;
}

void TestAccounts::rootAndNobodySaveNothing()
{
    QFETCH(int, account);
    QFETCH(bool, withFile);
    if (withFile)
        QVERIFY(writeFile(kConfig, shippedConfig()));

    loginAccount = account;
    saveLoginPassword(QStringLiteral("anything"));

    // Covers both directions: an existing file stays, and a missing one is not created. The byte
    // comparison that follows would also catch a rewrite that kept the values but changed the
    // layout.
    QCOMPARE(QFile::exists(kConfig), withFile);
    if (withFile)
        QCOMPARE(readFile(kConfig), shippedConfig());
}

// Qt crashes on some encoded @Variant values, so such a file is never handed to it: the digests
// in it are not honoured and nothing is written into it.
void TestAccounts::variantValueRefusesTheFile()
{
    // The doubled backslashes put the characters \0 into the file, not zero bytes. The value sits
    // under a key that has nothing to do with logins, yet the valid digests beside it must be
    // ignored as well.
    const QByteArray config = shippedConfig() + QByteArray("note=@Variant(\\0\\0\\0Gen))\n");
    QVERIFY(writeFile(kConfig, config));
    const QRegularExpression warning(QStringLiteral("@Variant value"));

    QTest::ignoreMessage(QtWarningMsg, warning);
    QCOMPARE(::checkLogin(QStringLiteral("admin"), kAdminPassword), int(AccountNone));
    QCOMPARE(::checkLogin(QStringLiteral("root"), kValues.rootPassword), int(AccountRoot));

    loginAccount = AccountGuest;
    QTest::ignoreMessage(QtWarningMsg, warning);
    saveLoginPassword(QStringLiteral("brand-new"));
    // The file is compared byte for byte, so the refused save must not even reformat it.
    QCOMPARE(readFile(kConfig), config);
}

// Runs the tests with a QCoreApplication and no GUI. The .moc include below is needed because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
