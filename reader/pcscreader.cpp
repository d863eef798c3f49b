#include "pcscreader.h"

#include "frame.h"
#include "pcscapdu.h"
#include "pcscdialect.h"
#include "readerexchange.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif
#include <winscard.h>
#ifndef _WIN32
#include <reader.h>
#endif

namespace {

// Longest response APDU of a short command: 256 data bytes and the status word.
constexpr DWORD kMaxResponseSize = 258;
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// The longest ATR ISO 7816-3 allows.
constexpr DWORD kMaxAtrSize = 33;
// Tries at listing the readers while they change between asking for the size and the names.
constexpr int kListAttempts = 3;
// A pcscd that hangs (stopped, stuck) blocks its client without a time-out; a running one answers
// the listing in milliseconds.
constexpr int kListWaitMs = 2000;
// A refused command's card is woken within the verify's reply time-out (500 ms), with room left
// for the reply: no unpowering once this much of it has gone.
constexpr qint64 kWakeBudgetMs = 300;
// The watch asks pcscd for news this long at a time, and waits so long after losing it.
constexpr DWORD kWatchPollMs = 250;
constexpr int kWatchRetryMs = 500;
constexpr int kWatchStopWaitMs = 500;
// A transaction still held when no request came for this long is ended, so that other programs
// get the card while the station idles; within a sector the next request follows at once.
constexpr int kTransactionIdleMs = 50;
// A request whose card stays another program's, or was reset by one, is answered only this long
// after the exchange's time-out: the flow sees a time-out, as for a card that left mid-command,
// rather than a refused key that would call the card unknown.
constexpr int kExpiryMarginMs = 50;
// Escape commands to the reader: Windows' CCID drivers take them as IOCTL_CCID_ESCAPE, libccid as
// IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE (and only where its Info.plist allows them).
#ifdef _WIN32
constexpr DWORD kEscapeControlCode = SCARD_CTL_CODE(3500);
#else
constexpr DWORD kEscapeControlCode = SCARD_CTL_CODE(1);
#endif
// How often a wait for the card looks whether the session was closed meanwhile.
constexpr int kWaitSliceMs = 20;
// Overwriting the key slot at the close waits no longer than this for the card.
constexpr int kCloseCardWaitMs = 200;

// pcsc-lite has one set of names; Windows builds with UNICODE, so the 8-bit ones are named.
#ifdef _WIN32
using ReaderState = SCARD_READERSTATEA;
LONG listReaders(SCARDCONTEXT context, LPSTR names, LPDWORD length)
{
    return SCardListReadersA(context, nullptr, names, length);
}
LONG connectCard(SCARDCONTEXT context, LPCSTR reader, LPSCARDHANDLE card, LPDWORD protocol)
{
    return SCardConnectA(context, reader, SCARD_SHARE_SHARED, kProtocols, card, protocol);
}
LONG readerState(SCARDCONTEXT context, ReaderState *state, DWORD timeoutMs = 0)
{
    return SCardGetStatusChangeA(context, timeoutMs, state, 1);
}
LONG cardStatus(SCARDHANDLE card, LPBYTE atr, LPDWORD atrLength)
{
    return SCardStatusA(card, nullptr, nullptr, nullptr, nullptr, atr, atrLength);
}
QString fromReaderText(const char *text)
{
    return QString::fromLocal8Bit(text);
}
QByteArray toReaderText(const QString &text)
{
    return text.toLocal8Bit();
}
#else
using ReaderState = SCARD_READERSTATE;
LONG listReaders(SCARDCONTEXT context, LPSTR names, LPDWORD length)
{
    return SCardListReaders(context, nullptr, names, length);
}
LONG connectCard(SCARDCONTEXT context, LPCSTR reader, LPSCARDHANDLE card, LPDWORD protocol)
{
    return SCardConnect(context, reader, SCARD_SHARE_SHARED, kProtocols, card, protocol);
}
LONG readerState(SCARDCONTEXT context, ReaderState *state, DWORD timeoutMs = 0)
{
    return SCardGetStatusChange(context, timeoutMs, state, 1);
}
LONG cardStatus(SCARDHANDLE card, LPBYTE atr, LPDWORD atrLength)
{
    return SCardStatus(card, nullptr, nullptr, nullptr, nullptr, atr, atrLength);
}
QString fromReaderText(const char *text)
{
    return QString::fromUtf8(text);
}
QByteArray toReaderText(const QString &text)
{
    return text.toUtf8();
}
#endif

bool succeeded(LONG result, const QByteArray &response)
{
    return result == SCARD_S_SUCCESS && statusWord(response) == kSwSuccess;
}

// Keys and block data must not outlive their request in memory we own. Through volatile, since a
// plain memset of something about to go may be left out by the compiler.
void wipe(void *bytes, size_t size)
{
    volatile quint8 *byte = static_cast<volatile quint8 *>(bytes);
    while (size-- > 0)
        *byte++ = 0;
}

void wipe(QByteArray *bytes)
{
    wipe(bytes->data(), size_t(bytes->size()));
}

QStringList listReaderNames()
{
    QStringList names;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return names;
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        DWORD length = 0;
        if (listReaders(context, nullptr, &length) != SCARD_S_SUCCESS || length == 0)
            break;
        QByteArray buffer(int(length), '\0');
        const LONG result = listReaders(context, buffer.data(), &length);
        if (result == SCARD_E_INSUFFICIENT_BUFFER)
            continue;
        if (result != SCARD_S_SUCCESS)
            break;
        // Names one after the other, each ended by a zero, the list by one more.
        for (const char *name = buffer.constData(); *name && name < buffer.constData() + buffer.size();
             name += std::strlen(name) + 1)
            names << fromReaderText(name);
        break;
    }
    SCardReleaseContext(context);
    return names;
}

