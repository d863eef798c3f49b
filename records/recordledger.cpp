/*
 * Runs the SQL on table Record over the connection that StoreConnection holds: it writes
 * operations, lists and counts them, and works out which card numbers are taken. A query that
 * fails to run is reported through m_store.fail, and the caller gets false, -1, an empty result or
 * no value. The cash desk's listings also set an ok flag, since there an empty list is a proper
 * answer. SQL that differs between SQLite and PostgreSQL comes from SqlDialect or a check of
 * isPostgres.
 */
#include "recordledger.h"

#include "cardimage.h"
#include "recordfilter.h"
#include "recordschema.h"
#include "storeconnection.h"
#include "storesql.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace StoreSql;

namespace {

constexpr int kCardNumberBytes = 8;
constexpr int kCardNumberDigits = 2 * kCardNumberBytes;

} // namespace

RecordLedger::RecordLedger(StoreConnection &store) : m_store(store) {}

// Two issues of one number exclude each other, and issues of other numbers go on meanwhile. A lock
// per number is enough because at every moment the number is held by a row: the open checks and
// inserts its PendingWrite entry under this lock, and the close (or root's "已补记") replaces the
// entry with its Record row in one transaction. So whoever takes the lock next sees the entry or the
// row. A program that took one lock for every number cannot run beside this one: the schema's version
// moved since. SQLite has one writer at a time anyway.
bool RecordLedger::lockCardNumber(const QString &key)
{
    if (!m_store.isPostgres())
        return true;
    // pg_advisory_xact_lock holds until the transaction ends and has no unlock call, so the caller
    // must have opened one; outside a transaction the lock would end with this statement.
    Reused reused(m_store.statement(QStringLiteral("select pg_advisory_xact_lock(?, ?)")));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    query.addBindValue(kCardNumberLockSpace);
    query.addBindValue(cardNumberLockHash(key));
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot lock the card number"), query.lastError());
    return true;
}

bool RecordLedger::insertRow(const OperationRecord &record, qint64 *newId, const QString &key, bool recovered)
{
    // The clause is added only on PostgreSQL and only when the id is asked for; SQLite's id comes
    // from lastInsertId below.
    const QString returning =
        newId && m_store.isPostgres() ? QStringLiteral(R"( returning "id")") : QString();
    Reused reused(m_store.statement(QString::fromLatin1(kInsertRecord) + returning));
    if (!reused.prepared()) {
        qDebug() << "prepare error.";
        return false;
    }
    QSqlQuery &query = *reused;
    // Values are bound by position, so this order must follow the placeholders in kInsertRecord; a
    // value moved on its own would land in another column.
    query.addBindValue(record.phyId);
    query.addBindValue(record.cardId);
    query.addBindValue(record.userName);
    query.addBindValue(int(record.CardType));
    query.addBindValue(qint64(record.money));
    query.addBindValue(record.CreateTime);
    query.addBindValue(record.phone);
    query.addBindValue(record.idNum);
    query.addBindValue(int(record.usePaswd));
    query.addBindValue(QStringLiteral("")); // a card password never reaches the database
    query.addBindValue(int(record.optType));
    query.addBindValue(record.pararm);
    query.addBindValue(record.optTime);
    query.addBindValue(textOrNull(record.station));
    query.addBindValue(textOrNull(record.account));
    query.addBindValue(stampOrNull(record.optStamp));
    query.addBindValue(textOrNull(key));
    // An ordinary row gets null here rather than 0; recoveredRecords picks the rows holding 1.
    query.addBindValue(recovered ? QVariant(1) : QVariant(QVariant::Int));

    qDebug() << "插入记录["
             << "pid:" << record.phyId << "cid" << record.cardId << "optype" << int(record.optType) << "param"
             << record.pararm << "]";
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot insert the record"), query.lastError());
    if (newId) {
        if (m_store.isPostgres())
            *newId = query.next() ? query.value(0).toLongLong() : -1;
        else
            *newId = query.lastInsertId().toLongLong();
    }
    return true;
}

// Checks refuseOutdated before anything is written. A record without a station is copied and given
// the configured one, since the caller's record is const; a record that names a station is written
// as it is.
bool RecordLedger::insertRecord(const OperationRecord &record)
{
    if (m_store.refuseOutdated())
        return false;
    if (!record.station.isEmpty())
        return insertRow(record);
    OperationRecord here = record;
    here.station = m_store.config().station;
    return insertRow(here);
}

