#include "recorddatabase.h"

#include "recordfilter.h"

#include "blockdigester.h"
#include "cardimage.h"
#include "receiptbook.h"
#include "recordschema.h"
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

RecordDatabase::RecordDatabase(const StoreConfig &config, const QString &connectionName)
    : m_store(config, connectionName)
{
}

RecordDatabase::~RecordDatabase() = default;

QSqlDatabase RecordDatabase::connection() const
{
    return m_store.database();
}

bool RecordDatabase::open(const QString &password)
{
    return m_store.open(password);
}

void RecordDatabase::close()
{
    m_store.close();
}

bool RecordDatabase::isOpen() const
{
    return m_store.isOpen();
}

bool RecordDatabase::ping()
{
    return m_store.ping();
}

QString RecordDatabase::lastError() const
{
    return m_store.lastError();
}

int RecordDatabase::schemaVersion()
{
    return m_store.schemaVersion();
}

QString RecordDatabase::outdatedText()
{
    return StoreConnection::outdatedText();
}

std::optional<qint64> RecordDatabase::clockSkewSeconds()
{
    return m_store.clockSkewSeconds();
}

QDateTime RecordDatabase::stationNow() const
{
    return m_store.stationNow();
}

// Two issues of one number exclude each other, and issues of other numbers go on meanwhile. A lock
// per number is enough because at every moment the number is held by a row: the open checks and
// inserts its PendingWrite entry under this lock, and the close (or root's "已补记") replaces the
// entry with its Record row in one transaction. So whoever takes the lock next sees the entry or the
// row. A program that took one lock for every number cannot run beside this one: the schema's version
// moved since. SQLite has one writer at a time anyway.
bool RecordDatabase::lockCardNumber(const QString &key)
{
    if (!m_store.isPostgres())
        return true;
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

// ---- Records ------------------------------------------------------------------------------------

bool RecordDatabase::insertRow(const OperationRecord &record, qint64 *newId, const QString &key,
                               bool recovered)
{
    const QString returning =
        newId && m_store.isPostgres() ? QStringLiteral(R"( returning "id")") : QString();
    Reused reused(m_store.statement(QString::fromLatin1(kInsertRecord) + returning));
    if (!reused.prepared()) {
        qDebug() << "prepare error.";
        return false;
    }
    QSqlQuery &query = *reused;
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

bool RecordDatabase::insertRecord(const OperationRecord &record)
{
    if (m_store.refuseOutdated())
        return false;
    if (!record.station.isEmpty())
        return insertRow(record);
    OperationRecord here = record;
    here.station = m_store.config().station;
    return insertRow(here);
}

int RecordDatabase::recordCount()
{
    QSqlQuery query(m_store.database());
    if (query.exec(QStringLiteral(R"(select count(*) from "Record")")) && query.next())
        return query.value(0).toInt();
    m_store.fail(QStringLiteral("cannot count the records"), query.lastError());
    return -1;
}

RecordRows RecordDatabase::searchRecords(const QString &keyword, int offset, int count)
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

QByteArray RecordDatabase::nextCardNumber()
{
    const SqlDialect dialect(m_store.isPostgres());
    const QString key = dialect.cardNumberKey(QStringLiteral("\"cardId\""));
    // The largest number is the longest key, then the greatest among those: in Record, the first
    // entry of index RecordNumberOrder read backwards, so no scan of the table.
    const QString largest = QStringLiteral(R"(select %1 from "%2" where %3 and length(%1) <= %4%5 )"
                                           R"(order by length(%1) desc, %6 desc limit 1)");
    const QString byteKey = dialect.byteOrder(key);
    QString found;
    bool any = false;
    for (const auto &table : {qMakePair(QStringLiteral("Record"), QString()),
                              // Unresolved issues keep their numbers until root resolves them.
                              qMakePair(QStringLiteral("PendingWrite"),
                                        QStringLiteral(R"( and "optType" = %1)").arg(int(Issue)))}) {
        QSqlQuery query(m_store.database());
        query.setForwardOnly(true);
        if (!query.exec(largest.arg(key, table.first, dialect.numberedCard())
                            .arg(kCardNumberDigits)
                            .arg(table.second, byteKey))) {
            m_store.fail(QStringLiteral("cannot find the largest card number"), query.lastError());
            return QByteArray();
        }
        if (!query.next())
            continue;
        const QString number = query.value(0).toString();
        if (!any || number.size() > found.size() || (number.size() == found.size() && number > found))
            found = number;
        any = true;
    }
    QByteArray number(kCardNumberBytes, '\0');
    if (!any)
        return number;
    const quint64 next = (found.isEmpty() ? 0 : found.toULongLong(nullptr, 16)) + 1;
    for (int i = 0; i < kCardNumberBytes; ++i)
        number[kCardNumberBytes - 1 - i] = char((next >> (8 * i)) & 0xFF);
    return number;
}

// ---- The cash desk ------------------------------------------------------------------------------

RecordRows RecordDatabase::filteredRecords(const RecordFilter &filter, int count, int *matching, bool *ok)
{
    *ok = false;
    *matching = -1;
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

QStringList RecordDatabase::distinctTexts(const QString &column, bool *ok)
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

QStringList RecordDatabase::recordAccounts(bool *ok)
{
    return distinctTexts(QStringLiteral("account"), ok);
}

QStringList RecordDatabase::recordStations(bool *ok)
{
    return distinctTexts(QStringLiteral("station"), ok);
}

RecordDatabase::ResolveResult RecordDatabase::resolveEntry(qint64 id, Resolution kind, const QString &note,
                                                           const QString &resolver, qint64 resolvedStamp)
{
    if (m_store.refuseOutdated())
        return ResolveResult::Failed;
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin resolving the journal entry"), transaction.error());
        return ResolveResult::Failed;
    }
    // PostgreSQL: a second administrator resolving the same entry waits here, then finds it gone.
    QSqlQuery query(db);
    query.prepare(QString::fromLatin1(kSelectEntries) + QStringLiteral(R"(where "id" = ? and "state" = ?)") +
                  (m_store.isPostgres() ? QStringLiteral(" for update") : QString()));
    query.addBindValue(id);
    query.addBindValue(kStateUnresolved);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot read the journal entry"), query.lastError());
        return ResolveResult::Failed;
    }
    if (!query.next())
        return ResolveResult::NotUnresolved;
    const JournalEntry entry = entryFrom(query);
    query.finish();

    const OperationRecord &held = entry.record;
    if (kind == Resolution::Recorded && held.optType == Issue &&
        (held.CardType == WalletCard || held.CardType == AuthCard) && !held.cardId.trimmed().isEmpty()) {
        // The number was kept for this entry while it waited; a card may have taken it all the same
        // (a copy brought in, a row another program wrote).
        const QString key = cardNumberKey(held.cardId.trimmed());
        if (!lockCardNumber(key))
            return ResolveResult::Failed;
        const std::optional<bool> taken = numberHeldByLiveCard(key, held.phyId);
        if (!taken)
            return ResolveResult::Failed;
        if (*taken) {
            qDebug() << "写卡日志[ not resolved, number taken id" << id << "cid" << held.cardId << "]";
            return ResolveResult::CardNumberTaken;
        }
    }

    QVariant recordId(QVariant::LongLong);
    if (kind == Resolution::Recorded && entry.record.optType != ChangePassword) {
        qint64 newId = -1;
        if (!insertRow(entry.record, &newId, entry.key))
            return ResolveResult::Failed;
        recordId = newId;
    }
    ResolutionRow resolution;
    resolution.entry = entry;
    resolution.kind = kind;
    resolution.note = note;
    resolution.resolver = resolver;
    resolution.resolvedStamp = resolvedStamp;
    if (!insertResolution(resolution, recordId, false))
        return ResolveResult::Failed;
    query.prepare(QStringLiteral(R"(delete from "PendingWrite" where "id" = ? and "state" = ?)"));
    query.addBindValue(id);
    query.addBindValue(kStateUnresolved);
    if (!query.exec() || query.numRowsAffected() != 1) {
        m_store.fail(QStringLiteral("cannot remove the resolved journal entry"), query.lastError());
        return ResolveResult::Failed;
    }
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit the resolution"), transaction.error());
        return ResolveResult::Failed;
    }
    KeptEntry kept;
    kept.key = entry.key;
    kept.resolution = resolution;
    if (!recordId.isNull())
        kept.record = entry.record;
    keepReceipt(kept);
    qDebug() << "写卡日志[ resolved id" << id << (kind == Resolution::Recorded ? "recorded" : "voided")
             << "by" << resolver << "]";
    return ResolveResult::Resolved;
}

