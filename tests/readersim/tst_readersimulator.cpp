// The station's CardReader talking to an in-process ReaderSimulator through a real pseudo-terminal.

#include "cardreader.h"
#include "readersimulator.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray kTransportKey = QByteArray::fromHex("FFFFFFFFFFFF");
// Must differ from the transport key, or the tests could not tell which of the two a sector
// accepts.
const QByteArray kCardKey = QByteArray::fromHex("3C5A7E119D42"); // made up
// init() places this card, so every test starts with it on the field.
const QByteArray kSerial = QByteArray::fromHex("A1B2C3D4");
// Sector 6 owns blocks 24 to 27, and its trailer is block 27.
const quint8 kDataSector = 6;
// Limit for one wait; waits end as soon as the reply is in.
constexpr int kReplyWaitMs = 5000;

const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

// Copies the dataLen valid bytes, so the result does not depend on the response staying alive.
QByteArray dataOf(const M1CardResponse &response)
{
    return QByteArray(reinterpret_cast<const char *>(response.data), response.dataLen);
}

// Turns numbers into raw bytes: fields({6, 3}) is the two bytes 06 03, not text.
QByteArray fields(std::initializer_list<quint8> values)
{
    QByteArray out;
    for (quint8 value : values)
        out.append(char(value));
    return out;
}

// Request and reply frames as they travel, for tests that talk to the module byte for byte.
QByteArray findRequest()
{
    return buildFrame(CmdFindCard, {});
}
QByteArray serialRequest()
{
    return buildFrame(CmdReadSerialId, {});
}
QByteArray verifyRequest(quint8 sector)
{
    // The sector byte goes in front of the 6 key bytes, which makes a payload of 7.
    return buildFrame(CmdVerifyKeyA, char(sector) + kTransportKey);
}
QByteArray readRequest(quint8 sector, quint8 block)
{
    return buildFrame(CmdReadSector, fields({sector, block}));
}
// Requests and replies share the same frame builder and command code. What differs is the payload:
// empty in the request, one status byte in the reply.
QByteArray findReply()
{
    return buildFrame(CmdFindCard, QByteArray(1, char(kStatusOk)));
}
QByteArray serialReply()
{
    return buildFrame(CmdReadSerialId, char(kStatusOk) + kSerial);
}
// Sector first, then status; the reply to a serial request, by contrast, starts with the status.
QByteArray verifyReply(quint8 sector)
{
    return buildFrame(CmdVerifyKeyA, fields({sector, kStatusOk}));
}
// Sector, block, status, then the data. The data may be shorter than 16 bytes, which is how the
// tests describe a shortened reply.
QByteArray readReply(quint8 sector, quint8 block, const QByteArray &data)
{
    return buildFrame(CmdReadSector, fields({sector, block, kStatusOk}) + data);
}
// A refusal still names the sector and block asked for but carries no data.
QByteArray readRefused(quint8 sector, quint8 block)
{
    return buildFrame(CmdReadSector, fields({sector, block, ReaderSimulator::kStatusFail}));
}
// Block 0 of the test card: serial, its BCC, SAK 08, ATQA 04 00.
const QByteArray kBlock0 = QByteArray::fromHex("A1B2C3D4040804000000000000000000");

// The station's side of the pseudo-terminal held directly: writes requests, and collects reply
// frames with the time each was complete, counted from the last send().
class RawLine
{
public:
    explicit RawLine(const QString &port)
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test.
        // O_NONBLOCK lets readAvailable() read until nothing is left without getting stuck. If the
        // open fails, no notifier is made and isOpen() is false.
        m_fd = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readAvailable(); });
        }
    }
    ~RawLine()
    {
        // The notifier must go before the descriptor is closed, or it would go on watching a
        // closed number.
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        // The clock starts before the write, so reply times include the whole exchange and can be
        // held against lower bounds. A second send() restarts it, while the replies collected
        // earlier stay in the lists.
        m_clock.start();
        // A partial write counts as a failure, because the descriptor does not block and nothing
        // sends the rest.
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    }
    // Waits for count frames in all; false when they do not come.
    bool waitForReplies(int count)
    {
        // The count covers the whole life of the object. After one reply to a first send(), the
        // reply to a second needs a count of 2.
        QElapsedTimer guard;
        guard.start();
        // qWait() runs the event loop, without which the notifier would not fire and the list
        // could not grow.
        while (replies.size() < count && guard.elapsed() < kReplyWaitMs)
            QTest::qWait(1);
        return replies.size() >= count;
    }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    // replies and replyMs grow together, so the same index in both belongs to the same frame.
    QList<QByteArray> replies;
    QList<qint64> replyMs;

private:
    void readAvailable()
    {
        char buffer[256];
        ssize_t n;
        // One wake-up may bring part of a frame or several frames. Reading goes on until read()
        // returns 0 or -1, the latter being the usual end when the line is empty.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                // Bytes go in one at a time because a frame can end anywhere in the buffer. The
                // finished frame is taken out before the next byte is fed.
                if (m_parser.feed(quint8(buffer[i]))) {
                    replies << m_parser.frame();
                    replyMs << m_clock.elapsed();
                }
            }
        }
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Keeps an incomplete frame from one readAvailable() call to the next.
    FrameParser m_parser;
    QElapsedTimer m_clock;
};

QByteArray repeated(const QByteArray &frame, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += frame;
    return out;
}

