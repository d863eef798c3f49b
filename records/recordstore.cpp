/*
 * Carries database work from the caller's thread to a StoreWorker on a second thread and brings
 * results and state back. A request becomes a lambda that post() queues there; runWork() hands it
 * the open database, holds it while the first connection is being made, or gives it null so that
 * its future still ends. State changes, backup reports, clock skew and receipt results return as
 * queued signals. connectNow(), check() and lose() drive the connection and share state and pause,
 * which belong to the store thread. start() has to run there first and stop() last.
 */
#include "recordstore.h"

#include "receiptbook.h"

#include <QAtomicInteger>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <memory>
#include <utility>

// Lives on the store thread and owns the connection there.
class StoreWorker : public QObject
{
    Q_OBJECT

public:
    explicit StoreWorker(const StoreConfig &config) : config(config) {}

    // Runs on the store thread, which is why the timers and helpers are made here and not in the
    // constructor: a QTimer can only be started from the thread it lives in.
    void start()
    {
        retry = new QTimer(this);
        retry->setSingleShot(true);
        connect(retry, &QTimer::timeout, this, &StoreWorker::connectNow);
        watch = new QTimer(this);
        watch->setInterval(RecordStore::kWatchMs);
        connect(watch, &QTimer::timeout, this, &StoreWorker::check);
        // Backups exist for SQLite alone and receipts for PostgreSQL with a receipts file; the
        // pointer that does not apply stays null and is tested wherever it is used.
        if (!config.isPostgres()) {
            backups = new BackupSchedule(config.sqliteFile, StoreBackup::folderFor(config), this);
            connect(backups, &BackupSchedule::finished, this, &StoreWorker::backupFinished);
        }
        if (config.isPostgres() && !config.receiptsFile.isEmpty()) {
            receipts = new ReceiptBook(config.receiptsFile, config.clock, this);
            connect(receipts, &ReceiptBook::keepFailed, this, &StoreWorker::receiptFailed);
        }
        clockCheck = new QTimer(this);
        clockCheck->setInterval(RecordStore::kClockCheckMs);
        connect(clockCheck, &QTimer::timeout, this, &StoreWorker::compareClocks);
        connectNow();
    }

    // The store's destructor blocks until this returns. Work still held in waiting is run with
    // null, so its futures end rather than leave a caller hanging.
    void stop()
    {
        retry->stop();
        watch->stop();
        clockCheck->stop();
        closeDb();
        state = RecordStore::State::Unreachable;
        for (const auto &work : std::exchange(waiting, {}))
            work(nullptr);
    }

    // Serves one request and then looks at the connection, so a loss is noticed at once and not at
    // the next watch tick.
    void runWork(const std::function<void(RecordDatabase *)> &work)
    {
        // The first connection is still being made: the work waits for it rather than fail.
        if (state == RecordStore::State::Connecting) {
            waiting.append(work);
            return;
        }
        // Outdated passes because reads still work on an older schema; nothing here tells a read
        // from a write.
        if (state != RecordStore::State::Ready && state != RecordStore::State::Outdated) {
            work(nullptr);
            return;
        }
        // The work has delivered its result before the ping below, so a connection found dead
        // there changes the outcome of later requests, not of this one.
        work(db.get());
        // A statement that failed because the server went away shows at the next round trip.
        if (!db->ping()) {
            lose(db->lastError());
            return;
        }
        // A close that lost its answer connected again by itself: the store may have failed over.
        if (db->connections() != checkedConnections)
            checkReceipts();
    }

    void backupNow()
    {
        if (backups)
            backups->copyNow();
    }

signals:
    void stateChanged(RecordStore::State state, const QString &error);
    void backupFinished(const BackupReport &report);
    void clockSkewed(qint64 seconds);
    void receiptFailed();
    void receiptsChecked(const ReceiptCheck &check);

private:
    // A copy in progress reads through the connection: it goes first.
    void closeDb()
    {
        // The running copy holds the raw handle of the connection, which the reset below closes.
        if (backups)
            backups->detach();
        db.reset();
    }