bool RecordDatabase::insertResolution(const ResolutionRow &resolution, const QVariant &recordId,
                                      bool recovered)
{
    const JournalEntry &entry = resolution.entry;
    const OperationRecord &record = entry.record;
    Reused reused(m_store.statement(QStringLiteral(
        R"(insert into "Resolution"("entryId","kind","note","resolver","resolvedStamp","recordId","phyId",)"
        R"("cardId","userName","CardType","money","optType","pararm","optTime","started","reason","station",)"
        R"("account","optStamp","entryKey","before","after","recovered") )"
        R"(values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))")));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    query.addBindValue(entry.id);
    query.addBindValue(resolution.kind == Resolution::Recorded ? QStringLiteral("recorded")
                                                               : QStringLiteral("voided"));
    query.addBindValue(resolution.note);
    query.addBindValue(resolution.resolver);
    query.addBindValue(resolution.resolvedStamp);
    query.addBindValue(recordId);
    query.addBindValue(record.phyId);
    query.addBindValue(record.cardId);
    query.addBindValue(record.userName);
    query.addBindValue(int(record.CardType));
    query.addBindValue(qint64(record.money));
    query.addBindValue(int(record.optType));
    query.addBindValue(record.pararm);
    query.addBindValue(record.optTime);
    query.addBindValue(startedText(entry.started));
    query.addBindValue(entry.reason);
    query.addBindValue(textOrNull(record.station));
    query.addBindValue(textOrNull(record.account));
    query.addBindValue(stampOrNull(record.optStamp));
    query.addBindValue(textOrNull(entry.key));
    // Kept so a card can be checked against a voided entry after its dialog has closed.
    query.addBindValue(entry.before);
    query.addBindValue(entry.after);
    query.addBindValue(recovered ? QVariant(1) : QVariant(QVariant::Int));
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot keep the resolution"), query.lastError());
    return true;
}

