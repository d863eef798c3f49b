#ifndef DIALOGDRIVER_H
#define DIALOGDRIVER_H

// Answers the station's waiting dialogs from inside their local event loops.
// Schedule the answer first, then make the call that opens the dialog:
//     answerMessageBox(AnswerOk);
//     MyMessageBox::showMessageBox(&window, text, MessageOk, true);

#include "inputdialog.h"
#include "mymessagebox.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

enum DialogAnswer
{
    AnswerOk = 0,        // first button ("确定", "打开文件")
    AnswerCancel = 1,    // second button ("取消")
    AnswerCloseIcon = 2, // the close icon in the corner
    AnswerEscape = 3     // the Escape key
};

const int kDialogWaitMs = 5000;
const int kDialogPollMs = 5;

// The visible dialog of class D that waits innermost (the active modal one), else any visible one.
template <class D> D *findVisibleDialog()
{
    if (auto *modal = qobject_cast<D *>(QApplication::activeModalWidget()))
        if (modal->isVisible())
            return modal;
    D *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *d = qobject_cast<D *>(w))
            if (d->isVisible())
                found = d;
    }
    return found;
}

// Processes events until a visible dialog of class D shows up; nullptr after timeoutMs.
template <class D> D *waitForDialog(int timeoutMs = kDialogWaitMs)
{
    D *dialog = nullptr;
    const bool shown = QTest::qWaitFor(
        [&dialog] {
            dialog = findVisibleDialog<D>();
            return dialog != nullptr;
        },
        timeoutMs);
    return shown ? dialog : nullptr;
}

template <class D> struct DialogWatch
{
    std::function<void(D *)> action;
    int remainingMs;
};

template <class D> void pollForDialog(const std::shared_ptr<DialogWatch<D>> &watch)
{
    if (D *dialog = findVisibleDialog<D>()) {
        watch->action(dialog);
        return;
    }
    watch->remainingMs -= kDialogPollMs;
    if (watch->remainingMs > 0)
        QTimer::singleShot(kDialogPollMs, [watch] { pollForDialog<D>(watch); });
}

// Runs action on the first visible dialog of class D, polling from the event loop
// (so also from inside a dialog's own wait). Gives up silently after timeoutMs.
template <class D> void whenDialogShown(std::function<void(D *)> action, int timeoutMs = kDialogWaitMs)
{
    auto watch = std::make_shared<DialogWatch<D>>(DialogWatch<D>{std::move(action), timeoutMs});
    QTimer::singleShot(0, [watch] { pollForDialog<D>(watch); });
}

inline void pressDialogAnswer(QWidget *dialog, int answer)
{
    switch (answer) {
    case AnswerOk:
        dialog->findChild<QPushButton *>(QStringLiteral("pButtonOk"))->click();
        break;
    case AnswerCancel:
        dialog->findChild<QPushButton *>(QStringLiteral("pButtonCancel"))->click();
        break;
    case AnswerCloseIcon:
        dialog->findChild<QPushButton *>(QStringLiteral("iconClose"))->click();
        break;
    default:
        QTest::keyClick(dialog, Qt::Key_Escape);
        break;
    }
}

// Answers the next message box; its text goes to *seenText when given (keep it alive).
inline void answerMessageBox(int answer, QString *seenText = nullptr)
{
    whenDialogShown<MyMessageBox>([answer, seenText](MyMessageBox *box) {
        if (seenText)
            *seenText = box->text();
        pressDialogAnswer(box, answer);
    });
}

// Types text into the next input dialog (bypassing the key validator) and confirms or cancels it.
inline void answerInputDialog(const QString &text, bool ok)
{
    whenDialogShown<InputDialog>([text, ok](InputDialog *dialog) {
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(text);
        pressDialogAnswer(dialog, ok ? AnswerOk : AnswerCancel);
    });
}

#endif // DIALOGDRIVER_H
