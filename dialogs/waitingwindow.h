#ifndef WAITINGWINDOW_H
#define WAITINGWINDOW_H

#include "basewindow.h"

class QEventLoop;

// A frameless box whose exec() waits in a local event loop, so timers, reader results and
// other windows keep working meanwhile. Whatever dismisses it (a button, the close icon,
// Escape, its owner window closing) ends the wait; the result is 1 unless a button said 0.
class WaitingWindow : public BaseWindow
{
    Q_OBJECT

public:
    explicit WaitingWindow(QWidget *parent = nullptr);
    ~WaitingWindow() override;

    // Shows the window and waits until it is dismissed.
    int exec() override;

protected:
    // The static helpers' common tail: waits and returns the result when modal, otherwise shows
    // the window and returns -1 at once. Either way the window deletes itself once dismissed.
    static int showOrWait(WaitingWindow *window, bool modal);
    // Ends the wait (or the non-waiting show) with this result.
    void dismiss(int result);

    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QEventLoop *eventLoop = nullptr;
    int resultCode = 1;
    bool deleteWhenDismissed = false;
};

#endif // WAITINGWINDOW_H
