// PcscReader end to end: pcscd (started by tools/pcscd-test.sh, as ./test does) with vpcd's reader,
// through the script's relay to a simulated PC/SC reader in this process.

#include "frame.h"
#include "otherpcscclient.h"
#include "pcscapdu.h"
#include "pcscdialect.h"
#include "pcscdscript.h"
#include "pcscreader.h"
#include "readersimulator.h"
#include "rununtil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <signal.h>

namespace {

constexpr int kWaitMs = 5000;
// pcscd takes its time to go and come back, and vpcd to connect again.
constexpr int kRestartWaitMs = 15000;
const QByteArray kTransportKey = QByteArray::fromHex("FFFFFFFFFFFF");
const QByteArray kCardKey = QByteArray::fromHex("3C5A7E119D42"); // made up
const QByteArray kSerial = QByteArray::fromHex("A1B2C3D4");
const QByteArray kBlock0 = QByteArray::fromHex("A1B2C3D4040804000000000000000000");
const quint8 kDataSector = 6;

const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

QByteArray dataOf(const M1CardResponse &response)
{
    return QByteArray(reinterpret_cast<const char *>(response.data), response.dataLen);
}

// The replies and errors as the GUI thread gets them (queued, as the card flow does, unlike a
// QSignalSpy, which would take them on the worker thread), with the time of each reply.
class ReplyLog : public QObject
{
public:
    explicit ReplyLog(PcscReader *reader)
    {
        m_clock.start();
        watch(reader, &ReaderBackend::M1_FindCardFinish, "find");
        watch(reader, &ReaderBackend::M1_ReadSerialIdFinish, "serial");
        watch(reader, &ReaderBackend::M1_VerifyKeyAFinish, "verify");
        watch(reader, &ReaderBackend::M1_ReadSectorFinish, "read");
        watch(reader, &ReaderBackend::M1_WriteSectorFinish, "write");
        connect(reader, &ReaderBackend::readerError, this, [this](ReaderError error) { errors << error; });
    }
    void restartClock() { m_clock.restart(); }

    QStringList names;
    QList<M1CardResponse> responses;
    QList<qint64> arrivedMs;
    QList<ReaderError> errors;

private:
    template <typename Signal> void watch(PcscReader *reader, Signal signal, const char *name)
    {
        const QString label = QString::fromLatin1(name);
        connect(reader, signal, this, [this, label](M1CardResponse response) {
            names << label;
            responses << response;
            arrivedMs << m_clock.elapsed();
        });
    }

    QElapsedTimer m_clock;
};

} // namespace

class TestPcscReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void readersListed();
    void findCard_data();
    void findCard();
    void serialNumber();
    void verifyKeyA_data();
    void verifyKeyA();
    void readBlock_data();
    void readBlock();
    void writeAndReadBack();
    void writeRefused_data();
    void writeRefused();
    void lateReplyComesLateInOrder();
    void replyOfAClosedSessionDropped();
    void cardPulledAfterCommands();
    void pcscdGoneEndsTheSession();
    void hungServiceAnswersNothing();
    void dialects_data();
    void dialects();
    void refusedKeyLoadEndsTheSession_data();
    void refusedKeyLoadEndsTheSession();
    void statusWordsLoggedWithoutSecrets();
    void keySlotOverwrittenWhenClosed_data();
    void keySlotOverwrittenWhenClosed();
    void cardHeldByAnotherProgram();
    void resetByAnotherProgramCutsTheAttempt();
    void cardOfAnotherKindIsNoCardOfOurs();

