// Recharge, charging fee and deduct end to end: the amounts taken and refused.

#include "stationfixture.h"

namespace {

// Types amounts into the input dialog for recharge, charging fee and deduct, and checks both
// outcomes. Amounts are typed in whole units with decimals, while cards and records hold integer
// hundredths, so 12.34 is 1234. An accepted amount must show up on the card and in exactly one
// record; a refused one must show a message and leave the card flow in read mode with its balance
// unchanged. Dialog answers are set up before the click that opens the dialogs.
const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

class TestCardMoney : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recharge_data();
    void recharge();
    void deduct_data();
    void deduct();

private:
    std::unique_ptr<StationFixture> fx;
};

void TestCardMoney::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestCardMoney::cleanup()
{
    // Collected while the fixture still exists; the check waits until after the reset because it
    // can return early.
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestCardMoney::recharge_data()
{
    QTest::addColumn<int>("cardType");
    QTest::addColumn<uint>("balance");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("refusal"); // null: accepted
    // Read for accepted rows only. Refused rows are compared with the starting balance, and their
    // optType is not used either.
    QTest::addColumn<uint>("newBalance");
    QTest::addColumn<int>("optType");

    const QString wrongAmount = QStringLiteral("充值金额不对.");
    // 50 is 5000 hundredths, and 1234 + 5000 = 6234.
    QTest::newRow("50 onto 12.34") << int(WalletCard) << 1234u << "50" << QString() << 6234u << int(Recharge);
    // The upper limit is inclusive: 10000 is 1000000 hundredths, plus the 100 already there.
    QTest::newRow("10000 accepted") << int(WalletCard) << 100u << "10000" << QString() << 1000100u
                                    << int(Recharge);
    // In binary floating point 0.29 * 100 falls just below 29, so plain truncation would add 28
    // and give 1262.
    QTest::newRow("0.29 is 29 hundredths")
        << int(WalletCard) << 1234u << "0.29" << QString() << 1263u << int(Recharge);
    // The same trap: 1.15 * 100 comes out just below 115.
    QTest::newRow("1.15 is 115 hundredths")
        << int(WalletCard) << 0u << "1.15" << QString() << 115u << int(Recharge);
    // 12.345 counts as 1234, giving 2468; rounding up would give 2469.
    QTest::newRow("third decimal cut off")
        << int(WalletCard) << 1234u << "12.345" << QString() << 2468u << int(Recharge);
    // The input dialog holds 6 characters, so 10001 is the smallest excess an operator can type.
    QTest::newRow("10001 refused") << int(WalletCard) << 1234u << "10001" << wrongAmount << 1234u
                                   << int(Recharge);
    QTest::newRow("0 refused") << int(WalletCard) << 1234u << "0" << wrongAmount << 1234u << int(Recharge);
    QTest::newRow("not a number refused")
        << int(WalletCard) << 1234u << "." << wrongAmount << 1234u << int(Recharge);
    // 4294967000 + 1000 exceeds the 32-bit maximum of 4294967295; unchecked, the sum would wrap to
    // 704.
    QTest::newRow("past the 32-bit balance refused")
        << int(WalletCard) << 4294967000u << "10" << wrongAmount << 4294967000u << int(Recharge);
    // On a manager card the balance field holds the fee, so the input overwrites it: 150, not 9999
    // + 150.
    QTest::newRow("fee 1.5 replaces the fee")
        << int(ManagerCard) << 9999u << "1.5" << QString() << 150u << int(ChangeChargingFee);
    QTest::newRow("fee 10001 refused")
        << int(ManagerCard) << 9999u << "10001" << wrongAmount << 9999u << int(ChangeChargingFee);
    QTest::newRow("fee 0 refused") << int(ManagerCard) << 9999u << "0" << wrongAmount << 9999u
                                   << int(ChangeChargingFee);
}

void TestCardMoney::recharge()
{
    QFETCH(int, cardType);
    QFETCH(uint, balance);
    QFETCH(QString, input);
    QFETCH(QString, refusal);
    QFETCH(uint, newBalance);
    QFETCH(int, optType);

    const CardImage image = cardImageOfType(quint8(cardType), balance);
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    // Taken before the click, so the refused branch can tell that the form did not change.
    const QString shownBefore = fx->edit("lineEdit_cur_money")->text();

    // Shared ownership keeps the string alive for the handler, whenever it runs.
    auto shown = std::make_shared<QString>();
    if (!refusal.isNull()) {
        // Registered only for rows that expect a refusal, which appears once the input dialog has
        // been answered.
        whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
            *shown = box->text();
            pressDialogAnswer(box, AnswerOk);
        });
    }
    answerInputDialog(input, true);
    fx->button("pushButton_charger")->click();

    if (!refusal.isNull()) {
        QCOMPARE(*shown, refusal);
        QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
        // The image held in memory must keep its balance too, not just the card.
        QCOMPARE(fx->flow()->image().balance(), quint32(balance));
        QCOMPARE(fx->edit("lineEdit_cur_money")->text(), shownBefore);
        // Leaves time for a write started by mistake to reach the card.
        QTest::qWait(CardFlow::kFindIntervalMs);
        QCOMPARE(dataBlocks(fx->cardOnField()), dataBlocks(image));
        QVERIFY(fx->storedRecords().isEmpty());
        return;
    }

    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("正在充值，请勿移动卡片.")), 1);
    CardImage expected = image;
    expected.setBalance(newBalance); // and the checksum of its block
    // Compares all the data blocks, so a change outside the balance and its checksum also fails.
    QCOMPARE(hexLines(dataBlocks(fx->cardOnField())), hexLines(dataBlocks(expected)));

    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, optType);
    QCOMPARE(rows[0].money, qint64(newBalance));
    // The record holds the fee itself for a manager card (150), and the difference for a wallet
    // (6234 - 1234 = 5000). The qint64 cast keeps the subtraction from being done in unsigned
    // arithmetic.
    const qint64 amount = cardType == ManagerCard ? qint64(newBalance) : qint64(newBalance) - balance;
    QCOMPARE(rows[0].pararm, QString::number(amount));
    QCOMPARE(rows[0].phyId, QStringLiteral("1A2B3C4D"));
    QCOMPARE(rows[0].cardId, image.cardNumber());
    QCOMPARE(rows[0].cardType, cardType);

    // The form is checked after the second read, so it reflects the card and not the typed amount.
    QVERIFY(fx->waitForLog(readDoneText(), 2));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), expected.balanceText());
}