// Connecting to the card and beginning a transaction on it wait without limit while another
// program holds the card in a transaction of its own, and SCardCancel does not end that wait
// (pcsc-lite answers only SCardGetStatusChange to it). So they run on a thread of their own that
// the worker waits for as long as its request may take; a session closed meanwhile leaves the
// context to that thread, which ends what it got and releases it whenever it returns.
struct Acquisition
{
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    SCARDCONTEXT context = 0;
    QByteArray reader;
    bool connect = false; // no card handle yet: SCardConnect first
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool connected = false;        // a handle was had, whether or not the transaction was
    LONG result = SCARD_S_SUCCESS; // of the connect when it failed, else of the begin

    static void run(const std::shared_ptr<Acquisition> &acquisition)
    {
        Acquisition &a = *acquisition;
        LONG result = SCARD_S_SUCCESS;
        bool connected = !a.connect;
        if (a.connect) {
            result = connectCard(a.context, a.reader.constData(), &a.card, &a.protocol);
            connected = result == SCARD_S_SUCCESS;
        }
        if (connected)
            result = SCardBeginTransaction(a.card);
        std::unique_lock<std::mutex> locker(a.lock);
        a.result = result;
        a.connected = connected;
        a.finished = true;
        if (!a.abandoned) {
            a.done.notify_all();
            return;
        }
        locker.unlock();
        if (result == SCARD_S_SUCCESS)
            SCardEndTransaction(a.card, SCARD_LEAVE_CARD);
        if (connected)
            SCardDisconnect(a.card, SCARD_LEAVE_CARD);
        SCardReleaseContext(a.context);
    }
};

} // namespace

// The worker thread's own PC/SC context and card connection for one session.
//
// The backend sees one command per request, so the card is held in a PC/SC transaction from a
// request to the next find or verify: a find and a verify each end the transaction held and begin
// their own, and the serial, read and write requests after them stay in it. A sector's load key,
// authenticate, serial check and block commands thus have no other program's command (a reset
// above all) between them. The transaction is also ended when no request came for
// kTransactionIdleMs, and at the close, so that other programs get the card between the station's
// operations. A reset seen inside an attempt (SCARD_W_RESET_CARD from a transmit, or from ending or
// beginning a transaction after the attempt's find) cuts the attempt: its requests, up to the next
// find, expire as a card that left mid-command does, and that find connects afresh.
class PcscReader::Link
{
public:
    ~Link() { close(); }

    quint64 session() const { return m_session; }
    bool isOpen() const { return m_hasContext; }
    // Why the context could not be had, for the requests of a session that never opened.
    LONG openResult() const { return m_openResult; }
    // Tells a wait for the card to give up: the session was closed or the worker stops.
    void setInterruption(std::function<bool()> interrupted) { m_interrupted = std::move(interrupted); }

    void open(quint64 session, const QString &readerName, const QString &settingsFile)
    {
        close();
        m_session = session;
        m_readerName = readerName;
        m_settingsFile = settingsFile;
        m_cut = false;
        m_warmResetWakes = true;
        m_wakeUnsure = false;
        m_manageSessionWorks = true;
        m_escapeWorks = true;
        // The settings first: only they may name a dialect whose slot is not volatile.
        m_dialect = PcscDialects::byId(PcscDialects::remembered(settingsFile, readerName));
        m_dialectKnown = m_dialect != nullptr;
        if (!m_dialect) {
            m_dialect = PcscDialects::forReader(readerName);
            // The name tells the form; which key number authenticate names is learned on a card.
            m_dialectKnown = m_dialect && !m_dialect->otherKeyNumber;
        }
        qDebug("pc/sc reader: dialect %s", m_dialect ? m_dialect->id : "unknown, found on the first card");
        m_reader = toReaderText(readerName);
        m_openResult = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        m_hasContext = m_openResult == SCARD_S_SUCCESS;
    }

    void close()
    {
        overwriteKeySlot();
        endTransaction();
        if (m_acquiring && !abandonAcquisition())
            return; // the context went with the acquisition
        dropCard();
        if (m_hasContext)
            SCardReleaseContext(m_context);
        m_hasContext = false;
    }

    // A transaction is held or awaited: the worker ends it when the requests pause.
    bool holdsCard() const { return m_inTransaction || m_acquiring; }

    // No request came for a while: the card goes back to whoever else wants it.
    void idle()
    {
        if (m_acquiring && acquisitionFinished())
            adoptAcquisition();
        endTransaction();
    }