private:
    // Sends one request and returns its reply; a reply that does not come fails the test.
    template <typename Send> M1CardResponse exchange(Send send)
    {
        const int before = m_log->responses.size();
        send();
        if (!runUntil([&] { return m_log->responses.size() > before; }, kWaitMs)) {
            m_timedOut = true;
            return {};
        }
        return m_log->responses.at(before);
    }
    M1CardResponse find()
    {
        return exchange([this] { m_reader->M1_FindCard(); });
    }
    M1CardResponse verify(const QByteArray &key, quint8 sector)
    {
        return exchange([&] { m_reader->M1_VerifyKeyA(bytes(key), sector); });
    }
    M1CardResponse read(quint8 sector, quint8 block)
    {
        return exchange([&] { m_reader->M1_ReadSector(sector, block); });
    }
    M1CardResponse write(const QByteArray &data, quint8 sector, quint8 block)
    {
        return exchange([&] { m_reader->M1_WriteSector(bytes(data), sector, block); });
    }
    bool runScript(const QString &command);
    QStringList listedReaders();
    // Runs call while pcscd is stopped by SIGSTOP; false when it did not return in time.
    bool returnsWhilePcscdHangs(const std::function<void()> &call);
    void resumePcscd();
    // Opens the reader again with this settings file, the simulator answering as dialect does.
    void reopen(const QString &settingsFile, const char *dialect);

    QString m_readerName;
    std::unique_ptr<ReaderSimulator> m_sim;
    std::unique_ptr<PcscReader> m_reader;
    std::unique_ptr<ReplyLog> m_log;
    bool m_timedOut = false;
    bool m_pcscdStopped = false;
    qint64 m_pausedPcscd = 0;
};

void TestPcscReader::initTestCase()
{
    const QByteArray port = qgetenv("STATION_PCSC_PORT");
    m_readerName = QString::fromUtf8(qgetenv("STATION_PCSC_READER"));
    if (port.isEmpty() || m_readerName.isEmpty())
        QFAIL("STATION_PCSC_PORT and STATION_PCSC_READER are not set: these tests need the pcscd that "
              "tools/pcscd-test.sh starts. Run them with\n"
              "    tools/pcscd-test.sh run -- ctest --test-dir build -R pcsc\n"
              "or run ./test, which starts it for every test.");
    m_sim = std::make_unique<ReaderSimulator>();
    QString error;
    QVERIFY2(m_sim->startPcsc(quint16(port.toUInt()), &error), qPrintable(error));
    // The relay hands vpcd's next message on to this simulator; vpcd asks for the ATR every 400 ms.
    QVERIFY2(runUntil([this] { return m_sim->isPcscLinked(); }, kWaitMs),
             "vpcd's relay did not connect: is the pcscd of tools/pcscd-test.sh running?");
}

void TestPcscReader::cleanupTestCase()
{
    m_sim.reset();
}

void TestPcscReader::init()
{
    m_timedOut = false;
    QVERIFY(m_sim);
    // The same blank card at every test, whatever the one before wrote on it.
    QVERIFY(m_sim->placeDump(SimCard::blank(kSerial).dump()));
    m_sim->setPcscDialect(nullptr);
    m_sim->setLatency(2, 8);
    m_sim->lateReplies(0, 0);
    m_sim->pullCardAfter(-1);
    m_reader = std::make_unique<PcscReader>();
    m_log = std::make_unique<ReplyLog>(m_reader.get());
    m_reader->start();
    QVERIFY(m_reader->open(m_readerName));
    QVERIFY(m_reader->isPortOpen());
}

void TestPcscReader::cleanup()
{
    resumePcscd();
    QVERIFY2(!m_timedOut, "a reply did not arrive");
    m_log.reset();
    if (m_reader) {
        m_reader->closePort();
        m_reader->stopWorker();
        // Not wait(): the worker's last PC/SC calls can need pcscd, and pcscd this thread's simulator.
        QVERIFY(runUntil([this] { return m_reader->isFinished(); }, kWaitMs));
        m_reader.reset();
    }
    if (m_pcscdStopped) {
        m_pcscdStopped = false;
        QVERIFY(runScript(QStringLiteral("start-pcscd")));
    }
}

QStringList TestPcscReader::listedReaders()
{
    // On a thread of its own: a pcscd that has just started may first wait for vpcd's reader, which
    // is this thread's simulator, before it answers.
    QStringList names;
    std::atomic<bool> answered{false};
    std::thread asking([&] {
        names = PcscReader::readerNames();
        answered = true;
    });
    runUntil([&answered] { return answered.load(); }, kRestartWaitMs);
    asking.join();
    return names;
}

