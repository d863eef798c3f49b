// The record browser's listing on a shared PostgreSQL store: the count and the newest 10,000 of
// 100,000 rows as RecordStore::search gives them to the browser, beside psql running the same two
// statements in one run (its start, connection and output included), and the browser's whole
// listing with its table filled. A server of its own, started by tools/pgtest.sh.
// Run on demand: bench_pgsearch [runs]   (figures are printed, nothing is asserted)

#include "samples.h"
#include "dedicatedserver.h"
#include "recorddialog.h"
#include "recordstore.h"
#include "rununtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {

// Ten times what one listing shows, so the listing has to stop at its limit while the count goes
// over the whole table.
constexpr int kStoredRecords = 100000;
constexpr int kDefaultRuns = 15;
constexpr int kWarmUpRuns = 2;
// The limit for each single wait: on the store's connection, on a listing in the browser and on a
// psql process.
constexpr int kWaitMs = 120000;

// The browser's statement with the pattern of an empty keyword, as psql gets it.
const char kListing[] = R"(select * from "Record" where lower("cardId" collate "C") like lower(cast('%%' as text) )"
                        R"(collate "C") escape '\' order by "id" desc limit 10000 offset 0)";
// Run in the same psql call as the listing, since the search returns the total along with its
// rows.
const char kCount[] = R"(select count(*) from "Record")";

// Takes the owner's configuration, as opening the store with it has to make the tables before the
// insert.
bool seed(const StoreConfig &config)
{
    // The tables as stationdb migrate makes them.
    {
        RecordDatabase schema(config, QStringLiteral("bench-schema"));
        if (!schema.open())
            return false;
    }
    // Fills the table in a single insert, where only the cardId and the stamp differ from row to
    // row. The analyze after it gives the planner statistics before the first search.
    RawConnection connection(config);
    return connection.exec(
               QStringLiteral(
                   R"(insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone",)"
                   R"("idNum","usePaswd","optType","pararm","optTime","station","account","optStamp") )"
                   R"(select 'A1B2C3D4', '880' || i, '张三', 17, 12345, '2024/3/5 09:07', '13800138000', )"
                   R"('110101199003071234', 1, 2, '5000', '2024/3/6 10:15', 'counter-1', 'admin', 1709691300 + i )"
                   R"(from generate_series(1, %1) i)")
                   .arg(kStoredRecords)) &&
           connection.exec(QStringLiteral(R"(analyze "Record")"));
}

// Turns the asynchronous search into a blocking call. The signal is connected before the future is
// set, so the end of a fast search is not missed.
RecordPage searchOnce(RecordStore &store)
{
    QFutureWatcher<RecordPage> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(store.search(QString(), 0, RecordDialog::kMaxListed));
    // Entered only while the search is still running: a quit() that came before exec() would have
    // no effect, and the loop would then wait for a signal already sent.
    if (!watcher.isFinished())
        loop.exec();
    return watcher.result();
}

} // namespace