// Wire time of so many bytes at 10 bits each, rounded down to whole milliseconds.
qint64 wireMs(int bytes, int baud)
{
    // The widening to qint64 comes before the multiplication. 25 bytes at 9600 baud give 250000 /
    // 9600 = 26.04, so 26 ms. Rounding up would demand more than the wire needs.
    return qint64(bytes) * 10 * 1000 / baud;
}

} // namespace

using FrameList = QList<QByteArray>;
// Lets a FrameList be a test data column. It has to stand outside the unnamed namespace, at global
// scope.
Q_DECLARE_METATYPE(FrameList)

class TestReaderSimulator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void findAndSerial();
    void emptyFieldRefusesEverything();
    void transportTrailerReadsKeyAAsZeros();
    void dataBlockWriteReadBack();
    void refusedRequests_data();
    void refusedRequests();
    void trailerRewriteChangesKey();
    void failedVerifyLeavesCardUnauthenticated();
    void verifyKeyBAnsweredWithItsOwnCommand();
    void modifyKeyA();
    void badRequestsGetNoReply();

    void dumpRoundTrip();
    void dumpCommandListsBlocks();
    void commandAnswers_data();
    void commandAnswers();

    void faultDropSendsNothing();
    void faultSplitStillOneReply();
    void faultCorruptBccThenNextOk();
    void faultCorruptEtx();
    void faultPullAfter();
    void faultDelayAndBaudKeepReplyIntact();

    void replySequence_data();
    void replySequence();
    void oneRequestAtATime_data();
    void oneRequestAtATime();
    void lateRepliesHoldTheModule_data();
    void lateRepliesHoldTheModule();
    void baudPacesRequests_data();
    void baudPacesRequests();
    void seedRepeatsLatencies();

private:
    // Sends one request and returns the reply that the given result signal carried.
    template <typename Signal, typename Send> M1CardResponse exchange(Signal signal, Send send)
    {
        // The spy must exist before the request goes out, or the result signal could be missed.
        QSignalSpy spy(m_reader, signal);
        send();
        // Without a reply the caller gets an empty response, which a test for a refusal might
        // accept. The flag makes cleanup() fail the test in that case.
        if (!spy.wait(kReplyWaitMs)) {
            m_timedOut = true;
            return {};
        }
        return spy.takeFirst().at(0).template value<M1CardResponse>();
    }
    // Hands the station's side of the line from the CardReader to a RawLine.
    std::unique_ptr<RawLine> rawLine()
    {
        // Two readers on one pseudo-terminal would each get some of the bytes, so the CardReader
        // has to let go first. From here on the helpers built on m_reader, such as find(), are of
        // no use in that test.
        m_reader->closePort();
        return std::make_unique<RawLine>(m_sim->portName());
    }
    M1CardResponse find()
    {
        return exchange(&CardReader::M1_FindCardFinish, [this] { m_reader->M1_FindCard(); });
    }
    M1CardResponse verifyA(const QByteArray &key, quint8 sector)
    {
        // Capturing by reference works because exchange() calls the lambda before it returns,
        // while key and sector still exist.
        return exchange(&CardReader::M1_VerifyKeyAFinish,
                        [&] { m_reader->M1_VerifyKeyA(bytes(key), sector); });
    }
    M1CardResponse read(quint8 sector, quint8 block)
    {
        return exchange(&CardReader::M1_ReadSectorFinish, [&] { m_reader->M1_ReadSector(sector, block); });
    }
    // M1_WriteSector() gets a bare pointer without a length, so data must hold a full block of 16
    // bytes.
    M1CardResponse write(const QByteArray &data, quint8 sector, quint8 block)
    {
        return exchange(&CardReader::M1_WriteSectorFinish,
                        [&] { m_reader->M1_WriteSector(bytes(data), sector, block); });
    }
    // Waits until the simulator has handled one more request (its reply may be withheld).
    bool sendAndAwaitHandled(const std::function<void()> &send)
    {
        // For requests whose reply is held back or damaged: with no result signal to wait for, the
        // simulator's own signal tells that the fault has been applied.
        QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
        send();
        return handled.wait(kReplyWaitMs);
    }

    ReaderSimulator *m_sim = nullptr;
    CardReader *m_reader = nullptr;
    // Set by exchange() on a missing reply and checked in cleanup(), so the helpers can return a
    // plain response.
    bool m_timedOut = false;
};

// Runs before each test and each data row. The simulator starts first because its port name exists
// only then, and the card is placed last, so a test begins with a card on the field and no sector
// verified.
void TestReaderSimulator::init()
{
    m_timedOut = false;
    m_sim = new ReaderSimulator;
    QString error;
    QVERIFY2(m_sim->start(&error), qPrintable(error));
    m_reader = new CardReader;
    m_reader->start();
    QVERIFY(m_reader->openPort(m_sim->portName(), 115200));
    QCOMPARE(m_sim->placeCard(kSerial), QStringLiteral("A1B2C3D4"));
}

void TestReaderSimulator::cleanup()
{
    QVERIFY2(!m_timedOut, "a reply did not arrive");
    // The station lets go of the line and its worker ends before the simulator that owns the line
    // is deleted. In tests that used rawLine() the port is closed already, and closePort() runs a
    // second time.
    m_reader->closePort();
    m_reader->stopWorker();
    m_reader->wait();
    delete m_reader;
    delete m_sim;
}

