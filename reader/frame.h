#ifndef FRAME_H
#define FRAME_H

// Reader link frames: STX, 16-bit big-endian length, class, command, payload, ETX, BCC.

#include "m1cardresponse.h"

#include <QByteArray>
#include <QtGlobal>

enum M1Command : quint8
{
    CmdFindCard = 0x30,
    CmdReadSerialId = 0x31,
    CmdVerifyKeyA = 0x32,
    CmdReadSector = 0x33,
    CmdWriteSector = 0x34,
    CmdModifyKeyA = 0x35,
    CmdVerifyKeyB = 0x39,
};

// Some modules answer a verify-key-B request with this command byte instead of 0x39.
constexpr quint8 kVerifyKeyBAltReply = 0x27;

constexpr quint8 kStx = 0x02;
constexpr quint8 kEtx = 0x03;
constexpr quint8 kCmdClass = 0x34;
constexpr quint8 kStatusOk = 0x59;
// What the module answers a request it refuses (ASCII "N").
constexpr quint8 kStatusFail = 0x4E;

// Longest frame either side sends (a read-block reply); the parser never stores more.
constexpr int kFrameCapacity = 26;
// Bytes of a frame around its length-counted body: STX, two length bytes, ETX, BCC.
constexpr int kFrameOverhead = 5;
constexpr int kMaxFrameLength = kFrameCapacity - kFrameOverhead;
constexpr int kBlockSize = 16;
constexpr int kKeySize = 6;
constexpr int kSerialSize = 4;

// Builds a complete request or reply frame; the class byte is always kCmdClass.
QByteArray buildFrame(quint8 cmd, const QByteArray &payload);

// Finds frames in a byte stream fed one byte at a time, whatever the chunking.
class FrameParser
{
public:
    enum State
    {
        WaitStx,
        LengthField,
        Body,
        WaitEtx,
        WaitBcc
    };

    // True when this byte completed a frame with a correct BCC; frame() then holds it.
    bool feed(quint8 byte);
    QByteArray frame() const;
    int frameSize() const { return m_count; }
    State state() const { return m_state; }

private:
    void dropFrame();

    State m_state = WaitStx;
    quint8 m_bytes[kFrameCapacity] = {};
    int m_count = 0;
    quint8 m_xor = 0;
    int m_lengthBytesSeen = 0;
    int m_bodyLeft = 0;
};

// Fills *out from a complete frame (STX through BCC). Returns true when the frame is a reply
// the station knows, i.e. when a result signal is due; *out is cleared first in every case.
bool decodeFrame(const QByteArray &frame, M1CardResponse *out);

#endif // FRAME_H