bool TestPcscReader::returnsWhilePcscdHangs(const std::function<void()> &call)
{
    QFile pidFile(QString::fromUtf8(qgetenv("STATION_PCSC_DIR")) + QStringLiteral("/pcscd.pid"));
    const qint64 pid = pidFile.open(QIODevice::ReadOnly) ? pidFile.readAll().trimmed().toLongLong() : 0;
    if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    m_pausedPcscd = pid;
    // On a thread of its own: a call that hangs must not take the test (and pcscd) with it.
    std::atomic<bool> returned{false};
    std::thread calling([&] {
        call();
        returned = true;
    });
    const bool inTime = runUntil([&returned] { return returned.load(); }, kWaitMs);
    resumePcscd();
    calling.join();
    return inTime;
}

void TestPcscReader::resumePcscd()
{
    if (m_pausedPcscd > 0)
        ::kill(pid_t(m_pausedPcscd), SIGCONT);
    m_pausedPcscd = 0;
}

bool TestPcscReader::runScript(const QString &command)
{
    return runPcscdScript(QStringLiteral(PCSCD_TEST_SCRIPT), command, kRestartWaitMs);
}

void TestPcscReader::readersListed()
{
    const QStringList names = PcscReader::readerNames();
    QVERIFY2(names.contains(m_readerName), qPrintable(names.join(QStringLiteral(", "))));
    QCOMPARE(m_reader->readerName(), m_readerName);
    PcscReader other;
    QVERIFY(!other.open(QStringLiteral("No Such Reader 00 00")));
    QVERIFY(!other.isPortOpen());
}

void TestPcscReader::findCard_data()
{
    QTest::addColumn<bool>("cardOnField");
    QTest::newRow("card on the field") << true;
    QTest::newRow("empty field") << false;
}

void TestPcscReader::findCard()
{
    QFETCH(bool, cardOnField);
    if (!cardOnField)
        m_sim->removeCard();
    const M1CardResponse found = find();
    QCOMPARE(found.cmd, quint8(CmdFindCard));
    QCOMPARE(found.status, cardOnField ? kStatusOk : kStatusFail);
    QCOMPARE(found.dataLen, quint16(0));
}

void TestPcscReader::serialNumber()
{
    QCOMPARE(find().status, kStatusOk);
    const M1CardResponse serial = exchange([this] { m_reader->M1_ReadSerialId(); });
    QCOMPARE(serial.cmd, quint8(CmdReadSerialId));
    QCOMPARE(serial.status, kStatusOk);
    QCOMPARE(dataOf(serial), kSerial);
}

void TestPcscReader::verifyKeyA_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("sector");
    QTest::addColumn<bool>("ok");

    QTest::newRow("transport key") << kTransportKey << int(kDataSector) << true;
    QTest::newRow("another key") << kCardKey << int(kDataSector) << false;
    QTest::newRow("sector past the card") << kTransportKey << 16 << false;
    QTest::newRow("sector past one byte's blocks") << kTransportKey << 64 << false;
}

void TestPcscReader::verifyKeyA()
{
    QFETCH(QByteArray, key);
    QFETCH(int, sector);
    QFETCH(bool, ok);

    QCOMPARE(find().status, kStatusOk);
    const M1CardResponse verified = verify(key, quint8(sector));
    QCOMPARE(verified.cmd, quint8(CmdVerifyKeyA));
    QCOMPARE(int(verified.sector), sector);
    QCOMPARE(verified.status, ok ? kStatusOk : kStatusFail);
    QCOMPARE(verified.dataLen, quint16(0));
    // A refused key halts the card; the reader has selected it again, so the next request works.
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(read(kDataSector, 0).status, kStatusOk);
}

void TestPcscReader::readBlock_data()
{
    QTest::addColumn<int>("verifiedSector"); // -1: none
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("block 0 holds the serial") << 0 << 0 << 0 << true << kBlock0;
    QTest::newRow("trailer reads key A as zeros")
        << 6 << 6 << 3 << true << QByteArray::fromHex("000000000000FF078069FFFFFFFFFFFF");
    QTest::newRow("without verify") << -1 << 6 << 0 << false << QByteArray();
    QTest::newRow("another sector than verified") << 6 << 7 << 0 << false << QByteArray();
    QTest::newRow("block past the trailer") << 6 << 6 << 4 << false << QByteArray();
    QTest::newRow("sector past the card") << 6 << 16 << 0 << false << QByteArray();
}

