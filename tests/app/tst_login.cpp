/*
 * Drives the login dialog, the password dialog and the start-up report on unreadable files the way
 * a user would: it fills fields, clicks buttons and answers the message boxes that appear. Before
 * each test a new temporary folder gets an installation file and a userconfig.ini whose admin and
 * guest passwords are known here. The global loginAccount is both the outcome of a login and the
 * input of the password dialog, so it is reset around each test. Results are read from the box
 * text, from the dialog's state and, for passwords, from the bytes of userconfig.ini or a
 * following checkLogin().
 */
#include "accounts.h"
#include "databasehelper.h"
#include "dialogsetpassword.h"
#include "imageresources.h"
#include "installation.h"
#include "login.h"
#include "mainwindow.h"

#include "dialogdriver.h"
#include "installationfixture.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// These values go both into the installation file that init() writes and into the digests below.
// The two must agree, or the correct passwords would be refused as well.
const InstallationValues kValues;
const QString kAdminPassword = QStringLiteral("admin-pw-1");
const QString kGuestPassword = QStringLiteral("guest-pw-2");
// A relative name, resolved against the process's working folder, so it may be used only once
// init() has run.
const QString kConfig = QStringLiteral("userconfig.ini");
const QString kEmptyFields = QStringLiteral("账号或者密码为空");
const QString kWrongLogin = QStringLiteral("用户名或密码错误，请重输或联系管理员");
const QString kEmptyPassword = QStringLiteral("密码不能为空");

// Builds the settings file with a digest for each account, made from its name, its password and
// its own mix value. The text ends with a line break so that setPasswordUnsaved_data() can append
// one more line to it.
QByteArray configWithBothAccounts()
{
    return "[General]\nadmin_key=" +
           accountDigest(QStringLiteral("admin"), kAdminPassword, kValues.adminMix).toLatin1() +
           "\nguest_key=" +
           accountDigest(QStringLiteral("guest"), kGuestPassword, kValues.guestMix).toLatin1() + "\n";
}

// Finds the field by its object name. The result is null when no child has that name, and callers
// use it unchecked, so the names must match those in the forms.
QLineEdit *edit(QWidget *w, const char *name)
{
    return w->findChild<QLineEdit *>(QLatin1String(name));
}

QPushButton *button(QWidget *w, const char *name)
{
    return w->findChild<QPushButton *>(QLatin1String(name));
}

// Clicks the button and answers the message box it raises, if any; returns the box's text.
QString messageOnClick(QPushButton *pushButton)
{
    // Text and flag are shared with the watcher, not captured by reference, because the watcher
    // may outlive this call when no box appears.
    auto seen = std::make_shared<QString>();
    auto clicking = std::make_shared<bool>(true);
    // A watcher left over after the click finds nothing to do, even if a later box shows up.
    whenDialogShown<MyMessageBox>([seen, clicking](MyMessageBox *box) {
        if (!*clicking)
            return;
        *seen = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    // The slot runs inside click(), and so does the event loop of a modal box it opens. The
    // watcher therefore has to be in place before this line, or nothing would answer the box.
    pushButton->click();
    *clicking = false;
    // Still empty when no box came up, which is why tests compare with QString() to say "no
    // message".
    return *seen;
}

// Fills the login form and presses "登陆"; returns the text of the message box it raised, if any.
QString attemptLogin(Login &login, const QString &name, const QString &password)
{
    // Replaces the name the form starts with ("admin", see form()), so a row with an empty name
    // really tests an empty field.
    edit(&login, "lineEdit_username")->setText(name);
    edit(&login, "lineEdit_paswd")->setText(password);
    return messageOnClick(button(&login, "pushButton_login"));
}

} // namespace

// Qt Test calls the private slots in the order they are declared. initTestCase() runs once, init()
// and cleanup() run around each data row, and a slot ending in _data supplies the rows for the
// slot of the same name.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void form();
    void emptyFieldsAreRefused_data();
    void emptyFieldsAreRefused();
    void wrongLoginIsRefused_data();
    void wrongLoginIsRefused();
    void loginOpensTheMainWindow_data();
    void loginOpensTheMainWindow();
    void mainWindowFitsTheScreen();
    void destructionWritesExitLine();
    void unreadableFilesStopTheStart_data();
    void unreadableFilesStopTheStart();
    void setPassword_data();
    void setPassword();
    void setPasswordUnsaved_data();
    void setPasswordUnsaved();
    void setPasswordAsRootStoresNothing();
    void setPasswordCancel();

private:
    // Replaced by init() for each row; dropping the old object also deletes its folder from the
    // disk.
    QScopedPointer<QTemporaryDir> dir;
};

