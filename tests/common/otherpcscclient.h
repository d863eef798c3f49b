#ifndef OTHERPCSCCLIENT_H
#define OTHERPCSCCLIENT_H

// Another program on the same PC/SC reader: a context and card connection of its own, whose calls
// run on a thread of their own, since pcscd makes them wait while the station holds the card in a
// transaction. Each call returns a future of its PC/SC result.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <future>

#include <winscard.h>

class OtherPcscClient
{
public:
    explicit OtherPcscClient(const QString &readerName) : m_reader(readerName.toUtf8()) {}
    ~OtherPcscClient()
    {
        waitForAll();
        if (m_connected) {
            if (m_holding)
                SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        }
        if (m_hasContext)
            SCardReleaseContext(m_context);
    }
    OtherPcscClient(const OtherPcscClient &) = delete;
    OtherPcscClient &operator=(const OtherPcscClient &) = delete;

    std::shared_future<LONG> open()
    {
        return call([this] { return connect(); });
    }
    // Takes the card in a transaction and holds it until release().
    std::shared_future<LONG> hold()
    {
        return call([this] {
            const LONG connected = connect();
            if (connected != SCARD_S_SUCCESS)
                return connected;
            const LONG result = SCardBeginTransaction(m_card);
            m_holding = result == SCARD_S_SUCCESS;
            return result;
        });
    }
    std::shared_future<LONG> release()
    {
        return call([this] {
            m_holding = false;
            return SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
        });
    }
    // Resets the card warm, as plug-and-play probing or a second program may.
    std::shared_future<LONG> reset()
    {
        return call([this] {
            const LONG connected = connect();
            if (connected != SCARD_S_SUCCESS)
                return connected;
            DWORD protocol = 0;
            return SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                  SCARD_RESET_CARD, &protocol);
        });
    }

    static bool isDone(const std::shared_future<LONG> &result)
    {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

private:
    // One call at a time, in order, as a program of one thread makes them.
    template <typename Call> std::shared_future<LONG> call(Call work)
    {
        std::shared_future<LONG> before = m_last;
        m_last = std::async(std::launch::async, [before, work] {
                     if (before.valid())
                         before.wait();
                     return work();
                 }).share();
        return m_last;
    }

    void waitForAll()
    {
        if (m_last.valid())
            m_last.wait();
    }

    LONG connect()
    {
        if (m_connected)
            return SCARD_S_SUCCESS;
        if (!m_hasContext) {
            const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
            if (result != SCARD_S_SUCCESS)
                return result;
            m_hasContext = true;
        }
        DWORD protocol = 0;
        const LONG result = SCardConnect(m_context, m_reader.constData(), SCARD_SHARE_SHARED,
                                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &protocol);
        m_connected = result == SCARD_S_SUCCESS;
        return result;
    }

    QByteArray m_reader;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    bool m_hasContext = false;
    bool m_connected = false;
    bool m_holding = false;
    std::shared_future<LONG> m_last;
};

#endif // OTHERPCSCCLIENT_H
