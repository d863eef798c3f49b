// How many counters one PostgreSQL server carries: N connections of the counters' role, each a thread
// with a RecordDatabase of its own, issuing cards of its own through the journal's whole cycle with
// no reader (the entry opened with its number check, then its row recorded and the entry closed),
// for a bounded time at each N; and pgbench's built-in tpcb-like script at the same N on the same
// server in the same run. A server of its own, started by tools/pgtest.sh.
// Run on demand: bench_storeload [N ...] [--seconds S] [--rows R] [--scale K]
// (defaults: N = 1 4 16, 10 s each, 100,000 rows already stored, pgbench scale = the largest N;
// figures are printed, nothing is asserted)

#include "dedicatedserver.h"
#include "samples.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Measures in turns on one seeded store: main starts the server, fills the store and prepares a
// database for pgbench, then for each N lets runCounters load the store, checkStore compare its
// contents with the cycles counted, and PgBench load the same server for the same time. The card
// counter and the expected row count live in main and run on across all N, because the rows of
// earlier runs stay in the store. A fault in the counters' part sets the exit code; a missing or
// failing pgbench costs just the comparison.
constexpr int kDefaultSeconds = 10;
constexpr int kDefaultRows = 100000;
const QList<int> kDefaultCounters = {1, 4, 16};
// Ten minutes for one pgbench call, its set-up at a large scale included; run() reports a longer
// one as failed.
constexpr int kProcessWaitMs = 600000;
// Serials and numbers of the cards the counters issue, apart from the seeded ones.
constexpr qint64 kFirstSerial = 0x40000000;
// Seeded serials count up from 1, so at the default 100,000 rows the highest is 186A0, far below
// both starting points.
constexpr qint64 kFirstNumber = 0x10000000;
const char kPgBenchDatabase[] = "storeload_pgbench";

// An empty counters list and a scale of 0 mean "not given"; readOptions replaces both before it
// returns.
struct Options
{
    QList<int> counters;
    int seconds = kDefaultSeconds;
    int rows = kDefaultRows;
    int scale = 0;
};

// Bare positive numbers collect as values of N, and unknown words are skipped. "2 8 --seconds 5"
// gives counters {2, 8}, 5 seconds and scale 8. A missing or unreadable option value converts to 0
// and is then raised to that option's minimum.
Options readOptions(const QStringList &arguments)
{
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const int value = arguments.value(i + 1).toInt();
        if (argument == QLatin1String("--seconds")) {
            options.seconds = qMax(1, value);
            // Steps over the value, which the last branch would otherwise take for a number of
            // counters.
            ++i;
        } else if (argument == QLatin1String("--rows")) {
            options.rows = qMax(0, value);
            ++i;
        } else if (argument == QLatin1String("--scale")) {
            options.scale = qMax(1, value);
            ++i;
        } else if (argument.toInt() > 0) {
            options.counters << argument.toInt();
        }
    }
    // Has to come before the scale's default, which dereferences max_element and so needs at least
    // one entry.
    if (options.counters.isEmpty())
        options.counters = kDefaultCounters;
    // Each tpcb-like transaction updates one of "scale" branch rows, so a scale below the number
    // of clients would measure mostly waiting for row locks.
    if (options.scale == 0)
        options.scale = *std::max_element(options.counters.begin(), options.counters.end());
    return options;
}

// A store that has been in use: wallets and authentication cards, a few operations each.
bool seed(const TestStore &fixture, int rows)
{
    if (rows == 0)
        return true;
    RawConnection owner(fixture.ownerConfig());
    // Integer division puts about three rows on a card: i = 3, 4 and 5 all give card 2. Every
    // fifth row has type 18, the others 17. The analyze gives the planner statistics for the bulk
    // insert, and is skipped if the insert failed.
    return owner.exec(
               QStringLiteral(
                   R"(insert into "Record"("phyId","cardId","userName","CardType","money","optType","pararm",)"
                   R"("optTime","station","account","optStamp") )"
                   R"(select upper(to_hex(i)), upper(to_hex(i / 3 + 1)), '张三', )"
                   R"(case when i % 5 = 0 then 18 else 17 end, 5000, 1 + i % 3, '5000', )"
                   R"('2024/3/6 10:15', 'counter-1', 'admin', 1709691300 + i from generate_series(1, %1) i)")
                   .arg(rows)) &&
           owner.exec(QStringLiteral(R"(analyze "Record")"));
}

