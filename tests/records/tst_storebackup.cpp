// The daily copies of an SQLite store: which copies stay, when the pane warns, a copy made while the
// store goes on writing, a broken copy that does not count, and the store thread's schedule.

#include "recordfixtures.h"
#include "recordstore.h"
#include "rununtil.h"
#include "storebackup.h"
#include "storefixture.h"

#include <QDir>
#include <QLockFile>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// "2026-11-30..2026-12-03 2026-10-05": single days and ranges of days.
QList<QDate> daysFrom(const QString &text)
{
    // A single day splits into one part that is both first and last, so the loop runs once. The
    // text "2026-11-30..2026-12-03 2026-10-05" gives five days, in the order written. A range that
    // runs backwards gives none. Words must be valid ISO dates.
    QList<QDate> days;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList ends = word.split(QStringLiteral(".."));
        QDate day = QDate::fromString(ends.first(), Qt::ISODate);
        const QDate last = QDate::fromString(ends.last(), Qt::ISODate);
        for (; day <= last; day = day.addDays(1))
            days << day;
    }
    return days;
}

int modeOf(const QString &path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission bits, so a regular file of mode
    // 0100640 gives 0640. A file that cannot be read about gives -1, which equals no mode.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool touch(const QString &path)
{
    // Makes the missing folders first, so tests can name a backup folder that does not exist yet.
    // The file is left empty, and one already there is cut to nothing.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// rows records in the store, each of a card of its own.
bool fillStore(RecordDatabase &store, int rows)
{
    // One statement makes all the rows, which keeps the 40000 of the slicing test quick. Row 300
    // gets card 0000012C, its number in hex, and 88000300. The series starts at 1 whatever the
    // limit, so rows must be at least 1.
    QSqlQuery query(store.connection());
    query.prepare(QStringLiteral(
        R"(with recursive n(i) as (select 1 union all select i + 1 from n where i < ?) )"
        R"(insert into "Record"("phyId","cardId","userName","CardType","money","optType","pararm","optTime") )"
        R"(select printf('%08X', i), printf('88%06d', i), '张三', 17, 2000, 2, '100', '2026/1/5 09:30' from n)"));
    query.addBindValue(rows);
    return query.exec();
}

// Runs the copy until it reports something other than More, and returns that result, whether it is
// Done or not. betweenSlices gets the number of the slice just finished, from 0, and is not called
// after the last one.
BackupCopy::Progress copyToEnd(BackupCopy &copy, const std::function<void(int)> &betweenSlices = {})
{
    BackupCopy::Progress progress = BackupCopy::Progress::More;
    for (int slice = 0; (progress = copy.run(0)) == BackupCopy::Progress::More; ++slice) {
        if (betweenSlices)
            betweenSlices(slice);
    }
    return progress;
}

} // namespace

// The tests go from the parts to the whole. First come the rules on names and dates, checked with
// empty files; then BackupCopy, verify() and place() on real stores; and last RecordStore, which
// makes the copy by itself and reports it through backupFinished.
class TestStoreBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void copyNamesCarryTheDay_data();
    void copyNamesCarryTheDay();
    void keepsDailyAndMonthlyCopies_data();
    void keepsDailyAndMonthlyCopies();
    void warnsWhenNewestCopyIsOld_data();
    void warnsWhenNewestCopyIsOld();
    void copyIsCheckedAndKeepsMode_data();
    void copyIsCheckedAndKeepsMode();
    void writesDuringTheCopyAreInIt_data();
    void writesDuringTheCopyAreInIt();
    void brokenCopyDoesNotCount_data();
    void brokenCopyDoesNotCount();
    void firstStartOfTheDayCopiesOnce();
    void failedCopyReportsTheNewestGoodOne();
    void runningStationHoldsTheLock();

private:
    // Made anew for every data row, since init() runs before each. Copies left by one row would
    // otherwise change which copy is the newest in the next.
    QScopedPointer<QTemporaryDir> dir;
};

