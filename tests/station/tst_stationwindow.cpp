// The station window end to end: real reader worker, simulated reader, real record database.

#include "stationfixture.h"

#include "cardreader.h"
#include "recorddialog.h"

#include <QCheckBox>
#include <QPointer>
#include <QRadioButton>

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

QString hexLines(const QByteArray &bytes)
{
    QStringList lines;
    for (int i = 0; i < bytes.size(); i += 16)
        lines << QString::fromLatin1(bytes.mid(i, 16).toHex(' '));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class StationAccess : public StationWindow
{
public:
    using MainWindow::reader;
};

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
    void issuedWalletCardHoldsExactBytes();
    void rechargeAddsToBalanceAndRecords();
    void secondOperationWhileWritingIsRefused();
    void deduct_data();
    void deduct();
    void unlockOnlyLockedCards_data();
    void unlockOnlyLockedCards();
    void cancelReturnsCardToFactoryKeys();
    void passwordChangeLeavesNoRecord();
    void cardPulledDuringRechargeFailsWithoutRecord();
    void rootOnlyControls_data();
    void rootOnlyControls();
    void recordBrowserIsReusedUntilClosed();
    void withoutSeedKeyNoCardIsRead();

private:
    bool isIssuing() const { return fx->widget<QWidget>("widget_comsetting")->isHidden(); }
    RecordDialog *visibleRecordDialog() const
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<RecordDialog *>(widget); dialog && dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }
    RecordRows records() const { return DatabaseHelper::instance()->searchRecords(QString(), 0, 100); }

    std::unique_ptr<StationFixture> fx;
};

void TestStationWindow::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
}

void TestStationWindow::cleanup()
{
    fx.reset();
}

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
    QVERIFY(!static_cast<StationAccess *>(fx->window.get())->reader->isPortOpen());
}

void TestStationWindow::openFailureKeepsPortPanel_data()
{
    QTest::addColumn<QString>("portText");
    QTest::newRow("nothing selected") << QString();
    QTest::newRow("no such device") << QStringLiteral("/dev/no-such-reader");
    QTest::newRow("entry with description") << QStringLiteral("/dev/no-such-reader USB serial");
}

void TestStationWindow::openFailureKeepsPortPanel()
{
    QFETCH(QString, portText);
    fx->widget<QComboBox>("comboBox_port")->setEditText(portText);
    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_opencom")->click();
    QCOMPARE(shown, QStringLiteral("串口打开失败"));
    QVERIFY(!isIssuing());
}

void TestStationWindow::portNameEndsAtFirstBlank()
{
    fx->widget<QComboBox>("comboBox_port")
        ->setEditText(fx->simulator.portName() + QStringLiteral(" 模拟读卡器"));
    fx->button("pushButton_opencom")->click();
    QVERIFY(isIssuing());
}

void TestStationWindow::portErrors_data()
{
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
    CardReader *reader = static_cast<StationAccess *>(fx->window.get())->reader;
    emit reader->errorOccurred(error);
    QCOMPARE(isIssuing(), staysIssuing);
    QCOMPARE(reader->isPortOpen(), staysIssuing);
    QCOMPARE(fx->action("actionstopCard")->text(),
             staysIssuing ? QStringLiteral("停止发卡") : QStringLiteral("启动发卡"));
}

void TestStationWindow::newCardIsShownWithItsSerial()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeNewCard(kSerial));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), QStringLiteral("1A2B3C4D"));
    QVERIFY(fx->window->cardPresent);
    QCOMPARE(int(fx->window->cardKind), int(MainWindow::KindNew));
    QCOMPARE(int(fx->window->cardResult), 0);
}