std::optional<bool> RecordDatabase::numberHeldByLiveCard(const QString &key, const QString &serial)
{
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
    query.addBindValue(key);
    query.addBindValue(serial.toUpper());
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot look up the card number"), query.lastError());
        return std::nullopt;
    }
    return query.next();
}

QList<JournalEntry> RecordDatabase::restorableEntries(bool *ok)
{
    *ok = false;
    QList<JournalEntry> entries;
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            R"(select v."entryId", v."entryKey", v."phyId", v."cardId", v."CardType", v."optType", v."before",)"
            R"( v."after" from "Resolution" v where v."kind" = 'voided' and v."before" is not null )"
            R"(and v."after" is not null and not exists (select 1 from "EntryTrace" t )"
            R"(where t."kind" = 'restored' and t."voidedEntryId" = v."entryId") order by v."id")"))) {
        m_store.fail(QStringLiteral("cannot list the voided journal entries"), query.lastError());
        return entries;
    }
    while (query.next()) {
        JournalEntry entry;
        entry.id = query.value(0).toLongLong();
        entry.key = query.value(1).toString();
        entry.record.phyId = query.value(2).toString();
        entry.record.cardId = query.value(3).toString();
        entry.record.CardType = quint8(query.value(4).toUInt());
        entry.record.optType = quint8(query.value(5).toUInt());
        entry.before = query.value(6).toByteArray();
        entry.after = query.value(7).toByteArray();
        entries.append(entry);
    }
    *ok = true;
    return entries;
}

RecordRows RecordDatabase::recoveredRecords(bool *ok)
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

// ---- Write journal ------------------------------------------------------------------------------

RecordDatabase::OpenEntryResult RecordDatabase::openEntry(const JournalEntry &entry, qint64 *id, QString *key)
{
    return insertEntry(entry, id, true, key);
}