void TestPcscReader::readBlock()
{
    QFETCH(int, verifiedSector);
    QFETCH(int, sector);
    QFETCH(int, block);
    QFETCH(bool, ok);
    QFETCH(QByteArray, data);

    QCOMPARE(find().status, kStatusOk);
    if (verifiedSector >= 0)
        QCOMPARE(verify(kTransportKey, quint8(verifiedSector)).status, kStatusOk);
    const M1CardResponse reply = read(quint8(sector), quint8(block));
    QCOMPARE(reply.cmd, quint8(CmdReadSector));
    QCOMPARE(int(reply.sector), sector);
    QCOMPARE(int(reply.block), block);
    QCOMPARE(reply.status, ok ? kStatusOk : kStatusFail);
    QCOMPARE(dataOf(reply).toHex(), data.toHex());
    // A card that refused has halted; the reader has selected it again, so the next request works.
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(read(kDataSector, 0).status, kStatusOk);
}

void TestPcscReader::writeAndReadBack()
{
    const QByteArray data = QByteArray::fromHex("11000000000004D2000000000000ABCD");
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    const M1CardResponse written = write(data, kDataSector, 1);
    QCOMPARE(written.cmd, quint8(CmdWriteSector));
    QCOMPARE(written.sector, kDataSector);
    QCOMPARE(written.block, quint8(1));
    QCOMPARE(written.status, kStatusOk);
    QCOMPARE(written.dataLen, quint16(0));
    QCOMPARE(dataOf(read(kDataSector, 1)).toHex(), data.toHex());
    QCOMPARE(m_sim->cardDump().mid((kDataSector * 4 + 1) * 16, 16).toHex(), data.toHex());
}

void TestPcscReader::writeRefused_data()
{
    QTest::addColumn<int>("verifiedSector"); // -1: none
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");

    QTest::newRow("block 0") << 0 << 0 << 0;
    QTest::newRow("without verify") << -1 << 6 << 1;
    QTest::newRow("block past the trailer") << 6 << 6 << 4;
}

void TestPcscReader::writeRefused()
{
    QFETCH(int, verifiedSector);
    QFETCH(int, sector);
    QFETCH(int, block);

    QCOMPARE(find().status, kStatusOk);
    if (verifiedSector >= 0)
        QCOMPARE(verify(kTransportKey, quint8(verifiedSector)).status, kStatusOk);
    const QByteArray before = m_sim->cardDump();
    const M1CardResponse reply = write(QByteArray(16, '\x5A'), quint8(sector), quint8(block));
    QCOMPARE(reply.status, kStatusFail);
    QCOMPARE(int(reply.sector), sector);
    QCOMPARE(int(reply.block), block);
    QCOMPARE(m_sim->cardDump(), before);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(read(kDataSector, 0).status, kStatusOk);
}

void TestPcscReader::lateReplyComesLateInOrder()
{
    constexpr int kLateMs = 900; // past the card flow's 800 ms for a block read
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, 0).status, kStatusOk);
    m_sim->lateReplies(1, kLateMs);
    m_log->restartClock();
    const int before = m_log->names.size();

    QElapsedTimer calls;
    calls.start();
    m_reader->M1_ReadSector(0, 0);
    m_reader->M1_FindCard();
    m_reader->M1_ReadSerialId();
    // The requests only queue: the GUI thread never waits for the card, which takes 900 ms here.
    QVERIFY2(calls.elapsed() < kLateMs / 4, qPrintable(QString::number(calls.elapsed())));

    QVERIFY(runUntil([&] { return m_log->names.size() >= before + 3; }, kWaitMs));
    QCOMPARE(m_log->names.mid(before), (QStringList{"read", "find", "serial"}));
    QVERIFY2(m_log->arrivedMs.at(before) >= kLateMs,
             qPrintable(QString::number(m_log->arrivedMs.at(before))));
    const M1CardResponse late = m_log->responses.at(before);
    QCOMPARE(late.status, kStatusOk);
    QCOMPARE(dataOf(late), kBlock0);
    QCOMPARE(dataOf(m_log->responses.at(before + 2)), kSerial);
}