void TestStoreBackup::initTestCase()
{
    // Each insert's line would drown the test's own messages.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

void TestStoreBackup::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestStoreBackup::copyNamesCarryTheDay_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QDate>("day"); // invalid: not a copy

    // Only the file's base name and suffix go into the copy's name, not its folder.
    QTest::newRow("the station's file") << "db/database.db"
                                        << "database-2026-12-17.db" << QDate(2026, 12, 17);
    QTest::newRow("another name") << "/x/store.sqlite"
                                  << "store-2026-01-02.sqlite" << QDate(2026, 1, 2);
    QTest::newRow("an unfinished copy") << "database.db"
                                        << "database-2026-12-17.db.part" << QDate();
    // It has the form of a copy's name, but February has no 30th, so the date check has to turn it
    // down.
    QTest::newRow("no such day") << "database.db"
                                 << "database-2026-02-30.db" << QDate();
    QTest::newRow("another database's copy") << "database.db"
                                             << "other-2026-12-17.db" << QDate();
    QTest::newRow("the database itself") << "database.db"
                                         << "database.db" << QDate();
    QTest::newRow("a replaced file") << "database.db"
                                     << "database.db.replaced-20261217-101500" << QDate();
}

void TestStoreBackup::copyNamesCarryTheDay()
{
    QFETCH(QString, database);
    QFETCH(QString, fileName);
    QFETCH(QDate, day);

    // An empty optional becomes an invalid QDate, so names that are no copies compare equal to the
    // table's QDate().
    const std::optional<QDate> read = StoreBackup::copyDay(database, fileName);
    QCOMPARE(read.value_or(QDate()), day);
    // The other direction: the day read from a name must build that same name again. It makes
    // sense only for real copies.
    if (day.isValid())
        QCOMPARE(StoreBackup::copyName(database, day), fileName);
}

void TestStoreBackup::keepsDailyAndMonthlyCopies_data()
{
    QTest::addColumn<QString>("days");
    QTest::addColumn<QString>("kept");

    QTest::newRow("fewer than 14: all") << "2026-12-01..2026-12-05"
                                        << "2026-12-01..2026-12-05";
    // 23 days of November and 17 of December make 40. The 14 newest start on December 4, and
    // November 30 stays as the last of its month.
    QTest::newRow("40 days: 14 newest and November's last") << "2026-11-08..2026-12-17"
                                                            << "2026-11-30 2026-12-04..2026-12-17";
    // December 2026 is one of the 12 months, and its last copy is already among the daily ones.
    // That leaves January to November, so December 31, 2025 goes.
    QTest::newRow("two years: 14 daily and the last of 12 months")
        << "2025-01-01..2026-12-17"
        << "2026-01-31 2026-02-28 2026-03-31 2026-04-30 2026-05-31 2026-06-30 2026-07-31 2026-08-31 "
           "2026-09-30 2026-10-31 2026-11-30 2026-12-04..2026-12-17";
    // The month's last copy is the last that exists, not the last calendar day: May keeps the 20th
    // and loses the 2nd.
    QTest::newRow("gaps: a month's only copy stays")
        << "2026-03-10 2026-05-02 2026-05-20 2026-12-01..2026-12-20"
        << "2026-03-10 2026-05-20 2026-12-07..2026-12-20";
    // The 14 newest are counted in copies and not back from today, so a station that stood still
    // keeps them however old they are.
    QTest::newRow("a station that stopped for months") << "2025-06-01..2025-06-30"
                                                       << "2025-06-17..2025-06-30";
    QTest::newRow("none") << ""
                          << "";
}

void TestStoreBackup::keepsDailyAndMonthlyCopies()
{
    QFETCH(QString, days);
    QFETCH(QString, kept);

    // The days go in newest first while the expected list is oldest first, so keptDays() has to
    // sort them itself.
    QList<QDate> given = daysFrom(days);
    // The folder lists its files in no particular order.
    std::reverse(given.begin(), given.end());
    QCOMPARE(StoreBackup::keptDays(given), daysFrom(kept));

    // The same rule on the folder itself: the rest of the copies go, other files stay.
    const QString database = dir->filePath(QStringLiteral("db/database.db"));
    const QString folder = dir->filePath(QStringLiteral("db/backup"));
    // qAsConst keeps the loop from detaching the shared list.
    for (const QDate &day : qAsConst(given))
        QVERIFY(touch(QDir(folder).filePath(StoreBackup::copyName(database, day))));
    QVERIFY(touch(QDir(folder).filePath(QStringLiteral("notes.txt"))));
    // copyDays() then reads back what is left, also oldest first, and must agree with keptDays()
    // on the same days.
    StoreBackup::prune(database, folder);
    QCOMPARE(StoreBackup::copyDays(database, folder), daysFrom(kept));
    QVERIFY(QFile::exists(QDir(folder).filePath(QStringLiteral("notes.txt"))));
}

