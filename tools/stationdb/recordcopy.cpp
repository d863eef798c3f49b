/*
 * Copies rows from an old SQLite file into the target store, which may be PostgreSQL or SQLite,
 * and can be run again on the same file. copyFrom() checks the file and opens it on a second,
 * read-only connection, then lets copyRecords() and, where the file has a journal, copyEntries()
 * read from it. Both first load the ids already copied through readCopied(), skip those, and write
 * a new row and its CopyMap entry through remember() in one transaction. That pairing is what
 * makes a repeated run correct after a failure. Errors travel as a false return, with the text
 * left in m_lastError.
 */
#include "recordcopy.h"

#include "optstamp.h"
#include "recorddatabase.h"
#include "recordschema.h"

#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>
#include <QVariant>

namespace {

// These names serve twice: to find the tables in the file and as the "source" key in CopyMap.
// Changing one would make rows copied earlier look new.
const QString kRecordTable = QStringLiteral("Record");
const QString kJournalTable = QStringLiteral("PendingWrite");
// Rows per transaction: a crash loses at most one batch, and the map always matches the rows.
constexpr int kBatchRows = 500;

// Sixteen columns but fifteen placeholders: "paswd" is the literal '', so a password in the file
// is not carried over. The bind calls in copyRecords() are positional and must keep this order.
const char kInsertRecord[] =
    R"(insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",)"
    R"("usePaswd","paswd","optType","pararm","optTime","station","account","optStamp"))"
    R"( values(?,?,?,?,?,?,?,?,?,'',?,?,?,?,?,?))";

// Twenty columns and twenty placeholders, filled by position in copyEntries(); a column added here
// needs its bind call at the same place there.
const char kInsertEntry[] =
    R"(insert into "PendingWrite"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",)"
    R"("usePaswd","optType","pararm","optTime","started","state","reason","before","after","station",)"
    R"("account","optStamp") values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))";

// The source file, read-only, on a connection of its own.
class SourceFile
{
public:
    // The connection name is fixed, so only one SourceFile may exist at a time. A failed open is
    // not reported here; copyFrom() asks isOpen() afterwards.
    explicit SourceFile(const QString &path) : name(QStringLiteral("stationdb-source"))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // Read-only mode also keeps SQLite from creating a missing file. The timeout lets a read
        // wait up to 5000 ms for another program's lock.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        db.open();
    }
    ~SourceFile()
    {
        // The handle here is a temporary that is gone before removeDatabase(), which needs the
        // connection to be out of use. For the same reason the queries on it are locals of the
        // copy methods, which end before this object does.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    // Passing false keeps Qt from trying to open the connection again, so the caller sees the
    // state the constructor left.
    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    const QString name;
};

// The column's value in the row, NULL (of the column's kind) when the file has no such column.
QVariant valueOf(const QSqlQuery &rows, const char *column, QVariant::Type type = QVariant::String)
{
    // Looking the column up by name lets files with older or differently ordered tables be read; a
    // missing column gives index -1.
    const int index = rows.record().indexOf(QLatin1String(column));
    const QVariant value = index < 0 ? QVariant() : rows.value(index);
    // A null keeps the requested type, so it is bound as NULL rather than as 0 or an empty text.
    if (value.isNull())
        return QVariant(type);
    // SQLite may hold a value of another type than its column declares, so the value is converted
    // before it is bound: the text "12" asked for as Int becomes 12.
    switch (type) {
    case QVariant::Int:
        return value.toInt();
    case QVariant::LongLong:
        return value.toLongLong();
    case QVariant::ByteArray:
        return value.toByteArray();
    default:
        return value.toString();
    }
}

// The row's optStamp; a file from before that column gives it from optTime, read as local time,
// as the store's own migration did for its older rows.
QVariant stampOf(const QSqlQuery &rows)
{
    const QVariant stamp = valueOf(rows, "optStamp", QVariant::LongLong);
    if (!stamp.isNull())
        return stamp;
    // A time text that cannot be read gives no stamp, and the row is then copied with a NULL
    // optStamp.
    const std::optional<qint64> read =
        optStampFromTimeText(valueOf(rows, "optTime").toString(), QTimeZone::systemTimeZone());
    return read ? QVariant(*read) : stamp;
}

