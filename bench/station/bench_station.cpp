// How long the station takes for a card read and a recharge on a paced line, beside the time the
// same frames need on the wire, and what it costs in CPU while it waits for a card.
// Run on demand: bench_station [rounds]   (figures are printed, nothing is asserted)

#include "stationfixture.h"

#include "frame.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");
constexpr int kBitsPerByte = 10; // 8N1
constexpr int kIdleSeconds = 5;
constexpr int kDefaultRounds = 10;
constexpr int kSimulatorStartMs = 5000;

// Bytes on the line for count exchanges of cmd: request and reply frames.
int exchangeBytes(quint8 cmd, int requestPayload, int replyPayload, int count = 1)
{
    return count * (buildFrame(cmd, QByteArray(requestPayload, '\0')).size() +
                    buildFrame(cmd, QByteArray(replyPayload, '\0')).size());
}

// An issued card: find, serial, the refused factory-key verify, then per data sector a verify
// and four block reads.
int issuedCardReadBytes()
{
    return exchangeBytes(CmdFindCard, 0, 1) + exchangeBytes(CmdReadSerialId, 0, 1 + kSerialSize) +
           exchangeBytes(CmdVerifyKeyA, 1 + kKeySize, 2, 4) +
           exchangeBytes(CmdReadSector, 2, 3 + kBlockSize, 12);
}

// A recharge: per data sector a verify, then the seven data blocks.
int rechargeWriteBytes()
{
    return exchangeBytes(CmdVerifyKeyA, 1 + kKeySize, 2, 3) +
           exchangeBytes(CmdWriteSector, 2 + kBlockSize, 3, 7);
}

double wireMs(int bytes, int baud)
{
    return 1000.0 * bytes * kBitsPerByte / baud;
}

