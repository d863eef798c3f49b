/*
 * Copies, checks and puts back the station's SQLite database from the command line. run() picks
 * the command by the first argument. A backup or restore first finds the store through
 * sqliteStore(), which turns a PostgreSQL store away, while a verify looks only at the file it is
 * given. Both commands that write build their result under a temporary name and move it into place
 * once it has passed StoreBackup::verify(). A restore also holds the station's lock, keeps the
 * replaced database under a new name and reports through rowsLacking() what that file has and the
 * copy does not.
 */
#include "backupcommands.h"

#include "recorddatabase.h"
#include "storebackup.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSqlDatabase>
#include <QTextStream>
#include <QThread>

#include <sqlite3.h>

namespace {

const QString kBackup = QStringLiteral("backup");
const QString kVerify = QStringLiteral("verify");
const QString kRestore = QStringLiteral("restore");

// The station writes between the slices: a slice holds the file's read lock, the pause lets its
// writes in.
constexpr int kSliceMs = 10;
constexpr int kPauseMs = 10;

// One shared object, built at first use: addOptions() registers it and backup() looks its value up
// by it.
const QCommandLineOption &toOption()
{
    static const QCommandLineOption option(
        QStringLiteral("to"),
        QStringLiteral("backup: the folder for the copy (default: [backup] folder, else backup/ beside the "
                       "database)."),
        QStringLiteral("dir"));
    return option;
}

// The map is sorted by key, so the tables come out by name: {b: 2, a: 3} gives "a 3, b 2".
QString countsText(const QMap<QString, qint64> &counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", "));
}

// Returns the exit code 1, so that a caller can print and leave in one statement.
int fail(QTextStream &err, const QString &message)
{
    err << "stationdb: " << message << '\n';
    err.flush();
    return 1;
}

// The store's SQLite file, or a refusal for a store that has none.
bool sqliteStore(const QString &configPath, StoreConfig *config, QString *problem)
{
    // The fallback lies beside the configuration file, not under the working directory.
    const QString defaultFile =
        QFileInfo(configPath).absoluteDir().filePath(QStringLiteral("db/database.db"));
    *config = StoreConfig::read(configPath, defaultFile, problem);
    // Failure is told by the text alone, so callers must pass in an empty problem.
    if (!problem->isEmpty())
        return false;
    if (config->isPostgres()) {
        *problem = QStringLiteral("the store is on PostgreSQL: back it up with pg_dump -Fc (see the README)");
        return false;
    }
    return true;
}

// One SQLite connection that closes with its scope. Copying is deleted because two objects would
// close the same handle.
class SqliteFile
{
public:
    explicit SqliteFile(const QString &path, int flags)
    {
        opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) == SQLITE_OK;
        // A lock held by another connection is waited for up to five seconds before a statement
        // fails as busy.
        if (opened)
            sqlite3_busy_timeout(db, 5000);
    }
    // SQLite usually hands out a handle even when opening fails. It has to be closed then too, and
    // until then error() reads the reason from it.
    ~SqliteFile() { sqlite3_close(db); }
    SqliteFile(const SqliteFile &) = delete;
    SqliteFile &operator=(const SqliteFile &) = delete;

    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db)); }
    // The first column of each row, as text.
    bool rows(const QString &sql, QStringList *values, const QString &bound = QString())
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
            return false;
        const QByteArray value = bound.toUtf8();
        // A null string means that the statement has no parameter; an empty one that is not null
        // is still bound.
        if (!bound.isNull())
            sqlite3_bind_text(statement, 1, value.constData(), value.size(), SQLITE_TRANSIENT);
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            *values << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        // Only SQLITE_DONE is success. A statement without rows, such as attach, gets there at its
        // first step and adds nothing; an error midway leaves the rows read so far in values.
        return rc == SQLITE_DONE;
    }

    sqlite3 *db = nullptr;
    bool opened = false;
};

