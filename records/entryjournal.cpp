/*
 * Keeps a journal of card operations: an entry goes into PendingWrite when an operation opens, and
 * closing it replaces the entry with a Record row or a trace in one transaction. SQLite runs these
 * steps here statement by statement, while PostgreSQL runs them through the store's own functions;
 * both paths give the same result codes. The entry's key ties the entry, its row and its trace
 * together, so a close can be asked again and still find out what became of the first one. After a
 * successful open or close a receipt of what was stored is kept through ReceiptWriteBack. An entry
 * that cannot be settled is marked unresolved and goes on blocking its card.
 */
#include "entryjournal.h"

#include "blockdigester.h"
#include "cardimage.h"
#include "receiptwriteback.h"
#include "recordfilter.h"
#include "recordledger.h"
#include "recordschema.h"
#include "storeconnection.h"
#include "storefunctions.h"
#include "storesql.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace StoreSql;

namespace {

// An entry's columns from phyId to optStamp, in PendingWrite's order; station: the counter's own name,
// for an entry that names none.
void bindEntry(QSqlQuery &query, const JournalEntry &entry, const QString &station)
{
    // These are 18 values bound by position, so their order must match both statements that use
    // them. The entry key is the nineteenth: insertEntryRow binds it after these, openOnServer
    // before them. The serial is stored in upper case because the look-ups compare it with an
    // upper-cased one.
    const OperationRecord &record = entry.record;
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
    query.addBindValue(textOrNull(record.station.isEmpty() ? station : record.station));
    query.addBindValue(textOrNull(record.account));
    query.addBindValue(stampOrNull(record.optStamp));
}

} // namespace

EntryJournal::EntryJournal(StoreConnection &store, RecordLedger &ledger) : m_store(store), m_ledger(ledger) {}

RecordDatabase::OpenEntryResult EntryJournal::openEntry(const JournalEntry &entry, qint64 *id, QString *key)
{
    return insertEntry(entry, id, true, key);
}

// With rules false the SQLite path skips the look-up of earlier entries and of the card number and
// goes straight to the insert. The PostgreSQL path leaves before the flag is read, so there the
// outcome is the server function's to decide.
RecordDatabase::OpenEntryResult EntryJournal::insertEntry(const JournalEntry &entry, qint64 *id, bool rules,
                                                          QString *key)
{
    if (id)
        *id = -1;
    if (m_store.refuseOutdated())
        return OpenEntryResult::Failed;
    // A key the caller brings is kept, so an entry stored again stays the same entry to whoever
    // looks it up by key. Only an entry without one gets a new key.
    const QString entryKey = entry.key.isEmpty() ? JournalEntry::newKey() : entry.key;
    JournalEntry stamped = entry;
    if (!stamped.started.isValid())
        stamped.started = QDateTime::currentDateTimeUtc();
    const OperationRecord &record = entry.record;
    // Both digests must have their full length and the serial must be present; anything else is
    // refused before the store is touched.
    if (entry.before.size() != BlockDigester::kImageDigestSize ||
        entry.after.size() != BlockDigester::kImageDigestSize || record.phyId.isEmpty()) {
        qDebug() << "journal entry incomplete, not stored.";
        m_store.failText(QStringLiteral("journal entry incomplete"));
        return OpenEntryResult::Failed;
    }
    const QString serial = record.phyId.toUpper();
    if (m_store.isPostgres()) {
        qint64 newId = -1;
        const OpenEntryResult result = openOnServer(stamped, entryKey, &newId);
        if (result != OpenEntryResult::Opened)
            return result;
        return opened(stamped, entryKey, newId, id, key);
    }
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, false);
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin the journal entry"), transaction.error());
        return OpenEntryResult::Failed;
    }
    if (rules) {
        // Only the issue of a wallet or auth card with a number that is not blank has to find its
        // number free. Every other operation asks just for the card's own entry.
        const bool numbered = record.optType == Issue &&
                              (record.CardType == WalletCard || record.CardType == AuthCard) &&
                              !record.cardId.trimmed().isEmpty();
        // This key is the card number in the form used for comparing. Until the block ends it
        // hides the parameter of the same name, which returns the entry's key.
        const QString key = numbered ? cardNumberKey(record.cardId.trimmed()) : QString();
        // Two stations issuing one number at once: the second waits here, then sees the first's entry.
        if (numbered && !m_ledger.lockCardNumber(key))
            return OpenEntryResult::Failed;
        // The card's own entry first, then, for an issue, whether the number is taken: one round trip.
        const QString cardEntry =
            QStringLiteral(R"(select "state" from "PendingWrite" where "phyId" = ? )"
                           R"(order by case when "state" = 'open' then 0 else 1 end limit 1)");
        // The dialect writes the same comparing form in SQL, so that the column can be matched
        // with the key computed above. A number is also taken by an issue entry of another card in
        // PendingWrite, whether open or unresolved. Each arg() fills the lowest marker still left,
        // so the calls must stay in the order of the markers.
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
        // The two forms answer differently when the card has no entry: the plain one returns no
        // row, the numbered one always returns a row, with a null state beside the exists()
        // result.
        Reused reused(m_store.statement(
            numbered ? QStringLiteral("select (%1), exists (%2)").arg(cardEntry, numberTaken) : cardEntry));
        if (!reused.prepared())
            return OpenEntryResult::Failed;
        QSqlQuery &query = *reused;
        query.addBindValue(serial);
        // Bound in the order of the placeholders: the serial for the card's entry, then number and
        // serial for Record, then number and serial for PendingWrite. The serial leaves the card
        // itself out, so its own earlier row does not make its number taken.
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
            // A state that is not null is the card's own entry and is reported ahead of a taken
            // number. For an issue with no entry of its own the state is null, and only then does
            // the second column decide.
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
    // This insert shares the transaction with the checks above, and every return before the commit
    // leaves the entry unstored.
    const OpenEntryResult inserted = insertEntryRow(stamped, entryKey, &newId);
    if (inserted != OpenEntryResult::Opened)
        return inserted;
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit the journal entry"), transaction.error());
        return OpenEntryResult::Failed;
    }
    return opened(stamped, entryKey, newId, id, key);
}

