// How long the station takes for a card read and a recharge, unpaced and on a paced line beside the
// wire time of the bytes that crossed the line (counted by the simulator, both directions), its own time per
// exchange, and what it costs in CPU while it waits for a card. The simulated reader answers at once (latency
// 0), so what is left is the station's and the line's. Run on demand: bench_station [rounds]   (figures are
// printed, nothing is asserted) With --pcsc, an issued card's read and a recharge through pcscd, vpcd and the
// simulator playing a PC/SC reader in each maker's dialect in turn, beside the same on the serial simulator
// at 115200 baud, from one run:
//     tools/pcscd-test.sh run -- build/bench/station/bench_station --pcsc [rounds]
// With --cardcheck, an issued card's read at 115200 baud with the store's check of the card and
// without it, from one run.

#include "samples.h"
#include "stationfixture.h"

#include "frame.h"
#include "pcscdialect.h"
#include "pcscreader.h"
#include "portentry.h"
#include "recorddatabase.h"
#include "simulatorprocess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");
constexpr int kBitsPerByte = 10; // 8N1
constexpr int kIdleSeconds = 5;
constexpr int kIdleRuns = 5; // the idle share moves with what else the machine does: a median
constexpr int kDefaultRounds = 10;
constexpr int kSimulatorStartMs = 5000;

// What crossed the line in both directions, as the simulator read and wrote it.
struct LineBytes
{
    qint64 requests = 0;
    qint64 replies = 0;
    qint64 total() const { return requests + replies; }
};

double wireMs(qint64 bytes, int baud)
{
    return 1000.0 * bytes * kBitsPerByte / baud;
}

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

// Figures for the closing table.
struct Summary
{
    double exchangeMs = -1; // station's own time per exchange, median, unpaced line
    double readMs[2] = {-1, -1};
    double readWireMs[2] = {-1, -1};
    double idlePercent = -1;
    QString idleSpread;
};
Summary summary;

int pacedIndex(int baud)
{
    return baud == 115200 ? 0 : baud == 9600 ? 1 : -1;
}

// baud 0: the line unpaced, so that a request arrives as soon as the station has written it.
// Recharges of 0.01 on the issued card lying on the reader, each from confirming the amount to its
// stored record; the card is read again before the next.
Samples timeRecharges(StationFixture &fx, int rounds, LineBytes *bytes = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    Samples recharge;
    for (int i = 0; i < rounds; ++i) {
        const int stored = fx.logCount(recordStoredText());
        const int read = fx.logCount(readDoneText());
        auto confirmedNs = std::make_shared<qint64>(-1);
        auto startBytes = std::make_shared<LineBytes>();
        ReaderSimulator *simulator = &fx.simulator;
        whenDialogShown<InputDialog>([&clock, confirmedNs, startBytes, simulator](InputDialog *dialog) {
            dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(QStringLiteral("1"));
            *confirmedNs = clock.nsecsElapsed();
            *startBytes = {simulator->lineBytesIn(), simulator->lineBytesOut()};
            pressDialogAnswer(dialog, AnswerOk);
        });
        fx.button("pushButton_charger")->click();
        if (!fx.waitForLog(recordStoredText(), stored + 1, 4 * kCardWriteTimeoutMs))
            continue;
        recharge.addNs(clock.nsecsElapsed() - *confirmedNs);
        if (bytes)
            *bytes = {fx.simulator.lineBytesIn() - startBytes->requests,
                      fx.simulator.lineBytesOut() - startBytes->replies};
        fx.waitForLog(readDoneText(), read + 1, 4 * kCardReadTimeoutMs);
    }
    return recharge;
}