void TestPcscReader::replyOfAClosedSessionDropped()
{
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, 0).status, kStatusOk);
    m_sim->lateReplies(1, 400);
    QSignalSpy started(m_sim.get(), &ReaderSimulator::requestStarted);
    QSignalSpy handled(m_sim.get(), &ReaderSimulator::requestHandled);
    const int before = m_log->names.size();
    m_reader->M1_ReadSector(0, 0);
    QVERIFY(runUntil([&] { return !started.isEmpty(); }, kWaitMs));

    // Closed and opened again while the read is on the card: its reply belongs to nobody.
    m_reader->closePort();
    QVERIFY(!m_reader->isPortOpen());
    QVERIFY(m_reader->open(m_readerName));
    QCOMPARE(find().status, kStatusOk);
    QVERIFY(runUntil([&] { return !handled.isEmpty(); }, kWaitMs));
    QTest::qWait(100); // room for the dropped reply to come all the same
    QCOMPARE(m_log->names.mid(before), QStringList{"find"});
}

void TestPcscReader::cardPulledAfterCommands()
{
    QCOMPARE(find().status, kStatusOk);
    // The reader's dialect found first, so that a verify is one load key.
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    // Three commands on the card: load key and authenticate for the verify, then the read.
    m_sim->pullCardAfter(3);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(read(kDataSector, 0).status, kStatusOk);
    QVERIFY(m_sim->fieldSerial().isEmpty());

    const M1CardResponse gone = read(kDataSector, 1);
    QCOMPARE(gone.status, kStatusFail);
    QCOMPARE(gone.dataLen, quint16(0));
    QCOMPARE(find().status, kStatusFail);
    QVERIFY(m_reader->isPortOpen());

    m_sim->placeCard(kSerial);
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(dataOf(exchange([this] { m_reader->M1_ReadSerialId(); })), kSerial);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(read(kDataSector, 1).status, kStatusOk);
}

void TestPcscReader::pcscdGoneEndsTheSession()
{
    QCOMPARE(find().status, kStatusOk);
    QVERIFY(runScript(QStringLiteral("stop-pcscd")));
    m_pcscdStopped = true;

    const M1CardResponse reply = find();
    QCOMPARE(reply.status, kStatusFail);
    QVERIFY(runUntil([this] { return !m_log->errors.isEmpty(); }, kWaitMs));
    QCOMPARE(m_log->errors, QList<ReaderError>{ReaderError::DeviceGone});
    QVERIFY(!m_reader->isPortOpen());
    // Closed: a request now goes nowhere.
    m_reader->M1_FindCard();
    QTest::qWait(50);
    QCOMPARE(m_log->names, (QStringList{"find", "find"}));
    QCOMPARE(PcscReader::readerNames(), QStringList());
    QVERIFY(!m_reader->open(m_readerName));

    // pcscd back: vpcd connects to the relay again, and the same reader opens anew.
    QVERIFY(runScript(QStringLiteral("start-pcscd")));
    m_pcscdStopped = false;
    QElapsedTimer waited;
    waited.start();
    // Asked every 50 ms, not at every turn of the loop: each asking is a connection to pcscd.
    while (!listedReaders().contains(m_readerName) && waited.elapsed() < kRestartWaitMs)
        QTest::qWait(50);
    QVERIFY(listedReaders().contains(m_readerName));
    QVERIFY(runUntil([this] { return m_sim->isPcscLinked(); }, kRestartWaitMs));
    QVERIFY(m_reader->open(m_readerName));
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(m_log->errors.size(), 1);
}

// A pcscd that hangs leaves the client library waiting without end; the window lists readers and
// opens one on its own thread, so both must give up instead.
void TestPcscReader::hungServiceAnswersNothing()
{
    QStringList names{QStringLiteral("not asked")};
    QVERIFY(returnsWhilePcscdHangs([&names] { names = PcscReader::readerNames(); }));
    QCOMPARE(names, QStringList());

    bool opened = true;
    QVERIFY(returnsWhilePcscdHangs([this, &opened] {
        PcscReader other;
        opened = other.open(m_readerName);
    }));
    QVERIFY(!opened);

    // Answering again, it lists the reader as before.
    QVERIFY(listedReaders().contains(m_readerName));
}

