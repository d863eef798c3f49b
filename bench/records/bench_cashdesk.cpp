// The cash desk's search over a store of 1,000,000 records narrowed to one day: the listing, the
// totals and the daily net amounts, as the desk runs them on the store thread, beside the same
// statements in the sqlite3 command-line tool on the same file. Prints the median and the spread.
//
//     bench_cashdesk [rounds]

#include "samples.h"
#include "optstamp.h"
#include "recorddatabase.h"
#include "recorddialog.h"
#include "recordstore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>

namespace {

// At 86 seconds apart, 1,000,000 records span 995 whole days and some hours, with 1004 or 1005
// records on an ordinary day.
constexpr int kRecords = 1000000;
constexpr int kSecondsApart = 86; // about 1000 records a day over about 1000 days
// Timed rounds when the command line names none; one more, untimed, goes before them.
constexpr int kDefaultRounds = 11;

// One statement fills the store: a counter's mix of operations, three counters, three accounts.
const char kSeed[] = R"(with recursive n(i) as (select 1 union all select i + 1 from n where i < ?)
insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum","usePaswd",
"paswd","optType","pararm","optTime","station","account","optStamp")
select printf('%08X', i % 50000), printf('88%06d', i % 50000), '张三', 17, 10000 + i % 5000, '', '13800138000',
'', 0, '', case i % 10 when 0 then 1 when 1 then 3 when 2 then 6 when 3 then 4 else 2 end,
case i % 10 when 0 then '2000' when 1 then '-500' when 2 then '' when 3 then '' else cast(100 + i % 900 as text) end,
strftime('%Y/%m/%d %H:%M', ? + i * ?, 'unixepoch', 'localtime'),
case i % 3 when 0 then '一号柜台' when 1 then '二号柜台' else '三号柜台' end,
case i % 4 when 0 then 'root' when 1 then 'admin' else 'guest' end, ? + i * ? from n)";

// The statements the desk runs for choice, with its values written in, as a person would type them.
QString sqliteScript(const DeskChoice &choice)
{
    // The range includes its start and excludes its end, so a record stamped at the next midnight
    // belongs to the next day. Both stamps must be set in the filter, since they are read without
    // a check.
    const QString range = QStringLiteral(R"("optStamp" >= %1 and "optStamp" < %2)")
                              .arg(*choice.filter.fromStamp)
                              .arg(*choice.filter.toStamp);
    // A blank amount becomes null, which sum() skips: '-500' counts as -500, while '' adds
    // nothing.
    const QString amount = QStringLiteral(R"(cast(nullif(trim("pararm"), '') as bigint))");
    // Five statements, each timed by the tool, and sqliteRun relies on that count. The last one
    // sums operations 2 and 3 for all card types but operation 1 only for CardType 17, grouped in
    // steps of 900 seconds. Both texts go in with a single arg() call, which puts them at every %1
    // and %2.
    return QStringLiteral(
               ".timer on\n"
               "select count(*) from \"Record\";\n"
               "select count(*) from \"Record\" where %1;\n"
               "select * from \"Record\" where %1 order by \"optStamp\" desc, \"id\" desc limit 10000;\n"
               "select cast(\"optType\" as integer), cast(\"CardType\" as integer), count(*), sum(%2), "
               "sum(\"money\") from \"Record\" where %1 group by cast(\"optType\" as integer), "
               "cast(\"CardType\" as integer);\n"
               "select \"optStamp\" / 900, sum(%2) from \"Record\" where %1 and "
               "(cast(\"optType\" as integer) in (2, 3) or (cast(\"optType\" as integer) = 1 and "
               "cast(\"CardType\" as integer) = 17)) group by 1;\n")
        .arg(range, amount);
}

