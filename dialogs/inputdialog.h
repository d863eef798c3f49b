#ifndef INPUTDIALOG_H
#define INPUTDIALOG_H

#include "waitingwindow.h"

namespace Ui {
class InputDialog;
}

// The kind argument of showInputDialog; reachable as InputRecharge or InputDialog::InputRecharge.
enum InputKind
{
    InputRecharge = 0,
    InputDeduct = 1,
    InputChargingFee = 2,
    InputPassword = 3
};

// Asks for one amount or a card password; the confirmed text lands in inputValue.
class InputDialog : public WaitingWindow
{
    Q_OBJECT

public:
    enum InputKind
    {
        InputRecharge = ::InputRecharge,
        InputDeduct = ::InputDeduct,
        InputChargingFee = ::InputChargingFee,
        InputPassword = ::InputPassword
    };

    explicit InputDialog(QWidget *parent = nullptr);
    ~InputDialog() override;

    void setKind(int kind);

    // Returns 0 or 1 after a wait when modal, -1 at once otherwise.
    static int showInputDialog(QWidget *parent, int kind, bool modal);

    // The last confirmed text, blanks removed; kept across dialogs and never cleared.
    static QString inputValue;

private slots:
    void onOkClicked();
    void onCancelClicked();
    void on_iconClose_clicked();

private:
    Ui::InputDialog *ui;
};

#endif // INPUTDIALOG_H