void TestReaderSimulator::findAndSerial()
{
    const M1CardResponse found = find();
    QCOMPARE(found.cmd, quint8(CmdFindCard));
    QCOMPARE(found.status, kStatusOk);

    // The serial can be read without verifying a key first.
    const M1CardResponse serial =
        exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); });
    QCOMPARE(serial.status, kStatusOk);
    QCOMPARE(dataOf(serial), kSerial);
}

void TestReaderSimulator::emptyFieldRefusesEverything()
{
    // Only takes the card off the field. Requests still get replies, with a status other than ok,
    // which is why exchange() does not time out here.
    m_sim->removeCard();
    QVERIFY(find().status != kStatusOk);
    QVERIFY(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status !=
            kStatusOk);
    QVERIFY(verifyA(kTransportKey, kDataSector).status != kStatusOk);
}

void TestReaderSimulator::transportTrailerReadsKeyAAsZeros()
{
    const M1CardResponse verified = verifyA(kTransportKey, kDataSector);
    QCOMPARE(verified.sector, kDataSector);
    QCOMPARE(verified.status, kStatusOk);

    const M1CardResponse trailer = read(kDataSector, 3);
    QCOMPARE(trailer.status, kStatusOk);
    QCOMPARE(trailer.sector, kDataSector);
    QCOMPARE(trailer.block, quint8(3));
    // The trailer reads as key A (bytes 0 to 5, masked with zeros), access bytes ff078069 (6 to 9)
    // and key B (10 to 15), which is readable under these access conditions.
    QCOMPARE(dataOf(trailer).toHex(), QByteArray("000000000000ff078069ffffffffffff"));
}

void TestReaderSimulator::dataBlockWriteReadBack()
{
    const QByteArray data = QByteArray::fromHex("11000000000004D2000000000000ABCD");
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse written = write(data, kDataSector, 2);
    QCOMPARE(written.status, kStatusOk);
    QCOMPARE(written.block, quint8(2));
    QCOMPARE(dataOf(read(kDataSector, 2)), data);
    // The dump is the blocks one after another, 16 bytes each: (6 * 4 + 2) * 16 = 416 is where
    // this block starts.
    QCOMPARE(m_sim->cardDump().mid((kDataSector * 4 + 2) * 16, 16), data);
}

void TestReaderSimulator::refusedRequests_data()
{
    QTest::addColumn<int>("authSector"); // -1: no verification first
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");

    // Sector 0 is verified here, so the refusal can only be due to block 0 itself, which holds the
    // serial and cannot be written.
    QTest::newRow("write block 0") << 0 << true << 0 << 0;
    QTest::newRow("read unauthenticated sector") << 6 << false << 7 << 0;
    QTest::newRow("write unauthenticated sector") << 6 << true << 8 << 1;
    QTest::newRow("read without any verify") << -1 << false << 6 << 0;
    // Sector 6 is verified and its blocks are 0 to 3, so the index 4 alone must cause the refusal
    // instead of reaching into sector 7.
    QTest::newRow("block index past the trailer") << 6 << false << 6 << 4;
    QTest::newRow("sector past the card") << 6 << false << 16 << 0;
}

void TestReaderSimulator::refusedRequests()
{
    QFETCH(int, authSector);
    QFETCH(bool, isWrite);
    QFETCH(int, sector);
    QFETCH(int, block);

    if (authSector >= 0)
        QCOMPARE(verifyA(kTransportKey, quint8(authSector)).status, kStatusOk);
    // Taken after the verification, so any difference at the end would come from the refused
    // request.
    const QByteArray before = m_sim->cardDump();
    const M1CardResponse reply = isWrite ? write(QByteArray(16, '\x5A'), quint8(sector), quint8(block))
                                         : read(quint8(sector), quint8(block));
    QVERIFY(reply.status != kStatusOk);
    // A refusal names the sector and block asked for, so the station can match it to its request.
    QCOMPARE(reply.sector, quint8(sector));
    QCOMPARE(reply.block, quint8(block));
    QCOMPARE(reply.dataLen, quint16(0));
    QCOMPARE(m_sim->cardDump(), before);
}

void TestReaderSimulator::trailerRewriteChangesKey()
{
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    // Key A, 4 access bytes, key B: 6 + 4 + 6 = 16 bytes. The access bytes stay as they were, so
    // key A keeps its rights.
    const QByteArray trailer = kCardKey + QByteArray::fromHex("FF078069") + kCardKey;
    QCOMPARE(write(trailer, kDataSector, 3).status, kStatusOk);
    // The session survives the rewrite, as the write chain expects.
    QCOMPARE(write(QByteArray(16, '\x01'), kDataSector, 0).status, kStatusOk);

    // The old key is tried first. Its failure also ends the open session, so the next line shows
    // that the new key opens the sector by itself.
    QVERIFY(verifyA(kTransportKey, kDataSector).status != kStatusOk);
    QCOMPARE(verifyA(kCardKey, kDataSector).status, kStatusOk);
    // Reading over the line still masks key A with zeros, while the simulator's own dump below
    // holds the real key.
    QCOMPARE(dataOf(read(kDataSector, 3)).toHex(), (QByteArray(6, '\0') + trailer.mid(6)).toHex());
    QCOMPARE(m_sim->cardDump().mid((kDataSector * 4 + 3) * 16, 16), trailer);
    // Other sectors keep the transport key.
    QCOMPARE(verifyA(kTransportKey, kDataSector + 1).status, kStatusOk);
}

