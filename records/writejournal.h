#ifndef WRITEJOURNAL_H
#define WRITEJOURNAL_H

// What the station was about to write onto a card, kept in table PendingWrite beside Record until the
// card is known to hold either the old or the new contents. Holds the record to be stored and keyed
// digests of the seven data blocks before and after the change; never a card password or key.

#include "operationrecord.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class DatabaseHelper;

struct JournalEntry
{
    enum State
    {
        Open,      // the card may still hold either image; at most one per card
        Unresolved // the card matched neither image; kept for an administrator
    };

    qint64 id = -1;
    QString key;            // 32 lower-case hexadecimal digits, random, given when the entry opens
    OperationRecord record; // record.phyId is the card serial, upper-case hexadecimal
    QDateTime started;      // UTC; open() stamps the current time when invalid
    State state = Open;
    QString reason;    // why the entry is unresolved
    QByteArray before; // BlockDigester::digestImage of the card as read
    QByteArray after;  // BlockDigester::digestImage of the image being written

    // A fresh random 128-bit key.
    static QString newKey();
};

// Whether root may put a card back to factory state for a voided entry of that card.
enum class RestoreVerdict
{
    Allowed,       // a half-written card of that entry
    NothingRead,   // no block could be read: nothing says the card is that entry's
    OtherContents, // a block is neither the entry's before nor its after: another write's card
    Whole          // the card is one image throughout, as a healthy card is: a wallet with its money, say
};

// blockDigests: BlockDigester::digest of each data block as read, in CardImage::kDataBlocks order,
// empty for a block that could not be read; mixedKeys: some sectors opened with the card's key and
// others with the factory key; voided: the entry's operation and digests. Half-written means mixed
// keys, or blocks of the before image beside blocks of the after image.
RestoreVerdict decideRestore(const QList<QByteArray> &blockDigests, bool mixedKeys,
                             const JournalEntry &voided);

// The journal as the station used it before RecordDatabase: a view of DatabaseHelper's store.
class WriteJournal
{
public:
    // The store must outlive the journal.
    explicit WriteJournal(DatabaseHelper *store);

    // Stores a new open entry (its id and state are ignored) and returns its id, or -1 when the
    // database refuses it, the card already has an open entry or a digest is not 56 bytes.
    qint64 open(const JournalEntry &entry);
    // The open entry of the card with this serial (hexadecimal, any case). *ok is false on a database
    // error, and then no entry is returned.
    std::optional<JournalEntry> openEntryFor(const QString &serial, bool *ok = nullptr);
    // The entry that keeps the card from being written: its open entry, else its oldest unresolved
    // one. *ok is false on a database error, and then no entry is returned.
    std::optional<JournalEntry> blockingEntryFor(const QString &serial, bool *ok = nullptr);
    // Deletes the open entry; false when the database fails or no such entry is open.
    bool remove(qint64 id);
    // Inserts record into Record and deletes the entry in one transaction: both or neither.
    bool recordAndClose(qint64 id, const OperationRecord &record);
    // Takes an open entry out of the way of its card and keeps it with the reason.
    bool markUnresolved(qint64 id, const QString &reason);
    // Number of open entries; -1 and *ok false on a database error.
    int openCount(bool *ok = nullptr);
    // Number of unresolved entries; -1 and *ok false on a database error.
    int unresolvedCount(bool *ok = nullptr);
    // Unresolved entries, oldest first; empty and *ok false on a database error.
    QList<JournalEntry> unresolved(bool *ok = nullptr);

private:
    DatabaseHelper *store;
};

#endif // WRITEJOURNAL_H