void TestLogin::initTestCase()
{
    initImageResources();
}

void TestLogin::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(enterInstalledDir(*dir, kValues));
    // Set before any login, since a successful one opens the main window and its data should stay
    // in the test's folder.
    DatabaseHelper::setFolderOverride(dir->filePath(QStringLiteral("db")));
    QVERIFY(writeFile(kConfig, configWithBothAccounts()));
    // Without this reset, a login left over from an earlier test could make a refused login look
    // accepted.
    loginAccount = AccountNone;
}

void TestLogin::cleanup()
{
    Installation::setPathOverride(QString());
    loginAccount = AccountNone;
}

void TestLogin::form()
{
    // ignoreMessage() does more than silence the line: the test fails if the line never arrives.
    // It has to come before the dialog, which logs the line when it is destroyed at the end of the
    // scope.
    QTest::ignoreMessage(QtDebugMsg, "application exit");
    Login login;
    QCOMPARE(login.windowTitle(), QStringLiteral("登陆"));
    QCOMPARE(login.size(), QSize(805, 394));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    QCOMPARE(login.minimumSize(), login.maximumSize());
    QVERIFY(login.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(login.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                     Qt::WindowContextHelpButtonHint)));
    QVERIFY(!login.windowIcon().isNull());
    QCOMPARE(edit(&login, "lineEdit_username")->text(), QStringLiteral("admin"));
    QCOMPARE(edit(&login, "lineEdit_paswd")->echoMode(), QLineEdit::Password);
    QCOMPARE(button(&login, "pushButton_login")->text(), QStringLiteral("登陆"));
    QVERIFY(login.createdMainWindow() == nullptr);
}

void TestLogin::emptyFieldsAreRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");

    QTest::newRow("no password") << "admin" << QString();
    QTest::newRow("no name") << QString() << kAdminPassword;
    // Blanks count as nothing: three spaces must give the same message as an empty field, not the
    // one for a wrong password.
    QTest::newRow("blanks only in the password") << "admin"
                                                 << "   ";
    QTest::newRow("blanks only in the name") << " \t " << kAdminPassword;
}

void TestLogin::emptyFieldsAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QTest::ignoreMessage(QtDebugMsg, "application exit");
    Login login;
    login.show();
    QCOMPARE(attemptLogin(login, name, password), kEmptyFields);
    QCOMPARE(loginAccount, int(AccountNone));
    QVERIFY(login.createdMainWindow() == nullptr);
    // The dialog must stay open so that the user can try again.
    QVERIFY(login.isVisible());
}

void TestLogin::wrongLoginIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");

    // Each row pairs a name with a password that is valid for a different account, so a login that
    // checked the password without tying it to the name would be caught.
    QTest::newRow("wrong password") << "admin" << kGuestPassword;
    QTest::newRow("name in other letter case") << "Admin" << kAdminPassword;
    QTest::newRow("unknown name") << "operator" << kAdminPassword;
    QTest::newRow("root, wrong password") << "root" << kAdminPassword;
}

void TestLogin::wrongLoginIsRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QTest::ignoreMessage(QtDebugMsg, "application exit");
    Login login;
    login.show();
    // The text is the same for an unknown name and for a wrong password, so it does not tell which
    // of the two was wrong.
    QCOMPARE(attemptLogin(login, name, password), kWrongLogin);
    QCOMPARE(loginAccount, int(AccountNone));
    QVERIFY(login.createdMainWindow() == nullptr);
    QVERIFY(login.isVisible());
    // What was typed stays for the next try.
    QCOMPARE(edit(&login, "lineEdit_username")->text(), name);
    QCOMPARE(edit(&login, "lineEdit_paswd")->text(), password);
}

void TestLogin::loginOpensTheMainWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("account");

    // Root's password comes from the installation values; userconfig.ini as written by init()
    // holds only the admin and guest digests.
    QTest::newRow("root") << "root" << kValues.rootPassword << int(AccountRoot);
    QTest::newRow("admin") << "admin" << kAdminPassword << int(AccountAdmin);
    // Both fields are trimmed before the check: "  guest " becomes "guest", and the tab and two
    // spaces around the password are dropped.
    QTest::newRow("guest, blanks around name and password")
        << "  guest " << QStringLiteral("\t") + kGuestPassword + QStringLiteral("  ") << int(AccountGuest);
}

void TestLogin::loginOpensTheMainWindow()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(int, account);

    QTest::ignoreMessage(QtDebugMsg, "application exit");
    Login login;
    login.show();
    // An empty result means that no message box was raised, so the login went straight through.
    QCOMPARE(attemptLogin(login, name, password), QString());
    QCOMPARE(loginAccount, account);
    QVERIFY(login.createdMainWindow() != nullptr);
    QVERIFY(login.createdMainWindow()->isVisible());
    QVERIFY(!login.isVisible());
    QCOMPARE(login.result(), int(QDialog::Accepted));
}