void TestStoreBackup::warnsWhenNewestCopyIsOld_data()
{
    // The table keeps the age apart from the warning, so a wrong result tells whether the counting
    // or the threshold is off.
    QTest::addColumn<QList<int>>("ages"); // days before today of the copies in the folder
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("warning");

    QTest::newRow("today's copy") << QList<int>{0, 1, 5} << 0 << "";
    // Two days is the last age without a warning; the next row, at three, is the first with one.
    QTest::newRow("two days: not yet") << QList<int>{2, 9} << 2 << "";
    QTest::newRow("three days") << QList<int>{3, 4} << 3 << "最近一次数据库备份是3天前.";
    QTest::newRow("a month") << QList<int>{30} << 30 << "最近一次数据库备份是30天前.";
    // No copy gives -1, which is not an age. ageWarning() says nothing for it.
    QTest::newRow("no copy at all") << QList<int>{} << -1 << "";
}

void TestStoreBackup::warnsWhenNewestCopyIsOld()
{
    QFETCH(QList<int>, ages);
    QFETCH(int, days);
    QFETCH(QString, warning);

    const QString database = dir->filePath(QStringLiteral("database.db"));
    // A fixed day keeps the result independent of the clock. An age of 3 becomes
    // database-2026-12-14.db.
    const QDate today(2026, 12, 17);
    for (int age : ages)
        QVERIFY(touch(dir->filePath(StoreBackup::copyName(database, today.addDays(-age)))));
    // Neither an unfinished copy nor one of another file counts.
    QVERIFY(touch(dir->filePath(StoreBackup::copyName(database, today) + QStringLiteral(".part"))));
    // Both this file and the unfinished one carry today's date, so counting either would turn the
    // age into 0.
    QVERIFY(touch(dir->filePath(QStringLiteral("other-2026-12-17.db"))));

    QCOMPARE(StoreBackup::daysSinceNewest(database, dir->path(), today), days);
    // ageWarning() gets the expected age from the table, not the one just computed, so it is
    // tested on its own.
    QCOMPARE(StoreBackup::ageWarning(days), warning);
}

void TestStoreBackup::copyIsCheckedAndKeepsMode_data()
{
    QTest::addColumn<int>("mode");

    // 0600 lets only the owner in, 0660 lets the group write too, and 0640 lets it only read. The
    // copy must follow each of them, so no fixed mode would pass all three rows.
    QTest::newRow("in place") << 0600;
    QTest::newRow("installed") << 0660;
    QTest::newRow("group reads") << 0640;
}

