/*
 * Makes a dated copy of the SQLite file while the store stays in use, and thins out older copies.
 * BackupSchedule starts a BackupCopy, whose run() copies pages in short slices queued on its
 * thread, so that requests fit in between. The finished .part file goes to a pool thread, where
 * verify() compares it with row counts taken at the copy's end, place() gives it its final name
 * and prune() removes surplus days. report() then sets the timer for the next attempt and tells
 * listeners. The copy borrows the store's connection handle, so detach() has to come before that
 * connection closes.
 */
#include "storebackup.h"

#include "recorddatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QTimer>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Keeps an unfinished copy from matching copyDay(), so it neither counts as a day's backup nor
// takes part in pruning.
const char kPartSuffix[] = ".part";
// How many lines of a failed integrity check the problem keeps.
constexpr int kIntegrityLines = 3;

// The message belongs to the connection and changes with later calls on it, so it is copied here;
// call this before closing db.
QString sqliteText(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// The first column of every row of sql, as text; false with *problem on an error.
bool textRows(sqlite3 *db, const QByteArray &sql, QStringList *rows, QString *problem)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        *problem = sqliteText(db);
        return false;
    }
    // Each text is copied before the next step, which invalidates SQLite's pointer. Rows read
    // before an error stay in *rows.
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        *rows << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    // Finalized on success and failure alike, because sqlite3_close() refuses a connection that
    // still has an open statement.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        *problem = sqliteText(db);
        return false;
    }
    return true;
}

// Doubles inner quotes so that any table name can stand in a statement: a"b becomes "a""b".
QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

QString countsText(const TableCounts &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", "));
}

// Flushes a file, or with folder set the directory entry, without which a rename may not survive a
// power cut. Where there is no fsync it does nothing and reports success.
bool syncPath(const QString &path, bool folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#else
    Q_UNUSED(path);
    Q_UNUSED(folder);
    return true;
#endif
}

// The copy holds the same names, phone and ID numbers as the database: nobody else may read it.
void takeModeOf(const QString &sqliteFile, const QString &path)
{
#ifdef Q_OS_UNIX
    // If the database file cannot be examined, the copy keeps the mode it has. Otherwise the mask
    // 07777 further down drops the file type bits, so 0100640 becomes 0640. The mode is set after
    // the group because changing the group can clear mode bits.
    struct stat st;
    if (::stat(QFile::encodeName(sqliteFile).constData(), &st) != 0)
        return;
    const QByteArray native = QFile::encodeName(path);
    // The station's group, where the running user may give it; the mode either way.
    if (::chown(native.constData(), uid_t(-1), st.st_gid) != 0)
        qDebug("backup: %s keeps its group", native.constData());
    ::chmod(native.constData(), st.st_mode & 07777);
#else
    QFile::setPermissions(path, QFile::permissions(sqliteFile));
#endif
}

} // namespace

// ---- The folder ------------------------------------------------------------------------------------

QString StoreBackup::folderFor(const StoreConfig &config)
{
    if (!config.backupFolder.isEmpty())
        return config.backupFolder;
    return QFileInfo(config.sqliteFile).absoluteDir().filePath(QStringLiteral("backup"));
}

// station.db on 5 March 2024 gives station-2024-03-05.db. copyDay() reads this form back, so the
// two have to change together.
QString StoreBackup::copyName(const QString &sqliteFile, const QDate &day)
{
    const QFileInfo file(sqliteFile);
    return QStringLiteral("%1-%2.%3")
        .arg(file.completeBaseName(), day.toString(QStringLiteral("yyyy-MM-dd")), file.suffix());
}

std::optional<QDate> StoreBackup::copyDay(const QString &sqliteFile, const QString &fileName)
{
    const QFileInfo file(sqliteFile);
    // The names are escaped, so a dot in the database's name matches just a dot, and the anchors
    // shut out longer names such as station-2024-03-05.db.part.
    const QRegularExpression pattern(QStringLiteral("^%1-(\\d{4}-\\d{2}-\\d{2})\\.%2$")
                                         .arg(QRegularExpression::escape(file.completeBaseName()),
                                              QRegularExpression::escape(file.suffix())));
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern checks digits alone; a name with 2024-02-30 gets this far and is turned away as
    // no real date.
    const QDate day = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid())
        return std::nullopt;
    return day;
}