bool isUniqueViolation(const QSqlError &error)
{
    // 23505 is PostgreSQL's unique_violation; 19 is SQLite's general constraint code and 2067 its
    // extended code for a unique constraint.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("23505") || code == QLatin1String("19") || code == QLatin1String("2067");
}

} // namespace

// The target is not owned and must outlive this object.
RecordCopy::RecordCopy(RecordDatabase *target, const QString &station) : m_target(target), m_station(station)
{
}

// Returns false in every case, so a caller can record the text and leave in one statement.
bool RecordCopy::fail(const QString &text)
{
    m_lastError = text;
    return false;
}

bool RecordCopy::copyFrom(const QString &sqliteFile, CopyCounts *counts)
{
    *counts = CopyCounts();
    const QFileInfo file(sqliteFile);
    if (!file.isFile())
        return fail(QStringLiteral("%1 is no file").arg(sqliteFile));
    const StoreConfig &target = m_target->config();
    // Canonical paths resolve links, so a link to the store's own file is recognised too. Without
    // this check the store would be read and written as its own source.
    if (!target.isPostgres() && QFileInfo(target.sqliteFile).canonicalFilePath() == file.canonicalFilePath())
        return fail(QStringLiteral("%1 is the store itself").arg(sqliteFile));
    // The name is part of the CopyMap key as well as the fallback for rows without a station, so
    // it is required even when the rows carry their own.
    if (m_station.isEmpty())
        return fail(QStringLiteral("no station name to copy under"));

    // Must live until both copy methods have returned, since they receive only the connection's
    // name.
    SourceFile source(sqliteFile);
    if (!source.db().isOpen())
        return fail(QStringLiteral("cannot open %1: %2").arg(sqliteFile, source.db().lastError().text()));
    const QStringList tables = source.db().tables();
    if (!tables.contains(kRecordTable))
        return fail(QStringLiteral("%1 holds no table Record").arg(sqliteFile));
    // Records go first, and a failure there leaves the journal untouched. A file without a journal
    // table is complete after its records.
    return copyRecords(source.name, counts) &&
           (!tables.contains(kJournalTable) || copyEntries(source.name, counts));
}