void TestReaderSimulator::failedVerifyLeavesCardUnauthenticated()
{
    // The good verification comes first on purpose: the failed one after it must close the session
    // already open, or the read at the end would succeed.
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse refused = verifyA(kCardKey, kDataSector);
    QCOMPARE(refused.sector, kDataSector);
    QVERIFY(refused.status != kStatusOk);
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
}

void TestReaderSimulator::verifyKeyBAnsweredWithItsOwnCommand()
{
    const M1CardResponse reply = exchange(&CardReader::M1_VerifyKeyBFinish, [this] {
        m_reader->M1_VerifyKeyB(bytes(kTransportKey), kDataSector);
    });
    QCOMPARE(reply.cmd, quint8(CmdVerifyKeyB));
    QCOMPARE(reply.status, kStatusOk);
    // Under the transport conditions key B is readable, so it opens nothing.
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
}

void TestReaderSimulator::modifyKeyA()
{
    // Key A can be changed once the sector is open under the old one; the check at the end then
    // uses the new key.
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse modified = exchange(
        &CardReader::M1_ModifyKeyAFinish, [this] { m_reader->M1_ModifyKeyA(bytes(kCardKey), kDataSector); });
    QCOMPARE(modified.sector, kDataSector);
    QCOMPARE(modified.status, kStatusOk);
    QCOMPARE(verifyA(kCardKey, kDataSector).status, kStatusOk);
}

void TestReaderSimulator::badRequestsGetNoReply()
{
    // Talk to the module directly, as the station's port would, with frames it never builds.
    m_reader->closePort();
    // Non-blocking, so replyComplete() can poll without getting stuck.
    const int fd = ::open(QFile::encodeName(m_sim->portName()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    // Changes the class byte at index 3 and repairs the check byte at the end. The check is an
    // XOR, so XORing in the old and the new class swaps one for the other, and the frame is wrong
    // in its class alone.
    auto withClass = [](quint8 cmdClass) {
        QByteArray frame = buildFrame(CmdFindCard, {});
        frame[3] = char(cmdClass);
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ kCmdClass ^ cmdClass);
        return frame;
    };
    // In order: an unknown command, a foreign class, a read with one payload byte instead of two,
    // a write with 10 instead of 18, a frame start that leads to no frame, and a frame with a
    // wrong check byte.
    const QByteArray bad = buildFrame(0x40, {}) + withClass(0x35) +
                           buildFrame(CmdReadSector, QByteArray(1, '\x06')) +
                           buildFrame(CmdWriteSector, QByteArray(10, '\0')) + QByteArray::fromHex("0200FF") +
                           QByteArray::fromHex("020002343003FF");
    QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
    // The text must match the parser's message exactly. The test also fails if the message does
    // not appear, so this line proves that the last bad frame reached the check.
    QTest::ignoreMessage(QtDebugMsg, "bbc check error.");
    QCOMPARE(::write(fd, bad.constData(), size_t(bad.size())), ssize_t(bad.size()));
    const QByteArray good = buildFrame(CmdFindCard, {});
    QCOMPARE(::write(fd, good.constData(), size_t(good.size())), ssize_t(good.size()));
    QVERIFY(handled.wait(kReplyWaitMs));
    // The bytes arrive in order, so once the good request is handled the bad ones are behind it,
    // and a count of 1 means none of them was handled.
    QCOMPARE(handled.count(), 1);
    QCOMPARE(handled.at(0).at(0).value<quint8>(), quint8(CmdFindCard));

    const QByteArray expected = buildFrame(CmdFindCard, QByteArray(1, char(kStatusOk)));
    QByteArray received;
    auto replyComplete = [&] {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, int(n));
        // The test compares with >= and not ==, so that surplus bytes end the wait and then fail
        // the comparison below.
        return received.size() >= expected.size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(replyComplete(), kReplyWaitMs);
    ::close(fd);
    QCOMPARE(received.toHex(), expected.toHex());
}

void TestReaderSimulator::dumpRoundTrip()
{
    QByteArray dump(SimCard::kDumpSize, '\0');
    // Gives a card image with varied bytes: 0B 30 55 7A for the serial, then 9F. The XOR of those
    // four is 14, so byte 4 is no valid BCC, and the image must still be taken byte for byte.
    for (int i = 0; i < dump.size(); ++i)
        dump[i] = char(i * 37 + 11);
    QVERIFY(m_sim->placeDump(dump));
    QCOMPARE(m_sim->fieldSerial(), dump.left(4));
    QCOMPARE(m_sim->cardDump(), dump);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The blank in the name checks that save and place take the rest of the line as the path
    // instead of cutting it at blanks.
    const QString path = dir.filePath(QStringLiteral("card one.bin"));
    // Lower case on purpose: save must accept it, while place answers in upper case.
    const QString serial = QString::fromLatin1(dump.left(4).toHex());
    QVERIFY(m_sim->command(QStringLiteral("save %1 %2").arg(serial, path)).startsWith(QLatin1String("ok")));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), dump);

    // Never started, so it has no port; commands and cards have to work without one.
    ReaderSimulator other;
    QCOMPARE(other.command(QStringLiteral("place ") + path), QStringLiteral("ok ") + serial.toUpper());
    QCOMPARE(other.cardDump(), dump);
    // The placed card answers with the serial from its block 0.
    QCOMPARE(dataOf(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); })),
             dump.left(4));
}

