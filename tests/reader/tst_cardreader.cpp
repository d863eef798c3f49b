/*
 * Drives a CardReader through a pseudo-terminal pair: the reader opens one end as its serial port,
 * and the test plays the device at the other. init() gives each test a fresh pair, a started
 * reader and a log of its result signals, and cleanup() stops the thread before anything is
 * destroyed. In one direction the tests compare request bytes on the line; in the other they write
 * reply frames and wait for the signals, which reach the log through the event loop. The rest
 * covers a closed port, stopping the thread, the handling of serial errors and the message at
 * destruction.
 */
#include "cardreader.h"
#include "ptypair.h"

#include <QtTest>

#include <memory>

namespace {

// fromHex skips characters that are not hex digits, so the spaces in the literals only group the
// bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// A reply under another command class, with a correct BCC so only the class can reject it.
QByteArray withClass(QByteArray frame, quint8 cmdClass)
{
    // The BCC is the XOR of all bytes before it, so XOR with the old class takes that out and XOR
    // with the new one puts it in: 07 with class 34 changed to 35 becomes 06. This must come
    // before the class byte is overwritten, as it reads the old value.
    frame[frame.size() - 1] = char(quint8(frame.back()) ^ quint8(frame.at(3)) ^ cmdClass);
    frame[3] = char(cmdClass);
    return frame;
}

QByteArray dataOf(const M1CardResponse &response)
{
    return QByteArray(reinterpret_cast<const char *>(response.data), response.dataLen);
}

// Collects the result signals as the GUI thread receives them (queued, like the main window).
class ReplyLog : public QObject
{
public:
    explicit ReplyLog(CardReader *reader)
    {
        watch(reader, &CardReader::M1_FindCardFinish, "find");
        watch(reader, &CardReader::M1_ReadSerialIdFinish, "serial");
        watch(reader, &CardReader::M1_VerifyKeyAFinish, "verifyA");
        watch(reader, &CardReader::M1_VerifyKeyBFinish, "verifyB");
        watch(reader, &CardReader::M1_ReadSectorFinish, "read");
        watch(reader, &CardReader::M1_WriteSectorFinish, "write");
        watch(reader, &CardReader::M1_ModifyKeyAFinish, "modifyA");
    }

    // Both lists grow together, so the name and the response at the same index belong to one
    // signal.
    QStringList names;
    QList<M1CardResponse> responses;

private:
    template <typename Signal> void watch(CardReader *reader, Signal signal, const char *name)
    {
        const QString label = QString::fromLatin1(name);
        // With this object as context, a signal emitted in the reader's thread is queued to the
        // thread the log lives in. The lists therefore need no lock, but they fill only while the
        // event loop runs.
        connect(reader, signal, this, [this, label](M1CardResponse response) {
            names << label;
            responses << response;
        });
    }
};

// Six different bytes, so a swapped or dropped byte shows on the line.
const quint8 kKey[6] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};

} // namespace

class TestCardReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestBytesOnLine_data();
    void requestBytesOnLine();
    void repliesAcrossChunks_data();
    void repliesAcrossChunks();
    void requestWhilePortClosedWritesNothing();
    void stopWorkerEndsIdleThread_data();
    void stopWorkerEndsIdleThread();
    void serialErrorsPassedOn_data();
    void serialErrorsPassedOn();
    void destructorLeavesTrace();

private:
    void openReader() { QVERIFY(reader->openPort(pty->slavePath(), 9600)); }

    // The order matters: members are destroyed from last to first, so the log goes before the
    // reader it watches and the reader before the line it uses.
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CardReader> reader;
    std::unique_ptr<ReplyLog> log;
};

void TestCardReader::init()
{
    pty.reset(new PtyPair);
    QVERIFY(pty->isValid());
    reader.reset(new CardReader);
    // Connected before the thread starts, so no signal can be missed.
    log.reset(new ReplyLog(reader.get()));
    reader->start();
}

// The thread must have ended before the reader is destroyed, since destroying a running QThread
// aborts the program. The reader may already be gone when a test has destroyed it itself.
void TestCardReader::cleanup()
{
    log.reset();
    if (reader) {
        reader->stopWorker();
        QVERIFY(reader->wait(10000));
        reader.reset();
    }
    pty.reset();
}

