// The station's CardReader talking to an in-process ReaderSimulator through a real pseudo-terminal.

#include "cardreader.h"
#include "readersimulator.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray kTransportKey = QByteArray::fromHex("FFFFFFFFFFFF");
const QByteArray kCardKey = QByteArray::fromHex("3C5A7E119D42"); // made up
const QByteArray kSerial = QByteArray::fromHex("A1B2C3D4");
const quint8 kDataSector = 6;
constexpr int kReplyWaitMs = 5000;

const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

QByteArray dataOf(const M1CardResponse &response)
{
    return QByteArray(reinterpret_cast<const char *>(response.data), response.dataLen);
}

} // namespace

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

private:
    // Sends one request and returns the reply that the given result signal carried.
    template <typename Signal, typename Send> M1CardResponse exchange(Signal signal, Send send)
    {
        QSignalSpy spy(m_reader, signal);
        send();
        if (!spy.wait(kReplyWaitMs)) {
            m_timedOut = true;
            return {};
        }
        return spy.takeFirst().at(0).template value<M1CardResponse>();
    }
    M1CardResponse find()
    {
        return exchange(&CardReader::M1_FindCardFinish, [this] { m_reader->M1_FindCard(); });
    }
    M1CardResponse verifyA(const QByteArray &key, quint8 sector)
    {
        return exchange(&CardReader::M1_VerifyKeyAFinish,
                        [&] { m_reader->M1_VerifyKeyA(bytes(key), sector); });
    }
    M1CardResponse read(quint8 sector, quint8 block)
    {
        return exchange(&CardReader::M1_ReadSectorFinish, [&] { m_reader->M1_ReadSector(sector, block); });
    }
    M1CardResponse write(const QByteArray &data, quint8 sector, quint8 block)
    {
        return exchange(&CardReader::M1_WriteSectorFinish,
                        [&] { m_reader->M1_WriteSector(bytes(data), sector, block); });
    }
    // Waits until the simulator has handled one more request (its reply may be withheld).
    bool sendAndAwaitHandled(const std::function<void()> &send)
    {
        QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
        send();
        return handled.wait(kReplyWaitMs);
    }

    ReaderSimulator *m_sim = nullptr;
    CardReader *m_reader = nullptr;
    bool m_timedOut = false;
};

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

    const M1CardResponse serial =
        exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); });
    QCOMPARE(serial.status, kStatusOk);
    QCOMPARE(dataOf(serial), kSerial);
}

void TestReaderSimulator::emptyFieldRefusesEverything()
{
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
    QCOMPARE(m_sim->cardDump().mid((kDataSector * 4 + 2) * 16, 16), data);
}

void TestReaderSimulator::refusedRequests_data()
{
    QTest::addColumn<int>("authSector"); // -1: no verification first
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");

    QTest::newRow("write block 0") << 0 << true << 0 << 0;
    QTest::newRow("read unauthenticated sector") << 6 << false << 7 << 0;
    QTest::newRow("write unauthenticated sector") << 6 << true << 8 << 1;
    QTest::newRow("read without any verify") << -1 << false << 6 << 0;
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
    const QByteArray before = m_sim->cardDump();
    const M1CardResponse reply = isWrite ? write(QByteArray(16, '\x5A'), quint8(sector), quint8(block))
                                         : read(quint8(sector), quint8(block));
    QVERIFY(reply.status != kStatusOk);
    QCOMPARE(reply.sector, quint8(sector));
    QCOMPARE(reply.block, quint8(block));
    QCOMPARE(reply.dataLen, quint16(0));
    QCOMPARE(m_sim->cardDump(), before);
}

void TestReaderSimulator::trailerRewriteChangesKey()
{
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const QByteArray trailer = kCardKey + QByteArray::fromHex("FF078069") + kCardKey;
    QCOMPARE(write(trailer, kDataSector, 3).status, kStatusOk);
    // The session survives the rewrite, as the write chain expects.
    QCOMPARE(write(QByteArray(16, '\x01'), kDataSector, 0).status, kStatusOk);

    QVERIFY(verifyA(kTransportKey, kDataSector).status != kStatusOk);
    QCOMPARE(verifyA(kCardKey, kDataSector).status, kStatusOk);
    QCOMPARE(dataOf(read(kDataSector, 3)).toHex(), (QByteArray(6, '\0') + trailer.mid(6)).toHex());
    QCOMPARE(m_sim->cardDump().mid((kDataSector * 4 + 3) * 16, 16), trailer);
    // Other sectors keep the transport key.
    QCOMPARE(verifyA(kTransportKey, kDataSector + 1).status, kStatusOk);
}

