#ifndef READEREXCHANGE_H
#define READEREXCHANGE_H

#include "m1cardresponse.h"

#include <QByteArray>
#include <QObject>

class QTimer;
class ReaderBackend;

// How one request on the line ended.
struct ExchangeReply
{
    enum Outcome
    {
        Answered, // the reader answered this request; ok tells success
        TimedOut  // no answer in time; a late one has been waited out
    };

    Outcome outcome = TimedOut;
    bool ok = false;
    QByteArray data; // the serial's 4 bytes or a block's 16 bytes

    bool succeeded() const { return outcome == Answered && ok; }
};

// The request on the line and the reply that answers it. One request at a time; each ends in
// exactly one replied() (unless cancelled): the answer, or a time-out once a late answer has had
// its chance to arrive and be dropped. Knows nothing of what the requests are for.
class ReaderExchange : public QObject
{
    Q_OBJECT

public:
    enum class Request
    {
        None,
        Find,
        Serial,
        Verify,
        Read,
        Write
    };

    static constexpr int kReplyTimeoutMs = 500;
    static constexpr int kReadReplyTimeoutMs = 800; // read-serial and read-block requests
    // Replies come in order: a late reply must pass before the next request's can be trusted.
    static constexpr int kDrainMs = 700;

    explicit ReaderExchange(ReaderBackend *reader, QObject *parent = nullptr);
    ~ReaderExchange() override;

    void setReader(ReaderBackend *reader);
    ReaderBackend *reader() const { return m_reader; }
    bool isLinkOpen() const;
    // A request is on the line, or a timed-out one is being waited out.
    bool isBusy() const { return m_request != Request::None; }
    Request request() const { return m_request; }

    void find();
    void readSerial();
    void verify(int sector, const QByteArray &key6);
    void read(int sector, int block);
    void write(int sector, int block, const QByteArray &data16);
    // Forgets the request on the line without a replied(); its answer is dropped when it comes.
    void cancel();

signals:
    void replied(const ExchangeReply &reply);

private slots:
    void takeReply(M1CardResponse response);

private:
    void send(Request request, int sector, int block, int timeoutMs);
    bool answers(const M1CardResponse &response) const;
    void onTimeout();
    void finish(const ExchangeReply &reply);

    ReaderBackend *m_reader = nullptr;
    Request m_request = Request::None;
    int m_sector = -1;
    int m_block = -1;
    bool m_draining = false; // timed out; waiting for the late reply
    QTimer *m_timer;
};

#endif // READEREXCHANGE_H
