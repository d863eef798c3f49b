#ifndef PCSCREADER_H
#define PCSCREADER_H

#include "m1cardresponse.h"
#include "readerbackend.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <deque>
#include <memory>
#include <optional>

// A PC/SC desk reader (pcsc-lite, or WinSCard on Windows) speaking the storage-card commands for
// MIFARE Classic. Requests return at once and queue in order; the worker thread carries them out
// one by one, since a transmit blocks, and answers each as the serial module would.
class PcscReader : public ReaderBackend
{
    Q_OBJECT

public:
    explicit PcscReader(QObject *parent = nullptr);
    ~PcscReader() override;

    // The readers PC/SC knows; empty when its service is not running or does not answer in time.
    static QStringList readerNames();
    // The link error a PC/SC result code ends the session with; none when only the card failed.
    static std::optional<ReaderError> sessionError(long result);

    // Where the dialect found for each reader name is remembered; none: found again at every open.
    void setSettingsFile(const QString &path);
    bool open(const QString &readerName);
    QString readerName() const;

    void M1_FindCard() override;
    void M1_ReadSerialId() override;
    void M1_VerifyKeyA(const quint8 *key, quint8 sector) override;
    void M1_ReadSector(quint8 sector, quint8 block) override;
    void M1_WriteSector(const quint8 *data, quint8 sector, quint8 block) override;

    bool isPortOpen() const override;
    void closePort() override;
    void stopWorker() override;

signals:
    // A card with a 7-byte UID lies on the field; the finds answer no card meanwhile.
    void longUidCard();

protected:
    void run() override;

private:
    struct Request
    {
        quint8 cmd = 0;
        quint8 sector = 0;
        quint8 block = 0;
        quint8 bytes[16] = {}; // the key or the block to write
        quint64 session = 0;
    };
    class Link;
    enum class Outcome
    {
        Reply,
        KeyLoadRefused,
        LongUid
    };

    void enqueue(const Request &request);
    // Takes the next request of the open session; false when the worker is to stop.
    bool nextRequest(Link &link, Request *request);
    M1CardResponse carryOut(Link &link, const Request &request, long *result, Outcome *outcome);
    static qint64 expiryMs(quint8 cmd);
    static M1CardResponse refusal(const Request &request);
    void deliver(const Request &request, const M1CardResponse &reply, long result, bool keyLoadRefused);
    void emitReply(const M1CardResponse &reply);

    mutable QMutex m_lock;
    QWaitCondition m_wake;
    std::deque<Request> m_queue;
    QString m_readerName;
    QString m_settingsFile;
    quint64 m_session = 0; // a new number at every open and close: replies of an old one are dropped
    bool m_open = false;
    bool m_stop = false;
};

// Watches PC/SC readers come and go (\\?PnP?\Notification), and the service go and come back, on a
// thread of its own; the GUI compares changes() with what it saw last. Its destruction waits for
// the thread a bounded time only: a hung service may hold it in the client library, and it then
// ends, and goes, whenever the service answers.
class PcscWatch
{
public:
    PcscWatch();
    ~PcscWatch();
    PcscWatch(const PcscWatch &) = delete;
    PcscWatch &operator=(const PcscWatch &) = delete;

    quint64 changes() const;
    // Paused, the thread sleeps without asking pcscd anything: the station follows the readers only
    // while the port panel shows. Back on, it counts a change, as readers may have come and gone.
    void setActive(bool active);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

#endif // PCSCREADER_H
