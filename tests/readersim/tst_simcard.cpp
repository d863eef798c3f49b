/*
 * Checks a simulated 1024-byte MIFARE Classic card: its blank layout, how access bytes decode,
 * what each key may do, and how whole-card dumps load and save. Table-driven tests take their rows
 * from the matching _data slot, build a card with chosen access bytes in sector 1, authenticate
 * with one key and then try reads and writes. The other tests start from a blank card or a raw
 * dump. Authentication must come before block access, while rawBlock() and dump() show the stored
 * bytes without it, so results can be checked independently of the permission rules.
 */
#include "accessconditions.h"
#include "simcard.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Both keys of every sector on a blank card, as blankCardLayout() confirms.
const QByteArray kTransport = QByteArray::fromHex("FFFFFFFFFFFF");
const QByteArray kKeyA = QByteArray::fromHex("A0A1A2A3A4A5");
const QByteArray kKeyB = QByteArray::fromHex("B0B1B2B3B4B5");
const int kSector = 1;

// A blank card whose sector 1 carries made-up keys A and B and the given access bytes.
SimCard cardWithAccess(const QByteArray &access3)
{
    QByteArray dump = SimCard::blank(QByteArray::fromHex("11223344")).dump();
    // Sector 1's trailer is block 1 * 4 + 3 = 7, so it starts at byte 112. The replacement must
    // stay exactly 16 bytes (6 + 3 + 1 + 6), or the dump changes length and no longer loads.
    dump.replace((kSector * 4 + 3) * 16, 16, kKeyA + access3 + QByteArray(1, '\x69') + kKeyB);
    SimCard card;
    SimCard::fromDump(dump, &card);
    return card;
}

QByteArray keyFor(MifareKey key)
{
    return key == MifareKey::A ? kKeyA : kKeyB;
}

} // namespace

// Lets MifareKey travel through QVariant, which addColumn and QFETCH rely on. The macro has to
// stand at global scope, so it sits outside the anonymous namespace.
Q_DECLARE_METATYPE(MifareKey)

class TestSimCard : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in declaration order and calls a slot with the _data suffix
    // first to fill the table for its namesake.
    void blankCardLayout();
    void accessBytesDecode_data();
    void accessBytesDecode();
    void accessBytesEncodeRoundTrip();
    void permissions_data();
    void permissions();
    void trailerReadMasksKeys_data();
    void trailerReadMasksKeys();
    void trailerWriteChangesOnlyPermittedParts();
    void authenticationIsOneSectorAtATime();
    void failedVerifyLeavesCardUnauthenticated();
    void manufacturerBlockIsReadOnly();
    void invalidAccessBytesMakeSectorUnusable();
    void dumpRoundTrip();
    void dumpOfWrongSizeRefused();
};

void TestSimCard::blankCardLayout()
{
    const SimCard card = SimCard::blank(QByteArray::fromHex("DEADBEEF"));
    QCOMPARE(card.serial(), QByteArray::fromHex("DEADBEEF"));
    QCOMPARE(card.serialHex(), QStringLiteral("DEADBEEF"));
    // serial, BCC (XOR of the serial), SAK, ATQA
    QCOMPARE(card.rawBlock(0, 0).left(8), QByteArray::fromHex("DEADBEEF22080400"));
    for (int sector = 0; sector < SimCard::kSectorCount; ++sector) {
        // Key A, access bytes FF0780, the byte 69, then key B.
        QCOMPARE(card.rawBlock(sector, 3), QByteArray::fromHex("FFFFFFFFFFFFFF078069FFFFFFFFFFFF"));
        // Block 0 of sector 0 holds the serial and manufacturer data, so the zero check skips it.
        for (int block = sector == 0 ? 1 : 0; block < 3; ++block)
            QCOMPARE(card.rawBlock(sector, block), QByteArray(16, '\0'));
    }
}