    // A find starts an attempt: the transaction of the last ends, and a reset before it is no
    // concern of this one. SCARD_S_SUCCESS: a card lies there and this session holds it.
    LONG startAttempt(const QElapsedTimer &since, qint64 limitMs)
    {
        endTransaction();
        m_cut = false;
        if (!m_acquiring) {
            const LONG present = cardPresent();
            if (present != SCARD_S_SUCCESS)
                return present;
        }
        LONG result = acquire(since, limitMs);
        if (result == SCARD_W_RESET_CARD) {
            m_cut = false;
            result = acquire(since, limitMs);
        }
        return result;
    }

    // A verify starts a sector: the transaction of the last ends, this one's begins.
    LONG startSector(const QElapsedTimer &since, qint64 limitMs)
    {
        endTransaction();
        return continueSector(since, limitMs);
    }

    // The serial, read and write requests go on in the transaction held, or begin one.
    LONG continueSector(const QElapsedTimer &since, qint64 limitMs)
    {
        if (m_cut)
            return SCARD_W_RESET_CARD;
        if (!m_inTransaction && !m_acquiring) {
            const LONG present = cardPresent();
            if (present != SCARD_S_SUCCESS)
                return present;
        }
        return acquire(since, limitMs);
    }

    // Waits, in slices so that a close is seen, until the request's time has run out.
    void expire(const QElapsedTimer &since, qint64 limitMs) const
    {
        while (since.elapsed() < limitMs && !(m_interrupted && m_interrupted()))
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }

    // Through here every command whose status word goes to the log: its name, never its bytes.
    LONG command(const char *name, const QByteArray &apdu, QByteArray *response)
    {
        const LONG result = transmit(apdu, response);
        if (result == SCARD_S_SUCCESS)
            logStatus(name, statusWord(*response));
        return result;
    }

    // A MIFARE Classic card that refuses a command (a wrong key, a block it will not give) halts
    // and answers nothing until it is selected again: wake it so the next request finds it awake.
    // Readers answer get UID from the UID they kept, halted card or not, so only the next card
    // command tells whether a warm reset woke it; if not, the field is switched and it is sent again.
    LONG cardCommand(const char *name, const QByteArray &apdu, QByteArray *response,
                     const QElapsedTimer &since)
    {
        LONG result = command(name, apdu, response);
        if (result != SCARD_S_SUCCESS)
            return result;
        const bool wakeUnsure = m_wakeUnsure;
        m_wakeUnsure = false;
        if (statusWord(*response) == kSwSuccess)
            return result;
        if (wakeUnsure && since.elapsed() < kWakeBudgetMs) {
            result = switchField();
            if (result != SCARD_S_SUCCESS)
                return result;
            result = command(name, apdu, response);
            if (result != SCARD_S_SUCCESS)
                return result;
            if (statusWord(*response) == kSwSuccess) {
                qDebug(
                    "pc/sc reader: a warm reset does not wake the card; the field is switched from now on");
                m_warmResetWakes = false;
                return result;
            }
        }
        return wakeCard(since);
    }

    // Loads the key into the dialect's slot. A reader the table does not name is tried with each
    // volatile form in turn; the first it takes serves this session, and is remembered once an
    // authenticate has passed with it. *refused: no form was taken.
    LONG loadKey(const quint8 *key, bool *refused)
    {
        *refused = false;
        const QList<const PcscDialect *> forms =
            m_dialect ? QList<const PcscDialect *>{m_dialect} : PcscDialects::probeOrder();
        for (const PcscDialect *form : forms) {
            QByteArray apdu = loadKeyApdu(form->loadP1, form->loadP2, key);
            QByteArray response;
            const LONG result = command("load key", apdu, &response);
            wipe(&apdu);
            if (result != SCARD_S_SUCCESS)
                return result;
            if (statusWord(response) == kSwSuccess) {
                m_dialect = form;
                m_keyLoaded = true;
                return SCARD_S_SUCCESS;
            }
        }
        *refused = true;
        return SCARD_S_SUCCESS;
    }

    quint8 keyNumber() const { return m_dialect ? m_dialect->keyNumber : kReaderKeySlot; }

    // From the ATR the reader built for the card connected: a card of another kind is no card of
    // ours, and is not worth a Load Key (some firmware refuses it for such a card, which would pass
    // for a reader that takes no form). Said once in the log per ATR.
    bool holdsClassic1k()
    {
        if (isMifareClassic1kAtr(m_atr))
            return true;
        if (m_atr != m_atrSaid) {
            m_atrSaid = m_atr;
            qDebug("pc/sc reader: not a MIFARE Classic 1K, ATR %s", m_atr.toHex(' ').toUpper().constData());
        }
        return false;
    }

    // Until an authenticate has passed, a dialect with two possible key numbers tries the other
    // after a failure; false when the key number is settled.
    bool switchKeyNumber()
    {
        if (m_dialectKnown || !m_dialect || !m_dialect->otherKeyNumber)
            return false;
        m_dialect = PcscDialects::byId(QLatin1String(m_dialect->otherKeyNumber));
        return m_dialect != nullptr;
    }