    // Makes a fresh RecordDatabase, both for the first connection and for each retry. Success
    // starts the watch timer, failure starts the retry timer.
    void connectNow()
    {
        // Counted across all workers of the process, so no two attempts share a connection name:
        // record-store-0, then record-store-1.
        static QAtomicInteger<int> instances;
        closeDb();
        db = std::make_unique<RecordDatabase>(
            config, QStringLiteral("record-store-%1").arg(instances.fetchAndAddRelaxed(1)));
        if (db->open()) {
            // A later loss starts again from the shortest pause, whatever the pause had grown to.
            pause = RecordStore::kFirstRetryMs;
            db->setReceiptBook(receipts);
            // Before any write is taken: what this counter holds and the store lost comes first.
            checkReceipts();
            // setState() lets waiting work run at once, which is why the receipt book is handed
            // over and checked before it.
            if (db->isOutdated())
                setState(RecordStore::State::Outdated, RecordDatabase::outdatedText());
            else
                setState(RecordStore::State::Ready, QString());
            watch->start();
            if (backups)
                backups->attach(db->connection());
            compareClocks();
            if (config.isPostgres())
                clockCheck->start();
            return;
        }
        // Copied now, because closeDb() destroys the object that holds it.
        const QString error = db->lastError();
        // Reached but not usable, or a file that cannot be opened: said apart from a server out of
        // reach, though it is tried again too (a locked file or a folder fixed meanwhile).
        const bool unusable = db->isUnusable() || !config.isPostgres();
        closeDb();
        setState(unusable ? RecordStore::State::Unusable : RecordStore::State::Unreachable, error);
        // The pause doubles after use up to the cap: 1000, 2000, 4000, 8000, 16000, then 30000 ms,
        // since 32000 would exceed it.
        retry->start(pause);
        pause = qMin(2 * pause, RecordStore::kMaxRetryMs);
    }

    // Called every kWatchMs while connected. The state is tested before the ping because db is
    // null when the store is out of reach.
    void check()
    {
        if ((state == RecordStore::State::Ready || state == RecordStore::State::Outdated) && !db->ping()) {
            lose(db->lastError());
            return;
        }
        // Upgraded meanwhile by stationdb migrate: writes may start without a restart.
        if (state == RecordStore::State::Outdated && db->schemaVersion() == RecordSchema::latestVersion()) {
            // Both timers belong to the old connection; connectNow() starts them again if it
            // succeeds, and otherwise the retry timer takes over.
            watch->stop();
            clockCheck->stop();
            connectNow();
        }
    }

    // Writes go on either way: the cash desk books by the station's optStamp.
    void compareClocks()
    {
        if (!db || !db->isOpen())
            return;
        const std::optional<qint64> skew = db->clockSkewSeconds();
        // The limit itself still passes: 120 seconds stay silent, 121 are reported, in either
        // direction. The signal keeps the sign, the log text drops it.
        if (skew && qAbs(*skew) > RecordStore::kClockSkewLimitSeconds) {
            qWarning().noquote() << "record store:" << clockSkewText(*skew);
            emit clockSkewed(*skew);
        }
    }

    void checkReceipts()
    {
        // Noted before the check and also when there is nothing to check, so that runWork() does
        // not come back here after each request for the same connection.
        checkedConnections = db->connections();
        if (!receipts || db->isOutdated())
            return;
        emit receiptsChecked(receipts->check(*db));
    }

    // Turns a broken connection into the Unreachable state and arranges the first retry. The watch
    // stops because there is nothing left to ping until connectNow() succeeds.
    void lose(const QString &error)
    {
        qWarning() << "record store lost:" << error;
        watch->stop();
        clockCheck->stop();
        closeDb();
        setState(RecordStore::State::Unreachable, error);
        retry->start(pause);
        pause = qMin(2 * pause, RecordStore::kMaxRetryMs);
    }

