#include "recordstore.h"

#include <QAtomicInteger>
#include <QDebug>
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

    void start()
    {
        retry = new QTimer(this);
        retry->setSingleShot(true);
        connect(retry, &QTimer::timeout, this, &StoreWorker::connectNow);
        watch = new QTimer(this);
        watch->setInterval(RecordStore::kWatchMs);
        connect(watch, &QTimer::timeout, this, &StoreWorker::check);
        connectNow();
    }

    void stop()
    {
        retry->stop();
        watch->stop();
        db.reset();
        state = RecordStore::State::Unreachable;
        for (const auto &work : std::exchange(waiting, {}))
            work(nullptr);
    }

    void runWork(const std::function<void(RecordDatabase *)> &work)
    {
        // The first connection is still being made: the work waits for it rather than fail.
        if (state == RecordStore::State::Connecting) {
            waiting.append(work);
            return;
        }
        if (state != RecordStore::State::Ready) {
            work(nullptr);
            return;
        }
        work(db.get());
        // A statement that failed because the server went away shows at the next round trip.
        if (!db->ping())
            lose(db->lastError());
    }

signals:
    void stateChanged(RecordStore::State state, const QString &error);

private:
    void connectNow()
    {
        static QAtomicInteger<int> instances;
        db.reset();
        db = std::make_unique<RecordDatabase>(
            config, QStringLiteral("record-store-%1").arg(instances.fetchAndAddRelaxed(1)));
        if (db->open()) {
            pause = RecordStore::kFirstRetryMs;
            setState(RecordStore::State::Ready, QString());
            watch->start();
            return;
        }
        const QString error = db->lastError();
        // Reached but not usable, or a file that cannot be opened: said apart from a server out of
        // reach, though it is tried again too (a locked file or a folder fixed meanwhile).
        const bool unusable = db->isUnusable() || !config.isPostgres();
        db.reset();
        setState(unusable ? RecordStore::State::Unusable : RecordStore::State::Unreachable, error);
        retry->start(pause);
        pause = qMin(2 * pause, RecordStore::kMaxRetryMs);
    }

    void check()
    {
        if (state == RecordStore::State::Ready && !db->ping())
            lose(db->lastError());
    }

    void lose(const QString &error)
    {
        qWarning() << "record store lost:" << error;
        watch->stop();
        db.reset();
        setState(RecordStore::State::Unreachable, error);
        retry->start(pause);
        pause = qMin(2 * pause, RecordStore::kMaxRetryMs);
    }

    void setState(RecordStore::State newState, const QString &error)
    {
        if (newState == state && error.isEmpty())
            return;
        state = newState;
        emit stateChanged(state, error);
        const QList<std::function<void(RecordDatabase *)>> queued = std::exchange(waiting, {});
        for (const auto &work : queued)
            runWork(work);
    }

    const StoreConfig config;
    std::unique_ptr<RecordDatabase> db;
    RecordStore::State state = RecordStore::State::Connecting;
    int pause = RecordStore::kFirstRetryMs;
    QTimer *retry = nullptr;
    QTimer *watch = nullptr;
    QList<std::function<void(RecordDatabase *)>> waiting;
};

RecordStore::RecordStore(const StoreConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_thread(new QThread(this)), m_worker(new StoreWorker(config))
{
    qRegisterMetaType<RecordStore::State>("RecordStore::State");
    m_thread->setObjectName(QStringLiteral("record store"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &StoreWorker::stateChanged, this, &RecordStore::takeState, Qt::QueuedConnection);
    m_thread->start();
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->start(); }, Qt::QueuedConnection);
}

RecordStore::~RecordStore()
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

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

QFuture<QByteArray> RecordStore::nextCardNumber()
{
    return run<QByteArray>([](RecordDatabase &db) { return db.nextCardNumber(); }, QByteArray());
}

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