namespace {

QMutex g_logLock;
QStringList g_logLines; // from the worker thread
QtMessageHandler g_previousHandler = nullptr;

void collectLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&g_logLock);
        g_logLines << message;
    }
    g_previousHandler(type, context, message);
}

} // namespace

void TestPcscReader::reopen(const QString &settingsFile, const char *dialect)
{
    m_reader->closePort();
    m_sim->setPcscDialect(PcscDialects::byId(QLatin1String(dialect)));
    m_reader->setSettingsFile(settingsFile);
    QVERIFY(m_reader->open(m_readerName));
}

void TestPcscReader::dialects_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("settings");   // what the settings name for the reader before it opens
    QTest::addColumn<QString>("remembered"); // and after the first card
    QTest::addColumn<int>("eepromWrites");   // by the three loads below

    // The simulated reader's name is no maker's: the forms are tried on the first card.
    for (const PcscDialect &dialect : PcscDialects::all()) {
        if (!dialect.isVolatile)
            continue;
        // OMNIKEY's volatile form is the PN532 family's.
        const QString found = QLatin1String(dialect.id == QByteArray("omnikey") ? "acs-pn532" : dialect.id);
        QTest::newRow(dialect.id) << QString::fromLatin1(dialect.id) << QString() << found << 0;
    }
    QTest::newRow("OMNIKEY's EEPROM slot when the settings name it") << "omnikey-eeprom"
                                                                     << "omnikey-eeprom"
                                                                     << "omnikey-eeprom" << 3;
    QTest::newRow("remembered dialect used as it stands") << "identiv"
                                                          << "identiv"
                                                          << "identiv" << 0;
}

// Each dialect reads and writes a card, and wakes one that a refused key left silent: its warm
// reset does not, so the field is switched.
void TestPcscReader::dialects()
{
    QFETCH(QString, dialect);
    QFETCH(QString, settings);
    QFETCH(QString, remembered);
    QFETCH(int, eepromWrites);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("windowstate.ini"));
    if (!settings.isEmpty())
        QVERIFY(PcscDialects::remember(file, m_readerName, settings));
    reopen(file, qPrintable(dialect));
    const int eepromBefore = m_sim->pcscEepromWrites();

    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kCardKey, kDataSector).status, kStatusFail);
    // Nothing is remembered from a card that no form opened.
    QCOMPARE(PcscDialects::remembered(file, m_readerName), settings);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(PcscDialects::remembered(file, m_readerName), remembered);
    const QByteArray data = QByteArray::fromHex("11000000000004D2000000000000ABCD");
    QCOMPARE(write(data, kDataSector, 1).status, kStatusOk);
    QCOMPARE(dataOf(read(kDataSector, 1)).toHex(), data.toHex());
    // A refused read halts the card too.
    QCOMPARE(read(kDataSector + 1, 0).status, kStatusFail);
    QCOMPARE(verify(kTransportKey, kDataSector + 1).status, kStatusOk);
    QCOMPARE(read(kDataSector + 1, 0).status, kStatusOk);
    QVERIFY(m_log->errors.isEmpty());
    QCOMPARE(m_sim->pcscEepromWrites() - eepromBefore, eepromWrites);
}

void TestPcscReader::refusedKeyLoadEndsTheSession_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("settings");

    QTest::newRow("remembered dialect the reader refuses") << "identiv"
                                                           << "acs-pn532";
    QTest::newRow("EEPROM form of another maker") << "acs-acr128"
                                                  << "omnikey-eeprom";
    QTest::newRow("OMNIKEY's 69 86 refuses the form") << "omnikey"
                                                      << "identiv";
}

