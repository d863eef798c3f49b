/*
 * Hands what each commit wrote to the receipt book, and later puts back what the store has lost of
 * it. The key states say which tables still hold an entry key, and a write-back compares a kept
 * entry with them and adds only the missing parts. On SQLite this runs here in one transaction,
 * through the ledger, the journal and the resolutions. On PostgreSQL the receipt goes as JSON to
 * one server function, which reports what it did. A close is put back in a fixed order: the row,
 * the resolution that refers to it, the trace, then removal of the pending entry.
 */
#include "receiptwriteback.h"

#include "entryjournal.h"
#include "entryresolutions.h"
#include "receiptbook.h"
#include "recordledger.h"
#include "storeconnection.h"
#include "storefunctions.h"
#include "storesql.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace StoreSql;

// Only references are kept, so all four objects must outlive this one. RecordDatabase ensures that
// by declaring its receipts member last, which makes it the first to be destroyed.
ReceiptWriteBack::ReceiptWriteBack(StoreConnection &store, RecordLedger &ledger, EntryJournal &journal,
                                   EntryResolutions &resolutions)
    : m_store(store), m_ledger(ledger), m_journal(journal), m_resolutions(resolutions)
{
}

void ReceiptWriteBack::keepReceipt(StoreConnection &store, const KeptEntry &kept)
{
    // An entry without a key is not kept, as a write-back could not match it to anything in the
    // store. The result of keep() is dropped because the commit already stands; the book reports a
    // failure itself.
    if (store.receiptBook() && !kept.key.isEmpty())
        store.receiptBook()->keep(store.storeIdentity(), kept);
}

QHash<QString, RecordDatabase::KeyState> ReceiptWriteBack::keyStates(const QStringList &keys, bool *ok)
{
    // Keys in slices, each table asked once per slice, so thousands of receipts take few round trips.
    constexpr int kKeysPerQuery = 500;
    *ok = false;
    // A key found in none of the tables gets no element here, so value() on the result yields a
    // KeyState with all flags false, which reads as lost.
    QHash<QString, KeyState> states;
    QSqlQuery query(m_store.database());
    query.setForwardOnly(true);
    // For example, 1200 keys make slices of 500, 500 and 200, and four tables for each give 12
    // queries. An empty list runs none and succeeds with an empty result.
    for (int first = 0; first < keys.size(); first += kKeysPerQuery) {
        const QStringList slice = keys.mid(first, kKeysPerQuery);
        QStringList marks;
        for (int i = 0; i < slice.size(); ++i)
            marks << QStringLiteral("?");
        for (const char *table : {"PendingWrite", "Record", "Resolution", "EntryTrace"}) {
            // Only the fixed table name and the question marks go into the text, for instance in
            // (?,?,?) for three keys; the keys themselves are bound.
            query.prepare(QStringLiteral(R"(select "entryKey" from "%1" where "entryKey" in (%2))")
                              .arg(QLatin1String(table), marks.join(QLatin1Char(','))));
            for (const QString &key : slice)
                query.addBindValue(key);
            if (!query.exec()) {
                m_store.fail(QStringLiteral("cannot look up entry keys in %1").arg(QLatin1String(table)),
                             query.lastError());
                // What earlier slices found is discarded with *ok still false, since a partial
                // result would make keys that are present look lost.
                return {};
            }
            while (query.next()) {
                // The element is made at the first table that has the key, and later tables add
                // their flag to it: a recorded resolution can set both record and resolution.
                KeyState &state = states[query.value(0).toString()];
                const QLatin1String name(table);
                if (name == QLatin1String("PendingWrite"))
                    state.pending = true;
                else if (name == QLatin1String("Record"))
                    state.record = true;
                else if (name == QLatin1String("Resolution"))
                    state.resolution = true;
                else
                    state.trace = true;
            }
            query.finish();
        }
    }
    *ok = true;
    return states;
}