void TestSimCard::accessBytesDecode_data()
{
    QTest::addColumn<QByteArray>("access");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("conditions"); // C1C2C3 of blocks 0..3

    // Each condition is C1 * 4 + C2 * 2 + C3. In FF0780 the C3 nibble is 8 and the C1 and C2
    // nibbles are 0, so only block 3 has a bit set and its condition is 1.
    QTest::newRow("transport") << QByteArray::fromHex("FF0780") << true << QByteArray::fromHex("00000001");
    QTest::newRow("key B rules") << QByteArray::fromHex("7F0788") << true << QByteArray::fromHex("00000003");
    // The C1 nibble is 7, giving blocks 0 to 2 condition 4. C2 and C3 are both 8, giving block 3
    // condition 3.
    QTest::newRow("data by key B") << QByteArray::fromHex("787788") << true
                                   << QByteArray::fromHex("04040403");
    QTest::newRow("read only") << QByteArray::fromHex("078F0F") << true << QByteArray::fromHex("02020206");
    // Each nibble is stored both plain and inverted, and a mismatch makes the bytes invalid. Here
    // C1 is 0, so its inverted copy should be F, not E.
    QTest::newRow("inverted C1 wrong") << QByteArray::fromHex("FE0780") << false << QByteArray();
    QTest::newRow("inverted C3 wrong") << QByteArray::fromHex("FF0F80") << false << QByteArray();
    QTest::newRow("inverted C2 wrong") << QByteArray::fromHex("FF0781") << false << QByteArray();
}

void TestSimCard::accessBytesDecode()
{
    QFETCH(QByteArray, access);
    QFETCH(bool, valid);
    QFETCH(QByteArray, conditions);

    const AccessConditions decoded = AccessConditions::decode(access);
    QCOMPARE(decoded.isValid(), valid);
    // Invalid rows carry an empty array, so no conditions are compared for them.
    for (int block = 0; block < conditions.size(); ++block)
        QCOMPARE(int(decoded.condition(block)), int(conditions.at(block)));
}

void TestSimCard::accessBytesEncodeRoundTrip()
{
    // A value packs four 3-bit conditions, hence 4096 combinations. Step 7 samples them and still
    // ends on 4095, where all four are 7; the value 14 gives 6, 1, 0, 0.
    for (int value = 0; value < 4096; value += 7) {
        const quint8 c[4] = {quint8(value & 7), quint8((value >> 3) & 7), quint8((value >> 6) & 7),
                             quint8((value >> 9) & 7)};
        const AccessConditions decoded =
            AccessConditions::decode(AccessConditions::encode(c[0], c[1], c[2], c[3]));
        QVERIFY(decoded.isValid());
        for (int block = 0; block < 4; ++block)
            QCOMPARE(decoded.condition(block), c[block]);
    }
}

void TestSimCard::permissions_data()
{
    QTest::addColumn<QByteArray>("access");
    QTest::addColumn<MifareKey>("key");
    QTest::addColumn<bool>("readData");
    QTest::addColumn<bool>("writeData");
    QTest::addColumn<bool>("writeTrailer");

    const QByteArray transport = QByteArray::fromHex("FF0780");
    const QByteArray keyBRules = QByteArray::fromHex("7F0788");
    const QByteArray dataByKeyB = QByteArray::fromHex("787788");
    const QByteArray readOnly = QByteArray::fromHex("078F0F");

    QTest::newRow("transport, key A") << transport << MifareKey::A << true << true << true;
    // Key B is readable there, so it is plain data and opens nothing.
    QTest::newRow("transport, key B") << transport << MifareKey::B << false << false << false;
    QTest::newRow("key B rules, key A") << keyBRules << MifareKey::A << true << true << false;
    QTest::newRow("key B rules, key B") << keyBRules << MifareKey::B << true << true << true;
    QTest::newRow("data by key B, key A") << dataByKeyB << MifareKey::A << true << false << false;
    QTest::newRow("data by key B, key B") << dataByKeyB << MifareKey::B << true << true << true;
    QTest::newRow("read only, key A") << readOnly << MifareKey::A << true << false << false;
    QTest::newRow("read only, key B") << readOnly << MifareKey::B << true << false << false;
}