// The last step of both opening paths, reached only once the store has taken the entry. It builds
// the receipt to match the stored row rather than the caller's copy: upper-case serial, this
// counter's station where none was named, and the new id and key. The caller's id and key are
// filled only here.
RecordDatabase::OpenEntryResult EntryJournal::opened(const JournalEntry &stamped, const QString &entryKey,
                                                     qint64 newId, qint64 *id, QString *key)
{
    const OperationRecord &record = stamped.record;
    const QString serial = record.phyId.toUpper();
    KeptEntry kept;
    kept.key = entryKey;
    kept.opened = stamped;
    kept.opened->id = newId;
    kept.opened->key = entryKey;
    kept.opened->record.phyId = serial;
    if (record.station.isEmpty())
        kept.opened->record.station = m_store.config().station;
    kept.opened->state = JournalEntry::Open;
    ReceiptWriteBack::keepReceipt(m_store, kept);
    if (id)
        *id = newId;
    if (key)
        *key = entryKey;
    qDebug() << "写卡日志[ open id" << newId << "pid:" << serial << "optype" << int(record.optType) << "]";
    return OpenEntryResult::Opened;
}

RecordDatabase::OpenEntryResult EntryJournal::insertEntryRow(const JournalEntry &entry,
                                                             const QString &entryKey, qint64 *newId)
{
    // PostgreSQL hands the new id back as a result row of the insert itself, SQLite through
    // lastInsertId(). Both end in the check for a negative id below.
    Reused reused(
        m_store.statement(QString::fromLatin1(kInsertEntry) +
                          (m_store.isPostgres() ? QStringLiteral(R"( returning "id")") : QString())));
    if (!reused.prepared())
        return OpenEntryResult::Failed;
    QSqlQuery &query = *reused;
    bindEntry(query, entry, m_store.config().station);
    query.addBindValue(entryKey);
    if (!query.exec()) {
        // Whatever uniqueness rule the insert breaks, the caller hears that the card has an open
        // entry. That covers an entry that came in without being seen by the look-up, or one
        // stored with the rules off.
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

// The condition is appended to the common select and must hold exactly one placeholder, for the
// serial. An empty result means two things: with *ok true there is no such entry, with *ok false
// the store could not be asked.
std::optional<JournalEntry> EntryJournal::firstEntry(const QString &where, const QString &serial, bool *ok)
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

std::optional<JournalEntry> EntryJournal::openEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(QStringLiteral(R"(where "phyId" = ? and "state" = 'open')"), serial, ok);
}

// Finds the entry that stands in the way of a new one, an open one before an unresolved one and
// then the lowest id. With unresolved entry 3 and open entry 8 it returns 8; with unresolved 3 and
// 5 it returns 3.
std::optional<JournalEntry> EntryJournal::blockingEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(
        QStringLiteral(R"(where "phyId" = ? order by case when "state" = 'open' then 0 else 1 end, )"
                       R"("id" limit 1)"),
        serial, ok);
}