void TestReaderSimulator::dumpCommandListsBlocks()
{
    // Without a serial, dump takes the card on the field. The answer line comes first, so block n
    // is at index 1 + n.
    const QStringList lines = m_sim->command(QStringLiteral("dump")).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 1 + 64);
    QCOMPARE(lines.at(0), QStringLiteral("ok A1B2C3D4"));
    QCOMPARE(lines.at(1), QStringLiteral("00 A1B2C3D4040804000000000000000000"));
    // Key A appears here in full, although a read over the line returns zeros for it.
    QCOMPARE(lines.at(1 + 63), QStringLiteral("63 FFFFFFFFFFFFFF078069FFFFFFFFFFFF"));
    for (int block = 0; block < 64; ++block)
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d [0-9A-F]{32}$"))
                    .match(lines.at(1 + block))
                    .hasMatch());
}

void TestReaderSimulator::commandAnswers_data()
{
    QTest::addColumn<QString>("line");
    // The answer has to begin with this text. An empty one means that the line must get no answer
    // at all.
    QTest::addColumn<QString>("answerStart");

    QTest::newRow("place serial") << "place 0a0b0c0d"
                                  << "ok 0A0B0C0D";
    QTest::newRow("place random") << "place"
                                  << "ok ";
    QTest::newRow("place missing file") << "place /nonexistent/card.bin"
                                        << "error: ";
    // This row and the list row rely on the card that init() placed.
    QTest::newRow("remove") << "remove"
                            << "ok removed A1B2C3D4";
    QTest::newRow("list") << "list"
                          << "ok 1 cards: A1B2C3D4 (on field)";
    QTest::newRow("dump unknown serial") << "dump 99999999"
                                         << "error: ";
    QTest::newRow("dump bad serial") << "dump xyz"
                                     << "error: ";
    QTest::newRow("save without file") << "save A1B2C3D4"
                                       << "error: ";
    QTest::newRow("save unknown serial") << "save 99999999 /tmp/x.bin"
                                         << "error: ";
    QTest::newRow("drop") << "drop 2"
                          << "ok";
    QTest::newRow("drop negative") << "drop -1"
                                   << "error: ";
    QTest::newRow("delay") << "delay 10"
                           << "ok";
    QTest::newRow("delay text") << "delay soon"
                                << "error: ";
    // The word is accepted in upper case as well; the commands that follow it here are in lower
    // case.
    QTest::newRow("corrupt bcc") << "corrupt BCC"
                                 << "ok";
    QTest::newRow("corrupt other") << "corrupt stx"
                                   << "error: ";
    QTest::newRow("split") << "split on"
                           << "ok";
    QTest::newRow("split maybe") << "split maybe"
                                 << "error: ";
    QTest::newRow("pull-after") << "pull-after 3"
                                << "ok";
    QTest::newRow("pull-after off") << "pull-after off"
                                    << "ok";
    QTest::newRow("baud") << "baud 9600"
                          << "ok";
    QTest::newRow("baud zero") << "baud 0"
                               << "error: ";
    QTest::newRow("baud off") << "baud off"
                              << "ok";
    QTest::newRow("latency range") << "latency 2 15"
                                   << "ok latency 2 to 15 ms";
    QTest::newRow("latency fixed") << "latency 4"
                                   << "ok latency 4 ms";
    // A maximum below the minimum is refused rather than swapped.
    QTest::newRow("latency max below min") << "latency 15 2"
                                           << "error: ";
    QTest::newRow("latency none") << "latency"
                                  << "error: ";
    // 4294967295 is 2^32 - 1, the largest seed that fits the 32 bits setSeed() takes.
    QTest::newRow("seed") << "seed 4294967295"
                          << "ok seed 4294967295";
    QTest::newRow("seed negative") << "seed -3"
                                   << "error: ";
    QTest::newRow("late") << "late 1 900"
                          << "ok";
    QTest::newRow("late without time") << "late 1"
                                       << "error: ";
    QTest::newRow("late off") << "late off"
                              << "ok";
    QTest::newRow("repeat") << "repeat 2"
                            << "ok";
    QTest::newRow("repeat text") << "repeat twice"
                                 << "error: ";
    QTest::newRow("short") << "short 5"
                           << "ok";
    // A block has 16 bytes, so a reply with all 16 would not be short.
    QTest::newRow("short full block") << "short 16"
                                      << "error: ";
    QTest::newRow("short off") << "short off"
                               << "ok";
    QTest::newRow("help") << "help"
                          << "ok";
    QTest::newRow("unknown") << "fly away"
                             << "error: unknown command";
    QTest::newRow("binary garbage") << QString::fromLatin1("\x01\x02\xff place") << "error: ";
    QTest::newRow("blank line") << "   "
                                << "";
    QTest::newRow("comment") << "# a comment"
                             << "";
}

