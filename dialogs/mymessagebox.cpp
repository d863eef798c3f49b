#include "mymessagebox.h"
#include "ui_mymessagebox.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHideEvent>
#include <QPointer>

namespace {
const int kWideOkButtonWidth = 200;
}

MyMessageBox::MyMessageBox(QWidget *parent) : BaseWindow(parent), ui(new Ui::MyMessageBox)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Window);
    connect(ui->pButtonOk, &QPushButton::clicked, this, &MyMessageBox::onOkClicked);
    connect(ui->pButtonCancel, &QPushButton::clicked, this, &MyMessageBox::onCancelClicked);
    // A box over a window that is closed or hidden goes with it.
    if (parent)
        parent->window()->installEventFilter(this);
}

MyMessageBox::~MyMessageBox()
{
    // Destroyed with its parent while waiting: let exec() return.
    if (eventLoop)
        eventLoop->exit(0);
    delete ui;
}

void MyMessageBox::setKind(int kind)
{
    switch (kind) {
    case MessageOkCancel:
        ui->pButtonOk->setText(QStringLiteral("确定"));
        ui->pButtonCancel->setText(QStringLiteral("取消"));
        ui->pButtonCancel->show();
        break;
    case MessageOpenFile:
        ui->pButtonOk->setText(QStringLiteral("打开文件"));
        ui->pButtonCancel->setText(QStringLiteral("取消"));
        ui->pButtonCancel->show();
        break;
    case MessageOk:
    default: // never leave a box without a button to dismiss it
        ui->pButtonOk->setText(QStringLiteral("确定"));
        ui->pButtonOk->setMaximumWidth(kWideOkButtonWidth);
        ui->pButtonCancel->hide();
        break;
    }
}

void MyMessageBox::setText(const QString &text)
{
    ui->MessageContent->setText(text);
}

QString MyMessageBox::text() const
{
    return ui->MessageContent->text();
}

int MyMessageBox::exec()
{
    setWindowModality(Qt::WindowModal);
    show();

    // The loop lives on this stack, not under the box, so that destroying the box
    // (with its parent) during the wait cannot delete a running loop.
    QPointer<MyMessageBox> self(this);
    QEventLoop loop;
    eventLoop = &loop;
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    if (!self)
        return 1;
    eventLoop = nullptr;
    return resultCode;
}

int MyMessageBox::showMessageBox(QWidget *parent, const QString &text, int kind, bool modal)
{
    auto *box = new MyMessageBox(parent);
    box->setText(text);
    box->setKind(kind);
    box->deleteWhenDismissed = true;
    if (modal) {
        QPointer<MyMessageBox> guard(box);
        const int result = box->exec();
        if (guard)
            box->deleteLater();
        return result;
    }
    box->show();
    return -1;
}

void MyMessageBox::paintEvent(QPaintEvent *event)
{
    // Only the form's white frame shows; the margin around it stays transparent.
    Q_UNUSED(event)
}

void MyMessageBox::closeEvent(QCloseEvent *event)
{
    if (eventLoop)
        eventLoop->exit(0);
    event->accept();
}

void MyMessageBox::hideEvent(QHideEvent *event)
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

bool MyMessageBox::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Hide && !event->spontaneous() && isVisible() && parentWidget() &&
        watched == parentWidget()->window())
        hide();
    return BaseWindow::eventFilter(watched, event);
}

void MyMessageBox::onOkClicked()
{
    resultCode = 0;
    close();
}

void MyMessageBox::onCancelClicked()
{
    resultCode = 1;
    close();
}

void MyMessageBox::on_iconClose_clicked()
{
    close();
}
