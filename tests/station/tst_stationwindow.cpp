// The station window end to end: real reader worker, simulated reader, real record database.

#include "stationfixture.h"

#include "cardreader.h"
#include "recorddialog.h"

#include <QCheckBox>
#include <QPointer>
#include <QRadioButton>

namespace {

// The window shows these four bytes as the text 1A2B3C4D.
const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

// Each test, and each data row of a test, gets its own station from init() and loses it in
// cleanup(). The tests act as the operator would, through buttons, actions and dialogs, and then
// compare the window, the card flow, the simulated card and the stored records.
class TestStationWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void portPanelFollowsPortState();
    void openFailureKeepsPortPanel_data();
    void openFailureKeepsPortPanel();
    void portNameEndsAtFirstBlank();
    void portErrors_data();
    void portErrors();
    void newCardIsShownWithItsSerial();
    void cardNumberLimitFollowsCardType_data();
    void cardNumberLimitFollowsCardType();
    void cardNumberIsRecordedAsRead();
    void secondOperationWhileWritingIsRefused();
    void rootOnlyControls_data();
    void rootOnlyControls();
    void recordBrowserIsReusedUntilClosed();
    void withoutSeedKeyNoCardIsRead();

private:
    // The port panel and the issuing panel take turns, so a hidden port panel stands for an open
    // port. isHidden() reports the widget's own state and does not depend on whether its parents
    // are on screen.
    bool isIssuing() const { return fx->widget<QWidget>("widget_comsetting")->isHidden(); }
    // Looks through the application's top-level windows because the test holds no pointer to the
    // dialog. A dialog that exists but is hidden does not count, and nullptr means that none is
    // showing.
    RecordDialog *visibleRecordDialog() const
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<RecordDialog *>(widget); dialog && dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }
    RecordRows records() const { return DatabaseHelper::instance()->searchRecords(QString(), 0, 100); }

    // Tests that need another configuration reset this before building the replacement, so that
    // two stations never exist side by side.
    std::unique_ptr<StationFixture> fx;
};

void TestStationWindow::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
}