void TestReaderSimulator::commandAnswers()
{
    QFETCH(QString, line);
    QFETCH(QString, answerStart);

    const QString answer = m_sim->command(line);
    if (answerStart.isEmpty())
        QVERIFY2(answer.isEmpty(), qPrintable(answer)); // nothing to answer
    else
        QVERIFY2(answer.startsWith(answerStart), qPrintable(answer));
    // Whatever the command did, the module still answers.
    m_sim->command(QStringLiteral("place A1B2C3D4"));
    // The row's command may have left a fault switched on: after "drop 2", for one, the find below
    // would get no reply. Counts and times are off at 0. shortenNextReadReply() needs -1, because
    // 0 is a real setting that sends no data at all.
    m_sim->setSplitReplies(false);
    m_sim->setBaudPacing(0);
    m_sim->setReplyDelay(0);
    m_sim->dropReplies(0);
    m_sim->corruptNextReply(ReaderSimulator::CorruptNone);
    m_sim->pullCardAfter(-1);
    m_sim->setLatency(0);
    m_sim->lateReplies(0, 0);
    m_sim->repeatReplies(0);
    m_sim->shortenNextReadReply(-1);
    QCOMPARE(find().status, kStatusOk);
}

void TestReaderSimulator::faultDropSendsNothing()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    m_sim->dropReplies(1);
    // Waits for the handling and not for a reply, since none is due.
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    // Replies arrive in order, so once the next one is in, the dropped one is known lost.
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
}

void TestReaderSimulator::faultSplitStillOneReply()
{
    m_sim->setSplitReplies(true);
    // Block 0 can be read only after sector 0 has been verified.
    QCOMPARE(verifyA(kTransportKey, 0).status, kStatusOk);
    QSignalSpy replies(m_reader, &CardReader::M1_ReadSectorFinish);
    const M1CardResponse block0 = read(0, 0);
    QCOMPARE(block0.status, kStatusOk);
    QCOMPARE(dataOf(block0).left(8), QByteArray::fromHex("A1B2C3D404080400"));
    QCOMPARE(exchange(&CardReader::M1_FindCardFinish, [this] { m_reader->M1_FindCard(); }).status, kStatusOk);
    // The find before this gave any second result from the same pieces time to show up.
    QCOMPARE(replies.count(), 1);
}

void TestReaderSimulator::faultCorruptBccThenNextOk()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    // Acts on a single reply: the serial reply right after it must arrive undamaged.
    m_sim->corruptNextReply(ReaderSimulator::CorruptBcc);
    QTest::ignoreMessage(QtDebugMsg, "bbc check error.");
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    // The next reply must get through, so the station's parser has to recover from the damaged
    // frame without losing the one behind it.
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
    QCOMPARE(find().status, kStatusOk);
}

void TestReaderSimulator::faultCorruptEtx()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    // Unlike with a wrong check byte, no debug message is announced here. The frame just has to
    // vanish and leave the next one readable.
    m_sim->corruptNextReply(ReaderSimulator::CorruptEtx);
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
}

void TestReaderSimulator::faultPullAfter()
{
    // The find and the verification are the two exchanges allowed. Both still succeed, and the
    // card is gone straight after the second.
    m_sim->pullCardAfter(2);
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    QVERIFY(m_sim->fieldSerial().isEmpty());
    // An empty field still answers: the read and the find come back as refusals, not as timeouts.
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
    QVERIFY(find().status != kStatusOk);
    // The card is still in the deck and can come back, unauthenticated.
    m_sim->placeCard(kSerial);
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
}

void TestReaderSimulator::faultDelayAndBaudKeepReplyIntact()
{
    // Both slowdowns act together. Only the content is checked here; baudPacesRequests() measures
    // the times.
    m_sim->setReplyDelay(20);
    m_sim->setBaudPacing(9600);
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse trailer = read(kDataSector, 3);
    QCOMPARE(trailer.status, kStatusOk);
    QCOMPARE(trailer.dataLen, quint16(16));
    QCOMPARE(dataOf(trailer).mid(6, 4), QByteArray::fromHex("FF078069"));
}

void TestReaderSimulator::replySequence_data()
{
    QTest::addColumn<QString>("setup"); // simulator commands, ';' between them
    QTest::addColumn<FrameList>("requests");
    QTest::addColumn<FrameList>("replies");

    // The first read of block 0 comes while sector 6 is the verified one and is refused. After the
    // verification of sector 0 the same read succeeds. Any change in the order of handling would
    // therefore change the replies.
    const FrameList mixed{findRequest(),        serialRequest(),      verifyRequest(kDataSector),
                          readRequest(0, 0),    verifyRequest(0),     readRequest(0, 0),
                          readRequest(0, 1),    serialRequest()};
    const FrameList mixedReplies{findReply(),          serialReply(),
                                 verifyReply(kDataSector), readRefused(0, 0),
                                 verifyReply(0),       readReply(0, 0, kBlock0),
                                 readReply(0, 1, QByteArray(16, '\0')), serialReply()};
    // These rows share requests and replies and differ only in timing, since latency, pacing and
    // delays must not alter what is sent or in which order.
    QTest::newRow("queued, no latency") << "" << mixed << mixedReplies;
    QTest::newRow("queued, 2-15 ms each") << "latency 2 15" << mixed << mixedReplies;
    QTest::newRow("queued, paced at 9600 baud") << "baud 9600; latency 0 3" << mixed << mixedReplies;
    QTest::newRow("queued behind two late replies") << "latency 1 5; late 2 150" << mixed << mixedReplies;
    QTest::newRow("queued, every reply delayed") << "delay 30; latency 0 10" << mixed << mixedReplies;

    // The first two replies go out twice and the third once, so 3 requests give 5 frames.
    QTest::newRow("repeat two") << "repeat 2" << FrameList{findRequest(), serialRequest(), findRequest()}
                                << FrameList{findReply(), findReply(), serialReply(), serialReply(), findReply()};
    // The dropped find reply does not use up the repeat: the serial reply is the one that is
    // doubled.
    QTest::newRow("repeat after a dropped reply")
        << "drop 1; repeat 1" << FrameList{findRequest(), serialRequest(), findRequest()}
        << FrameList{serialReply(), serialReply(), findReply()};
    QTest::newRow("repeat late, split")
        << "late 1 100; repeat 1; split on" << FrameList{serialRequest(), findRequest()}
        << FrameList{serialReply(), serialReply(), findReply()};

    // Only the first read is cut to 5 bytes, and its status stays ok; the second brings the full
    // block again.
    QTest::newRow("short read")
        << "short 5" << FrameList{verifyRequest(0), readRequest(0, 0), readRequest(0, 0)}
        << FrameList{verifyReply(0), readReply(0, 0, kBlock0.left(5)), readReply(0, 0, kBlock0)};
    // Neither the serial reply nor the refused read uses up the setting. The first read that
    // succeeds gets no data bytes, and the one after it is complete.
    QTest::newRow("short waits for a read that succeeds")
        << "short 0"
        << FrameList{serialRequest(), readRequest(0, 0), verifyRequest(0), readRequest(0, 0), readRequest(0, 0)}
        << FrameList{serialReply(), readRefused(0, 0), verifyReply(0), readReply(0, 0, QByteArray()),
                     readReply(0, 0, kBlock0)};
    QTest::newRow("short off")
        << "short 3; short off" << FrameList{verifyRequest(0), readRequest(0, 0)}
        << FrameList{verifyReply(0), readReply(0, 0, kBlock0)};
}

