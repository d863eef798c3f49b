#ifndef RECEIPTWRITEBACK_H
#define RECEIPTWRITEBACK_H

// This counter's receipts: what each commit of an entry wrote is handed to the receipt book, and
// what the store lost since is written back from them.

#include "recorddatabase.h"

#include <QHash>
#include <QString>
#include <QStringList>

class EntryJournal;
class EntryResolutions;
class RecordLedger;
class StoreConnection;

class ReceiptWriteBack
{
public:
    using OpenEntryResult = RecordDatabase::OpenEntryResult;
    using TraceRow = RecordDatabase::TraceRow;
    using KeptEntry = RecordDatabase::KeptEntry;
    using KeyState = RecordDatabase::KeyState;
    using WriteBack = RecordDatabase::WriteBack;

    ReceiptWriteBack(StoreConnection &store, RecordLedger &ledger, EntryJournal &journal,
                     EntryResolutions &resolutions);

    // After a commit: what it wrote, for this counter's receipts. Static, so the journal and the
    // resolutions keep theirs without holding this class.
    static void keepReceipt(StoreConnection &store, const KeptEntry &kept);
    QHash<QString, KeyState> keyStates(const QStringList &keys, bool *ok);
    WriteBack writeBack(const KeptEntry &kept);

private:
    WriteBack writeBackOnServer(const KeptEntry &kept);

    StoreConnection &m_store;
    RecordLedger &m_ledger;
    EntryJournal &m_journal;
    EntryResolutions &m_resolutions;
};

#endif // RECEIPTWRITEBACK_H