// The seed's 1200 x 684 where the screen has room; within the screen, or at the least its texts
// need, where it has not.
void TestLogin::mainWindowFitsTheScreen()
{
    QTest::ignoreMessage(QtDebugMsg, "application exit");
    Login login;
    login.show();
    QCOMPARE(attemptLogin(login, QStringLiteral("admin"), kAdminPassword), QString());
    QWidget *window = login.createdMainWindow();
    QVERIFY(window && window->isVisible());
    QTest::qWait(50); // the fit after the first show
    const QRect available = window->screen()->availableGeometry();
    // The least size the window's contents ask for; on a small screen the window may stay this
    // large even if it does not fit.
    const QSize least = window->minimumSizeHint();
    QVERIFY2(window->width() <= 1200 && window->height() <= 684,
             qPrintable(QStringLiteral("%1 x %2").arg(window->width()).arg(window->height())));
    QVERIFY(window->width() >= least.width() && window->height() >= least.height());
    const QRect frame = window->frameGeometry();
    // The frame is compared with the screen because title bar and borders take room too. On a
    // screen 1024 wide, the frame may be at most 1024 wide unless the window is already at its
    // least width.
    QVERIFY2(frame.width() <= available.width() || window->width() == least.width(),
             qPrintable(QStringLiteral("frame %1 wide on %2").arg(frame.width()).arg(available.width())));
    QVERIFY(frame.height() <= available.height() || window->height() == least.height());
    // The 100 spare pixels leave room for the frame. A screen with 1300 x 784 available must give
    // the exact size, while one 1280 wide is held only to the limits above.
    if (available.width() >= 1200 + 100 && available.height() >= 684 + 100)
        QCOMPARE(window->size(), QSize(1200, 684));
}

void TestLogin::destructionWritesExitLine()
{
    // The main window goes first, then the exit line; its destruction must not need anything the
    // login dialog has already released.
    QTest::ignoreMessage(QtDebugMsg, "application exit");
    // Created on the heap so that the test decides when it is destroyed and can look at the window
    // afterwards.
    auto *login = new Login;
    login->show();
    attemptLogin(*login, QStringLiteral("admin"), kAdminPassword);
    // QPointer turns null when its object is destroyed, so the check after the delete proves that
    // the main window went with the login dialog.
    QPointer<MainWindow> window = login->createdMainWindow();
    QVERIFY(window);
    delete login;
    QVERIFY(window.isNull());
}

void TestLogin::unreadableFilesStopTheStart_data()
{
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<bool>("stopped");

    QTest::newRow("everything readable") << QStringList() << false;
    QTest::newRow("installation file refused") << QStringList{"/etc/cardstation/installation.ini"} << true;
    QTest::newRow("both refused") << QStringList{"/etc/cardstation/installation.ini",
                                                 "/var/lib/cardstation/userconfig.ini"}
                                  << true;
}

// Told at start, not as a wrong password at the login: the login's own text is not shown.
void TestLogin::unreadableFilesStopTheStart()
{
    QFETCH(QStringList, refused);
    QFETCH(bool, stopped);

    QString seen;
    // The warning and the box are prepared only for rows that expect them, because an expected
    // message that never comes fails the test.
    if (stopped) {
        // The refused paths are joined with ", " and escaped, since their dots would otherwise
        // match any character. The user name differs between machines and is left open.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^user .* may not read %1: not in the station's group cardstation$")
                    .arg(QRegularExpression::escape(refused.join(QStringLiteral(", "))))));
        // Has to be set up before the call below, which raises the box and returns after the
        // answer.
        answerMessageBox(AnswerOk, &seen);
    }
    QCOMPARE(reportUnreadableFiles(refused), stopped);
    QCOMPARE(seen, stopped
                       ? QStringLiteral("无权读取发卡系统的配置文件，请联系管理员将本用户加入cardstation组.")
                       : QString());
}

void TestLogin::setPassword_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored"); // empty: nothing stored, the dialog stays open

    QTest::newRow("empty") << int(AccountAdmin) << QString() << QString();
    QTest::newRow("blanks only") << int(AccountAdmin) << "    " << QString();
    QTest::newRow("admin") << int(AccountAdmin) << "new-admin-pw"
                           << "new-admin-pw";
    // Only the ends are trimmed: "  new pw \t" is stored as "new pw", with the blank in the middle
    // kept.
    QTest::newRow("blanks at the ends are trimmed") << int(AccountAdmin) << "  new pw \t"
                                                    << "new pw";
    QTest::newRow("guest") << int(AccountGuest) << "new-guest-pw"
                           << "new-guest-pw";
}

