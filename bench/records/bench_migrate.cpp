// stationdb migrate on a shared PostgreSQL store of the cash desk's version (schema 4) holding
// 1,000,000 records, while a counter keeps writing: how long the migration takes, and how long the
// counter's writes wait meanwhile (each under the station's 5 s statement time-out). A server of
// its own, started by tools/pgtest.sh.
// Run on demand: bench_migrate [records]   (figures are printed, nothing is asserted)

#include "dedicatedserver.h"
#include "samples.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {

constexpr int kDefaultRecords = 1000000;
constexpr int kCashDeskVersion = 4;
constexpr int kWritePauseMs = 50;

bool seed(const TestStore &fixture, int records)
{
    if (!buildOldStore(fixture, kCashDeskVersion))
        return false;
    RawConnection owner(fixture.ownerConfig());
    return owner.exec(
               QStringLiteral(
                   R"(insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone",)"
                   R"("idNum","usePaswd","optType","pararm","optTime","station","account","optStamp") )"
                   R"(select 'A1B2C3D4', '880' || i, '张三', 17, 12345, '2024/3/5 09:07', '13800138000', )"
                   R"('110101199003071234', 1, 2, case when i % 1000 = 0 then '12.5' else '5000' end, )"
                   R"('2024/3/6 10:15', 'counter-1', 'admin', 1709691300 + i from generate_series(1, %1) i)")
                   .arg(records)) &&
           owner.exec(QStringLiteral(R"(analyze "Record")"));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const int records = argc > 1 ? QByteArray(argv[1]).toInt() : kDefaultRecords;

    DedicatedServer server;
    QString problem;
    if (!server.start(&problem)) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    TestStore fixture(kPostgres, server.testServer(), TestStore::Empty);
    QElapsedTimer seeding;
    seeding.start();
    if (!fixture.isReady() || !seed(fixture, records)) {
        std::fprintf(stderr, "cannot seed the store: %s\n", qPrintable(fixture.problem()));
        return 1;
    }
    std::printf("seeded %d records of schema %d in %.1f s\n", records, kCashDeskVersion,
                seeding.elapsed() / 1000.0);

    // The counter writes as it did before the upgrade: a role that may write every table.
    std::atomic<bool> migrating{true};
    Samples waits;
    int failed = 0;
    QThread *counter = QThread::create([&] {
        RawConnection station(fixture.config());
        station.exec(QStringLiteral("set statement_timeout = 5000"));
        while (migrating) {
            QElapsedTimer write;
            write.start();
            const bool done =
                station.exec(QStringLiteral(R"(insert into "Record"("phyId","cardId","pararm","optTime") )"
                                            R"(values('B1B2C3D4', '990', '100', '2026/1/5 09:30'))"));
            waits.addNs(write.nsecsElapsed());
            if (!done)
                ++failed;
            QThread::msleep(kWritePauseMs);
        }
    });
    counter->start();
    QThread::msleep(200);

    QElapsedTimer migration;
    migration.start();
    std::unique_ptr<RecordDatabase> owner = fixture.openAsOwner();
    const double seconds = migration.elapsed() / 1000.0;
    migrating = false;
    counter->wait();
    delete counter;
    if (!owner) {
        std::fprintf(stderr, "migrate failed: %s\n", qPrintable(fixture.problem()));
        return 1;
    }
    const RecordDatabase::MigrateReport &report = owner->migrateReport();
    std::printf("stationdb migrate %d -> %d on %d records: %.1f s (%lld amounts not whole)\n", report.from,
                report.to, records, seconds, report.oddAmounts.count);
    std::printf("a counter's write meanwhile (%d failed): %s\n", failed, qPrintable(waits.text()));
    return 0;
}
