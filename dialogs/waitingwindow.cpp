#include "waitingwindow.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHideEvent>
#include <QPointer>

WaitingWindow::WaitingWindow(QWidget *parent) : BaseWindow(parent)
{
    // A box over a window that is closed or hidden goes with it.
    if (parent)
        parent->window()->installEventFilter(this);
}

WaitingWindow::~WaitingWindow()
{
    // Destroyed with its parent while waiting: let exec() return.
    if (eventLoop)
        eventLoop->exit(0);
}

int WaitingWindow::exec()
{
    setWindowModality(Qt::WindowModal);
    show();

    // The loop lives on this stack, not under the window, so that destroying the window
    // (with its parent) during the wait cannot delete a running loop.
    QPointer<WaitingWindow> self(this);
    QEventLoop loop;
    eventLoop = &loop;
    if (isVisible())
        loop.exec(QEventLoop::DialogExec);
    if (!self)
        return 1;
    eventLoop = nullptr;
    return resultCode;
}

int WaitingWindow::showOrWait(WaitingWindow *window, bool modal)
{
    window->deleteWhenDismissed = true;
    if (modal) {
        QPointer<WaitingWindow> guard(window);
        const int result = window->exec();
        if (guard)
            window->deleteLater();
        return result;
    }
    window->show();
    return -1;
}

void WaitingWindow::dismiss(int result)
{
    resultCode = result;
    close();
}

void WaitingWindow::closeEvent(QCloseEvent *event)
{
    if (eventLoop)
        eventLoop->exit(0);
    event->accept();
}

void WaitingWindow::hideEvent(QHideEvent *event)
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

bool WaitingWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Hide && !event->spontaneous() && isVisible() && parentWidget() &&
        watched == parentWidget()->window())
        hide();
    return BaseWindow::eventFilter(watched, event);
}