void TestStoreBackup::copyIsCheckedAndKeepsMode()
{
    QFETCH(int, mode);
    OPEN_TEST_STORE(fixture, store, kSqlite);
    QVERIFY(fillStore(*store, 300));
    // Two pending entries join the 300 records, so the counts cover a second table and the
    // reopened copy has an open entry to find.
    QVERIFY(seedStore(*store, {"open B2B2B2B2 - wallet recharge", "unresolved C3C3C3C3 - wallet deduct"}));
    // Set before the copy starts, because the copy takes its mode from the database file.
    QCOMPARE(::chmod(QFile::encodeName(fixture.sqliteFile()).constData(), mode_t(mode)), 0);

    const QString part = dir->filePath(QStringLiteral("backup/database-2026-12-17.db.part"));
    const QString copyFile = dir->filePath(QStringLiteral("backup/database-2026-12-17.db"));
    // The backup folder is not there yet and has to be made along the way. The copy reads through
    // the store's own open connection.
    BackupCopy copy(store->connection(), part);
    QCOMPARE(copyToEnd(copy), BackupCopy::Progress::Done);
    // Never readable by more than the database, even while it is being written.
    QCOMPARE(modeOf(part), mode);
    QCOMPARE(copy.sourceCounts().value(QStringLiteral("Record")), 300);
    QCOMPARE(copy.sourceCounts().value(QStringLiteral("PendingWrite")), 2);

    // With the source's counts at hand, verify() also notices rows that are missing from a file
    // that is otherwise sound.
    const BackupCheck check = StoreBackup::verify(part, &copy.sourceCounts());
    QVERIFY2(check.ok, qPrintable(check.problem));
    QString problem;
    // Runs after verify(), so only a checked file gets the day's name. The .part file is gone
    // afterwards, and the mode has to survive the move.
    QVERIFY2(StoreBackup::place(part, copyFile, fixture.sqliteFile(), &problem), qPrintable(problem));
    QVERIFY(!QFile::exists(part));
    QCOMPARE(modeOf(copyFile), mode);
    // Without expected counts verify() still returns those it found, and they must match the
    // source.
    QCOMPARE(StoreBackup::verify(copyFile).counts, copy.sourceCounts());
    // The copy opens as a store of its own.
    StoreConfig restored;
    restored.sqliteFile = copyFile;
    RecordDatabase reopened(restored, QStringLiteral("reopened"));
    QVERIFY2(reopened.open(), qPrintable(reopened.lastError()));
    QCOMPARE(reopened.recordCount(), 300);
    bool ok = false;
    // ok tells whether the lookup itself worked, apart from whether it found an entry. The call
    // stands on the left of &&, so ok is set before it is read.
    QVERIFY(reopened.openEntryFor(QStringLiteral("B2B2B2B2"), &ok) && ok);
}

void TestStoreBackup::writesDuringTheCopyAreInIt_data()
{
    QTest::addColumn<bool>("ownConnection"); // else another connection, which makes SQLite start over

    QTest::newRow("the store's own connection") << true;
    QTest::newRow("another connection") << false;
}

void TestStoreBackup::writesDuringTheCopyAreInIt()
{
    QFETCH(bool, ownConnection);
    OPEN_TEST_STORE(fixture, store, kSqlite);
    // Enough pages for many slices.
    QVERIFY(fillStore(*store, 40000));
    // A second connection to the same file, used only when ownConnection is false.
    RawConnection other(fixture.config());
    int written = 0;
    const QString part = dir->filePath(QStringLiteral("copy.db.part"));
    BackupCopy copy(store->connection(), part);
    // The lambda runs between slices, while the copy is half done. A QVERIFY that fails inside it
    // leaves only the lambda: the copy goes on, written is not raised, and the count check below
    // fails.
    const BackupCopy::Progress progress = copyToEnd(copy, [&](int slice) {
        // A few writes early on, so that another connection's copy starts over and still ends.
        if (written >= 8)
            return;
        // Each write is a card of its own: slice 3 gives the text "e0000003 93 wallet recharge".
        const OperationRecord record =
            cardRecord(QStringLiteral("%1 9%2 wallet recharge").arg(0xE0000000 + slice, 8, 16).arg(slice));
        if (ownConnection)
            QVERIFY(store->insertRecord(record));
        else
            QVERIFY(other.exec(QStringLiteral(R"(insert into "Record"("phyId","cardId") values(?,?))"),
                               {record.phyId, record.cardId}));
        ++written;
    });
    QCOMPARE(progress, BackupCopy::Progress::Done);
    // Eight writes, at most one after each slice, also prove that the copy really took more than
    // eight slices.
    QCOMPARE(written, 8);
    // 40000 rows from before the copy and 8 written during it. The counts therefore have to
    // include what was written while the copy ran.
    QCOMPARE(copy.sourceCounts().value(QStringLiteral("Record")), 40008);
    const BackupCheck check = StoreBackup::verify(part, &copy.sourceCounts());
    QVERIFY2(check.ok, qPrintable(check.problem));
    // The last write is in the copy, row for row.
    const QVariantList last =
        queryFile(part, QStringLiteral(R"(select "phyId" from "Record" order by "id" desc limit 1)"));
    // The highest id belongs to the row written last, so the copy and the store must name the same
    // card there.
    QCOMPARE(last, queryFile(fixture.sqliteFile(),
                             QStringLiteral(R"(select "phyId" from "Record" order by "id" desc limit 1)")));
}

