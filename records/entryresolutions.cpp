/*
 * Settles a journal entry that waits for an administrator: its operation is either recorded in the
 * ledger or voided, and a row in Resolution keeps the decision. On a local store resolveEntry
 * makes the checks itself, then writes the ledger row, writes the resolution and deletes the
 * pending entry in one transaction. On PostgreSQL it hands the decision to a server function over
 * the supervisor's connection. Both ways keep a receipt only after the store has accepted the
 * decision. The two listing methods read the results back: voided entries whose card can still be
 * restored, and the audit for root.
 */
#include "entryresolutions.h"

#include "cardimage.h"
#include "receiptwriteback.h"
#include "recordledger.h"
#include "recordschema.h"
#include "storeconnection.h"
#include "storefunctions.h"
#include "storesql.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <optional>

using namespace StoreSql;

EntryResolutions::EntryResolutions(StoreConnection &store, RecordLedger &ledger)
    : m_store(store), m_ledger(ledger)
{
}

// The ledger row, the resolution and the removal of the entry commit together, so an entry is
// never gone without its resolution, nor recorded while still pending. NotUnresolved and
// CardNumberTaken are answers about the data; Failed means the store could not do the work.
RecordDatabase::ResolveResult EntryResolutions::resolveEntry(qint64 id, Resolution kind, const QString &note,
                                                             const QString &resolver, qint64 resolvedStamp)
{
    if (m_store.refuseOutdated())
        return ResolveResult::Failed;
    if (m_store.isPostgres())
        return resolveOnServer(id, kind, note, resolver, resolvedStamp);
    QSqlDatabase db = m_store.database();
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin resolving the journal entry"), transaction.error());
        return ResolveResult::Failed;
    }
    // PostgreSQL: a second administrator resolving the same entry waits here, then finds it gone.
    QSqlQuery query(db);
    // Asking for the state as well as the id makes a second attempt find no row, which gives
    // NotUnresolved rather than a second ledger row. The entry is read whole because its fields
    // are copied into the ledger and the resolution before its row is deleted.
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
    // Ends the select before the writes begin; the same query object is prepared again for the
    // delete below.
    query.finish();

    const OperationRecord &held = entry.record;
    // Only recording an issue puts a card number into use, so voiding skips this check, and so
    // does an entry whose number is empty or only spaces.
    if (kind == Resolution::Recorded && held.optType == Issue &&
        (held.CardType == WalletCard || held.CardType == AuthCard) && !held.cardId.trimmed().isEmpty()) {
        // The number was kept for this entry while it waited; a card may have taken it all the same
        // (a copy brought in, a row another program wrote).
        const QString key = cardNumberKey(held.cardId.trimmed());
        // The lock comes before the question, so that the answer still holds when the ledger row
        // is inserted further down.
        if (!m_ledger.lockCardNumber(key))
            return ResolveResult::Failed;
        const std::optional<bool> taken = m_ledger.numberHeldByLiveCard(key, held.phyId);
        // An empty optional is a failed lookup, not a "no": reading it as false would let a number
        // be issued without having been checked.
        if (!taken)
            return ResolveResult::Failed;
        if (*taken) {
            qDebug() << "写卡日志[ not resolved, number taken id" << id << "cid" << held.cardId << "]";
            return ResolveResult::CardNumberTaken;
        }
    }

    // Starts as a typed null and stays so when no ledger row is written. It is stored as the
    // resolution's recordId, and after the commit it decides whether the receipt carries a record.
    QVariant recordId(QVariant::LongLong);
    // A password change leaves no ledger row even when recorded: its resolution then has the kind
    // "recorded" with a null recordId.
    if (kind == Resolution::Recorded && entry.record.optType != ChangePassword) {
        qint64 newId = -1;
        if (!m_ledger.insertRow(entry.record, &newId, entry.key))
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
    // Exactly one row must go. A count of 0 means the entry left the unresolved state after it was
    // read, and returning here keeps the new ledger row and resolution from being committed.
    if (!query.exec() || query.numRowsAffected() != 1) {
        m_store.fail(QStringLiteral("cannot remove the resolved journal entry"), query.lastError());
        return ResolveResult::Failed;
    }
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit the resolution"), transaction.error());
        return ResolveResult::Failed;
    }
    // Built only after the commit, since a receipt kept earlier could tell of a resolution the
    // store never took.
    KeptEntry kept;
    kept.key = entry.key;
    kept.resolution = resolution;
    if (!recordId.isNull())
        kept.record = entry.record;
    ReceiptWriteBack::keepReceipt(m_store, kept);
    qDebug() << "写卡日志[ resolved id" << id << (kind == Resolution::Recorded ? "recorded" : "voided")
             << "by" << resolver << "]";
    return ResolveResult::Resolved;
}

// Writes inside the caller's transaction and neither begins nor commits one. Values are bound by
// position, so the order of the addBindValue calls must follow the column list exactly; a new
// column needs its name, its placeholder and its bind at the same place in each.
bool EntryResolutions::insertResolution(const ResolutionRow &resolution, const QVariant &recordId,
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
    // The operation's details are copied in, not referred to, because the PendingWrite row they
    // come from is deleted once the entry is resolved.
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
    // The column holds 1 or null, never 0, so a query for rows that were not recovered has to test
    // for null.
    query.addBindValue(recovered ? QVariant(1) : QVariant(QVariant::Int));
    if (!query.exec())
        return m_store.fail(QStringLiteral("cannot keep the resolution"), query.lastError());
    return true;
}

