/*
 * Dialog that asks for a new password; one slot saves it, the other leaves without saving.
 */
#ifndef DIALOGSETPASSWORD_H
#define DIALOGSETPASSWORD_H

#include <QDialog>

namespace Ui {
class DialogSetPassword;
}

class DialogSetPassword : public QDialog
{
    Q_OBJECT

public:
    explicit DialogSetPassword(QWidget *parent = nullptr);
    ~DialogSetPassword() override;

private slots:
    // setupUi connects this slot by its name, so renaming it or the button in the form cuts the
    // connection.
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    Ui::DialogSetPassword *ui;
};

#endif // DIALOGSETPASSWORD_H
