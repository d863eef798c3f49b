/*
 * Prompts for one database role's password; ask() runs the dialog modally on the stack, then moves
 * the typed text out through takePassword(), so the field is already empty when the dialog is
 * destroyed.
 */
#include "supervisorpassworddialog.h"

#include "ui_supervisorpassworddialog.h"

#include <QPushButton>

SupervisorPasswordDialog::SupervisorPasswordDialog(const QString &role, QWidget *parent)
    : QDialog(parent), ui(new Ui::SupervisorPasswordDialog)
{
    ui->setupUi(this);
    ui->label_prompt->setText(
        QStringLiteral("核对写卡记录和查看审计需要数据库主管角色%1的密码，请输入:").arg(role));
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
}

SupervisorPasswordDialog::~SupervisorPasswordDialog()
{
    delete ui;
}

QString SupervisorPasswordDialog::takePassword()
{
    const QString password = ui->lineEdit_password->text();
    ui->lineEdit_password->clear();
    return password;
}

bool SupervisorPasswordDialog::ask(QWidget *parent, const QString &role, QString *password)
{
    SupervisorPasswordDialog dialog(role, parent);
    // Cancelling leaves *password untouched, whereas accepting an empty field overwrites it with
    // an empty string and still returns false.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *password = dialog.takePassword();
    return !password->isEmpty();
}
