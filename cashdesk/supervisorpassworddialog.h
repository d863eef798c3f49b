#ifndef SUPERVISORPASSWORDDIALOG_H
#define SUPERVISORPASSWORDDIALOG_H

// Root's decisions on a shared store run as the supervisor role: its password is asked for once a
// session, handed to the store's connection and kept nowhere else.

#include <QDialog>

namespace Ui {
class SupervisorPasswordDialog;
}

class SupervisorPasswordDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SupervisorPasswordDialog(const QString &role, QWidget *parent = nullptr);
    ~SupervisorPasswordDialog() override;

    // The typed password, once; the field is cleared as it is taken.
    QString takePassword();

    // Asks; false when root cancelled or typed nothing.
    static bool ask(QWidget *parent, const QString &role, QString *password);

private:
    Ui::SupervisorPasswordDialog *ui;
};

#endif // SUPERVISORPASSWORDDIALOG_H