RecordDatabase::OpenEntryResult RecordDatabase::insertEntry(const JournalEntry &entry, qint64 *id, bool rules,
                                                            QString *key)
{
    if (id)
        *id = -1;
    if (m_store.refuseOutdated())
        return OpenEntryResult::Failed;
    const QString entryKey = entry.key.isEmpty() ? JournalEntry::newKey() : entry.key;
    JournalEntry stamped = entry;
    if (!stamped.started.isValid())
        stamped.started = QDateTime::currentDateTimeUtc();
    const OperationRecord &record = entry.record;
    if (entry.before.size() != BlockDigester::kImageDigestSize ||
        entry.after.size() != BlockDigester::kImageDigestSize || record.phyId.isEmpty()) {
        qDebug() << "journal entry incomplete, not stored.";
        m_store.failText(QStringLiteral("journal entry incomplete"));
        return OpenEntryResult::Failed;
    }
    const QString serial = record.phyId.toUpper();
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin the journal entry"), transaction.error());
        return OpenEntryResult::Failed;
    }
    if (rules) {
        const bool numbered = record.optType == Issue &&
                              (record.CardType == WalletCard || record.CardType == AuthCard) &&
                              !record.cardId.trimmed().isEmpty();
        const QString key = numbered ? cardNumberKey(record.cardId.trimmed()) : QString();
        // Two stations issuing one number at once: the second waits here, then sees the first's entry.
        if (numbered && !lockCardNumber(key))
            return OpenEntryResult::Failed;
        // The card's own entry first, then, for an issue, whether the number is taken: one round trip.
        const QString cardEntry =
            QStringLiteral(R"(select "state" from "PendingWrite" where "phyId" = ? )"
                           R"(order by case when "state" = 'open' then 0 else 1 end limit 1)");
        const SqlDialect dialect(m_store.isPostgres());
        // A live card is one whose last record is not a cancel; its last record holds its number.
        const QString numberTaken =
            QStringLiteral(R"(select 1 from "Record" r where %1 = ? and r."cardId" <> '' )"
                           R"(and upper(r."phyId") <> ? and r."CardType" in %2 and r."optType" <> %3 )"
                           R"(and not exists (select 1 from "Record" later )"
                           R"(where later."phyId" = r."phyId" and later."id" > r."id") )"
                           R"(union all select 1 from "PendingWrite" p where %4 = ? )"
                           R"(and p."cardId" <> '' and p."phyId" <> ? )"
                           R"(and p."optType" = %5 and p."CardType" in %2)")
                .arg(dialect.cardNumberKey(QStringLiteral("r.\"cardId\"")), kNumberedTypes)
                .arg(int(Cancel))
                .arg(dialect.cardNumberKey(QStringLiteral("p.\"cardId\"")))
                .arg(int(Issue));
        Reused reused(m_store.statement(
            numbered ? QStringLiteral("select (%1), exists (%2)").arg(cardEntry, numberTaken) : cardEntry));
        if (!reused.prepared())
            return OpenEntryResult::Failed;
        QSqlQuery &query = *reused;
        query.addBindValue(serial);
        if (numbered) {
            query.addBindValue(key);
            query.addBindValue(serial);
            query.addBindValue(key);
            query.addBindValue(serial);
        }
        if (!query.exec()) {
            m_store.fail(QStringLiteral("cannot look up the card's journal entries"), query.lastError());
            return OpenEntryResult::Failed;
        }
        if (query.next()) {
            const QVariant state = query.value(0);
            if (!state.isNull()) {
                return state.toString() == kStateOpen ? OpenEntryResult::CardHasOpenEntry
                                                      : OpenEntryResult::CardHasUnresolvedEntry;
            }
            if (numbered && query.value(1).toBool()) {
                qDebug() << "写卡日志[ number taken pid:" << serial << "cid" << record.cardId << "]";
                return OpenEntryResult::CardNumberTaken;
            }
        }
    }

    qint64 newId = -1;
    const OpenEntryResult inserted = insertEntryRow(stamped, entryKey, &newId);
    if (inserted != OpenEntryResult::Opened)
        return inserted;
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit the journal entry"), transaction.error());
        return OpenEntryResult::Failed;
    }
    KeptEntry kept;
    kept.key = entryKey;
    kept.opened = stamped;
    kept.opened->id = newId;
    kept.opened->key = entryKey;
    kept.opened->record.phyId = serial;
    if (record.station.isEmpty())
        kept.opened->record.station = m_store.config().station;
    kept.opened->state = JournalEntry::Open;
    keepReceipt(kept);
    if (id)
        *id = newId;
    if (key)
        *key = entryKey;
    qDebug() << "写卡日志[ open id" << newId << "pid:" << serial << "optype" << int(record.optType) << "]";
    return OpenEntryResult::Opened;
}

RecordDatabase::OpenEntryResult RecordDatabase::insertEntryRow(const JournalEntry &entry,
                                                               const QString &entryKey, qint64 *newId)
{
    const OperationRecord &record = entry.record;
    Reused reused(
        m_store.statement(QString::fromLatin1(kInsertEntry) +
                          (m_store.isPostgres() ? QStringLiteral(R"( returning "id")") : QString())));
    if (!reused.prepared())
        return OpenEntryResult::Failed;
    QSqlQuery &query = *reused;
    query.addBindValue(record.phyId.toUpper());
    query.addBindValue(record.cardId);
    query.addBindValue(record.userName);
    query.addBindValue(int(record.CardType));
    query.addBindValue(qint64(record.money));
    query.addBindValue(record.CreateTime);
    query.addBindValue(record.phone);
    query.addBindValue(record.idNum);
    query.addBindValue(int(record.usePaswd));
    query.addBindValue(int(record.optType));
    query.addBindValue(record.pararm);
    query.addBindValue(record.optTime);
    query.addBindValue(startedText(entry.started));
    query.addBindValue(entry.before);
    query.addBindValue(entry.after);
    query.addBindValue(textOrNull(record.station.isEmpty() ? m_store.config().station : record.station));
    query.addBindValue(textOrNull(record.account));
    query.addBindValue(stampOrNull(record.optStamp));
    query.addBindValue(entryKey);
    if (!query.exec()) {
        const bool duplicate = isUniqueViolation(query.lastError(), m_store.isPostgres());
        m_store.fail(QStringLiteral("cannot store the journal entry"), query.lastError());
        return duplicate ? OpenEntryResult::CardHasOpenEntry : OpenEntryResult::Failed;
    }
    if (m_store.isPostgres())
        *newId = query.next() ? query.value(0).toLongLong() : -1;
    else
        *newId = query.lastInsertId().toLongLong();
    if (*newId < 0) {
        m_store.fail(QStringLiteral("cannot read the journal entry's id"), query.lastError());
        return OpenEntryResult::Failed;
    }
    return OpenEntryResult::Opened;
}

