// The request on the line alone, on the real reader worker against the simulated module: each
// request ends in exactly one reply, its own, or in a time-out once a late answer has passed.

#include "cardkeys.h"
#include "cardreader.h"
#include "frame.h"
#include "readerexchange.h"
#include "readersimulator.h"
#include "rununtil.h"

#include <QElapsedTimer>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Four bytes, the size the serial row expects back. The last request of the main test is compared
// with it too.
const QByteArray kSerial = QByteArray::fromHex("11223344");
constexpr int kSector = 6;
constexpr int kWaitMs = 5000;

// NoCard and WrongKey change what the test itself does, an empty field or another key. The four
// after them are armed in the simulator just before the request under test.
enum Fault
{
    NoFault,
    NoCard,
    WrongKey,
    LateReply,
    DroppedReply,
    RepeatedReply,
    ShortRead
};

// Members are destroyed in reverse order, so the exchange goes before the reader it points to, and
// the reader before the simulator that serves its port. A constructor cannot fail a test, so a
// failed start or open leaves ready false, and each test checks that first.
struct Rig
{
    Rig()
    {
        if (!simulator.start())
            return;
        simulator.setLatency(2, 8);
        reader.start();
        if (!reader.openPort(simulator.portName(), 115200))
            return;
        QObject::connect(&exchange, &ReaderExchange::replied, [this](const ExchangeReply &reply) {
            replies << reply;
            if (onReply)
                onReply(reply);
        });
        ready = true;
    }
    ~Rig()
    {
        // This runs before the members are destroyed, so the simulator still serves the port while
        // it is closed and the worker ends. wait() comes last, so that the reader is not destroyed
        // under a running worker.
        reader.closePort();
        reader.stopWorker();
        reader.wait();
    }

    // The count is the total held in replies since the list was last cleared, not the number of
    // new ones. A surplus reply also satisfies it, so the tests compare the exact size at their
    // end.
    bool waitForReplies(int count, int timeoutMs = kWaitMs)
    {
        return runUntil([&] { return replies.size() >= count; }, timeoutMs);
    }

    ReaderSimulator simulator;
    CardReader reader;
    ReaderExchange exchange{&reader};
    QList<ExchangeReply> replies;
    std::function<void(const ExchangeReply &)> onReply;
    bool ready = false;
};

} // namespace

class TestReaderExchange : public QObject
{
    Q_OBJECT

private slots:
    void oneReplyPerRequest_data();
    void oneReplyPerRequest();
    void cancelledRequestIsNotAnswered();
};

// Outcome and ok are separate columns because a refusal is still an answer: the wrong key gives
// Answered with ok false, while a late reply gives TimedOut. The enums travel as int and are cast
// back where they are needed.
void TestReaderExchange::oneReplyPerRequest_data()
{
    QTest::addColumn<int>("request"); // ReaderExchange::Request
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("outcome"); // ExchangeReply::Outcome
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("dataSize");

    using R = ReaderExchange::Request;
    QTest::newRow("find") << int(R::Find) << int(NoFault) << int(ExchangeReply::Answered) << true << 0;
    QTest::newRow("find, no card") << int(R::Find) << int(NoCard) << int(ExchangeReply::Answered) << false
                                   << 0;
    QTest::newRow("serial") << int(R::Serial) << int(NoFault) << int(ExchangeReply::Answered) << true << 4;
    QTest::newRow("verify") << int(R::Verify) << int(NoFault) << int(ExchangeReply::Answered) << true << 0;
    QTest::newRow("verify, wrong key")
        << int(R::Verify) << int(WrongKey) << int(ExchangeReply::Answered) << false << 0;
    QTest::newRow("read") << int(R::Read) << int(NoFault) << int(ExchangeReply::Answered) << true << 16;
    // Eight bytes of a sixteen-byte block count as an answer that failed, and none of them are
    // handed on: the data size is 0, not 8.
    QTest::newRow("read, 8 bytes only")
        << int(R::Read) << int(ShortRead) << int(ExchangeReply::Answered) << false << 0;
    QTest::newRow("write") << int(R::Write) << int(NoFault) << int(ExchangeReply::Answered) << true << 0;
    QTest::newRow("verify, late") << int(R::Verify) << int(LateReply) << int(ExchangeReply::TimedOut) << false
                                  << 0;
    QTest::newRow("read, late") << int(R::Read) << int(LateReply) << int(ExchangeReply::TimedOut) << false
                                << 0;
    QTest::newRow("write, dropped") << int(R::Write) << int(DroppedReply) << int(ExchangeReply::TimedOut)
                                    << false << 0;
    QTest::newRow("read, repeated") << int(R::Read) << int(RepeatedReply) << int(ExchangeReply::Answered)
                                    << true << 16;
}

