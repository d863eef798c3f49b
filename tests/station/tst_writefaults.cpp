// A noisy line while a recharge is written: the card gets the new balance, the store one row.

#include "linefaults.h"

#include "frame.h"

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

// Runs one recharge per line fault row, each on a fresh station fixture. The test places an issued
// wallet card, arms a fault that applies only while the flow is in write mode, and recharges
// through the button and dialog. It then compares the card, the flow's image, the displayed
// balance and the stored row with one expected result.
class TestWriteFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rechargeSurvivesFault_data();
    void rechargeSurvivesFault();

private:
    std::unique_ptr<StationFixture> fx;
};

void TestWriteFaults::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestWriteFaults::cleanup()
{
    // Read the leaks while the fixture exists and reset it before the check, because a failing
    // QVERIFY2 returns at once.
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestWriteFaults::rechargeSurvivesFault_data()
{
    addLineFaultRows();
}

void TestWriteFaults::rechargeSurvivesFault()
{
    QFETCH(int, fault);
    const CardImage image = walletCardImage(1234);
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    // From the reply to the second request of the write chain on.
    armLineFault(*fx, fault, [this](quint8) { return fx->flow()->mode() == CardFlow::ModeWrite; });
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();

    QVERIFY(fx->waitForLog(recordStoredText(), 1, 2 * kCardWriteTimeoutMs));
    // The fault stays armed until the row is stored, so the whole write runs under it.
    calmLine(*fx);
    QVERIFY(fx->waitForLog(readDoneText(), 2, 2 * kCardReadTimeoutMs));
    // Two more find intervals let a late failure text or second row show up before the counts.
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx->logCount(writeFailedText()), 0);
    QCOMPARE(fx->logCount(recordStoredText()), 1);
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));

    CardImage expected = image;
    // 1234 hundredths plus the entered 50 (5000) make 6234, shown as 62.34.
    expected.setBalance(6234);
    QCOMPARE(hexLines(dataBlocks(fx->cardOnField())), hexLines(dataBlocks(expected)));
    QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(dataBlocks(expected)));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("62.34"));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].money, qint64(6234));
    QCOMPARE(rows[0].pararm, QStringLiteral("5000"));
}

QTEST_MAIN(TestWriteFaults)
#include "tst_writefaults.moc"