// Zero is a valid count, so failure returns -1. Rows whose optStamp is null are not counted, as
// null meets no comparison.
int RecordLedger::stationRowsSince(const QString &station, qint64 stamp)
{
    QSqlQuery query(m_store.database());
    query.prepare(QStringLiteral(R"(select count(*) from "Record" where "station" = ? and "optStamp" >= ?)"));
    query.addBindValue(station);
    query.addBindValue(stamp);
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot count the counter's records"), query.lastError());
        return -1;
    }
    return query.value(0).toInt();
}

int RecordLedger::recordCount()
{
    QSqlQuery query(m_store.database());
    if (query.exec(QStringLiteral(R"(select count(*) from "Record")")) && query.next())
        return query.value(0).toInt();
    m_store.fail(QStringLiteral("cannot count the records"), query.lastError());
    return -1;
}

// Lists the newest matches first. A failed query gives the same empty list as no match and is
// reported only through m_store.fail.
RecordRows RecordLedger::searchRecords(const QString &keyword, int offset, int count)
{
    RecordRows rows;
    const SqlDialect dialect(m_store.isPostgres());
    // The keyword is matched literally: its LIKE wildcards and the escape character are escaped.
    const QString sql = QStringLiteral(R"(select * from "Record" where %1 like %2 escape '\' )"
                                       R"(order by "id" desc limit ? offset ?)")
                            .arg(dialect.lowerAscii(QStringLiteral("\"cardId\"")),
                                 dialect.lowerAscii(QStringLiteral("cast(? as text)")));
    const QString pattern = containsPattern(keyword);

    QSqlQuery query(m_store.database());
    if (!query.prepare(sql)) {
        m_store.fail(QStringLiteral("cannot prepare the search"), query.lastError());
        return rows;
    }
    // The order follows the placeholders: pattern, limit, offset. A count of 50 with an offset of
    // 100 returns the 101st to 150th newest matches.
    query.addBindValue(pattern);
    query.addBindValue(count);
    query.addBindValue(offset);
    // Diagnostic only: the statement that runs keeps its bound values.
    qDebug().noquote() << QStringLiteral("select * from Record where cardId like '%1' escape '\\' "
                                         "order by id desc limit %2 offset %3")
                              .arg(pattern)
                              .arg(count)
                              .arg(offset);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot search the records"), query.lastError());
        return rows;
    }
    while (query.next())
        rows.append(rowFrom(query));
    return rows;
}

// Finds the largest number in Record and among the pending issues, and returns the next one as
// eight bytes, highest first. An empty array means that a query failed. This only reads: the
// number is not taken until a row carries it.
QByteArray RecordLedger::nextCardNumber()
{
    const SqlDialect dialect(m_store.isPostgres());
    const QString key = dialect.cardNumberKey(QStringLiteral("\"cardId\""));
    // The largest number is the longest key, then the greatest among those: in Record, the first
    // entry of index RecordNumberOrder read backwards, so no scan of the table.
    const QString largest = QStringLiteral(R"(select %1 from "%2" where %3 and length(%1) <= %4%5 )"
                                           R"(order by length(%1) desc, %6 desc limit 1)");
    const QString byteKey = dialect.byteOrder(key);
    QString found;
    // Tells a row with an empty key, which counts as 0 below, from no row at all: the first leads
    // to number 1, the second to number 0.
    bool any = false;
    for (const auto &table : {qMakePair(QStringLiteral("Record"), QString()),
                              // Unresolved issues keep their numbers until root resolves them.
                              qMakePair(QStringLiteral("PendingWrite"),
                                        QStringLiteral(R"( and "optType" = %1)").arg(int(Issue)))}) {
        QSqlQuery query(m_store.database());
        query.setForwardOnly(true);
        // Each arg call fills the lowest markers still open: the first %1 to %3 together, the next
        // %4 with 16, the last %5 and %6. For Record %5 is empty; for PendingWrite it restricts
        // the rows to issues.
        if (!query.exec(largest.arg(key, table.first, dialect.numberedCard())
                            .arg(kCardNumberDigits)
                            .arg(table.second, byteKey))) {
            m_store.fail(QStringLiteral("cannot find the largest card number"), query.lastError());
            return QByteArray();
        }
        if (!query.next())
            continue;
        const QString number = query.value(0).toString();
        // The same order as in the SQL, length first and then digits: 100 beats FF because it is
        // longer, though as text it sorts before it.
        if (!any || number.size() > found.size() || (number.size() == found.size() && number > found))
            found = number;
        any = true;
    }
    QByteArray number(kCardNumberBytes, '\0');
    if (!any)
        return number;
    const quint64 next = (found.isEmpty() ? 0 : found.toULongLong(nullptr, 16)) + 1;
    // A largest key of 1FF gives 0x200, stored as six zero bytes, then 02 and 00: i = 0 puts the
    // lowest byte at index 7.
    for (int i = 0; i < kCardNumberBytes; ++i)
        number[kCardNumberBytes - 1 - i] = char((next >> (8 * i)) & 0xFF);
    return number;
}