namespace {

// What a close finds of its key once its entry is gone: only the very close it asks for counts as
// done. A trace it did not expect (a dropped trace where the card was written) is never success.
enum class Found
{
    Nothing,
    Same,
    Voided,
    Conflict // a trace of another kind holds the key: no trace of ours can stand beside it
};

// found: "recorded", "voided" or "trace KIND" for each thing the key left; traceKind empty for a
// close with a row.
Found closeFound(const QStringList &found, const QString &traceKind)
{
    // Voided is tested first and outweighs the rest: a key that left both "recorded" and "voided"
    // gives Voided, so the close is not reported as done.
    if (found.contains(QLatin1String("voided")))
        return Found::Voided;
    // A close with a row looks only for "recorded". A trace under the same key yields Nothing
    // here, not Conflict, and closeOnce then goes on to write the row.
    if (traceKind.isEmpty())
        return found.contains(QLatin1String("recorded")) ? Found::Same : Found::Nothing;
    // The matching kind is sought in the whole list before any other trace may count as a
    // conflict, so the order in which the rows were found does not matter.
    if (found.contains(QLatin1String("trace ") + traceKind))
        return Found::Same;
    for (const QString &kind : found) {
        if (kind.startsWith(QLatin1String("trace ")))
            return Found::Conflict;
    }
    return Found::Nothing;
}

} // namespace

// Begins no transaction of its own: closeOnce calls it after deleting the entry, and its one
// commit covers both.
bool EntryJournal::insertTrace(const TraceRow &trace)
{
    Reused reused(m_store.statement(QStringLiteral(
        R"(insert into "EntryTrace"("entryKey","entryId","kind","phyId","optType","station","account","note",)"
        R"("voidedEntryId","stamp","recovered") values(?,?,?,?,?,?,?,?,?,?,?))")));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    query.addBindValue(trace.key);
    // A negative id means none and is stored as a typed null, so that the column never holds -1 as
    // if it were an entry. The voided entry's id is treated alike.
    query.addBindValue(trace.entryId >= 0 ? QVariant(trace.entryId) : QVariant(QVariant::LongLong));
    query.addBindValue(QString::fromLatin1(traceKindName(trace.kind)));
    query.addBindValue(trace.record.phyId.toUpper());
    query.addBindValue(int(trace.record.optType));
    query.addBindValue(textOrNull(trace.record.station));
    query.addBindValue(textOrNull(trace.record.account));
    query.addBindValue(textOrNull(trace.note));
    query.addBindValue(trace.voidedEntryId >= 0 ? QVariant(trace.voidedEntryId)
                                                : QVariant(QVariant::LongLong));
    // A stamp of 0 counts as not set and becomes the present second.
    query.addBindValue(trace.stamp != 0 ? trace.stamp : QDateTime::currentSecsSinceEpoch());
    query.addBindValue(trace.recovered ? 1 : 0);
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot keep the journal entry's trace"), query.lastError());
    return true;
}

RecordDatabase::CloseResult EntryJournal::recordAndClose(const JournalEntry &held,
                                                         const OperationRecord &record)
{
    // A record that is not null asks for a row, a null one for a trace. The default TraceRow only
    // fills the parameter, as its kind is not looked at when there is a record.
    return closeKeyed(held, &record, TraceRow());
}

RecordDatabase::CloseResult EntryJournal::closeWithoutRecord(const JournalEntry &held, Trace trace)
{
    TraceRow row;
    row.kind = trace;
    return closeKeyed(held, nullptr, row);
}

