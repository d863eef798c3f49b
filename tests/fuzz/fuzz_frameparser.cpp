// Arbitrary receive streams through the frame parser and every completed frame through decodeFrame;
// then a frame built from the same bytes must survive whatever state the stream left behind.

#include "frame.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

constexpr int kMaxPayload = kMaxFrameLength - 2; // class and command share the length field

int lengthField(const QByteArray &frame)
{
    return (quint8(frame.at(1)) << 8) | quint8(frame.at(2));
}

void checkFrame(const FrameParser &parser)
{
    const QByteArray frame = parser.frame();
    FUZZ_CHECK(frame.size() == parser.frameSize());
    FUZZ_CHECK(frame.size() >= kFrameOverhead && frame.size() <= kFrameCapacity);
    FUZZ_CHECK(quint8(frame.at(0)) == kStx);
    FUZZ_CHECK(lengthField(frame) + kFrameOverhead == frame.size());
    FUZZ_CHECK(quint8(frame.at(frame.size() - 2)) == kEtx);
    quint8 sum = 0; // the BCC makes the exclusive-or of the whole frame zero
    for (char byte : frame)
        sum ^= quint8(byte);
    FUZZ_CHECK(sum == 0);
    FUZZ_CHECK(parser.state() == FrameParser::WaitStx);
}

void checkDecoded(const QByteArray &frame)
{
    M1CardResponse response;
    response.dataLen = 0xFFFF; // must be cleared whatever the outcome
    const bool due = decodeFrame(frame, &response);
    FUZZ_CHECK(response.dataLen <= sizeof response.data);
    for (int i = response.dataLen; i < int(sizeof response.data); ++i)
        FUZZ_CHECK(response.data[i] == 0);
    if (!due) {
        FUZZ_CHECK(response.status == 0 && response.sector == 0 && response.block == 0);
        FUZZ_CHECK(response.dataLen == 0);
        return;
    }
    FUZZ_CHECK(frame.size() >= kFrameOverhead + 2);
    FUZZ_CHECK(quint8(frame.at(3)) == kCmdClass);
    FUZZ_CHECK(response.cmd == quint8(frame.at(4)));
    const int length = lengthField(frame);
    switch (response.cmd) {
    case CmdReadSerialId:
        FUZZ_CHECK(response.dataLen == kSerialSize);
        FUZZ_CHECK(response.status == quint8(frame.at(5)));
        break;
    case CmdReadSector:
    case CmdWriteSector:
        FUZZ_CHECK(response.dataLen == length - 5);
        FUZZ_CHECK(response.sector == quint8(frame.at(5)) && response.block == quint8(frame.at(6)));
        FUZZ_CHECK(response.status == quint8(frame.at(7)));
        for (int i = 0; i < response.dataLen; ++i)
            FUZZ_CHECK(response.data[i] == quint8(frame.at(8 + i)));
        break;
    case CmdFindCard:
        FUZZ_CHECK(response.dataLen == 0);
        FUZZ_CHECK(response.status == quint8(frame.at(5)));
        break;
    default:
        FUZZ_CHECK(response.dataLen == 0);
        FUZZ_CHECK(response.sector == quint8(frame.at(5)) && response.status == quint8(frame.at(6)));
        break;
    }
}

// Feeds bytes and checks every frame they complete; returns how many were completed.
int feedAll(FrameParser &parser, const QByteArray &bytes, QByteArray *last = nullptr)
{
    int completed = 0;
    for (char byte : bytes) {
        if (!parser.feed(quint8(byte)))
            continue;
        ++completed;
        checkFrame(parser);
        checkDecoded(parser.frame());
        if (last)
            *last = parser.frame();
    }
    return completed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    FrameParser parser;
    feedAll(parser, stream);

    // decodeFrame is also handed whole buffers directly, whatever their shape.
    checkDecoded(stream);

    if (size == 0)
        return 0;
    const QByteArray built = buildFrame(data[0], stream.mid(1, kMaxPayload));
    FUZZ_CHECK(built.size() <= kFrameCapacity);

    // A fresh parser delivers a built frame exactly once, at its last byte, unchanged.
    FrameParser fresh;
    QByteArray delivered;
    FUZZ_CHECK(feedAll(fresh, built.left(built.size() - 1)) == 0);
    FUZZ_CHECK(feedAll(fresh, built.right(1), &delivered) == 1);
    FUZZ_CHECK(delivered == built);

    // After any stream, a gap longer than the longest frame brings the parser back to its start,
    // so the next built frame is found. The gap may itself complete a frame; those are checked too.
    feedAll(parser, QByteArray(kFrameCapacity, char(0xFF)));
    FUZZ_CHECK(parser.state() == FrameParser::WaitStx);
    delivered.clear();
    FUZZ_CHECK(feedAll(parser, built, &delivered) == 1);
    FUZZ_CHECK(delivered == built);
    return 0;
}
