#include "readersimulator.h"

#include "frame.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSocketNotifier>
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
constexpr int kMaxDelayMs = 600000;
constexpr int kMaxBaud = 4000000;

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

// Serial as typed by a person: exactly 8 hex digits.
bool parseSerial(const QString &text, QByteArray *serial)
{
    if (text.size() != 2 * SimCard::kSerialBytes)
        return false;
    for (const QChar c : text) {
        if (!isxdigit(c.toLatin1()))
            return false;
    }
    *serial = QByteArray::fromHex(text.toLatin1());
    return true;
}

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
    const QString trimmed = line->trimmed();
    int end = 0;
    while (end < trimmed.size() && !trimmed.at(end).isSpace())
        ++end;
    *line = trimmed.mid(end).trimmed();
    return trimmed.left(end);
}

} // namespace

ReaderSimulator::ReaderSimulator(QObject *parent)
    : QObject(parent), m_timer(new QTimer(this)), m_parser(std::make_unique<FrameParser>())
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ReaderSimulator::pump);
    m_clock.start();
}

ReaderSimulator::~ReaderSimulator()
{
    closePty();
}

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
        if (error)
            *error = QStringLiteral("cannot set up the pseudo-terminal: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(master);
        ::close(slave);
        return false;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    m_masterFd = master;
    m_slaveFd = slave; // held open so the line does not hang up when the station closes its side
    m_slavePath = QString::fromLocal8Bit(name);

    m_readNotifier = new QSocketNotifier(m_masterFd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ReaderSimulator::onMasterReadable);
    m_writeNotifier = new QSocketNotifier(m_masterFd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ReaderSimulator::onMasterWritable);
    return true;
}

bool ReaderSimulator::setLink(const QString &path, QString *error)
{
    if (!isStarted()) {
        if (error)
            *error = QStringLiteral("the simulator is not started");
        return false;
    }
    const QFileInfo info(path);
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
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (!m_linkPath.isEmpty()) {
        const QFileInfo info(m_linkPath);
        if (info.isSymLink() && info.symLinkTarget() == m_slavePath)
            QFile::remove(m_linkPath);
        m_linkPath.clear();
    }
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    m_masterFd = -1;
    m_slaveFd = -1;
}

void ReaderSimulator::onMasterReadable()
{
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(m_masterFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            if (m_parser->feed(quint8(buffer[i])))
                handleRequest(m_parser->frame());
        }
    }
}

void ReaderSimulator::onMasterWritable()
{
    m_writeNotifier->setEnabled(false);
    pump();
}

void ReaderSimulator::handleRequest(const QByteArray &frame)
{
    // The parser vouches for STX, length, ETX and BCC; a frame is at least 7 bytes.
    if (frame.size() < kFrameOverhead + 2 || quint8(frame.at(3)) != kCmdClass)
        return;
    const quint8 cmd = quint8(frame.at(4));
    const QByteArray reply = answer(cmd, frame.mid(5, frame.size() - kFrameOverhead - 2));
    if (reply.isEmpty())
        return;
    queueReply(reply);
    if (m_pullAfter > 0 && --m_pullAfter == 0) {
        m_pullAfter = -1;
        removeCard();
    }
    emit requestHandled(cmd);
}

SimCard *ReaderSimulator::fieldCard()
{
    if (m_fieldSerial.isEmpty())
        return nullptr;
    auto it = m_deck.find(m_fieldSerial);
    return it == m_deck.end() ? nullptr : &it.value();
}

QByteArray ReaderSimulator::answer(quint8 cmd, const QByteArray &payload)
{
    SimCard *card = fieldCard();
    auto status = [](bool ok) { return char(ok ? kStatusOk : kStatusFail); };
    QByteArray reply;
    switch (cmd) {
    case CmdFindCard:
        // Selecting the card again ends any authentication, as on a real card.
        if (card)
            card->resetAuthentication();
        reply.append(status(card));
        break;
    case CmdReadSerialId:
        reply.append(status(card));
        reply.append(card ? card->serial() : QByteArray(SimCard::kSerialBytes, '\0'));
        break;
    case CmdVerifyKeyA:
    case CmdVerifyKeyB: {
        if (payload.size() < 1 + SimCard::kKeyBytes)
            return {};
        const quint8 sector = quint8(payload.at(0));
        const MifareKey key = cmd == CmdVerifyKeyA ? MifareKey::A : MifareKey::B;
        reply.append(char(sector));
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
        reply.append(char(sector));
        reply.append(char(block));
        reply.append(status(ok));
        if (ok)
            reply.append(data);
        break;
    }
    case CmdWriteSector: {
        if (payload.size() < 2 + SimCard::kBytesPerBlock)
            return {};
        const quint8 sector = quint8(payload.at(0));
        const quint8 block = quint8(payload.at(1));
        reply.append(char(sector));
        reply.append(char(block));
        reply.append(
            status(card && card->writeBlock(sector, block, payload.mid(2, SimCard::kBytesPerBlock))));
        break;
    }
    case CmdModifyKeyA: {
        if (payload.size() < 1 + SimCard::kKeyBytes)
            return {};
        const quint8 sector = quint8(payload.at(0));
        reply.append(char(sector));
        reply.append(status(card && card->modifyKeyA(sector, payload.mid(1, SimCard::kKeyBytes))));
        break;
    }
    default:
        return {};
    }
    return buildFrame(cmd, reply);
}