    void authenticated()
    {
        if (m_dialectKnown || !m_dialect)
            return;
        m_dialectKnown = true;
        qDebug("pc/sc reader: dialect %s found", m_dialect->id);
        PcscDialects::remember(m_settingsFile, m_readerName, QLatin1String(m_dialect->id));
    }

    // The 7-byte UID seen on the field now is told once, until another card or none lies there.
    bool firstSightOfLongUid(const QByteArray &uid)
    {
        const bool first = uid != m_longUid;
        m_longUid = uid;
        return first;
    }
    void forgetLongUid() { m_longUid.clear(); }

private:
    // Whether a card lies on the reader; a handle whose card came and went is dropped.
    LONG cardPresent()
    {
        ReaderState state = {};
        state.szReader = m_reader.constData();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG result = readerState(m_context, &state);
        if (result != SCARD_S_SUCCESS)
            return result;
        if (state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE))
            return SCARD_E_UNKNOWN_READER;
        if (!(state.dwEventState & SCARD_STATE_PRESENT) || (state.dwEventState & SCARD_STATE_MUTE)) {
            dropCard();
            return SCARD_E_NO_SMARTCARD;
        }
        // The upper half counts insertions and removals: another count means this handle's card left.
        m_seenEvents = state.dwEventState >> 16;
        if (m_connected && m_seenEvents != m_events)
            dropCard();
        return SCARD_S_SUCCESS;
    }

    // Connected and in a transaction of ours; SCARD_E_TIMEOUT when the card stays another
    // program's (or the session closes) until limitMs after since; the acquisition goes on then,
    // and the next request waits for it in turn.
    LONG acquire(const QElapsedTimer &since, qint64 limitMs, bool interruptible = true)
    {
        if (m_inTransaction)
            return SCARD_S_SUCCESS;
        if (!m_acquiring) {
            m_acquiring = std::make_shared<Acquisition>();
            m_acquiring->context = m_context;
            m_acquiring->reader = m_reader;
            m_acquiring->connect = !m_connected;
            m_acquiring->card = m_card;
            m_acquiringEvents = m_seenEvents;
            std::shared_ptr<Acquisition> acquisition = m_acquiring;
            std::thread([acquisition] { Acquisition::run(acquisition); }).detach();
        }
        {
            std::unique_lock<std::mutex> locker(m_acquiring->lock);
            while (!m_acquiring->finished) {
                if (since.elapsed() >= limitMs || (interruptible && m_interrupted && m_interrupted()))
                    return SCARD_E_TIMEOUT;
                m_acquiring->done.wait_for(locker, std::chrono::milliseconds(kWaitSliceMs));
            }
        }
        return adoptAcquisition();
    }

    bool acquisitionFinished() const
    {
        std::lock_guard<std::mutex> locker(m_acquiring->lock);
        return m_acquiring->finished;
    }

    LONG adoptAcquisition()
    {
        const std::shared_ptr<Acquisition> acquisition = std::move(m_acquiring);
        m_acquiring.reset();
        const LONG result = acquisition->result;
        if (acquisition->connect && acquisition->connected) {
            m_card = acquisition->card;
            m_protocol = acquisition->protocol;
            m_connected = true;
            m_events = m_acquiringEvents;
            readAtr();
        }
        if (result == SCARD_S_SUCCESS) {
            m_inTransaction = true;
        } else if (result == SCARD_W_RESET_CARD) {
            noteReset();
        } else {
            dropCard();
        }
        return result;
    }

    // False when the acquisition had not returned: the context is its own now.
    bool abandonAcquisition()
    {
        {
            std::lock_guard<std::mutex> locker(m_acquiring->lock);
            if (!m_acquiring->finished) {
                m_acquiring->abandoned = true;
                m_acquiring.reset();
                m_connected = false;
                m_inTransaction = false;
                m_hasContext = false;
                return false;
            }
        }
        adoptAcquisition();
        endTransaction();
        return true;
    }

    void endTransaction()
    {
        if (!m_inTransaction)
            return;
        m_inTransaction = false;
        const LONG result = SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
        if (result == SCARD_W_RESET_CARD)
            noteReset();
        else if (result != SCARD_S_SUCCESS)
            dropCard();
    }

    // Another program reset the card: whatever this attempt authenticated is gone.
    void noteReset()
    {
        qDebug("pc/sc reader: the card was reset by another program");
        m_cut = true;
        dropCard();
    }

    LONG transmit(const QByteArray &apdu, QByteArray *response)
    {
        response->clear();
        if (!m_connected || !m_inTransaction)
            return SCARD_E_NOT_TRANSACTED;
        BYTE buffer[kMaxResponseSize];
        DWORD length = sizeof buffer;
        const SCARD_IO_REQUEST *pci = m_protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        const LONG result = SCardTransmit(m_card, pci, reinterpret_cast<const BYTE *>(apdu.constData()),
                                          DWORD(apdu.size()), nullptr, buffer, &length);
        if (result == SCARD_S_SUCCESS)
            *response = QByteArray(reinterpret_cast<const char *>(buffer), int(length));
        else if (result == SCARD_W_RESET_CARD)
            noteReset();
        else
            dropCard(); // removed or mute: the next request connects afresh
        wipe(buffer, sizeof buffer);
        return result;
    }

    // Warm, until a card command after it showed that this reader's warm reset does not select the
    // card again (no manual says a contactless firmware does); then the field, at once.
    LONG wakeCard(const QElapsedTimer &since)
    {
        if (!m_warmResetWakes && since.elapsed() < kWakeBudgetMs)
            return switchField();
        const LONG result = reconnect(SCARD_RESET_CARD);
        m_wakeUnsure = result == SCARD_S_SUCCESS;
        return result;
    }

    // The dialect's own way first; a way the reader refuses is not tried again in the session, and
    // the reconnect that unpowers the card is the last resort.
    LONG switchField()
    {
        const PcscFieldSwitch way = m_dialect ? m_dialect->fieldSwitch : PcscFieldSwitch::ManageSession;
        if (way == PcscFieldSwitch::ManageSession && m_manageSessionWorks) {
            QByteArray response;
            LONG result = command("field off", fieldOffApdu(), &response);
            if (result == SCARD_S_SUCCESS && statusWord(response) == kSwSuccess)
                result = command("field on", fieldOnApdu(), &response);
            if (result != SCARD_S_SUCCESS || statusWord(response) == kSwSuccess)
                return result;
            m_manageSessionWorks = false;
        } else if (way == PcscFieldSwitch::Escape && m_escapeWorks) {
            if (escape(kEscapeRfSwitch, 0x00) && escape(kEscapeRfSwitch, 0x01))
                return SCARD_S_SUCCESS;
            m_escapeWorks = false;
        }
        return reconnect(SCARD_UNPOWER_CARD);
    }

    // An escape command the reader carries out; its answer says nothing we need.
    bool escape(quint8 code, quint8 value)
    {
        if (!m_connected)
            return false;
        const BYTE input[] = {code, value};
        BYTE output[kMaxResponseSize];
        DWORD length = 0;
        const LONG result =
            SCardControl(m_card, kEscapeControlCode, input, sizeof input, output, sizeof output, &length);
        if (result != SCARD_S_SUCCESS)
            qDebug("pc/sc reader: escape %02X %02X: 0x%08lx", code, value,
                   static_cast<unsigned long>(result));
        return result == SCARD_S_SUCCESS;
    }

    // Inside the transaction, which outlasts it.
    LONG reconnect(DWORD initialization)
    {
        if (!m_connected)
            return SCARD_E_NO_SMARTCARD;
        const LONG result =
            SCardReconnect(m_card, SCARD_SHARE_SHARED, kProtocols, initialization, &m_protocol);
        if (result == SCARD_S_SUCCESS)
            readAtr();
        if (result != SCARD_S_SUCCESS) {
            qDebug("pc/sc reader: %s: 0x%08lx",
                   initialization == SCARD_RESET_CARD ? "reset" : "field off and on",
                   static_cast<unsigned long>(result));
            dropCard();
        }
        return result;
    }

    void readAtr()
    {
        BYTE atr[kMaxAtrSize];
        DWORD length = sizeof atr;
        m_atr.clear();
        if (cardStatus(m_card, atr, &length) == SCARD_S_SUCCESS && length <= sizeof atr)
            m_atr = QByteArray(reinterpret_cast<const char *>(atr), int(length));
    }

    // The key of the last load stays in the reader until something overwrites it.
    void overwriteKeySlot()
    {
        if (!m_keyLoaded || !m_dialect || !m_hasContext)
            return;
        m_keyLoaded = false;
        QElapsedTimer since;
        since.start();
        if (!m_acquiring && cardPresent() != SCARD_S_SUCCESS)
            return;
        LONG result = acquire(since, kCloseCardWaitMs, false);
        if (result == SCARD_W_RESET_CARD)
            result = acquire(since, kCloseCardWaitMs, false);
        if (result != SCARD_S_SUCCESS)
            return;
        const quint8 zeros[kKeySize] = {};
        QByteArray response;
        command("load key (overwrite)", loadKeyApdu(m_dialect->loadP1, m_dialect->loadP2, zeros), &response);
    }

    // Each status word but 90 00, by command; the same in a row (an empty field at every poll) once,
    // with its count when another comes.
    void logStatus(const char *name, quint16 sw)
    {
        if (sw == kSwSuccess)
            return;
        const QByteArray line = QByteArray(name) + ": status word " + QByteArray::number(sw, 16).toUpper();
        if (line == m_lastStatus) {
            ++m_statusRepeats;
            return;
        }
        if (m_statusRepeats > 0)
            qDebug("pc/sc reader: %s (%d times more)", m_lastStatus.constData(), m_statusRepeats);
        m_lastStatus = line;
        m_statusRepeats = 0;
        qDebug("pc/sc reader: %s", line.constData());
    }

    void dropCard()
    {
        if (m_connected)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD); // ends a transaction of ours with it
        m_connected = false;
        m_inTransaction = false;
    }

    quint64 m_session = 0;
    QString m_readerName;
    QString m_settingsFile;
    const PcscDialect *m_dialect = nullptr;
    bool m_dialectKnown = false; // named by the settings or the table, or an authenticate passed
    bool m_keyLoaded = false;
    bool m_warmResetWakes = true;     // until a card command after one failed
    bool m_manageSessionWorks = true; // until the reader refuses it
    bool m_escapeWorks = true;
    bool m_wakeUnsure = false; // the last wake was a warm reset that no card command has judged
    QByteArray m_longUid;
    QByteArray m_atr;     // of the card connected
    QByteArray m_atrSaid; // the last one the log has
    QByteArray m_lastStatus;
    int m_statusRepeats = 0;
    QByteArray m_reader;
    SCARDCONTEXT m_context = 0;
    bool m_hasContext = false;
    LONG m_openResult = SCARD_S_SUCCESS;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
    DWORD m_events = 0;     // the reader's insertion count when this handle connected
    DWORD m_seenEvents = 0; // and when it was last looked at
    DWORD m_acquiringEvents = 0;
    bool m_connected = false;
    bool m_inTransaction = false;
    bool m_cut = false;
    std::shared_ptr<Acquisition> m_acquiring; // the context is its own while it runs
    std::function<bool()> m_interrupted;
};

