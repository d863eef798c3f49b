#ifndef STOREBACKUP_H
#define STOREBACKUP_H

// Daily copies of the embedded SQLite store: SQLite's online backup on the store's own connection,
// a few pages at a time, each copy checked before it counts, and a folder that keeps 14 daily and
// 12 monthly copies. The PostgreSQL store is left to pg_dump.

#include <QDate>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>

struct StoreConfig;
struct sqlite3;
struct sqlite3_backup;

// Rows of every table of an SQLite file, by table name.
using TableCounts = QMap<QString, qint64>;

struct BackupCheck
{
    bool ok = false;
    TableCounts counts;
    QString problem;
};

// What one attempt of the schedule gave.
struct BackupReport
{
    bool copied = false;      // a new good copy was made
    bool failed = false;      // a copy was tried and did not count
    QString file;             // the new copy
    QString problem;          // why it did not count
    int daysSinceNewest = -1; // the newest good copy's age in days; -1: there is none
    TableCounts counts;
    qint64 copyMs = 0;         // from the first page to the last
    qint64 longestSliceMs = 0; // the longest the store's connection was held at once
};
Q_DECLARE_METATYPE(BackupReport)

namespace StoreBackup {

constexpr int kDailyCopies = 14;
constexpr int kMonthlyCopies = 12;
// The pane warns when the newest good copy is older than this.
constexpr int kStaleAfterDays = 2;

// [backup] folder, or backup/ beside the database.
QString folderFor(const StoreConfig &config);
// "database-2026-12-17.db" for the file database.db.
QString copyName(const QString &sqliteFile, const QDate &day);
std::optional<QDate> copyDay(const QString &sqliteFile, const QString &fileName);
// The days of the copies that stay: the 14 newest, and the newest of each of the 12 newest months.
QList<QDate> keptDays(QList<QDate> days);
// The days of the good copies in folder, oldest first.
QList<QDate> copyDays(const QString &sqliteFile, const QString &folder);
int daysSinceNewest(const QString &sqliteFile, const QString &folder, const QDate &today);
// The pane's line for a newest copy that old; empty while it is recent (or there is none).
QString ageWarning(int daysSinceNewest);
// The lock a running station holds beside its database.
QString lockFileFor(const QString &sqliteFile);

// PRAGMA integrity_check and the row counts of file; with expected, the counts must equal them.
// cancel, when it turns true, stops a long check (as failed).
BackupCheck verify(const QString &file, const TableCounts *expected = nullptr,
                   const std::atomic<bool> *cancel = nullptr);
TableCounts countRows(sqlite3 *db, QString *problem);
// Gives a finished copy the database's permissions, puts it on disk and under its final name.
bool place(const QString &partFile, const QString &finalFile, const QString &sqliteFile, QString *problem);
// Removes the copies keptDays() does not keep.
void prune(const QString &sqliteFile, const QString &folder);

} // namespace StoreBackup

// One online copy of an SQLite connection's main database into a new file, on the thread that owns
// the connection. Writes through that same connection between the slices go into the copy as well;
// a write by another connection makes SQLite start over.
class BackupCopy
{
public:
    enum class Progress
    {
        More,
        Done,
        Failed
    };
    static constexpr int kPagesPerStep = 64;

    BackupCopy(QSqlDatabase source, const QString &target);
    // An unfinished copy is dropped, with its file.
    ~BackupCopy();
    BackupCopy(const BackupCopy &) = delete;
    BackupCopy &operator=(const BackupCopy &) = delete;

    // Copies pages for about budgetMs at most (whole steps); Done once the copy is complete, with the
    // source's row counts of that moment.
    Progress run(int budgetMs);
    const TableCounts &sourceCounts() const { return m_counts; }
    QString problem() const { return m_problem; }
    QString target() const { return m_target; }

private:
    bool begin();
    Progress fail(const QString &text);
    void drop();

    sqlite3 *m_source = nullptr;
    sqlite3 *m_copy = nullptr;
    sqlite3_backup *m_backup = nullptr;
    QString m_target;
    QString m_problem;
    TableCounts m_counts;
    bool m_begun = false;
    bool m_done = false;
};

// The store thread's daily copy: at the first start of a day, and every 24 h while running. The
// copy goes in slices between the store's statements; the check runs on a thread of its own.
class BackupSchedule : public QObject
{
    Q_OBJECT

public:
    static constexpr int kSliceMs = 20;
    static constexpr int kEveryMs = 24 * 60 * 60 * 1000;
    static constexpr int kRetryMs = 60 * 60 * 1000;

    BackupSchedule(const QString &sqliteFile, const QString &folder, QObject *parent = nullptr);
    ~BackupSchedule() override;

    // The store is ready on db: makes today's copy unless there is one.
    void attach(QSqlDatabase db);
    // The connection is about to close: an unfinished copy is dropped.
    void detach();
    // A copy now, whatever the folder holds.
    void copyNow();

signals:
    void finished(const BackupReport &report);

private:
    void slice();
    void report(BackupReport report);

    QString m_sqliteFile;
    QString m_folder;
    QSqlDatabase m_db;
    bool m_attached = false;
    std::unique_ptr<BackupCopy> m_copy;
    qint64 m_started = 0;
    qint64 m_longestSlice = 0;
    bool m_checking = false;
    class QTimer *m_timer = nullptr;
    QThreadPool m_pool;
    std::shared_ptr<std::atomic<bool>> m_cancel;
};

#endif // STOREBACKUP_H
