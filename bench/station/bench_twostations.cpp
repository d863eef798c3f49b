// Two counters on one PostgreSQL store of their own (tools/pgtest.sh), each a station process
// (stationchild): first both run the given number of operations at once under cut writes, slips and
// late replies, with the server stopped and started again halfway, and the card changes lost,
// recorded twice or left without their row are counted; then the longest pause of one station's
// event loop (a 1 ms timer on its window's thread) while the server is stopped and started again,
// with a card on its reader and operations tried meanwhile, beside the same with the server up.
// Run on demand: bench_twostations [operations per station] [stall cycles]
// (figures are printed, nothing is asserted)
//
// bench_twostations failover sync|async [operations per station]: the same two stations on a
// primary and its streaming standby (both in their host list), the primary stopped at once halfway
// while both write and the standby promoted; asynchronous, the standby's WAL receiver is cut a few
// operations before, so that the promotion loses commits and the counters' receipts must bring
// them back. Rows lost, recorded twice, card changes without a row, rows written back, the seconds
// from the primary's stop to the first row stored after it, and the longest pause of the stations'
// event loops over the fail-over.

#include "samples.h"
#include "twostationrun.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace twostations;

namespace {

constexpr int kDefaultOperations = 200;
constexpr int kDefaultStallCycles = 5;
constexpr int kCardsPerStation = 3;
constexpr quint64 kSeed = 20260105;
// Long enough for the store to notice and to retry at least once while the server is down.
constexpr int kOutageMs = 3000;
const QByteArray kStallCard = QByteArray::fromHex("6A000001");

// Counter A (admin) and counter B (guest) on store, each in a folder of its own below parent.
struct Stations
{
    // Each counter with a login role of its own.
    Stations(const StoreConfig &forA, const StoreConfig &forB, const QString &parent)
        : a(setup(QStringLiteral("counter-A"), QStringLiteral("admin"), forA, parent)),
          b(setup(QStringLiteral("counter-B"), QStringLiteral("guest"), forB, parent))
    {
    }

    static StationSetup setup(const QString &name, const QString &account, const StoreConfig &store,
                              const QString &parent)
    {
        StationSetup s;
        s.station = name;
        s.account = account;
        s.store = store;
        s.parentFolder = parent;
        return s;
    }

    // Both started and their store ready; says why not.
    bool start()
    {
        QString problem;
        if (a.start(&problem) && b.start(&problem) &&
            a.waitForStore(QStringLiteral("ready"), kSettleWaitMs) &&
            b.waitForStore(QStringLiteral("ready"), kSettleWaitMs))
            return true;
        std::printf("the stations did not start: %s\n", qPrintable(problem));
        return false;
    }

