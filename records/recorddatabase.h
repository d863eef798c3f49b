#ifndef RECORDDATABASE_H
#define RECORDDATABASE_H

// The station's records and write journal on one database connection, SQLite or PostgreSQL, with
// the same meaning on both. Synchronous and bound to one thread: a QSqlDatabase belongs to the
// thread that opened it, so the store thread owns the instance and every call comes from there.
// The ledger, the journal, the resolutions and the receipts are classes of their own over one
// StoreConnection; callers see only this class.

#include "operationrecord.h"
#include "recordfilter.h"
#include "recordschema.h"
#include "storeconfig.h"
#include "storeconnection.h"
#include "writejournal.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class EntryJournal;
class EntryResolutions;
class ReceiptBook;
class ReceiptWriteBack;
class RecordLedger;

class RecordDatabase
{
public:
    enum class OpenEntryResult
    {
        Opened,
        CardHasOpenEntry,       // a write to this card is not settled yet, at some station
        CardHasUnresolvedEntry, // an administrator must check this card first
        CardNumberTaken,        // an issue's number is held by a live card with another serial
        Failed                  // the database refused or could not be reached
    };
    enum class CloseResult
    {
        Closed,
        AlreadyClosed, // another station settled the entry first and left its trace; nothing was written
        Failed,
        NotRecorded, // the entry turned unresolved meanwhile, or root voided it: the change is not recorded
        Recovered    // the entry vanished without a trace: the row was written from the caller's copy
    };
    // What a close without a row leaves, keyed like the row a close records.
    enum class Trace
    {
        Dropped,         // the write did not reach the card
        PasswordChanged, // a password change, which stores no row
        Reset,           // a half-issued card put back to factory state
        Restored         // root's restore of a card of a voided entry
    };
    // How an administrator settled an unresolved entry after checking its card.
    enum class Resolution
    {
        Recorded, // the change is on the card: its row is written as journaled
        Voided    // the change is not on the card: no row
    };
    enum class ResolveResult
    {
        Resolved,
        NotUnresolved,   // no such unresolved entry (resolved elsewhere meanwhile)
        CardNumberTaken, // an issue's number is held by a live card with another serial now
        Failed,
        NeedsSupervisor // PostgreSQL: root's decisions run as the supervisor role, not yet connected
    };
    // One exception to the ordinary run of an entry, as root's audit lists it: a row, trace or entry
    // written back as recovered, a close without a row (but a password change's), a resolution.
    struct AuditItem
    {
        QString item; // record, trace, resolution or entry
        QString entryKey;
        QString serial;
        int optType = 0;
        QString station; // the counter it names; for a resolution, where root made it
        QString account;
        QString dbRole; // PostgreSQL: the role that wrote it
        qint64 at = 0;  // seconds since the epoch; 0: not known
        QString kind;   // recovered, the trace's kind, recorded or voided, reopened
        QString note;
    };

    // A close without a row, as table EntryTrace keeps it.
    struct TraceRow
    {
        QString key;
        qint64 entryId = -1;
        Trace kind = Trace::Dropped;
        OperationRecord record; // phyId, optType, station, account
        QString note;
        qint64 voidedEntryId = -1;
        qint64 stamp = 0; // when it was kept, seconds since the epoch; 0: now
        bool recovered = false;
    };
    // How an administrator settled an entry, as table Resolution keeps it with the entry's columns.
    struct ResolutionRow
    {
        JournalEntry entry;
        Resolution kind = Resolution::Voided;
        QString note;
        QString resolver;
        qint64 resolvedStamp = 0;
    };
    // What one journal entry's commits put in the store, by its key: the entry as opened, and what
    // closed it. A counter keeps these as its receipts and writes back what the store lost.
    struct KeptEntry
    {
        QString key;
        std::optional<JournalEntry> opened;
        std::optional<OperationRecord> record;
        std::optional<TraceRow> trace;
        std::optional<ResolutionRow> resolution;

        bool closes() const { return record || trace || resolution; }
    };
    // What the store holds of an entry key.
    struct KeyState
    {
        bool pending = false; // open or unresolved in PendingWrite
        bool record = false;
        bool resolution = false;
        bool trace = false;