RecordDatabase::CloseResult EntryJournal::closeRestore(const JournalEntry &restore, qint64 voidedEntryId,
                                                       const QString &note)
{
    TraceRow row;
    row.kind = Trace::Restored;
    row.note = note;
    // The trace of a restore also names the entry it voids, which ties the two entries together in
    // EntryTrace.
    row.voidedEntryId = voidedEntryId;
    return closeKeyed(restore, nullptr, row);
}

// Every close passes through here. It tries once, and a second time only when the commit's answer
// was lost; an ordinary failure goes back to the caller at once.
RecordDatabase::CloseResult EntryJournal::closeKeyed(const JournalEntry &held, const OperationRecord *record,
                                                     const TraceRow &trace)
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
    // The second try gets a holder of its own, because the first one still has what the lost
    // commit may have stored. A second lost commit is returned as Failed, with no third try.
    KeptEntry again;
    const CloseResult second = closeOnce(held, record, trace, &commitLost, &again);
    // AlreadyClosed here means that the key found the first try's own work, so the caller is told
    // Closed. Any other result belongs to the second try, which has kept its own receipt if it
    // wrote something.
    if (second != CloseResult::AlreadyClosed)
        return second;
    // The first commit took: what it wrote is this counter's to keep.
    ReceiptWriteBack::keepReceipt(m_store, attempted);
    return CloseResult::Closed;
}

// One attempt at a close: delete the open entry, write the row or trace in its place, commit. When
// there was no open entry to delete, the key decides whether the work is already done, must not be
// done, or has to be made up from the held copy.
RecordDatabase::CloseResult EntryJournal::closeOnce(const JournalEntry &held, const OperationRecord *record,
                                                    const TraceRow &traceAsked, bool *commitLost,
                                                    KeptEntry *kept)
{
    *commitLost = false;
    if (m_store.isPostgres())
        return closeOnServer(held, record, traceAsked, commitLost, kept);
    qint64 id = held.id;
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, false);
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin closing the journal entry"), transaction.error());
        return CloseResult::Failed;
    }
    // By its key where it has one: an entry the receipts opened again has another id.
    const QString where =
        held.key.isEmpty() ? QStringLiteral(R"("id" = ?)") : QStringLiteral(R"("entryKey" = ?)");
    // The value must follow the choice made for the condition, id or key, since both the delete
    // and the later look-up bind it.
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
    // The delete returns a row only if it removed an open entry, so this one fetch both tells the
    // state and brings the entry's columns.
    const bool wasOpen = deleted.next();
    if (wasOpen) {
        // The row tells who journaled the operation and when, not who happened to settle it.
        row.station = deleted.value(0).toString();
        row.account = deleted.value(1).toString();
        row.optTime = deleted.value(2).toString();
        row.optStamp = deleted.value(3).toLongLong();
        key = deleted.value(4).toString();
        trace.record = row;
        // The trace names the card and operation that were journaled, even where the record handed
        // in differs.
        trace.record.phyId = deleted.value(5).toString();
        trace.record.optType = quint8(deleted.value(6).toUInt());
        // The entry found by key may carry another id than the held copy. If 5 was held and the
        // entry now has id 9, the trace and the log lines below say 9.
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
        // The delete asked for the open state, so an entry that is still there is in another
        // state. It is left as it is, and nothing is recorded for it.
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
                           R"(union all select 'trace ' || "kind" from "EntryTrace" where "entryKey" = ?)")));
        if (!tracing.prepared())
            return CloseResult::Failed;
        QSqlQuery &traced = *tracing;
        // The three selects, on Record, Resolution and EntryTrace, each take the same key.
        for (int i = 0; i < 3; ++i)
            traced.addBindValue(key);
        if (!traced.exec()) {
            m_store.fail(QStringLiteral("cannot look up the journal entry's trace"), traced.lastError());
            return CloseResult::Failed;
        }
        QStringList found;
        while (traced.next())
            found << traced.value(0).toString();
        traced.finish();
        // An empty kind tells closeFound that a row is wanted. Same and Voided and Conflict end
        // the close here without writing; only Nothing goes on to the recovery below.
        switch (closeFound(found, record ? QString() : QString::fromLatin1(traceKindName(traceAsked.kind)))) {
        case Found::Voided:
            qDebug() << "写卡日志[ already closed id" << id << "voided ]";
            return CloseResult::NotRecorded;
        case Found::Same:
            qDebug() << "写卡日志[ already closed id" << id << "]";
            return CloseResult::AlreadyClosed;
        case Found::Conflict:
            qWarning(
                "record store: journal entry %lld (key %s) holds a trace of another kind; nothing of this "
                "station's stands beside it",
                id, qPrintable(key));
            return CloseResult::NotRecorded;
        case Found::Nothing:
            break;
        }
        // Gone without the close it asks for (a fail-over, a copy put back, a hand deletion): what the card
        // holds must not go unrecorded, so the row comes from this station's copy.
        recovered = true;
        // No entry was deleted, so there are no stored columns to take over and the trace
        // describes the held copy instead.
        trace.record = held.record;
        trace.recovered = true;
        qWarning("record store: journal entry %lld (key %s, card %s) vanished without a trace; its %s is "
                 "written from this station's copy, marked recovered",
                 id, qPrintable(key), qPrintable(held.record.phyId), record ? "row" : "trace");
    }
    // The key may have come from the deleted entry rather than the held copy, which can name its
    // entry by id alone.
    trace.key = key;
    trace.stamp = QDateTime::currentSecsSinceEpoch();
    // What is kept is filled in before the commit, not after it, because closeKeyed needs it when
    // the commit's answer is lost and the store turns out to have taken it.
    kept->key = key;
    bool written = true;
    // A close leaves a row or a trace, not both. An entry without a key that closes without a
    // record leaves neither, and its deletion is all that is committed.
    if (record) {
        written = m_ledger.insertRow(row, nullptr, key, recovered);
        kept->record = row;
    } else if (!key.isEmpty()) {
        written = insertTrace(trace);
        kept->trace = trace;
    }
    // Returning before the commit keeps the deletion from standing alone: the entry must not
    // vanish without what replaces it.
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
    ReceiptWriteBack::keepReceipt(m_store, *kept);
    qDebug() << "写卡日志[ closed id" << id << (recovered ? "recovered" : "") << "]";
    return recovered ? CloseResult::Recovered : CloseResult::Closed;
}

