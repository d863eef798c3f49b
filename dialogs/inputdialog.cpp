/*
 * Prompts for an amount or a password in a frameless window whose label and echo mode depend on
 * the kind. showInputDialog() creates the dialog, sets its kind and passes it to showOrWait(). OK
 * stores the text in the static inputValue and dismisses with 0; cancelling or closing dismisses
 * with 1 and leaves the earlier value there. All instances share that value, so the next OK
 * overwrites it.
 */
#include "inputdialog.h"
#include "ui_inputdialog.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>

QString InputDialog::inputValue;

namespace {
const int kMaxInputLength = 6;
}

InputDialog::InputDialog(QWidget *parent) : WaitingWindow(parent), ui(new Ui::InputDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Window);
    connect(ui->pButtonOk, &QPushButton::clicked, this, &InputDialog::onOkClicked);
    connect(ui->pButtonCancel, &QPushButton::clicked, this, &InputDialog::onCancelClicked);
    ui->lineEdit_money->setFocus();
    // Restricts characters, not number form: "1.2.3" is accepted. The same rule and length limit
    // apply to passwords.
    ui->lineEdit_money->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]+$")), this));
    ui->lineEdit_money->setMaxLength(kMaxInputLength);
}

InputDialog::~InputDialog()
{
    delete ui;
}

void InputDialog::setKind(int kind)
{
    switch (kind) {
    case InputRecharge:
        ui->label_input->setText(QStringLiteral("请输入充值金额:"));
        break;
    case InputDeduct:
        ui->label_input->setText(QStringLiteral("请输入扣款金额:"));
        break;
    case InputPassword:
        ui->label_input->setText(QStringLiteral("请输入密码:"));
        break;
    default:
        ui->label_input->setText(QStringLiteral("请输入充电费用:"));
        break;
    }
    ui->lineEdit_money->setEchoMode(kind == InputPassword ? QLineEdit::Password : QLineEdit::Normal);
}

int InputDialog::showInputDialog(QWidget *parent, int kind, bool modal)
{
    auto *dialog = new InputDialog(parent);
    dialog->setKind(kind);
    return showOrWait(dialog, modal);
}

void InputDialog::onOkClicked()
{
    QString text = ui->lineEdit_money->text();
    text.remove(QLatin1Char(' '));
    // Stored before dismiss(), so the text is in place by the time the result 0 is reported.
    inputValue = text;
    dismiss(0);
}

void InputDialog::onCancelClicked()
{
    dismiss(1);
}

// Connected by its name in setupUi(), unlike the OK and Cancel buttons.
void InputDialog::on_iconClose_clicked()
{
    dismiss(1);
}