// Makes any table or column name usable as an SQL identifier by doubling the quotes inside it: a"b
// becomes "a""b".
QString quoted(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The copy grows in a .part file and gets its final name only after it has been checked against
// the source's row counts, so a broken or unfinished one does not pass for a backup.
int backup(const QCommandLineParser &parser, const QString &configPath, QTextStream &out, QTextStream &err)
{
    StoreConfig config;
    QString problem;
    if (!sqliteStore(configPath, &config, &problem))
        return fail(err, problem);
    // Opening a missing path through SQLite would create an empty database there, which would then
    // be backed up.
    if (!QFileInfo(config.sqliteFile).isFile())
        return fail(err, QStringLiteral("no database at %1").arg(config.sqliteFile));
    const QString folder =
        parser.isSet(toOption()) ? parser.value(toOption()) : StoreBackup::folderFor(config);
    const QString finalFile =
        QDir(folder).filePath(StoreBackup::copyName(config.sqliteFile, QDate::currentDate()));
    const QString part = finalFile + QStringLiteral(".part");

    const QString name = QStringLiteral("stationdb-backup");
    TableCounts counts;
    {
        // The block makes db and copy go away before removeDatabase(), which needs a connection
        // that no object uses any more.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(config.sqliteFile);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            return fail(err, QStringLiteral("cannot open %1").arg(config.sqliteFile));
        BackupCopy copy(db, part);
        BackupCopy::Progress progress = BackupCopy::Progress::More;
        // Each unfinished slice of about 10 ms is followed by an equal pause; the loop ends on
        // success or failure.
        while ((progress = copy.run(kSliceMs)) == BackupCopy::Progress::More)
            QThread::msleep(kPauseMs);
        if (progress == BackupCopy::Progress::Failed)
            problem = copy.problem();
        counts = copy.sourceCounts();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!problem.isEmpty())
        return fail(err, problem);
    const BackupCheck check = StoreBackup::verify(part, &counts);
    // place() is not tried when the check failed, so check.ok tells below which of the two
    // messages applies. The .part file is removed in both cases.
    if (!check.ok || !StoreBackup::place(part, finalFile, config.sqliteFile, &problem)) {
        QFile::remove(part);
        return fail(err,
                    check.ok ? problem : QStringLiteral("the copy did not count: %1").arg(check.problem));
    }
    // Comes after the new copy is in place, so a failed backup removes no older ones.
    StoreBackup::prune(config.sqliteFile, folder);
    out << "copy: " << QDir::toNativeSeparators(finalFile) << '\n' << "rows: " << countsText(counts) << '\n';
    return 0;
}

int verify(const QString &file, QTextStream &out, QTextStream &err)
{
    // There is no source to compare with here, so the file is checked by itself.
    const BackupCheck check = StoreBackup::verify(file);
    if (!check.ok)
        return fail(err, QStringLiteral("%1: %2").arg(file, check.problem));
    out << file << ": ok\n"
        << "rows: " << countsText(check.counts) << '\n';
    return 0;
}

// The order protects the current database. The lock, the check of the copy, the copying and the
// comparison all come before the target is renamed, so a failure in any of them leaves it at its
// path. If the last move fails, the rename is undone.
int restore(const QString &file, const QString &configPath, QTextStream &out, QTextStream &err)
{
    StoreConfig config;
    QString problem;
    if (!sqliteStore(configPath, &config, &problem))
        return fail(err, problem);
    const QString target = config.sqliteFile;
    // A store that never had a database may lack the folder the copy is put in.
    QDir().mkpath(QFileInfo(target).absolutePath());
    // Held to the end, so no station starts on the file meanwhile unawares.
    QLockFile lock(StoreBackup::lockFileFor(target));
    // Zero turns off expiry by age, so the lock of a station that has run for days still counts.
    // tryLock(0) then answers at once instead of waiting.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString program;
        lock.getLockInfo(&pid, &host, &program);
        return fail(err,
                    QStringLiteral("a station is running on %1 (process %2 on %3 holds %4): close it first")
                        .arg(target)
                        .arg(pid)
                        .arg(host, StoreBackup::lockFileFor(target)));
    }
    const BackupCheck check = StoreBackup::verify(file);
    if (!check.ok)
        return fail(err, QStringLiteral("%1 is not a good copy: %2").arg(file, check.problem));

    const QString part = target + QStringLiteral(".restoring");
    // Clears what an interrupted restore left, since QFile::copy() does not overwrite an existing
    // file.
    QFile::remove(part);
    if (!QFile::copy(file, part))
        return fail(err, QStringLiteral("cannot copy %1 beside %2").arg(file, target));
    QString modeFrom = file;
    QString kept;
    QMap<QString, qint64> lacking;
    if (QFileInfo(target).exists()) {
        // Reading it also rolls back what a crash left half-written, so the kept file is whole.
        if (!BackupCommands::rowsLacking(target, file, &lacking, &problem)) {
            QFile::remove(part);
            return fail(err, QStringLiteral("cannot compare %1 with the copy: %2").arg(target, problem));
        }
        // The stamp is exact to the second. QFile::rename() does not overwrite either, so a name
        // already taken ends the restore instead of losing an earlier kept file.
        kept = target + QStringLiteral(".replaced-") +
               QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::rename(target, kept)) {
            QFile::remove(part);
            return fail(err, QStringLiteral("cannot keep %1 as %2").arg(target, kept));
        }
        // The old database no longer stands at target, so place() gets the path it was moved to.
        modeFrom = kept;
    }
    if (!StoreBackup::place(part, target, modeFrom, &problem)) {
        // Puts the old database back; kept is empty when there was none.
        if (!kept.isEmpty())
            QFile::rename(kept, target);
        QFile::remove(part);
        return fail(err, problem);
    }
    qint64 total = 0;
    for (qint64 rows : qAsConst(lacking))
        total += rows;
    out << "restored " << QDir::toNativeSeparators(file) << " to " << QDir::toNativeSeparators(target)
        << '\n';
    if (kept.isEmpty()) {
        out << "there was no database to replace\n";
        return 0;
    }
    out << "the replaced file is kept as " << QDir::toNativeSeparators(kept) << '\n'
        << "rows the replaced file has that the copy lacks: " << total;
    // The total covers all tables, the list only those with a difference: {a: 0, b: 3, c: 2}
    // prints 5 (b 3, c 2).
    QMap<QString, qint64> nonZero;
    for (auto it = lacking.cbegin(); it != lacking.cend(); ++it) {
        if (it.value() > 0)
            nonZero.insert(it.key(), it.value());
    }
    if (!nonZero.isEmpty())
        out << " (" << countsText(nonZero) << ')';
    out << '\n';
    return 0;
}

} // namespace