// Moves an entry from open to unresolved and in no other direction. The state in the condition
// means that a second call, or one for a closed entry, changes 0 rows and returns false without
// setting an error text.
bool EntryJournal::markUnresolved(qint64 id, const QString &reason)
{
    if (m_store.refuseOutdated())
        return false;
    if (m_store.isPostgres())
        return unresolveOnServer(id, reason);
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

// A failure returns -1, which a caller must not add up or show as a count; *ok tells the same.
int EntryJournal::countInState(const QString &state, bool *ok)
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

int EntryJournal::openCount(bool *ok)
{
    return countInState(kStateOpen, ok);
}

int EntryJournal::unresolvedCount(bool *ok)
{
    return countInState(kStateUnresolved, ok);
}

// The condition's placeholders are bound from values in their order. On a failed query the list is
// empty and *ok false, so an empty list alone does not prove that no entry is left.
QList<JournalEntry> EntryJournal::entriesWhere(const QString &where, const QVariantList &values, bool *ok)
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

QList<JournalEntry> EntryJournal::unresolved(bool *ok)
{
    return entriesWhere(QStringLiteral(R"(where "state" = ? order by "id")"), {kStateUnresolved}, ok);
}

// No condition is needed: a close deletes its entry, so what remains in PendingWrite is open or
// unresolved.
QList<JournalEntry> EntryJournal::unsettled(bool *ok)
{
    return entriesWhere(QStringLiteral(R"(order by "id")"), {}, ok);
}

// ---- A shared store: through its functions ------------------------------------------------------

namespace {

QVariant idOrNull(qint64 id)
{
    // Ids start out as -1 in this code, so a negative one goes to the server function as null; 0
    // would pass as an id.
    return id >= 0 ? QVariant(id) : QVariant(QVariant::LongLong);
}

} // namespace

// The server function checks and inserts in one call, and its outcome text is turned into the
// codes the SQLite path uses. The new id comes back in the second column, or -1 when that is null.
RecordDatabase::OpenEntryResult EntryJournal::openOnServer(const JournalEntry &entry, const QString &entryKey,
                                                           qint64 *newId)
{
    const OperationRecord &record = entry.record;
    Reused reused(m_store.statement(StoreFunctions::call(QStringLiteral("entryOpen"), 19)));
    if (!reused.prepared())
        return OpenEntryResult::Failed;
    QSqlQuery &query = *reused;
    // The key is the function's first argument, with bindEntry's 18 values after it, which makes
    // the 19 the call is built for.
    query.addBindValue(entryKey);
    bindEntry(query, entry, m_store.config().station);
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot store the journal entry"), query.lastError());
        return OpenEntryResult::Failed;
    }
    const QString outcome = query.value(0).toString();
    *newId = query.value(1).isNull() ? -1 : query.value(1).toLongLong();
    if (outcome == StoreFunctions::Outcome::opened)
        return OpenEntryResult::Opened;
    if (outcome == StoreFunctions::Outcome::unresolvedEntry)
        return OpenEntryResult::CardHasUnresolvedEntry;
    if (outcome == StoreFunctions::Outcome::numberTaken) {
        qDebug() << "写卡日志[ number taken pid:" << record.phyId << "cid" << record.cardId << "]";
        return OpenEntryResult::CardNumberTaken;
    }
    // Every outcome not named above ends here, so an outcome added to the function has to be given
    // its own case or it will be reported as an open entry.
    return OpenEntryResult::CardHasOpenEntry;
}