void TestCardReader::requestBytesOnLine_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("expected");

    // A frame is 02, a two-byte length, class, command, data, 03 and the BCC. The length counts
    // class, command and data: 2 here, and 0x14 for a write with 2 + 2 + 16 bytes. The BCC here is
    // 02^00^02^34^30^03 = 07.
    QTest::newRow("find card") << "find" << hex("02000234300307");
    QTest::newRow("read serial") << "serial" << hex("02000234310306");
    QTest::newRow("verify key A") << "verifyA" << hex("0200093432 06a0a1a2a3a4a5 0309");
    QTest::newRow("verify key B") << "verifyB" << hex("0200093439 07a0a1a2a3a4a5 0303");
    QTest::newRow("read block") << "read" << hex("020004343306000304");
    QTest::newRow("write block") << "write" << hex("0200143434 0601 000102030405060708090a0b0c0d0e0f 0312");
    QTest::newRow("modify key A") << "modifyA" << hex("0200093435 08a0a1a2a3a4a5 0300");
}

void TestCardReader::requestBytesOnLine()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, expected);
    openReader();

    quint8 block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = quint8(i);
    if (request == "find")
        reader->M1_FindCard();
    else if (request == "serial")
        reader->M1_ReadSerialId();
    else if (request == "verifyA")
        reader->M1_VerifyKeyA(kKey, 6);
    else if (request == "verifyB")
        reader->M1_VerifyKeyB(kKey, 7);
    else if (request == "read")
        reader->M1_ReadSector(6, 0);
    else if (request == "write")
        reader->M1_WriteSector(block, 6, 1);
    else if (request == "modifyA")
        reader->M1_ModifyKeyA(kKey, 8);

    QCOMPARE(pty->read(expected.size()).toHex(' '), expected.toHex(' '));
    // Nothing may follow the expected bytes, so a request sent twice fails here.
    QCOMPARE(pty->readAvailable(), QByteArray());
}

void TestCardReader::repliesAcrossChunks_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QStringList>("names");

    // The data is sector 06, block 02, status 59 and 16 bytes of block content. The whole frame
    // has 26 bytes, so pieces of 9 arrive as 9, 9 and 8.
    const QByteArray readReply = buildFrame(CmdReadSector, hex("060259 101112131415161718191a1b1c1d1e1f"));
    QTest::newRow("read reply, one byte per chunk") << readReply << 1 << QStringList{"read"};
    QTest::newRow("read reply in three chunks") << readReply << 9 << QStringList{"read"};
    QTest::newRow("two replies in one chunk")
        << buildFrame(CmdFindCard, hex("59")) + buildFrame(CmdVerifyKeyA, hex("064e")) << 64
        << QStringList{"find", "verifyA"};
    // The frame of the wrong class carries status 4e and the valid one 59, so the status check
    // below also shows which of the two was passed on.
    QTest::newRow("noise, wrong class, then a reply")
        << hex("ffee") + withClass(buildFrame(CmdFindCard, hex("4e")), 0x35) +
               buildFrame(CmdFindCard, hex("59"))
        << 64 << QStringList{"find"};
}

void TestCardReader::repliesAcrossChunks()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, pieceSize);
    QFETCH(QStringList, names);
    openReader();

    for (int offset = 0; offset < stream.size(); offset += pieceSize) {
        QVERIFY(pty->write(stream.mid(offset, pieceSize)));
        // A short pause gives the reader time to take each piece by itself instead of finding them
        // joined.
        QTest::qWait(5);
    }
    // A different reply after the stream marks its end, so extra signals would show up before it.
    const QByteArray marker = buildFrame(CmdReadSerialId, hex("59deadbeef"));
    QVERIFY(pty->write(marker));
    // One signal more than the row names, for the marker.
    QTRY_COMPARE_WITH_TIMEOUT(log->names.size(), names.size() + 1, 10000);
    QCOMPARE(log->names, names + QStringList{"serial"});
    // The 59 before the serial is the status and is not part of the data.
    QCOMPARE(dataOf(log->responses.last()), hex("deadbeef"));

    // Each signal carries its own copy: the first reply keeps its own values.
    const M1CardResponse &first = log->responses.first();
    if (names.first() == "read") {
        QCOMPARE(int(first.sector), 6);
        QCOMPARE(int(first.block), 2);
        QCOMPARE(int(first.status), int(kStatusOk));
        QCOMPARE(dataOf(first), hex("101112131415161718191a1b1c1d1e1f"));
    } else {
        QCOMPARE(int(first.cmd), int(CmdFindCard));
        QCOMPARE(int(first.status), int(kStatusOk));
    }
    // A status other than success still gives a signal; the receiver has to look at the status.
    if (names.size() == 2) {
        QCOMPARE(int(log->responses.at(1).sector), 6);
        QCOMPARE(int(log->responses.at(1).status), 0x4e);
    }
}