void measureAtBaud(int baud, int rounds)
{
    StationFixture fx;
    if (!fx.isReady() || !fx.openPort()) {
        std::printf("station could not be started\n");
        return;
    }
    fx.simulator.setLatency(0);
    fx.simulator.setBaudPacing(baud);
    const QByteArray dump = fx.issuedDump(kSerial, walletCardImage(1234));
    // Under pacing a request is announced when its last byte is in; it left the station this much earlier.
    const qint64 findWireNs = baud > 0 ? qint64(wireMs(buildFrame(CmdFindCard, {}).size(), baud) * 1e6) : 0;

    Samples fromPlacing;
    Samples fromFind;
    Samples perExchange; // a reply queued by the simulator to the station's next request in
    QElapsedTimer clock;
    clock.start();
    int emptyFinds = 0;
    bool placed = false;
    bool reading = false;
    qint64 firstFindNs = -1;
    qint64 lastHandledNs = -1;
    LineBytes readStart;
    LineBytes readBytes;
    QObject::connect(&fx.simulator, &ReaderSimulator::requestReceived, fx.window.get(), [&](quint8 cmd) {
        const qint64 now = clock.nsecsElapsed();
        if (placed && !reading && cmd == CmdFindCard) {
            firstFindNs = now - findWireNs;
            // Every reply before this find has gone out: the station waited for it.
            readStart.replies = fx.simulator.lineBytesOut();
            reading = true;
        } else if (reading && lastHandledNs >= 0) {
            perExchange.addNs(now - lastHandledNs);
        }
    });
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, fx.window.get(), [&](quint8 cmd) {
        lastHandledNs = clock.nsecsElapsed();
        if (cmd == CmdFindCard && fx.simulator.fieldSerial().isEmpty())
            ++emptyFinds;
    });
    qint64 doneNs = -1;
    QObject::connect(fx.flow(), &CardFlow::issuedCardRead, fx.window.get(), [&] {
        doneNs = clock.nsecsElapsed();
        // Not the reads that follow each recharge.
        if (reading)
            readBytes = {fx.simulator.lineBytesIn() - readStart.requests,
                         fx.simulator.lineBytesOut() - readStart.replies};
        reading = false;
    });
    for (int i = 0; i < rounds; ++i) {
        fx.simulator.removeCard();
        placed = false;
        reading = false;
        if (!runUntil([&] { return !fx.flow()->isReadConcluded(); }, kCardReadTimeoutMs))
            continue;
        // Placed right after a find saw the field empty, so the next find is the one that sees it.
        const int empty = emptyFinds;
        if (!runUntil([&] { return emptyFinds > empty; }, kCardReadTimeoutMs))
            continue;
        QElapsedTimer pause;
        pause.start();
        const int pauseMs = i * 37 % CardFlow::kFindIntervalMs; // spread placements over the poll phase
        runUntil([&] { return pause.elapsed() >= pauseMs; }, pauseMs + 100);
        const int before = fx.logCount(readDoneText());
        doneNs = -1;
        firstFindNs = -1;
        lastHandledNs = -1;
        // Nothing comes in between the empty find's reply and the find that sees the card.
        readStart.requests = fx.simulator.lineBytesIn();
        fx.simulator.placeDump(dump);
        placed = true;
        const qint64 placedNs = clock.nsecsElapsed();
        if (!fx.waitForLog(readDoneText(), before + 1, 4 * kCardReadTimeoutMs) || doneNs < 0)
            continue;
        fromPlacing.addNs(doneNs - placedNs);
        if (firstFindNs >= 0)
            fromFind.addNs(doneNs - firstFindNs);
    }
    placed = false;

    LineBytes writeBytes;
    const Samples recharge = timeRecharges(fx, rounds, &writeBytes);

    if (baud > 0)
        std::printf("\n%d baud (both directions paced by the simulator, which answers at once)\n", baud);
    else
        std::printf("\nunpaced line (the simulator answers at once)\n");
    // Counted by the simulator, as the bytes crossed: the last round's read and recharge.
    if (baud > 0)
        std::printf(
            "  issued card read, %lld bytes crossed the line (%lld requests, %lld replies): wire %.1f ms\n",
            readBytes.total(), readBytes.requests, readBytes.replies, wireMs(readBytes.total(), baud));
    else
        std::printf("  issued card read, %lld bytes crossed the line (%lld requests, %lld replies)\n",
                    readBytes.total(), readBytes.requests, readBytes.replies);
    std::printf("    from placing the card:          %s\n", qPrintable(fromPlacing.text()));
    std::printf("    from sending the find that sees it: %s\n", qPrintable(fromFind.text()));
    if (baud > 0 && !fromFind.isEmpty())
        std::printf("    that is %.2f x the wire time (median)\n",
                    fromFind.median() / wireMs(readBytes.total(), baud));
    std::printf("    one exchange, reply queued to next request in: %s\n", qPrintable(perExchange.text()));
    if (baud > 0)
        std::printf("  recharge write chain, %lld bytes crossed the line: wire %.1f ms\n", writeBytes.total(),
                    wireMs(writeBytes.total(), baud));
    else
        std::printf("  recharge write chain, %lld bytes crossed the line\n", writeBytes.total());
    std::printf("    from confirming the amount to the stored record: %s\n", qPrintable(recharge.text()));

    if (baud == 0 && !perExchange.isEmpty())
        summary.exchangeMs = perExchange.median();
    const int paced = pacedIndex(baud);
    if (paced >= 0 && !fromFind.isEmpty()) {
        summary.readMs[paced] = fromFind.median();
        summary.readWireMs[paced] = wireMs(readBytes.total(), baud);
    }
}

