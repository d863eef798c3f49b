// One lost reply during a write: the next attempt must finish the write, also when the lost reply
// was that of a trailer which had already given the sector its new key.

#include "hardeningfixture.h"

#include "frame.h"

#include <QCheckBox>
#include <QLoggingCategory>
#include <QRadioButton>

namespace {

const QByteArray kSerial = QByteArray::fromHex("7A11C0DE");

enum Operation
{
    IssueCard,
    CancelCard,
    RechargeCard
};

} // namespace

class TestWriteRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lostReplyIsRetried_data();
    void lostReplyIsRetried();
};

void TestWriteRetry::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

void TestWriteRetry::lostReplyIsRetried_data()
{
    QTest::addColumn<int>("operation");
    // Position of the lost reply among the chain's verify and write requests: an issue or cancel
    // runs verify, trailer, block per sector (13 requests), a recharge verify, block (10).
    QTest::addColumn<int>("lostReply");

    QTest::newRow("issue, first trailer") << int(IssueCard) << 1;
    QTest::newRow("issue, second trailer") << int(IssueCard) << 4;
    QTest::newRow("issue, last block") << int(IssueCard) << 12;
    QTest::newRow("cancel, first trailer") << int(CancelCard) << 1;
    QTest::newRow("cancel, last trailer") << int(CancelCard) << 9;
    QTest::newRow("cancel, last block") << int(CancelCard) << 12;
    QTest::newRow("recharge, last block") << int(RechargeCard) << 9;
}

void TestWriteRetry::lostReplyIsRetried()
{
    QFETCH(int, operation);
    QFETCH(int, lostReply);
    HardeningStation fx;
    QVERIFY(fx.startDefault());
    QVERIFY(fx.openPort());
    if (operation == IssueCard)
        QVERIFY(fx.placeNewCard(kSerial));
    else
        QVERIFY(fx.placeIssuedCard(kSerial, testWalletImage(1234)));

    int seen = 0;
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, fx.window.get(), [&](quint8 cmd) {
        if (cmd != CmdVerifyKeyA && cmd != CmdWriteSector)
            return;
        // Faults set now hit the reply to the next request.
        if (++seen == lostReply)
            fx.simulator.dropReplies(1);
    });
    switch (operation) {
    case IssueCard:
        fx.widget<QRadioButton>("radioButton_wallet")->setChecked(true);
        fx.edit("lineEdit_name")->setText(QStringLiteral("钱七"));
        fx.edit("lineEdit_cardID")->setText(QStringLiteral("77"));
        fx.edit("lineEdit_cur_money")->setText(QStringLiteral("5"));
        fx.widget<QCheckBox>("checkBox_usepaswd")->setChecked(false);
        fx.button("pushButton_sendcard")->click();
        break;
    case CancelCard:
        fx.button("pushButton_clear")->click();
        break;
    case RechargeCard:
        answerInputDialog(QStringLiteral("1"), true);
        fx.button("pushButton_charger")->click();
        break;
    }
    QVERIFY(fx.waitForLog(QStringLiteral("操作记录写入数据库成功."), 1, kWriteWaitMs));
    QCOMPARE(fx.logCount(QStringLiteral("写卡失败，请重新尝试.")), 0);
    QVERIFY(seen > lostReply + 1); // the reply was lost and the chain went on

    const QByteArray key = operation == CancelCard ? transportKey() : deriveCardKey(kTestSeedKey, kSerial);
    const CardImage onCard = CardImage::fromBytes(fx.sectorsOf());
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector)
        QCOMPARE(onCard.block(sector, CardImage::kTrailerBlock).toHex(), buildTrailer(key).toHex());
    switch (operation) {
    case IssueCard:
        QCOMPARE(onCard.balance(), quint32(500));
        QCOMPARE(onCard.holderName(), QStringLiteral("钱七"));
        break;
    case CancelCard:
        for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                QCOMPARE(onCard.block(sector, block), QByteArray(CardImage::kBlockSize, '\0'));
        }
        break;
    case RechargeCard:
        QCOMPARE(onCard.balance(), quint32(1334));
        break;
    }
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 1);
    // The station reads the card it has just written like any other.
    QVERIFY(fx.waitForRead(kSerial));
    QCOMPARE(int(fx.flow()->result()), 0);
}

QTEST_MAIN(TestWriteRetry)
#include "tst_writeretry.moc"
