/*
 * Takes a new password for the logged-in account, passes it to saveLoginPassword and closes as
 * accepted only when that returns true.
 */
#include "dialogsetpassword.h"
#include "ui_dialogsetpassword.h"

#include "accounts.h"
#include "mymessagebox.h"

DialogSetPassword::DialogSetPassword(QWidget *parent) : QDialog(parent), ui(new Ui::DialogSetPassword)
{
    ui->setupUi(this);
}

DialogSetPassword::~DialogSetPassword()
{
    delete ui;
}

void DialogSetPassword::on_pushButton_clicked()
{
    // Trimmed like the login trims what is typed; otherwise the account would be locked out.
    const QString password = ui->lineEdit->text().trimmed();
    if (password.isEmpty()) {
        MyMessageBox::showMessageBox(this, QStringLiteral("密码不能为空"), MyMessageBox::MessageOk, true);
        return;
    }
    // A failed save leaves the dialog open with the typed text still in it, so the user can try
    // again once the file is writable.
    if (!saveLoginPassword(password)) {
        MyMessageBox::showMessageBox(this, QStringLiteral("密码保存失败，请检查配置文件是否可写."),
                                     MyMessageBox::MessageOk, true);
        return;
    }
    accept();
}

void DialogSetPassword::on_pushButton_2_clicked()
{
    reject();
}