PcscReader::PcscReader(QObject *parent) : ReaderBackend(parent)
{
    qRegisterMetaType<M1CardResponse>("M1CardResponse");
    qRegisterMetaType<ReaderError>("ReaderError");
}

PcscReader::~PcscReader()
{
    // Destroying a running QThread aborts the process. Waited for whatever isRunning() says: it is
    // false already while the thread is still finishing.
    stopWorker();
    wait();
}

QStringList PcscReader::readerNames()
{
    // Asked on a thread of its own, so that a hung service costs the caller (the window, at a
    // refresh or an open) a bounded wait; the thread ends whenever the service answers.
    auto listing = std::make_shared<std::promise<QStringList>>();
    std::future<QStringList> names = listing->get_future();
    std::thread([listing] { listing->set_value(listReaderNames()); }).detach();
    if (names.wait_for(std::chrono::milliseconds(kListWaitMs)) != std::future_status::ready) {
        qWarning("PC/SC: the service did not list its readers within %d ms", kListWaitMs);
        return {};
    }
    return names.get();
}

std::optional<ReaderError> PcscReader::sessionError(long result)
{
    switch (result) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_F_COMM_ERROR: // pcsc-lite: the service went away during the call
    case SCARD_E_NO_READERS_AVAILABLE:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_INVALID_HANDLE: // a handle from before the service restarted
        return ReaderError::DeviceGone;
    case SCARD_E_NO_ACCESS:
    case SCARD_W_SECURITY_VIOLATION:
        return ReaderError::AccessDenied;
    default:
        return std::nullopt;
    }
}