void TestCardMoney::deduct_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("accepted");
    // With a balance of 1234, these two rows sit on either side of the limit: 1234 leaves 0, 1235
    // is one too many.
    QTest::newRow("exactly the balance") << QStringLiteral("12.34") << true;
    QTest::newRow("one hundredth more") << QStringLiteral("12.35") << false;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("not a number") << QStringLiteral(".") << false;
}

void TestCardMoney::deduct()
{
    QFETCH(QString, input);
    QFETCH(bool, accepted);
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1234)));

    auto shown = std::make_shared<QString>();
    if (!accepted) {
        whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
            *shown = box->text();
            pressDialogAnswer(box, AnswerOk);
        });
    }
    // Must precede the click, which opens the dialog.
    answerInputDialog(input, true);
    fx->button("pushButton_deduct")->click();
    if (!accepted) {
        QCOMPARE(*shown, QStringLiteral("扣款金额不对."));
        QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
        QCOMPARE(fx->flow()->image().balance(), quint32(1234));
        QVERIFY(fx->storedRecords().isEmpty());
        return;
    }
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("正在扣款，请勿移动卡片.")), 1);
    QCOMPARE(fx->cardOnField().balance(), quint32(0));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Deduct));
    // The amount is stored with a minus sign, while money holds the balance left.
    QCOMPARE(rows[0].pararm, QStringLiteral("-1234"));
    QCOMPARE(rows[0].money, qint64(0));
}

QTEST_MAIN(TestCardMoney)
#include "tst_cardmoney.moc"