int main(int argc, char **argv)
{
    // A full QApplication, because the record browser below is a widget.
    QApplication app(argc, argv);
    // The store's diagnostic line per search would run into the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const int runs = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : kDefaultRuns;
    // An empty result is allowed: the psql figures and the ratio are then left out, and the rest
    // is still measured.
    const QString psql = QStandardPaths::findExecutable(QStringLiteral("psql"));

    // Declared before the fixture and the store, so it is destroyed after both and they never
    // outlive their server.
    DedicatedServer server;
    QString problem;
    if (!server.start(&problem)) {
        std::printf("%s\n", qPrintable(problem));
        return 1;
    }
    TestStore fixture(kPostgres, server.testServer());
    if (!fixture.isReady() || !seed(fixture.ownerConfig())) {
        std::printf("the store could not be made: %s\n", qPrintable(fixture.problem()));
        return 1;
    }
    const StoreConfig config = fixture.config();
    RecordStore store(config);
    // The store connects on its own time. Waiting here keeps the connection out of the first
    // search.
    if (!runUntil([&] { return store.isReady(); }, kWaitMs)) {
        std::printf("the record store did not connect: %s\n", qPrintable(store.lastError()));
        return 1;
    }

    Samples searched;
    for (int i = 0; i < kWarmUpRuns + runs; ++i) {
        // Covers the request, the work in the store and the delivery of the result through the
        // event loop.
        QElapsedTimer clock;
        clock.start();
        const RecordPage page = searchOnce(store);
        const qint64 ns = clock.nsecsElapsed();
        // Each page is checked for the full total and the full number of rows, as a short or
        // failed listing would give a time that means nothing.
        if (!page.ok || page.total != kStoredRecords || page.rows.size() != RecordDialog::kMaxListed) {
            std::printf("RecordStore::search gave %d of %d rows\n", int(page.rows.size()), page.total);
            return 1;
        }
        if (i >= kWarmUpRuns)
            searched.add(ns / 1e6);
    }

    Samples browsed;
    {
        // Polled every millisecond, as QTest's waits would sleep ten between looks.
        RecordDialog dialog(&store);
        // The dialog lists once on its own when it is made. That listing is waited for untimed and
        // serves as the warm-up, so the loop below drops no runs.
        runUntil([&] { return !dialog.isSearching(); }, kWaitMs);
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer clock;
            clock.start();
            dialog.search(QString());
            // The dialog fills its table in the same event loop, so the time runs from the call
            // until the search is reported as over.
            if (!runUntil([&] { return !dialog.isSearching(); }, kWaitMs)) {
                std::printf("the browser did not list the records\n");
                return 1;
            }
            browsed.add(clock.nsecsElapsed() / 1e6);
        }
    }

    Samples direct;
    Samples started; // psql's own start, connection and a trivial statement
    if (!psql.isEmpty()) {
        // The password is the first line of the file, without its line end. It is handed over in
        // the environment, so psql does not stop to ask for it.
        QFile passwordFile(config.passwordFile);
        passwordFile.open(QIODevice::ReadOnly);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PGPASSWORD"), QString::fromUtf8(passwordFile.readLine().trimmed()));
        // -X skips the user's start-up file, and -q, -A and -t reduce the output to one plain line
        // per row, which the line count below relies on. The two -c options run one after the
        // other over one connection.
        const QStringList arguments = {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                                       QStringLiteral("-t"), QStringLiteral("-h"), config.host,
                                       QStringLiteral("-p"), QString::number(config.port), QStringLiteral("-U"),
                                       config.user, QStringLiteral("-d"), config.database,
                                       QStringLiteral("-c"), QString::fromLatin1(kCount), QStringLiteral("-c"),
                                       QString::fromLatin1(kListing)};
        for (int i = 0; i < kWarmUpRuns + runs; ++i) {
            QProcess process;
            process.setProcessEnvironment(environment);
            QElapsedTimer clock;
            clock.start();
            process.start(psql, arguments);
            process.waitForFinished(kWaitMs);
            const QByteArray output = process.readAllStandardOutput();
            const qint64 ns = clock.nsecsElapsed();
            // One line for the count and one for each listed row: 10,001 lines for the limit of
            // 10,000 in the statement.
            if (output.count('\n') != RecordDialog::kMaxListed + 1) {
                std::printf("psql gave %d lines: %s\n", int(output.count('\n')),
                            process.readAllStandardError().constData());
                return 1;
            }
            if (i >= kWarmUpRuns)
                direct.add(ns / 1e6);
        }
        // Cuts off the last four of the sixteen arguments, which are the two -c options with their
        // statements, and keeps the options and the connection. New options must stay in front of
        // those four.
        QStringList trivial = arguments.mid(0, arguments.size() - 4);
        trivial << QStringLiteral("-c") << QStringLiteral("select 1");
        for (int i = 0; i < runs; ++i) {
            QProcess process;
            process.setProcessEnvironment(environment);
            QElapsedTimer clock;
            clock.start();
            process.start(psql, trivial);
            process.waitForFinished(kWaitMs);
            process.readAllStandardOutput();
            started.add(clock.nsecsElapsed() / 1e6);
        }
    }

    std::printf("Count and newest %d of %d records on PostgreSQL %s\n", RecordDialog::kMaxListed, kStoredRecords,
                qPrintable(config.host));
    std::printf("  RecordStore::search             %s\n", qPrintable(searched.text()));
    // Without psql the samples are empty, so a note is printed in their place.
    std::printf("  psql, both statements, one run  %s\n",
                psql.isEmpty() ? "psql not found" : qPrintable(direct.text()));
    std::printf("  psql, \"select 1\" alone         %s\n",
                psql.isEmpty() ? "psql not found" : qPrintable(started.text()));
    std::printf("  the browser's listing, table    %s\n", qPrintable(browsed.text()));
    // Guards the ratio: without psql there is no median to divide by.
    if (!direct.isEmpty())
        std::printf("  RecordStore::search / psql      %.2f x (medians; target at most 3 x)\n",
                    searched.median() / direct.median());
    return 0;
}