void TestStoreBackup::brokenCopyDoesNotCount_data()
{
    QTest::addColumn<QString>("damage");
    // Every text contains the empty one, so a row with "" accepts any reason as long as there is
    // one. The exact words there depend on how the damage shows itself.
    QTest::addColumn<QString>("problem"); // a part of the reason

    QTest::newRow("pages overwritten") << "pages"
                                       << "";
    QTest::newRow("cut short") << "truncate"
                               << "";
    QTest::newRow("not a database") << "text"
                                    << "";
    QTest::newRow("missing") << "missing"
                             << "no such file";
    // The file is left alone here; the expected count is raised instead.
    QTest::newRow("a row fewer than the store had") << "counts"
                                                    << "row counts differ";
    QTest::newRow("an empty database") << "empty"
                                       << "no table Record";
}

void TestStoreBackup::brokenCopyDoesNotCount()
{
    QFETCH(QString, damage);
    QFETCH(QString, problem);
    OPEN_TEST_STORE(fixture, store, kSqlite);
    QVERIFY(fillStore(*store, 2000));
    const QString file = dir->filePath(QStringLiteral("copy.db"));
    BackupCopy copy(store->connection(), file);
    QCOMPARE(copyToEnd(copy), BackupCopy::Progress::Done);
    // A copy of the counts, not a reference, because the "counts" case changes it.
    TableCounts expected = copy.sourceCounts();
    // The file passes before it is damaged, so a refusal later on comes from the damage alone.
    QVERIFY(StoreBackup::verify(file, &expected).ok);

    QFile bytes(file);
    if (damage == QLatin1String("pages")) {
        QVERIFY(bytes.open(QIODevice::ReadWrite));
        const qint64 size = bytes.size();
        // Overwrites a quarter of the file from the middle on: of 400 KB, the part from 200 to 300
        // KB. The header and the length stay as they were, so the file still looks like a database
        // until its pages are read.
        QVERIFY(bytes.seek(size / 2));
        QVERIFY(bytes.write(QByteArray(int(size / 4), '\x5A')) > 0);
    } else if (damage == QLatin1String("truncate")) {
        // The start of the file stays intact, but two thirds of the pages it speaks of are gone.
        QVERIFY(bytes.resize(bytes.size() / 3));
    } else if (damage == QLatin1String("text")) {
        QVERIFY(bytes.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(bytes.write(QByteArray(8192, 'x')) > 0);
    } else if (damage == QLatin1String("missing")) {
        QVERIFY(bytes.remove());
    } else if (damage == QLatin1String("counts")) {
        // The file holds 2000 records and is now expected to hold 2001.
        expected[QStringLiteral("Record")] += 1;
    } else if (damage == QLatin1String("empty")) {
        // SQLite opens a file of no bytes as a valid database without tables, so only the look for
        // the tables can turn it down.
        QVERIFY(bytes.remove());
        QVERIFY(touch(file));
    }
    // Writes the buffered bytes out before verify() opens the file by name. In the cases that
    // never opened it this does nothing.
    bytes.close();

    const BackupCheck check = StoreBackup::verify(file, &expected);
    QVERIFY(!check.ok);
    // A refusal must always give a reason, even where the table does not say which.
    QVERIFY2(!check.problem.isEmpty() && check.problem.contains(problem), qPrintable(check.problem));
}

void TestStoreBackup::firstStartOfTheDayCopiesOnce()
{
    TestStore fixture(kSqlite);
    QVERIFY(fixture.isReady());
    StoreConfig config = fixture.config();
    // A folder that does not exist yet, so the first copy has to create it.
    config.backupFolder = dir->filePath(QStringLiteral("stick"));
    {
        std::unique_ptr<RecordDatabase> seeded = fixture.open();
        // The inner scope closes this connection before the RecordStore below opens the same file.
        QVERIFY(seeded && fillStore(*seeded, 50));
    }
    const QString today =
        QDir(config.backupFolder).filePath(StoreBackup::copyName(config.sqliteFile, QDate::currentDate()));
    {
        RecordStore store(config);
        QSignalSpy finished(&store, &RecordStore::backupFinished);
        // The copy is not asked for: starting the store is enough. wait() runs the event loop
        // until the signal comes, or gives up after 20 seconds.
        QVERIFY(finished.wait(20000));
        const BackupReport report = finished.first().first().value<BackupReport>();
        QVERIFY2(report.copied, qPrintable(report.problem));
        QCOMPARE(report.file, today);
        QCOMPARE(report.daysSinceNewest, 0);
        QCOMPARE(report.counts.value(QStringLiteral("Record")), 50);
    }
    QVERIFY(StoreBackup::verify(today).ok);
    // Remembered so that a copy written again under the same name would show up as a newer time.
    const QDateTime made = QFileInfo(today).lastModified();

    // The second start of the day finds the copy and makes none.
    RecordStore again(config);
    QSignalSpy finished(&again, &RecordStore::backupFinished);
    QVERIFY(finished.wait(20000));
    const BackupReport report = finished.first().first().value<BackupReport>();
    // Neither copied nor failed is a third outcome, meaning there was nothing to do. The signal
    // comes all the same, so a listener still learns the age of the newest copy.
    QVERIFY(!report.copied && !report.failed);
    QCOMPARE(report.daysSinceNewest, 0);
    QCOMPARE(QFileInfo(today).lastModified(), made);
    // The day's copy is the only file, so no .part file was left behind by either start.
    QCOMPARE(QDir(config.backupFolder).entryList(QDir::Files), QStringList{QFileInfo(today).fileName()});
}

// An empty file named for five days ago stands for the last good copy, as the age is taken from
// the name. The folder in the way of today's .part file has a folder inside it, so it cannot be
// removed as an empty one either.
void TestStoreBackup::failedCopyReportsTheNewestGoodOne()
{
    TestStore fixture(kSqlite);
    QVERIFY(fixture.isReady());
    StoreConfig config = fixture.config();
    config.backupFolder = dir->filePath(QStringLiteral("backup"));
    const QDate today = QDate::currentDate();
    QVERIFY(touch(
        QDir(config.backupFolder).filePath(StoreBackup::copyName(config.sqliteFile, today.addDays(-5)))));
    // Today's copy cannot be written: its name is taken by a folder.
    QVERIFY(QDir().mkpath(
        QDir(config.backupFolder)
            .filePath(StoreBackup::copyName(config.sqliteFile, today) + QStringLiteral(".part/x"))));

    RecordStore store(config);
    QSignalSpy finished(&store, &RecordStore::backupFinished);
    QVERIFY(finished.wait(20000));
    const BackupReport report = finished.first().first().value<BackupReport>();
    // failed and copied are set apart from each other, and a failure must come with its reason.
    QVERIFY(report.failed && !report.copied);
    QVERIFY(!report.problem.isEmpty());
    // The failed attempt does not count as a copy of today, so the age stays at 5 and the warning
    // is due.
    QCOMPARE(report.daysSinceNewest, 5);
    QCOMPARE(StoreBackup::ageWarning(report.daysSinceNewest), QStringLiteral("最近一次数据库备份是5天前."));
    // The store goes on all the same.
    QVERIFY(runUntil([&] { return store.isReady(); }, 10000));
}

void TestStoreBackup::runningStationHoldsTheLock()
{
    TestStore fixture(kSqlite);
    QVERIFY(fixture.isReady());
    const QString lockFile = StoreBackup::lockFileFor(fixture.sqliteFile());
    {
        // The lock is tried right after construction, without waiting for isReady(), so the
        // constructor must already hold it when it returns.
        RecordStore store(fixture.config());
        QLockFile restore(lockFile);
        // With 0 a lock never goes stale by its age. QLockFile otherwise takes one over after 30
        // seconds, and a station runs far longer than that.
        restore.setStaleLockTime(0);
        // A timeout of 0 makes a single try and does not wait for the lock.
        QVERIFY(!restore.tryLock(0));
    }
    // The store is gone at the end of the scope above, and the lock with it, so a restore can now
    // take it at the first try.
    QLockFile restore(lockFile);
    restore.setStaleLockTime(0);
    QVERIFY(restore.tryLock(0));
}

QTEST_GUILESS_MAIN(TestStoreBackup)
#include "tst_storebackup.moc"