// Picks the days to keep: the newest kDailyCopies, plus the newest day of each of the latest
// kMonthlyCopies months that have a copy. A day chosen by both rules is listed once.
QList<QDate> StoreBackup::keptDays(QList<QDate> days)
{
    // Newest first, because both rules below take the first days they meet. Sorting also brings
    // duplicates together for unique().
    std::sort(days.begin(), days.end(), std::greater<QDate>());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    QList<QDate> kept = days.mid(0, kDailyCopies);
    QList<int> months;
    for (const QDate &day : days) {
        // One number per calendar month across years: December 2023 gives 24288 and January 2024
        // gives 24289.
        const int month = day.year() * 12 + day.month();
        if (months.contains(month))
            continue;
        // Months already covered by the daily copies count towards the limit too.
        if (months.size() == kMonthlyCopies)
            break;
        months << month;
        if (!kept.contains(day))
            kept << day;
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

QList<QDate> StoreBackup::copyDays(const QString &sqliteFile, const QString &folder)
{
    QList<QDate> days;
    const QStringList files = QDir(folder).entryList(QDir::Files);
    for (const QString &name : files) {
        if (const std::optional<QDate> day = copyDay(sqliteFile, name))
            days << *day;
    }
    std::sort(days.begin(), days.end());
    return days;
}

// Returns -1 when there is no copy at all, to set that apart from 0 for one made today.
int StoreBackup::daysSinceNewest(const QString &sqliteFile, const QString &folder, const QDate &today)
{
    const QList<QDate> days = copyDays(sqliteFile, folder);
    if (days.isEmpty())
        return -1;
    // A copy dated after today, as when the clock was set back, counts as 0 days old, not as a
    // negative number that would look like no copy.
    return int(qMax<qint64>(0, days.last().daysTo(today)));
}

QString StoreBackup::ageWarning(int daysSinceNewest)
{
    if (daysSinceNewest <= kStaleAfterDays)
        return QString();
    return QStringLiteral("最近一次数据库备份是%1天前.").arg(daysSinceNewest);
}

QString StoreBackup::lockFileFor(const QString &sqliteFile)
{
    return sqliteFile + QStringLiteral(".lock");
}

// Used on both the store and its copy, so that the results can be compared. An empty result may
// also mean an empty database, so callers look at *problem to recognise a failure.
TableCounts StoreBackup::countRows(sqlite3 *db, QString *problem)
{
    TableCounts counts;
    QStringList tables;
    // The underscore is escaped because LIKE takes it for any character; SQLite's internal tables,
    // such as sqlite_sequence, are left out.
    if (!textRows(
            db,
            "select name from sqlite_master where type = 'table' and name not like 'sqlite\\_%' escape '\\'",
            &tables, problem))
        return {};
    for (const QString &table : tables) {
        QStringList count;
        if (!textRows(db, QStringLiteral("select count(*) from %1").arg(quotedName(table)).toUtf8(), &count,
                      problem))
            return {};
        counts.insert(table, count.value(0).toLongLong());
    }
    return counts;
}

// Checks from the cheapest to the most telling: the file, its structure, its tables, then its row
// counts. ok is set at the very end, so each early return leaves a problem text. A null expected
// skips the comparison, a null cancel makes the check run through.
BackupCheck StoreBackup::verify(const QString &file, const TableCounts *expected,
                                const std::atomic<bool> *cancel)
{
    BackupCheck check;
    if (!QFileInfo(file).isFile()) {
        check.problem = QStringLiteral("%1: no such file").arg(file);
        return check;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails; it holds the message and still
        // has to be closed.
        check.problem = sqliteText(db);
        sqlite3_close(db);
        return check;
    }
    // SQLite calls this about every 1000 virtual machine steps. A nonzero answer interrupts the
    // running statement, which then fails like any other error, so a long integrity check ends
    // soon after the flag is set.
    if (cancel) {
        sqlite3_progress_handler(
            db, 1000, [](void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0; },
            const_cast<std::atomic<bool> *>(cancel));
    }
    QStringList integrity;
    if (!textRows(db, "pragma integrity_check", &integrity, &check.problem)) {
        sqlite3_close(db);
        return check;
    }
    // A sound database gives exactly one row, "ok"; otherwise the rows are the faults found.
    if (integrity != QStringList{QStringLiteral("ok")}) {
        check.problem = QStringLiteral("integrity check: ") +
                        integrity.mid(0, kIntegrityLines).join(QStringLiteral("; "));
        sqlite3_close(db);
        return check;
    }
    check.counts = countRows(db, &check.problem);
    sqlite3_close(db);
    if (!check.problem.isEmpty())
        return check;
    if (!check.counts.contains(QStringLiteral("Record"))) {
        check.problem = QStringLiteral("no table Record: not a station's database");
        return check;
    }
    // Table names are compared along with the numbers, so a table missing from the copy fails here
    // even if it was empty in the store.
    if (expected && check.counts != *expected) {
        check.problem = QStringLiteral("row counts differ: %1 in the copy, %2 in the store")
                            .arg(countsText(check.counts), countsText(*expected));
        return check;
    }
    check.ok = true;
    return check;
}

// The contents reach the disk before the rename, so the final name cannot come to stand for a
// half-written file after a power cut.
bool StoreBackup::place(const QString &partFile, const QString &finalFile, const QString &sqliteFile,
                        QString *problem)
{
    takeModeOf(sqliteFile, partFile);
    if (!syncPath(partFile, false)) {
        *problem = QStringLiteral("cannot write %1 to disk").arg(partFile);
        return false;
    }
#ifdef Q_OS_UNIX
    // On Unix this replaces an earlier copy of the same day in one step; until then the older one
    // remains.
    const bool renamed =
        ::rename(QFile::encodeName(partFile).constData(), QFile::encodeName(finalFile).constData()) == 0;
#else
    // QFile::rename() does not overwrite, so an earlier copy of the day has to go first.
    QFile::remove(finalFile);
    const bool renamed = QFile::rename(partFile, finalFile);
#endif
    if (!renamed) {
        *problem = QStringLiteral("cannot name the copy %1").arg(finalFile);
        return false;
    }
    // The result is not used: the copy already has its name and its contents are on disk.
    syncPath(QFileInfo(finalFile).absolutePath(), true);
    return true;
}

// Removes files whose name copyDay() recognises and leaves others in the folder alone. slice()
// calls it after a new copy is in place, so a failed attempt costs no older one.
void StoreBackup::prune(const QString &sqliteFile, const QString &folder)
{
    const QList<QDate> days = copyDays(sqliteFile, folder);
    const QList<QDate> kept = keptDays(days);
    for (const QDate &day : days) {
        if (kept.contains(day))
            continue;
        const QString file = QDir(folder).filePath(copyName(sqliteFile, day));
        if (QFile::remove(file))
            qDebug("backup: %s removed", qUtf8Printable(file));
    }
}

// ---- One copy --------------------------------------------------------------------------------------

BackupCopy::BackupCopy(QSqlDatabase source, const QString &target) : m_target(target)
{
    // The driver's handle is a QVariant holding a sqlite3 pointer, and the type name is checked
    // before the cast. For another driver no source is set and begin() fails with a message. The
    // handle is borrowed and is not closed by this class.
    const QVariant handle = source.isValid() ? source.driver()->handle() : QVariant();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        m_source = *static_cast<sqlite3 *const *>(handle.constData());
}

BackupCopy::~BackupCopy()
{
    drop();
}

// May run more than once, after a failure and again from the destructor, so the pointers are
// cleared. The backup is finished before its target connection closes, as SQLite refuses to close
// one still in use by a backup.
void BackupCopy::drop()
{
    if (m_backup)
        sqlite3_backup_finish(m_backup);
    m_backup = nullptr;
    if (m_copy)
        sqlite3_close(m_copy);
    m_copy = nullptr;
    // A finished copy stays for the caller; anything begun and not finished is deleted.
    if (m_begun && !m_done)
        QFile::remove(m_target);
}

BackupCopy::Progress BackupCopy::fail(const QString &text)
{
    m_problem = text;
    drop();
    return Progress::Failed;
}

bool BackupCopy::begin()
{
    // Set before anything can fail, so drop() removes a partial file and run() does not start a
    // second time after a failure.
    m_begun = true;
    if (!m_source) {
        fail(QStringLiteral("the store has no SQLite connection"));
        return false;
    }
    const QString sqliteFile = QString::fromUtf8(sqlite3_db_filename(m_source, "main"));
    QDir().mkpath(QFileInfo(m_target).absolutePath());
    // A leftover from an interrupted run may still be there.
    QFile::remove(m_target);
    // The file exists with the database's mode before a single page goes in.
    QFile file(m_target);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("cannot create %1: %2").arg(m_target, file.errorString()));
        return false;
    }
    file.close();
    takeModeOf(sqliteFile, m_target);
    // SQLite takes the empty file made above for an empty database. Without the create flag, it
    // will not make a new one with other permissions if the file has vanished.
    if (sqlite3_open_v2(QFile::encodeName(m_target).constData(), &m_copy, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        fail(QStringLiteral("cannot open %1: %2").arg(m_target, sqliteText(m_copy)));
        return false;
    }
    // A copy cut short is removed as a whole, so it needs no journal; it goes to disk once, at the end.
    sqlite3_exec(m_copy, "pragma journal_mode = off; pragma synchronous = off", nullptr, nullptr, nullptr);
    // Errors of the start are kept in the target connection, hence m_copy in the message below.
    m_backup = sqlite3_backup_init(m_copy, "main", m_source, "main");
    if (!m_backup) {
        fail(QStringLiteral("cannot start the copy: %1").arg(sqliteText(m_copy)));
        return false;
    }
    return true;
}

// Copies for about budgetMs and returns More until the last page is done. Call it again from the
// event loop; after Done or Failed, further calls repeat that answer.
BackupCopy::Progress BackupCopy::run(int budgetMs)
{
    if (m_done)
        return Progress::Done;
    if (!m_begun && !begin())
        return Progress::Failed;
    if (!m_backup)
        return Progress::Failed;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int rc = sqlite3_backup_step(m_backup, kPagesPerStep);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            return Progress::More; // another connection writes: try again at the next slice
        if (rc != SQLITE_OK)
            return fail(QStringLiteral("copy: %1").arg(QString::fromUtf8(sqlite3_errstr(rc))));
        // Tested after a step, so even a budget of 0 makes progress, and a slice can overrun by
        // one step.
        if (clock.elapsed() >= budgetMs)
            return Progress::More;
    }
    // The copy's moment: nothing has touched the store since the last page.
    QString problem;
    // Counted in the same slice as the last page, so no request of this thread can add a row
    // between the two.
    m_counts = StoreBackup::countRows(m_source, &problem);
    // Finished and cleared before either error is looked at, so that drop() does not finish the
    // backup twice.
    const int rc = sqlite3_backup_finish(m_backup);
    m_backup = nullptr;
    if (!problem.isEmpty())
        return fail(QStringLiteral("cannot count the store's rows: %1").arg(problem));
    if (rc != SQLITE_OK)
        return fail(QStringLiteral("copy: %1").arg(sqliteText(m_copy)));
    // On failure m_copy is still set, so fail() tries to close it again and removes the file.
    if (sqlite3_close(m_copy) != SQLITE_OK)
        return fail(QStringLiteral("cannot close %1").arg(m_target));
    m_copy = nullptr;
    // From here on the destructor leaves the target file in place.
    m_done = true;
    return Progress::Done;
}