    // The one way to a new state while the worker runs; it also releases the work held back during
    // the first connection.
    void setState(RecordStore::State newState, const QString &error)
    {
        // The same state with an error text still goes out, so that a retry failing for another
        // reason updates the store's lastError().
        if (newState == state && error.isEmpty())
            return;
        state = newState;
        emit stateChanged(state, error);
        // The list is emptied before any of it runs, and state is already set, so runWork()
        // decides afresh for each item and keeps their order.
        const QList<std::function<void(RecordDatabase *)>> queued = std::exchange(waiting, {});
        for (const auto &work : queued)
            runWork(work);
    }

    const StoreConfig config;
    std::unique_ptr<RecordDatabase> db;
    // Connecting is this initial value and is not set again: during later reconnects the state
    // stays Unreachable or Unusable, and requests fail at once instead of queueing.
    RecordStore::State state = RecordStore::State::Connecting;
    int pause = RecordStore::kFirstRetryMs;
    QTimer *retry = nullptr;
    QTimer *watch = nullptr;
    BackupSchedule *backups = nullptr;
    QTimer *clockCheck = nullptr;
    ReceiptBook *receipts = nullptr;
    // The value of db->connections() at the last receipt check; a different value means the
    // database has connected again since.
    int checkedConnections = 0;
    QList<std::function<void(RecordDatabase *)>> waiting;
};

// The sign is dropped, so -150 and 150 both read as 150 seconds and the text does not say which
// clock is ahead.
QString clockSkewText(qint64 seconds)
{
    return QStringLiteral("本机时钟与数据库服务器相差%1秒，请校准时间.").arg(qAbs(seconds));
}

// The worker gets no parent, since an object with one cannot be moved to another thread; the
// thread's finished signal deletes it instead.
RecordStore::RecordStore(const StoreConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_thread(new QThread(this)), m_worker(new StoreWorker(config))
{
    // Queued signals copy their arguments through the meta-type system, which has to know these
    // types by the names the signals use.
    qRegisterMetaType<RecordStore::State>("RecordStore::State");
    qRegisterMetaType<BackupReport>("BackupReport");
    qRegisterMetaType<ReceiptCheck>("ReceiptCheck");
    if (!config.isPostgres() && !config.sqliteFile.isEmpty()) {
        // The lock file lies beside the database, so the folder has to exist before it can be
        // taken.
        QDir().mkpath(QFileInfo(config.sqliteFile).absolutePath());
        m_lock = std::make_unique<QLockFile>(StoreBackup::lockFileFor(config.sqliteFile));
        // Held as long as the station runs; a lock whose process has died is taken over.
        m_lock->setStaleLockTime(0);
        // Failing to get the lock is only logged; the store starts all the same.
        if (!m_lock->tryLock(0))
            qWarning("record store: another program holds %s (a second station on the same file?)",
                     qUtf8Printable(StoreBackup::lockFileFor(config.sqliteFile)));
    }
    m_thread->setObjectName(QStringLiteral("record store"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &StoreWorker::stateChanged, this, &RecordStore::takeState, Qt::QueuedConnection);
    connect(m_worker, &StoreWorker::backupFinished, this, &RecordStore::backupFinished, Qt::QueuedConnection);
    connect(m_worker, &StoreWorker::clockSkewed, this, &RecordStore::clockSkewed, Qt::QueuedConnection);
    connect(m_worker, &StoreWorker::receiptFailed, this, &RecordStore::receiptFailed, Qt::QueuedConnection);
    connect(m_worker, &StoreWorker::receiptsChecked, this, &RecordStore::receiptsChecked,
            Qt::QueuedConnection);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->start(); }, Qt::QueuedConnection);
}

// stop() is queued behind everything this thread has posted, so earlier requests are served first.
// It must run before quit(), while the event loop can still stop the timers and close the
// connection on their own thread.
RecordStore::~RecordStore()
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