// ---- The cash desk ------------------------------------------------------------------------------

RecordRows RecordLedger::filteredRecords(const RecordFilter &filter, int count, int *matching, bool *ok)
{
    *ok = false;
    *matching = -1;
    // One condition serves both the count and the listing, so its values are bound twice. The
    // outputs stay at false and -1 until both queries have succeeded.
    const SqlCondition where = recordCondition(filter);
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral(R"(select count(*) from "Record" )") + where.sql)) {
        m_store.fail(QStringLiteral("cannot prepare the record count"), query.lastError());
        return {};
    }
    bindValues(query, where.values);
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot count the chosen records"), query.lastError());
        return {};
    }
    const int found = query.value(0).toInt();
    query.finish();
    if (!query.prepare(
            QStringLiteral(R"(select * from "Record" %1 order by "optStamp" desc, "id" desc limit ?)")
                .arg(where.sql))) {
        m_store.fail(QStringLiteral("cannot prepare the record listing"), query.lastError());
        return {};
    }
    bindValues(query, where.values);
    // The limit's placeholder comes after those of the condition. With 1200 matches and a count of
    // 500, the caller gets 500 rows and *matching = 1200.
    query.addBindValue(count);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot list the chosen records"), query.lastError());
        return {};
    }
    RecordRows rows;
    while (query.next())
        rows.append(rowFrom(query));
    *matching = found;
    *ok = true;
    return rows;
}

// The column name becomes part of the SQL text, since a placeholder cannot stand for a name; pass
// only fixed names, as both callers do. ok must not be null and tells an empty list from a
// failure.
QStringList RecordLedger::distinctTexts(const QString &column, bool *ok)
{
    *ok = false;
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    if (!query.exec(
            QStringLiteral(R"(select distinct "%1" from "Record" where "%1" is not null and "%1" <> '' )"
                           R"(order by 1)")
                .arg(column))) {
        m_store.fail(QStringLiteral("cannot list the values of %1").arg(column), query.lastError());
        return {};
    }
    QStringList values;
    while (query.next())
        values << query.value(0).toString();
    *ok = true;
    return values;
}

QStringList RecordLedger::recordAccounts(bool *ok)
{
    return distinctTexts(QStringLiteral("account"), ok);
}

QStringList RecordLedger::recordStations(bool *ok)
{
    return distinctTexts(QStringLiteral("station"), ok);
}

// A value says whether another live card holds the number; nullopt says that the lookup failed, so
// it must not be read as a free number.
std::optional<bool> RecordLedger::numberHeldByLiveCard(const QString &key, const QString &serial)
{
    // The inner select leaves just the last row of each card. A card issued in row 5 and cancelled
    // in row 9 holds nothing: row 5 has a later row, and row 9 is a cancel. Comparing the serial
    // leaves out the card at hand, which may keep its own number.
    const SqlDialect dialect(m_store.isPostgres());
    // A live card is one whose last record is not a cancel; its last record holds its number.
    Reused reused(m_store.statement(
        QStringLiteral(R"(select 1 from "Record" r where %1 = ? and r."cardId" <> '' )"
                       R"(and upper(r."phyId") <> ? and r."CardType" in %2 and r."optType" <> %3 )"
                       R"(and not exists (select 1 from "Record" later )"
                       R"(where later."phyId" = r."phyId" and later."id" > r."id") limit 1)")
            .arg(dialect.cardNumberKey(QStringLiteral("r.\"cardId\"")), kNumberedTypes)
            .arg(int(Cancel))));
    if (!reused.prepared())
        return std::nullopt;
    QSqlQuery &query = *reused;
    // The key must have the form that cardNumberKey builds in SQL, or no row matches.
    query.addBindValue(key);
    query.addBindValue(serial.toUpper());
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot look up the card number"), query.lastError());
        return std::nullopt;
    }
    return query.next();
}

// Lists the rows that insertRow marked with 1, latest id first. An empty list with ok set means
// there are none.
RecordRows RecordLedger::recoveredRecords(bool *ok)
{
    *ok = false;
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(R"(select * from "Record" where "recovered" = 1 order by "id" desc)"))) {
        m_store.fail(QStringLiteral("cannot list the recovered records"), query.lastError());
        return {};
    }
    RecordRows rows;
    while (query.next())
        rows.append(rowFrom(query));
    *ok = true;
    return rows;
}