        bool closed() const { return record || resolution || trace; }
    };
    // What writing back one kept entry did.
    struct WriteBack
    {
        bool ok = false;
        bool record = false;     // its row, marked recovered
        bool trace = false;      // its trace, marked recovered
        bool resolution = false; // its resolution, marked recovered
        bool closed = false;     // an entry that came back open without its close was closed
        bool reopened = false;   // an open entry the store lost was opened again

        bool wrote() const { return record || trace || resolution || closed || reopened; }
    };

    // connectionName: unique per instance and thread.
    RecordDatabase(const StoreConfig &config, const QString &connectionName);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase &) = delete;
    RecordDatabase &operator=(const RecordDatabase &) = delete;

    // What opening the store as its owner did.
    using MigrateReport = StoreConnection::MigrateReport;

    // Connects. SQLite, and PostgreSQL as the owner, then run the migrations that have not run yet
    // and fill every empty optStamp; a counter on PostgreSQL only reads the schema's version. False
    // with lastError() when the database cannot be reached, its schema cannot be created or checked,
    // or it is newer than this program's. A password given here stands in for password_file.
    bool open(const QString &password = QString());
    void close();
    bool isOpen() const;
    // The last open() reached the database but could not create or check its schema: trying again
    // will not help.
    bool isUnusable() const { return m_store.isUnusable(); }
    // A cheap round trip: false when the connection is gone (the server stopped, the network
    // dropped); the caller then closes and opens again.
    bool ping();
    QString lastError() const;
    const StoreConfig &config() const { return m_store.config(); }
    // The highest migration that has run.
    int schemaVersion();
    // Opened on a schema older than this program's: reads work, writes are refused.
    bool isOutdated() const { return m_store.isOutdated(); }
    static QString outdatedText();
    const MigrateReport &migrateReport() const { return m_store.migrateReport(); }
    // PostgreSQL: the server's clock less the station's, in whole seconds. nullopt on an error or
    // on SQLite, whose only clock is the station's.
    std::optional<qint64> clockSkewSeconds();
    QDateTime stationNow() const;

    // ---- Records --------------------------------------------------------------------------------
    bool insertRecord(const OperationRecord &record);
    // Rows in Record, or -1 when they cannot be counted.
    int recordCount();
    // Rows whose cardId contains keyword (literally; letters ignore ASCII case), newest first.
    RecordRows searchRecords(const QString &keyword, int offset, int count);
    // The number proposed for a new card: the largest wallet or authentication card number in the
    // store or in an open or unresolved issue entry, read as hexadecimal, plus one (8 bytes,
    // big-endian); all zero when there is none. Empty on a database error.
    QByteArray nextCardNumber();
    // Rows the counter named station wrote from stamp (seconds since the epoch) on; -1 on an error.
    int stationRowsSince(const QString &station, qint64 stamp);

    // ---- The cash desk ---------------------------------------------------------------------------
    // Rows the filter chooses, newest first (by optStamp, then by id), at most count; *matching gets how many
    // it chooses in all. Empty with *ok false on an error.
    RecordRows filteredRecords(const RecordFilter &filter, int count, int *matching, bool *ok);
    // The accounts and the counters that occur in Record, sorted; empty with *ok false on an error.
    QStringList recordAccounts(bool *ok);
    QStringList recordStations(bool *ok);

    // ---- Write journal ---------------------------------------------------------------------------
    // In one transaction: refuses when the card (record.phyId) has an open or an unresolved entry,
    // or when an issue's non-empty number of a wallet or authentication card is held by a live card
    // with another serial (a card whose last record is not a cancel) or by another card's open or
    // unresolved issue entry; otherwise stores the entry (station, account and optStamp as in
    // entry.record) and sets *id. The entry keeps entry.key, or a new random key when that is
    // empty; *key gets it.
    OpenEntryResult openEntry(const JournalEntry &entry, qint64 *id, QString *key = nullptr);
    // The card's open entry; its oldest unresolved one with blockingEntryFor. *ok false on an error.
    std::optional<JournalEntry> openEntryFor(const QString &serial, bool *ok);
    std::optional<JournalEntry> blockingEntryFor(const QString &serial, bool *ok);
    // In one transaction: deletes the open entry held (found by its key, so an entry the receipts
    // opened again is found under its new id; by held.id without a key) and inserts record with
    // the entry's key.
    // Two stations closing the same entry at once write the row once. An entry that is gone counts
    // as closed only when its key left a trace; without one (held.key given) it vanished, and the row
    // is written from record, marked recovered. A commit whose answer is lost is decided by the key
    // after reconnecting.
    CloseResult recordAndClose(const JournalEntry &held, const OperationRecord &record);
    // As recordAndClose, for a close without a row (the write did not happen, or it stores none):
    // the trace is kept in EntryTrace, from held.record when the entry vanished.
    CloseResult closeWithoutRecord(const JournalEntry &held, Trace trace);
    // In one transaction: closes root's restore of a card (restore, opened as any entry) with an
    // audit trace: root's account, the note, the time and the counter, and the voided entry it served.
    CloseResult closeRestore(const JournalEntry &restore, qint64 voidedEntryId, const QString &note);
    // Voided entries, with their digests, whose card has not been restored since; oldest first.
    QList<JournalEntry> restorableEntries(bool *ok);
    // Rows written for vanished entries, newest first.
    RecordRows recoveredRecords(bool *ok);
    bool markUnresolved(qint64 id, const QString &reason);
    int openCount(bool *ok);
    int unresolvedCount(bool *ok);
    QList<JournalEntry> unresolved(bool *ok);
    // Open and unresolved entries, oldest first.
    QList<JournalEntry> unsettled(bool *ok);
    // In one transaction: the unresolved entry leaves PendingWrite, Recorded inserts its row as
    // journaled (who, where and when; a password change stores none), and table Resolution keeps
    // the resolver, the kind, the note, the instant and the entry's columns, key and digests. An
    // issue is recorded only while no live card with another serial holds its number.
    ResolveResult resolveEntry(qint64 id, Resolution kind, const QString &note, const QString &resolver,
                               qint64 resolvedStamp);
    // PostgreSQL: connects as the supervisor role with the password root typed, for this session only.
    bool openSupervisor(const QString &password);
    bool hasSupervisor() const;
    // Root's audit, newest first; *needsSupervisor on PostgreSQL before openSupervisor().
    QList<AuditItem> audit(bool *ok, bool *needsSupervisor = nullptr);

    // ---- Receipts -------------------------------------------------------------------------------
    // The store's random identity (migration 7); empty on an older schema or when it cannot be read.
    QString storeIdentity() const { return m_store.storeIdentity(); }
    // Successful open()s so far, a reconnect inside a close included.
    int connections() const { return m_store.connections(); }
    // Every commit of an entry's open or close is handed to book (not owned; null: none kept).
    void setReceiptBook(ReceiptBook *book) { m_store.setReceiptBook(book); }
    // What the store holds of each key; *ok false on an error.
    QHash<QString, KeyState> keyStates(const QStringList &keys, bool *ok);
    // In one transaction, what kept holds that the store lost: a missing row, trace or resolution
    // is written back marked recovered, and an entry of that key still (or again) in PendingWrite is
    // closed with it; an open entry with no trace at all is opened again. Nothing is written twice:
    // each key is unique in Record, Resolution, EntryTrace and PendingWrite.
    WriteBack writeBack(const KeptEntry &kept);

    // The connection, for statements of other parts of the records subsystem on the same thread.
    QSqlDatabase connection() const;
    StoreConnection &storeConnection() { return m_store; }

private:
    // The wrappers that keep today's callers working until they move to this class.
    friend class DatabaseHelper;
    friend class WriteJournal;

    // Only the checks the database itself enforces when rules is false (the old journal's way).
    OpenEntryResult insertEntry(const JournalEntry &entry, qint64 *id, bool rules, QString *key = nullptr);

    StoreConnection m_store;
    // Each holds m_store; declared after it, so they go first.
    std::unique_ptr<RecordLedger> m_ledger;
    std::unique_ptr<EntryJournal> m_journal;
    std::unique_ptr<EntryResolutions> m_resolutions;
    std::unique_ptr<ReceiptWriteBack> m_receipts;
};

#endif // RECORDDATABASE_H