void measureIdle()
{
    StationFixture fx;
    if (!fx.isReady())
        return;
    fx.simulator.setLatency(0);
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
    if (!port.isEmpty() && !fx.widget<QWidget>("widget_main")->isHidden()) {
        QList<double> runs;
        for (int i = 0; i < kIdleRuns; ++i)
            runs << idleCpuPercent();
        std::sort(runs.begin(), runs.end());
        summary.idlePercent = runs[runs.size() / 2];
        summary.idleSpread =
            QStringLiteral("%1 to %2").arg(runs.first(), 0, 'f', 2).arg(runs.last(), 0, 'f', 2);
        std::printf("  port open (simulator apart):    median %.2f %% of one core over %d runs (%s)\n",
                    summary.idlePercent, kIdleRuns, qPrintable(summary.idleSpread));
    } else
        std::printf("  could not open the simulator's port\n");
    fx.action("actionstopCard")->trigger();
    if (!port.isEmpty()) {
        // The same flow and reader without the window, to tell their share from the window's.
        CardReader reader;
        reader.start();
        if (reader.openPort(port, 115200)) {
            StationSettings settings;
            settings.seedKey = fx.config.operatorKey.leftJustified(kSeedKeySize, '\0', true);
            StoreConfig storeConfig;
            storeConfig.sqliteFile = fx.dbFile();
            RecordStore store(storeConfig);
            CardFlow flow(&reader, &store, settings, true, false, QStringLiteral("admin"));
            flow.start();
            std::printf("  port open, card flow without window: %.2f %% of one core\n", idleCpuPercent());
            reader.closePort();
            flow.stop();
        }
        reader.stopWorker();
        reader.wait();
    }
    simulator.write("quit\n");
    simulator.waitForFinished(3000);
#endif

    if (fx.openPort()) {
        const double percent = idleCpuPercent();
        if (summary.idlePercent < 0)
            summary.idlePercent = percent;
        std::printf("  port open (simulator in-process): %.2f %% of one core\n", percent);
    }
}

// ---- PC/SC against serial ----------------------------------------------------------------------

QString figure(double value, const char *unit);

struct BackendFigures
{
    Samples read;     // from the reply of the find that sees the card to the form filled
    Samples recharge; // from confirming the amount to the stored record
};

// One card on one reader: how to put it on the field and take it away.
struct CardOnReader
{
    std::function<bool()> place;
    std::function<bool()> remove;
};

// Lays the card down with place and times its read at the station, from the reply of the find that
// sees it to the filled form, so that the poll interval and the simulator's place in the process
// (in this one for the serial line, apart for PC/SC) stay out of it. -1 when it was not read.
double timedRead(StationFixture &fx, ReaderBackend *reader, const std::function<bool()> &place)
{
    QElapsedTimer clock;
    clock.start();
    bool awaitingFind = true;
    qint64 foundNs = -1;
    qint64 doneNs = -1;
    QObject context;
    QObject::connect(reader, &ReaderBackend::M1_FindCardFinish, &context, [&](M1CardResponse response) {
        if (awaitingFind && response.status == kStatusOk) {
            foundNs = clock.nsecsElapsed();
            awaitingFind = false;
        }
    });
    QObject::connect(fx.flow(), &CardFlow::issuedCardRead, &context, [&] { doneNs = clock.nsecsElapsed(); });
    const int before = fx.logCount(readDoneText());
    if (!place() || !fx.waitForLog(readDoneText(), before + 1, 4 * kCardReadTimeoutMs) || foundNs < 0 ||
        doneNs < foundNs)
        return -1;
    return (doneNs - foundNs) / 1e6;
}

