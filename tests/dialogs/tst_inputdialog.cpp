/*
 * Drives InputDialog through its static showInputDialog and checks prompt, echo mode, typing
 * filter, focus and result. A waiting call blocks until the dialog is answered, so each such test
 * first queues its answer with whenDialogShown or answerInputDialog and only then makes the call.
 * The call returns 0 when confirmed and 1 when dismissed, while a non-waiting call returns -1 at
 * once. The entered text arrives in the static InputDialog::inputValue, which the tests share and
 * init resets before each one.
 */
#include "dialogdriver.h"
#include "imageresources.h"
#include "inputdialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

class TestInputDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void promptAndEchoPerKind_data();
    void promptAndEchoPerKind();
    void typingKeepsOnlyDigitsAndDotsUpToSix_data();
    void typingKeepsOnlyDigitsAndDotsUpToSix();
    void confirmStoresTextWithoutBlanks_data();
    void confirmStoresTextWithoutBlanks();
    void dismissalKeepsPreviousValue_data();
    void dismissalKeepsPreviousValue();
    void escapeInTheFieldEndsTheWait();
    void returnInTheFieldConfirms();
    void fieldHasFocusWhenOpened();
    void nonWaitingCallDeliversLaterConfirmation();

private:
    static QLineEdit *field(QWidget *dialog)
    {
        return dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"));
    }
};

void TestInputDialog::initTestCase()
{
    initImageResources();
}

// Puts a marker into the shared result before each test and each data row. It holds letters, which
// the field refuses when typed, so a test can tell a value left alone from one that was stored,
// even an empty one.
void TestInputDialog::init()
{
    InputDialog::inputValue = QStringLiteral("previous");
}

void TestInputDialog::cleanup()
{
    // Naming the DeferredDelete type makes Qt carry out pending deleteLater calls now, so no
    // dialog from one test is left for the next one to find.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestInputDialog::promptAndEchoPerKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("masked");

    QTest::newRow("recharge") << int(InputRecharge) << QStringLiteral("请输入充值金额:") << false;
    QTest::newRow("deduct") << int(InputDeduct) << QStringLiteral("请输入扣款金额:") << false;
    QTest::newRow("charging fee") << int(InputChargingFee) << QStringLiteral("请输入充电费用:") << false;
    QTest::newRow("password") << int(InputPassword) << QStringLiteral("请输入密码:") << true;
    // Kinds outside the named ones, here 7 and -1, get the charging fee prompt and plain echo.
    QTest::newRow("unknown 7") << 7 << QStringLiteral("请输入充电费用:") << false;
    QTest::newRow("unknown -1") << -1 << QStringLiteral("请输入充电费用:") << false;
}

void TestInputDialog::promptAndEchoPerKind()
{
    QFETCH(int, kind);
    QFETCH(QString, prompt);
    QFETCH(bool, masked);

    QString seenPrompt;
    // NoEcho is neither of the expected modes, so the test also fails if the callback never ran.
    QLineEdit::EchoMode echo = QLineEdit::NoEcho;
    // The callback only records what it sees, and the comparisons follow after the call. A failing
    // QCOMPARE in here would leave only the lambda, before the dialog is answered, and the waiting
    // call would go on.
    whenDialogShown<InputDialog>([&](InputDialog *dialog) {
        seenPrompt = dialog->findChild<QLabel *>(QStringLiteral("label_input"))->text();
        echo = field(dialog)->echoMode();
        pressDialogAnswer(dialog, AnswerCancel);
    });
    QWidget owner;
    owner.show();
    QCOMPARE(InputDialog::showInputDialog(&owner, kind, true), 1);

    QCOMPARE(seenPrompt, prompt);
    QCOMPARE(echo, masked ? QLineEdit::Password : QLineEdit::Normal);
}

void TestInputDialog::typingKeepsOnlyDigitsAndDotsUpToSix_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");

    QTest::newRow("amount") << "12.50"
                            << "12.50";
    QTest::newRow("letters") << "1a2b"
                             << "12";
    // Each character is judged alone: the minus is refused and the digits after it still arrive,
    // so "-30" becomes "30" and not an empty field.
    QTest::newRow("minus sign") << "-30"
                                << "30";
    QTest::newRow("blanks") << " 1 5"
                            << "15";
    QTest::newRow("comma") << "2,5"
                           << "25";
    // The filter looks at characters, not at the shape of the number, so text that is no valid
    // amount can be entered. Whoever reads inputValue has to allow for that.
    QTest::newRow("several dots") << "1..2."
                                  << "1..2.";
    QTest::newRow("seventh character refused") << "1234567"
                                               << "123456";
    QTest::newRow("nothing valid") << "abc-+ "
                                   << "";
}

void TestInputDialog::typingKeepsOnlyDigitsAndDotsUpToSix()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);

    InputDialog dialog;
    dialog.setKind(InputRecharge);
    dialog.show();
    // keyClicks sends one key event per character, as a user would, so the field's input rules
    // apply to each. QLineEdit::setText would bypass a validator.
    QTest::keyClicks(field(&dialog), typed);
    QCOMPARE(field(&dialog)->text(), kept);
}