void TestReaderSimulator::failedVerifyLeavesCardUnauthenticated()
{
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
    const int fd = ::open(QFile::encodeName(m_sim->portName()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    auto withClass = [](quint8 cmdClass) {
        QByteArray frame = buildFrame(CmdFindCard, {});
        frame[3] = char(cmdClass);
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ kCmdClass ^ cmdClass);
        return frame;
    };
    const QByteArray bad = buildFrame(0x40, {}) + withClass(0x35) +
                           buildFrame(CmdReadSector, QByteArray(1, '\x06')) +
                           buildFrame(CmdWriteSector, QByteArray(10, '\0')) + QByteArray::fromHex("0200FF") +
                           QByteArray::fromHex("020002343003FF");
    QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
    QTest::ignoreMessage(QtDebugMsg, "bbc check error.");
    QCOMPARE(::write(fd, bad.constData(), size_t(bad.size())), ssize_t(bad.size()));
    const QByteArray good = buildFrame(CmdFindCard, {});
    QCOMPARE(::write(fd, good.constData(), size_t(good.size())), ssize_t(good.size()));
    QVERIFY(handled.wait(kReplyWaitMs));
    QCOMPARE(handled.count(), 1);
    QCOMPARE(handled.at(0).at(0).value<quint8>(), quint8(CmdFindCard));

    const QByteArray expected = buildFrame(CmdFindCard, QByteArray(1, char(kStatusOk)));
    QByteArray received;
    auto replyComplete = [&] {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, int(n));
        return received.size() >= expected.size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(replyComplete(), kReplyWaitMs);
    ::close(fd);
    QCOMPARE(received.toHex(), expected.toHex());
}

void TestReaderSimulator::dumpRoundTrip()
{
    QByteArray dump(SimCard::kDumpSize, '\0');
    for (int i = 0; i < dump.size(); ++i)
        dump[i] = char(i * 37 + 11);
    QVERIFY(m_sim->placeDump(dump));
    QCOMPARE(m_sim->fieldSerial(), dump.left(4));
    QCOMPARE(m_sim->cardDump(), dump);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("card one.bin"));
    const QString serial = QString::fromLatin1(dump.left(4).toHex());
    QVERIFY(m_sim->command(QStringLiteral("save %1 %2").arg(serial, path)).startsWith(QLatin1String("ok")));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), dump);

    ReaderSimulator other;
    QCOMPARE(other.command(QStringLiteral("place ") + path), QStringLiteral("ok ") + serial.toUpper());
    QCOMPARE(other.cardDump(), dump);
    // The placed card answers with the serial from its block 0.
    QCOMPARE(dataOf(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); })),
             dump.left(4));
}

void TestReaderSimulator::dumpCommandListsBlocks()
{
    const QStringList lines = m_sim->command(QStringLiteral("dump")).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 1 + 64);
    QCOMPARE(lines.at(0), QStringLiteral("ok A1B2C3D4"));
    QCOMPARE(lines.at(1), QStringLiteral("00 A1B2C3D4040804000000000000000000"));
    QCOMPARE(lines.at(1 + 63), QStringLiteral("63 FFFFFFFFFFFFFF078069FFFFFFFFFFFF"));
    for (int block = 0; block < 64; ++block)
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d [0-9A-F]{32}$"))
                    .match(lines.at(1 + block))
                    .hasMatch());
}

void TestReaderSimulator::commandAnswers_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answerStart");

    QTest::newRow("place serial") << "place 0a0b0c0d"
                                  << "ok 0A0B0C0D";
    QTest::newRow("place random") << "place"
                                  << "ok ";
    QTest::newRow("place missing file") << "place /nonexistent/card.bin"
                                        << "error: ";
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
    m_sim->setSplitReplies(false);
    m_sim->setBaudPacing(0);
    m_sim->setReplyDelay(0);
    m_sim->dropReplies(0);
    m_sim->corruptNextReply(ReaderSimulator::CorruptNone);
    m_sim->pullCardAfter(-1);
    QCOMPARE(find().status, kStatusOk);
}

void TestReaderSimulator::faultDropSendsNothing()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    m_sim->dropReplies(1);
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    // Replies arrive in order, so once the next one is in, the dropped one is known lost.
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
}

void TestReaderSimulator::faultSplitStillOneReply()
{
    m_sim->setSplitReplies(true);
    QCOMPARE(verifyA(kTransportKey, 0).status, kStatusOk);
    QSignalSpy replies(m_reader, &CardReader::M1_ReadSectorFinish);
    const M1CardResponse block0 = read(0, 0);
    QCOMPARE(block0.status, kStatusOk);
    QCOMPARE(dataOf(block0).left(8), QByteArray::fromHex("A1B2C3D404080400"));
    QCOMPARE(exchange(&CardReader::M1_FindCardFinish, [this] { m_reader->M1_FindCard(); }).status, kStatusOk);
    QCOMPARE(replies.count(), 1);
}

void TestReaderSimulator::faultCorruptBccThenNextOk()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    m_sim->corruptNextReply(ReaderSimulator::CorruptBcc);
    QTest::ignoreMessage(QtDebugMsg, "bbc check error.");
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
    QCOMPARE(find().status, kStatusOk);
}

void TestReaderSimulator::faultCorruptEtx()
{
    QSignalSpy found(m_reader, &CardReader::M1_FindCardFinish);
    m_sim->corruptNextReply(ReaderSimulator::CorruptEtx);
    QVERIFY(sendAndAwaitHandled([this] { m_reader->M1_FindCard(); }));
    QCOMPARE(exchange(&CardReader::M1_ReadSerialIdFinish, [this] { m_reader->M1_ReadSerialId(); }).status,
             kStatusOk);
    QCOMPARE(found.count(), 0);
}

void TestReaderSimulator::faultPullAfter()
{
    m_sim->pullCardAfter(2);
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    QVERIFY(m_sim->fieldSerial().isEmpty());
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
    QVERIFY(find().status != kStatusOk);
    // The card is still in the deck and can come back, unauthenticated.
    m_sim->placeCard(kSerial);
    QVERIFY(read(kDataSector, 0).status != kStatusOk);
}

void TestReaderSimulator::faultDelayAndBaudKeepReplyIntact()
{
    m_sim->setReplyDelay(20);
    m_sim->setBaudPacing(9600);
    QCOMPARE(verifyA(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse trailer = read(kDataSector, 3);
    QCOMPARE(trailer.status, kStatusOk);
    QCOMPARE(trailer.dataLen, quint16(16));
    QCOMPARE(dataOf(trailer).mid(6, 4), QByteArray::fromHex("FF078069"));
}

QTEST_GUILESS_MAIN(TestReaderSimulator)
#include "tst_readersimulator.moc"
