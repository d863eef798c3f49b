#ifndef RECORDSTORE_H
#define RECORDSTORE_H

// The record store as the GUI thread sees it: every call returns at once with a future, and the
// statements run on the store's own thread, which owns the database connection. A store that
// cannot be reached is noticed, reported and reconnected with a growing pause, while the callers
// go on: their futures end at once with a failure.

#include "receiptbook.h"
#include "recorddatabase.h"
#include "storebackup.h"

#include <QFuture>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLockFile;
class QThread;

// What the status bar and the log say about a clock that far from the server's.
QString clockSkewText(qint64 seconds);
class StoreWorker;

struct OpenEntryReply
{
    RecordDatabase::OpenEntryResult result = RecordDatabase::OpenEntryResult::Failed;
    qint64 id = -1;
    QString key;
};

struct EntryLookup
{
    bool ok = false;
    std::optional<JournalEntry> entry;
};

struct JournalCounts
{
    bool ok = false;
    int open = 0;
    int unresolved = 0;
};

struct RecordPage
{
    bool ok = false;
    int total = -1;
    RecordRows rows;
};

// Runs handler with the future's result on context's thread once it is there; nothing when context
// is gone first.
template <class T>
void whenDone(QObject *context, const QFuture<T> &future, std::function<void(const T &)> handler)
{
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, handler] {
        watcher->deleteLater();
        handler(watcher->result());
    });
    watcher->setFuture(future);
}

class RecordStore : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Connecting,
        Ready,
        Unreachable, // retried by itself, with a growing pause
        Unusable,    // reached, but its tables cannot be created or checked (retried all the same)
        Outdated     // its schema is older than the station's: reads work, writes are refused
    };
    Q_ENUM(State)

    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kMaxRetryMs = 30000;
    // While idle, how often the store makes sure its connection still stands.
    static constexpr int kWatchMs = 5000;
    // How often, after connecting, the station's clock is compared with a PostgreSQL server's, and
    // how far apart they may be without a word.
    static constexpr int kClockCheckMs = 3600 * 1000;
    static constexpr qint64 kClockSkewLimitSeconds = 120;

    explicit RecordStore(const StoreConfig &config, QObject *parent = nullptr);
    // Waits for the statement running on the store thread, if any, then closes the connection.
    ~RecordStore() override;

    State state() const { return m_state; }
    bool isReady() const { return m_state == State::Ready; }
    const StoreConfig &config() const { return m_config; }
    QString lastError() const { return m_lastError; }

    QFuture<OpenEntryReply> openEntry(const JournalEntry &entry);
    QFuture<EntryLookup> openEntryFor(const QString &serial);
    QFuture<EntryLookup> blockingEntryFor(const QString &serial);
    // held: the entry's id and key, and the station's copy of its record for an entry that vanished.
    QFuture<RecordDatabase::CloseResult> recordAndClose(const JournalEntry &held,
                                                        const OperationRecord &record);
    QFuture<RecordDatabase::CloseResult> closeWithoutRecord(const JournalEntry &held,
                                                            RecordDatabase::Trace trace);
    QFuture<bool> markUnresolved(qint64 id, const QString &reason);
    QFuture<JournalCounts> journalCounts();
    QFuture<QByteArray> nextCardNumber();
    QFuture<RecordPage> search(const QString &keyword, int offset, int count);
    // SQLite: a copy into the backup folder now (the daily one runs by itself); backupFinished tells.
    void backupNow();

    // Runs work with the database on the store thread. While the store cannot be reached, the
    // future ends at once with failed and work does not run.
    template <class T> QFuture<T> run(std::function<T(RecordDatabase &)> work, const T &failed)
    {
        QFutureInterface<T> promise;
        promise.reportStarted();
        const QFuture<T> future = promise.future();
        post([promise, work, failed](RecordDatabase *db) mutable {
            const T result = db ? work(*db) : failed;
            promise.reportResult(result);
            promise.reportFinished();
        });
        return future;
    }

signals:
    void stateChanged(RecordStore::State state);
    // SQLite: the daily copy was made, found made already, or failed.
    void backupFinished(const BackupReport &report);
    // The server's clock less the station's, when more than kClockSkewLimitSeconds apart.
    void clockSkewed(qint64 seconds);
    // PostgreSQL: a receipt of a commit could not be kept (ReceiptBook::failedText()); the store's
    // row stands.
    void receiptFailed();
    // At every connection, what the receipts found missing in the store and wrote back.
    void receiptsChecked(const ReceiptCheck &check);

private:
    // Queues work on the store thread; it gets null while the store cannot be reached.
    void post(std::function<void(RecordDatabase *)> work);
    void takeState(RecordStore::State state, const QString &error);

    StoreConfig m_config;
    QThread *m_thread;
    StoreWorker *m_worker;
    // SQLite: held while the station runs, so a restore of the file refuses.
    std::unique_ptr<QLockFile> m_lock;
    State m_state = State::Connecting;
    QString m_lastError;
};

#endif // RECORDSTORE_H