void TestLogin::setPassword()
{
    QFETCH(int, account);
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    const QByteArray before = readFile(kConfig);
    // Tells the dialog whose password to change; no login takes place in this test.
    loginAccount = account;
    DialogSetPassword dialog;
    dialog.show();
    QCOMPARE(dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->echoMode(), QLineEdit::Password);
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(typed);
    const QString seen = messageOnClick(button(&dialog, "pushButton"));

    if (stored.isEmpty()) {
        QCOMPARE(seen, kEmptyPassword);
        QVERIFY(dialog.isVisible());
        // Comparing the raw bytes shows that the file was not even rewritten with equal settings.
        QCOMPARE(readFile(kConfig), before);
        return;
    }
    QCOMPARE(seen, QString());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Account numbers run one ahead of the positions in builtInAccounts, hence the minus one.
    const QString name = QLatin1String(builtInAccounts[account - 1]);
    QCOMPARE(checkLogin(name, stored), account);
    const QString old = account == AccountAdmin ? kAdminPassword : kGuestPassword;
    // The old password must stop working, which shows that the digest was replaced and not merely
    // added.
    QCOMPARE(checkLogin(name, old), int(AccountNone));
    // The other account keeps its password.
    if (account == AccountAdmin)
        QCOMPARE(checkLogin(QStringLiteral("guest"), kGuestPassword), int(AccountGuest));
    else
        QCOMPARE(checkLogin(QStringLiteral("admin"), kAdminPassword), int(AccountAdmin));
}

void TestLogin::setPasswordUnsaved_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<QByteArray>("config"); // empty: a folder stands where userconfig.ini should be

    QTest::newRow("admin, userconfig.ini cannot be written") << int(AccountAdmin) << QByteArray();
    QTest::newRow("guest, userconfig.ini cannot be written") << int(AccountGuest) << QByteArray();
    // A valid file plus one extra line, so a refusal can come only from that line while both
    // digests are still good.
    QTest::newRow("guest, userconfig.ini holds a value the station refuses")
        << int(AccountGuest) << configWithBothAccounts() + "note=@Variant(\\0\\0\\0Gen))\n";
}

// The dialog stays open with a message, the old passwords stay in force and nothing is written.
void TestLogin::setPasswordUnsaved()
{
    QFETCH(int, account);
    QFETCH(QByteArray, config);

    // init() has already written the file, and a folder of the same name cannot be made while it
    // exists.
    QVERIFY(QFile::remove(kConfig));
    if (config.isEmpty())
        QVERIFY(QDir().mkdir(kConfig));
    else
        QVERIFY(writeFile(kConfig, config));
    if (!config.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("@Variant value")));

    loginAccount = account;
    DialogSetPassword dialog;
    dialog.show();
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("never-stored"));
    QCOMPARE(messageOnClick(button(&dialog, "pushButton")),
             QStringLiteral("密码保存失败，请检查配置文件是否可写."));
    QVERIFY(dialog.isVisible());
    // Rejected is also the result of a dialog that was never closed, so this shows that accept()
    // did not take effect.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    if (config.isEmpty()) {
        QVERIFY(QFileInfo(kConfig).isDir());
        // An empty folder shows that the failed save left no partial or temporary file inside it.
        QVERIFY(QDir(kConfig).isEmpty());
    } else {
        QCOMPARE(readFile(kConfig), config);
    }
}

// For root the dialog closes without a message and leaves userconfig.ini as it was, although a
// password was typed.
void TestLogin::setPasswordAsRootStoresNothing()
{
    const QByteArray before = readFile(kConfig);
    loginAccount = AccountRoot;
    DialogSetPassword dialog;
    dialog.show();
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("whatever"));
    QCOMPARE(messageOnClick(button(&dialog, "pushButton")), QString());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(readFile(kConfig), before);
}

// The second button closes the dialog without looking at the field, so the typed text is dropped
// and no message appears.
void TestLogin::setPasswordCancel()
{
    const QByteArray before = readFile(kConfig);
    loginAccount = AccountAdmin;
    DialogSetPassword dialog;
    dialog.show();
    dialog.findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("not-saved"));
    QCOMPARE(messageOnClick(button(&dialog, "pushButton_2")), QString());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(readFile(kConfig), before);
}

// Starts a full QApplication, which the widgets in these tests need.
QTEST_MAIN(TestLogin)
#include "tst_login.moc"