// Reads and recharges on the reader fx has open, whose card has been read once already, so that the
// first round's removal is seen as one.
BackendFigures measureReadAndRecharge(StationFixture &fx, ReaderBackend *reader, const CardOnReader &card,
                                      int rounds)
{
    BackendFigures figures;
    for (int i = 0; i < rounds; ++i) {
        if (!card.remove() || !runUntil([&] { return !fx.flow()->isReadConcluded(); }, kCardReadTimeoutMs))
            continue;
        const double ms = timedRead(fx, reader, card.place);
        if (ms >= 0)
            figures.read.add(ms);
    }
    figures.recharge = timeRecharges(fx, rounds);
    return figures;
}

BackendFigures measureSerialAt115200(int rounds)
{
    StationFixture fx;
    if (!fx.isReady() || !fx.openPort()) {
        std::printf("station could not be started on the serial simulator\n");
        return {};
    }
    fx.simulator.setLatency(0);
    fx.simulator.setBaudPacing(115200);
    const QByteArray dump = fx.issuedDump(kSerial, walletCardImage(1234));
    const CardOnReader card{[&] { return fx.simulator.placeDump(dump); },
                            [&] {
                                fx.simulator.removeCard();
                                return true;
                            }};
    if (timedRead(fx, fx.reader(), card.place) < 0) {
        std::printf("the station did not read the card on the serial simulator\n");
        return {};
    }
    return measureReadAndRecharge(fx, fx.reader(), card, rounds);
}

#ifdef BENCH_READERSIM
// The simulated reader's dialects, each in a run of its own; "plain" is the simulator without one,
// whose card a warm reset wakes.
struct DialectRun
{
    const char *dialect;
    const char *label;
};
const DialectRun kDialectRuns[] = {
    {"acs-pn532", "acs-pn532"},   {"identiv", "identiv"}, {"identiv-key00", "identiv, key 00"},
    {"acs-acr128", "acs-acr128"}, {"omnikey", "omnikey"}, {"plain", "no dialect"},
};
constexpr int kDialectRunCount = int(sizeof kDialectRuns / sizeof kDialectRuns[0]);

struct PcscFigures
{
    BackendFigures figures;
    double firstReadMs = -1; // the first card, on which the station finds the dialect
    QString found;           // the dialect the station remembered for the reader
};

// A fresh station on the reader: it knows no dialect for the simulator's name, so it tries the
// volatile forms on the first card, as an installation does on its first day.
PcscFigures measurePcscDialect(SimulatorProcess &simulator, const QString &readerName, const char *dialect,
                               int rounds)
{
    PcscFigures result;
    if (!simulator.remove() || !simulator.ok(QStringLiteral("dialect ") + QLatin1String(dialect))) {
        std::printf("the simulator did not take the dialect %s\n", dialect);
        return result;
    }
    StationFixture fx;
    auto *portBox = fx.widget<QComboBox>("comboBox_port");
    portBox->setCurrentIndex(findPortEntry(portBox, {PortEntry::Pcsc, readerName}));
    fx.button("pushButton_opencom")->click();
    auto *reader = fx.window->findChild<PcscReader *>();
    if (!fx.isReady() || !reader->isPortOpen()) {
        std::printf("station could not open the PC/SC reader \"%s\"\n", qPrintable(readerName));
        return result;
    }
    const QByteArray dump = fx.issuedDump(kSerial, walletCardImage(1234));
    result.firstReadMs = timedRead(fx, reader, [&] { return simulator.placeDump(dump, fx.workDir.path()); });
    if (result.firstReadMs < 0) {
        std::printf("the station did not read the card on the PC/SC reader (dialect %s)\n", dialect);
        return result;
    }
    result.found = PcscDialects::remembered(StationPaths::active().windowStateFile(), readerName);
    const CardOnReader card{[&] { return simulator.place(kSerial); }, [&] { return simulator.remove(); }};
    result.figures = measureReadAndRecharge(fx, reader, card, rounds);
    // The window before the simulator: its reader's last calls need pcscd, which needs the simulator.
    fx.window.reset();
    return result;
}

QString cell(const Samples &samples)
{
    return samples.isEmpty() ? QStringLiteral("n/a")
                             : QStringLiteral("%1 (%2 to %3)")
                                   .arg(samples.median(), 0, 'f', 1)
                                   .arg(samples.quantile(0), 0, 'f', 1)
                                   .arg(samples.quantile(1), 0, 'f', 1);
}
#endif