// Back on the store object's own thread. The error text is updated even when the state is
// unchanged, while the log and the signal follow real changes, so repeated retries do not fill the
// log.
void RecordStore::takeState(RecordStore::State state, const QString &error)
{
    m_lastError = error;
    if (state == m_state)
        return;
    if (!error.isEmpty())
        qWarning() << "record store:" << state << error;
    m_state = state;
    emit stateChanged(state);
}

void RecordStore::post(std::function<void(RecordDatabase *)> work)
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, work] { worker->runWork(work); }, Qt::QueuedConnection);
}

void RecordStore::backupNow()
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->backupNow(); }, Qt::QueuedConnection);
}

// The entry is copied into the lambda, as are the arguments of the calls below, because the
// caller's object may be gone when the store thread gets to it.
QFuture<OpenEntryReply> RecordStore::openEntry(const JournalEntry &entry)
{
    return run<OpenEntryReply>(
        [entry](RecordDatabase &db) {
            OpenEntryReply reply;
            reply.result = db.openEntry(entry, &reply.id, &reply.key);
            return reply;
        },
        OpenEntryReply());
}

// ok tells a failed lookup from one that found nothing: in both cases entry can be empty.
QFuture<EntryLookup> RecordStore::openEntryFor(const QString &serial)
{
    return run<EntryLookup>(
        [serial](RecordDatabase &db) {
            EntryLookup lookup;
            lookup.entry = db.openEntryFor(serial, &lookup.ok);
            return lookup;
        },
        EntryLookup());
}

QFuture<EntryLookup> RecordStore::blockingEntryFor(const QString &serial)
{
    return run<EntryLookup>(
        [serial](RecordDatabase &db) {
            EntryLookup lookup;
            lookup.entry = db.blockingEntryFor(serial, &lookup.ok);
            return lookup;
        },
        EntryLookup());
}

QFuture<RecordDatabase::CloseResult> RecordStore::recordAndClose(const JournalEntry &held,
                                                                 const OperationRecord &record)
{
    return run<RecordDatabase::CloseResult>(
        [held, record](RecordDatabase &db) { return db.recordAndClose(held, record); },
        RecordDatabase::CloseResult::Failed);
}

QFuture<RecordDatabase::CloseResult> RecordStore::closeWithoutRecord(const JournalEntry &held,
                                                                     RecordDatabase::Trace trace)
{
    return run<RecordDatabase::CloseResult>(
        [held, trace](RecordDatabase &db) { return db.closeWithoutRecord(held, trace); },
        RecordDatabase::CloseResult::Failed);
}

QFuture<bool> RecordStore::markUnresolved(qint64 id, const QString &reason)
{
    return run<bool>([id, reason](RecordDatabase &db) { return db.markUnresolved(id, reason); }, false);
}

// Two separate queries. If the first gives 3 and the second fails, ok is false although open holds
// 3, so read ok before either number.
QFuture<JournalCounts> RecordStore::journalCounts()
{
    return run<JournalCounts>(
        [](RecordDatabase &db) {
            JournalCounts counts;
            bool openOk = false;
            bool unresolvedOk = false;
            counts.open = db.openCount(&openOk);
            counts.unresolved = db.unresolvedCount(&unresolvedOk);
            counts.ok = openOk && unresolvedOk;
            return counts;
        },
        JournalCounts());
}

// An empty number is the answer when the store is away.
QFuture<QByteArray> RecordStore::nextCardNumber()
{
    return run<QByteArray>([](RecordDatabase &db) { return db.nextCardNumber(); }, QByteArray());
}

// The total is asked for without the keyword, so it does not shrink with the search. A negative
// total marks a failed count.
QFuture<RecordPage> RecordStore::search(const QString &keyword, int offset, int count)
{
    return run<RecordPage>(
        [keyword, offset, count](RecordDatabase &db) {
            RecordPage page;
            page.total = db.recordCount();
            page.rows = db.searchRecords(keyword, offset, count);
            page.ok = page.total >= 0;
            return page;
        },
        RecordPage());
}

#include "recordstore.moc"
