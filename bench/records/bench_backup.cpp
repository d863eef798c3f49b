// The station's daily copy of a 1,000,000-row SQLite store, made on the store thread while a counter
// writes every 20 ms, beside `sqlite3 database.db ".backup copy.db"` on the same file in the same run.
// Prints the median and the spread of each, and the longest a write waited for the store thread.
//
//     bench_backup [rounds] [rows]

#include "recorddatabase.h"
#include "recordstore.h"
#include "samples.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kDefaultRounds = 5;
constexpr int kDefaultRows = 1000000;
constexpr int kWriteEveryMs = 20;
// Ten minutes, applied separately to each sqlite3 run and to each station round.
constexpr int kRoundTimeoutMs = 10 * 60 * 1000;

// The recursive query counts from 1 to the bound row number. Taking i modulo 50000 spreads the
// rows over 50,000 cards, 20 rows each at 1,000,000 rows. optTime and optStamp come from the same
// second, 86 seconds further on for each row, so the two columns agree.
const char kSeed[] = R"(with recursive n(i) as (select 1 union all select i + 1 from n where i < ?)
insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum","usePaswd",
"paswd","optType","pararm","optTime","station","account","optStamp")
select printf('%08X', i % 50000), printf('88%06d', i % 50000), '张三', 17, 10000 + i % 5000, '', '13800138000',
'', 0, '', 2, cast(100 + i % 900 as text), strftime('%Y/%m/%d %H:%M', 1700000000 + i * 86, 'unixepoch'),
'一号柜台', 'admin', 1700000000 + i * 86 from n)";

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    // Output to a pipe or file is buffered in blocks; flushing shows each line while the long run
    // goes on.
    std::fflush(stdout);
}

bool seed(const QString &file, int rows)
{
    StoreConfig config;
    config.sqliteFile = file;
    RecordDatabase store(config, QStringLiteral("seed"));
    if (!store.open()) {
        print(store.lastError());
        return false;
    }
    QSqlQuery query(store.connection());
    query.prepare(QString::fromUtf8(kSeed));
    query.addBindValue(rows);
    // A single insert statement is a single SQLite transaction, so the rows are committed once
    // rather than one by one, and a failure leaves none behind.
    if (!query.exec()) {
        print(query.lastError().text());
        return false;
    }
    return true;
}

struct Round
{
    BackupReport report;
    // Runs from just after the store is constructed to backupFinished, so it covers more than the
    // copy time in report.
    qint64 untilCheckedMs = 0;
    double longestWaitMs = 0;
    int writes = 0;
};

