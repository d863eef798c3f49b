/*
 * Sends one request at a time to a card reader and pairs it with the reply that answers it. A
 * request method records through send() what is awaited and starts the timer, then calls the
 * backend. A matching reply goes through takeReply() to finish(), which clears the state and emits
 * replied(). When the timer runs out first, the request stays on the line for a drain period, so
 * that its late reply is dropped and not taken for the next request's.
 */
#include "readerexchange.h"

#include "frame.h"
#include "readerbackend.h"

#include <QDebug>
#include <QTimer>

namespace {

const quint8 *bytes(const QByteArray &array)
{
    return reinterpret_cast<const quint8 *>(array.constData());
}

} // namespace

ReaderExchange::ReaderExchange(ReaderBackend *reader, QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ReaderExchange::onTimeout);
    setReader(reader);
}

ReaderExchange::~ReaderExchange() = default;

void ReaderExchange::setReader(ReaderBackend *reader)
{
    // Done first, so that no timer or awaited request of the old reader is carried over to the new
    // one. No replied() is emitted for it.
    cancel();
    if (m_reader)
        disconnect(m_reader, nullptr, this, nullptr);
    m_reader = reader;
    if (!m_reader)
        return;
    connect(m_reader, &ReaderBackend::M1_FindCardFinish, this, &ReaderExchange::takeReply);
    connect(m_reader, &ReaderBackend::M1_ReadSerialIdFinish, this, &ReaderExchange::takeReply);
    connect(m_reader, &ReaderBackend::M1_VerifyKeyAFinish, this, &ReaderExchange::takeReply);
    connect(m_reader, &ReaderBackend::M1_ReadSectorFinish, this, &ReaderExchange::takeReply);
    connect(m_reader, &ReaderBackend::M1_WriteSectorFinish, this, &ReaderExchange::takeReply);
}

bool ReaderExchange::isLinkOpen() const
{
    return m_reader && m_reader->isPortOpen();
}

void ReaderExchange::send(Request request, int sector, int block, int timeoutMs)
{
    // A second request would overwrite the sector and block by which the first one's reply is
    // known.
    Q_ASSERT(m_request == Request::None);
    m_request = request;
    m_sector = sector;
    m_block = block;
    m_draining = false;
    m_timer->start(timeoutMs);
}

void ReaderExchange::find()
{
    // The state is set before the backend is called, so a reply that arrives from inside that call
    // is already matched. -1 stands for no sector or block.
    send(Request::Find, -1, -1, kReplyTimeoutMs);
    m_reader->M1_FindCard();
}

void ReaderExchange::readSerial()
{
    send(Request::Serial, -1, -1, kReadReplyTimeoutMs);
    m_reader->M1_ReadSerialId();
}

void ReaderExchange::verify(int sector, const QByteArray &key6)
{
    send(Request::Verify, sector, -1, kReplyTimeoutMs);
    m_reader->M1_VerifyKeyA(bytes(key6), quint8(sector));
}

void ReaderExchange::read(int sector, int block)
{
    send(Request::Read, sector, block, kReadReplyTimeoutMs);
    m_reader->M1_ReadSector(quint8(sector), quint8(block));
}

void ReaderExchange::write(int sector, int block, const QByteArray &data16)
{
    send(Request::Write, sector, block, kReplyTimeoutMs);
    m_reader->M1_WriteSector(bytes(data16), quint8(sector), quint8(block));
}

void ReaderExchange::cancel()
{
    m_timer->stop();
    // The sector and block may stay as they are, since answers() matches nothing while the request
    // is None.
    m_request = Request::None;
    m_draining = false;
}

bool ReaderExchange::answers(const M1CardResponse &response) const
{
    switch (m_request) {
    case Request::None:
        return false;
    case Request::Find:
        return response.cmd == CmdFindCard;
    case Request::Serial:
        return response.cmd == CmdReadSerialId;
    case Request::Verify:
        return response.cmd == CmdVerifyKeyA && response.sector == m_sector;
    case Request::Read:
        return response.cmd == CmdReadSector && response.sector == m_sector && response.block == m_block;
    case Request::Write:
        return response.cmd == CmdWriteSector && response.sector == m_sector && response.block == m_block;
    }
    return false;
}

void ReaderExchange::takeReply(M1CardResponse response)
{
    if (!answers(response)) {
        qDebug("exchange: reply 0x%02x for sector %d block %d dropped, it answers no request on the line",
               response.cmd, response.sector, response.block);
        return;
    }
    if (m_draining) {
        qDebug("exchange: late reply 0x%02x dropped", response.cmd);
        // A default reply has the outcome TimedOut: the late answer ends the wait early, but its
        // content is not used.
        finish(ExchangeReply{});
        return;
    }
    ExchangeReply reply;
    reply.outcome = ExchangeReply::Answered;
    reply.ok = response.status == kStatusOk;
    if (m_request == Request::Serial) {
        // Copied whatever the status; ok tells whether the bytes count.
        reply.data = QByteArray(reinterpret_cast<const char *>(response.data), kSerialSize);
    } else if (m_request == Request::Read && reply.ok) {
        // Anything but a whole block is no block: stored, it would be written back zero-filled.
        if (response.dataLen != kBlockSize) {
            qDebug("exchange: read reply with %d data bytes taken as failed", response.dataLen);
            reply.ok = false;
        } else {
            reply.data = QByteArray(reinterpret_cast<const char *>(response.data), kBlockSize);
        }
    }
    finish(reply);
}

void ReaderExchange::onTimeout()
{
    // Second expiry: nothing came during the drain either. A find() left unanswered ends after 500
    // + 700 = 1200 ms, a read() after 800 + 700 = 1500 ms.
    if (m_draining) {
        finish(ExchangeReply{});
        return;
    }
    qDebug("exchange: no reply in time to request %d", int(m_request));
    m_draining = true;
    m_timer->start(kDrainMs);
}

void ReaderExchange::finish(const ExchangeReply &reply)
{
    // Cleared first: the receiver sends its next request from inside replied().
    m_timer->stop();
    m_request = Request::None;
    m_draining = false;
    emit replied(reply);
}
