#ifndef MYMESSAGEBOX_H
#define MYMESSAGEBOX_H

#include "waitingwindow.h"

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

// The station's own message box.
class MyMessageBox : public WaitingWindow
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

    // Returns 0 or 1 after a wait when modal, -1 at once otherwise.
    static int showMessageBox(QWidget *parent, const QString &text, int kind, bool modal);

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void onOkClicked();
    void onCancelClicked();
    void on_iconClose_clicked();

private:
    // Widens the box for a text that does not fit on its line, and wraps one too wide for any.
    void fitToText();

    Ui::MyMessageBox *ui;
};

#endif // MYMESSAGEBOX_H
