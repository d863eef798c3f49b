/*
 * Checks a card reader's framing in both directions without a device: building a frame from
 * command and payload, picking frames out of a byte stream, and decoding a frame into a response
 * record. A frame is 02, a two-byte length with the high byte first, 34, the command, the payload,
 * 03 and a check byte. The length counts the 34, the command and the payload; the check byte is
 * the XOR of everything before it. Many expected frames are written out as literals, so builder,
 * parser and decoder are not measured against each other alone.
 */
#include "frame.h"

#include <QtTest>

#include <cstring>

namespace {

QByteArray hex(const char *text)
{
    // fromHex() skips characters that are not hex digits, so the literals may hold spaces between
    // their parts.
    return QByteArray::fromHex(QByteArray(text));
}

// Works on its own copy of the frame, so one base frame can serve several rows. The check byte is
// left as it was.
QByteArray withByte(QByteArray frame, int index, quint8 value)
{
    frame[index] = char(value);
    return frame;
}

// Gives 02 00 03 34 30 59 03 5f. The tests that spoil a byte by index rely on this layout.
QByteArray findCardOk()
{
    return buildFrame(CmdFindCard, hex("59"));
}

QByteArray serialReply()
{
    return buildFrame(CmdReadSerialId, hex("59deadbeef"));
}

// Feeds the stream byte by byte and returns every delivered frame as hex, joined by '|'.
QByteArray deliveredFrames(FrameParser &parser, const QByteArray &stream)
{
    QByteArrayList frames;
    for (char byte : stream) {
        // The frame is taken as soon as feed() returns true, before the next byte can start
        // another one.
        if (parser.feed(quint8(byte)))
            frames << parser.frame().toHex();
    }
    return frames.join('|');
}

} // namespace

class TestFrame : public QObject
{
    Q_OBJECT

private slots:
    void requestFrames_data();
    void requestFrames();
    void parserFindsFrames_data();
    void parserFindsFrames();
    void parserReportsWrongBcc();
    void parserLengthZeroSkipsBody();
    void parserNeverStoresPastCapacity_data();
    void parserNeverStoresPastCapacity();
    void decode_data();
    void decode();
    void decodeRejects_data();
    void decodeRejects();
};

void TestFrame::requestFrames_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");

    // Check byte: 02 ^ 00 ^ 02 ^ 34 ^ 30 ^ 03 = 07, so STX and ETX both count.
    QTest::newRow("find card") << int(CmdFindCard) << QByteArray() << hex("02000234300307");
    QTest::newRow("read serial") << int(CmdReadSerialId) << QByteArray() << hex("02000234310306");
    QTest::newRow("read block 0 of sector 6")
        << int(CmdReadSector) << hex("0600") << hex("020004343306000304");
    QTest::newRow("verify key A") << int(CmdVerifyKeyA) << hex("06ffffffffffff")
                                  << hex("0200093432 06ffffffffffff 0308");
    QTest::newRow("verify key B") << int(CmdVerifyKeyB) << hex("07a0a1a2a3a4a5")
                                  << hex("0200093439 07a0a1a2a3a4a5 0303");
    QTest::newRow("modify key A") << int(CmdModifyKeyA) << hex("08010203040506")
                                  << hex("0200093435 08010203040506 0306");
    // Length 0x14 is 20: the 34 and the command, sector and block, and 16 data bytes.
    QTest::newRow("write block") << int(CmdWriteSector) << hex("0601 000102030405060708090a0b0c0d0e0f")
                                 << hex("0200143434 0601 000102030405060708090a0b0c0d0e0f 0312");
}

void TestFrame::requestFrames()
{
    QFETCH(int, cmd);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QCOMPARE(buildFrame(quint8(cmd), payload).toHex(' '), expected.toHex(' '));
}

void TestFrame::parserFindsFrames_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray find = findCardOk();
    const QByteArray serial = serialReply();
    // The payload holds both 02 and 03, so the end of the frame has to come from the length and
    // not from a search for markers.
    const QByteArray serialWithStx = buildFrame(CmdReadSerialId, hex("5902030203"));

    QTest::newRow("one reply") << find << find.toHex();
    QTest::newRow("two replies in one chunk") << find + serial << find.toHex() + '|' + serial.toHex();
    QTest::newRow("garbage before STX") << hex("ff0334aa") + find << find.toHex();
    QTest::newRow("0x02 inside the payload") << serialWithStx << serialWithStx.toHex();
    // Index size - 2 is the ETX. The frame is dropped there, and its leftover check byte 5f is
    // skipped as garbage before the next STX.
    QTest::newRow("wrong ETX, then a valid frame")
        << withByte(find, find.size() - 2, 0x04) + serial << serial.toHex();
    QTest::newRow("length 0") << hex("0200000301") << QByteArray("0200000301");
    // 19 bytes are the payload of a block reply: sector, block, status and 16 data bytes. The
    // whole frame is then 26 bytes long.
    QTest::newRow("longest frame fits") << buildFrame(CmdReadSector, QByteArray(19, 'x'))
                                        << buildFrame(CmdReadSector, QByteArray(19, 'x')).toHex();
    // The cut frame still wants three body bytes after 02 00 03. It takes 34 and then 02 00 from
    // the serial reply, finds 07 where ETX belongs, and no further 02 follows to start a frame.
    QTest::newRow("truncated frame swallowed by the next") << find.left(4) + serial << QByteArray();
}

void TestFrame::parserFindsFrames()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    FrameParser parser;
    QCOMPARE(deliveredFrames(parser, stream), expected);
}