void ReaderSimulator::queueReply(QByteArray reply)
{
    if (m_dropCount > 0) {
        --m_dropCount;
        return;
    }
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
    m_pending.push_back({m_clock.elapsed() + m_delayMs, reply});
    pump();
}

void ReaderSimulator::pump()
{
    const qint64 nowMs = m_clock.elapsed();
    while (!m_pending.empty() && m_pending.front().dueMs <= nowMs) {
        if (m_tx.isEmpty())
            m_nextByteNs = qMax(m_nextByteNs, m_clock.nsecsElapsed());
        m_tx.append(m_pending.front().bytes);
        m_pending.pop_front();
    }

    if (!m_tx.isEmpty() && m_masterFd >= 0 && !m_writeNotifier->isEnabled()) {
        int allowed = m_tx.size();
        if (m_baud > 0) {
            const qint64 byteNs = qint64(kBitsPerByte) * 1000000000 / m_baud;
            const qint64 nowNs = m_clock.nsecsElapsed();
            allowed = nowNs < m_nextByteNs
                          ? 0
                          : int(qMin<qint64>(m_tx.size(), (nowNs - m_nextByteNs) / byteNs + 1));
        }
        if (m_split)
            allowed = qMin(allowed, 1);
        if (allowed > 0) {
            const ssize_t n = ::write(m_masterFd, m_tx.constData(), size_t(allowed));
            if (n > 0) {
                m_tx.remove(0, int(n));
                if (m_baud > 0)
                    m_nextByteNs += n * (qint64(kBitsPerByte) * 1000000000 / m_baud);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                m_writeNotifier->setEnabled(true);
            } else if (n < 0 && errno != EINTR) {
                m_tx.clear(); // the line is gone; nobody can receive these bytes
            }
        }
    }
    scheduleNext();
}

void ReaderSimulator::scheduleNext()
{
    qint64 waitMs = -1;
    if (!m_tx.isEmpty() && m_masterFd >= 0 && !m_writeNotifier->isEnabled()) {
        qint64 txWaitMs = 0;
        if (m_baud > 0) {
            const qint64 aheadNs = m_nextByteNs - m_clock.nsecsElapsed();
            txWaitMs = aheadNs <= 0 ? 0 : (aheadNs + 999999) / 1000000;
        }
        if (m_split)
            txWaitMs = qMax<qint64>(txWaitMs, kSplitIntervalMs);
        waitMs = txWaitMs;
    }
    if (!m_pending.empty()) {
        const qint64 dueInMs = qMax<qint64>(0, m_pending.front().dueMs - m_clock.elapsed());
        waitMs = waitMs < 0 ? dueInMs : qMin(waitMs, dueInMs);
    }
    if (waitMs < 0)
        m_timer->stop();
    else
        m_timer->start(int(waitMs));
}

QString ReaderSimulator::placeCard(const QByteArray &serial4)
{
    QByteArray serial = serial4;
    if (serial.isEmpty()) {
        do {
            const quint32 value = QRandomGenerator::global()->generate();
            serial = QByteArray(SimCard::kSerialBytes, '\0');
            for (int i = 0; i < SimCard::kSerialBytes; ++i)
                serial[i] = char(value >> (8 * (SimCard::kSerialBytes - 1 - i)));
        } while (m_deck.contains(serial));
    }
    if (serial.size() != SimCard::kSerialBytes)
        return {};
    if (SimCard *previous = fieldCard())
        previous->resetAuthentication();
    if (!m_deck.contains(serial))
        m_deck.insert(serial, SimCard::blank(serial));
    m_fieldSerial = serial;
    m_deck[serial].resetAuthentication();
    return serialText(serial);
}

