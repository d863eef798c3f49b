#ifndef LOGIN_H
#define LOGIN_H

#include <QDialog>
#include <QStringList>

class MainWindow;

// Start-up, before the login, with StationPaths::unreadableConfigFiles(): a user outside the
// station's group could never log in. Says so, with a log line, and returns true; false when
// nothing was refused.
bool reportUnreadableFiles(const QStringList &refused);
// An installed station whose root still has the public default password: says so and how to set one.
void reportRootPasswordRefusal();

namespace Ui {
class Login;
}

class Login : public QDialog
{
    Q_OBJECT

public:
    explicit Login(QWidget *parent = nullptr);
    ~Login() override;

    // The main window created by the first successful login, or none.
    MainWindow *createdMainWindow() const { return mainWindow; }

private slots:
    void on_pushButton_login_clicked();

private:
    Ui::Login *ui;
    MainWindow *mainWindow;
};

#endif // LOGIN_H