void TestSimCard::permissions()
{
    QFETCH(QByteArray, access);
    QFETCH(MifareKey, key);
    QFETCH(bool, readData);
    QFETCH(bool, writeData);
    QFETCH(bool, writeTrailer);

    SimCard card = cardWithAccess(access);
    // Authentication succeeds in every row, even for transport with key B, where the later reads
    // and writes are refused.
    QVERIFY(card.authenticate(kSector, key, keyFor(key)));
    QByteArray data;
    QCOMPARE(card.readBlock(kSector, 0, &data), readData);
    const QByteArray pattern = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    QCOMPARE(card.writeBlock(kSector, 1, pattern), writeData);
    // A refused write must also leave the stored block unchanged, not just return false.
    QCOMPARE(card.rawBlock(kSector, 1) == pattern, writeData);
    // The trailer repeats the row's own access bytes, so only the keys would change.
    const QByteArray trailer =
        QByteArray::fromHex("C0C1C2C3C4C5") + access + '\x69' + QByteArray::fromHex("D0D1D2D3D4D5");
    QCOMPARE(card.writeBlock(kSector, 3, trailer), writeTrailer);
}

void TestSimCard::trailerReadMasksKeys_data()
{
    QTest::addColumn<QByteArray>("access");
    QTest::addColumn<MifareKey>("key");
    QTest::addColumn<QByteArray>("expected");

    // Key A always reads back as zeros. Key B appears only where the trailer condition makes it
    // readable.
    QTest::newRow("transport: key B readable") << QByteArray::fromHex("FF0780") << MifareKey::A
                                               << QByteArray::fromHex("000000000000FF078069B0B1B2B3B4B5");
    QTest::newRow("key B rules: key B hidden") << QByteArray::fromHex("7F0788") << MifareKey::A
                                               << QByteArray::fromHex("0000000000007F078869000000000000");
    QTest::newRow("key B rules, read with key B") << QByteArray::fromHex("7F0788") << MifareKey::B
                                                  << QByteArray::fromHex("0000000000007F078869000000000000");
}

void TestSimCard::trailerReadMasksKeys()
{
    QFETCH(QByteArray, access);
    QFETCH(MifareKey, key);
    QFETCH(QByteArray, expected);

    SimCard card = cardWithAccess(access);
    QVERIFY(card.authenticate(kSector, key, keyFor(key)));
    QByteArray trailer;
    QVERIFY(card.readBlock(kSector, 3, &trailer));
    QCOMPARE(trailer.toHex(), expected.toHex());
}

void TestSimCard::trailerWriteChangesOnlyPermittedParts()
{
    // Under trailer condition 000 key A may change both keys but not the access bytes.
    const QByteArray access = AccessConditions::encode(0, 0, 0, 0);
    SimCard card = cardWithAccess(access);
    QVERIFY(card.authenticate(kSector, MifareKey::A, kKeyA));
    const QByteArray newKey = QByteArray::fromHex("C0C1C2C3C4C5");
    const QByteArray newKeyB = QByteArray::fromHex("D0D1D2D3D4D5");
    // The write reports success although part of it is dropped: the offered FF0780 and 00 are
    // ignored, and the stored FF0F00 and 69 stay.
    QVERIFY(card.writeBlock(kSector, 3, newKey + QByteArray::fromHex("FF078000") + newKeyB));
    // Access bytes are not writable under trailer condition 000; keys are.
    QCOMPARE(card.rawBlock(kSector, 3).toHex(), (newKey + access + '\x69' + newKeyB).toHex());
}