// Does for PostgreSQL what closeOnce does for SQLite, with the deletion, the look-up by key and
// the writing left to one function call. The outcome text says which of these happened, and the
// commit here makes it final.
RecordDatabase::CloseResult EntryJournal::closeOnServer(const JournalEntry &held,
                                                        const OperationRecord *record,
                                                        const TraceRow &traceAsked, bool *commitLost,
                                                        KeptEntry *kept)
{
    OperationRecord copy = record ? *record : held.record;
    if (copy.station.isEmpty())
        copy.station = m_store.config().station;
    // In a transaction of its own, as the station's own close: a close lost before its COMMIT was not
    // taken, and only a lost COMMIT is decided by the key on a new connection. Writing again at once
    // after any loss would come before the receipts' write-back on a promoted standby, and put this
    // row ahead of an older one the promotion lost.
    Transaction transaction(m_store.database(), true);
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin closing the journal entry"), transaction.error());
        return CloseResult::Failed;
    }
    Reused reused(m_store.statement(StoreFunctions::call(QStringLiteral("entryClose"), 6)));
    if (!reused.prepared())
        return CloseResult::Failed;
    QSqlQuery &query = *reused;
    // Key and id are both sent, each as null when absent. The third argument chooses between a row
    // and the kind of trace, and the last carries this station's copy as JSON.
    query.addBindValue(textOrNull(held.key));
    query.addBindValue(idOrNull(held.id));
    query.addBindValue(record ? QStringLiteral("record")
                              : QString::fromLatin1(traceKindName(traceAsked.kind)));
    query.addBindValue(textOrNull(traceAsked.note));
    query.addBindValue(idOrNull(traceAsked.voidedEntryId));
    query.addBindValue(jsonText(recordJson(copy)));
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot close the journal entry"), query.lastError());
        qDebug() << "写卡日志[ not closed id" << held.id << "]";
        return CloseResult::Failed;
    }
    const QString outcome = query.value(0).toString();
    // The server may name another id than the held one; the trace and the log then use the
    // server's.
    const qint64 id = query.value(1).isNull() ? held.id : query.value(1).toLongLong();
    if (outcome == StoreFunctions::Outcome::already) {
        qDebug() << "写卡日志[ already closed id" << id << "]";
        return CloseResult::AlreadyClosed;
    }
    if (outcome == StoreFunctions::Outcome::unresolved || outcome == StoreFunctions::Outcome::voided) {
        qDebug() << "写卡日志[ not recorded id" << id << outcome << "]";
        return CloseResult::NotRecorded;
    }
    if (outcome == StoreFunctions::Outcome::conflict) {
        qWarning("record store: journal entry %lld (key %s) holds a trace of another kind; nothing of this "
                 "station's stands beside it",
                 id, qPrintable(held.key));
        return CloseResult::NotRecorded;
    }
    // The outcomes that write nothing have returned by now. What is left counts as a close that
    // wrote its row or trace, and only the recovered one is told apart.
    const bool recovered = outcome == StoreFunctions::Outcome::recovered;
    if (recovered)
        qWarning(
            "record store: journal entry %lld (key %s, card %s) is gone without the close it asks for; its "
            "%s is written from this station's copy, marked recovered",
            id, qPrintable(held.key), qPrintable(held.record.phyId), record ? "row" : "trace");
    // Filled before the commit for the same reason as in closeOnce: after a lost answer this is
    // the only description of what the server may have taken. The trace is put together here from
    // what was sent, with this station's clock for its stamp.
    kept->key = held.key;
    if (record) {
        kept->record = copy;
    } else if (!held.key.isEmpty()) {
        TraceRow trace = traceAsked;
        trace.key = held.key;
        trace.entryId = id;
        trace.record = copy;
        trace.stamp = QDateTime::currentSecsSinceEpoch();
        trace.recovered = recovered;
        kept->trace = trace;
    }
    query.finish();
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit closing the journal entry"), transaction.error());
        // A server that answers refused it; one that is gone may have taken it.
        *commitLost = !m_store.ping();
        return CloseResult::Failed;
    }
    ReceiptWriteBack::keepReceipt(m_store, *kept);
    qDebug() << "写卡日志[ closed id" << id << (recovered ? "recovered" : "") << "]";
    return recovered ? CloseResult::Recovered : CloseResult::Closed;
}

