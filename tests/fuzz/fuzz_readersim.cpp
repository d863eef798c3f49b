// Arbitrary request bytes into the simulated reader module, through its real pseudo-terminal, with a
// blank card on the field. Every reply must be a well-formed frame answering the matching request.
//
// The module only takes requests from its line, so each input is written to the station's side of
// the pseudo-terminal and the event loop runs until the reply to a closing request comes back.

#include "frame.h"
#include "fuzzcheck.h"
#include "readersimulator.h"
#include "simcard.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QVector>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray kSerial("\xA1\xB2\xC3\xD4", 4);
// Far beyond any real exchange; only a module that stopped answering gets here.
constexpr int kWatchdogMs = 20000;

struct Expected
{
    quint8 cmd;
    quint8 sector;
    quint8 block;
};

// Payload bytes each request needs before the module can carry it out.
int minimumPayload(quint8 cmd)
{
    switch (cmd) {
    case CmdFindCard:
    case CmdReadSerialId:
        return 0;
    case CmdVerifyKeyA:
    case CmdVerifyKeyB:
    case CmdModifyKeyA:
        return 1 + kKeySize;
    case CmdReadSector:
        return 2;
    case CmdWriteSector:
        return 2 + kBlockSize;
    default:
        return -1;
    }
}

// The requests the module must answer, in order, as its own parser will find them.
QVector<Expected> expectedReplies(const QByteArray &stream)
{
    QVector<Expected> expected;
    FrameParser parser;
    for (char byte : stream) {
        if (!parser.feed(quint8(byte)))
            continue;
        const QByteArray frame = parser.frame();
        if (frame.size() < kFrameOverhead + 2 || quint8(frame.at(3)) != kCmdClass)
            continue;
        const quint8 cmd = quint8(frame.at(4));
        const QByteArray payload = frame.mid(5, frame.size() - kFrameOverhead - 2);
        const int needed = minimumPayload(cmd);
        if (needed < 0 || payload.size() < needed)
            continue;
        const quint8 sector = payload.size() > 0 ? quint8(payload.at(0)) : 0;
        const quint8 block = payload.size() > 1 ? quint8(payload.at(1)) : 0;
        expected.append({cmd, sector, block});
    }
    return expected;
}

void checkReply(const QByteArray &frame, const Expected &request)
{
    M1CardResponse response;
    FUZZ_CHECK(decodeFrame(frame, &response));
    FUZZ_CHECK(response.cmd == request.cmd);
    const int length = frame.size() - kFrameOverhead;
    const bool ok = response.status == kStatusOk;
    switch (request.cmd) {
    case CmdFindCard:
        FUZZ_CHECK(length == 3);
        FUZZ_CHECK(ok); // the card never leaves the field here
        break;
    case CmdReadSerialId:
        FUZZ_CHECK(length == 3 + kSerialSize);
        FUZZ_CHECK(ok);
        FUZZ_CHECK(QByteArray(reinterpret_cast<const char *>(response.data), kSerialSize) == kSerial);
        break;
    case CmdReadSector:
        FUZZ_CHECK(length == (ok ? 5 + kBlockSize : 5));
        FUZZ_CHECK(response.sector == request.sector && response.block == request.block);
        FUZZ_CHECK(request.sector < SimCard::kSectorCount || !ok);
        break;
    case CmdWriteSector:
        FUZZ_CHECK(length == 5);
        FUZZ_CHECK(response.sector == request.sector && response.block == request.block);
        FUZZ_CHECK(!(ok && request.sector == 0 && request.block == 0)); // the maker block stays
        break;
    default: // verify key A or B, modify key A
        FUZZ_CHECK(length == 4);
        FUZZ_CHECK(response.sector == request.sector);
        FUZZ_CHECK(request.sector < SimCard::kSectorCount || !ok);
        break;
    }
}

// The station's end of the line, opened like a serial port.
class StationSide
{
public:
    explicit StationSide(const QString &path)
    {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        FUZZ_CHECK(m_fd >= 0);
    }
    ~StationSide() { ::close(m_fd); }

    // Sends the requests and collects the replies until the last expected one is in.
    QVector<QByteArray> exchange(const QByteArray &requests, int replyCount)
    {
        QVector<QByteArray> replies;
        QByteArray pending = requests;
        FrameParser parser;
        QEventLoop loop;
        QSocketNotifier readable(m_fd, QSocketNotifier::Read);
        QSocketNotifier writable(m_fd, QSocketNotifier::Write);
        QTimer watchdog;
        watchdog.setSingleShot(true);

        auto send = [&] {
            while (!pending.isEmpty()) {
                const ssize_t n = ::write(m_fd, pending.constData(), size_t(pending.size()));
                if (n > 0) {
                    pending.remove(0, int(n));
                    continue;
                }
                FUZZ_CHECK(n < 0 && (errno == EAGAIN || errno == EINTR));
                if (errno == EAGAIN)
                    break;
            }
            writable.setEnabled(!pending.isEmpty());
        };
        auto receive = [&] {
            char buffer[512];
            for (;;) {
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i) {
                    const bool complete = parser.feed(quint8(buffer[i]));
                    // Any byte that leaves the parser idle without completing a frame is noise
                    // or a broken frame on the line.
                    FUZZ_CHECK(complete || parser.state() != FrameParser::WaitStx);
                    if (complete)
                        replies.append(parser.frame());
                }
            }
            FUZZ_CHECK(replies.size() <= replyCount);
            if (replies.size() == replyCount && parser.state() == FrameParser::WaitStx)
                loop.quit();
        };
        QObject::connect(&writable, &QSocketNotifier::activated, send);
        QObject::connect(&readable, &QSocketNotifier::activated, receive);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            std::fprintf(stderr, "simulator gave %d of %d replies, %d request bytes unsent\n",
                         int(replies.size()), replyCount, int(pending.size()));
            std::abort();
        });

        send();
        watchdog.start(kWatchdogMs);
        loop.exec();
        return replies;
    }

private:
    int m_fd = -1;
};

ReaderSimulator *simulator = nullptr;
StationSide *station = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    silenceDiagnostics();
    new QCoreApplication(*argc, *argv);
    simulator = new ReaderSimulator;
    QString error;
    if (!simulator->start(&error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", qPrintable(error));
        std::abort();
    }
    station = new StationSide(simulator->portName());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input meets the same fresh card, nobody authenticated.
    FUZZ_CHECK(simulator->placeDump(SimCard::blank(kSerial).dump()));

    // After the input: enough filler to end any half-sent frame, then a read the card must refuse
    // (no such sector), whose reply marks the end of this input's exchange.
    QByteArray stream(reinterpret_cast<const char *>(data), int(size));
    stream.append(QByteArray(kFrameCapacity, char(0xFF)));
    stream.append(buildFrame(CmdReadSector, QByteArray("\xEE\x00", 2)));

    const QVector<Expected> expected = expectedReplies(stream);
    FUZZ_CHECK(!expected.isEmpty() && expected.last().cmd == CmdReadSector && expected.last().sector == 0xEE);

    const QVector<QByteArray> replies = station->exchange(stream, expected.size());
    FUZZ_CHECK(replies.size() == expected.size());
    for (int i = 0; i < replies.size(); ++i)
        checkReply(replies.at(i), expected.at(i));
    FUZZ_CHECK(quint8(replies.last().at(7)) != kStatusOk);
    return 0;
}
