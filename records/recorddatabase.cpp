/*
 * Gives callers one object for the store and passes their calls on to the connection, the ledger,
 * the journal, the resolutions or the receipts. These parts share the one StoreConnection, so they
 * work on the same database session and lastError() reads from one place. The store has to be
 * opened before the calls that query it. Hardly any decision is made here: only inserting a record
 * chooses its route by the kind of database.
 */
#include "recorddatabase.h"

#include "entryjournal.h"
#include "entryresolutions.h"
#include "receiptwriteback.h"
#include "recordledger.h"

// The members are built in the order the header declares them, and each part takes references to
// earlier ones. Moving m_receipts above m_journal there, for instance, would dereference a pointer
// that is not yet set.
RecordDatabase::RecordDatabase(const StoreConfig &config, const QString &connectionName)
    : m_store(config, connectionName), m_ledger(std::make_unique<RecordLedger>(m_store)),
      m_journal(std::make_unique<EntryJournal>(m_store, *m_ledger)),
      m_resolutions(std::make_unique<EntryResolutions>(m_store, *m_ledger)),
      m_receipts(std::make_unique<ReceiptWriteBack>(m_store, *m_ledger, *m_journal, *m_resolutions))
{
}

// Defined here because the header only forward-declares the parts: unique_ptr needs their complete
// types to delete them, and this file includes them.
RecordDatabase::~RecordDatabase() = default;

// A QSqlDatabase is a handle, so the copy refers to the same connection and not to a new one.
// Statements run on it join whatever transaction is open there.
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

bool RecordDatabase::insertRecord(const OperationRecord &record)
{
    // A shared store takes a row only through an entry: opened and closed at once.
    if (m_store.isPostgres())
        return m_journal->recordAtOnce(record);
    // SQLite only, as PostgreSQL has returned above.
    return m_ledger->insertRecord(record);
}

int RecordDatabase::stationRowsSince(const QString &station, qint64 stamp)
{
    return m_ledger->stationRowsSince(station, stamp);
}

int RecordDatabase::recordCount()
{
    return m_ledger->recordCount();
}

RecordRows RecordDatabase::searchRecords(const QString &keyword, int offset, int count)
{
    return m_ledger->searchRecords(keyword, offset, count);
}

QByteArray RecordDatabase::nextCardNumber()
{
    return m_ledger->nextCardNumber();
}

RecordRows RecordDatabase::filteredRecords(const RecordFilter &filter, int count, int *matching, bool *ok)
{
    return m_ledger->filteredRecords(filter, count, matching, ok);
}

QStringList RecordDatabase::recordAccounts(bool *ok)
{
    return m_ledger->recordAccounts(ok);
}

QStringList RecordDatabase::recordStations(bool *ok)
{
    return m_ledger->recordStations(ok);
}

RecordRows RecordDatabase::recoveredRecords(bool *ok)
{
    return m_ledger->recoveredRecords(ok);
}

RecordDatabase::OpenEntryResult RecordDatabase::openEntry(const JournalEntry &entry, qint64 *id, QString *key)
{
    return m_journal->openEntry(entry, id, key);
}

// Private, so apart from this class only the friends DatabaseHelper and WriteJournal can pass
// rules as false; other callers have to go through openEntry.
RecordDatabase::OpenEntryResult RecordDatabase::insertEntry(const JournalEntry &entry, qint64 *id, bool rules,
                                                            QString *key)
{
    return m_journal->insertEntry(entry, id, rules, key);
}

// Test *ok before taking an empty result to mean that the card has no open entry.
std::optional<JournalEntry> RecordDatabase::openEntryFor(const QString &serial, bool *ok)
{
    return m_journal->openEntryFor(serial, ok);
}

std::optional<JournalEntry> RecordDatabase::blockingEntryFor(const QString &serial, bool *ok)
{
    return m_journal->blockingEntryFor(serial, ok);
}

RecordDatabase::CloseResult RecordDatabase::recordAndClose(const JournalEntry &held,
                                                           const OperationRecord &record)
{
    return m_journal->recordAndClose(held, record);
}

RecordDatabase::CloseResult RecordDatabase::closeWithoutRecord(const JournalEntry &held, Trace trace)
{
    return m_journal->closeWithoutRecord(held, trace);
}

RecordDatabase::CloseResult RecordDatabase::closeRestore(const JournalEntry &restore, qint64 voidedEntryId,
                                                         const QString &note)
{
    return m_journal->closeRestore(restore, voidedEntryId, note);
}

// Goes by id alone, whereas the closes look for the entry by its key. An entry opened again from a
// receipt has a new id, so an id read before that must be fetched afresh.
bool RecordDatabase::markUnresolved(qint64 id, const QString &reason)
{
    return m_journal->markUnresolved(id, reason);
}

int RecordDatabase::openCount(bool *ok)
{
    return m_journal->openCount(ok);
}

int RecordDatabase::unresolvedCount(bool *ok)
{
    return m_journal->unresolvedCount(ok);
}

QList<JournalEntry> RecordDatabase::unresolved(bool *ok)
{
    return m_journal->unresolved(ok);
}

QList<JournalEntry> RecordDatabase::unsettled(bool *ok)
{
    return m_journal->unsettled(ok);
}

RecordDatabase::ResolveResult RecordDatabase::resolveEntry(qint64 id, Resolution kind, const QString &note,
                                                           const QString &resolver, qint64 resolvedStamp)
{
    return m_resolutions->resolveEntry(id, kind, note, resolver, resolvedStamp);
}

// On PostgreSQL this has to succeed before resolveEntry and audit can do root's work; until then
// they report that the supervisor is needed.
bool RecordDatabase::openSupervisor(const QString &password)
{
    return m_store.openSupervisor(password);
}

bool RecordDatabase::hasSupervisor() const
{
    return m_store.hasSupervisor();
}

QList<RecordDatabase::AuditItem> RecordDatabase::audit(bool *ok, bool *needsSupervisor)
{
    return m_resolutions->audit(ok, needsSupervisor);
}

QList<JournalEntry> RecordDatabase::restorableEntries(bool *ok)
{
    return m_resolutions->restorableEntries(ok);
}

// Keys the store holds nothing of are absent from the hash; read it with value(), which then gives
// a state with no flag set.
QHash<QString, RecordDatabase::KeyState> RecordDatabase::keyStates(const QStringList &keys, bool *ok)
{
    return m_receipts->keyStates(keys, ok);
}

// Each call handles one receipt by itself, so a failure does not undo receipts written back before
// it. ok tells whether the receipt was dealt with, wrote() whether the store changed.
RecordDatabase::WriteBack RecordDatabase::writeBack(const KeptEntry &kept)
{
    return m_receipts->writeBack(kept);
}