bool EntryJournal::unresolveOnServer(qint64 id, const QString &reason)
{
    Reused reused(m_store.statement(StoreFunctions::call(QStringLiteral("entryUnresolve"), 2)));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    query.addBindValue(id);
    query.addBindValue(reason);
    if (!query.exec() || !query.next())
        return m_store.fail(QStringLiteral("cannot mark the journal entry unresolved"), query.lastError());
    // The function's answer of false means the entry was not changed, and it is passed on without
    // setting an error text, as on SQLite.
    if (!query.value(0).toBool())
        return false;
    qDebug() << "写卡日志[ unresolved id" << id << "]";
    return true;
}

// Stores a record with no card write around it by opening an entry and closing it with a row in
// one transaction, so the entry is never left open between the two. It calls the server functions
// directly and so needs a store that has them. No receipt is kept here.
bool EntryJournal::recordAtOnce(const OperationRecord &record)
{
    if (m_store.refuseOutdated())
        return false;
    JournalEntry entry;
    entry.record = record;
    entry.started = QDateTime::currentDateTimeUtc();
    // No card image belongs to this entry, yet its digest columns still get values of the usual
    // length.
    entry.before = entry.after = QByteArray(BlockDigester::kImageDigestSize, '\0');
    const QString key = JournalEntry::newKey();
    Transaction transaction(m_store.database(), true);
    if (!transaction.begun())
        return m_store.fail(QStringLiteral("cannot begin the record"), transaction.error());
    qint64 id = -1;
    if (openOnServer(entry, key, &id) != OpenEntryResult::Opened) {
        m_store.failText(QStringLiteral("the record's card or number is held by a journal entry"));
        return false;
    }
    Reused reused(m_store.statement(StoreFunctions::call(QStringLiteral("entryClose"), 6)));
    if (!reused.prepared())
        return false;
    QSqlQuery &query = *reused;
    // The six arguments in the order closeOnServer uses: key, id, "record", then nulls for the
    // note, the voided entry and the station's copy. The entry was opened just above and already
    // holds the record's data.
    for (const QVariant &value :
         {QVariant(key), QVariant(id), QVariant(QStringLiteral("record")), QVariant(QVariant::String),
          QVariant(QVariant::LongLong), QVariant(QVariant::String)})
        query.addBindValue(value);
    // Only the plain closed outcome counts. The entry was made in this same transaction, so
    // finding it gone, unresolved or already closed would not be the expected course, and the
    // method returns before committing.
    if (!query.exec() || !query.next() || query.value(0).toString() != StoreFunctions::Outcome::closed)
        return m_store.fail(QStringLiteral("cannot insert the record"), query.lastError());
    query.finish();
    if (!transaction.commit())
        return m_store.fail(QStringLiteral("cannot commit the record"), transaction.error());
    qDebug() << "插入记录["
             << "pid:" << record.phyId << "cid" << record.cardId << "optype" << int(record.optType) << "param"
             << record.pararm << "]";
    return true;
}