// Callers ask this before run(), which takes every command other than backup and verify for a
// restore.
bool BackupCommands::handles(const QString &command)
{
    return command == kBackup || command == kVerify || command == kRestore;
}

void BackupCommands::addOptions(QCommandLineParser &parser)
{
    parser.addOption(toOption());
}

int BackupCommands::run(const QCommandLineParser &parser, const QStringList &args, const QString &configPath,
                        QTextStream &out, QTextStream &err)
{
    // The command itself counts as an argument, so backup expects exactly one and the other two
    // expect two.
    const QString command = args.value(0);
    if (command == kBackup) {
        if (args.size() != 1)
            return fail(err, QStringLiteral("backup takes no file: name the folder with --to DIR"));
        return backup(parser, configPath, out, err);
    }
    if (args.size() != 2)
        return fail(err, QStringLiteral("name the copy: stationdb %1 FILE").arg(command));
    if (command == kVerify)
        return verify(args.at(1), out, err);
    return restore(args.at(1), configPath, out, err);
}

// Counts, for each table of current, the rows that copy does not hold. Both files are open on one
// connection, as main and copy, so that a single query can compare them.
bool BackupCommands::rowsLacking(const QString &current, const QString &copy, QMap<QString, qint64> *lacking,
                                 QString *problem)
{
    // Without the create flag a missing file is an error, not a new empty database. The attached
    // copy is opened under the same flags.
    SqliteFile db(current, SQLITE_OPEN_READWRITE);
    QStringList attached;
    if (!db.opened || !db.rows(QStringLiteral("attach database ? as copy"), &attached, copy)) {
        *problem = db.error();
        return false;
    }
    QStringList tables;
    // An underscore matches any character in LIKE, so it is escaped to leave out only names that
    // really begin with sqlite_.
    const QString tablesIn = QStringLiteral(
        "select name from %1.sqlite_master where type = 'table' and name not like 'sqlite\\_%' escape '\\'");
    QStringList copyTables;
    if (!db.rows(tablesIn.arg(QStringLiteral("main")), &tables) ||
        !db.rows(tablesIn.arg(QStringLiteral("copy")), &copyTables)) {
        *problem = db.error();
        return false;
    }
    for (const QString &table : qAsConst(tables)) {
        QStringList count;
        // Stands when the copy lacks the table or shares no column to compare: then all its rows
        // count as lacking.
        QString sql = QStringLiteral("select count(*) from main.%1").arg(quoted(table));
        if (copyTables.contains(table)) {
            QStringList columns;
            QStringList copyColumns;
            if (!db.rows(QStringLiteral("select name from pragma_table_info(?, 'main')"), &columns, table) ||
                !db.rows(QStringLiteral("select name from pragma_table_info(?, 'copy')"), &copyColumns,
                         table)) {
                *problem = db.error();
                return false;
            }
            // Only columns found in both files are compared, since naming one that either side
            // lacks would fail the query. With id, name, extra here and id, name in the copy, id
            // and name are used.
            QStringList both;
            // An instant the station filled in later does not make a row one the copy lacks.
            for (const QString &column : qAsConst(columns)) {
                if (copyColumns.contains(column) && column != QLatin1String("optStamp"))
                    both << quoted(column);
            }
            // EXCEPT compares whole rows over these columns, so an edited row counts as lacking:
            // (1,a), (2,b) against (1,a), (2,c) gives 1. It also drops duplicates, so three equal
            // rows that the copy lacks count once.
            if (!both.isEmpty())
                sql = QStringLiteral(
                          "select count(*) from (select %1 from main.%2 except select %1 from copy.%2)")
                          .arg(both.join(QLatin1Char(',')), quoted(table));
        }
        if (!db.rows(sql, &count)) {
            *problem = db.error();
            return false;
        }
        // Tables without a difference are entered with 0 too; restore() filters them out of its
        // list.
        lacking->insert(table, count.value(0).toLongLong());
    }
    return true;
}