// The request under test, then a key check of the same sector that must be refused: it gets its
// own answer, never the first one's late or repeated reply, which may look the same.
void TestReaderExchange::oneReplyPerRequest()
{
    QFETCH(int, request);
    QFETCH(int, fault);
    QFETCH(int, outcome);
    QFETCH(bool, ok);
    QFETCH(int, dataSize);

    Rig rig;
    QVERIFY(rig.ready);
    if (fault != NoCard)
        rig.simulator.placeCard(kSerial);
    const QByteArray block1(16, '\x5a');
    // Requests that need an opened sector get one first.
    if (request == int(ReaderExchange::Request::Read) || request == int(ReaderExchange::Request::Write)) {
        rig.exchange.verify(kSector, transportKey());
        QVERIFY(rig.waitForReplies(1));
        // Block 1 gets a known pattern for the read rows to compare with. The write under test
        // goes to block 2 instead.
        rig.exchange.write(kSector, 1, block1);
        QVERIFY(rig.waitForReplies(2));
        QVERIFY(rig.replies.at(1).succeeded());
        // Dropping the preparation's two replies makes the request under test the first in the
        // list again, so the counts 1, 2 and 3 below hold for every row.
        rig.replies.clear();
    }
    // The faults are armed only now because they hit the next reply. Armed earlier, the preparing
    // verify would use them up and the request under test would run undisturbed.
    switch (fault) {
    case LateReply:
        rig.simulator.lateReplies(1, ReaderExchange::kReadReplyTimeoutMs + 200);
        break;
    case DroppedReply:
        rig.simulator.dropReplies(1);
        break;
    case RepeatedReply:
        rig.simulator.repeatReplies(1);
        break;
    case ShortRead:
        rig.simulator.shortenNextReadReply(8);
        break;
    }

    QElapsedTimer clock;
    clock.start();
    switch (ReaderExchange::Request(request)) {
    case ReaderExchange::Request::Find:
        rig.exchange.find();
        break;
    case ReaderExchange::Request::Serial:
        rig.exchange.readSerial();
        break;
    case ReaderExchange::Request::Verify:
        rig.exchange.verify(kSector, fault == WrongKey ? QByteArray(6, '\x01') : transportKey());
        break;
    case ReaderExchange::Request::Read:
        rig.exchange.read(kSector, 1);
        break;
    case ReaderExchange::Request::Write:
        rig.exchange.write(kSector, 2, QByteArray(16, '\x33'));
        break;
    default:
        break;
    }
    // The exchange must be busy as soon as the call returns, before any reply can be handled. A
    // row whose request has no case above would send nothing and fail here.
    QVERIFY(rig.exchange.isBusy());
    QVERIFY(rig.waitForReplies(1));
    const qint64 tookMs = clock.elapsed();
    QVERIFY(!rig.exchange.isBusy());
    const ExchangeReply reply = rig.replies.first();
    QCOMPARE(int(reply.outcome), outcome);
    QCOMPARE(reply.ok, ok);
    QCOMPARE(reply.data.size(), dataSize);
    if (request == int(ReaderExchange::Request::Serial))
        QCOMPARE(reply.data.toHex(), kSerial.toHex());
    if (dataSize == 16)
        QCOMPARE(reply.data.toHex(), block1.toHex());
    if (outcome == ExchangeReply::TimedOut) {
        // A late answer was waited for past the time-out, and not a moment longer than it took.
        QVERIFY(tookMs >= ReaderExchange::kReplyTimeoutMs + 300);
        // The longest time-out, a whole drain and 500 ms of slack bound the wait. The read
        // time-out is used for verify and write rows as well, so one limit serves all three.
        QVERIFY(tookMs < ReaderExchange::kReadReplyTimeoutMs + ReaderExchange::kDrainMs + 500);
    }

    // The next request gets its own answer, once.
    if (fault == NoCard)
        rig.simulator.placeCard(kSerial);
    // This key must be refused, so ok has to be false. In the late verify row the stray answer is
    // a success, and taking it for this request's answer would show up as ok true.
    rig.exchange.verify(kSector, QByteArray(6, '\x02'));
    QVERIFY(rig.waitForReplies(2));
    QCOMPARE(int(rig.replies.at(1).outcome), int(ExchangeReply::Answered));
    QVERIFY(!rig.replies.at(1).ok);
    rig.exchange.readSerial();
    QVERIFY(rig.waitForReplies(3));
    QCOMPARE(rig.replies.at(2).data.toHex(), kSerial.toHex());
    // Nothing is outstanding now, so another time-out's length is given for a surplus reply to
    // show itself. Three remain: the request under test, the refused verify and the serial.
    QTest::qWait(ReaderExchange::kReplyTimeoutMs);
    QCOMPARE(rig.replies.size(), 3);
}

void TestReaderExchange::cancelledRequestIsNotAnswered()
{
    Rig rig;
    QVERIFY(rig.ready);
    rig.simulator.placeCard(kSerial);
    // Holding the refusal back for 100 ms makes sure that cancel() runs first and that the stale
    // answer is still to come when the next verify is sent.
    rig.simulator.lateReplies(1, 100);
    rig.exchange.verify(kSector, QByteArray(6, '\x01'));
    rig.exchange.cancel();
    QVERIFY(!rig.exchange.isBusy());
    // The refusal of the cancelled verify comes while the next request is on the line: it answers
    // another sector's verify and is dropped.
    rig.exchange.verify(kSector + 1, transportKey());
    QVERIFY(rig.waitForReplies(1));
    // The stale answer is a refusal and the expected one a success, so a mix-up of the two would
    // fail here.
    QVERIFY(rig.replies.first().succeeded());
    // Time-out and drain together outlast whatever the cancelled request could still cause, so a
    // single reply at the end shows that it was never reported.
    QTest::qWait(ReaderExchange::kReplyTimeoutMs + ReaderExchange::kDrainMs);
    QCOMPARE(rig.replies.size(), 1);
}

QTEST_GUILESS_MAIN(TestReaderExchange)
#include "tst_readerexchange.moc"