// The order matters. The leaks are collected while the station still exists, and the station is
// destroyed before the check, because a failing QVERIFY2 returns at once and would leave it alive.
void TestStationWindow::cleanup()
{
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

// Walks through stopped, issuing and stopped again, and checks after each step that the panels and
// the action's text agree.
void TestStationWindow::portPanelFollowsPortState()
{
    QAction *stopCard = fx->action("actionstopCard");
    QVERIFY(!isIssuing());
    QVERIFY(fx->widget<QWidget>("widget_main")->isHidden());
    QCOMPARE(stopCard->text(), QStringLiteral("启动发卡"));

    stopCard->trigger(); // does nothing while stopped
    QVERIFY(!isIssuing());

    QVERIFY(fx->openPort());
    QVERIFY(isIssuing());
    QCOMPARE(stopCard->text(), QStringLiteral("停止发卡"));

    stopCard->trigger();
    QVERIFY(!isIssuing());
    QVERIFY(fx->widget<QWidget>("widget_main")->isHidden());
    QCOMPARE(stopCard->text(), QStringLiteral("启动发卡"));
    // Stopping must also release the port, not just switch the panels back.
    QVERIFY(!fx->reader()->isPortOpen());
}

void TestStationWindow::openFailureKeepsPortPanel_data()
{
    QTest::addColumn<QString>("portText");
    QTest::newRow("nothing selected") << QString();
    QTest::newRow("no such device") << QStringLiteral("/dev/no-such-reader");
    // The part before the blank is the same missing device as in the row above, so the description
    // must not change the result.
    QTest::newRow("entry with description") << QStringLiteral("/dev/no-such-reader USB serial");
}

void TestStationWindow::openFailureKeepsPortPanel()
{
    QFETCH(QString, portText);
    fx->widget<QComboBox>("comboBox_port")->setEditText(portText);
    QString shown;
    // Arranged before the click: a modal box runs its own event loop inside click(), which would
    // not return until the box is answered. The box's text ends up in shown.
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_opencom")->click();
    QCOMPARE(shown, QStringLiteral("串口打开失败"));
    QVERIFY(!isIssuing());
}

// The simulator's port exists only under its bare name, so opening succeeds only if the text from
// the blank onwards is dropped.
void TestStationWindow::portNameEndsAtFirstBlank()
{
    fx->widget<QComboBox>("comboBox_port")
        ->setEditText(fx->simulator.portName() + QStringLiteral(" 模拟读卡器"));
    fx->button("pushButton_opencom")->click();
    QVERIFY(isIssuing());
}

void TestStationWindow::portErrors_data()
{
    // Errors that mean the device is gone or refused end issuing; a time-out or no error at all
    // must leave the port open.
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<bool>("staysIssuing");
    QTest::newRow("device not found") << QSerialPort::DeviceNotFoundError << false;
    QTest::newRow("permission") << QSerialPort::PermissionError << false;
    QTest::newRow("resource (adapter unplugged)") << QSerialPort::ResourceError << false;
    QTest::newRow("time-out") << QSerialPort::TimeoutError << true;
    QTest::newRow("no error") << QSerialPort::NoError << true;
}

void TestStationWindow::portErrors()
{
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(bool, staysIssuing);
    QVERIFY(fx->openPort());
    CardReader *reader = fx->reader();
    // The handler is called directly, so no device has to fail for real.
    reader->handleSerialError(error);
    // Handled on the next turn of the event loop, never inside the step that met it.
    QCOMPARE(isIssuing(), true);
    // A fixed wait rather than waiting for a change, since in the rows that stay issuing there is
    // no change to wait for.
    QTest::qWait(50);
    QCOMPARE(isIssuing(), staysIssuing);
    QCOMPARE(reader->isPortOpen(), staysIssuing);
    QCOMPARE(fx->action("actionstopCard")->text(),
             staysIssuing ? QStringLiteral("停止发卡") : QStringLiteral("启动发卡"));
}

void TestStationWindow::cardNumberLimitFollowsCardType_data()
{
    // The button chosen beforehand and the type of the card shown can differ, so each row tests
    // whether a limit left by one of them survives the final choice.
    QTest::addColumn<QString>("chosenBefore"); // radio button checked before the card is placed
    QTest::addColumn<int>("shownType");
    QTest::addColumn<QString>("chosenAfter"); // after the card was taken away
    QTest::addColumn<int>("maxLength");
    QTest::newRow("wallet card shown, then manager card chosen")
        << "radioButton_wallet" << int(WalletCard) << "radioButton_manager" << 6;
    QTest::newRow("manager chosen before a manager card, chosen again")
        << "radioButton_manager" << int(ManagerCard) << "radioButton_manager" << 6;
    QTest::newRow("manager card shown, then wallet card chosen")
        << "radioButton_manager" << int(ManagerCard) << "radioButton_wallet" << 16;
    // The shown wallet card must not leave its limit of 16 behind: choosing manager again has to
    // bring back 6.
    QTest::newRow("manager chosen before a wallet card, then manager again")
        << "radioButton_manager" << int(WalletCard) << "radioButton_manager" << 6;
}

// The card number field takes 6 characters for a manager card and 16 otherwise, whatever card was
// shown before; a card that is shown keeps its number whole.
void TestStationWindow::cardNumberLimitFollowsCardType()
{
    QFETCH(QString, chosenBefore);
    QFETCH(int, shownType);
    QFETCH(QString, chosenAfter);
    QFETCH(int, maxLength);

    QVERIFY(fx->openPort());
    // click() rather than setChecked(), so that the button's clicked signal is sent as it is for
    // an operator.
    fx->widget<QRadioButton>(qPrintable(chosenBefore))->click();
    const CardImage image = cardImageOfType(quint8(shownType), 500);
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), image.cardNumber());

    fx->simulator.removeCard();
    // The field must be both empty and editable before the next type is chosen; otherwise the
    // limit would be checked while the removed card is still on display.
    QTRY_VERIFY(fx->edit("lineEdit_cardID")->text().isEmpty() && !fx->edit("lineEdit_cardID")->isReadOnly());
    fx->widget<QRadioButton>(qPrintable(chosenAfter))->click();
    QCOMPARE(fx->edit("lineEdit_cardID")->maxLength(), maxLength);
}

// A manager card from elsewhere with a 16-character number: shown whole, and recorded as on the card.
void TestStationWindow::cardNumberIsRecordedAsRead()
{
    QVERIFY(fx->openPort());
    CardImage image = cardImageOfType(ManagerCard, 500);
    // Ten characters more than the 6 that can be typed for a manager card. A limit applied to the
    // shown text would leave 012345.
    image.setCardNumber(QStringLiteral("0123456789ABCDEF"));
    // The number was changed after the image was built, so the checksums have to be computed again
    // before the card is placed.
    image.updateChecksums();
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), image.cardNumber());

    answerInputDialog(QStringLiteral("3"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    // The record must carry the number from the card, not a version shortened by the input field.
    QCOMPARE(rows.first().cardId, image.cardNumber());
}

void TestStationWindow::newCardIsShownWithItsSerial()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeNewCard(kSerial));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), QStringLiteral("1A2B3C4D"));
    // The read must have ended, with result 0, for the kind to mean anything: a new card is a
    // concluded read, not a failed one.
    QVERIFY(fx->flow()->isReadConcluded());
    QCOMPARE(int(fx->flow()->kind()), int(CardFlow::KindNew));
    QCOMPARE(int(fx->flow()->result()), 0);
}