// A receipt that holds a close never opens its entry again; one that holds only the open can. Say
// the receipt has an open and a row and the store has just the pending entry: the row is inserted,
// the entry deleted, and record and closed are set. A second run finds the row and no entry,
// writes nothing and still returns ok.
RecordDatabase::WriteBack ReceiptWriteBack::writeBack(const KeptEntry &kept)
{
    WriteBack done;
    if (m_store.refuseOutdated() || kept.key.isEmpty())
        return done;
    if (m_store.isPostgres())
        return writeBackOnServer(kept);
    QSqlDatabase db = m_store.database();
    // The lookups below and the writes that depend on them share this transaction, so a failure
    // part way cannot commit a row while its entry stays open.
    Transaction transaction(db, m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("cannot begin writing back a receipt"), transaction.error());
        return done;
    }
    QSqlQuery query(db);
    // Two counters write back one entry after a fail-over, one its open and the other its close: the
    // second waits for the first and sees what it wrote, so the entry is neither opened again beside
    // its row nor left open by it.
    if (m_store.isPostgres()) {
        query.prepare(QStringLiteral("select pg_advisory_xact_lock(?, hashtext(?))"));
        query.addBindValue(kEntryKeyLockClass);
        query.addBindValue(kept.key);
        if (!query.exec()) {
            m_store.fail(QStringLiteral("cannot lock the receipt's entry"), query.lastError());
            return done;
        }
        query.finish();
    }
    // Locked: a station settling that entry meanwhile waits, then finds it closed.
    query.prepare(QStringLiteral(R"(select "id" from "PendingWrite" where "entryKey" = ?)") +
                  (m_store.isPostgres() ? QStringLiteral(" for update") : QString()));
    query.addBindValue(kept.key);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot look up the receipt's entry"), query.lastError());
        return done;
    }
    // -1 stands for no pending entry under this key; the tests below rely on it.
    const qint64 pendingId = query.next() ? query.value(0).toLongLong() : -1;
    query.finish();
    bool ok = false;
    // On an error value() would also give all flags false, the same as a lost entry, so ok has to
    // be tested before state is used.
    const KeyState state = keyStates({kept.key}, &ok).value(kept.key);
    if (!ok)
        return done;

    bool written = true;
    if (kept.closes()) {
        if (kept.record && !state.record) {
            // From here on written gates each step: the first failure skips the rest of the close,
            // including the removal of the pending entry.
            written = m_ledger.insertRow(*kept.record, nullptr, kept.key, true);
            done.record = written;
        }
        if (written && kept.resolution && !state.resolution) {
            // Stays a typed null when the key has no row, as for a voided entry. The lookup must
            // follow the insert above, so that it finds a row put back a moment ago in the same
            // transaction.
            QVariant recordId(QVariant::LongLong);
            query.prepare(QStringLiteral(R"(select "id" from "Record" where "entryKey" = ?)"));
            query.addBindValue(kept.key);
            written = query.exec();
            if (written && query.next())
                recordId = query.value(0).toLongLong();
            query.finish();
            written = written && m_resolutions.insertResolution(*kept.resolution, recordId, true);
            done.resolution = written;
        }
        if (written && kept.trace && !state.trace) {
            TraceRow trace = *kept.trace;
            trace.recovered = true;
            written = m_journal.insertTrace(trace);
            done.trace = written;
        }
        // The entry came back from before its close (a restore of an older dump): closed with it.
        if (written && pendingId >= 0) {
            query.prepare(QStringLiteral(R"(delete from "PendingWrite" where "id" = ?)"));
            query.addBindValue(pendingId);
            written = query.exec();
            done.closed = written;
        }
    } else if (kept.opened && pendingId < 0 && !state.closed()) {
        // Opened again, so the card settles at its next read as it would have.
        qint64 newId = -1;
        // Reached only when the receipt holds no close and the store has neither a pending entry
        // nor a row, resolution or trace for the key. One of those would mean the entry was
        // settled after this receipt was kept, and opening it again would hold up its card for
        // nothing. A result other than Opened counts as a failure.
        written = m_journal.insertEntryRow(*kept.opened, kept.key, &newId) == OpenEntryResult::Opened;
        done.reopened = written;
    }
    if (!written) {
        qWarning("record store: the receipt of entry %s was not written back: %s", qPrintable(kept.key),
                 qUtf8Printable(m_store.lastError()));
        // A fresh result, because flags may already be set: a row inserted before its trace failed
        // was not committed and must not be counted.
        return WriteBack();
    }
    // With nothing missing there is nothing to commit, and the result is ok with no flag set.
    if (done.wrote() && !transaction.commit()) {
        m_store.fail(QStringLiteral("cannot commit writing back a receipt"), transaction.error());
        return WriteBack();
    }
    done.ok = true;
    return done;
}

