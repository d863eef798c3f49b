// The number proposed for a new card, on a store of 1,000,000 records, on SQLite and on the
// PostgreSQL test server of tools/pgtest.sh (STATION_PGTEST_*): median and spread of
// RecordDatabase::nextCardNumber. Run on demand: bench_cardnumber [rows] [runs]

#include "samples.h"
#include "storefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>

namespace {

// Used when the command line gives no row count or no run count.
constexpr int kDefaultRows = 1000000;
constexpr int kDefaultRuns = 200;
// Calls made before the figures start; their proposals are still compared with the expected one.
constexpr int kWarmUpRuns = 5;

// Row i gets i as its phyId and i / 3 + 1 as its cardId, both in uppercase hex, so a number is
// shared by up to three neighbouring rows. Row 5 has cardId 2, type 18 and operation 3; row 6 has
// cardId 3, type 17 and operation 1. With 1,000,000 rows the highest cardId is 333,334 in decimal.
bool seed(TestStore &fixture, int rows)
{
    {
        // Opened for its tables only, which the insert needs, and closed again at the end of the
        // block.
        std::unique_ptr<RecordDatabase> schema = fixture.open();
        if (!schema)
            return false;
    }
    RawConnection raw(fixture.config());
    // Wallets and authentication cards with numbers 1..rows, a few operations per card.
    const QString columns = QStringLiteral(
        R"(insert into "Record"("phyId","cardId","userName","CardType","money","optType","pararm","optTime",)"
        R"("station","optStamp") )");
    // The blank in "i % 5" and "i % 3" matters: arg() takes a percent sign followed directly by a
    // digit as a place to fill, and would then put the row count there.
    if (fixture.isPostgres()) {
        return raw.exec(columns +
                        QStringLiteral(
                            R"(select upper(to_hex(i)), upper(to_hex(i / 3 + 1)), '张三', )"
                            R"(case when i % 5 = 0 then 18 else 17 end, 5000, 1 + i % 3, '5000', )"
                            R"('2024/3/6 10:15', 'counter-1', 1709691300 + i from generate_series(1, %1) i)")
                            .arg(rows)) &&
               raw.exec(QStringLiteral(R"(analyze "Record")"));
    }
    // arg() applies to the recursive numbers query alone, so the %X of printf reaches SQLite
    // unchanged. One transaction spans the insert, and analyze follows the commit so that the
    // planner knows the table's new size.
    return raw.exec(QStringLiteral("begin")) &&
           raw.exec(
               QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) ")
                   .arg(rows) +
               columns +
               QStringLiteral(R"(select printf('%X', i), printf('%X', i / 3 + 1), '张三', )"
                              R"(case when i % 5 = 0 then 18 else 17 end, 5000, 1 + i % 3, '5000', )"
                              R"('2024/3/6 10:15', 'counter-1', 1709691300 + i from n)")) &&
           raw.exec(QStringLiteral("commit")) && raw.exec(QStringLiteral("analyze"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // Zero, a negative number or text that is not a number becomes 1, so there is at least one row
    // and one timed run.
    const int rows = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : kDefaultRows;
    const int runs = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : kDefaultRuns;
    int failures = 0;
    for (const QString &driver : storeDrivers()) {
        TestStore fixture(driver);
        if (!fixture.isReady()) {
            std::printf("%s: %s\n", qPrintable(driver), qPrintable(fixture.problem()));
            ++failures;
            continue;
        }
        QElapsedTimer seeding;
        seeding.start();
        if (!seed(fixture, rows)) {
            std::printf("%s: cannot seed the store\n", qPrintable(driver));
            ++failures;
            continue;
        }
        std::unique_ptr<RecordDatabase> store = fixture.open();
        // Asked once before the loop. The loop writes nothing to the store, so every later
        // proposal has to be this same number.
        const QByteArray expected = store->nextCardNumber();
        std::printf("%s: %d rows seeded in %.1f s; proposal %s\n", qPrintable(driver), rows,
                    seeding.elapsed() / 1000.0, expected.toHex().constData());
        Samples samples;
        for (int run = 0; run < kWarmUpRuns + runs; ++run) {
            QElapsedTimer timer;
            // Only the call itself lies between start and reading; the comparison comes after it.
            timer.start();
            const QByteArray number = store->nextCardNumber();
            const qint64 ns = timer.nsecsElapsed();
            // A different proposal counts as a failure and sets the exit code, but the loop goes
            // on and the run's time is still taken.
            if (number != expected) {
                std::printf("%s: run %d proposed %s\n", qPrintable(driver), run, number.toHex().constData());
                ++failures;
            }
            // The first five times are dropped, as they may include the filling of caches.
            if (run >= kWarmUpRuns)
                samples.addNs(ns);
        }
        std::printf("%s: card-number proposal on %d rows: %s\n", qPrintable(driver), rows,
                    qPrintable(samples.text()));
    }
    // Nonzero if a store was not ready, could not be seeded or proposed a number other than its
    // first.
    return failures == 0 ? 0 : 1;
}