// ---- The schedule ------------------------------------------------------------------------------------

BackupSchedule::BackupSchedule(const QString &sqliteFile, const QString &folder, QObject *parent)
    : QObject(parent), m_sqliteFile(sqliteFile), m_folder(folder),
      m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    qRegisterMetaType<BackupReport>("BackupReport");
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BackupSchedule::copyNow);
    // One thread is enough, as m_checking keeps a new copy from starting during a check.
    m_pool.setMaxThreadCount(1);
}

// The pool task uses this object, so it has to end first; the flag cuts its integrity check short.
BackupSchedule::~BackupSchedule()
{
    *m_cancel = true;
    m_pool.waitForDone();
    m_copy.reset();
}

// Called after each connection. A check left from the previous one goes on undisturbed, and its
// report() sets the timer, so nothing is started here meanwhile.
void BackupSchedule::attach(QSqlDatabase db)
{
    m_db = db;
    m_attached = true;
    if (m_copy || m_checking)
        return;
    const QDate today = QDate::currentDate();
    if (StoreBackup::copyDays(m_sqliteFile, m_folder).contains(today)) {
        // Sent directly and not through report(), which would log a warning and choose the retry
        // interval because nothing was copied.
        BackupReport report;
        report.daysSinceNewest = 0;
        emit finished(report);
        m_timer->start(kEveryMs);
        return;
    }
    copyNow();
}