void TestReaderSimulator::replySequence()
{
    QFETCH(QString, setup);
    QFETCH(FrameList, requests);
    QFETCH(FrameList, replies);

    // Commands run from left to right. The blank left after a ';' is part of the command line and
    // must do no harm.
    for (const QString &line : setup.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        QVERIFY2(m_sim->command(line).startsWith(QLatin1String("ok")), qPrintable(line));
    const auto line = rawLine();
    QVERIFY(line->isOpen());
    QSignalSpy received(m_sim, &ReaderSimulator::requestReceived);
    QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
    // All at once: every request after the first arrives while the module is busy.
    QVERIFY(line->send(requests.join()));
    QVERIFY(line->waitForReplies(replies.size()));
    QTest::qWait(50); // room for a reply too many
    QCOMPARE(line->replies.size(), replies.size());
    // Compared as hex so that a failure shows readable frames.
    for (int i = 0; i < replies.size(); ++i)
        QCOMPARE(line->replies.at(i).toHex(' '), replies.at(i).toHex(' '));
    // Both signals come once per request, also for those that were refused, dropped or repeated.
    QCOMPARE(received.size(), requests.size());
    QCOMPARE(handled.size(), requests.size());
    for (int i = 0; i < requests.size(); ++i) {
        // Byte 4 of a frame is the command code, so this checks the order as well as the number.
        QCOMPARE(received.at(i).at(0).value<quint8>(), quint8(requests.at(i).at(4)));
        QCOMPARE(handled.at(i).at(0).value<quint8>(), quint8(requests.at(i).at(4)));
    }
}

void TestReaderSimulator::oneRequestAtATime_data()
{
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<int>("requests");

    // The earliest permitted reply times are 40, 80 and 120 ms. Only lower bounds are tested,
    // because a busy machine can make replies later but not earlier.
    QTest::newRow("3 requests of 40 ms") << 40 << 3;
    QTest::newRow("6 requests of 15 ms") << 15 << 6;
}

void TestReaderSimulator::oneRequestAtATime()
{
    QFETCH(int, latencyMs);
    QFETCH(int, requests);

    m_sim->setLatency(latencyMs);
    const auto line = rawLine();
    QVERIFY(line->isOpen());
    QSignalSpy started(m_sim, &ReaderSimulator::requestStarted);
    FrameList sent;
    // Alternates two commands so that neighbouring replies differ.
    for (int i = 0; i < requests; ++i)
        sent << (i % 2 ? serialRequest() : findRequest());
    QVERIFY(line->send(sent.join()));
    QVERIFY(line->waitForReplies(requests));
    // The module works through them one by one, so reply i cannot be out before i + 1 latencies.
    for (int i = 0; i < requests; ++i)
        QVERIFY2(line->replyMs.at(i) >= qint64(i + 1) * latencyMs,
                 qPrintable(QStringLiteral("reply %1 after %2 ms").arg(i).arg(line->replyMs.at(i))));
    QCOMPARE(started.size(), requests);
    // The second argument is the processing time chosen for the request, which must be the fixed
    // latency.
    for (const QList<QVariant> &arguments : started)
        QCOMPARE(arguments.at(1).toInt(), latencyMs);
}

void TestReaderSimulator::lateRepliesHoldTheModule_data()
{
    QTest::addColumn<int>("lateCount");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("requests");

    QTest::newRow("one late, one behind it") << 1 << 200 << 2;
    // Replies 0 to 3 may come no earlier than 120, 240, 240 and 240 ms: the last two add no time
    // of their own but wait behind the late ones.
    QTest::newRow("two late, two behind them") << 2 << 120 << 4;
    // With a count of 0 the 500 ms must have no effect, so requests start with a time of 0.
    QTest::newRow("late 0 is off") << 0 << 500 << 2;
}

void TestReaderSimulator::lateRepliesHoldTheModule()
{
    QFETCH(int, lateCount);
    QFETCH(int, lateMs);
    QFETCH(int, requests);

    m_sim->lateReplies(lateCount, lateMs);
    const auto line = rawLine();
    QVERIFY(line->isOpen());
    QSignalSpy started(m_sim, &ReaderSimulator::requestStarted);
    FrameList sent;
    for (int i = 0; i < requests; ++i)
        sent << readRequest(kDataSector, quint8(i % 4));
    QVERIFY(line->send(sent.join()));
    QVERIFY(line->waitForReplies(requests));
    for (int i = 0; i < requests; ++i) {
        QCOMPARE(quint8(line->replies.at(i).at(6)), quint8(i % 4)); // in request order
        // The late ones keep the module busy, so the requests behind them wait too.
        const qint64 notBeforeMs = qint64(qMin(i + 1, lateCount)) * lateMs;
        QVERIFY2(line->replyMs.at(i) >= notBeforeMs,
                 qPrintable(QStringLiteral("reply %1 after %2 ms").arg(i).arg(line->replyMs.at(i))));
        // The late time is reported as the processing time of the late requests; with no latency
        // set, the others report 0.
        QCOMPARE(started.at(i).at(1).toInt(), i < lateCount ? lateMs : 0);
    }
}

void TestReaderSimulator::baudPacesRequests_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("replyBytes");

    const QByteArray write = buildFrame(CmdWriteSector, fields({kDataSector, 0}) + QByteArray(16, 'x'));
    QTest::newRow("find at 2400") << 2400 << findRequest() << findReply().size();
    // A frame has 7 bytes around its payload. The write reply adds sector, block and status, which
    // makes 10; the read reply adds 16 data bytes to that, which makes 26.
    QTest::newRow("write block at 9600") << 9600 << write << 10;
    QTest::newRow("read block at 4800") << 4800 << readRequest(kDataSector, 0) << 26;
}