void comparePcscWithSerial(int rounds)
{
#ifdef BENCH_READERSIM
    const QByteArray port = qgetenv("STATION_PCSC_PORT");
    const QString readerName = QString::fromUtf8(qgetenv("STATION_PCSC_READER"));
    if (port.isEmpty() || readerName.isEmpty()) {
        std::printf("no pcscd: run it as tools/pcscd-test.sh run -- %s --pcsc\n",
                    qPrintable(QCoreApplication::applicationFilePath()));
        return;
    }
    std::printf("issued-card read and recharge, %d rounds each; the simulators answer at once (latency 0)\n",
                rounds);
    const BackendFigures serial = measureSerialAt115200(rounds);
    std::printf("\nserial module at 115200 baud (both directions paced)\n");
    std::printf("  issued-card read, from the find's reply: %s\n", qPrintable(serial.read.text()));
    std::printf("  recharge, confirmed to stored:          %s\n", qPrintable(serial.recharge.text()));

    // One simulator for all the runs: its dialect changes by command between two stations.
    SimulatorProcess simulator;
    QString error;
    if (!simulator.start(QStringLiteral(BENCH_READERSIM), quint16(port.toUInt()), &error)) {
        std::printf("%s\n", qPrintable(error));
        return;
    }
    simulator.ok(QStringLiteral("latency 0"));
    PcscFigures pcsc[kDialectRunCount];
    for (int i = 0; i < kDialectRunCount; ++i) {
        pcsc[i] = measurePcscDialect(simulator, readerName, kDialectRuns[i].dialect, rounds);
        std::printf("\nPC/SC reader through pcscd and vpcd, simulator's dialect %s (station found %s)\n",
                    kDialectRuns[i].dialect, pcsc[i].found.isEmpty() ? "none" : qPrintable(pcsc[i].found));
        std::printf("  first card, dialect found on it:        %s\n",
                    qPrintable(figure(pcsc[i].firstReadMs, "ms (one read)")));
        std::printf("  issued-card read, from the find's reply: %s\n",
                    qPrintable(pcsc[i].figures.read.text()));
        std::printf("  recharge, confirmed to stored:          %s\n",
                    qPrintable(pcsc[i].figures.recharge.text()));
    }
    simulator.stop();

    std::printf("\nmedian (min to max) in ms over %d rounds\n\n| figure | serial, 115200 baud |", rounds);
    for (const DialectRun &run : kDialectRuns)
        std::printf(" PC/SC, %s |", run.label);
    std::printf("\n|---|---|");
    for (int i = 0; i < kDialectRunCount; ++i)
        std::printf("---|");
    std::printf("\n| issued-card read, from the find's reply | %s |", qPrintable(cell(serial.read)));
    for (const PcscFigures &figures : pcsc)
        std::printf(" %s |", qPrintable(cell(figures.figures.read)));
    std::printf("\n| recharge, confirmed to stored | %s |", qPrintable(cell(serial.recharge)));
    for (const PcscFigures &figures : pcsc)
        std::printf(" %s |", qPrintable(cell(figures.figures.recharge)));
    std::printf("\n| first card read, dialect found on it (one read) | |");
    for (const PcscFigures &figures : pcsc)
        std::printf(" %s |", qPrintable(figure(figures.firstReadMs, "ms")));
    std::printf("\n");
#else
    Q_UNUSED(rounds)
    std::printf("built without the readersim program: no PC/SC simulator to run\n");
#endif
}

QString figure(double value, const char *unit)
{
    return value < 0 ? QStringLiteral("n/a")
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', 2).arg(QLatin1String(unit));
}

void printSummary()
{
    std::printf("\n| figure | measured | target |\n|---|---|---|\n");
    std::printf("| station's own time per exchange (median, reply to next request) | %s | <= 2 ms |\n",
                qPrintable(figure(summary.exchangeMs, "ms")));
    const char *targets[2] = {"<= 1.1 x wire", "<= 1.1 x wire"};
    const int bauds[2] = {115200, 9600};
    for (int i = 0; i < 2; ++i) {
        const bool measured = summary.readMs[i] >= 0;
        std::printf(
            "| issued-card read at %d, from the find that sees the card (median) | %s against %s wire = "
            "%s | %s |\n",
            bauds[i], qPrintable(figure(summary.readMs[i], "ms")),
            qPrintable(figure(summary.readWireMs[i], "ms")),
            qPrintable(figure(measured ? summary.readMs[i] / summary.readWireMs[i] : -1, "x")), targets[i]);
    }
    std::printf("| idle CPU, port open, no card (median of %d runs, spread %s) | %s | <= 0.2 %% |\n",
                kIdleRuns, qPrintable(summary.idleSpread),
                qPrintable(figure(summary.idlePercent, "% of a core")));
}

