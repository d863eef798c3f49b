/*
 * Decides whether a half-written card may be reset, makes the random keys of journal entries, and
 * passes the journal's calls on to the store. decideRestore works only on the digests it is given
 * and touches neither card nor database. The WriteJournal methods keep no state beyond the store
 * pointer: each asks the store for its database anew and narrows the detailed result to an id, a
 * bool or the answer itself.
 */
#include "writejournal.h"

#include "databasehelper.h"
#include "recorddatabase.h"

#include "blockdigester.h"

#include <QRandomGenerator>

#include <algorithm>
#include <iterator>

QString JournalEntry::newKey()
{
    // Four 32-bit words from the system's generator give 16 bytes, hence 32 hex digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

RestoreVerdict decideRestore(const QList<QByteArray> &blockDigests, bool mixedKeys,
                             const JournalEntry &voided)
{
    // After an issue, a pile may have changed purse blocks 0 and 2 and a password change the
    // password block: only the issued fields tell whose card it is.
    constexpr int kIssuedFields[] = {1, 2, 3, 5};
    const bool issue = voided.record.optType == Issue;
    const QByteArray &before = voided.before;
    const QByteArray &after = voided.after;
    // Block 3 of a 56-byte image digest is bytes 24 to 31. A digest of another size yields an
    // empty slice, which matches no block that was read.
    const auto digestAt = [](const QByteArray &digests, int index) {
        return digests.size() == BlockDigester::kImageDigestSize
                   ? digests.mid(index * BlockDigester::kDigestSize, BlockDigester::kDigestSize)
                   : QByteArray();
    };
    int read = 0;
    bool onlyBefore = false;
    bool onlyAfter = false;
    for (int i = 0; i < blockDigests.size(); ++i) {
        const QByteArray &digest = blockDigests.at(i);
        if (digest.isEmpty() || (issue && std::find(std::begin(kIssuedFields), std::end(kIssuedFields), i) ==
                                              std::end(kIssuedFields)))
            continue;
        // Counts only blocks that were readable and compared, so skipped ones cannot vouch for the
        // card.
        ++read;
        const bool isBefore = digest == digestAt(before, i);
        const bool isAfter = digest == digestAt(after, i);
        if (!isBefore && !isAfter)
            return RestoreVerdict::OtherContents;
        // A block the write left unchanged matches both images and sets neither flag. If block 1
        // matches both, block 3 only before and block 5 only after, both flags end up set and the
        // card counts as half-written.
        onlyBefore = onlyBefore || !isAfter;
        onlyAfter = onlyAfter || !isBefore;
    }
    if (read == 0)
        return RestoreVerdict::NothingRead;
    // Mixed keys suffice even when the blocks all fit one image.
    return mixedKeys || (onlyBefore && onlyAfter) ? RestoreVerdict::Allowed : RestoreVerdict::Whole;
}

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
    // Only the id is filled in; the key stays empty. AlreadyClosed and Recovered also return false
    // here.
    JournalEntry entry;
    entry.id = id;
    return store->database()->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped) ==
           RecordDatabase::CloseResult::Closed;
}

bool WriteJournal::recordAndClose(qint64 id, const OperationRecord &record)
{
    JournalEntry entry;
    entry.id = id;
    return store->database()->recordAndClose(entry, record) == RecordDatabase::CloseResult::Closed;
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