    StationProcess a;
    StationProcess b;
};

void pause(int ms)
{
    QElapsedTimer clock;
    clock.start();
    runUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// The longest pause of station's event loop over one cycle of operations on its card, the server
// stopped and started again in the middle when outage.
double stallCycle(StationProcess &station, DedicatedServer &server, bool outage)
{
    const QString serial = hexText(kStallCard);
    station.call(QStringLiteral("gaps start"));
    station.call(QStringLiteral("recharge 1.00"));
    if (outage) {
        server.halt();
        station.waitForStore(QStringLiteral("unreachable"), kSettleWaitMs);
    }
    const QElapsedTimer since = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    while (since.elapsed() < kOutageMs) {
        station.call(QStringLiteral("wait-read ") + serial);
        station.call(QStringLiteral("recharge 1.00"));
        station.call(QStringLiteral("sim remove"));
        station.call(QStringLiteral("wait-empty"));
        station.call(QStringLiteral("sim place ") + serial);
        station.call(QStringLiteral("wait-read ") + serial);
    }
    if (outage) {
        server.resume();
        station.waitForStore(QStringLiteral("ready"), 2 * RecordStore::kMaxRetryMs);
    }
    station.call(QStringLiteral("wait-read ") + serial);
    station.call(QStringLiteral("recharge 1.00"));
    pause(RecordStore::kWatchMs);
    return station.call(QStringLiteral("gaps")).section(QLatin1Char(' '), 1, 1).toDouble();
}

constexpr int kMostRoundsAheadOfStandby = 4;

int failover(bool synchronous, int operations)
{
    DedicatedServer server;
    QString problem;
    if (!server.start(&problem)) {
        std::printf("%s\n", qPrintable(problem));
        return 1;
    }
    TestStore fixture(kPostgres, server.testServer());
    QTemporaryDir folder;
    if (!fixture.isReady() || !folder.isValid() || !server.startStandby(synchronous, &problem)) {
        std::printf("the store or its standby could not be made: %s %s\n", qPrintable(fixture.problem()),
                    qPrintable(problem));
        return 1;
    }
    // The harness reads and seeds as the owner.
    const StoreConfig both = server.bothServers(fixture.ownerConfig());
    Stations stations(server.bothServers(fixture.counterConfig(QStringLiteral("counter-A"))),
                      server.bothServers(fixture.counterConfig(QStringLiteral("counter-B"))), folder.path());
    if (!stations.start())
        return 1;
    StationProcess &a = stations.a;
    StationProcess &b = stations.b;

    TwoStationRun run(a, b, both, kSeed);
    bool clean = run.setUp(kCardsPerStation);
    int rounds = 0;
    for (; clean && rounds < operations / 2; ++rounds)
        clean = run.round();
    if (clean && !synchronous) {
        clean = server.detachStandby();
        const int before = run.tally.operations;
        clean =
            clean && run.roundsAheadOfStandby(server.onStandby(fixture.config()), kMostRoundsAheadOfStandby);
        rounds += (run.tally.operations - before) / 2;
    }
    clean = clean && run.failoverRound(server, fixture.config(), !synchronous, !synchronous);
    for (++rounds; clean && rounds < operations; ++rounds)
        clean = run.round();
    clean = clean && run.finish();

    std::printf(
        "Fail-over, %s replication: two stations x %d operations, the primary stopped at once halfway "
        "while both write (seed %llu)\n",
        synchronous ? "synchronous" : "asynchronous", operations, static_cast<unsigned long long>(kSeed));
    std::printf("%s\n", qPrintable(run.summary()));
    const RunTally &t = run.tally;
    std::printf("  rows lost                                  %d   (goal 0)\n", t.lost);
    std::printf("  operations recorded twice                  %d   (goal 0)\n", t.twice);
    std::printf("  card changes without a row                 %d   (goal 0)\n", t.unrecorded);
    std::printf("  rows the promotion lost                    %d\n", t.lostAtPromotion);
    std::printf("  rows written back (recovered)              %d\n", t.recovered);
    std::printf("  primary's stop to the first row stored     %.2f s\n", t.firstWriteMs / 1000.0);
    std::printf("  longest pause of an event loop meanwhile   %.1f ms   (goal at most 100 ms)\n",
                t.longestPauseMs);
    if (!clean) {
        std::printf("the run stopped at a fault of the station:\n%s\n%s\n%s\n",
                    qPrintable(run.problems.join(QLatin1Char('\n'))), qPrintable(a.diagnostics()),
                    qPrintable(b.diagnostics()));
    }
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "failover") {
        const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray("sync");
        if (mode != "sync" && mode != "async") {
            std::printf("usage: bench_twostations failover sync|async [operations per station]\n");
            return 2;
        }
        return failover(mode == "sync", argc > 3 ? qMax(4, QByteArray(argv[3]).toInt()) : kDefaultOperations);
    }
    const int operations = argc > 1 ? qMax(2, QByteArray(argv[1]).toInt()) : kDefaultOperations;
    const int cycles = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : kDefaultStallCycles;

    DedicatedServer server;
    QString problem;
    if (!server.start(&problem)) {
        std::printf("%s\n", qPrintable(problem));
        return 1;
    }
    TestStore fixture(kPostgres, server.testServer());
    QTemporaryDir folder;
    if (!fixture.isReady() || !folder.isValid()) {
        std::printf("the store could not be made: %s\n", qPrintable(fixture.problem()));
        return 1;
    }
    Stations stations(fixture.counterConfig(QStringLiteral("counter-A")),
                      fixture.counterConfig(QStringLiteral("counter-B")), folder.path());
    if (!stations.start())
        return 1;
    StationProcess &a = stations.a;
    StationProcess &b = stations.b;

    // ---- both at once, a restart halfway ---------------------------------------------------------
    TwoStationRun run(a, b, fixture.ownerConfig(), kSeed);
    Samples rounds;
    bool clean = run.setUp(kCardsPerStation);
    for (int i = 0; clean && i < operations; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (i == operations / 2) {
            clean = run.outageRound(server);
            continue;
        }
        clean = run.round();
        rounds.add(clock.nsecsElapsed() / 1e6);
    }
    clean = clean && run.finish();
    std::printf(
        "Two stations x %d operations on one PostgreSQL store, cut writes, a restart halfway (seed %llu)\n",
        operations, static_cast<unsigned long long>(kSeed));
    std::printf("%s\n", qPrintable(run.summary()));
    std::printf("  a round (one operation at each station, its settling and checks): %s\n",
                qPrintable(rounds.text("ms")));
    if (!clean) {
        std::printf("the run stopped at a fault of the station:\n%s\n%s\n%s\n",
                    qPrintable(run.problems.join(QLatin1Char('\n'))), qPrintable(a.diagnostics()),
                    qPrintable(b.diagnostics()));
    }

    // ---- the window's event loop around an outage ------------------------------------------------
    a.call(QStringLiteral("sim remove"));
    a.call(QStringLiteral("sim place ") + hexText(kStallCard));
    a.call(QStringLiteral("wait-read ") + hexText(kStallCard));
    a.call(QStringLiteral("issue wallet 100.00 auto"));
    Samples up;
    Samples down;
    for (int i = 0; i < cycles; ++i) {
        up.add(stallCycle(a, server, false));
        down.add(stallCycle(a, server, true));
    }
    std::printf(
        "Longest pause of a station's event loop over a cycle (1 ms timer, card on the reader, operations "
        "tried meanwhile)\n");
    std::printf("  server stopped and started again  %s   (target at most 100 ms)\n",
                qPrintable(down.text("ms")));
    std::printf("  server up throughout              %s\n", qPrintable(up.text("ms")));
    return clean ? 0 : 1;
}