void PcscReader::setSettingsFile(const QString &path)
{
    QMutexLocker locker(&m_lock);
    m_settingsFile = path;
}

bool PcscReader::open(const QString &readerName)
{
    // Asked here so that a reader that is not there fails the open, as a missing port does.
    if (readerName.isEmpty() || !readerNames().contains(readerName))
        return false;
    QMutexLocker locker(&m_lock);
    m_readerName = readerName;
    ++m_session;
    m_queue.clear();
    m_open = true;
    m_wake.wakeAll();
    return true;
}

QString PcscReader::readerName() const
{
    QMutexLocker locker(&m_lock);
    return m_readerName;
}

void PcscReader::M1_FindCard()
{
    Request request;
    request.cmd = CmdFindCard;
    enqueue(request);
}

void PcscReader::M1_ReadSerialId()
{
    Request request;
    request.cmd = CmdReadSerialId;
    enqueue(request);
}

void PcscReader::M1_VerifyKeyA(const quint8 *key, quint8 sector)
{
    if (!key)
        return;
    Request request;
    request.cmd = CmdVerifyKeyA;
    request.sector = sector;
    std::memcpy(request.bytes, key, kKeySize);
    enqueue(request);
    wipe(request.bytes, sizeof request.bytes);
}

void PcscReader::M1_ReadSector(quint8 sector, quint8 block)
{
    Request request;
    request.cmd = CmdReadSector;
    request.sector = sector;
    request.block = block;
    enqueue(request);
}

void PcscReader::M1_WriteSector(const quint8 *data, quint8 sector, quint8 block)
{
    if (!data)
        return;
    Request request;
    request.cmd = CmdWriteSector;
    request.sector = sector;
    request.block = block;
    std::memcpy(request.bytes, data, kBlockSize);
    enqueue(request);
    wipe(request.bytes, sizeof request.bytes);
}

bool PcscReader::isPortOpen() const
{
    QMutexLocker locker(&m_lock);
    return m_open;
}

void PcscReader::closePort()
{
    QMutexLocker locker(&m_lock);
    if (!m_open)
        return;
    m_open = false;
    ++m_session;
    m_queue.clear();
    m_wake.wakeAll();
}

void PcscReader::stopWorker()
{
    QMutexLocker locker(&m_lock);
    m_stop = true;
    m_wake.wakeAll();
}