// One start of the station on file: its daily copy, with a write every 20 ms until the copy counts.
bool stationRound(const StoreConfig &config, Round *round)
{
    RecordStore store(config);
    QEventLoop loop;
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    // The loop is the context object: the handler runs in this thread, so it can set these locals
    // without a lock, and the connection ends with the loop.
    QObject::connect(&store, &RecordStore::backupFinished, &loop, [&](const BackupReport &report) {
        round->report = report;
        round->untilCheckedMs = clock.elapsed();
        finished = true;
        loop.quit();
    });
    QTimer writer;
    int serial = 0;
    QObject::connect(&writer, &QTimer::timeout, &loop, [&] {
        // Ticks before the store is ready post nothing, so they do not count as waiting writes.
        if (!store.isReady())
            return;
        // Shared, because the task runs on the store thread after this tick's handler has
        // returned.
        auto posted = std::make_shared<QElapsedTimer>();
        posted->start();
        OperationRecord record;
        // Gives B0000000, B0000001 and so on, apart from the seeded numbers, which end at 0000C34F
        // (49999).
        record.phyId = QStringLiteral("%1").arg(0xB0000000 + serial++, 8, 16, QLatin1Char('0')).toUpper();
        record.cardId = QStringLiteral("77");
        record.optType = 2;
        record.pararm = QStringLiteral("100");
        whenDone<double>(&loop,
                         store.run<double>(
                             [posted, record](RecordDatabase &db) {
                                 // Taken before the insert, so it measures the time spent queued
                                 // behind other work, such as a slice of the copy, and not the
                                 // insert itself.
                                 const double waited = posted->nsecsElapsed() / 1e6;
                                 db.insertRecord(record);
                                 return waited;
                             },
                             -1.0),
                         [round](const double &waited) {
                             // The maximum starts at 0, so the fallback of -1.0 cannot change it.
                             round->longestWaitMs = qMax(round->longestWaitMs, waited);
                             ++round->writes;
                         });
    });
    writer.start(kWriteEveryMs);
    QTimer::singleShot(kRoundTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    writer.stop();
    // After a timeout finished is still false; a copy that ended without success has finished set
    // but report.copied false.
    return finished && round->report.copied;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1; the defaults apply only when the
    // argument is absent.
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : kDefaultRounds;
    const int rows = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : kDefaultRows;
    // Looked up before seeding, so a missing tool is reported at once and not after a long insert.
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        print(QStringLiteral("the sqlite3 command-line tool is missing (package sqlite3)"));
        return 1;
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("db/database.db"));
    QElapsedTimer clock;
    clock.start();
    if (!seed(file, rows))
        return 1;
    print(QStringLiteral("store of %1 rows (%2 MB) made in %3 s")
              .arg(rows)
              .arg(QFileInfo(file).size() / 1e6, 0, 'f', 1)
              .arg(clock.elapsed() / 1000.0, 0, 'f', 1));

    // Each series gets one value per round. For longestWait the printed median is therefore that
    // of the rounds' worst waits, and its max is the worst of the whole run.
    Samples shell;
    Samples copy;
    Samples checked;
    Samples longestSlice;
    Samples longestWait;
    int writes = 0;
    for (int i = 0; i < rounds; ++i) {
        const QString shellCopy = dir.filePath(QStringLiteral("shell.db"));
        // Removed before the clock restarts, so every round writes a new file and the deletion is
        // not timed.
        QFile::remove(shellCopy);
        QProcess process;
        clock.restart();
        // No shell is involved; the single quotes are for sqlite3's own command parser and keep a
        // path with spaces in one piece. The time includes starting the process.
        process.start(sqlite3, {file, QStringLiteral(".backup '%1'").arg(shellCopy)});
        if (!process.waitForFinished(kRoundTimeoutMs) || process.exitCode() != 0) {
            print(QStringLiteral("sqlite3 .backup failed: %1")
                      .arg(QString::fromLocal8Bit(process.readAllStandardError())));
            return 1;
        }
        shell.add(clock.elapsed());

        StoreConfig config;
        config.sqliteFile = file;
        // A folder of its own for each round, so the station finds no copy from an earlier round
        // there.
        config.backupFolder = dir.filePath(QStringLiteral("backup-%1").arg(i));
        Round round;
        if (!stationRound(config, &round)) {
            print(QStringLiteral("the station's copy failed: %1").arg(round.report.problem));
            return 1;
        }
        copy.add(round.report.copyMs);
        checked.add(round.untilCheckedMs);
        longestSlice.add(round.report.longestSliceMs);
        longestWait.add(round.longestWaitMs);
        writes += round.writes;
        // Frees the space before the next round, so the copies do not pile up in the temporary
        // folder.
        QDir(config.backupFolder).removeRecursively();
    }
    print(QStringLiteral("sqlite3 .backup:                 %1").arg(shell.text()));
    print(QStringLiteral("station's copy (store thread):   %1").arg(copy.text()));
    // Medians keep one slow round from deciding the result: 3000 ms against 2400 ms prints 1.25.
    print(QStringLiteral("  ratio of medians:              %1 x (goal <= 1.5)")
              .arg(copy.median() / shell.median(), 0, 'f', 2));
    print(QStringLiteral("station's copy and its check:    %1").arg(checked.text()));
    print(QStringLiteral("longest hold of the store:       %1").arg(longestSlice.text()));
    print(QStringLiteral("longest wait of a write:         %1 (goal <= 100 ms; %2 writes in all)")
              .arg(longestWait.text())
              .arg(writes));
    return 0;
}
