// A noisy line while an issued card is read: the station must still show exactly that card.

#include "linefaults.h"

#include "frame.h"

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

class TestReadFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cardReadSurvivesFault_data();
    void cardReadSurvivesFault();
    void lateBlockReplyIsNotMisplaced();

private:
    std::unique_ptr<StationFixture> fx;
};

void TestReadFaults::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestReadFaults::cleanup()
{
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestReadFaults::cardReadSurvivesFault_data()
{
    addLineFaultRows();
}

void TestReadFaults::cardReadSurvivesFault()
{
    QFETCH(int, fault);
    // From the reply to the first key verification on.
    armLineFault(*fx, fault, [](quint8 cmd) { return cmd == CmdReadSerialId; });
    const CardImage image = walletCardImage(1234);
    QVERIFY(fx->simulator.placeDump(fx->issuedDump(kSerial, image)));

    QVERIFY(fx->waitForLog(readDoneText(), 1, 2 * kCardReadTimeoutMs));
    calmLine(*fx);
    QTest::qWait(2 * CardFlow::kFindIntervalMs); // late replies and polls play out
    QCOMPARE(fx->logCount(readDoneText()), 1);
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QVERIFY(fx->flow()->isReadConcluded());
    QCOMPARE(int(fx->flow()->result()), 0);
    QCOMPARE(int(fx->flow()->kind()), int(CardFlow::KindIssued));
    QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(dataBlocks(image)));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
    QCOMPARE(fx->edit("lineEdit_name")->text(), QStringLiteral("李四"));
}

void TestReadFaults::lateBlockReplyIsNotMisplaced()
{
    // The sixth block read answers only after the chain has given up on it and started over.
    auto reads = std::make_shared<int>(0);
    armLineFault(*fx, OneLate, [reads](quint8 cmd) { return cmd == CmdReadSector && ++*reads == 5; });
    const CardImage image = walletCardImage(1234);
    QVERIFY(fx->simulator.placeDump(fx->issuedDump(kSerial, image)));

    QVERIFY(fx->waitForLog(readDoneText(), 1, 2 * kCardReadTimeoutMs));
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx->logCount(readDoneText()), 1);
    QCOMPARE(fx->logFileCount("phyId=1a2b3c4d"), 2); // the read did start over
    QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(dataBlocks(image)));
}

QTEST_MAIN(TestReadFaults)
#include "tst_readfaults.moc"