// Pads to eight digits and does not cut longer values: 255 becomes 000000FF.
QString hex8(qint64 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

// A new wallet issued to card n, as the card flow journals it.
JournalEntry issueOf(qint64 n)
{
    // Serial and card number move together with n: n = 26 gives 4000001A and 1000001A.
    OperationRecord record = cardRecord(hex8(kFirstSerial + n) + QStringLiteral(" - wallet issue"));
    record.cardId = hex8(kFirstNumber + n);
    record.account = QStringLiteral("admin");
    // One reading of the clock serves the text time, the stamp and the entry's start, so the three
    // cannot fall on different seconds.
    const QDateTime now = QDateTime::currentDateTime();
    record.optTime = now.toString(QStringLiteral("yyyy/M/d HH:mm"));
    record.optStamp = now.toSecsSinceEpoch();
    JournalEntry entry = journalEntry(record);
    entry.started = now.toUTC();
    entry.key.clear(); // openEntry draws it, as for the station
    return entry;
}

// Written by one counter's thread alone and read after that thread has been joined, so it needs no
// lock. problem keeps the first error met.
struct CounterResult
{
    std::vector<double> cycleMs;
    int refused = 0; // an open or a close that did not record
    QString problem;
};

// One run's totals over its counters. Only fully recorded cycles count as operations; the others
// are in refused.
struct LoadFigures
{
    int counters = 0;
    qint64 operations = 0;
    int refused = 0;
    double seconds = 0;
    Samples cycles;
    QStringList problems;
    double perSecond() const { return seconds > 0 ? operations / seconds : 0; }
};

// Starts one thread per counter, holds them at a common gate, lets them run for the given time and
// merges their results. The threads refer to this function's locals, so every one must be joined
// before it returns. nextCard belongs to the caller and carries on from the previous run.
LoadFigures runCounters(const TestStore &fixture, int counters, int seconds, std::atomic<qint64> &nextCard)
{
    LoadFigures figures;
    figures.counters = counters;
    // Sized once before any thread starts: the threads keep pointers to the elements, which a
    // growing vector would move.
    std::vector<CounterResult> results(counters);
    std::atomic<int> connected{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<QThread *> threads;
    for (int i = 0; i < counters; ++i) {
        CounterResult *result = &results[i];
        const StoreConfig config = fixture.config(QStringLiteral("load-%1-%2").arg(counters).arg(i + 1));
        threads.push_back(QThread::create([=, &connected, &go, &stop, &nextCard] {
            // Constructed inside the thread, so the connection is opened, used and closed by the
            // same thread.
            RecordDatabase store(config, QStringLiteral("load-%1-%2").arg(counters).arg(i + 1));
            const bool open = store.open();
            if (!open)
                result->problem = store.lastError();
            // Counted even when the open failed, otherwise the wait for all counters below would
            // not end. Such a thread then leaves without a cycle, and its problem turns the run
            // into a fault.
            ++connected;
            while (!go)
                QThread::yieldCurrentThread();
            if (!open)
                return;
            while (!stop) {
                // The atomic increment hands each number out once, so two counters cannot issue
                // the same card. The entry is built before the cycle's clock starts.
                const JournalEntry asked = issueOf(nextCard++);
                QElapsedTimer cycle;
                cycle.start();
                qint64 id = -1;
                QString key;
                bool recorded = store.openEntry(asked, &id, &key) == RecordDatabase::OpenEntryResult::Opened;
                if (recorded) {
                    // The close needs the id and key that openEntry handed back; asked itself
                    // still has an empty key.
                    JournalEntry held = asked;
                    held.id = id;
                    held.key = key;
                    recorded = store.recordAndClose(held, held.record) == RecordDatabase::CloseResult::Closed;
                }
                // Taken before the bookkeeping, so that growing the vector or fetching an error
                // text stays out of the figure.
                const qint64 ns = cycle.nsecsElapsed();
                if (recorded) {
                    result->cycleMs.push_back(ns / 1e6);
                } else {
                    ++result->refused;
                    if (result->problem.isEmpty())
                        result->problem = store.lastError();
                }
            }
        }));
        threads.back()->start();
    }
    // Connections are made before the clock starts, as pgbench leaves out its own.
    while (connected < counters)
        QThread::msleep(1);
    QElapsedTimer clock;
    clock.start();
    go = true;
    QThread::sleep(seconds);
    // A cycle already under way is finished and counted, not cut off.
    stop = true;
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    // Read after the joins, so the time includes those last cycles: a 10 s run whose last cycle
    // ends 20 ms late divides by 10.02.
    figures.seconds = clock.nsecsElapsed() / 1e9;
    for (const CounterResult &result : results) {
        figures.operations += qint64(result.cycleMs.size());
        figures.refused += result.refused;
        for (double ms : result.cycleMs)
            figures.cycles.add(ms);
        if (!result.problem.isEmpty())
            figures.problems << result.problem;
    }
    return figures;
}

// Every cycle counted left its one row and no entry behind.
QString checkStore(const TestStore &fixture, qint64 expectedRows)
{
    // Seeded rows carry the station counter-1, so the pattern picks out the rows of this program's
    // load threads, those of earlier runs included.
    RawConnection owner(fixture.ownerConfig());
    const qint64 rows =
        owner.column(QStringLiteral(R"(select count(*) from "Record" where "station" like 'load-%')"))
            .value(0)
            .toLongLong();
    const qint64 entries =
        owner.column(QStringLiteral(R"(select count(*) from "PendingWrite")")).value(0).toLongLong();
    // An empty string means the store agrees. A surplus row is reported just like a missing one.
    if (rows == expectedRows && entries == 0)
        return QString();
    return QStringLiteral("the store holds %1 rows of the counters for %2 cycles, and %3 journal entries")
        .arg(rows)
        .arg(expectedRows)
        .arg(entries);
}

// Runs the pgbench program as the server's owner against a database apart from the store.
// initialise must succeed before tpcb, which works on the tables it makes.
class PgBench
{
public:
    explicit PgBench(const PgTestServer &server) : server(server)
    {
        const QString bindir =
            qEnvironmentVariable("STATION_PG_BINDIR", QStringLiteral("/usr/lib/postgresql/15/bin"));
        program = bindir + QStringLiteral("/pgbench");
        QFile passwordFile(server.ownerPasswordFile);
        passwordFile.open(QIODevice::ReadOnly);
        environment = QProcessEnvironment::systemEnvironment();
        // libpq takes the password from this variable, so pgbench does not stop to prompt for it.
        // Trimming drops the line end.
        environment.insert(QStringLiteral("PGPASSWORD"),
                           QString::fromUtf8(passwordFile.readLine().trimmed()));
    }

    bool exists() const { return QFileInfo(program).isExecutable(); }
    QString programPath() const { return program; }

    bool initialise(int scale, QString *problem)
    {
        QString output;
        return run({QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-s"), QString::number(scale)},
                   &output, problem);
    }

    // Transactions per second without the connections' time, and the mean latency in ms; -1 on a fault.
    double tpcb(int clients, int seconds, double *latencyMs, QString *problem)
    {
        QString output;
        // As many pgbench threads as clients, matching the one thread per counter on the other
        // side.
        if (!run({QStringLiteral("-c"), QString::number(clients), QStringLiteral("-j"),
                  QString::number(clients), QStringLiteral("-T"), QString::number(seconds)},
                 &output, problem))
            return -1;
        // The tps line stands in the middle of the report, hence the multiline option that lets ^
        // match at each line start.
        const QRegularExpression tps(QStringLiteral("^tps = ([0-9.]+) \\(without initial connection time\\)"),
                                     QRegularExpression::MultilineOption);
        const QRegularExpression latency(QStringLiteral("^latency average = ([0-9.]+) ms"),
                                         QRegularExpression::MultilineOption);
        const auto found = tps.match(output);
        if (!found.hasMatch()) {
            *problem = QStringLiteral("pgbench printed no tps: ") + output;
            return -1;
        }
        *latencyMs = latency.match(output).captured(1).toDouble();
        return found.captured(1).toDouble();
    }

private:
    bool run(QStringList arguments, QString *output, QString *problem)
    {
        // Connection options go behind the caller's, with the database name last as pgbench's
        // positional argument.
        arguments << QStringLiteral("-h") << server.host << QStringLiteral("-p")
                  << QString::number(server.port) << QStringLiteral("-U") << server.owner
                  << QString::fromLatin1(kPgBenchDatabase);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        // Also false when the program could not be started.
        const bool finished = process.waitForFinished(kProcessWaitMs);
        *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        // A crash is told apart by exitStatus, since the exit code means something only after a
        // normal exit.
        if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        *problem = QStringLiteral("pgbench %1 failed: %2").arg(arguments.join(QLatin1Char(' ')), *output);
        return false;
    }

    PgTestServer server;
    QString program;
    QProcessEnvironment environment;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The journal's diagnostic lines per cycle would run into the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const Options options = readOptions(app.arguments());

    DedicatedServer server;
    QString problem;
    if (!server.start(&problem)) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    TestStore fixture(kPostgres, server.testServer());
    if (!fixture.isReady() || !seed(fixture, options.rows)) {
        std::fprintf(stderr, "cannot make the store: %s\n", qPrintable(fixture.problem()));
        return 1;
    }
    PgBench pgbench(server.testServer());
    bool compared = pgbench.exists();
    if (!compared) {
        std::printf("%s not found: no comparison\n", qPrintable(pgbench.programPath()));
    } else {
        // A database has to exist to connect to, so the new one is created from the standard
        // postgres database.
        RawConnection maintenance(server.testServer().ownerConfig(QStringLiteral("postgres")));
        QElapsedTimer initialising;
        initialising.start();
        compared = maintenance.exec(QStringLiteral("create database %1").arg(kPgBenchDatabase)) &&
                   pgbench.initialise(options.scale, &problem);
        if (!compared)
            std::printf("pgbench cannot be set up: %s\n", qPrintable(problem));
        else
            std::printf("pgbench scale %d initialised in %.1f s\n", options.scale,
                        initialising.elapsed() / 1000.0);
    }

    std::printf(
        "The journal's cycle for an issue (entry opened with its number check, row recorded, entry closed) "
        "as the counters' role \"%s\", %d s per N, on a store of %d rows; pgbench tpcb-like beside it\n",
        qPrintable(fixture.config().user), options.seconds, options.rows);
    // Outside the loop, so a later N does not reissue the cards of an earlier one.
    std::atomic<qint64> nextCard{0};
    qint64 expectedRows = 0;
    int faults = 0;
    for (int counters : options.counters) {
        const LoadFigures ours = runCounters(fixture, counters, options.seconds, nextCard);
        // Cumulative: after runs of 500 and 1800 cycles the store must hold 2300 of the counters'
        // rows.
        expectedRows += ours.operations;
        const QString stored = checkStore(fixture, expectedRows);
        std::printf(
            "N = %2d  counters: %8.1f operations/s  cycle p50 %.2f ms  p99 %.2f ms  (%lld cycles, %d not "
            "recorded)\n",
            counters, ours.perSecond(), ours.cycles.quantile(0.5), ours.cycles.quantile(0.99),
            ours.operations, ours.refused);
        QStringList problems = ours.problems;
        if (!stored.isEmpty())
            problems << stored;
        if (!problems.isEmpty()) {
            ++faults;
            std::printf("        fault: %s\n", qPrintable(problems.join(QLatin1String("; "))));
        }
        if (!compared)
            continue;
        double latencyMs = 0;
        const double tps = pgbench.tpcb(counters, options.seconds, &latencyMs, &problem);
        // Covers the -1 of a failed run and keeps zero out of the division below.
        if (tps <= 0) {
            std::printf("        %s\n", qPrintable(problem));
            continue;
        }
        std::printf("        pgbench:  %8.1f transactions/s  latency average %.2f ms\n", tps, latencyMs);
        // 900 operations/s beside 1500 transactions/s prints 0.60.
        std::printf("        ratio %.2f x  (goal at least 0.45 x)\n", ours.perSecond() / tps);
    }
    return faults == 0 ? 0 : 1;
}