void PcscReader::enqueue(const Request &request)
{
    QMutexLocker locker(&m_lock);
    if (!m_open)
        return;
    m_queue.push_back(request);
    m_queue.back().session = m_session;
    m_wake.wakeAll();
}

void PcscReader::run()
{
    Link link;
    link.setInterruption([this, &link] {
        QMutexLocker locker(&m_lock);
        return m_stop || link.session() != m_session;
    });
    Request request;
    while (nextRequest(link, &request)) {
        long result = SCARD_S_SUCCESS;
        Outcome outcome = Outcome::Reply;
        const M1CardResponse reply = carryOut(link, request, &result, &outcome);
        wipe(request.bytes, sizeof request.bytes);
        if (outcome == Outcome::LongUid)
            emit longUidCard();
        deliver(request, reply, result, outcome == Outcome::KeyLoadRefused);
    }
}

bool PcscReader::nextRequest(Link &link, Request *request)
{
    QString readerName;
    QString settingsFile;
    {
        QMutexLocker locker(&m_lock);
        while (!m_stop && m_queue.empty()) {
            // A closed session gives its card and context back now, not at the next request.
            if (link.isOpen() && link.session() != m_session) {
                locker.unlock();
                link.close();
                locker.relock();
                continue;
            }
            if (!link.holdsCard()) {
                m_wake.wait(&m_lock);
                continue;
            }
            if (!m_wake.wait(&m_lock, kTransactionIdleMs) && m_queue.empty() && !m_stop) {
                locker.unlock();
                link.idle();
                locker.relock();
            }
        }
        if (m_stop)
            return false;
        *request = m_queue.front();
        m_queue.front() = Request();
        m_queue.pop_front();
        readerName = m_readerName;
        settingsFile = m_settingsFile;
    }
    if (link.session() != request->session || !link.isOpen())
        link.open(request->session, readerName, settingsFile);
    return true;
}

// How long the exchange gives a request, and a little more: a request that cannot have the card
// (another program holds it, or reset it in this attempt) is answered after that, as a time-out.
qint64 PcscReader::expiryMs(quint8 cmd)
{
    const bool read = cmd == CmdReadSerialId || cmd == CmdReadSector;
    return (read ? ReaderExchange::kReadReplyTimeoutMs : ReaderExchange::kReplyTimeoutMs) + kExpiryMarginMs;
}

M1CardResponse PcscReader::carryOut(Link &link, const Request &request, long *result, Outcome *outcome)
{
    if (!link.isOpen()) {
        *result = link.openResult();
        return refusal(request);
    }
    QElapsedTimer since;
    since.start();
    const qint64 limitMs = expiryMs(request.cmd);
    quint8 number = 0;
    QByteArray response;
    const auto expired = [&](LONG acquired) {
        if (acquired != SCARD_E_TIMEOUT && acquired != SCARD_W_RESET_CARD)
            return false;
        link.expire(since, limitMs);
        return true;
    };
    switch (request.cmd) {
    case CmdFindCard: {
        *result = link.startAttempt(since, limitMs);
        if (expired(*result))
            return findCardReply(false);
        // The card must answer as well: the module's find selects it, and a card that has just
        // left the field can still be listed for a moment.
        if (*result == SCARD_S_SUCCESS)
            *result = link.command("get UID (find)", getUidApdu(), &response);
        const bool found = succeeded(*result, response);
        // The flow could only call it unknown: it is no card of ours, and is said so once.
        if (found && isLongUid(response)) {
            if (link.firstSightOfLongUid(response))
                *outcome = Outcome::LongUid;
            return findCardReply(false);
        }
        link.forgetLongUid();
        return findCardReply(found);
    }
    case CmdReadSerialId:
        *result = link.continueSector(since, limitMs);
        if (expired(*result))
            break;
        if (*result == SCARD_S_SUCCESS)
            *result = link.command("get UID", getUidApdu(), &response);
        return serialReply(response);
    case CmdVerifyKeyA: {
        if (!absoluteBlock(request.sector, 0, &number))
            break;
        *result = link.startSector(since, limitMs);
        if (expired(*result) || *result != SCARD_S_SUCCESS)
            break;
        if (!link.holdsClassic1k())
            break;
        bool refused = false;
        *result = link.loadKey(request.bytes, &refused);
        if (*result != SCARD_S_SUCCESS) {
            expired(*result);
            break;
        }
        if (refused) {
            *outcome = Outcome::KeyLoadRefused;
            break;
        }
        *result = link.cardCommand("authenticate", authenticateKeyAApdu(number, link.keyNumber()), &response,
                                   since);
        if (expired(*result))
            break;
        bool verified = succeeded(*result, response);
        if (!verified && *result == SCARD_S_SUCCESS && link.switchKeyNumber()) {
            *result = link.cardCommand("authenticate", authenticateKeyAApdu(number, link.keyNumber()),
                                       &response, since);
            if (expired(*result))
                break;
            verified = succeeded(*result, response);
            if (!verified)
                link.switchKeyNumber(); // the next card begins with the first again
        }
        if (verified)
            link.authenticated();
        return verifyReply(request.sector, verified);
    }
    case CmdReadSector:
        if (!absoluteBlock(request.sector, request.block, &number))
            break;
        *result = link.continueSector(since, limitMs);
        if (expired(*result) || *result != SCARD_S_SUCCESS)
            break;
        *result = link.cardCommand("read binary", readBinaryApdu(number), &response, since);
        expired(*result);
        return readBlockReply(request.sector, request.block, response);
    case CmdWriteSector: {
        if (!absoluteBlock(request.sector, request.block, &number))
            break;
        *result = link.continueSector(since, limitMs);
        if (expired(*result) || *result != SCARD_S_SUCCESS)
            break;
        QByteArray apdu = updateBinaryApdu(number, request.bytes);
        *result = link.cardCommand("update binary", apdu, &response, since);
        wipe(&apdu);
        expired(*result);
        return writeBlockReply(request.sector, request.block, succeeded(*result, response));
    }
    default:
        break;
    }
    return refusal(request);
}