void TestInputDialog::confirmStoresTextWithoutBlanks_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");

    QTest::newRow("amount") << int(InputRecharge) << "100.5"
                            << "100.5";
    // Blanks inside the text go as well as those around it: " 1 2.5 " is stored as "12.5".
    QTest::newRow("blanks inside and around") << int(InputDeduct) << " 1 2.5 "
                                              << "12.5";
    // Confirming an empty field still counts as confirmed: the call returns 0 and "" replaces the
    // previous value. A lone dot is accepted in the same way, so result 0 does not promise a
    // usable number.
    QTest::newRow("empty field") << int(InputRecharge) << ""
                                 << "";
    QTest::newRow("lone dot") << int(InputChargingFee) << "."
                              << ".";
    QTest::newRow("password") << int(InputPassword) << "246810"
                              << "246810";
}

void TestInputDialog::confirmStoresTextWithoutBlanks()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, stored);

    QWidget owner;
    owner.show();
    // Has to come before the call below, which does not return until the dialog is answered.
    answerInputDialog(text, true);
    QCOMPARE(InputDialog::showInputDialog(&owner, kind, true), 0);
    QCOMPARE(InputDialog::inputValue, stored);
}

void TestInputDialog::dismissalKeepsPreviousValue_data()
{
    QTest::addColumn<int>("answer");

    QTest::newRow("cancel") << int(AnswerCancel);
    QTest::newRow("close icon") << int(AnswerCloseIcon);
    QTest::newRow("escape") << int(AnswerEscape);
}

void TestInputDialog::dismissalKeepsPreviousValue()
{
    QFETCH(int, answer);

    QWidget owner;
    owner.show();
    whenDialogShown<InputDialog>([answer](InputDialog *dialog) {
        // Fills the field first, so that a dismissal which stored the text would leave "99"
        // instead of "previous".
        field(dialog)->setText(QStringLiteral("99"));
        pressDialogAnswer(dialog, answer);
    });
    QCOMPARE(InputDialog::showInputDialog(&owner, InputRecharge, true), 1);
    QCOMPARE(InputDialog::inputValue, QStringLiteral("previous"));
}

void TestInputDialog::escapeInTheFieldEndsTheWait()
{
    // The key reaches the field first; the field passes it on to the dialog.
    QWidget owner;
    owner.show();
    whenDialogShown<InputDialog>([](InputDialog *dialog) {
        QTest::keyClicks(field(dialog), QStringLiteral("5"));
        QTest::keyClick(field(dialog), Qt::Key_Escape);
    });
    QCOMPARE(InputDialog::showInputDialog(&owner, InputDeduct, true), 1);
    QCOMPARE(InputDialog::inputValue, QStringLiteral("previous"));
}

void TestInputDialog::returnInTheFieldConfirms()
{
    QWidget owner;
    owner.show();
    whenDialogShown<InputDialog>([](InputDialog *dialog) {
        QTest::keyClicks(field(dialog), QStringLiteral("20"));
        // Return is sent to the field, not to the OK button, so this covers confirming without
        // leaving the keyboard.
        QTest::keyClick(field(dialog), Qt::Key_Return);
    });
    QCOMPARE(InputDialog::showInputDialog(&owner, InputRecharge, true), 0);
    QCOMPARE(InputDialog::inputValue, QStringLiteral("20"));
}

void TestInputDialog::fieldHasFocusWhenOpened()
{
    QWidget owner;
    owner.show();
    QWidget *focused = nullptr;
    whenDialogShown<InputDialog>([&focused](InputDialog *dialog) {
        // Asks the dialog for its own focus child, which is set even when the window system has
        // not made the window active. QApplication::focusWidget() would depend on that activation.
        focused = dialog->focusWidget();
        pressDialogAnswer(dialog, AnswerCancel);
    });
    InputDialog::showInputDialog(&owner, InputRecharge, true);
    QVERIFY(focused);
    QCOMPARE(focused->objectName(), QStringLiteral("lineEdit_money"));
}

void TestInputDialog::nonWaitingCallDeliversLaterConfirmation()
{
    QWidget owner;
    owner.show();
    // -1 means not answered yet; it differs from both 0 and 1, and inputValue must still be
    // untouched at this point.
    QCOMPARE(InputDialog::showInputDialog(&owner, InputRecharge, false), -1);
    QCOMPARE(InputDialog::inputValue, QStringLiteral("previous"));

    InputDialog *dialog = waitForDialog<InputDialog>();
    QVERIFY(dialog);
    QTest::keyClicks(field(dialog), QStringLiteral("8.8"));
    // No caller is waiting now, so the click itself has to store the text and hide the dialog;
    // both are checked right after it, without running the event loop.
    dialog->findChild<QPushButton *>(QStringLiteral("pButtonOk"))->click();
    QCOMPARE(InputDialog::inputValue, QStringLiteral("8.8"));
    QVERIFY(!findVisibleDialog<InputDialog>());
}

QTEST_MAIN(TestInputDialog)
#include "tst_inputdialog.moc"