struct Figures
{
    QList<double> ms;
    void add(qint64 ns) { ms << ns / 1e6; }
    QString text() const
    {
        if (ms.isEmpty())
            return QStringLiteral("no samples");
        QList<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return QStringLiteral("min %1  median %2  max %3 ms (%4 runs)")
            .arg(sorted.first(), 7, 'f', 1)
            .arg(sorted[sorted.size() / 2], 7, 'f', 1)
            .arg(sorted.last(), 7, 'f', 1)
            .arg(sorted.size());
    }
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU share of this process over kIdleSeconds of event loop.
double idleCpuPercent()
{
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(kIdleSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (cpuSeconds() - before) / (wall.nsecsElapsed() / 1e9);
}

void measureAtBaud(int baud, int rounds)
{
    StationFixture fx;
    if (!fx.isReady() || !fx.openPort()) {
        std::printf("station could not be started\n");
        return;
    }
    fx.simulator.setBaudPacing(baud);
    const QByteArray dump = fx.issuedDump(kSerial, walletCardImage(1234));

    Figures fromPlacing;
    Figures fromFind;
    Figures perExchange; // request to next request while the card is read
    QElapsedTimer clock;
    clock.start();
    qint64 firstFindNs = -1;
    qint64 lastRequestNs = -1;
    bool reading = false;
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, fx.window.get(), [&](quint8 cmd) {
        const qint64 now = clock.nsecsElapsed();
        if (cmd == CmdFindCard && firstFindNs < 0 && !fx.simulator.fieldSerial().isEmpty()) {
            firstFindNs = now;
            reading = true;
        } else if (reading && lastRequestNs >= 0) {
            perExchange.add(now - lastRequestNs);
        }
        lastRequestNs = now;
    });
    for (int i = 0; i < rounds; ++i) {
        fx.simulator.removeCard();
        if (!runUntil([&] { return !fx.flow()->isCardPresent(); }, kCardReadTimeoutMs))
            continue;
        QElapsedTimer pause;
        pause.start();
        const int pauseMs = i * 37 % CardFlow::kFindIntervalMs; // spread placements over the poll phase
        runUntil([&] { return pause.elapsed() >= pauseMs; }, pauseMs + 100);
        const int before = fx.logCount(readDoneText());
        firstFindNs = -1;
        fx.simulator.placeDump(dump);
        const qint64 placedNs = clock.nsecsElapsed();
        if (!fx.waitForLog(readDoneText(), before + 1, 4 * kCardReadTimeoutMs))
            continue;
        const qint64 doneNs = clock.nsecsElapsed();
        reading = false;
        fromPlacing.add(doneNs - placedNs);
        if (firstFindNs >= 0)
            fromFind.add(doneNs - firstFindNs);
    }

    Figures recharge;
    for (int i = 0; i < rounds; ++i) {
        const int stored = fx.logCount(recordStoredText());
        const int read = fx.logCount(readDoneText());
        auto confirmedNs = std::make_shared<qint64>(-1);
        whenDialogShown<InputDialog>([&clock, confirmedNs](InputDialog *dialog) {
            dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(QStringLiteral("1"));
            *confirmedNs = clock.nsecsElapsed();
            pressDialogAnswer(dialog, AnswerOk);
        });
        fx.button("pushButton_charger")->click();
        if (!fx.waitForLog(recordStoredText(), stored + 1, 4 * kCardWriteTimeoutMs))
            continue;
        recharge.add(clock.nsecsElapsed() - *confirmedNs);
        fx.waitForLog(readDoneText(), read + 1, 4 * kCardReadTimeoutMs);
    }

    const int readBytes = issuedCardReadBytes();
    const int writeBytes = rechargeWriteBytes();
    std::printf("\n%d baud (replies paced by the simulator; requests go out unpaced)\n", baud);
    std::printf("  issued card read, %d bytes on the line: wire %.1f ms\n", readBytes,
                wireMs(readBytes, baud));
    std::printf("    from placing the card:          %s\n", qPrintable(fromPlacing.text()));
    std::printf("    from the first find that sees it: %s\n", qPrintable(fromFind.text()));
    std::printf("    one exchange (request to next request): %s\n", qPrintable(perExchange.text()));
    std::printf("  recharge write chain, %d bytes on the line: wire %.1f ms\n", writeBytes,
                wireMs(writeBytes, baud));
    std::printf("    from confirming the amount to the stored record: %s\n", qPrintable(recharge.text()));
}

void measureIdle()
{
    StationFixture fx;
    if (!fx.isReady())
        return;
    std::printf("\nidle, no card, %d s each (CPU time of the whole station process over wall time)\n",
                kIdleSeconds);
    std::printf("  port closed:                    %.2f %% of one core\n", idleCpuPercent());

#ifdef BENCH_READERSIM
    // The simulator in a process of its own, so its share does not count.
    QProcess simulator;
    simulator.start(QStringLiteral(BENCH_READERSIM), QStringList());
    QString port;
    if (simulator.waitForStarted() && simulator.waitForReadyRead(kSimulatorStartMs))
        port = QString::fromLocal8Bit(simulator.readLine()).trimmed().section(QLatin1Char(' '), 1);
    fx.widget<QComboBox>("comboBox_port")->setEditText(port);
    fx.button("pushButton_opencom")->click();
    if (!port.isEmpty() && !fx.widget<QWidget>("widget_main")->isHidden())
        std::printf("  port open (simulator apart):    %.2f %% of one core\n", idleCpuPercent());
    else
        std::printf("  could not open the simulator's port\n");
    fx.action("actionstopCard")->trigger();
    simulator.write("quit\n");
    simulator.waitForFinished(3000);
#endif

    if (fx.openPort())
        std::printf("  port open (simulator in-process): %.2f %% of one core\n", idleCpuPercent());
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : kDefaultRounds;

    std::printf("station timings on the simulated reader, %d rounds each\n", rounds);
    for (const int baud : {9600, 115200})
        measureAtBaud(baud, rounds);
    measureIdle();
    return 0;
}