bool ReaderSimulator::placeDump(const QByteArray &dump1024)
{
    SimCard card;
    if (!SimCard::fromDump(dump1024, &card))
        return false;
    if (SimCard *previous = fieldCard())
        previous->resetAuthentication();
    m_deck.insert(card.serial(), card);
    m_fieldSerial = card.serial();
    return true;
}

void ReaderSimulator::removeCard()
{
    if (SimCard *card = fieldCard())
        card->resetAuthentication();
    m_fieldSerial.clear();
}

QByteArray ReaderSimulator::cardDump(const QByteArray &serial4) const
{
    const auto it = m_deck.constFind(serial4.isEmpty() ? m_fieldSerial : serial4);
    return it == m_deck.constEnd() ? QByteArray() : it.value().dump();
}

void ReaderSimulator::dropReplies(int count)
{
    m_dropCount = qMax(0, count);
}

void ReaderSimulator::setReplyDelay(int ms)
{
    m_delayMs = qBound(0, ms, kMaxDelayMs);
}

void ReaderSimulator::corruptNextReply(Corruption corruption)
{
    m_corruption = corruption;
}

void ReaderSimulator::setSplitReplies(bool on)
{
    m_split = on;
    pump();
}

void ReaderSimulator::pullCardAfter(int requests)
{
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

QString ReaderSimulator::helpText()
{
    return QStringLiteral(
        "  place               put a new blank card with a random serial on the field\n"
        "  place SERIAL        put the card with this serial (8 hex digits) on the field, new if unknown\n"
        "  place FILE          put the card of a 1024-byte dump file on the field\n"
        "  remove              take the card off the field\n"
        "  list                list the known cards and the one on the field\n"
        "  dump [SERIAL]       print the 64 blocks of a card (default: the one on the field)\n"
        "  save SERIAL FILE    write a card as a 1024-byte dump file\n"
        "  drop N              send no reply to the next N requests (they are still carried out)\n"
        "  delay MS            send every reply MS milliseconds late (0 = at once)\n"
        "  corrupt bcc|etx|off spoil the BCC or the ETX of the next reply\n"
        "  split on|off        send replies one byte per write\n"
        "  pull-after N|off    take the card away after N more requests\n"
        "  baud RATE|off       pace replies at the byte time of RATE baud (8N1)\n"
        "  help                this list\n"
        "  quit                end the simulator");
}

QString ReaderSimulator::command(const QString &line)
{
    QString rest = line;
    const QString verb = takeWord(&rest).toLower();
    if (verb.isEmpty() || verb.startsWith(QLatin1Char('#')))
        return {};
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
        if (args.size() != 1 || !parseCount(arg, kMaxBaud, &value) || value == 0)
            return QStringLiteral("error: usage: baud RATE|off (RATE 1 to %1)").arg(kMaxBaud);
        setBaudPacing(value);
        return QStringLiteral("ok baud %1").arg(value);
    }
    return QStringLiteral("error: unknown command '%1' (try help)").arg(verb);
}

QString ReaderSimulator::placeCommand(const QString &argument)
{
    if (argument.isEmpty())
        return QStringLiteral("ok %1").arg(placeCard());
    QByteArray serial;
    if (parseSerial(argument, &serial))
        return QStringLiteral("ok %1").arg(placeCard(serial));
    QFile file(argument);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("error: %1 is neither a serial (8 hex digits) nor a readable file")
            .arg(argument);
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
    QByteArray serial;
    if (args.size() > 1 || (args.size() == 1 && !parseSerial(args.at(0), &serial)))
        return QStringLiteral("error: usage: dump [SERIAL]");
    if (args.isEmpty() && m_fieldSerial.isEmpty())
        return QStringLiteral("error: no card on the field");
    const QByteArray dump = cardDump(serial);
    if (dump.isEmpty())
        return QStringLiteral("error: no card %1 in the deck").arg(args.value(0).toUpper());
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
    const QString serialWord = takeWord(&path);
    QByteArray serial;
    if (!parseSerial(serialWord, &serial) || path.isEmpty())
        return QStringLiteral("error: usage: save SERIAL FILE");
    const QByteArray dump = cardDump(serial);
    if (dump.isEmpty())
        return QStringLiteral("error: no card %1 in the deck").arg(serialWord.toUpper());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(dump) != dump.size() ||
        !file.flush())
        return QStringLiteral("error: cannot write %1").arg(path);
    return QStringLiteral("ok saved %1 to %2").arg(serialText(serial), path);
}