// Lists, in the order they were resolved, voided entries that still have both card images and no
// "restored" trace naming them. Such a trace is what takes an entry off the list. Only the
// selected fields are filled in; the rest of each JournalEntry keeps its defaults. An empty list
// with ok true means there is nothing to restore, with ok false that the read failed.
QList<JournalEntry> EntryResolutions::restorableEntries(bool *ok)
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

namespace {

// PostgreSQL's insufficient_privilege: a role without the supervisor's rights.
bool refusedForRights(const QSqlError &error)
{
    // Compares the SQLSTATE code, not the message, because the server can translate its messages.
    return error.nativeErrorCode() == QLatin1String("42501");
}

} // namespace

// The supervisor's connection is required before anything is read. The server function makes the
// checks and the change, and its outcome text is turned into a ResolveResult here.
RecordDatabase::ResolveResult EntryResolutions::resolveOnServer(qint64 id, Resolution kind,
                                                                const QString &note, const QString &resolver,
                                                                qint64 resolvedStamp)
{
    QSqlDatabase db = m_store.supervisorDatabase();
    if (!db.isOpen()) {
        m_store.failText(QStringLiteral("root's decisions need the supervisor's connection"));
        return ResolveResult::NeedsSupervisor;
    }
    QSqlQuery query(db);
    // Read first, for this counter's receipt: should the store lose the resolution, the row it recorded
    // comes back from the receipt, and the entry root settled is not opened again.
    query.prepare(QString::fromLatin1(kSelectEntries) + QStringLiteral(R"(where "id" = ? and "state" = ?)"));
    query.addBindValue(id);
    query.addBindValue(kStateUnresolved);
    std::optional<JournalEntry> entry;
    // If this read fails or finds nothing, the call below still decides the outcome; the only
    // difference is that no receipt is kept.
    if (query.exec() && query.next())
        entry = entryFrom(query);
    query.finish();
    // The count 6 must match the values bound below, in the function's parameter order.
    query.prepare(StoreFunctions::call(QStringLiteral("entryResolve"), 6));
    query.addBindValue(id);
    query.addBindValue(kind == Resolution::Recorded ? QStringLiteral("recorded") : QStringLiteral("voided"));
    query.addBindValue(note);
    query.addBindValue(resolver);
    query.addBindValue(resolvedStamp);
    query.addBindValue(textOrNull(m_store.config().station));
    // The function answers with one row, so a call that runs but returns none is also a failure.
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot resolve the journal entry"), query.lastError());
        // A role without the rights gives the same result as a closed supervisor connection, so
        // the caller can treat both as a need for the supervisor.
        return refusedForRights(query.lastError()) ? ResolveResult::NeedsSupervisor : ResolveResult::Failed;
    }
    const QString outcome = query.value(0).toString();
    if (outcome == StoreFunctions::Outcome::notUnresolved)
        return ResolveResult::NotUnresolved;
    // This and the test above pick out the refusals; any other outcome text goes on to be reported
    // as Resolved, so a new kind of refusal needs its own branch before the receipt is built.
    if (outcome == StoreFunctions::Outcome::numberTaken) {
        qDebug() << "写卡日志[ not resolved, number taken id" << id << "]";
        return ResolveResult::CardNumberTaken;
    }
    if (entry) {
        KeptEntry kept;
        kept.key = entry->key;
        ResolutionRow resolution;
        resolution.entry = *entry;
        resolution.kind = kind;
        resolution.note = note;
        resolution.resolver = resolver;
        resolution.resolvedStamp = resolvedStamp;
        kept.resolution = resolution;
        // The same rule as on a local store: a voided entry or a password change has no ledger
        // row, so its receipt carries the resolution alone.
        if (kind == Resolution::Recorded && entry->record.optType != ChangePassword)
            kept.record = entry->record;
        ReceiptWriteBack::keepReceipt(m_store, kept);
    }
    qDebug() << "写卡日志[ resolved id" << id << (kind == Resolution::Recorded ? "recorded" : "voided")
             << "by" << resolver << "]";
    return ResolveResult::Resolved;
}

// needsSupervisor may be null, ok may not. It becomes true when the supervisor's connection is
// closed or the server refuses the role, and stays false for other errors, which show only through
// ok. An empty list with ok true is an audit with no items.
QList<RecordDatabase::AuditItem> EntryResolutions::audit(bool *ok, bool *needsSupervisor)
{
    *ok = false;
    if (needsSupervisor)
        *needsSupervisor = false;
    QSqlDatabase db = m_store.supervisorDatabase();
    if (!db.isOpen()) {
        if (needsSupervisor)
            *needsSupervisor = true;
        m_store.failText(QStringLiteral("root's audit needs the supervisor's connection"));
        return {};
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // Newest items come first, and entryKey gives those with the same time a steady order.
    if (!query.exec(
            QStringLiteral(R"(select "item","entryKey","phyId","optType","station","account","dbRole",)"
                           R"("at","kind","note" from "Audit" order by "at" desc, "entryKey")"))) {
        m_store.fail(QStringLiteral("cannot read the audit"), query.lastError());
        if (needsSupervisor)
            *needsSupervisor = refusedForRights(query.lastError());
        return {};
    }
    QList<RecordDatabase::AuditItem> items;
    while (query.next()) {
        RecordDatabase::AuditItem item;
        item.item = query.value(0).toString();
        item.entryKey = query.value(1).toString();
        item.serial = query.value(2).toString();
        item.optType = query.value(3).toInt();
        item.station = query.value(4).toString();
        item.account = query.value(5).toString();
        item.dbRole = query.value(6).toString();
        item.at = query.value(7).toLongLong();
        item.kind = query.value(8).toString();
        item.note = query.value(9).toString();
        items.append(item);
    }
    *ok = true;
    return items;
}