void TestReaderSimulator::baudPacesRequests()
{
    QFETCH(int, baud);
    QFETCH(QByteArray, request);
    QFETCH(int, replyBytes);

    m_sim->setBaudPacing(baud);
    const auto line = rawLine();
    QVERIFY(line->isOpen());
    // Opens the sector so that the read and write rows succeed. Its reply is awaited before the
    // measurement starts, which keeps its wire time out of the result.
    QVERIFY(line->send(verifyRequest(kDataSector)));
    QVERIFY(line->waitForReplies(1));

    QElapsedTimer clock;
    // Stays at -1 if the signal does not come, and then fails the lower bound below.
    qint64 receivedMs = -1;
    // Connected only now, so that the verification request is not recorded.
    connect(m_sim, &ReaderSimulator::requestReceived, this, [&] { receivedMs = clock.elapsed(); });
    clock.start();
    QVERIFY(line->send(request));
    QVERIFY(line->waitForReplies(2));
    QCOMPARE(line->replies.at(1).size(), replyBytes);
    M1CardResponse reply;
    QVERIFY(decodeFrame(line->replies.at(1), &reply));
    QCOMPARE(reply.status, kStatusOk);
    // The simulator must not report the request before its last byte could have arrived. The
    // 25-byte write request at 9600 baud needs 26 ms, and together with its 10-byte reply 36 ms.
    QVERIFY2(receivedMs >= wireMs(request.size(), baud), qPrintable(QString::number(receivedMs)));
    // The whole exchange: request and reply on the wire one after the other.
    QVERIFY2(line->replyMs.at(1) >= wireMs(request.size() + replyBytes, baud),
             qPrintable(QString::number(line->replyMs.at(1))));
}

void TestReaderSimulator::seedRepeatsLatencies()
{
    constexpr int kRequests = 8;
    constexpr int kMaxMs = 30;
    // The processing times drawn for a run of finds, after setSeed(seed) unless seed is negative.
    const auto latencies = [this](qint64 seed) {
        // A new simulator for each run, so the draws start from the beginning. It has no card,
        // which does not matter for the times.
        ReaderSimulator sim;
        QList<int> drawn;
        // An empty list tells the caller that the start failed; the size check below catches it.
        if (!sim.start())
            return drawn;
        sim.setLatency(0, kMaxMs);
        // Must come before the first request, which already draws a time. The wider qint64 leaves
        // room for a negative value beside the full range of seeds.
        if (seed >= 0)
            sim.setSeed(quint32(seed));
        connect(&sim, &ReaderSimulator::requestStarted, this, [&drawn](quint8, int ms) { drawn << ms; });
        RawLine line(sim.portName());
        line.send(repeated(findRequest(), kRequests));
        line.waitForReplies(kRequests);
        return drawn;
    };
    const QList<int> first = latencies(7);
    QCOMPARE(first.size(), kRequests);
    for (int ms : first)
        QVERIFY(ms >= 0 && ms <= kMaxMs);
    QCOMPARE(latencies(7), first);
    // Draws depend on the seed alone, so this comparison of 8 numbers between 0 and 30 comes out
    // the same in every run.
    QVERIFY(latencies(8) != first);
    // A simulator that was given no seed must behave as if it had been given the default one.
    QCOMPARE(latencies(-1), latencies(ReaderSimulator::kDefaultSeed));
}

// The socket notifiers and timed waits need an event loop, but no window is opened.
QTEST_GUILESS_MAIN(TestReaderSimulator)
#include "tst_readersimulator.moc"
