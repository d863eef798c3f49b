/*
 * Builds request frames, finds frames in the incoming byte stream and decodes replies into
 * M1CardResponse. FrameParser checks only the framing, namely the length, ETX and BCC, and keeps
 * its state between feed() calls. decodeFrame() then checks class, command and size before it
 * reads fields at fixed offsets.
 */
#include "frame.h"

#include <QDebug>

#include <cstring>

QByteArray buildFrame(quint8 cmd, const QByteArray &payload)
{
    // The length counts class, command and payload. CmdFindCard without payload gives 02 00 02 34
    // 30 03 and the BCC 07, the XOR of those six bytes.
    const int length = 2 + payload.size();
    if (length > 0xFFFF)
        return QByteArray();

    QByteArray frame;
    frame.reserve(length + kFrameOverhead);
    frame.append(char(kStx));
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(char(kCmdClass));
    frame.append(char(cmd));
    frame.append(payload);
    frame.append(char(kEtx));

    quint8 bcc = 0;
    for (char byte : qAsConst(frame))
        bcc ^= quint8(byte);
    frame.append(char(bcc));
    return frame;
}

bool FrameParser::feed(quint8 byte)
{
    switch (m_state) {
    case WaitStx:
        if (byte == kStx) {
            // The count restarts here and not when a frame completes, so frame() stays valid until
            // the next STX.
            m_count = 0;
            m_bytes[m_count++] = byte;
            m_xor = byte;
            m_lengthBytesSeen = 0;
            m_state = LengthField;
        }
        return false;

    case LengthField: {
        m_bytes[m_count++] = byte;
        m_xor ^= byte;
        if (++m_lengthBytesSeen < 2)
            return false;
        const int length = (m_bytes[1] << 8) | m_bytes[2];
        // The limit is 26 - 5 = 21: three bytes before the body and two after it then fill m_bytes
        // exactly.
        if (length > kMaxFrameLength) {
            // Longer than any frame of the protocol: storing it would run past the buffer.
            qDebug("frame length %d out of range.", length);
            dropFrame();
            return false;
        }
        m_bodyLeft = length;
        // An empty body must skip Body, where the countdown would step from 0 to -1 and miss its
        // end.
        m_state = length == 0 ? WaitEtx : Body;
        return false;
    }

    // Counted, not searched for ETX, so payload bytes may equal kStx or kEtx.
    case Body:
        m_bytes[m_count++] = byte;
        m_xor ^= byte;
        if (--m_bodyLeft == 0)
            m_state = WaitEtx;
        return false;

    case WaitEtx:
        if (byte != kEtx) {
            dropFrame();
            return false;
        }
        m_bytes[m_count++] = byte;
        m_xor ^= byte;
        m_state = WaitBcc;
        return false;

    case WaitBcc:
        if (byte != m_xor) {
            qDebug("bbc check error.");
            dropFrame();
            return false;
        }
        m_bytes[m_count++] = byte;
        m_state = WaitStx;
        return true;
    }
    return false;
}

QByteArray FrameParser::frame() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes), m_count);
}

void FrameParser::dropFrame()
{
    m_count = 0;
    m_xor = 0;
    m_lengthBytesSeen = 0;
    m_bodyLeft = 0;
    m_state = WaitStx;
}

namespace {

// Smallest length field that carries the fields each reply is read for.
int minimumLength(quint8 cmd)
{
    switch (cmd) {
    case CmdFindCard:
        return 3; // status
    case CmdReadSerialId:
        return 7; // status, 4-byte serial
    case CmdVerifyKeyA:
    case CmdVerifyKeyB:
    case kVerifyKeyBAltReply:
    case CmdModifyKeyA:
        return 4; // sector, status
    case CmdReadSector:
    case CmdWriteSector:
        return 5; // sector, block, status
    default:
        return -1;
    }
}

} // namespace

bool decodeFrame(const QByteArray &frame, M1CardResponse *out)
{
    if (!out)
        return false;
    *out = M1CardResponse();
    // Seven bytes at least, which keeps the reads at offsets 1 to 4 within the frame.
    if (frame.size() < kFrameOverhead + 2)
        return false;

    const auto at = [&frame](int offset) { return quint8(frame.at(offset)); };
    const int length = (at(1) << 8) | at(2);
    if (frame.size() != length + kFrameOverhead || at(3) != kCmdClass)
        return false;

    out->cmd = at(4);
    const int needed = minimumLength(out->cmd);
    if (needed < 0)
        return false;
    // A full block gives 2 + 3 + 16 = 21, the upper limit below; it keeps the copy within data.
    const bool blockReply = out->cmd == CmdReadSector || out->cmd == CmdWriteSector;
    // A block reply never carries more than one block.
    if (length < needed || (blockReply && length > kBlockSize + 5)) {
        qDebug("reply 0x%02x with length %d rejected.", out->cmd, length);
        return false;
    }

    switch (out->cmd) {
    case CmdFindCard:
        out->status = at(5);
        break;
    case CmdReadSerialId:
        out->status = at(5);
        std::memcpy(out->data, frame.constData() + 6, kSerialSize);
        out->dataLen = kSerialSize;
        break;
    case CmdReadSector:
    case CmdWriteSector:
        out->sector = at(5);
        out->block = at(6);
        out->status = at(7);
        // Class, command, sector, block and status take 5 bytes. Length 21 leaves 16 data bytes,
        // and length 5 leaves none.
        out->dataLen = quint16(length - 5);
        std::memcpy(out->data, frame.constData() + 8, out->dataLen);
        break;
    default: // verify key A or B, modify key A
        out->sector = at(5);
        out->status = at(6);
        break;
    }
    return true;
}