M1CardResponse PcscReader::refusal(const Request &request)
{
    switch (request.cmd) {
    case CmdFindCard:
        return findCardReply(false);
    case CmdReadSerialId:
        return serialReply({});
    case CmdVerifyKeyA:
        return verifyReply(request.sector, false);
    case CmdReadSector:
        return readBlockReply(request.sector, request.block, {});
    default:
        return writeBlockReply(request.sector, request.block, false);
    }
}

void PcscReader::deliver(const Request &request, const M1CardResponse &reply, long result,
                         bool keyLoadRefused)
{
    // A reader that takes no key cannot read any card: the session ends with its own error rather
    // than with replies that would call every card unknown.
    const std::optional<ReaderError> error =
        keyLoadRefused ? std::optional<ReaderError>(ReaderError::KeyLoadRefused) : sessionError(result);
    {
        QMutexLocker locker(&m_lock);
        // Closed or opened again meanwhile: nobody awaits this reply any more.
        if (request.session != m_session)
            return;
        if (error) {
            m_open = false;
            ++m_session;
            m_queue.clear();
        }
    }
    if (!keyLoadRefused)
        emitReply(reply);
    if (error) {
        qDebug("pc/sc reader: session ended, result 0x%08lx", static_cast<unsigned long>(result));
        emit readerError(*error);
    }
}

void PcscReader::emitReply(const M1CardResponse &reply)
{
    announce(reply);
}

struct PcscWatch::State
{
    std::atomic<bool> stop{false};
    std::atomic<bool> active{true};
    std::atomic<quint64> changes{0};
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;

    // False when stop came meanwhile.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> locker(lock);
        return !wake.wait_for(locker, std::chrono::milliseconds(ms), [this] { return stop.load(); });
    }

    void run()
    {
        static const char kNotification[] = "\\\\?PnP?\\Notification";
        SCARDCONTEXT context = 0;
        bool hasContext = false;
        DWORD known = SCARD_STATE_UNAWARE;
        while (!stop) {
            if (!active) {
                std::unique_lock<std::mutex> locker(lock);
                wake.wait(locker, [this] { return stop || active; });
                known = SCARD_STATE_UNAWARE;
                ++changes;
                continue;
            }
            if (!hasContext) {
                hasContext =
                    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
                if (!hasContext) {
                    pause(kWatchRetryMs);
                    continue;
                }
                known = SCARD_STATE_UNAWARE;
                ++changes; // the service is back: its readers may be too
            }
            ReaderState state = {};
            state.szReader = kNotification;
            state.dwCurrentState = known;
            const LONG result = readerState(context, &state, kWatchPollMs);
            if (result == SCARD_E_TIMEOUT)
                continue;
            if (result == SCARD_S_SUCCESS) {
                if (known != SCARD_STATE_UNAWARE && (state.dwEventState & SCARD_STATE_CHANGED))
                    ++changes;
                known = state.dwEventState & ~SCARD_STATE_CHANGED;
                continue;
            }
            // The service went: its readers with it.
            SCardReleaseContext(context);
            hasContext = false;
            ++changes;
            pause(kWatchRetryMs);
        }
        if (hasContext)
            SCardReleaseContext(context);
        std::lock_guard<std::mutex> locker(lock);
        finished = true;
        wake.notify_all();
    }
};

PcscWatch::PcscWatch() : m_state(std::make_shared<State>())
{
    std::shared_ptr<State> state = m_state;
    std::thread([state] { state->run(); }).detach();
}

PcscWatch::~PcscWatch()
{
    std::unique_lock<std::mutex> locker(m_state->lock);
    m_state->stop = true;
    m_state->wake.notify_all();
    if (!m_state->wake.wait_for(locker, std::chrono::milliseconds(kWatchStopWaitMs),
                                [this] { return m_state->finished; }))
        qWarning("PC/SC: the reader watch did not end within %d ms; not waited for", kWatchStopWaitMs);
}

quint64 PcscWatch::changes() const
{
    return m_state->changes;
}

void PcscWatch::setActive(bool active)
{
    std::lock_guard<std::mutex> locker(m_state->lock);
    m_state->active = active;
    m_state->wake.notify_all();
}
