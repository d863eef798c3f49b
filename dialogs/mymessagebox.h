#ifndef MYMESSAGEBOX_H
#define MYMESSAGEBOX_H

#include "basewindow.h"

class QEventLoop;

namespace Ui {
class MyMessageBox;
}

// The kind argument of showMessageBox; reachable as MessageOk or MyMessageBox::MessageOk.
enum MessageKind
{
    MessageOk = 0,
    MessageOkCancel = 1,
    MessageOpenFile = 3
};

// The station's own message box. A waiting call runs a local event loop, so timers,
// reader results and other windows keep working while the box is up.
class MyMessageBox : public BaseWindow
{
    Q_OBJECT

public:
    enum MessageKind
    {
        MessageOk = ::MessageOk,
        MessageOkCancel = ::MessageOkCancel,
        MessageOpenFile = ::MessageOpenFile
    };

    explicit MyMessageBox(QWidget *parent = nullptr);
    ~MyMessageBox() override;

    void setKind(int kind);
    void setText(const QString &text);
    QString text() const;

    // Shows the box and waits until it is dismissed: 0 for the first button, 1 otherwise.
    int exec() override;

    // Returns 0 or 1 after a wait when modal, -1 at once otherwise.
    static int showMessageBox(QWidget *parent, const QString &text, int kind, bool modal);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void onOkClicked();
    void onCancelClicked();
    void on_iconClose_clicked();

private:
    Ui::MyMessageBox *ui;
    QEventLoop *eventLoop = nullptr;
    int resultCode = 1;
    bool deleteWhenDismissed = false;
};

#endif // MYMESSAGEBOX_H
