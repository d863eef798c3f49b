/*
 * Runs the login dialog and shows the start-up messages that can come before it. The login button
 * passes the trimmed name and password to checkLogin and keeps the result in loginAccount; on
 * success it creates the main window and closes the dialog. The dialog object deletes that window
 * in its destructor, so it must live as long as the window is in use.
 */
#include "login.h"
#include "ui_login.h"

#include "accounts.h"
#include "mainwindow.h"
#include "mymessagebox.h"
#include "rootpassword.h"
#include "textfit.h"

#include <QDir>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

QString processUserName()
{
#ifdef Q_OS_UNIX
    // The effective user is the one whose rights decide what can be opened. Without an entry for
    // it the environment variable is used.
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
#endif
    return qEnvironmentVariable("USERNAME");
}

} // namespace

bool reportUnreadableFiles(const QStringList &refused)
{
    if (refused.isEmpty())
        return false;
    QStringList shown;
    for (const QString &path : refused)
        shown << QDir::toNativeSeparators(path);
    qWarning("user %s may not read %s: not in the station's group cardstation",
             qUtf8Printable(processUserName()), qUtf8Printable(shown.join(QStringLiteral(", "))));
    MyMessageBox::showMessageBox(
        nullptr, QStringLiteral("无权读取发卡系统的配置文件，请联系管理员将本用户加入cardstation组."),
        MyMessageBox::MessageOk, true);
    return true;
}

void reportRootPasswordRefusal()
{
    MyMessageBox::showMessageBox(nullptr, RootPassword::refusalText(), MyMessageBox::MessageOk, true);
}

Login::Login(QWidget *parent) : QDialog(parent), ui(new Ui::Login), mainWindow(nullptr)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("登陆"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    growToSizeHint(ui->label_2); // a large font must not cut the title
    // Comes after growToSizeHint, so that any growth of the window is part of the fixed size.
    setFixedSize(size());
    ui->lineEdit_username->setFocus();
    ui->lineEdit_username->setText(QStringLiteral("admin"));
}

Login::~Login()
{
    // The window was created without a parent, so no parent deletes it. Before a successful login
    // the pointer is null, and deleting null does nothing.
    delete mainWindow;
    delete ui;
    qDebug("application exit");
}

void Login::on_pushButton_login_clicked()
{
    const QString accountName = ui->lineEdit_username->text().trimmed();
    const QString password = ui->lineEdit_paswd->text().trimmed();
    if (accountName.isEmpty() || password.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("账号或者密码为空"), MyMessageBox::MessageOk, true);
        return;
    }

    // Set before the main window is built, so code in its constructor already sees the account.
    loginAccount = checkLogin(accountName, password);
    if (loginAccount != AccountNone) {
        mainWindow = new MainWindow();
        // Shown before accept() hides the dialog: by default Qt quits when the last visible window
        // closes.
        mainWindow->show();
        accept();
        return;
    }
    MyMessageBox::showMessageBox(this, QStringLiteral("用户名或密码错误，请重输或联系管理员"),
                                 MyMessageBox::MessageOk, true);
}