void TestSimCard::authenticationIsOneSectorAtATime()
{
    SimCard card = SimCard::blank(QByteArray::fromHex("01020304"));
    QVERIFY(card.authenticate(6, MifareKey::A, kTransport));
    // A null buffer is accepted, so a read can serve purely as a permission check.
    QVERIFY(card.readBlock(6, 0, nullptr));
    QVERIFY(card.authenticate(7, MifareKey::A, kTransport));
    QCOMPARE(card.authenticatedSector(), 7);
    // Authenticating to sector 7 ended the session with sector 6.
    QVERIFY(!card.readBlock(6, 0, nullptr));
    QVERIFY(card.readBlock(7, 2, nullptr));
    // Blocks run from 0 to 3 and sectors from 0 to 15, so 4 and 16 are the first values out of
    // range.
    QVERIFY(!card.readBlock(7, 4, nullptr));
    QVERIFY(!card.authenticate(16, MifareKey::A, kTransport));
}

void TestSimCard::failedVerifyLeavesCardUnauthenticated()
{
    SimCard card = SimCard::blank(QByteArray::fromHex("01020304"));
    QVERIFY(card.authenticate(6, MifareKey::A, kTransport));
    // A wrong key also cancels the session opened just before, and authenticatedSector() falls
    // back to -1.
    QVERIFY(!card.authenticate(6, MifareKey::A, kKeyA));
    QCOMPARE(card.authenticatedSector(), -1);
    QVERIFY(!card.readBlock(6, 0, nullptr));
    QVERIFY(!card.writeBlock(6, 0, QByteArray(16, '\x01')));
}

void TestSimCard::manufacturerBlockIsReadOnly()
{
    SimCard card = SimCard::blank(QByteArray::fromHex("01020304"));
    const QByteArray before = card.rawBlock(0, 0);
    QVERIFY(card.authenticate(0, MifareKey::A, kTransport));
    QVERIFY(!card.writeBlock(0, 0, QByteArray(16, '\x55')));
    QCOMPARE(card.rawBlock(0, 0), before);
    // The same key may write the next block, so the refusal above concerns block 0 itself, not the
    // sector's access conditions.
    QVERIFY(card.writeBlock(0, 1, QByteArray(16, '\x55')));
}

void TestSimCard::invalidAccessBytesMakeSectorUnusable()
{
    SimCard card = SimCard::blank(QByteArray::fromHex("01020304"));
    QVERIFY(card.authenticate(2, MifareKey::A, kTransport));
    // Writing broken access bytes is allowed, as on a real card, and bricks the sector.
    QVERIFY(card.writeBlock(2, 3, kTransport + QByteArray::fromHex("FF078169") + kTransport));
    // The new access bytes apply at once, within the running session. After that even the correct
    // key is refused, while sector 3 still works.
    QVERIFY(!card.readBlock(2, 0, nullptr));
    QVERIFY(!card.authenticate(2, MifareKey::A, kTransport));
    QVERIFY(card.authenticate(3, MifareKey::A, kTransport));
}

void TestSimCard::dumpRoundTrip()
{
    QByteArray dump(SimCard::kDumpSize, '\0');
    for (char &byte : dump)
        byte = char(QRandomGenerator::global()->bounded(256));
    SimCard card;
    // Random content rarely has a matching BCC or valid access bytes, so loading must accept any
    // bytes of the right length and keep them unaltered.
    QVERIFY(SimCard::fromDump(dump, &card));
    QCOMPARE(card.dump(), dump);
    QCOMPARE(card.serial(), dump.left(4));
}

void TestSimCard::dumpOfWrongSizeRefused()
{
    SimCard card = SimCard::blank(QByteArray::fromHex("01020304"));
    // One byte below and one above the 1024-byte size. A refused dump must leave the target card
    // as it was, which the serial check confirms.
    QVERIFY(!SimCard::fromDump(QByteArray(1023, '\0'), &card));
    QVERIFY(!SimCard::fromDump(QByteArray(1025, '\0'), &card));
    QCOMPARE(card.serial(), QByteArray::fromHex("01020304"));
}

// Supplies a main() that runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestSimCard)
#include "tst_simcard.moc"