// An issued card of this store read at baud, with the store's check of the card and without it
// ([cards] check=false), one after the other in one run: from the find that sees the card to its
// display.
Samples timeIssuedReads(bool check, int baud, int rounds)
{
    StationConfig config;
    config.beforeWindow = [check](StationFixture &fx) {
        QSettings ini(fx.workDir.filePath(QStringLiteral("userconfig.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("cards/check"), check);
    };
    StationFixture fx(config);
    Samples reads;
    if (!fx.isReady() || !fx.openPort())
        return reads;
    fx.simulator.setLatency(0);
    fx.simulator.setBaudPacing(baud);
    const CardImage image = walletCardImage(1234);
    {
        StoreConfig store;
        store.sqliteFile = fx.dbFile();
        RecordDatabase db(store, QStringLiteral("bench-seed"));
        OperationRecord row;
        row.phyId = QString::fromLatin1(kSerial.toHex().toUpper());
        row.cardId = image.cardNumber();
        row.CardType = WalletCard;
        row.money = image.balance();
        row.optType = Issue;
        row.pararm = QString::number(image.balance());
        if (!db.open() || !db.insertRecord(row))
            return reads;
    }
    const QByteArray dump = fx.issuedDump(kSerial, image);
    QElapsedTimer clock;
    clock.start();
    qint64 doneNs = -1;
    qint64 findNs = -1; // the find that sees the card: the wait for the poll is left out
    bool placed = false;
    QObject::connect(&fx.simulator, &ReaderSimulator::requestReceived, fx.window.get(), [&](quint8 cmd) {
        if (placed && findNs < 0 && cmd == CmdFindCard)
            findNs = clock.nsecsElapsed();
    });
    QObject::connect(fx.flow(), &CardFlow::issuedCardRead, fx.window.get(),
                     [&] { doneNs = clock.nsecsElapsed(); });
    for (int i = 0; i < rounds; ++i) {
        fx.simulator.removeCard();
        if (!runUntil([&] { return !fx.flow()->isReadConcluded(); }, kCardReadTimeoutMs))
            continue;
        const int before = fx.logCount(readDoneText());
        doneNs = -1;
        findNs = -1;
        placed = true;
        fx.simulator.placeDump(dump);
        if (fx.waitForLog(readDoneText(), before + 1, 4 * kCardReadTimeoutMs) && doneNs >= 0 && findNs >= 0)
            reads.addNs(doneNs - findNs);
        placed = false;
    }
    return reads;
}

void compareCardCheck(int rounds)
{
    constexpr int baud = 115200;
    const Samples with = timeIssuedReads(true, baud, rounds);
    const Samples without = timeIssuedReads(false, baud, rounds);
    std::printf(
        "issued-card read at %d baud, from the find that sees the card to its display (%d rounds each)\n",
        baud, rounds);
    std::printf("  with the store's check:    %s\n", qPrintable(with.text()));
    std::printf("  without it:                %s\n", qPrintable(without.text()));
    if (!with.isEmpty() && !without.isEmpty())
        std::printf("  the check adds %.1f ms (medians)\n", with.median() - without.median());
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool pcsc = argc > 1 && QByteArray(argv[1]) == "--pcsc";
    const bool cardCheck = argc > 1 && QByteArray(argv[1]) == "--cardcheck";
    const int roundsArgument = pcsc || cardCheck ? 2 : 1;
    const int rounds =
        argc > roundsArgument ? qMax(1, QByteArray(argv[roundsArgument]).toInt()) : kDefaultRounds;
    if (pcsc) {
        comparePcscWithSerial(rounds);
        return 0;
    }
    if (cardCheck) {
        compareCardCheck(rounds);
        return 0;
    }

    std::printf("station timings on the simulated reader, %d rounds each\n", rounds);
    for (const int baud : {0, 115200, 9600})
        measureAtBaud(baud, rounds);
    measureIdle();
    printSummary();
    return 0;
}