std::optional<JournalEntry> RecordDatabase::firstEntry(const QString &where, const QString &serial, bool *ok)
{
    if (ok)
        *ok = false;
    QSqlQuery query(m_store.database());
    if (!query.prepare(QString::fromLatin1(kSelectEntries) + where)) {
        m_store.fail(QStringLiteral("cannot prepare the journal look-up"), query.lastError());
        return std::nullopt;
    }
    query.addBindValue(serial.toUpper());
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot look up the journal"), query.lastError());
        return std::nullopt;
    }
    if (ok)
        *ok = true;
    if (!query.next())
        return std::nullopt;
    return entryFrom(query);
}

std::optional<JournalEntry> RecordDatabase::openEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(QStringLiteral(R"(where "phyId" = ? and "state" = 'open')"), serial, ok);
}

std::optional<JournalEntry> RecordDatabase::blockingEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(
        QStringLiteral(R"(where "phyId" = ? order by case when "state" = 'open' then 0 else 1 end, )"
                       R"("id" limit 1)"),
        serial, ok);
}

namespace {

const char *traceKindText(RecordDatabase::Trace kind)
{
    switch (kind) {
    case RecordDatabase::Trace::Dropped:
        return "dropped";
    case RecordDatabase::Trace::PasswordChanged:
        return "password";
    case RecordDatabase::Trace::Reset:
        return "reset";
    case RecordDatabase::Trace::Restored:
        return "restored";
    }
    return "dropped";
}

} // namespace

bool RecordDatabase::insertTrace(const TraceRow &trace)
{
    Reused reused(m_store.statement(QStringLiteral(
        R"(insert into "EntryTrace"("entryKey","entryId","kind","phyId","optType","station","account","note",)"
        R"("voidedEntryId","stamp","recovered") values(?,?,?,?,?,?,?,?,?,?,?))")));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    query.addBindValue(trace.key);
    query.addBindValue(trace.entryId >= 0 ? QVariant(trace.entryId) : QVariant(QVariant::LongLong));
    query.addBindValue(QString::fromLatin1(traceKindText(trace.kind)));
    query.addBindValue(trace.record.phyId.toUpper());
    query.addBindValue(int(trace.record.optType));
    query.addBindValue(textOrNull(trace.record.station));
    query.addBindValue(textOrNull(trace.record.account));
    query.addBindValue(textOrNull(trace.note));
    query.addBindValue(trace.voidedEntryId >= 0 ? QVariant(trace.voidedEntryId)
                                                : QVariant(QVariant::LongLong));
    query.addBindValue(trace.stamp != 0 ? trace.stamp : QDateTime::currentSecsSinceEpoch());
    query.addBindValue(trace.recovered ? 1 : 0);
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot keep the journal entry's trace"), query.lastError());
    return true;
}

RecordDatabase::CloseResult RecordDatabase::recordAndClose(const JournalEntry &held,
                                                           const OperationRecord &record)
{
    return closeKeyed(held, &record, TraceRow());
}

RecordDatabase::CloseResult RecordDatabase::closeWithoutRecord(const JournalEntry &held, Trace trace)
{
    TraceRow row;
    row.kind = trace;
    return closeKeyed(held, nullptr, row);
}

RecordDatabase::CloseResult RecordDatabase::closeRestore(const JournalEntry &restore, qint64 voidedEntryId,
                                                         const QString &note)
{
    TraceRow row;
    row.kind = Trace::Restored;
    row.note = note;
    row.voidedEntryId = voidedEntryId;
    return closeKeyed(restore, nullptr, row);
}

