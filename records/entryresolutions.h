/*
 * Declares a class that works on a store connection and a record ledger lent to it by its creator.
 * Its row and result types are aliases of those in RecordDatabase, so values pass between the two
 * classes without conversion.
 */
#ifndef ENTRYRESOLUTIONS_H
#define ENTRYRESOLUTIONS_H

// How administrators settled unresolved journal entries, in table Resolution, and the voided ones
// whose cards wait for a restore.

#include "recorddatabase.h"

#include <QList>
#include <QString>
#include <QVariant>

class RecordLedger;
class StoreConnection;

class EntryResolutions
{
public:
    using Resolution = RecordDatabase::Resolution;
    using ResolveResult = RecordDatabase::ResolveResult;
    using ResolutionRow = RecordDatabase::ResolutionRow;
    using KeptEntry = RecordDatabase::KeptEntry;

    EntryResolutions(StoreConnection &store, RecordLedger &ledger);

    ResolveResult resolveEntry(qint64 id, Resolution kind, const QString &note, const QString &resolver,
                               qint64 resolvedStamp);
    bool insertResolution(const ResolutionRow &resolution, const QVariant &recordId, bool recovered);
    QList<JournalEntry> restorableEntries(bool *ok);
    QList<RecordDatabase::AuditItem> audit(bool *ok, bool *needsSupervisor);

private:
    ResolveResult resolveOnServer(qint64 id, Resolution kind, const QString &note, const QString &resolver,
                                  qint64 resolvedStamp);

    // Both are references, not owned: the connection and the ledger must outlive this object, and
    // it cannot be reassigned to another pair.
    StoreConnection &m_store;
    RecordLedger &m_ledger;
};

#endif // ENTRYRESOLUTIONS_H