bool RecordCopy::copyRecords(const QString &source, CopyCounts *counts)
{
    // remember() asks the target for its connection again; it must get this same one, or the map
    // row would fall outside the transaction.
    QSqlDatabase db = m_target->connection();
    const bool postgres = m_target->config().isPostgres();
    QSet<qint64> copied;
    if (!readCopied(kRecordTable, &copied))
        return false;

    QSqlQuery rows(QSqlDatabase::database(source, false));
    // Forward-only reading spares Qt from caching the rows already passed, which matters for a
    // large file.
    rows.setForwardOnly(true);
    if (!rows.exec(QStringLiteral("select * from Record order by id")))
        return fail(QStringLiteral("cannot read the file's records: %1").arg(rows.lastError().text()));
    QSqlQuery insert(db);
    int inBatch = 0;
    bool inTransaction = false;
    while (rows.next()) {
        // The id is read by position, so it must be the first column of the file's table.
        const qint64 sourceId = rows.value(0).toLongLong();
        if (copied.contains(sourceId)) {
            ++counts->recordsAlreadyThere;
            continue;
        }
        // Begun only when a row really has to be inserted, so a run that finds nothing new opens
        // no transaction. Skipped rows do not count towards the batch.
        if (!inTransaction && !(inTransaction = db.transaction()))
            return fail(QStringLiteral("cannot begin: %1").arg(db.lastError().text()));
        insert.prepare(QString::fromLatin1(kInsertRecord) +
                       (postgres ? QStringLiteral(R"( returning "id")") : QString()));
        insert.addBindValue(valueOf(rows, "phyId"));
        insert.addBindValue(valueOf(rows, "cardId"));
        insert.addBindValue(valueOf(rows, "userName"));
        insert.addBindValue(valueOf(rows, "CardType", QVariant::Int));
        insert.addBindValue(valueOf(rows, "money", QVariant::LongLong));
        insert.addBindValue(valueOf(rows, "CreateTime"));
        insert.addBindValue(valueOf(rows, "phone"));
        insert.addBindValue(valueOf(rows, "idNum"));
        insert.addBindValue(valueOf(rows, "usePaswd", QVariant::Int));
        insert.addBindValue(valueOf(rows, "optType", QVariant::Int));
        insert.addBindValue(valueOf(rows, "pararm"));
        insert.addBindValue(valueOf(rows, "optTime"));
        // A station named in the row wins; NULL or empty takes m_station. The CopyMap entry uses
        // m_station either way.
        const QVariant station = valueOf(rows, "station");
        insert.addBindValue(station.isNull() || station.toString().isEmpty() ? QVariant(m_station) : station);
        insert.addBindValue(valueOf(rows, "account"));
        insert.addBindValue(stampOf(rows));
        const bool inserted = insert.exec();
        // PostgreSQL hands the new id back as a result row of the insert, SQLite through
        // lastInsertId(). -1 means there is no id to map and leads to the rollback below.
        const qint64 targetId = !inserted  ? -1
                                : postgres ? (insert.next() ? insert.value(0).toLongLong() : -1)
                                           : insert.lastInsertId().toLongLong();
        if (!inserted)
            m_lastError = insert.lastError().text();
        // Releases the statement before remember() uses the same connection; the id and the error
        // text have been taken from it by now.
        insert.finish();
        // A failure undoes the whole current batch, its map rows included, so the next run picks
        // those records up again. Batches committed earlier stay.
        if (targetId < 0 || !remember(kRecordTable, sourceId, targetId)) {
            db.rollback();
            return fail(QStringLiteral("cannot copy record %1: %2").arg(sourceId).arg(m_lastError));
        }
        ++counts->records;
        // The text is copied unchanged either way; this only reports it. Blank amounts are not
        // counted, and the examples stop at kOddAmountExamples while the count goes on.
        const QString amount = valueOf(rows, "pararm").toString();
        if (!amount.trimmed().isEmpty() && !RecordSchema::isWholeAmount(amount)) {
            ++counts->oddAmounts;
            if (counts->oddAmountExamples.size() < RecordSchema::kOddAmountExamples)
                counts->oddAmountExamples << QStringLiteral("%1: %2").arg(sourceId).arg(amount);
        }
        // With 1200 new rows, commits happen here after 500 and 1000, and the last 200 are
        // committed after the loop. With exactly 1000, no transaction is left open for that last
        // commit.
        if (++inBatch == kBatchRows) {
            if (!db.commit())
                return fail(QStringLiteral("cannot commit: %1").arg(db.lastError().text()));
            inTransaction = false;
            inBatch = 0;
        }
    }
    if (inTransaction && !db.commit())
        return fail(QStringLiteral("cannot commit: %1").arg(db.lastError().text()));
    return true;
}

