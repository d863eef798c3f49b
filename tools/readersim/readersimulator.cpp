/*
 * Plays a card reader, either on a pseudo-terminal that carries frames or on two loopback ports
 * that carry vpcd's APDUs. Requests from both go from m_incoming (still on the wire) to m_waiting
 * and then to m_current, the one being processed; replies on the serial line pass through
 * m_pending and m_tx, while APDU responses go straight to their link. advance() moves everything
 * that is due, and pump() ends by setting the one timer for the next deadline. Cards live in
 * m_deck by serial, and m_fieldSerial names the one on the field. The setters and the text
 * commands change the state these steps read.
 */
#include "readersimulator.h"

#include "frame.h"
#include "vpcdlink.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kReadChunk = 256;
// Split replies go out one byte per timer turn, so the station sees one chunk per byte.
constexpr int kSplitIntervalMs = 1;
constexpr int kBitsPerByte = 10; // 8N1: start bit, 8 data bits, stop bit
// Ten minutes. In nanoseconds that is 600000 * 1000000, far beyond an int, which is why the sums
// below widen to qint64 first.
constexpr int kMaxDelayMs = 600000;
// At this rate a byte lasts 2500 ns. The cap keeps byteNs() above zero while pacing is on, and
// pump() divides by it.
constexpr int kMaxBaud = 4000000;
// Tries at finding two free ports side by side when asked for any.
constexpr int kPortPairAttempts = 20;
// The reader with the field; vpcd's second reader holds a card that never answers.
constexpr int kFieldSlot = 0;
// ISO 7816-3: no ATR is longer.
constexpr int kMaxAtrBytes = 33;