RecordDatabase::CloseResult RecordDatabase::closeKeyed(const JournalEntry &held,
                                                       const OperationRecord *record, const TraceRow &trace)
{
    if (m_store.refuseOutdated())
        return CloseResult::Failed;
    bool commitLost = false;
    KeptEntry attempted;
    const CloseResult result = closeOnce(held, record, trace, &commitLost, &attempted);
    if (!commitLost)
        return result;
    // The commit went out and its answer did not come back: on a new connection, the key tells
    // whether it took. Closing again finds either the open entry or the trace, never writes twice.
    qWarning("record store: the close of journal entry %lld lost its answer; deciding by its key", held.id);
    if (!m_store.open())
        return CloseResult::Failed;
    KeptEntry again;
    const CloseResult second = closeOnce(held, record, trace, &commitLost, &again);
    if (second != CloseResult::AlreadyClosed)
        return second;
    // The first commit took: what it wrote is this counter's to keep.
    keepReceipt(attempted);
    return CloseResult::Closed;
}

RecordDatabase::CloseResult RecordDatabase::closeOnce(const JournalEntry &held, const OperationRecord *record,
                                                      const TraceRow &traceAsked, bool *commitLost,
                                                      KeptEntry *kept)
{
    *commitLost = false;
    qint64 id = held.id;
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin closing the journal entry"), transaction.error());
        return CloseResult::Failed;
    }
    // By its key where it has one: an entry the receipts opened again has another id.
    const QString where =
        held.key.isEmpty() ? QStringLiteral(R"("id" = ?)") : QStringLiteral(R"("entryKey" = ?)");
    const QVariant entry = held.key.isEmpty() ? QVariant(id) : QVariant(held.key);
    TraceRow trace = traceAsked;
    trace.entryId = id;
    OperationRecord row = record ? *record : held.record;
    QString key = held.key;
    bool recovered = false;
    // Deleted before the row goes in, and read as it goes: of two stations closing the entry at once,
    // PostgreSQL makes the second wait on the row lock, and then it finds the entry gone.
    Reused closing(
        m_store.statement(QStringLiteral(R"(delete from "PendingWrite" where %1 and "state" = 'open' )"
                                         R"(returning "station","account","optTime","optStamp","entryKey",)"
                                         R"("phyId","optType","id")")
                              .arg(where)));
    if (!closing.prepared())
        return CloseResult::Failed;
    QSqlQuery &deleted = *closing;
    deleted.addBindValue(entry);
    if (!deleted.exec()) {
        m_store.fail(QStringLiteral("cannot close the journal entry"), deleted.lastError());
        qDebug() << "写卡日志[ not closed id" << id << "]";
        return CloseResult::Failed;
    }
    const bool wasOpen = deleted.next();
    if (wasOpen) {
        // The row tells who journaled the operation and when, not who happened to settle it.
        row.station = deleted.value(0).toString();
        row.account = deleted.value(1).toString();
        row.optTime = deleted.value(2).toString();
        row.optStamp = deleted.value(3).toLongLong();
        key = deleted.value(4).toString();
        trace.record = row;
        trace.record.phyId = deleted.value(5).toString();
        trace.record.optType = quint8(deleted.value(6).toUInt());
        id = deleted.value(7).toLongLong();
        trace.entryId = id;
    }
    // SQLite commits no transaction while a statement that writes is still in progress.
    deleted.finish();
    if (!wasOpen) {
        // Not open: unresolved meanwhile, or closed already, or gone.
        Reused looking(
            m_store.statement(QStringLiteral(R"(select 1 from "PendingWrite" where %1)").arg(where)));
        if (!looking.prepared())
            return CloseResult::Failed;
        QSqlQuery &unresolved = *looking;
        unresolved.addBindValue(entry);
        if (!unresolved.exec()) {
            m_store.fail(QStringLiteral("cannot read the journal entry"), unresolved.lastError());
            return CloseResult::Failed;
        }
        if (unresolved.next()) {
            qDebug() << "写卡日志[ unresolved meanwhile id" << id << "]";
            return CloseResult::NotRecorded;
        }
        // An entry from before keys leaves nothing to look up.
        if (key.isEmpty()) {
            qDebug() << "写卡日志[ already closed id" << id << "]";
            return CloseResult::AlreadyClosed;
        }
        Reused tracing(m_store.statement(
            QStringLiteral(R"(select 'recorded' from "Record" where "entryKey" = ? )"
                           R"(union all select "kind" from "Resolution" where "entryKey" = ? )"
                           R"(union all select 'traced' from "EntryTrace" where "entryKey" = ?)")));
        if (!tracing.prepared())
            return CloseResult::Failed;
        QSqlQuery &traced = *tracing;
        for (int i = 0; i < 3; ++i)
            traced.addBindValue(key);
        if (!traced.exec()) {
            m_store.fail(QStringLiteral("cannot look up the journal entry's trace"), traced.lastError());
            return CloseResult::Failed;
        }
        if (traced.next()) {
            const bool voided = traced.value(0).toString() == QLatin1String("voided");
            qDebug() << "写卡日志[ already closed id" << id << (voided ? "voided" : "") << "]";
            return voided ? CloseResult::NotRecorded : CloseResult::AlreadyClosed;
        }
        // Gone without a trace (a fail-over, a copy put back, a hand deletion): what the card holds
        // must not go unrecorded, so the row comes from this station's copy.
        recovered = true;
        trace.record = held.record;
        trace.recovered = true;
        qWarning("record store: journal entry %lld (key %s, card %s) vanished without a trace; its %s is "
                 "written from this station's copy, marked recovered",
                 id, qPrintable(key), qPrintable(held.record.phyId), record ? "row" : "trace");
    }
    trace.key = key;
    trace.stamp = QDateTime::currentSecsSinceEpoch();
    kept->key = key;
    bool written = true;
    if (record) {
        written = insertRow(row, nullptr, key, recovered);
        kept->record = row;
    } else if (!key.isEmpty()) {
        written = insertTrace(trace);
        kept->trace = trace;
    }
    if (!written) {
        qDebug() << "写卡日志[ not closed id" << id << "]";
        return CloseResult::Failed;
    }
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit closing the journal entry"), transaction.error());
        // A server that answers refused it; one that is gone may have taken it.
        *commitLost = !m_store.ping();
        return CloseResult::Failed;
    }
    keepReceipt(*kept);
    qDebug() << "写卡日志[ closed id" << id << (recovered ? "recovered" : "") << "]";
    return recovered ? CloseResult::Recovered : CloseResult::Closed;
}