// A shared store takes a receipt only through its function, which marks all it writes recovered, closes
// only an open entry and never takes a resolution: those are root's.
RecordDatabase::WriteBack ReceiptWriteBack::writeBackOnServer(const KeptEntry &kept)
{
    WriteBack done;
    // Only the resolution is left out. A receipt whose sole close is a resolution still sends its
    // open entry below.
    if (kept.resolution)
        qWarning("record store: the resolution in the receipt of entry %s is not written back: root resolves "
                 "entries again if the store lost one",
                 qPrintable(kept.key));
    // Parts the receipt lacks stay typed nulls, which the function receives as SQL NULL and the
    // check before the call uses to see whether there is anything to send.
    QVariant record(QVariant::String);
    QVariant trace(QVariant::String);
    QVariant opened(QVariant::String);
    QVariant before(QVariant::ByteArray);
    QVariant after(QVariant::ByteArray);
    if (kept.record)
        record = jsonText(recordJson(*kept.record));
    if (kept.trace) {
        QJsonObject json = recordJson(kept.trace->record);
        // The trace's own fields are added to the JSON of its record. Ids of -1 and an empty note
        // are left out, so a missing name means not set.
        json.insert(QStringLiteral("kind"), QString::fromLatin1(traceKindName(kept.trace->kind)));
        if (kept.trace->entryId >= 0)
            json.insert(QStringLiteral("entryId"), kept.trace->entryId);
        if (!kept.trace->note.isEmpty())
            json.insert(QStringLiteral("note"), kept.trace->note);
        if (kept.trace->voidedEntryId >= 0)
            json.insert(QStringLiteral("voidedEntryId"), kept.trace->voidedEntryId);
        // A stamp of 0 means now, so it is replaced by the machine's current time before sending.
        json.insert(QStringLiteral("stamp"),
                    kept.trace->stamp != 0 ? kept.trace->stamp : QDateTime::currentSecsSinceEpoch());
        trace = jsonText(json);
    }
    if (kept.opened && !kept.record && !kept.trace) {
        QJsonObject json = recordJson(kept.opened->record);
        json.insert(QStringLiteral("started"), startedText(kept.opened->started));
        opened = jsonText(json);
        before = kept.opened->before;
        after = kept.opened->after;
    }
    // Happens for a receipt with only a resolution, for example: it counts as done without a call
    // to the server.
    if (record.isNull() && trace.isNull() && opened.isNull()) {
        done.ok = true;
        return done;
    }
    // The 6 must match the number of values bound below, and their order is the function's
    // parameter order.
    Reused reused(m_store.statement(StoreFunctions::call(QStringLiteral("receiptWriteBack"), 6)));
    if (!reused.prepared())
        return done;
    QSqlQuery &query = *reused;
    query.addBindValue(kept.key);
    query.addBindValue(record);
    query.addBindValue(trace);
    query.addBindValue(opened);
    query.addBindValue(before);
    query.addBindValue(after);
    if (!query.exec() || !query.next()) {
        m_store.fail(QStringLiteral("cannot write back a receipt"), query.lastError());
        qWarning("record store: the receipt of entry %s was not written back: %s", qPrintable(kept.key),
                 qUtf8Printable(m_store.lastError()));
        return done;
    }
    // The columns are read by position. ok is set even when all four are false, which means the
    // call succeeded but changed nothing; resolution stays false on this path.
    done.record = query.value(0).toBool();
    done.trace = query.value(1).toBool();
    done.closed = query.value(2).toBool();
    done.reopened = query.value(3).toBool();
    done.ok = true;
    return done;
}
