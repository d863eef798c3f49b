#ifndef ENTRYJOURNAL_H
#define ENTRYJOURNAL_H

// The write journal in table PendingWrite: an entry opened before a card is written, closed with its
// row or a trace once the write is settled, or left unresolved for an administrator.

#include "recorddatabase.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <optional>

class RecordLedger;
class StoreConnection;

class EntryJournal
{
public:
    using OpenEntryResult = RecordDatabase::OpenEntryResult;
    using CloseResult = RecordDatabase::CloseResult;
    using Trace = RecordDatabase::Trace;
    using TraceRow = RecordDatabase::TraceRow;
    using KeptEntry = RecordDatabase::KeptEntry;

    EntryJournal(StoreConnection &store, RecordLedger &ledger);

    OpenEntryResult openEntry(const JournalEntry &entry, qint64 *id, QString *key = nullptr);
    // Only the checks the database itself enforces when rules is false (the old journal's way).
    OpenEntryResult insertEntry(const JournalEntry &entry, qint64 *id, bool rules, QString *key = nullptr);
    // The entry's row in PendingWrite, in the caller's transaction; newId gets its id.
    OpenEntryResult insertEntryRow(const JournalEntry &entry, const QString &entryKey, qint64 *newId);
    std::optional<JournalEntry> openEntryFor(const QString &serial, bool *ok);
    std::optional<JournalEntry> blockingEntryFor(const QString &serial, bool *ok);
    CloseResult recordAndClose(const JournalEntry &held, const OperationRecord &record);
    CloseResult closeWithoutRecord(const JournalEntry &held, Trace trace);
    CloseResult closeRestore(const JournalEntry &restore, qint64 voidedEntryId, const QString &note);
    bool insertTrace(const TraceRow &trace);
    bool markUnresolved(qint64 id, const QString &reason);
    // A shared store: record's row through an entry opened and closed in one transaction, under the
    // entry rules (no other entry for the card, an issue's number free).
    bool recordAtOnce(const OperationRecord &record);
    int openCount(bool *ok);
    int unresolvedCount(bool *ok);
    QList<JournalEntry> unresolved(bool *ok);
    QList<JournalEntry> unsettled(bool *ok);

private:
    // After the commit that opened it: the receipt, and what the caller asked for.
    OpenEntryResult opened(const JournalEntry &stamped, const QString &entryKey, qint64 newId, qint64 *id,
                           QString *key);
    // A shared store's own functions do the checks and the writes there, in one statement each.
    OpenEntryResult openOnServer(const JournalEntry &entry, const QString &entryKey, qint64 *newId);
    CloseResult closeOnServer(const JournalEntry &held, const OperationRecord *record, const TraceRow &trace,
                              bool *commitLost, KeptEntry *kept);
    bool unresolveOnServer(qint64 id, const QString &reason);
    // record null: a close without a row, leaving trace.
    // kept gets what it writes, kept as a receipt once committed.
    CloseResult closeOnce(const JournalEntry &held, const OperationRecord *record, const TraceRow &trace,
                          bool *commitLost, KeptEntry *kept);
    CloseResult closeKeyed(const JournalEntry &held, const OperationRecord *record, const TraceRow &trace);
    QList<JournalEntry> entriesWhere(const QString &where, const QVariantList &values, bool *ok);
    std::optional<JournalEntry> firstEntry(const QString &where, const QString &serial, bool *ok);
    int countInState(const QString &state, bool *ok);

    StoreConnection &m_store;
    RecordLedger &m_ledger;
};

#endif // ENTRYJOURNAL_H