void TestFrame::parserReportsWrongBcc()
{
    const QByteArray find = findCardOk();
    const QByteArray broken = withByte(find, find.size() - 1, quint8(find.back()) ^ 0x01);
    FrameParser parser;
    // The test also fails if this message does not appear, so the report itself is checked along
    // with the dropped frame.
    QTest::ignoreMessage(QtDebugMsg, "bbc check error.");
    QCOMPARE(deliveredFrames(parser, broken + serialReply()), serialReply().toHex());
}

// With no body to count down, the parser has to go from the second length byte straight to waiting
// for ETX.
void TestFrame::parserLengthZeroSkipsBody()
{
    FrameParser parser;
    for (quint8 byte : {quint8(0x02), quint8(0x00), quint8(0x00)})
        parser.feed(byte);
    QCOMPARE(parser.state(), FrameParser::WaitEtx);
}

void TestFrame::parserNeverStoresPastCapacity_data()
{
    QTest::addColumn<QByteArray>("oversized");

    QTest::newRow("one past the capacity") << buildFrame(CmdReadSector, QByteArray(20, 'x'));
    // The parser must give up on this length early: if it waited for 65535 bytes, the valid frame
    // that follows would be lost as body.
    QTest::newRow("largest length field") << hex("02ffff3433") + QByteArray(300, 'x');
}

void TestFrame::parserNeverStoresPastCapacity()
{
    QFETCH(QByteArray, oversized);
    FrameParser parser;
    QCOMPARE(deliveredFrames(parser, oversized + findCardOk()), findCardOk().toHex());
    QVERIFY(parser.frameSize() <= kFrameCapacity);
}

void TestFrame::decode_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("find card") << hex("020003343059035f") << 0x30 << 0x59 << 0 << 0 << QByteArray();
    QTest::newRow("find card failed") << hex("02000334304e0348") << 0x30 << 0x4e << 0 << 0 << QByteArray();
    QTest::newRow("serial") << hex("020007343159deadbeef0378") << 0x31 << 0x59 << 0 << 0 << hex("deadbeef");
    QTest::newRow("verify key A") << hex("02000434320659035c") << 0x32 << 0x59 << 6 << 0 << QByteArray();
    QTest::newRow("verify key B") << hex("020004343907590356") << 0x39 << 0x59 << 7 << 0 << QByteArray();
    QTest::newRow("verify key B, 0x27 reply")
        << hex("020004342707590348") << 0x27 << 0x59 << 7 << 0 << QByteArray();
    QTest::newRow("modify key A") << hex("0200043435084e0342") << 0x35 << 0x4e << 8 << 0 << QByteArray();
    QTest::newRow("read block, 16 bytes in order")
        << hex("0200153433 060259 101112131415161718191a1b1c1d1e1f 034e") << 0x33 << 0x59 << 6 << 2
        << hex("101112131415161718191a1b1c1d1e1f");
    QTest::newRow("write block") << hex("0200053434060159035a") << 0x34 << 0x59 << 6 << 1 << QByteArray();
    QTest::newRow("bytes after the status ignored")
        << buildFrame(CmdFindCard, hex("59aabb")) << 0x30 << 0x59 << 0 << 0 << QByteArray();
}

void TestFrame::decode()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, cmd);
    QFETCH(int, status);
    QFETCH(int, sector);
    QFETCH(int, block);
    QFETCH(QByteArray, data);

    M1CardResponse response;
    // The filler shows any byte that decodeFrame() leaves untouched: the 16 bytes are compared
    // whole, with zeros expected after the decoded data.
    std::memset(response.data, 0xee, sizeof response.data);
    QVERIFY(decodeFrame(frame, &response));
    QCOMPARE(int(response.cmd), cmd);
    QCOMPARE(int(response.status), status);
    QCOMPARE(int(response.sector), sector);
    QCOMPARE(int(response.block), block);
    QCOMPARE(int(response.dataLen), data.size());
    QByteArray expectedData = data + QByteArray(16 - data.size(), '\0');
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(response.data), 16).toHex(), expectedData.toHex());
}

void TestFrame::decodeRejects_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("cmd"); // what the cleared record keeps

    QTest::newRow("command class 0x35") << withByte(findCardOk(), 3, 0x35) << 0;
    QTest::newRow("unknown command") << hex("020003344059032f") << 0x40;
    // Sector and block without a status; a block reply needs 19 payload bytes, which makes length
    // 21. The next row has one data byte too many.
    QTest::newRow("read block, length 4") << hex("020004343306020306") << 0x33;
    QTest::newRow("read block, length 22")
        << hex("0200163433 060259 000102030405060708090a0b0c0d0e0f10 035d") << 0x33;
    QTest::newRow("write block, length 4") << buildFrame(CmdWriteSector, hex("0601")) << 0x34;
    QTest::newRow("serial too short") << hex("0200053431590202 0358") << 0x31;
    QTest::newRow("find card without status") << buildFrame(CmdFindCard, QByteArray()) << 0x30;
    QTest::newRow("length 0") << hex("0200000301") << 0;
}

void TestFrame::decodeRejects()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, cmd);

    M1CardResponse response;
    // Plausible old values, so that a rejected frame is seen to clear the record and not just to
    // return false.
    response.status = 0x59;
    response.dataLen = 16;
    std::memset(response.data, 0xee, sizeof response.data);
    QVERIFY(!decodeFrame(frame, &response));
    QCOMPARE(int(response.cmd), cmd);
    QCOMPARE(int(response.status), 0);
    QCOMPARE(int(response.dataLen), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(response.data), 16), QByteArray(16, '\0'));
}

QTEST_APPLESS_MAIN(TestFrame)
#include "tst_frame.moc"
