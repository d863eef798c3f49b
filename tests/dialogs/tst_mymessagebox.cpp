/*
 * Checks MyMessageBox both as a widget built directly, for its buttons and size, and through the
 * static showMessageBox, for its answers and lifetime. A waiting call returns 0 for the first
 * button and 1 for other ways out, including the loss of its owner, while a non-waiting call
 * returns -1 and leaves the box open. Since a waiting call blocks, the answer or the event that
 * ends it is queued beforehand, by answerMessageBox, whenDialogShown or a single-shot timer.
 * Dismissed boxes are deleted later, which cleanup completes between tests.
 */
#include "dialogdriver.h"
#include "imageresources.h"
#include "mymessagebox.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

class TestMyMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void buttonsPerKind_data();
    void buttonsPerKind();
    void waitingCallReturnsAnswer_data();
    void waitingCallReturnsAnswer();
    void showsTextAsOwnedFramelessWindow();
    void nonWaitingCallReturnsAtOnceAndStaysOpen();
    void twoNonWaitingBoxesAreIndependent();
    void nestedBoxesReturnTheirOwnAnswers();
    void hidingTheOwnerWindowEndsTheWait();
    void destroyingTheOwnerEndsTheWait();
    void boxFitsItsText_data();
    void boxFitsItsText();

private:
    static QPushButton *button(QWidget *box, const char *name)
    {
        return box->findChild<QPushButton *>(QLatin1String(name));
    }
};

void TestMyMessageBox::initTestCase()
{
    initImageResources();
}

void TestMyMessageBox::cleanup()
{
    // Dismissed boxes delete themselves later; let that happen between tests.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestMyMessageBox::buttonsPerKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("okText");
    QTest::addColumn<bool>("cancelShown");
    QTest::addColumn<int>("okMaxWidth");

    // A lone button may grow to 200 pixels; next to a cancel button the limit is 120.
    QTest::newRow("ok") << int(MessageOk) << QStringLiteral("确定") << false << 200;
    QTest::newRow("ok-cancel") << int(MessageOkCancel) << QStringLiteral("确定") << true << 120;
    QTest::newRow("open-file") << int(MessageOpenFile) << QStringLiteral("打开文件") << true << 120;
}

void TestMyMessageBox::buttonsPerKind()
{
    QFETCH(int, kind);
    QFETCH(QString, okText);
    QFETCH(bool, cancelShown);
    QFETCH(int, okMaxWidth);

    QWidget owner;
    owner.show();
    // Built directly instead of through showMessageBox, so the buttons can be read without an
    // answer being queued.
    MyMessageBox box(&owner);
    box.setKind(kind);
    box.show();

    QCOMPARE(button(&box, "pButtonOk")->text(), okText);
    QCOMPARE(button(&box, "pButtonOk")->maximumWidth(), okMaxWidth);
    // isVisible is true for a child only while its window is shown, so the box has to be shown
    // before this check.
    QCOMPARE(button(&box, "pButtonCancel")->isVisible(), cancelShown);
    if (cancelShown)
        QCOMPARE(button(&box, "pButtonCancel")->text(), QStringLiteral("取消"));
}

void TestMyMessageBox::waitingCallReturnsAnswer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("expected");

    const QList<QPair<const char *, int>> kinds = {
        {"ok", MessageOk}, {"ok-cancel", MessageOkCancel}, {"open-file", MessageOpenFile}};
    // Gives 11 rows: three for the OK box, whose cancel button is hidden, and four for each of the
    // other two. Closing or pressing Escape expects 1 even on the OK box, so 1 there means
    // dismissed, not that a cancel button was pressed.
    for (const auto &kind : kinds) {
        QTest::addRow("%s, first button", kind.first) << kind.second << int(AnswerOk) << 0;
        if (kind.second != MessageOk)
            QTest::addRow("%s, second button", kind.first) << kind.second << int(AnswerCancel) << 1;
        QTest::addRow("%s, close icon", kind.first) << kind.second << int(AnswerCloseIcon) << 1;
        QTest::addRow("%s, escape", kind.first) << kind.second << int(AnswerEscape) << 1;
    }
}