// Starts a recharge and presses deduct before it has finished. The second operation must be
// refused without touching the image or the record of the first.
void TestStationWindow::secondOperationWhileWritingIsRefused()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    // Confirms that the write is still under way; otherwise the refusal below would not be tested.
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeWrite));

    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_deduct")->click();
    QCOMPARE(shown, QStringLiteral("正在写卡，请稍候."));
    // The balance counts hundredths of the amount typed: 1234 plus 50 times 100 gives 6234. A
    // deduct that had slipped through would show in this number or in the operation type below.
    QCOMPARE(fx->flow()->image().balance(), quint32(6234));
    QCOMPARE(int(fx->flow()->record().optType), int(Recharge));

    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->cardOnField().balance(), quint32(6234));
    // One row for the recharge and none for the refused deduct.
    QCOMPARE(records().size(), 1);
}

void TestStationWindow::rootOnlyControls_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<bool>("available");
    QTest::newRow("root") << int(AccountRoot) << true;
    QTest::newRow("admin") << int(AccountAdmin) << false;
    QTest::newRow("guest") << int(AccountGuest) << false;
}

// The account is part of the configuration the station is built with, so the station from init()
// is replaced by one for the account under test.
void TestStationWindow::rootOnlyControls()
{
    QFETCH(int, account);
    QFETCH(bool, available);
    fx.reset();
    StationConfig config;
    config.account = account;
    fx = std::make_unique<StationFixture>(config);
    QVERIFY(fx->isReady());

    QAction *cardInfo = fx->action("actioncardinfo");
    QCOMPARE(cardInfo->isVisible(), available);
    QCOMPARE(cardInfo->isEnabled(), available);
    QCOMPARE(fx->edit("lineEdit_operator")->isEnabled(), available);
    // The operator number is shown to every account in the table; only the right to edit it
    // differs.
    QCOMPARE(fx->edit("lineEdit_operator")->text(), QStringLiteral("OP01234567"));
}

void TestStationWindow::recordBrowserIsReusedUntilClosed()
{
    QAction *readRecord = fx->action("actionreadRecord");
    readRecord->trigger();
    // A QPointer turns null when the dialog is deleted, which is how the deletion after close() is
    // noticed below.
    QPointer<RecordDialog> first = visibleRecordDialog();
    QVERIFY(first);
    first->hide();
    readRecord->trigger();
    // Hiding keeps the dialog, so the same object must come back rather than a second one.
    QCOMPARE(visibleRecordDialog(), first.data());

    first->close(); // reports sig_close; the window deletes it once back in the event loop
    QTRY_VERIFY(first.isNull());
    readRecord->trigger();
    // Only its presence is checked, since the earlier dialog is already known to be gone.
    QVERIFY(visibleRecordDialog() != nullptr);
}

// Without the operator key the port still opens, but the station says why it cannot work and sends
// the reader nothing.
void TestStationWindow::withoutSeedKeyNoCardIsRead()
{
    fx.reset();
    StationConfig config;
    config.operatorKey = QByteArray();
    fx = std::make_unique<StationFixture>(config);
    QVERIFY(fx->isReady());
    QVERIFY(!fx->window->hasSeedKey());

    QVERIFY(fx->openPort());
    QCOMPARE(fx->logCount(QStringLiteral("未配置种子密钥，无法读写卡片.")), 1);
    int requests = 0;
    // Counts the requests that reach the simulated reader, so silence is measured at the device
    // and not inferred from the window.
    connect(&fx->simulator, &ReaderSimulator::requestHandled, this, [&requests] { ++requests; });
    fx->simulator.placeCard(kSerial);
    // Three search intervals leave time for several searches, so a station that was polling would
    // be caught.
    QTest::qWait(3 * CardFlow::kFindIntervalMs);
    QCOMPARE(requests, 0);

    QString shown;
    answerMessageBox(AnswerOk, &shown);
    // With no card read, issuing must end in a message instead of starting a write.
    fx->button("pushButton_sendcard")->click();
    QCOMPARE(shown, QStringLiteral("读卡失败."));
}

// As the window and its dialogs are widgets, the tests run under the QApplication that QTEST_MAIN
// provides in a program built with Qt Widgets.
QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
