// The store's time for the check of an issued card read, on a store of 1,000,000 records and
// 10,000,000 sightings, on SQLite and on the PostgreSQL test server of tools/pgtest.sh
// (STATION_PGTEST_*): median and spread of CardCheck::check, which appends a sighting each time.
// Run on demand: bench_cardcheck [rows] [sightings] [runs]

#include "cardcheck.h"
#include "samples.h"
#include "storefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <cstdio>

namespace {

// The three defaults stand in for the command-line arguments rows, sightings and runs, in that
// order. With them 1,000,000 rows make 100,000 cards, and each card is seen 100 times.
constexpr int kDefaultRows = 1000000;
constexpr int kDefaultSightings = 10000000;
constexpr int kDefaultRuns = 200;
// Runs before the figures start. They append their sightings like the others, but their times are
// dropped.
constexpr int kWarmUpRuns = 5;
// Operations per card: its issue and a few recharges.
constexpr int kRowsPerCard = 10;

// Cards 1..cards: the first row of each is its issue (ids 1..cards in an empty table), the rest
// recharges; every card seen sightings / cards times, each sighting naming its issue row.
bool seed(TestStore &fixture, int rows, int sightings)
{
    {
        // Opening the store as owner comes first because the inserts below need its tables. The
        // block destroys this connection before the raw one opens.
        std::unique_ptr<RecordDatabase> schema = fixture.openAsOwner();
        if (!schema)
            return false;
    }
    // At least one card, as the count is a divisor in the statements below. It must agree with the
    // count main computes, or the reads would ask for cards that were not seeded.
    const int cards = qMax(1, rows / kRowsPerCard);
    RawConnection raw(fixture.ownerConfig());
    const QString record = QStringLiteral(
        R"(insert into "Record"("phyId","cardId","userName","CardType","money","optType","pararm","optTime",)"
        R"("station","optStamp") )");
    const QString sighting = QStringLiteral(
        R"(insert into "CardSighting"("sightingKey","phyId","cardId","CardType","balance","cardStatus",)"
        R"("lastPileNumber","lastChargeTime","station","account","stamp","issueId","ledgerId") )");
    // Number i belongs to card (i - 1) mod cards + 1, written as uppercase hex without padding.
    // With 100,000 cards, row 100,000 is the issue of card 186A0 and row 100,001 is a recharge of
    // card 1. The modulus sign is doubled while arg() fills in %1 and %2, and halved afterwards.
    if (fixture.isPostgres()) {
        return raw.exec(record +
                        QStringLiteral(R"(select upper(to_hex((i - 1) %% %2 + 1)), '', '张三', 17, 5000, )"
                                       R"(case when i <= %2 then 1 else 2 end, '5000', '2024/3/6 10:15', )"
                                       R"('counter-1', 1709691300 + i from generate_series(1, %1) i)")
                            .arg(rows)
                            .arg(cards)
                            .replace(QStringLiteral("%%"), QStringLiteral("%"))) &&
               raw.exec(
                   sighting +
                   QStringLiteral(R"(select 'k' || i, upper(to_hex((i - 1) %% %2 + 1)), '', 17, 4000, 0, )"
                                  R"('', 1000 + i / %2, 'counter-1', 'admin', 1709691300 + i, )"
                                  R"((i - 1) %% %2 + 1, (i - 1) %% %2 + 1 from generate_series(1, %1) i)")
                       .arg(sightings)
                       .arg(cards)
                       .replace(QStringLiteral("%%"), QStringLiteral("%"))) &&
               raw.exec(QStringLiteral("analyze"));
    }
    // SQLite gets its numbers from a recursive query where PostgreSQL has generate_series. The
    // text keeps its %1 so that each insert can set its own upper limit.
    const QString numbers =
        QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) ");
    // Both inserts run in one transaction, and the && chain stops at the first statement that
    // fails. Each arg() binds only to the literal before it, so %1 is the row limit in the numbers
    // part and the card count in the select part. The closing analyze gives the planner statistics
    // on the filled tables.
    return raw.exec(QStringLiteral("begin")) &&
           raw.exec(numbers.arg(rows) + record +
                    QStringLiteral(R"(select printf('%X', (i - 1) % %1 + 1), '', '张三', 17, 5000, )"
                                   R"(case when i <= %1 then 1 else 2 end, '5000', '2024/3/6 10:15', )"
                                   R"('counter-1', 1709691300 + i from n)")
                        .arg(cards)) &&
           raw.exec(
               numbers.arg(sightings) + sighting +
               QStringLiteral(R"(select 'k' || i, printf('%X', (i - 1) % %1 + 1), '', 17, 4000, 0, '', )"
                              R"(1000 + i / %1, 'counter-1', 'admin', 1709691300 + i, (i - 1) % %1 + 1, )"
                              R"((i - 1) % %1 + 1 from n)")
                   .arg(cards)) &&
           raw.exec(QStringLiteral("commit")) && raw.exec(QStringLiteral("analyze"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Debug and info lines of the default category would mix with the printed figures; warnings
    // still come through.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    // An argument that is not a number reads as 0 and is raised to the minimum. Ten rows are the
    // least that make one card, which keeps the random choice of a card below within 1..cards.
    const int rows = argc > 1 ? qMax(kRowsPerCard, QByteArray(argv[1]).toInt()) : kDefaultRows;
    const int sightings = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : kDefaultSightings;
    const int runs = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : kDefaultRuns;
    const int cards = rows / kRowsPerCard;
    int failures = 0;
    // Each driver is measured on its own. A failure is counted and the loop goes on, so one store
    // that is not available does not hide the figures of the other.
    for (const QString &driver : storeDrivers()) {
        TestStore fixture(driver);
        if (!fixture.isReady()) {
            std::printf("%s: %s\n", qPrintable(driver), qPrintable(fixture.problem()));
            ++failures;
            continue;
        }
        QElapsedTimer seeding;
        seeding.start();
        if (!seed(fixture, rows, sightings)) {
            std::printf("%s: cannot seed the store\n", qPrintable(driver));
            ++failures;
            continue;
        }
        std::printf("%s: %d rows, %d sightings of %d cards seeded in %.1f s\n", qPrintable(driver), rows,
                    sightings, cards, seeding.elapsed() / 1000.0);
        // Flushed so that the seeding line shows before the timed runs, even when the output goes
        // to a pipe or a file.
        std::fflush(stdout);
        std::unique_ptr<RecordDatabase> store = fixture.open();
        if (!store) {
            std::printf("%s: %s\n", qPrintable(driver), qPrintable(fixture.problem()));
            ++failures;
            continue;
        }
        // Declared after the store, so it is destroyed before the connection it was given.
        CardCheck check(store->storeConnection());
        Samples samples;
        int flagged = 0;
        for (int run = 0; run < kWarmUpRuns + runs; ++run) {
            CardSighting read;
            // bounded() yields 0..cards - 1, so the added 1 gives a seeded card number.
            const int card = 1 + int(QRandomGenerator::global()->bounded(quint32(cards)));
            // Must be spelled as the seed spells it: card 255 is FF in both, without leading
            // zeros.
            read.phyId = QString::number(card, 16).toUpper();
            read.cardType = WalletCard;
            read.balance = 4000;
            // Later than the seeded charge times, which with the default sizes run from 1000 to
            // 1100. The balance above equals the seeded 4000.
            read.lastChargeTime = 2000000;
            read.station = QStringLiteral("counter-1");
            read.account = QStringLiteral("admin");
            read.stamp = 1709691300;
            // Started only when the read is filled in, so that the figure holds the check alone.
            QElapsedTimer timer;
            timer.start();
            const CardCheckResult result = check.check(read);
            const qint64 ns = timer.nsecsElapsed();
            // A failed check ends the runs on this store; the next driver still gets its turn.
            if (result.outcome == CardCheckResult::Outcome::Failed) {
                std::printf("%s: check failed: %s\n", qPrintable(driver), qPrintable(store->lastError()));
                ++failures;
                break;
            }
            // Warm-up runs count here too, so with the defaults the number can reach 205 beside
            // 200 timed runs.
            flagged += result.flagged() ? 1 : 0;
            if (run >= kWarmUpRuns)
                samples.addNs(ns);
        }
        std::printf("%s: the check's store time: %s; %d flagged\n", qPrintable(driver),
                    qPrintable(samples.text()), flagged);
        std::fflush(stdout);
    }
    // The exit code is 1 as soon as one driver failed at some step, even if the other printed its
    // figures.
    return failures == 0 ? 0 : 1;
}