void TestPcscReader::refusedKeyLoadEndsTheSession()
{
    QFETCH(QString, dialect);
    QFETCH(QString, settings);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("windowstate.ini"));
    QVERIFY(PcscDialects::remember(file, m_readerName, settings));
    reopen(file, qPrintable(dialect));
    const int eepromBefore = m_sim->pcscEepromWrites();
    QCOMPARE(find().status, kStatusOk);
    const int replies = m_log->responses.size();
    m_reader->M1_VerifyKeyA(bytes(kTransportKey), kDataSector);
    QVERIFY(runUntil([this] { return !m_log->errors.isEmpty(); }, kWaitMs));
    QCOMPARE(m_log->errors, QList<ReaderError>{ReaderError::KeyLoadRefused});
    // No verify reply: the card flow would call every card unknown.
    QTest::qWait(50);
    QCOMPARE(m_log->responses.size(), replies);
    QVERIFY(!m_reader->isPortOpen());
    QCOMPARE(m_sim->pcscEepromWrites(), eepromBefore);
}

void TestPcscReader::statusWordsLoggedWithoutSecrets()
{
    reopen(QString(), "identiv");
    g_logLines.clear();
    g_previousHandler = qInstallMessageHandler(collectLine);
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kCardKey, kDataSector).status, kStatusFail);
    QCOMPARE(read(kDataSector, 0).status, kStatusFail);
    qInstallMessageHandler(g_previousHandler);

    QMutexLocker locker(&g_logLock);
    const QString lines = g_logLines.join(QLatin1Char('\n'));
    // The forms the reader refused before its own, then the card's refusals.
    QVERIFY2(lines.contains(QStringLiteral("load key: status word 6988")), qPrintable(lines));
    QVERIFY2(lines.contains(QStringLiteral("authenticate: status word 6300")), qPrintable(lines));
    QVERIFY2(lines.contains(QStringLiteral("read binary: status word 6982")), qPrintable(lines));
    QVERIFY2(!lines.contains(QStringLiteral("status word 9000")), qPrintable(lines));
    for (const QByteArray &secret : {kCardKey, kBlock0})
        QVERIFY2(!lines.contains(QString::fromLatin1(secret.toHex()), Qt::CaseInsensitive),
                 qPrintable(lines));
}

void TestPcscReader::keySlotOverwrittenWhenClosed_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::newRow("plain") << QString();
    for (const PcscDialect &dialect : PcscDialects::all()) {
        if (dialect.isVolatile)
            QTest::newRow(dialect.id) << QString::fromLatin1(dialect.id);
    }
}

void TestPcscReader::keySlotOverwrittenWhenClosed()
{
    QFETCH(QString, dialect);
    reopen(QString(), qPrintable(dialect));
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QVERIFY(m_sim->pcscHoldsKey(kTransportKey));
    m_reader->closePort();
    QVERIFY(runUntil([this] { return !m_sim->pcscHoldsKey(kTransportKey); }, kWaitMs));
}

// While another program holds the card in a transaction, pcscd makes every call on it wait, without
// limit. The requests are answered all the same, as failures once the exchange has given up on them,
// and the card is read as soon as it is free; a close does not wait for it either.
void TestPcscReader::cardHeldByAnotherProgram()
{
    QCOMPARE(find().status, kStatusOk);
    OtherPcscClient other(m_readerName);
    std::shared_future<LONG> held = other.hold();
    QVERIFY(runUntil([&held] { return OtherPcscClient::isDone(held); }, kWaitMs));
    QCOMPARE(held.get(), SCARD_S_SUCCESS);

    QCOMPARE(find().status, kStatusFail);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusFail);
    QCOMPARE(read(kDataSector, 0).status, kStatusFail);
    QVERIFY(m_log->errors.isEmpty());
    QVERIFY(m_reader->isPortOpen());

    std::shared_future<LONG> released = other.release();
    QVERIFY(runUntil([&released] { return OtherPcscClient::isDone(released); }, kWaitMs));
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(dataOf(read(kDataSector, 0)).size(), 16);

    // Held again: a find waits for it, and closing the session and stopping the worker do not.
    held = other.hold();
    QVERIFY(runUntil([&held] { return OtherPcscClient::isDone(held); }, kWaitMs));
    QCOMPARE(held.get(), SCARD_S_SUCCESS);
    m_reader->M1_FindCard();
    QTest::qWait(100);
    m_reader->closePort();
    m_reader->stopWorker();
    QVERIFY(runUntil([this] { return m_reader->isFinished(); }, kWaitMs));
    released = other.release();
    QVERIFY(runUntil([&released] { return OtherPcscClient::isDone(released); }, kWaitMs));
}