// The sum of the statements' own times as the tool reports them ("Run Time: real 0.012 ...").
double sqliteRun(const QString &sqlite, const QString &file, const QString &script, int *rows)
{
    // The script goes in through standard input. Closing that channel gives the tool its end of
    // input, without which it would wait for more and run into the time-out. A time-out returns -1
    // and leaves rows untouched.
    QProcess process;
    process.start(sqlite, {file});
    process.write(script.toUtf8());
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return -1;
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    // The multiline option lets ^ match at the start of each output line, not only at the start of
    // the whole text.
    static const QRegularExpression timer(QStringLiteral("^Run Time: real ([0-9.]+)"),
                                          QRegularExpression::MultilineOption);
    // The tool reports seconds, summed here and returned as milliseconds. The number of timer
    // lines is subtracted from all lines, so rows counts only what the statements printed.
    double seconds = 0;
    int statements = 0;
    for (auto it = timer.globalMatch(output); it.hasNext(); ++statements)
        seconds += it.next().captured(1).toDouble();
    *rows = output.count(QLatin1Char('\n')) - statements;
    // Any number of timings other than five means that the script did not run as written, and the
    // sum would not be comparable.
    return statements == 5 ? 1000 * seconds : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Debug and information messages are dropped to keep them out of the table; warnings and
    // errors go to standard error.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultRounds;
    // Looked up before the costly seeding, as the comparison cannot be made without the tool.
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty()) {
        std::fprintf(stderr, "the sqlite3 command-line tool is needed (Debian package sqlite3)\n");
        return 1;
    }
    // Declared before the store, so the folder is removed only after the store has been destroyed.
    QTemporaryDir dir;
    StoreConfig config;
    config.sqliteFile = dir.filePath(QStringLiteral("db/database.db"));
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDate lastDay = QDate::currentDate();
    // Whole division gives 1004 records a day and so a start 996 days back at local midnight. The
    // last record falls a little over 995 days after that, so the records end before today.
    const qint64 start =
        QDateTime(lastDay.addDays(-kRecords / (86400 / kSecondsApart)), QTime(0, 0), zone).toSecsSinceEpoch();
    {
        // This connection lives only in the block, so it is closed before the record store opens
        // the same file.
        RecordDatabase db(config, QStringLiteral("bench-seed"));
        QElapsedTimer seeding;
        seeding.start();
        if (!db.open()) {
            std::fprintf(stderr, "cannot make the store: %s\n", qPrintable(db.lastError()));
            return 1;
        }
        QSqlQuery query(db.connection());
        if (!query.prepare(QString::fromUtf8(kSeed))) {
            std::fprintf(stderr, "cannot make the store: %s %s\n", qPrintable(db.lastError()),
                         qPrintable(query.lastError().text()));
            return 1;
        }
        // The order follows the question marks in kSeed: the number of records, then start and
        // step for the written time, then the same pair for the stamp. Both columns thus name the
        // same moment.
        for (const qint64 value :
             {qint64(kRecords), start, qint64(kSecondsApart), start, qint64(kSecondsApart)})
            query.addBindValue(value);
        if (!query.exec()) {
            std::fprintf(stderr, "cannot seed the store: %s\n", qPrintable(query.lastError().text()));
            return 1;
        }
        std::printf("%d records over %lld days made in %.1f s\n", kRecords,
                    (qint64(kRecords) * kSecondsApart) / 86400, seeding.elapsed() / 1000.0);
    }

    // A day in the middle of the range.
    DeskChoice choice;
    choice.zone = zone;
    // Day 500 of about 995 has records on both sides, so the range has to cut at both ends.
    choice.firstDay = choice.lastDay = QDateTime::fromSecsSinceEpoch(start, zone).date().addDays(500);
    const std::optional<StampRange> range = dayRangeStamps(choice.firstDay, choice.lastDay, zone);
    choice.filter.fromStamp = range->from;
    choice.filter.toStamp = range->to;

    RecordStore store(config);
    Samples desk;
    Samples tool;
    DeskPage page;
    int toolRows = 0;
    const QString script = sqliteScript(choice);
    // One round of each untimed first: both read the file into the same page cache.
    for (int round = -1; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // The choice is captured by value, since the function runs on the store's thread. The main
        // thread blocks until the page is there, so the time includes the way to that thread and
        // back.
        QFuture<DeskPage> future = store.run<DeskPage>(
            [choice](RecordDatabase &db) { return queryDeskPage(db, choice, RecordDialog::kMaxListed); },
            DeskPage());
        future.waitForFinished();
        const double deskMs = timer.nsecsElapsed() / 1e6;
        page = future.result();
        // Runs after the desk's time is taken. The start of the process is not counted, as only
        // the tool's own timings are summed.
        const double toolMs = sqliteRun(sqlite, config.sqliteFile, script, &toolRows);
        // One failed side ends the whole run, since medians over unequal rounds could not be
        // compared.
        if (!page.ok || toolMs < 0) {
            std::fprintf(stderr, "a round failed (desk %s, sqlite3 %s)\n", page.ok ? "ok" : "failed",
                         toolMs < 0 ? "failed" : "ok");
            return 1;
        }
        // Round -1 is the untimed one.
        if (round >= 0) {
            desk.add(deskMs);
            tool.add(toolMs);
        }
    }
    // These numbers come from the last round's page.
    std::printf("one day (%s): %d records listed of %d, %lld in the totals, net %s\n",
                qPrintable(choice.firstDay.toString(Qt::ISODate)), page.rows.size(), page.matching,
                page.totals.rowCount, qPrintable(formatAmount(page.totals.netAmount)));
    std::printf("\n%-44s %10s %10s %10s\n", "filter to one day, list, total, daily net", "median ms",
                "min ms", "max ms");
    // Quantile 0 is the smallest sample and quantile 1 the largest.
    std::printf("%-44s %10.2f %10.2f %10.2f\n", "cash desk (store thread, from the GUI thread)", desk.median(),
                desk.quantile(0), desk.quantile(1));
    std::printf("%-44s %10.2f %10.2f %10.2f\n", "sqlite3 command line (its .timer, summed)", tool.median(),
                tool.quantile(0), tool.quantile(1));
    // The target is only printed; a higher ratio does not change the exit code.
    std::printf("%-44s %10.2f\n", "ratio of the medians (target: at most 2)", desk.median() / tool.median());
    std::printf("%d rounds; sqlite3 printed %d lines\n", rounds, toolRows);
    return 0;
}