void BackupSchedule::detach()
{
    if (m_copy)
        qDebug("backup: the store's connection closes; the copy is dropped");
    // The raw handle inside the copy goes before the caller closes the connection, and clearing
    // m_db gives up this object's reference to it. A check on the pool thread reads just the file
    // and may go on.
    m_copy.reset();
    m_attached = false;
    m_db = QSqlDatabase();
}

// Reached from the timer, from attach() and on request. While detached or busy the call does
// nothing. It does not ask whether today has a copy, so a request replaces that one.
void BackupSchedule::copyNow()
{
    if (!m_attached || m_copy || m_checking)
        return;
    m_timer->stop();
    // The day is fixed at the start, so a copy that runs past midnight keeps the date it began on.
    const QString target =
        QDir(m_folder).filePath(StoreBackup::copyName(m_sqliteFile, QDate::currentDate())) +
        QLatin1String(kPartSuffix);
    m_copy = std::make_unique<BackupCopy>(m_db, target);
    m_started = QDateTime::currentMSecsSinceEpoch();
    m_longestSlice = 0;
    // Queued, so the caller returns before the first page is read.
    QMetaObject::invokeMethod(this, &BackupSchedule::slice, Qt::QueuedConnection);
}

void BackupSchedule::slice()
{
    // A slice may still be queued when detach() has dropped the copy.
    if (!m_copy)
        return;
    QElapsedTimer clock;
    clock.start();
    const BackupCopy::Progress progress = m_copy->run(kSliceMs);
    m_longestSlice = qMax(m_longestSlice, clock.elapsed());
    if (progress == BackupCopy::Progress::More) {
        // Queued behind whatever the store was asked meanwhile.
        QMetaObject::invokeMethod(this, &BackupSchedule::slice, Qt::QueuedConnection);
        return;
    }
    BackupReport outcome;
    // Spans the waits between slices as well as the copying, but not the check that follows.
    outcome.copyMs = QDateTime::currentMSecsSinceEpoch() - m_started;
    outcome.longestSliceMs = m_longestSlice;
    if (progress == BackupCopy::Progress::Failed) {
        outcome.failed = true;
        outcome.problem = m_copy->problem();
        m_copy.reset();
        report(outcome);
        return;
    }
    // Name and counts are taken out before the copy is destroyed; its file stays, because the copy
    // is done.
    const QString part = m_copy->target();
    const TableCounts counts = m_copy->sourceCounts();
    m_copy.reset();
    m_checking = true;
    const QString sqliteFile = m_sqliteFile;
    const QString folder = m_folder;
    const std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    // Works on its own copies of the paths and counts, since the members belong to the schedule's
    // thread. It shares ownership of the cancel flag.
    m_pool.start([this, part, counts, sqliteFile, folder, cancel, outcome]() mutable {
        const BackupCheck check = StoreBackup::verify(part, &counts, cancel.get());
        QString finalFile = part;
        // Cuts the five characters of .part: station-2024-03-05.db.part becomes
        // station-2024-03-05.db.
        finalFile.chop(int(qstrlen(kPartSuffix)));
        QString problem = check.problem;
        if (check.ok && StoreBackup::place(part, finalFile, sqliteFile, &problem)) {
            outcome.copied = true;
            outcome.file = finalFile;
            outcome.counts = counts;
            StoreBackup::prune(sqliteFile, folder);
        } else {
            QFile::remove(part);
            outcome.failed = true;
            outcome.problem = problem;
        }
        // The destructor is waiting for this task by then, so there is nobody left to report to.
        if (cancel->load())
            return;
        // Handed back to the schedule's own thread, where m_checking and the timer may be touched.
        QMetaObject::invokeMethod(
            this, [this, outcome] { report(outcome); }, Qt::QueuedConnection);
    });
}

// Ends an attempt, good or bad. Clearing m_checking lets the next copyNow() through.
void BackupSchedule::report(BackupReport report)
{
    m_checking = false;
    // Read from the folder after placing and pruning, so a new copy already counts; after a
    // failure it tells how old the last good one is.
    report.daysSinceNewest = StoreBackup::daysSinceNewest(m_sqliteFile, m_folder, QDate::currentDate());
    if (report.copied)
        qDebug("backup: %s checked (%s) in %lld ms, the store held at most %lld ms at once",
               qUtf8Printable(report.file), qUtf8Printable(countsText(report.counts)), report.copyMs,
               report.longestSliceMs);
    else
        qWarning("backup: the copy of %s did not count: %s", qUtf8Printable(m_sqliteFile),
                 qUtf8Printable(report.problem));
    m_timer->start(report.copied ? kEveryMs : kRetryMs);
    // Sent last, when the flag and the timer are settled, so a receiver may ask for another copy
    // at once.
    emit finished(report);
}