bool RecordCopy::copyEntries(const QString &source, CopyCounts *counts)
{
    QSqlDatabase db = m_target->connection();
    const bool postgres = m_target->config().isPostgres();
    QSet<qint64> copied;
    if (!readCopied(kJournalTable, &copied))
        return false;
    // Say entry 1 is open and entry 2 of the same card is not. Entry 2 goes in first, leaves the
    // open state through the update below, and entry 1 can then be inserted as open. In plain id
    // order, entry 2 would be refused.
    QSqlQuery entries(QSqlDatabase::database(source, false));
    // Unresolved ones first: each passes through open, which a card's open entry would refuse.
    if (!entries.exec(QStringLiteral(
            "select * from PendingWrite order by case when state = 'open' then 1 else 0 end, id")))
        return fail(QStringLiteral("cannot read the file's journal: %1").arg(entries.lastError().text()));
    while (entries.next()) {
        const qint64 sourceId = entries.value(0).toLongLong();
        if (copied.contains(sourceId)) {
            ++counts->entriesAlreadyThere;
            continue;
        }
        // One transaction per entry: an entry the store refuses leaves the others to go in.
        if (!db.transaction())
            return fail(QStringLiteral("cannot begin: %1").arg(db.lastError().text()));
        QSqlQuery query(db);
        query.prepare(QString::fromLatin1(kInsertEntry) +
                      (postgres ? QStringLiteral(R"( returning "id")") : QString()));
        // Unlike copyRecords(), the journal gets this id in upper case, so 04a1 and 04A1 become
        // the same text.
        query.addBindValue(valueOf(entries, "phyId").toString().toUpper());
        query.addBindValue(valueOf(entries, "cardId"));
        query.addBindValue(valueOf(entries, "userName"));
        query.addBindValue(valueOf(entries, "CardType", QVariant::Int));
        query.addBindValue(valueOf(entries, "money", QVariant::LongLong));
        query.addBindValue(valueOf(entries, "CreateTime"));
        query.addBindValue(valueOf(entries, "phone"));
        query.addBindValue(valueOf(entries, "idNum"));
        query.addBindValue(valueOf(entries, "usePaswd", QVariant::Int));
        query.addBindValue(valueOf(entries, "optType", QVariant::Int));
        query.addBindValue(valueOf(entries, "pararm"));
        query.addBindValue(valueOf(entries, "optTime"));
        query.addBindValue(valueOf(entries, "started"));
        // Every entry opens as open; an unresolved one then takes the step the journal takes.
        query.addBindValue(QStringLiteral("open"));
        query.addBindValue(QStringLiteral(""));
        // Read as bytes, since a conversion to text could change binary content.
        query.addBindValue(valueOf(entries, "before", QVariant::ByteArray));
        query.addBindValue(valueOf(entries, "after", QVariant::ByteArray));
        const QVariant station = valueOf(entries, "station");
        query.addBindValue(station.isNull() || station.toString().isEmpty() ? QVariant(m_station) : station);
        query.addBindValue(valueOf(entries, "account"));
        query.addBindValue(stampOf(entries));
        if (!query.exec()) {
            // The error is kept before the query is reset. The rollback must come before the next
            // entry, because PostgreSQL accepts no further statements in a failed transaction.
            const QSqlError error = query.lastError();
            query.finish();
            db.rollback();
            // The store holds an open entry for the card: that write must be settled first.
            if (isUniqueViolation(error)) {
                // No CopyMap row is written for a refused entry, so a later run tries it again.
                ++counts->entriesRefused;
                continue;
            }
            return fail(QStringLiteral("cannot copy journal entry %1: %2").arg(sourceId).arg(error.text()));
        }
        const qint64 targetId =
            postgres ? (query.next() ? query.value(0).toLongLong() : -1) : query.lastInsertId().toLongLong();
        query.finish();
        // This runs in the insert's transaction, so the passing open state is not committed on its
        // own.
        if (valueOf(entries, "state").toString() != QLatin1String("open")) {
            query.prepare(
                QStringLiteral(R"(update "PendingWrite" set "state" = ?, "reason" = ? where "id" = ?)"));
            query.addBindValue(valueOf(entries, "state"));
            query.addBindValue(valueOf(entries, "reason"));
            query.addBindValue(targetId);
            if (!query.exec()) {
                const QString error = query.lastError().text();
                db.rollback();
                return fail(QStringLiteral("cannot copy journal entry %1: %2").arg(sourceId).arg(error));
            }
        }
        // The order matters: the map row must be written before the commit, so that entry and map
        // row become permanent together.
        if (targetId < 0 || !remember(kJournalTable, sourceId, targetId) || !db.commit()) {
            db.rollback();
            return fail(QStringLiteral("cannot copy journal entry %1: %2").arg(sourceId).arg(m_lastError));
        }
        ++counts->entries;
    }
    return true;
}

// Ids are looked up per station and table. The same file copied under another station name
// therefore counts as new.
bool RecordCopy::readCopied(const QString &table, QSet<qint64> *ids)
{
    QSqlQuery map(m_target->connection());
    map.prepare(QStringLiteral(R"(select "sourceId" from "CopyMap" where "station" = ? and "source" = ?)"));
    map.addBindValue(m_station);
    map.addBindValue(table);
    if (!map.exec())
        return fail(QStringLiteral("cannot read the copy map: %1").arg(map.lastError().text()));
    while (map.next())
        ids->insert(map.value(0).toLongLong());
    return true;
}

// Starts no transaction of its own and relies on the caller's. On failure the database's text goes
// to m_lastError, which the callers then build into their message with the row's id.
bool RecordCopy::remember(const QString &table, qint64 sourceId, qint64 targetId)
{
    QSqlQuery query(m_target->connection());
    query.prepare(QStringLiteral(
        R"(insert into "CopyMap"("station", "source", "sourceId", "targetId") values(?, ?, ?, ?))"));
    query.addBindValue(m_station);
    query.addBindValue(table);
    query.addBindValue(sourceId);
    query.addBindValue(targetId);
    return query.exec() || fail(query.lastError().text());
}