void TestCardReader::requestWhilePortClosedWritesNothing()
{
    QVERIFY(!reader->isPortOpen());
    // Asks both before the port was ever opened and after it was closed again.
    reader->M1_FindCard();
    reader->M1_VerifyKeyA(kKey, 6);

    openReader();
    reader->closePort();
    QVERIFY(!reader->isPortOpen());
    reader->M1_ReadSerialId();
    QCoreApplication::processEvents();
    QCOMPARE(pty->readAvailable(), QByteArray());

    // The probe itself works: once open, the same request reaches the line.
    openReader();
    reader->M1_FindCard();
    // A request held back while the port was closed and sent after opening would come first here
    // and spoil the comparison.
    QCOMPARE(pty->read(7), hex("02000234300307"));
    QCOMPARE(log->names, QStringList());
}

void TestCardReader::stopWorkerEndsIdleThread_data()
{
    QTest::addColumn<bool>("startFirst");
    QTest::newRow("thread waiting for bytes") << true;
    QTest::newRow("stopped before it starts") << false;
}

void TestCardReader::stopWorkerEndsIdleThread()
{
    // In the second row the stop comes before start() and must still hold. If starting cleared it,
    // the thread would wait for bytes and the wait below would time out.
    QFETCH(bool, startFirst);
    CardReader idle;
    if (startFirst)
        idle.start();
    idle.stopWorker();
    if (!startFirst)
        idle.start();
    QVERIFY(idle.wait(10000));
    QVERIFY(idle.isFinished());
    // Announced before the local reader is destroyed at the end of the function. QtTest fails the
    // test if the message does not come.
    QTest::ignoreMessage(QtDebugMsg, "~CardReader");
}

void TestCardReader::serialErrorsPassedOn_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("passedOn");
    QTest::addColumn<int>("readerError"); // -1: the session goes on

    QTest::newRow("read error dropped") << int(QSerialPort::ReadError) << false << -1;
    QTest::newRow("resource error") << int(QSerialPort::ResourceError) << true << int(ReaderError::LinkLost);
    QTest::newRow("device gone") << int(QSerialPort::DeviceNotFoundError) << true
                                 << int(ReaderError::DeviceGone);
    QTest::newRow("permission") << int(QSerialPort::PermissionError) << true
                                << int(ReaderError::AccessDenied);
    QTest::newRow("write error") << int(QSerialPort::WriteError) << true << -1;
    QTest::newRow("time-out") << int(QSerialPort::TimeoutError) << true << -1;
    QTest::newRow("no error") << int(QSerialPort::NoError) << true << -1;
}

void TestCardReader::serialErrorsPassedOn()
{
    QFETCH(int, error);
    QFETCH(bool, passedOn);
    QFETCH(int, readerError);
    QSignalSpy spy(reader.get(), &CardReader::errorOccurred);
    QSignalSpy ended(reader.get(), &ReaderBackend::readerError);
    // Calls the handler directly, so no real line fault is needed. The spies record at once,
    // without the event loop.
    reader->handleSerialError(QSerialPort::SerialPortError(error));
    QCOMPARE(spy.count(), passedOn ? 1 : 0);
    if (passedOn)
        QCOMPARE(spy.first().first().value<QSerialPort::SerialPortError>(),
                 QSerialPort::SerialPortError(error));
    // A row with -1 demands that no readerError is sent, even where the serial error itself is
    // passed on.
    QCOMPARE(ended.count(), readerError < 0 ? 0 : 1);
    if (readerError >= 0)
        QCOMPARE(int(ended.first().first().value<ReaderError>()), readerError);
}

void TestCardReader::destructorLeavesTrace()
{
    // Repeats cleanup() by hand so that the destructor runs inside the test, where its message can
    // be expected. cleanup() then finds no reader and only closes the line.
    log.reset();
    reader->stopWorker();
    QVERIFY(reader->wait(10000));
    QTest::ignoreMessage(QtDebugMsg, "~CardReader");
    reader.reset();
}

QTEST_GUILESS_MAIN(TestCardReader)
#include "tst_cardreader.moc"