bool RecordDatabase::markUnresolved(qint64 id, const QString &reason)
{
    if (m_store.refuseOutdated())
        return false;
    QSqlQuery query(m_store.database());
    query.prepare(QStringLiteral(R"(update "PendingWrite" set "state" = ?, "reason" = ? )"
                                 R"(where "id" = ? and "state" = ?)"));
    query.addBindValue(kStateUnresolved);
    query.addBindValue(reason);
    query.addBindValue(id);
    query.addBindValue(kStateOpen);
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot mark the journal entry unresolved"), query.lastError());
    if (query.numRowsAffected() != 1)
        return false;
    qDebug() << "写卡日志[ unresolved id" << id << "]";
    return true;
}

int RecordDatabase::countInState(const QString &state, bool *ok)
{
    if (ok)
        *ok = false;
    QSqlQuery query(m_store.database());
    query.prepare(QStringLiteral(R"(select count(*) from "PendingWrite" where "state" = ?)"));
    query.addBindValue(state);
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot count the journal entries"), query.lastError());
        return -1;
    }
    if (ok)
        *ok = true;
    return query.value(0).toInt();
}

int RecordDatabase::openCount(bool *ok)
{
    return countInState(kStateOpen, ok);
}

int RecordDatabase::unresolvedCount(bool *ok)
{
    return countInState(kStateUnresolved, ok);
}

QList<JournalEntry> RecordDatabase::entriesWhere(const QString &where, const QVariantList &values, bool *ok)
{
    if (ok)
        *ok = false;
    QList<JournalEntry> entries;
    QSqlQuery query(m_store.database());
    query.prepare(QString::fromLatin1(kSelectEntries) + where);
    bindValues(query, values);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot list the journal entries"), query.lastError());
        return entries;
    }
    while (query.next())
        entries.append(entryFrom(query));
    if (ok)
        *ok = true;
    return entries;
}

QList<JournalEntry> RecordDatabase::unresolved(bool *ok)
{
    return entriesWhere(QStringLiteral(R"(where "state" = ? order by "id")"), {kStateUnresolved}, ok);
}

QList<JournalEntry> RecordDatabase::unsettled(bool *ok)
{
    return entriesWhere(QStringLiteral(R"(order by "id")"), {}, ok);
}

// ---- Receipts -----------------------------------------------------------------------------------

void RecordDatabase::keepReceipt(const KeptEntry &kept)
{
    if (m_store.receiptBook() && !kept.key.isEmpty())
        m_store.receiptBook()->keep(m_store.storeIdentity(), kept);
}

