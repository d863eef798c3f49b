#include "writejournal.h"

#include "databasehelper.h"
#include "recorddatabase.h"

WriteJournal::WriteJournal(DatabaseHelper *store) : store(store) {}

qint64 WriteJournal::open(const JournalEntry &entry)
{
    qint64 id = -1;
    // Only the one-open-entry-per-card index, as before: the callers check the rest themselves.
    return store->database()->insertEntry(entry, &id, false) == RecordDatabase::OpenEntryResult::Opened ? id
                                                                                                        : -1;
}

std::optional<JournalEntry> WriteJournal::openEntryFor(const QString &serial, bool *ok)
{
    return store->database()->openEntryFor(serial, ok);
}

std::optional<JournalEntry> WriteJournal::blockingEntryFor(const QString &serial, bool *ok)
{
    return store->database()->blockingEntryFor(serial, ok);
}

bool WriteJournal::remove(qint64 id)
{
    return store->database()->closeWithoutRecord(id) == RecordDatabase::CloseResult::Closed;
}

bool WriteJournal::recordAndClose(qint64 id, const OperationRecord &record)
{
    return store->database()->recordAndClose(id, record) == RecordDatabase::CloseResult::Closed;
}

bool WriteJournal::markUnresolved(qint64 id, const QString &reason)
{
    return store->database()->markUnresolved(id, reason);
}

int WriteJournal::openCount(bool *ok)
{
    return store->database()->openCount(ok);
}

int WriteJournal::unresolvedCount(bool *ok)
{
    return store->database()->unresolvedCount(ok);
}

QList<JournalEntry> WriteJournal::unresolved(bool *ok)
{
    return store->database()->unresolved(ok);
}