void TestMyMessageBox::waitingCallReturnsAnswer()
{
    QFETCH(int, kind);
    QFETCH(int, answer);
    QFETCH(int, expected);

    QWidget owner;
    owner.show();
    QString seen;
    answerMessageBox(answer, &seen);
    QCOMPARE(MyMessageBox::showMessageBox(&owner, QStringLiteral("卡片已锁定"), kind, true), expected);
    QCOMPARE(seen, QStringLiteral("卡片已锁定"));
    QVERIFY(!findVisibleDialog<MyMessageBox>());
}

void TestMyMessageBox::showsTextAsOwnedFramelessWindow()
{
    QWidget owner;
    owner.show();
    // A QPointer becomes null when its box is deleted. The box is read after the call has
    // returned, so the check on seen below also proves that dismissal did not delete it at once.
    QPointer<MyMessageBox> seen;
    Qt::WindowModality modality = Qt::NonModal;
    whenDialogShown<MyMessageBox>([&](MyMessageBox *box) {
        seen = box;
        // Taken while the box is open; the other properties are read after it has been dismissed.
        modality = box->windowModality();
        box->findChild<QPushButton *>(QStringLiteral("pButtonOk"))->click();
    });
    MyMessageBox::showMessageBox(&owner, QStringLiteral("余额不足"), MessageOk, true);

    QVERIFY(seen);
    QCOMPARE(seen->parentWidget(), &owner);
    QVERIFY(seen->isWindow());
    QVERIFY(seen->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(seen->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(modality, Qt::WindowModal);
    QCOMPARE(seen->findChild<QLabel *>(QStringLiteral("MessageContent"))->text(), QStringLiteral("余额不足"));
}

void TestMyMessageBox::nonWaitingCallReturnsAtOnceAndStaysOpen()
{
    QWidget owner;
    owner.show();
    QCOMPARE(MyMessageBox::showMessageBox(&owner, QStringLiteral("导出完成"), MessageOk, false), -1);

    MyMessageBox *box = waitForDialog<MyMessageBox>();
    QVERIFY(box);
    QCoreApplication::processEvents();
    QVERIFY(box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("导出完成"));

    QPointer<MyMessageBox> guard(box);
    button(box, "pButtonOk")->click();
    // The click hides the box at once but must not delete it yet; deletion waits for the event
    // loop, which QTRY_VERIFY runs.
    QVERIFY(guard && !guard->isVisible());
    QTRY_VERIFY(!guard); // a dismissed box does not pile up under its owner
}

void TestMyMessageBox::twoNonWaitingBoxesAreIndependent()
{
    QWidget owner;
    owner.show();
    MyMessageBox::showMessageBox(&owner, QStringLiteral("第一"), MessageOk, false);
    MyMessageBox::showMessageBox(&owner, QStringLiteral("第二"), MessageOk, false);

    QList<MyMessageBox *> boxes = owner.findChildren<MyMessageBox *>();
    QCOMPARE(boxes.size(), 2);
    // Tells the boxes apart by their text, so the test does not rest on the order in which
    // findChildren returns them.
    MyMessageBox *first = boxes.at(0)->text() == QStringLiteral("第一") ? boxes.at(0) : boxes.at(1);
    MyMessageBox *second = first == boxes.at(0) ? boxes.at(1) : boxes.at(0);

    QTest::keyClick(second, Qt::Key_Escape);
    QVERIFY(!second->isVisible());
    QVERIFY(first->isVisible());
    QCOMPARE(first->text(), QStringLiteral("第一"));
}

void TestMyMessageBox::nestedBoxesReturnTheirOwnAnswers()
{
    QWidget owner;
    owner.show();
    // -2 is no result of showMessageBox, so it shows if the nested call never finished.
    int secondResult = -2;
    bool firstShownMeanwhile = false;

    // While the first box waits, a timer raises a second; the second is answered first.
    QTimer::singleShot(0, [&] {
        // Queued while only the first box is open, just before the second is raised, and meant for
        // the second: its cancel must give 1 there and leave the first box waiting.
        answerMessageBox(AnswerCancel);
        secondResult = MyMessageBox::showMessageBox(&owner, QStringLiteral("第二"), MessageOkCancel, true);
        // The second box is dismissed by now, so the visible one found here has to be the first,
        // still open.
        MyMessageBox *first = findVisibleDialog<MyMessageBox>();
        firstShownMeanwhile = first && first->text() == QStringLiteral("第一");
        // The first box is answered only after the nested call has returned. The inner wait runs
        // on top of the outer one, so the outer call cannot return before this lambda ends.
        answerMessageBox(AnswerOk);
    });
    const int firstResult =
        MyMessageBox::showMessageBox(&owner, QStringLiteral("第一"), MessageOkCancel, true);

    QCOMPARE(secondResult, 1);
    QVERIFY(firstShownMeanwhile);
    QCOMPARE(firstResult, 0);
}

void TestMyMessageBox::hidingTheOwnerWindowEndsTheWait()
{
    QWidget owner;
    owner.show();
    // Nobody answers the box here. Closing the owner has to end the wait by itself and count as
    // dismissed, or the call would never return.
    QTimer::singleShot(0, &owner, [&owner] { owner.close(); });
    QCOMPARE(MyMessageBox::showMessageBox(&owner, QStringLiteral("串口打开失败"), MessageOkCancel, true), 1);
}

void TestMyMessageBox::destroyingTheOwnerEndsTheWait()
{
    // On the heap because the timer deletes it during the wait; a local widget would be destroyed
    // a second time at the end of the test. The box is a child of its owner and is destroyed with
    // it, so showMessageBox must not touch the box after its wait ends.
    auto *owner = new QWidget;
    owner->show();
    QTimer::singleShot(0, [owner] { delete owner; });
    QCOMPARE(MyMessageBox::showMessageBox(owner, QStringLiteral("串口打开失败"), MessageOk, true), 1);
}

void TestMyMessageBox::boxFitsItsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepsFormSize");
    QTest::addColumn<bool>("wraps");

    QTest::newRow("short") << QStringLiteral("串口打开失败") << true << false;
    QTest::newRow("a little too wide")
        << QStringLiteral("用户名或密码错误，请重输或联系管理员") << false << false;
    // 80 characters would fit on one line of 600 pixels only if each were at most 7.5 pixels wide,
    // so this text has to wrap.
    QTest::newRow("far too wide") << QString(80, QChar(0x5361)) << false << true;
}

// A short text keeps the form's 350 x 170; a wider one widens the box up to 600 pixels, and one
// wider still wraps inside a box that grows taller. Either way the text shows whole.
void TestMyMessageBox::boxFitsItsText()
{
    QFETCH(QString, text);
    QFETCH(bool, keepsFormSize);
    QFETCH(bool, wraps);

    QWidget owner;
    owner.show();
    MyMessageBox box(&owner);
    box.setKind(MessageOk);
    box.setText(text);
    box.show();
    // Lets pending layout and resize events run before any size is read.
    QCoreApplication::processEvents();

    auto *label = box.findChild<QLabel *>(QStringLiteral("MessageContent"));
    QCOMPARE(label->wordWrap(), wraps);
    if (keepsFormSize) {
        QCOMPARE(box.width(), 350);
        QVERIFY(box.height() <= 170);
    }
    QVERIFY(box.width() >= 350);
    QVERIFY(box.width() <= 600);
    // A wrapped label needs at least the height its text takes at the width it really got, or
    // lines would be cut off. An unwrapped one needs the full width of the text on one line.
    if (wraps)
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
    else
        QVERIFY(label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(text));
}

QTEST_MAIN(TestMyMessageBox)
#include "tst_mymessagebox.moc"