QHash<QString, RecordDatabase::KeyState> RecordDatabase::keyStates(const QStringList &keys, bool *ok)
{
    // Keys in slices, each table asked once per slice, so thousands of receipts take few round trips.
    constexpr int kKeysPerQuery = 500;
    *ok = false;
    QHash<QString, KeyState> states;
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    for (int first = 0; first < keys.size(); first += kKeysPerQuery) {
        const QStringList slice = keys.mid(first, kKeysPerQuery);
        QStringList marks;
        for (int i = 0; i < slice.size(); ++i)
            marks << QStringLiteral("?");
        for (const char *table : {"PendingWrite", "Record", "Resolution", "EntryTrace"}) {
            query.prepare(QStringLiteral(R"(select "entryKey" from "%1" where "entryKey" in (%2))")
                              .arg(QLatin1String(table), marks.join(QLatin1Char(','))));
            for (const QString &key : slice)
                query.addBindValue(key);
            if (!query.exec()) {
                m_store.fail(QStringLiteral("cannot look up entry keys in %1").arg(QLatin1String(table)),
                             query.lastError());
                return {};
            }
            while (query.next()) {
                KeyState &state = states[query.value(0).toString()];
                const QLatin1String name(table);
                if (name == QLatin1String("PendingWrite"))
                    state.pending = true;
                else if (name == QLatin1String("Record"))
                    state.record = true;
                else if (name == QLatin1String("Resolution"))
                    state.resolution = true;
                else
                    state.trace = true;
            }
            query.finish();
        }
    }
    *ok = true;
    return states;
}

RecordDatabase::WriteBack RecordDatabase::writeBack(const KeptEntry &kept)
{
    WriteBack done;
    if (m_store.refuseOutdated() || kept.key.isEmpty())
        return done;
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin writing back a receipt"), transaction.error());
        return done;
    }
    QSqlQuery query(db);
    // Two counters write back one entry after a fail-over, one its open and the other its close: the
    // second waits for the first and sees what it wrote, so the entry is neither opened again beside
    // its row nor left open by it.
    if (m_store.isPostgres()) {
        query.prepare(QStringLiteral("select pg_advisory_xact_lock(?, hashtext(?))"));
        query.addBindValue(kEntryKeyLockClass);
        query.addBindValue(kept.key);
        if (!query.exec()) {
            m_store.fail(QStringLiteral("cannot lock the receipt's entry"), query.lastError());
            return done;
        }
        query.finish();
    }
    // Locked: a station settling that entry meanwhile waits, then finds it closed.
    query.prepare(QStringLiteral(R"(select "id" from "PendingWrite" where "entryKey" = ?)") +
                  (m_store.isPostgres() ? QStringLiteral(" for update") : QString()));
    query.addBindValue(kept.key);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot look up the receipt's entry"), query.lastError());
        return done;
    }
    const qint64 pendingId = query.next() ? query.value(0).toLongLong() : -1;
    query.finish();
    bool ok = false;
    const KeyState state = keyStates({kept.key}, &ok).value(kept.key);
    if (!ok)
        return done;

    bool written = true;
    if (kept.closes()) {
        if (kept.record && !state.record) {
            written = insertRow(*kept.record, nullptr, kept.key, true);
            done.record = written;
        }
        if (written && kept.resolution && !state.resolution) {
            QVariant recordId(QVariant::LongLong);
            query.prepare(QStringLiteral(R"(select "id" from "Record" where "entryKey" = ?)"));
            query.addBindValue(kept.key);
            written = query.exec();
            if (written && query.next())
                recordId = query.value(0).toLongLong();
            query.finish();
            written = written && insertResolution(*kept.resolution, recordId, true);
            done.resolution = written;
        }
        if (written && kept.trace && !state.trace) {
            TraceRow trace = *kept.trace;
            trace.recovered = true;
            written = insertTrace(trace);
            done.trace = written;
        }
        // The entry came back from before its close (a restore of an older dump): closed with it.
        if (written && pendingId >= 0) {
            query.prepare(QStringLiteral(R"(delete from "PendingWrite" where "id" = ?)"));
            query.addBindValue(pendingId);
            written = query.exec();
            done.closed = written;
        }
    } else if (kept.opened && pendingId < 0 && !state.closed()) {
        // Opened again, so the card settles at its next read as it would have.
        qint64 newId = -1;
        written = insertEntryRow(*kept.opened, kept.key, &newId) == OpenEntryResult::Opened;
        done.reopened = written;
    }
    if (!written) {
        qWarning("record store: the receipt of entry %s was not written back: %s", qPrintable(kept.key),
                 qUtf8Printable(m_store.lastError()));
        return WriteBack();
    }
    if (done.wrote() && !transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit writing back a receipt"), transaction.error());
        return WriteBack();
    }
    done.ok = true;
    return done;
}