void TestStationWindow::issuedWalletCardHoldsExactBytes()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeNewCard(kSerial));
    fx->edit("lineEdit_name")->setText(QStringLiteral("张 三"));
    fx->edit("lineEdit_phone")->setText(QStringLiteral("13800138000"));
    fx->edit("lineEdit_identyNum")->setText(QStringLiteral("110101199003071234"));
    fx->edit("lineEdit_cardID")->setText(QStringLiteral("1234ABCD"));
    fx->edit("lineEdit_cur_money")->setText(QStringLiteral("12.34"));
    fx->widget<QCheckBox>("checkBox_usepaswd")->setChecked(true);
    fx->edit("lineEdit_paswd")->setText(QStringLiteral("123456"));
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));

    // Seed key "station-test-key", serial 1A 2B 3C 4D: card key 66 59 B3 32 9E D7.
    const QByteArray golden = QByteArray::fromHex(
        // sector 6: password in block 1
        "00000000000000000000000000000000"
        "31323334353600000000000000000000"
        "00000000000000000000000000000000"
        "6659B3329ED7FF0780696659B3329ED7"
        // sector 7: name (GBK), operator code and phone, ID number
        "D5C5C8FD000000000000000000000000"
        "4F503031323334353637013800138000"
        "01000000000000110101199003071234"
        "6659B3329ED7FF0780696659B3329ED7"
        // sector 8: status, pile, balance 1234, time, checksum / type, number, fixed time, password flag
        "00000000000000D204000000000000D6"
        "11000000001234ABCD0000D2989401CE"
        "00000000000000000000000000000000"
        "6659B3329ED7FF0780696659B3329ED7");
    const QByteArray onCard = fx->simulator.cardDump().mid(16 * 4 * 6, 3 * 64);
    QCOMPARE(hexLines(onCard), hexLines(golden));

    QVERIFY(fx->waitForLog(QStringLiteral("自动读卡完成.")));
    QCOMPARE(fx->edit("lineEdit_name")->text(), QStringLiteral("张三"));
    QCOMPARE(fx->edit("lineEdit_phone")->text(), QStringLiteral("13800138000"));
    QCOMPARE(fx->edit("lineEdit_identyNum")->text(), QStringLiteral("110101199003071234"));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), QStringLiteral("1234abcd"));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
    QCOMPARE(fx->edit("lineEdit_cardStatus")->text(), QStringLiteral("正常"));
    QVERIFY(fx->widget<QRadioButton>("radioButton_wallet")->isChecked());
    QVERIFY(fx->widget<QCheckBox>("checkBox_usepaswd")->isChecked());

    const RecordRows rows = records();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].phyId, QStringLiteral("1A2B3C4D"));
    QCOMPARE(rows[0].cardId, QStringLiteral("1234ABCD"));
    QCOMPARE(rows[0].userName, QStringLiteral("张三"));
    QCOMPARE(rows[0].optType, QStringLiteral("发卡"));
    QCOMPARE(rows[0].money, QStringLiteral("12.34"));
    QCOMPARE(rows[0].pararm, QStringLiteral("12.34"));

    // Neither the card password nor the card key reaches the operator's pane.
    const QString pane = fx->logLines().join(QLatin1Char('\n'));
    QVERIFY(!pane.contains(QStringLiteral("123456")));
    QVERIFY(!pane.contains(QStringLiteral("6659b3"), Qt::CaseInsensitive));
}

void TestStationWindow::rechargeAddsToBalanceAndRecords()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));

    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->cardOnField().balance(), quint32(6234));

    const RecordRows rows = records();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, QStringLiteral("充值"));
    QCOMPARE(rows[0].money, QStringLiteral("62.34"));
    QCOMPARE(rows[0].pararm, QStringLiteral("50.00"));

    QVERIFY(fx->waitForLog(QStringLiteral("自动读卡完成."), 2));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("62.34"));
}

void TestStationWindow::secondOperationWhileWritingIsRefused()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QCOMPARE(int(fx->window->cardMode), int(MainWindow::ModeWrite));

    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_deduct")->click();
    QCOMPARE(shown, QStringLiteral("正在写卡，请稍候."));
    QCOMPARE(fx->window->cardImage.balance(), quint32(6234));
    QCOMPARE(int(fx->window->currentRecord.optType), int(Recharge));

    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->cardOnField().balance(), quint32(6234));
    QCOMPARE(records().size(), 1);
}

void TestStationWindow::deduct_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly the balance") << QStringLiteral("12.34") << true;
    QTest::newRow("one hundredth more") << QStringLiteral("12.35") << false;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("not a number") << QStringLiteral(".") << false;
}

void TestStationWindow::deduct()
{
    QFETCH(QString, amount);
    QFETCH(bool, accepted);
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));

    QString shown;
    if (!accepted)
        answerMessageBox(AnswerOk, &shown);
    answerInputDialog(amount, true);
    fx->button("pushButton_deduct")->click();
    if (!accepted) {
        QCOMPARE(shown, QStringLiteral("扣款金额不对."));
        QCOMPARE(int(fx->window->cardMode), int(MainWindow::ModeRead));
        QCOMPARE(fx->window->cardImage.balance(), quint32(1234));
        return;
    }
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->cardOnField().balance(), quint32(0));
    const RecordRows rows = records();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, QStringLiteral("扣款"));
    QCOMPARE(rows[0].pararm, QStringLiteral("-12.34"));
    QCOMPARE(rows[0].money, QStringLiteral("0.00"));
}