// A reset asked for while a sector is being read waits until the station lets go of the card: the
// sector is read whole. Seen at the next sector, it cuts that attempt as a slipped card does, and
// the find of the next attempt reads the card again.
void TestPcscReader::resetByAnotherProgramCutsTheAttempt()
{
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk); // the dialect found first
    OtherPcscClient other(m_readerName);
    std::shared_future<LONG> opened = other.open();
    QVERIFY(runUntil([&opened] { return OtherPcscClient::isDone(opened); }, kWaitMs));
    QCOMPARE(opened.get(), SCARD_S_SUCCESS);
    m_sim->setLatency(100, 100);
    QSignalSpy started(m_sim.get(), &ReaderSimulator::requestStarted);
    const int before = m_log->responses.size();
    m_reader->M1_VerifyKeyA(bytes(kTransportKey), kDataSector + 1);
    QVERIFY(runUntil([&started] { return !started.isEmpty(); }, kWaitMs));
    std::shared_future<LONG> reset = other.reset();
    QVERIFY(runUntil([&] { return m_log->responses.size() > before; }, kWaitMs));
    QCOMPARE(m_log->responses.at(before).status, kStatusOk);
    QCOMPARE(read(kDataSector + 1, 0).status, kStatusOk);
    QCOMPARE(read(kDataSector + 1, 1).status, kStatusOk);
    m_sim->setLatency(2, 8);
    QVERIFY(runUntil([&reset] { return OtherPcscClient::isDone(reset); }, kWaitMs));
    QCOMPARE(reset.get(), SCARD_S_SUCCESS);

    // The attempt is cut: nothing of it reaches the card.
    const QByteArray dump = m_sim->cardDump();
    const QByteArray data = QByteArray::fromHex("11000000000004D2000000000000ABCD");
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusFail);
    QCOMPARE(write(data, kDataSector, 1).status, kStatusFail);
    QCOMPARE(m_sim->cardDump(), dump);
    QVERIFY(m_log->errors.isEmpty());

    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    QCOMPARE(write(data, kDataSector, 1).status, kStatusOk);
    QCOMPARE(dataOf(read(kDataSector, 1)).toHex(), data.toHex());
}

// The kind is the ATR's, which pcscd reads at a power-up or a reset; another program's reset brings
// the new one. A 4K card gets no Load Key, and the session goes on for the next card.
void TestPcscReader::cardOfAnotherKindIsNoCardOfOurs()
{
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
    const auto resetByAnother = [this] {
        OtherPcscClient other(m_readerName);
        std::shared_future<LONG> opened = other.open();
        QVERIFY(runUntil([&opened] { return OtherPcscClient::isDone(opened); }, kWaitMs));
        QCOMPARE(opened.get(), SCARD_S_SUCCESS);
        std::shared_future<LONG> reset = other.reset();
        QVERIFY(runUntil([&reset] { return OtherPcscClient::isDone(reset); }, kWaitMs));
        QCOMPARE(reset.get(), SCARD_S_SUCCESS);
    };
    QCOMPARE(m_sim->command(QStringLiteral("atr 3B8F8001804F0CA0000003060300020000000069")),
             QStringLiteral("ok atr 3b8f8001804f0ca0000003060300020000000069"));
    resetByAnother();

    QSignalSpy received(m_sim.get(), &ReaderSimulator::requestReceived);
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusFail);
    QCOMPARE(verify(kCardKey, kDataSector).status, kStatusFail);
    for (const QList<QVariant> &request : qAsConst(received))
        QVERIFY(request.at(0).toInt() != kInsLoadKey && request.at(0).toInt() != kInsAuthenticate);
    QVERIFY(m_log->errors.isEmpty());
    QVERIFY(m_reader->isPortOpen());

    QCOMPARE(m_sim->command(QStringLiteral("atr 1k")), QStringLiteral("ok atr 1k"));
    resetByAnother();
    QCOMPARE(find().status, kStatusOk);
    QCOMPARE(verify(kTransportKey, kDataSector).status, kStatusOk);
}

QTEST_GUILESS_MAIN(TestPcscReader)
#include "tst_pcscreader.moc"
