#include "inputdialog.h"
#include "ui_inputdialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHideEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

QString InputDialog::inputValue;

namespace {
const int kMaxInputLength = 6;
}

InputDialog::InputDialog(QWidget *parent) : BaseWindow(parent), ui(new Ui::InputDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Window);
    connect(ui->pButtonOk, &QPushButton::clicked, this, &InputDialog::onOkClicked);
    connect(ui->pButtonCancel, &QPushButton::clicked, this, &InputDialog::onCancelClicked);
    ui->lineEdit_money->setFocus();
    ui->lineEdit_money->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]+$")), this));
    ui->lineEdit_money->setMaxLength(kMaxInputLength);
    // A dialog over a window that is closed or hidden goes with it.
    if (parent)
        parent->window()->installEventFilter(this);
}

InputDialog::~InputDialog()
{
    // Destroyed with its parent while waiting: let exec() return.
    if (eventLoop)
        eventLoop->exit(0);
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

int InputDialog::exec()
{
    setWindowModality(Qt::WindowModal);
    show();

    // The loop lives on this stack, not under the dialog, so that destroying the
    // dialog (with its parent) during the wait cannot delete a running loop.
    QPointer<InputDialog> self(this);
    QEventLoop loop;
    eventLoop = &loop;
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    if (!self)
        return 1;
    eventLoop = nullptr;
    return resultCode;
}

int InputDialog::showInputDialog(QWidget *parent, int kind, bool modal)
{
    auto *dialog = new InputDialog(parent);
    dialog->setKind(kind);
    dialog->deleteWhenDismissed = true;
    if (modal) {
        QPointer<InputDialog> guard(dialog);
        const int result = dialog->exec();
        if (guard)
            dialog->deleteLater();
        return result;
    }
    dialog->show();
    return -1;
}

void InputDialog::closeEvent(QCloseEvent *event)
{
    if (eventLoop)
        eventLoop->exit(0);
    event->accept();
}

void InputDialog::hideEvent(QHideEvent *event)
{
    BaseWindow::hideEvent(event);
    if (event->spontaneous())
        return; // minimised, not dismissed
    // Escape and other hides bypass closeEvent; end the wait like the close icon.
    if (eventLoop)
        eventLoop->exit(0);
    else if (deleteWhenDismissed)
        deleteLater();
}

bool InputDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Hide && !event->spontaneous() && isVisible() && parentWidget() &&
        watched == parentWidget()->window())
        hide();
    return BaseWindow::eventFilter(watched, event);
}

void InputDialog::onOkClicked()
{
    QString text = ui->lineEdit_money->text();
    text.remove(QLatin1Char(' '));
    inputValue = text;
    resultCode = 0;
    close();
}

void InputDialog::onCancelClicked()
{
    resultCode = 1;
    close();
}

void InputDialog::on_iconClose_clicked()
{
    resultCode = 1;
    close();
}