bool makeRaw(int fd)
{
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

QString serialText(const QByteArray &serial)
{
    return QString::fromLatin1(serial.toHex().toUpper());
}

// Bytes as typed by a person: exactly 2 * size hex digits.
bool parseHexBytes(const QString &text, int size, QByteArray *bytes)
{
    // The length is settled first, then every character, because QByteArray::fromHex skips what is
    // not a hex digit and would return fewer bytes instead of failing. *bytes is left alone on
    // failure.
    if (text.size() != 2 * size)
        return false;
    for (const QChar c : text) {
        if (!isxdigit(c.toLatin1()))
            return false;
    }
    *bytes = QByteArray::fromHex(text.toLatin1());
    return true;
}

bool parseSerial(const QString &text, QByteArray *serial)
{
    return parseHexBytes(text, SimCard::kSerialBytes, serial);
}

bool parseLongUid(const QString &text, QByteArray *uid)
{
    return parseHexBytes(text, SimCard::kLongUidBytes, uid);
}

// Accepts decimal 0 to max, both included, and leaves *value untouched when it refuses.
bool parseCount(const QString &text, int max, int *value)
{
    bool ok = false;
    const int parsed = text.toInt(&ok, 10);
    if (!ok || parsed < 0 || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// Splits "verb rest of line"; the rest keeps inner spaces so file names may contain them.
QString takeWord(QString *line)
{
    // "save 0A1B2C3D my card.bin" returns "save" and leaves "0A1B2C3D my card.bin"; a second call
    // returns the serial and leaves "my card.bin". An empty line returns an empty word.
    const QString trimmed = line->trimmed();
    int end = 0;
    while (end < trimmed.size() && !trimmed.at(end).isSpace())
        ++end;
    *line = trimmed.mid(end).trimmed();
    return trimmed.left(end);
}

// Requests the module knows, with at least the payload it needs.
bool answerableRequest(quint8 cmd, int payloadSize)
{
    // The minimum sizes match those answer() tests: sector and key for the key commands, sector
    // and block for a read, and a block of data on top for a write. Change both together, or a
    // request accepted here gets no reply. Longer payloads pass.
    switch (cmd) {
    case CmdFindCard:
    case CmdReadSerialId:
        return true;
    case CmdVerifyKeyA:
    case CmdVerifyKeyB:
    case CmdModifyKeyA:
        return payloadSize >= 1 + SimCard::kKeyBytes;
    case CmdReadSector:
        return payloadSize >= 2;
    case CmdWriteSector:
        return payloadSize >= 2 + SimCard::kBytesPerBlock;
    default:
        return false;
    }
}

QString dialectNames()
{
    QStringList names;
    for (const PcscDialect &dialect : PcscDialects::all())
        names << QLatin1String(dialect.id);
    return names.join(QLatin1Char('|'));
}

} // namespace

ReaderSimulator::ReaderSimulator(QObject *parent)
    : QObject(parent), m_timer(new QTimer(this)), m_parser(std::make_unique<FrameParser>())
{
    m_timer->setSingleShot(true);
    // Qt's default coarse timer may be some percent off, too much for waits of a few milliseconds.
    // The timer is single-shot because scheduleNext() works out a new wait after each step.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ReaderSimulator::advance);
    m_clock.start();
}

ReaderSimulator::~ReaderSimulator()
{
    closePty();
}

// Opens the pseudo-terminal and leaves the slave's path in m_slavePath for the station to open. On
// failure both descriptors are closed and no member has been changed.
bool ReaderSimulator::start(QString *error)
{
    if (isStarted())
        return true;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error)
            *error = QStringLiteral("openpty failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Both ends raw: the line discipline must neither echo nor translate frame bytes, even while
    // the station has its side closed (closing restores the settings it found, these ones).
    if (!makeRaw(slave) || !makeRaw(master) ||
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        // errno is put into the message before the close calls, which may overwrite it.
        if (error)
            *error = QStringLiteral("cannot set up the pseudo-terminal: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(master);
        ::close(slave);
        return false;
    }
    // Child processes must not inherit the ends, or they would keep the line open after this
    // process has closed it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    m_masterFd = master;
    m_slaveFd = slave; // held open so the line does not hang up when the station closes its side
    m_slavePath = QString::fromLocal8Bit(name);

    m_readNotifier = new QSocketNotifier(m_masterFd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ReaderSimulator::onMasterReadable);
    m_writeNotifier = new QSocketNotifier(m_masterFd, QSocketNotifier::Write, this);
    // Off until a write finds the buffer full: a terminal with room is writable all the time, and
    // the notifier would fire without pause.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ReaderSimulator::onMasterWritable);
    return true;
}

// Listens on two adjacent ports, one for each of vpcd's readers. Port 0 lets the system choose the
// first, in which case pcscPort() tells which it was.
bool ReaderSimulator::startPcsc(quint16 port, QString *error)
{
    if (isStarted())
        return m_pcsc;
    for (int attempt = 0; attempt < kPortPairAttempts; ++attempt) {
        // New servers for each attempt, since a first server that is already listening on a port
        // without a free neighbour cannot be told to listen elsewhere.
        for (PcscSlot &slot : m_pcscSlots) {
            delete slot.server;
            slot.server = new QTcpServer(this);
        }
        // Loopback only: whoever reaches this port plays the card the station reads and writes.
        if (!m_pcscSlots[0].server->listen(QHostAddress::LocalHost, port))
            break;
        const quint16 first = m_pcscSlots[0].server->serverPort();
        // Port 65535 has no neighbour: adding 1 would wrap to 0, which means any port, and the
        // pair would no longer be adjacent.
        if (first < 0xFFFF && m_pcscSlots[1].server->listen(QHostAddress::LocalHost, quint16(first + 1))) {
            m_pcsc = true;
            break;
        }
        // A port named by the caller gets one attempt; only a port picked by the system can turn
        // out differently next time.
        if (port != 0)
            break;
    }
    if (!m_pcsc) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1 ports %1 and %2: %3")
                         .arg(port)
                         .arg(port + 1)
                         .arg(m_pcscSlots[0].server->isListening() ? m_pcscSlots[1].server->errorString()
                                                                   : m_pcscSlots[0].server->errorString());
        for (PcscSlot &slot : m_pcscSlots) {
            delete slot.server;
            slot.server = nullptr;
        }
        return false;
    }
    for (int i = 0; i < kPcscSlots; ++i)
        connect(m_pcscSlots[i].server, &QTcpServer::newConnection, this,
                [this, i] { takeVpcdConnection(i); });
    return true;
}

quint16 ReaderSimulator::pcscPort() const
{
    return m_pcsc ? m_pcscSlots[kFieldSlot].server->serverPort() : 0;
}

bool ReaderSimulator::isPcscLinked() const
{
    return m_pcscSlots[kFieldSlot].link != nullptr;
}

// Kept in m_pcscDialect as well, because a new connection replaces the slot's firmware and the
// dialect has to be set on it again.
void ReaderSimulator::setPcscDialect(const PcscDialect *dialect)
{
    m_pcscDialect = dialect;
    for (PcscSlot &slot : m_pcscSlots)
        slot.firmware.setDialect(dialect);
}

bool ReaderSimulator::pcscHoldsKey(const QByteArray &key) const
{
    return m_pcscSlots[kFieldSlot].firmware.holdsKey(key);
}

int ReaderSimulator::pcscEepromWrites() const
{
    return m_pcscSlots[kFieldSlot].firmware.eepromWrites();
}

void ReaderSimulator::takeVpcdConnection(int index)
{
    PcscSlot &slot = m_pcscSlots[index];
    while (QTcpSocket *socket = slot.server->nextPendingConnection()) {
        // A driver that connects again has let go of its old connection, and the reader restarts.
        if (slot.link) {
            // Cut off from this object before its deferred deletion, so that nothing the old link
            // still emits is taken for the new one's.
            slot.link->disconnect(this);
            slot.link->deleteLater();
        }
        slot.link = new VpcdLink(socket, this);
        // The restarted reader has no loaded keys and no halted card, and its EEPROM count is back
        // at 0. The cards in the deck are untouched.
        slot.firmware = PcscFirmware();
        slot.firmware.setDialect(m_pcscDialect);
        VpcdLink *link = slot.link;
        connect(link, &VpcdLink::messageReceived, this,
                [this, index](const QByteArray &message) { takeVpcdMessage(index, message); });
        connect(link, &VpcdLink::disconnected, this, [this, index, link] {
            PcscSlot &gone = m_pcscSlots[index];
            // The slot may hold a newer link by now; the end of an old one must not clear it or
            // report the reader as unlinked.
            if (gone.link != link)
                return;
            gone.link->deleteLater();
            gone.link = nullptr;
            if (index == kFieldSlot)
                emit pcscLinkChanged(false);
        });
        if (index == kFieldSlot)
            emit pcscLinkChanged(true);
    }
}

// One byte is a control message for the reader, anything else an APDU. Control messages act at
// once, without queueing, so a reset takes effect even while an APDU is still being processed.
void ReaderSimulator::takeVpcdMessage(int index, const QByteArray &message)
{
    PcscSlot &slot = m_pcscSlots[index];
    SimCard *card = index == kFieldSlot ? fieldCard() : nullptr;
    if (message.size() == 1) {
        switch (quint8(message.at(0))) {
        case VpcdLink::AtrRequest:
            // Always a card: an empty answer makes vpcd wait, then drop the connection, and in
            // reverse mode that brings pcscd down. An empty field is a card that never answers.
            slot.link->send(card && !card->atr().isEmpty() ? card->atr() : PcscFirmware::mifare1kAtr());
            break;
        case VpcdLink::PowerOff:
        case VpcdLink::PowerOn:
            slot.firmware.powerCycle(card);
            break;
        case VpcdLink::Reset:
            slot.firmware.warmReset(card);
            break;
        default:
            break;
        }
        return;
    }
    if (index != kFieldSlot) {
        // The second reader answers at once as one with an empty field; latency, late and
        // pull-after do not apply to it.
        slot.link->send(slot.firmware.transmit(message, nullptr));
        return;
    }
    // The instruction byte serves only the request signals; the firmware gets the whole APDU as
    // payload. There is no line time to simulate, so the request is ready now. The link is stored
    // to tell later whether its sender is still connected.
    const quint8 ins = message.size() > 1 ? quint8(message.at(1)) : 0;
    m_incoming.push_back({m_clock.nsecsElapsed(), ins, message, slot.link});
    advance();
}

void ReaderSimulator::answerApdu(const Request &request)
{
    PcscSlot &slot = m_pcscSlots[kFieldSlot];
    // The card is looked up when processing ends, not when the APDU came in, so one taken away
    // meanwhile no longer answers. transmit reports a change of memory through m_cardWritten,
    // which finishRequest tests.
    const QByteArray response = slot.firmware.transmit(request.payload, fieldCard(), &m_cardWritten);
    // A driver that came back meanwhile never sent this command; it gets no answer to it.
    if (request.link && request.link == slot.link)
        request.link->send(response);
}

// Gives the slave's path, which the system picks anew, a fixed name. A symbolic link already at
// that name is replaced; anything else there is left alone and refused.
bool ReaderSimulator::setLink(const QString &path, QString *error)
{
    if (!isStarted()) {
        if (error)
            *error = QStringLiteral("the simulator is not started");
        return false;
    }
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked
    // separately: a link left over from an earlier run is found and removed below.
    if (info.exists() && !info.isSymLink()) {
        if (error)
            *error = QStringLiteral("%1 exists and is not a symbolic link").arg(path);
        return false;
    }
    if (info.isSymLink())
        QFile::remove(path);
    if (!QFile::link(m_slavePath, path)) {
        if (error)
            *error = QStringLiteral("cannot create the link %1").arg(path);
        return false;
    }
    m_linkPath = path;
    return true;
}

void ReaderSimulator::closePty()
{
    // The notifiers go first, as they must not watch a descriptor that has been closed.
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (!m_linkPath.isEmpty()) {
        const QFileInfo info(m_linkPath);
        // The link is removed only while it still points to this terminal; another simulator may
        // have taken the name over since.
        if (info.isSymLink() && info.symLinkTarget() == m_slavePath)
            QFile::remove(m_linkPath);
        m_linkPath.clear();
    }
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    // With both at -1 a further call closes nothing, and pump() stops writing.
    m_masterFd = -1;
    m_slaveFd = -1;
}

void ReaderSimulator::onMasterReadable()
{
    char buffer[kReadChunk];
    // The master does not block, so the loop drains it until read has nothing more, and one
    // activation may yield several frames.
    for (;;) {
        const ssize_t n = ::read(m_masterFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_lineBytesIn += n;
        // Taken once for the whole chunk; the bytes queue up behind each other through
        // m_rxLineFreeNs. At 9600 baud a byte takes 1041666 ns, so seven bytes read together on an
        // idle line count as in after about 7.3 ms.
        const qint64 nowNs = m_clock.nsecsElapsed();
        const qint64 perByteNs = byteNs();
        for (ssize_t i = 0; i < n; ++i) {
            // The pty hands over at once what a real line would deliver byte by byte.
            m_rxLineFreeNs = perByteNs > 0 ? qMax(m_rxLineFreeNs, nowNs) + perByteNs : nowNs;
            // feed returns false until a byte completes a frame.
            if (!m_parser->feed(quint8(buffer[i])))
                continue;
            // The parser vouches for STX, length, ETX and BCC; a frame is at least 7 bytes.
            const QByteArray frame = m_parser->frame();
            // Byte 3 is the class, byte 4 the command, and the payload runs from byte 5 up to the
            // two closing bytes. Frames of another class get no reply and no signal.
            if (frame.size() < kFrameOverhead + 2 || quint8(frame.at(3)) != kCmdClass)
                continue;
            // Stamped with the arrival time of the frame's last byte, before which
            // takeArrivedRequests will not touch it.
            m_incoming.push_back({m_rxLineFreeNs, quint8(frame.at(4)),
                                  frame.mid(5, frame.size() - kFrameOverhead - 2), nullptr});
        }
    }
    advance();
}

void ReaderSimulator::onMasterWritable()
{
    // pump() writes nothing while this notifier is enabled, so it has to be switched off first.
    m_writeNotifier->setEnabled(false);
    pump();
}

// Every step takes its item off its queue before emitting, so a slot may call back into the
// simulator (or spin an event loop) without upsetting the walk.
void ReaderSimulator::advance()
{
    // The order lets a request that needs no time pass through all three steps in one call. pump()
    // has to come last, since it sets the timer from what the other two left behind.
    takeArrivedRequests();
    runModule();
    pump();
}

void ReaderSimulator::takeArrivedRequests()
{
    // Only the front is looked at, so requests are handled strictly in the order they came in.
    while (!m_incoming.empty() && m_incoming.front().readyNs <= m_clock.nsecsElapsed()) {
        const Request request = m_incoming.front();
        m_incoming.pop_front();
        // Answerable is a matter of command and payload size alone; the rest is never answered.
        if (m_pcsc || answerableRequest(request.cmd, request.payload.size()))
            m_waiting.push_back(request);
        // Emitted for requests that will never be answered too, so a listener sees everything the
        // station sent.
        emit requestReceived(request.cmd);
    }
}

void ReaderSimulator::runModule()
{
    // Each turn either finishes the current request or starts the next, until one is still in
    // progress or none is waiting. With no latency a request is started and finished in the same
    // call.
    for (;;) {
        if (m_busy) {
            if (m_busyUntilNs > m_clock.nsecsElapsed())
                return;
            // Copied and marked as done before finishRequest, whose signals may lead back into
            // this function; the request would otherwise be finished twice.
            const Request done = m_current;
            m_busy = false;
            m_moduleFreeNs = m_busyUntilNs;
            finishRequest(done);
            continue;
        }
        if (m_waiting.empty())
            return;
        m_current = m_waiting.front();
        m_waiting.pop_front();
        m_busy = true;
        // Timed from when the request was in and the module free, not from when a late timer
        // fired, so a loaded machine delays replies but does not stretch the module's times.
        const int busyMs = processingMs();
        // Two requests that are in at 0 ms with a latency of 10 ms end at 10 and 20 ms, even if
        // the timer fires only at 13 ms for the first.
        m_busyUntilNs = qMax(m_current.readyNs, m_moduleFreeNs) + qint64(busyMs) * 1000000;
        emit requestStarted(m_current.cmd, busyMs);
    }
}

int ReaderSimulator::processingMs()
{
    int ms = m_latencyMinMs;
    if (m_latencyMaxMs > m_latencyMinMs)
        ms = m_random.bounded(m_latencyMinMs, m_latencyMaxMs + 1);
    if (m_lateCount > 0) {
        // The extra time is part of processing, so the requests behind wait as well. The reply
        // delay, in contrast, holds back only the sending.
        --m_lateCount;
        ms += m_lateMs;
    }
    return ms;
}

void ReaderSimulator::finishRequest(const Request &request)
{
    // Cleared for each request; answer() or transmit() sets it when the card's memory changes.
    m_cardWritten = false;
    if (m_pcsc) {
        answerApdu(request);
    } else {
        const QByteArray reply = answer(request.cmd, request.payload);
        if (reply.isEmpty())
            return;
        queueReply(reply);
    }
    if (m_cardWritten)
        emit cardChanged();
    // Counted after the request was carried out, so the last one still finds the card on the
    // field. -1 means off, and a request whose reply was dropped counts too.
    if (m_pullAfter > 0 && --m_pullAfter == 0) {
        m_pullAfter = -1;
        removeCard();
    }
    emit requestHandled(request.cmd);
}

// Null for an empty field. The pointer leads into m_deck, so callers look it up anew instead of
// keeping it.
SimCard *ReaderSimulator::fieldCard()
{
    if (m_fieldSerial.isEmpty())
        return nullptr;
    auto it = m_deck.find(m_fieldSerial);
    return it == m_deck.end() ? nullptr : &it.value();
}

// In find mode the card stays silent until a find command has seen it; laying or removing a card
// clears m_found. Only the serial commands come this way: APDUs go to fieldCard() directly.
SimCard *ReaderSimulator::selectedCard()
{
    if (m_selectMode == SelectFind && !m_found)
        return nullptr;
    return fieldCard();
}

QByteArray ReaderSimulator::answer(quint8 cmd, const QByteArray &payload)
{
    // Find has to look at the field itself: through selectedCard() a card could never be found for
    // the first time in find mode.
    SimCard *card = cmd == CmdFindCard ? fieldCard() : selectedCard();
    auto status = [](bool ok) { return char(ok ? kStatusOk : kStatusFail); };
    QByteArray reply;
    switch (cmd) {
    case CmdFindCard:
        // Selecting the card again ends any authentication, as on a real card.
        if (card)
            card->resetAuthentication();
        m_found = card != nullptr;
        reply.append(status(card));
        break;
    case CmdReadSerialId:
        reply.append(status(card));
        // Without a card the serial is filled with zeros, so the reply has the same length either
        // way.
        reply.append(card ? card->serial() : QByteArray(SimCard::kSerialBytes, '\0'));
        break;
    case CmdVerifyKeyA:
    case CmdVerifyKeyB: {
        if (payload.size() < 1 + SimCard::kKeyBytes)
            return {};
        const quint8 sector = quint8(payload.at(0));
        const MifareKey key = cmd == CmdVerifyKeyA ? MifareKey::A : MifareKey::B;
        reply.append(char(sector));
        // The status is a failure without a card, since authenticate is not called then. The
        // sector is echoed even if the card refuses it.
        reply.append(status(card && card->authenticate(sector, key, payload.mid(1, SimCard::kKeyBytes))));
        break;
    }
    case CmdReadSector: {
        if (payload.size() < 2)
            return {};
        const quint8 sector = quint8(payload.at(0));
        const quint8 block = quint8(payload.at(1));
        QByteArray data;
        const bool ok = card && card->readBlock(sector, block, &data);
        // -1 is off, while 0 is a valid length that strips all the data. A refused read does not
        // use up the fault; it waits for the next successful one.
        if (ok && m_shortReadBytes >= 0) {
            data.truncate(m_shortReadBytes);
            m_shortReadBytes = -1;
        }
        reply.append(char(sector));
        reply.append(char(block));
        reply.append(status(ok));
        // A refused read ends with the status byte and carries no data.
        if (ok)
            reply.append(data);
        break;
    }
    case CmdWriteSector: {
        if (payload.size() < 2 + SimCard::kBytesPerBlock)
            return {};
        const quint8 sector = quint8(payload.at(0));
        const quint8 block = quint8(payload.at(1));
        // One flag serves both as the reply's status and as the reason for finishRequest to emit
        // cardChanged.
        m_cardWritten = card && card->writeBlock(sector, block, payload.mid(2, SimCard::kBytesPerBlock));
        reply.append(char(sector));
        reply.append(char(block));
        reply.append(status(m_cardWritten));
        break;
    }
    case CmdModifyKeyA: {
        if (payload.size() < 1 + SimCard::kKeyBytes)
            return {};
        const quint8 sector = quint8(payload.at(0));
        m_cardWritten = card && card->modifyKeyA(sector, payload.mid(1, SimCard::kKeyBytes));
        reply.append(char(sector));
        reply.append(status(m_cardWritten));
        break;
    }
    default:
        return {};
    }
    return buildFrame(cmd, reply);
}

void ReaderSimulator::queueReply(QByteArray reply)
{
    // A dropped reply leaves here before the other faults, so a pending corruption or repeat is
    // kept for the next reply that does go out.
    if (m_dropCount > 0) {
        --m_dropCount;
        return;
    }
    // The last byte is the BCC and the one before it the ETX. XOR with 0xFF flips every bit, so
    // the result is sure to differ from the right value.
    switch (m_corruption) {
    case CorruptBcc:
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0xFF);
        break;
    case CorruptEtx:
        reply[reply.size() - 2] = char(kEtx ^ 0xFF);
        break;
    case CorruptNone:
        break;
    }
    m_corruption = CorruptNone;
    // Done after the corruption, so both copies carry the same damage. They form one entry and
    // leave back to back.
    if (m_repeatCount > 0) {
        --m_repeatCount;
        reply += QByteArray(reply);
    }
    // Paced from when the module finished, not from when a rounded timer noticed it.
    const qint64 readyNs =
        qMax(m_moduleFreeNs, m_clock.nsecsElapsed() - 1000000) + qint64(m_delayMs) * 1000000;
    // The first value, in whole milliseconds, decides when pump() takes the reply; the second is
    // where its byte times start. That start lies at most 1 ms in the past before the delay is
    // added, so a late timer cannot release a burst of bytes.
    m_pending.push_back({m_clock.elapsed() + m_delayMs, readyNs, reply});
    pump();
}

void ReaderSimulator::pump()
{
    const qint64 nowMs = m_clock.elapsed();
    // Replies leave in the order they were queued: if the delay is lowered, a later reply still
    // waits for the one in front.
    while (!m_pending.empty() && m_pending.front().dueMs <= nowMs) {
        // On an idle line the reply starts when it was ready, but not before the previous byte's
        // time has ended. On a busy line it simply follows the bytes already in m_tx.
        if (m_tx.isEmpty())
            m_nextByteNs = qMax(m_nextByteNs, qMin(m_pending.front().readyNs, m_clock.nsecsElapsed()));
        m_tx.append(m_pending.front().bytes);
        m_pending.pop_front();
    }

    if (!m_tx.isEmpty() && m_masterFd >= 0 && !m_writeNotifier->isEnabled()) {
        int allowed = m_tx.size();
        // At 9600 baud, 3.2 ms after m_nextByteNs the division 3200000 / 1041666 gives 3, so three
        // bytes may go.
        if (m_baud > 0) {
            const qint64 nowNs = m_clock.nsecsElapsed();
            // A byte is handed over when its wire time is over, as the far end would have it.
            allowed = int(qMin<qint64>(m_tx.size(), qMax<qint64>(0, nowNs - m_nextByteNs) / byteNs()));
        }
        if (m_split)
            allowed = qMin(allowed, 1);
        if (allowed > 0) {
            const ssize_t n = ::write(m_masterFd, m_tx.constData(), size_t(allowed));
            if (n > 0) {
                m_lineBytesOut += n;
                m_tx.remove(0, int(n));
                // Advanced by the time of the bytes actually written, not set to the present, so
                // the timer's rounding does not add up over a long reply. Without pacing byteNs()
                // is 0 and nothing moves.
                m_nextByteNs += n * byteNs();
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The buffer is full because the station is not reading. The bytes stay in m_tx,
                // and onMasterWritable continues with them.
                m_writeNotifier->setEnabled(true);
            } else if (n < 0 && errno != EINTR) {
                m_tx.clear(); // the line is gone; nobody can receive these bytes
            }
        }
    }
    // Reached on every path, because each caller relies on pump() to set the timer for whatever
    // remains.
    scheduleNext();
}

qint64 ReaderSimulator::byteNs() const
{
    // 10 bits at 9600 baud make 1041666 ns. 0 stands for no pacing, so m_baud must be checked
    // before dividing by this.
    return m_baud > 0 ? qint64(kBitsPerByte) * 1000000000 / m_baud : 0;
}

void ReaderSimulator::scheduleNext()
{
    // Rounds up to whole milliseconds: a deadline 1 ns ahead gives 1 ms. Rounding down would give
    // 0 and fire the timer repeatedly before anything was due.
    const auto untilNs = [this](qint64 ns) {
        const qint64 aheadNs = ns - m_clock.nsecsElapsed();
        return aheadNs <= 0 ? qint64(0) : (aheadNs + 999999) / 1000000;
    };
    // -1 means nothing to wait for. m_waiting needs no deadline of its own, as runModule leaves
    // requests there only while m_busy is set.
    qint64 waitMs = -1;
    const auto sooner = [&waitMs](qint64 ms) { waitMs = waitMs < 0 ? ms : qMin(waitMs, ms); };
    if (!m_incoming.empty())
        sooner(untilNs(m_incoming.front().readyNs));
    if (m_busy)
        sooner(untilNs(m_busyUntilNs));
    if (!m_tx.isEmpty() && m_masterFd >= 0 && !m_writeNotifier->isEnabled()) {
        // A byte is due at the end of its wire time, hence the added byteNs(). While the write
        // notifier is on there is no deadline for m_tx, since the notifier does the waking.
        qint64 txWaitMs = m_baud > 0 ? untilNs(m_nextByteNs + byteNs()) : 0;
        if (m_split)
            txWaitMs = qMax<qint64>(txWaitMs, kSplitIntervalMs);
        sooner(txWaitMs);
    }
    if (!m_pending.empty())
        sooner(qMax<qint64>(0, m_pending.front().dueMs - m_clock.elapsed()));
    if (waitMs < 0)
        m_timer->stop();
    else
        m_timer->start(int(waitMs));
}

// card, as given, takes the place of the one on the field.
void ReaderSimulator::putOnField(const SimCard &card)
{
    // Done before the insert, which may replace this very card: one with the same serial is
    // overwritten in the deck, memory included.
    if (SimCard *previous = fieldCard())
        previous->resetAuthentication();
    m_deck.insert(card.serial(), card);
    m_fieldSerial = card.serial();
    m_found = false;
    // The firmware is given the card in the deck, not the caller's copy, so m_fieldSerial has to
    // be set by now. The signal comes last, when listeners can read a finished state.
    m_pcscSlots[kFieldSlot].firmware.reselect(fieldCard());
    emit cardChanged();
}

QString ReaderSimulator::placeLongUidCard(const QByteArray &uid7)
{
    if (uid7.size() != SimCard::kLongUidBytes)
        return {};
    // The blank card gets the first four of the seven bytes as its serial, 04112233 for
    // 04112233445566, and the full UID after that. Unlike placeCard, this does not bring back a
    // known card's memory.
    SimCard card = SimCard::blank(uid7.left(SimCard::kSerialBytes));
    card.setLongUid(uid7);
    putOnField(card);
    return serialText(uid7);
}

// An empty serial asks for a new random card, a known one brings that card back with its memory,
// and an unknown one makes a blank card. A serial of the wrong length returns an empty string and
// changes nothing.
QString ReaderSimulator::placeCard(const QByteArray &serial4)
{
    QByteArray serial = serial4;
    if (serial.isEmpty()) {
        do {
            const quint32 value = QRandomGenerator::global()->generate();
            serial = QByteArray(SimCard::kSerialBytes, '\0');
            // Highest byte first: the value 0x0A1B2C3D becomes 0A 1B 2C 3D. The loop draws again
            // if the deck already has that serial.
            for (int i = 0; i < SimCard::kSerialBytes; ++i)
                serial[i] = char(value >> (8 * (SimCard::kSerialBytes - 1 - i)));
        } while (m_deck.contains(serial));
    }
    if (serial.size() != SimCard::kSerialBytes)
        return {};
    if (SimCard *previous = fieldCard())
        previous->resetAuthentication();
    // Inserting a known serial again would replace the card and lose what was written to it.
    if (!m_deck.contains(serial))
        m_deck.insert(serial, SimCard::blank(serial));
    m_fieldSerial = serial;
    m_found = false;
    m_deck[serial].resetAuthentication();
    m_pcscSlots[kFieldSlot].firmware.reselect(fieldCard());
    emit cardChanged();
    return serialText(serial);
}

// Loads a whole card from its dump. If fromDump refuses it, the field and the deck stay as they
// were.
bool ReaderSimulator::placeDump(const QByteArray &dump1024)
{
    SimCard card;
    if (!SimCard::fromDump(dump1024, &card))
        return false;
    putOnField(card);
    return true;
}

// The card only leaves the field. It stays in the deck with its memory, and placeCard can lay it
// again by its serial.
void ReaderSimulator::removeCard()
{
    if (SimCard *card = fieldCard())
        card->resetAuthentication();
    // Noted before the serial is cleared, so that removing from an empty field emits nothing.
    const bool wasOnField = !m_fieldSerial.isEmpty();
    m_fieldSerial.clear();
    m_found = false;
    m_pcscSlots[kFieldSlot].firmware.reselect(nullptr);
    if (wasOnField)
        emit cardChanged();
}

// An empty serial means the card on the field. An unknown serial or an empty field gives an empty
// array, which callers take as "no card".
QByteArray ReaderSimulator::cardDump(const QByteArray &serial4) const
{
    const auto it = m_deck.constFind(serial4.isEmpty() ? m_fieldSerial : serial4);
    return it == m_deck.constEnd() ? QByteArray() : it.value().dump();
}

void ReaderSimulator::setSelectMode(SelectMode mode)
{
    // Emits only on a real change, which keeps a listener that sets the mode in return from
    // looping. m_found is kept, so a card found while in auto mode still answers after the switch
    // to find.
    if (mode == m_selectMode)
        return;
    m_selectMode = mode;
    emit selectModeChanged(mode);
}

void ReaderSimulator::dropReplies(int count)
{
    m_dropCount = qMax(0, count);
}

void ReaderSimulator::setReplyDelay(int ms)
{
    // Applies to replies queued from now on; those in m_pending keep the time they were given.
    m_delayMs = qBound(0, ms, kMaxDelayMs);
}

void ReaderSimulator::corruptNextReply(Corruption corruption)
{
    m_corruption = corruption;
}

void ReaderSimulator::setSplitReplies(bool on)
{
    m_split = on;
    // The timer was set under the old setting, so the wait has to be worked out again;
    // setBaudPacing does this for the same reason.
    pump();
}

void ReaderSimulator::pullCardAfter(int requests)
{
    // 0 takes the card away now, a negative number cancels a removal still to come.
    if (requests == 0) {
        m_pullAfter = -1;
        removeCard();
        return;
    }
    m_pullAfter = requests < 0 ? -1 : requests;
}

void ReaderSimulator::setBaudPacing(int baud)
{
    m_baud = qBound(0, baud, kMaxBaud);
    pump();
}

void ReaderSimulator::setLatency(int minMs, int maxMs)
{
    m_latencyMinMs = qBound(0, minMs, kMaxDelayMs);
    // The upper limit is raised to the lower one if need be: 50 and 20 give 50 to 50.
    m_latencyMaxMs = qBound(m_latencyMinMs, maxMs, kMaxDelayMs);
}

void ReaderSimulator::setSeed(quint32 seed)
{
    // The same seed followed by the same requests gives the same latencies, which makes a run
    // repeatable.
    m_random.seed(seed);
}

void ReaderSimulator::lateReplies(int count, int ms)
{
    m_lateCount = qMax(0, count);
    m_lateMs = qBound(0, ms, kMaxDelayMs);
}

void ReaderSimulator::repeatReplies(int count)
{
    m_repeatCount = qMax(0, count);
}

void ReaderSimulator::shortenNextReadReply(int bytes)
{
    // At most one byte less than a block, since a full block would not be short. A negative number
    // cancels.
    m_shortReadBytes = bytes < 0 ? -1 : qMin(bytes, SimCard::kBytesPerBlock - 1);
}

QString ReaderSimulator::helpText()
{
    // Each verb listed here has its branch in command(), so the two have to be changed together.
    return QStringLiteral(
        "  place               put a new blank card with a random serial on the field\n"
        "  place SERIAL        put the card with this serial (8 hex digits) on the field, new if unknown\n"
        "  place UID           put a blank card with this 7-byte UID (14 hex digits) on the field\n"
        "  place FILE          put the card of a 1024-byte dump file on the field\n"
        "  remove              take the card off the field\n"
        "  list                list the known cards and the one on the field\n"
        "  dump [SERIAL]       print the 64 blocks of a card (default: the one on the field)\n"
        "  save SERIAL FILE    write a card as a 1024-byte dump file\n"
        "  select auto|find    which card answers: any on the field (auto), or only one found since it was "
        "laid (find)\n"
        "  drop N              send no reply to the next N requests (they are still carried out)\n"
        "  delay MS            send every reply MS milliseconds late (0 = at once)\n"
        "  corrupt bcc|etx|off spoil the BCC or the ETX of the next reply\n"
        "  split on|off        send replies one byte per write\n"
        "  pull-after N|off    take the card away after N more requests\n"
        "  baud RATE|off       pace requests and replies at the byte time of RATE baud (8N1)\n"
        "  latency MIN [MAX]   take MIN to MAX ms (uniform) to process each request\n"
        "  seed N              restart the latency generator with seed N\n"
        "  late N MS|off       send each of the next N replies MS ms late, busy meanwhile\n"
        "  repeat N            send each of the next N replies twice\n"
        "  short N|off         give the next successful block read only N data bytes (0-15)\n"
        "  dialect NAME|plain  answer Load Key and authenticate as NAME's readers do (PC/SC)\n"
        "  eeprom              how many keys went to the PC/SC reader's EEPROM\n"
        "  atr HEX|1k          the ATR the PC/SC reader gives for the card on the field, from its next\n"
        "                      power-up or reset (1k: a MIFARE Classic 1K's)\n"
        "  help                this list\n"
        "  quit                end the simulator\n"
        "A PC/SC reader (--pcsc) has no serial line: drop, delay, corrupt, split, baud, repeat and short\n"
        "are refused there, and latency, late and pull-after count command APDUs.");
}

// Carries out one typed line and returns the text to show: it starts with "ok" or "error:", and is
// empty for a blank line or a # comment. The verb may be in any case.
QString ReaderSimulator::command(const QString &line)
{
    QString rest = line;
    const QString verb = takeWord(&rest).toLower();
    if (verb.isEmpty() || verb.startsWith(QLatin1Char('#')))
        return {};
    // args and arg serve the commands made of plain words. place and save get rest instead, which
    // still has the case and the inner spaces of a file name.
    const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString arg = args.value(0).toLower();

    if (verb == QLatin1String("help"))
        return QStringLiteral("ok commands:\n") + helpText();
    if (verb == QLatin1String("place"))
        return placeCommand(rest);
    if (verb == QLatin1String("remove")) {
        if (m_fieldSerial.isEmpty())
            return QStringLiteral("ok field already empty");
        const QString serial = serialText(m_fieldSerial);
        removeCard();
        return QStringLiteral("ok removed %1").arg(serial);
    }
    if (verb == QLatin1String("list"))
        return listCommand();
    if (verb == QLatin1String("dump"))
        return dumpCommand(args);
    if (verb == QLatin1String("save"))
        return saveCommand(rest);
    if (verb == QLatin1String("quit")) {
        emit quitRequested();
        return QStringLiteral("ok bye");
    }

    if (verb == QLatin1String("dialect")) {
        // A null dialect is an error for an unknown name but the wanted value for "plain", so the
        // two are told apart by the word.
        const PcscDialect *dialect = PcscDialects::byId(arg);
        if (args.size() != 1 || (!dialect && arg != QLatin1String("plain")))
            return QStringLiteral("error: usage: dialect NAME|plain (NAME: %1)").arg(dialectNames());
        setPcscDialect(dialect);
        return QStringLiteral("ok dialect %1").arg(arg);
    }
    if (verb == QLatin1String("atr")) {
        // fromHex skips or pads what it cannot pair, so the result is turned back into text and
        // compared: "3b0" comes back as "03b0" and is refused. The comparison works in any case
        // because arg is already lower case.
        const QByteArray atr = QByteArray::fromHex(arg.toLatin1());
        SimCard *card = fieldCard();
        if (args.size() != 1 || (arg != QLatin1String("1k") && (atr.isEmpty() || atr.size() > kMaxAtrBytes ||
                                                                atr.toHex() != arg.toLatin1())))
            return QStringLiteral("error: usage: atr HEX|1k");
        if (!card)
            return QStringLiteral("error: no card on the field");
        // "1k" stores an empty ATR, for which takeVpcdMessage sends the MIFARE Classic 1K one.
        card->setAtr(arg == QLatin1String("1k") ? QByteArray() : atr);
        return QStringLiteral("ok atr %1").arg(arg);
    }
    if (verb == QLatin1String("eeprom"))
        return QStringLiteral("ok %1 eeprom writes").arg(pcscEepromWrites());

    if (verb == QLatin1String("select")) {
        if (args.size() == 1 && arg == QLatin1String("auto"))
            setSelectMode(SelectAuto);
        else if (args.size() == 1 && arg == QLatin1String("find"))
            setSelectMode(SelectFind);
        else
            return QStringLiteral("error: usage: select auto|find");
        return QStringLiteral("ok select %1").arg(arg);
    }
    // Tested ahead of the verbs it names, whose branches therefore need no check for a PC/SC
    // reader. A new fault that acts in queueReply or pump belongs in this list.
    static const QStringList lineFaults{
        QStringLiteral("drop"), QStringLiteral("delay"),  QStringLiteral("corrupt"), QStringLiteral("split"),
        QStringLiteral("baud"), QStringLiteral("repeat"), QStringLiteral("short")};
    if (m_pcsc && lineFaults.contains(verb))
        return QStringLiteral("error: %1 is a fault of the serial line; a PC/SC reader has latency, late and "
                              "pull-after only")
            .arg(verb);

    int value = 0;
    if (verb == QLatin1String("drop")) {
        if (args.size() != 1 || !parseCount(arg, 1000000, &value))
            return QStringLiteral("error: usage: drop N");
        dropReplies(value);
        return QStringLiteral("ok dropping the next %1 replies").arg(value);
    }
    if (verb == QLatin1String("delay")) {
        if (args.size() != 1 || !parseCount(arg, kMaxDelayMs, &value))
            return QStringLiteral("error: usage: delay MS (0 to %1)").arg(kMaxDelayMs);
        setReplyDelay(value);
        return QStringLiteral("ok reply delay %1 ms").arg(value);
    }
    if (verb == QLatin1String("corrupt")) {
        if (args.size() == 1 && arg == QLatin1String("bcc"))
            corruptNextReply(CorruptBcc);
        else if (args.size() == 1 && arg == QLatin1String("etx"))
            corruptNextReply(CorruptEtx);
        else if (args.size() == 1 && arg == QLatin1String("off"))
            corruptNextReply(CorruptNone);
        else
            return QStringLiteral("error: usage: corrupt bcc|etx|off");
        return QStringLiteral("ok corrupt %1").arg(arg);
    }
    if (verb == QLatin1String("split")) {
        if (args.size() != 1 || (arg != QLatin1String("on") && arg != QLatin1String("off")))
            return QStringLiteral("error: usage: split on|off");
        setSplitReplies(arg == QLatin1String("on"));
        return QStringLiteral("ok split %1").arg(arg);
    }
    if (verb == QLatin1String("pull-after")) {
        if (args.size() == 1 && arg == QLatin1String("off")) {
            pullCardAfter(-1);
            return QStringLiteral("ok pull-after off");
        }
        if (args.size() != 1 || !parseCount(arg, 1000000, &value))
            return QStringLiteral("error: usage: pull-after N|off");
        pullCardAfter(value);
        return value == 0 ? QStringLiteral("ok card removed")
                          : QStringLiteral("ok card leaves after %1 more requests").arg(value);
    }
    if (verb == QLatin1String("baud")) {
        if (args.size() == 1 && arg == QLatin1String("off")) {
            setBaudPacing(0);
            return QStringLiteral("ok baud pacing off");
        }
        // A rate of 0 is refused because setBaudPacing would take it as off, which has its own
        // word.
        if (args.size() != 1 || !parseCount(arg, kMaxBaud, &value) || value == 0)
            return QStringLiteral("error: usage: baud RATE|off (RATE 1 to %1)").arg(kMaxBaud);
        setBaudPacing(value);
        return QStringLiteral("ok baud %1").arg(value);
    }
    if (verb == QLatin1String("latency")) {
        int maxMs = 0;
        // With a single number the maximum defaults to the minimum: "latency 20" is 20 to 20, and
        // "latency 20 50" draws from the range.
        if (args.isEmpty() || args.size() > 2 || !parseCount(arg, kMaxDelayMs, &value) ||
            !parseCount(args.value(1, arg), kMaxDelayMs, &maxMs) || maxMs < value)
            return QStringLiteral("error: usage: latency MIN [MAX] (ms, MIN <= MAX <= %1)").arg(kMaxDelayMs);
        setLatency(value, maxMs);
        return value == maxMs ? QStringLiteral("ok latency %1 ms").arg(value)
                              : QStringLiteral("ok latency %1 to %2 ms").arg(value).arg(maxMs);
    }
    if (verb == QLatin1String("seed")) {
        // Read with toUInt, because a seed uses the full 32 bits and parseCount stops at the range
        // of an int.
        bool ok = false;
        const quint32 seed = arg.toUInt(&ok, 10);
        if (args.size() != 1 || !ok)
            return QStringLiteral("error: usage: seed N (0 to 4294967295)");
        setSeed(seed);
        return QStringLiteral("ok seed %1").arg(seed);
    }
    if (verb == QLatin1String("late")) {
        if (args.size() == 1 && arg == QLatin1String("off")) {
            lateReplies(0, 0);
            return QStringLiteral("ok late off");
        }
        int ms = 0;
        // The count of words is tested first, as args.at(1) must not be reached with only one.
        if (args.size() != 2 || !parseCount(arg, 1000000, &value) ||
            !parseCount(args.at(1), kMaxDelayMs, &ms))
            return QStringLiteral("error: usage: late N MS|off (MS up to %1)").arg(kMaxDelayMs);
        lateReplies(value, ms);
        return QStringLiteral("ok the next %1 replies go out %2 ms late").arg(value).arg(ms);
    }
    if (verb == QLatin1String("repeat")) {
        if (args.size() != 1 || !parseCount(arg, 1000000, &value))
            return QStringLiteral("error: usage: repeat N");
        repeatReplies(value);
        return QStringLiteral("ok repeating the next %1 replies").arg(value);
    }
    if (verb == QLatin1String("short")) {
        if (args.size() == 1 && arg == QLatin1String("off")) {
            shortenNextReadReply(-1);
            return QStringLiteral("ok short off");
        }
        if (args.size() != 1 || !parseCount(arg, SimCard::kBytesPerBlock - 1, &value))
            return QStringLiteral("error: usage: short N|off (N 0 to %1)").arg(SimCard::kBytesPerBlock - 1);
        shortenNextReadReply(value);
        return QStringLiteral("ok the next block read carries %1 data bytes").arg(value);
    }
    return QStringLiteral("error: unknown command '%1' (try help)").arg(verb);
}

QString ReaderSimulator::placeCommand(const QString &argument)
{
    if (argument.isEmpty())
        return QStringLiteral("ok %1").arg(placeCard());
    // A serial is tried first, then a UID, then a file. A file whose name is exactly 8 or 14 hex
    // digits therefore needs a path in front, such as ./deadbeef.
    QByteArray serial;
    if (parseSerial(argument, &serial))
        return QStringLiteral("ok %1").arg(placeCard(serial));
    if (parseLongUid(argument, &serial))
        return QStringLiteral("ok %1").arg(placeLongUidCard(serial));
    QFile file(argument);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral(
                   "error: %1 is neither a serial (8 hex digits), a 7-byte UID (14) nor a readable file")
            .arg(argument);
    // One byte more than a dump, so that a longer file is refused rather than cut.
    const QByteArray dump = file.read(SimCard::kDumpSize + 1);
    if (dump.size() != SimCard::kDumpSize || !placeDump(dump))
        return QStringLiteral("error: %1 is not a %2-byte card dump").arg(argument).arg(SimCard::kDumpSize);
    return QStringLiteral("ok %1").arg(serialText(m_fieldSerial));
}

QString ReaderSimulator::listCommand() const
{
    QStringList cards;
    for (auto it = m_deck.constBegin(); it != m_deck.constEnd(); ++it) {
        cards << serialText(it.key()) +
                     (it.key() == m_fieldSerial ? QStringLiteral(" (on field)") : QString());
    }
    return QStringLiteral("ok %1 cards%2%3")
        .arg(cards.size())
        .arg(cards.isEmpty() ? QString() : QStringLiteral(": "))
        .arg(cards.join(QStringLiteral(", ")));
}

QString ReaderSimulator::dumpCommand(const QStringList &args) const
{
    // Stays empty without an argument, and cardDump then takes the card on the field.
    QByteArray serial;
    if (args.size() > 1 || (args.size() == 1 && !parseSerial(args.at(0), &serial)))
        return QStringLiteral("error: usage: dump [SERIAL]");
    if (args.isEmpty() && m_fieldSerial.isEmpty())
        return QStringLiteral("error: no card on the field");
    const QByteArray dump = cardDump(serial);
    if (dump.isEmpty())
        return QStringLiteral("error: no card %1 in the deck").arg(args.value(0).toUpper());
    // Taken from the first bytes of block 0, which hold the card's serial, since no serial was
    // typed when the field's card is shown.
    QString text = QStringLiteral("ok %1").arg(serialText(dump.left(SimCard::kSerialBytes)));
    const int blocks = SimCard::kDumpSize / SimCard::kBytesPerBlock;
    for (int block = 0; block < blocks; ++block) {
        text +=
            QStringLiteral("\n%1 %2")
                .arg(block, 2, 10, QLatin1Char('0'))
                .arg(QString::fromLatin1(
                    dump.mid(block * SimCard::kBytesPerBlock, SimCard::kBytesPerBlock).toHex().toUpper()));
    }
    return text;
}

QString ReaderSimulator::saveCommand(const QString &argument) const
{
    QString path = argument;
    // Takes the serial off the front; what remains is the file name, spaces included.
    const QString serialWord = takeWord(&path);
    QByteArray serial;
    if (!parseSerial(serialWord, &serial) || path.isEmpty())
        return QStringLiteral("error: usage: save SERIAL FILE");
    const QByteArray dump = cardDump(serial);
    if (dump.isEmpty())
        return QStringLiteral("error: no card %1 in the deck").arg(serialWord.toUpper());
    QFile file(path);
    // Opened only once the card is known to exist, so a mistyped serial does not empty an existing
    // file. flush makes a failed disk write count as an error.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(dump) != dump.size() ||
        !file.flush())
        return QStringLiteral("error: cannot write %1").arg(path);
    return QStringLiteral("ok saved %1 to %2").arg(serialText(serial), path);
}