void TestStationWindow::unlockOnlyLockedCards_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("locked") << int(StatusLocked);
    QTest::newRow("normal") << int(StatusNormal);
    QTest::newRow("frozen") << int(StatusFrozen);
}

void TestStationWindow::unlockOnlyLockedCards()
{
    QFETCH(int, status);
    CardImage image = walletCardImage(5000);
    image.setCardStatus(quint8(status));
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, image));

    if (status != StatusLocked) {
        QString shown;
        answerMessageBox(AnswerOk, &shown);
        fx->button("pushButton_unlock")->click();
        QCOMPARE(shown, QStringLiteral("卡状态正常."));
        QCOMPARE(int(fx->window->cardMode), int(MainWindow::ModeRead));
        return;
    }
    fx->button("pushButton_unlock")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    const CardImage onCard = fx->cardOnField();
    QCOMPARE(int(onCard.cardStatus()), int(StatusNormal));
    QCOMPARE(onCard.purseChecksum(0), quint8(image.purseChecksum(0) - 1));
    const RecordRows rows = records();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, QStringLiteral("解锁"));
    QCOMPARE(rows[0].money, QStringLiteral("50.00"));
}

void TestStationWindow::cancelReturnsCardToFactoryKeys()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1000)));
    fx->button("pushButton_clear")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(QStringLiteral("读卡完成，该卡是新卡，请先发卡")));

    const QByteArray dump = fx->simulator.cardDump();
    const QByteArray factoryTrailer = buildTrailer(transportKey());
    for (int sector = 6; sector <= 8; ++sector) {
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), factoryTrailer.toHex());
        for (int block = 0; block < 3; ++block)
            QCOMPARE(dump.mid(16 * (4 * sector + block), 16), QByteArray(16, '\0'));
    }
    const RecordRows rows = records();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, QStringLiteral("注销"));
    QCOMPARE(rows[0].money, QStringLiteral("10.00"));
}

void TestStationWindow::passwordChangeLeavesNoRecord()
{
    CardImage image = walletCardImage(1000);
    image.setUsePassword(true);
    image.setCardPassword(QStringLiteral("654321"));
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, image));

    answerInputDialog(QStringLiteral("12"), true);
    fx->button("pushButton_password")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("修改密码成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("写卡完成.正在写数据库.")), 1);
    const CardImage onCard = fx->cardOnField();
    QCOMPARE(onCard.cardPasswordBytes(), QByteArray("12").leftJustified(16, '\0'));
    QVERIFY(onCard.usePassword());
    QVERIFY(records().isEmpty());
}

void TestStationWindow::cardPulledDuringRechargeFailsWithoutRecord()
{
    QVERIFY(fx->openPort());
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));
    fx->simulator.pullCardAfter(4); // gone after the second block write
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(QStringLiteral("写卡失败，请重新尝试."), 1, kCardWriteTimeoutMs));
    QCOMPARE(int(fx->window->cardMode), int(MainWindow::ModeRead));
    QCOMPARE(fx->logCount(QStringLiteral("操作记录写入数据库成功.")), 0);
    QVERIFY(records().isEmpty());
}

void TestStationWindow::rootOnlyControls_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<bool>("available");
    QTest::newRow("root") << int(AccountRoot) << true;
    QTest::newRow("admin") << int(AccountAdmin) << false;
    QTest::newRow("guest") << int(AccountGuest) << false;
}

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
    QCOMPARE(fx->edit("lineEdit_operator")->text(), QStringLiteral("OP01234567"));
}

void TestStationWindow::recordBrowserIsReusedUntilClosed()
{
    QAction *readRecord = fx->action("actionreadRecord");
    readRecord->trigger();
    QPointer<RecordDialog> first = visibleRecordDialog();
    QVERIFY(first);
    first->hide();
    readRecord->trigger();
    QCOMPARE(visibleRecordDialog(), first.data());

    first->close(); // reports sig_close; the window deletes it once back in the event loop
    QTRY_VERIFY(first.isNull());
    readRecord->trigger();
    QVERIFY(visibleRecordDialog() != nullptr);
}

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
    connect(&fx->simulator, &ReaderSimulator::requestHandled, this, [&requests] { ++requests; });
    fx->simulator.placeCard(kSerial);
    QTest::qWait(3 * MainWindow::kFindIntervalMs);
    QCOMPARE(requests, 0);

    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx->button("pushButton_sendcard")->click();
    QCOMPARE(shown, QStringLiteral("读卡失败."));
}

QTEST_MAIN(TestStationWindow)
#include "tst_stationwindow.moc"
