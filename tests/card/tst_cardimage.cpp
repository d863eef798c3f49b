/*
 * Builds 192-byte card images through the CardImage setters and checks the raw bytes as well as
 * the values read back. An image is three sectors of four 16-byte blocks, so a block starts at
 * (sector * 4 + block) * 16. Fields in the first two blocks of the purse sector share a checksum
 * in byte 15, which a field setter must refresh but a raw block write must leave as given. Several
 * tests start from the same issued wallet and compare a changed copy with it byte by byte, which
 * exposes writes that stray into neighbouring fields.
 */
#include "cardimage.h"
#include "fieldcodecs.h"
#include "stationtime.h"

#include <QtTest>

#include <ctime>

namespace {

QByteArray hex(const char *text)
{
    // fromHex skips characters that are not hex digits, so a mistyped literal gives a shorter
    // array instead of an error.
    return QByteArray::fromHex(text);
}

// A wallet card as the issue operation fills it.
CardImage issuedWallet()
{
    CardImage image;
    image.setCardPassword(QStringLiteral("123456"));
    image.setHolderName(QStringLiteral("张三"));
    image.setOperatorCode("OP01");
    image.setPhone(QStringLiteral("13800138000"));
    image.setIdMarker(1);
    image.setIdNumber(QStringLiteral("110105194912310021"));
    image.setCardStatus(StatusNormal);
    // Amounts are counted in hundredths: 100000 is displayed as 1000.00.
    image.setBalance(100000);
    image.setCardType(WalletCard);
    image.setCardNumber(QStringLiteral("1234"));
    // Called without an argument, this stores CardImage::kFixedTime; the read-back test relies on
    // that.
    image.setFixedTime();
    image.setUsePassword(true);
    return image;
}

// Byte positions where two images differ.
QList<int> differences(const CardImage &a, const CardImage &b)
{
    QList<int> positions;
    const QByteArray x = a.toBytes();
    const QByteArray y = b.toBytes();
    // Only the size of the first image bounds the loop. That holds because toBytes() returns
    // CardImage::kSize bytes whatever the image was built from.
    for (int i = 0; i < x.size(); ++i) {
        if (x.at(i) != y.at(i))
            positions.append(i);
    }
    return positions;
}

// Recomputes the sum over each checksummed purse block and compares it with the byte stored there.
// Purse block 2 and the trailer are left out, since only blocks 0 and 1 carry a checksum that the
// setters maintain.
bool checksumsConsistent(const CardImage &image)
{
    for (int block : {0, 1}) {
        if (image.purseChecksum(block) != blockChecksum(image.block(CardImage::PurseSector, block)))
            return false;
    }
    return true;
}

// A sector takes 4 * 16 = 64 bytes, so the purse sector starts at 128 and its second block at 144.
// These are written out rather than taken from CardImage::offset(), which keeps the expected
// positions independent of the class under test.
constexpr int kPurse0 = 2 * 64;
constexpr int kPurse1 = 2 * 64 + 16;

// Names one setter per data row, so that a single test body can cover them. A new purse setter
// needs a value here, a case in applySetter() and a row giving the block it writes to.
enum PurseSetter
{
    SetStatus,
    SetPile,
    SetBalance,
    SetChargeTime,
    SetType,
    SetNumber,
    SetNumberBytes,
    SetFixedTime,
    SetUsePassword
};

// Calls the chosen setter with a value that differs from the one in issuedWallet(). That
// difference matters: the calling test requires at least one changed byte, so repeating the issued
// value, such as StatusNormal, would make its row fail.
void applySetter(CardImage &image, PurseSetter setter)
{
    switch (setter) {
    case SetStatus:
        image.setCardStatus(StatusLocked);
        break;
    case SetPile:
        image.setLastPileNumber(QStringLiteral("440300001234"));
        break;
    case SetBalance:
        image.setBalance(123456789);
        break;
    case SetChargeTime:
        image.setLastChargeTime(1565000000);
        break;
    case SetType:
        image.setCardType(ManagerCard);
        break;
    case SetNumber:
        image.setCardNumber(QStringLiteral("fedcba9876543210"));
        break;
    case SetNumberBytes:
        image.setCardNumberBytes(hex("0102030405060708"));
        break;
    case SetFixedTime:
        image.setFixedTime(0x01020304);
        break;
    case SetUsePassword:
        image.setUsePassword(false);
        break;
    }
}

} // namespace

// Lets QTest carry the enum in a data column. The macro specialises a Qt template, so it has to
// stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(PurseSetter)

class TestCardImage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() before the other slots, then the tests in order of declaration.
    // A slot ending in _data is not a test itself but supplies the rows for the slot of the same
    // name without the suffix.
    void initTestCase();
    void blockAddressing_data();
    void blockAddressing();
    void outOfRangeBlockIsRefused();
    void fromBytesKeepsExactly192Bytes_data();
    void fromBytesKeepsExactly192Bytes();
    void dataBlocksAreTheSevenWrittenBack();
    void issuedCardLayout();
    void issuedCardFieldsReadBack();
    void sixteenByteNameDoesNotSpillIntoOperatorCode();
    void longNameIsCutBetweenCharacters_data();
    void longNameIsCutBetweenCharacters();
    void operatorCodeComparison_data();
    void operatorCodeComparison();
    void tooLongDigitsAreRefused_data();
    void tooLongDigitsAreRefused();
    void unlockChangesOnlyStatusAndChecksum_data();
    void unlockChangesOnlyStatusAndChecksum();
    void purseSettersRecomputeChecksum_data();
    void purseSettersRecomputeChecksum();
    void rawBlockKeepsStoredChecksum();
    void displayTexts_data();
    void displayTexts();
    void blankCardShowsEmptyFields();
    void pileFieldsDisplay();
    void shorterPasswordLeavesNoTrace();
    void clearZeroesEverything();
};

void TestCardImage::initTestCase()
{
    // Charge times are shown as local time, so the zone must be set before a test compares such a
    // text.
    useStationTimeZone();
}

void TestCardImage::blockAddressing_data()
{
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("offset");

    QTest::newRow("password sector block 0") << 0 << 0 << 0;
    QTest::newRow("password sector block 1") << 0 << 1 << 16;
    QTest::newRow("holder sector block 2") << 1 << 2 << 96;
    QTest::newRow("purse sector block 0") << 2 << 0 << 128;
    QTest::newRow("last trailer") << 2 << 3 << 176;
}

void TestCardImage::blockAddressing()
{
    QFETCH(int, sector);
    QFETCH(int, block);
    QFETCH(int, offset);

    QCOMPARE(CardImage::offset(sector, block), offset);

    const QByteArray pattern = hex("00112233445566778899aabbccddeeff");
    CardImage image;
    QVERIFY(image.setBlock(sector, block, pattern));
    QCOMPARE(image.block(sector, block), pattern);
    QCOMPARE(image.toBytes().mid(offset, 16), pattern);
    // The pattern holds a single zero byte, its first, so 15 bytes are non-zero. Finding kSize -
    // 15 zeros shows that nothing was written outside the addressed block.
    QCOMPARE(image.toBytes().count('\0'), CardImage::kSize - 15);

    // The overload taking a raw pointer is checked with different bytes, F0 to FF, so contents
    // left over from the first write cannot pass.
    quint8 raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = quint8(0xF0 + i);
    QVERIFY(image.setBlock(sector, block, raw));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.blockData(sector, block)), 16),
             QByteArray(reinterpret_cast<const char *>(raw), 16));
}

void TestCardImage::outOfRangeBlockIsRefused()
{
    CardImage image;
    const QByteArray before = image.toBytes();
    QVERIFY(!image.setBlock(3, 0, QByteArray(16, '\x55')));
    // Sector and block must be checked separately. Block 4 of sector 0 would work out at offset
    // 64, which lies inside the image but is really block 0 of sector 1, so a check of the final
    // offset alone would let it overwrite the holder name.
    QVERIFY(!image.setBlock(0, 4, QByteArray(16, '\x55')));
    QVERIFY(!image.setBlock(-1, 0, QByteArray(16, '\x55')));
    QCOMPARE(image.toBytes(), before);
    QVERIFY(image.block(0, 4).isEmpty());
    QVERIFY(image.blockData(3, 0) == nullptr);
    QCOMPARE(CardImage::offset(0, -1), -1);
}

void TestCardImage::fromBytesKeepsExactly192Bytes_data()
{
    QTest::addColumn<int>("inputSize");
    QTest::newRow("exact") << 192;
    QTest::newRow("short input is zero-filled") << 100;
    QTest::newRow("long input is cut") << 300;
}

void TestCardImage::fromBytesKeepsExactly192Bytes()
{
    QFETCH(int, inputSize);
    QByteArray input(inputSize, '\0');
    // Counting from 1 keeps the first 192 bytes non-zero (1 to 192), so copied bytes can be told
    // from zero filling. With 100 input bytes, the remaining 92 must be zero.
    for (int i = 0; i < inputSize; ++i)
        input[i] = char(i + 1);

    const QByteArray bytes = CardImage::fromBytes(input).toBytes();
    QCOMPARE(bytes.size(), CardImage::kSize);
    const int kept = qMin(inputSize, CardImage::kSize);
    QCOMPARE(bytes.left(kept), input.left(kept));
    QCOMPARE(bytes.mid(kept), QByteArray(CardImage::kSize - kept, '\0'));
}

void TestCardImage::dataBlocksAreTheSevenWrittenBack()
{
    QList<QPair<int, int>> dataBlocks;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kBlocksPerSector; ++block) {
            if (CardImage::isDataBlock(sector, block))
                dataBlocks.append({sector, block});
        }
    }
    // Of the twelve blocks, the three trailers and blocks 0 and 2 of sector 0 are left out. The
    // order counts too, because the lists are compared element by element.
    const QList<QPair<int, int>> expected = {{0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    QCOMPARE(dataBlocks, expected);

    // The table that walkers use must name the same blocks in the same order.
    QList<QPair<int, int>> table;
    for (const CardImage::BlockAddress &address : CardImage::kDataBlocks)
        table.append({address.sectorIndex, address.block});
    QCOMPARE(table, expected);
    QCOMPARE(CardImage::kDataBlockCount, expected.size());
}

// Expected bytes worked out by hand from the block table.
void TestCardImage::issuedCardLayout()
{
    const CardImage image = issuedWallet();
    QCOMPARE(image.block(0, 0).toHex(), QByteArray(32, '0'));
    QCOMPARE(image.block(0, 1).toHex(), QByteArray("31323334353600000000000000000000"));
    // Two characters take two GBK bytes each, and the rest of the 16-byte field is zero.
    QCOMPARE(image.block(1, 0).toHex(), QByteArray("d5c5c8fd000000000000000000000000"));
    // The operator code fills bytes 0 to 9, padded with zeros at the end. The phone follows in
    // bytes 10 to 15 as packed digits, padded at the front: 11 digits become 013800138000.
    QCOMPARE(image.block(1, 1).toHex(), QByteArray("4f503031000000000000013800138000"));
    // Byte 0 is the marker. The other 15 bytes hold 30 packed digits, so the 18-digit number is
    // preceded by twelve zeros.
    QCOMPARE(image.block(1, 2).toHex(), QByteArray("01000000000000110105194912310021"));
    // Status is byte 0, the pile number bytes 1 to 6, the balance bytes 7 to 10 and the charge
    // time bytes 11 to 14. The balance is little-endian: 100000 is 0x000186A0, stored as a0 86 01
    // 00. The checksum is a0 + 86 + 01 = 0x127, cut to 27.
    QCOMPARE(image.block(2, 0).toHex(), QByteArray("00000000000000a08601000000000027"));
    // Type is byte 0, the card number bytes 1 to 8, the fixed time bytes 10 to 13 in little-endian
    // order and the password flag byte 14. Summing 11 + 12 + 34 + d2 + 98 + 94 + 01 gives 0x256,
    // so byte 15 is 56.
    QCOMPARE(image.block(2, 1).toHex(), QByteArray("1100000000000012340000d298940156"));
    for (int sector = 0; sector < 3; ++sector)
        QCOMPARE(image.block(sector, 3).toHex(), QByteArray(32, '0'));
}

void TestCardImage::issuedCardFieldsReadBack()
{
    // Going through raw bytes proves that the fields live in the 192 bytes and not in some extra
    // state of the object.
    const CardImage image = CardImage::fromBytes(issuedWallet().toBytes());
    QCOMPARE(image.cardPassword(), QStringLiteral("123456"));
    QCOMPARE(image.holderName(), QStringLiteral("张三"));
    QCOMPARE(image.operatorCode(), QByteArray("OP01"));
    QCOMPARE(image.phone(), QStringLiteral("13800138000"));
    QCOMPARE(int(image.idMarker()), 1);
    QCOMPARE(image.idNumber(), QStringLiteral("110105194912310021"));
    QCOMPARE(int(image.cardStatus()), int(StatusNormal));
    QCOMPARE(image.balance(), quint32(100000));
    QCOMPARE(int(image.cardType()), int(WalletCard));
    QCOMPARE(image.cardNumber(), QStringLiteral("1234"));
    QCOMPARE(image.cardNumberBytes().toHex(), QByteArray("0000000000001234"));
    QCOMPARE(image.fixedTime(), CardImage::kFixedTime);
    QVERIFY(image.usePassword());
    QVERIFY(checksumsConsistent(image));
}

// Eight characters fill the name field with 16 GBK bytes and leave no room for a terminating zero.
// Reading must therefore stop at the field's length, or the operator code at the start of the next
// block would be appended to the name. The code is set first so that an overlong name write would
// damage it.
void TestCardImage::sixteenByteNameDoesNotSpillIntoOperatorCode()
{
    const QString name = QStringLiteral("欧阳司马诸葛上官");
    CardImage image;
    image.setOperatorCode("ABCDEFGHIJ");
    QVERIFY(image.setHolderName(name));

    QCOMPARE(image.holderNameBytes().size(), 16);
    QVERIFY(!image.holderNameBytes().contains('\0'));
    QCOMPARE(image.holderName(), name);
    QCOMPARE(image.operatorCode(), QByteArray("ABCDEFGHIJ"));
}

void TestCardImage::longNameIsCutBetweenCharacters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("storedBytes");

    QTest::newRow("nine Chinese characters")
        << QStringLiteral("欧阳司马诸葛上官云") << false << QStringLiteral("欧阳司马诸葛上官") << 16;
    // One letter and eight characters make 17 bytes. Cutting at 16 would leave half of the last
    // character, so the cut falls back to 15 and the sixteenth byte is zero.
    QTest::newRow("odd byte would split a character")
        << QStringLiteral("a欧阳司马诸葛上官") << false << QStringLiteral("a欧阳司马诸葛上") << 15;
    QTest::newRow("sixteen ASCII letters")
        << QStringLiteral("abcdefghijklmnop") << true << QStringLiteral("abcdefghijklmnop") << 16;
    QTest::newRow("empty") << QString() << true << QString() << 0;
}

void TestCardImage::longNameIsCutBetweenCharacters()
{
    QFETCH(QString, name);
    QFETCH(bool, fits);
    QFETCH(QString, stored);
    QFETCH(int, storedBytes);

    CardImage image;
    // Filling the field with non-zero bytes first shows that the setter clears what the new name
    // does not cover, even for an empty name.
    image.setBlock(CardImage::HolderSector, 0, QByteArray(16, '\x7f'));
    QCOMPARE(CardImage::holderNameFits(name), fits);
    // A false result does not mean that nothing was stored: the shortened name is written anyway.
    // The packed digit setters differ, as they leave the image unchanged when they refuse.
    QCOMPARE(image.setHolderName(name), fits);
    QCOMPARE(image.holderName(), stored);
    QCOMPARE(image.holderNameBytes().mid(storedBytes), QByteArray(16 - storedBytes, '\0'));
}

void TestCardImage::operatorCodeComparison_data()
{
    QTest::addColumn<QByteArray>("cardCode");
    QTest::addColumn<QByteArray>("operatorId");
    QTest::addColumn<bool>("matches");

    // A ten-character code has no terminator, and the packed phone follows directly with byte 01.
    // The comparison must stop after ten bytes.
    QTest::newRow("ten characters with a phone behind")
        << QByteArray("0123456789") << QByteArray("0123456789") << true;
    // The explicit length keeps the trailing zeros, which a plain literal would lose. They count
    // as padding, so this id equals the four-character code.
    QTest::newRow("zero-terminated station id")
        << QByteArray("OP01") << QByteArray("OP01\0\0\0\0\0\0\0", 11) << true;
    QTest::newRow("different code") << QByteArray("OP01") << QByteArray("OP02") << false;
    QTest::newRow("prefix is not enough") << QByteArray("OP01") << QByteArray("OP0") << false;
    QTest::newRow("longer id compares its first ten")
        << QByteArray("0123456789") << QByteArray("0123456789AB") << true;
}

void TestCardImage::operatorCodeComparison()
{
    QFETCH(QByteArray, cardCode);
    QFETCH(QByteArray, operatorId);
    QFETCH(bool, matches);

    CardImage image;
    image.setOperatorCode(cardCode);
    image.setPhone(QStringLiteral("13800138000"));
    QVERIFY(image.hasOperatorCode());
    QCOMPARE(image.operatorCodeMatches(operatorId), matches);
}

void TestCardImage::tooLongDigitsAreRefused_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("text");
    // Each text is one digit over its field: two digits per byte give 12 for phone and pile
    // number, 16 for the card number and 30 for the ID number.
    QTest::newRow("phone of 13 digits") << 0 << "1380013800012";
    QTest::newRow("card number of 17 digits") << 1 << "12345678901234567";
    QTest::newRow("ID number of 31 digits") << 2 << QString(31, QLatin1Char('9'));
    QTest::newRow("pile number of 13 digits") << 3 << "4403000012345";
}

void TestCardImage::tooLongDigitsAreRefused()
{
    QFETCH(int, field);
    QFETCH(QString, text);

    const CardImage before = issuedWallet();
    CardImage image = before;
    // Starting from true makes a row with an unhandled field number fail instead of passing
    // unnoticed.
    bool stored = true;
    switch (field) {
    case 0:
        stored = image.setPhone(text);
        break;
    case 1:
        stored = image.setCardNumber(text);
        break;
    case 2:
        stored = image.setIdNumber(text);
        break;
    case 3:
        stored = image.setLastPileNumber(text);
        break;
    }
    QVERIFY(!stored);
    QCOMPARE(image.toBytes().toHex(), before.toBytes().toHex());
}

void TestCardImage::unlockChangesOnlyStatusAndChecksum_data()
{
    QTest::addColumn<quint32>("balance");
    QTest::addColumn<int>("checksumBefore");

    QTest::newRow("plain") << quint32(100000) << 0x28;                   // 01 + a0 86 01
    // The sum is 0x100, stored as 00. Unlocking takes 1 away and must give FF, so the expected
    // value below is masked to one byte.
    QTest::newRow("checksum wraps below zero") << quint32(0xFF) << 0x00; // 01 + ff
}

void TestCardImage::unlockChangesOnlyStatusAndChecksum()
{
    QFETCH(quint32, balance);
    QFETCH(int, checksumBefore);

    CardImage locked = issuedWallet();
    locked.setBalance(balance);
    locked.setCardStatus(StatusLocked);
    QCOMPARE(int(locked.purseChecksum(0)), checksumBefore);

    CardImage unlocked = locked;
    unlocked.setCardStatus(StatusNormal);

    // Exactly two positions may differ: the status at 128 and the checksum at 143. Balance, pile
    // number and charge time have to survive an unlock.
    QCOMPARE(differences(locked, unlocked), (QList<int>{kPurse0, kPurse0 + 15}));
    QCOMPARE(int(unlocked.purseChecksum(0)), (checksumBefore - 1) & 0xFF);
}

void TestCardImage::purseSettersRecomputeChecksum_data()
{
    QTest::addColumn<PurseSetter>("setter");
    QTest::addColumn<int>("block");

    QTest::newRow("status") << SetStatus << 0;
    QTest::newRow("pile number") << SetPile << 0;
    QTest::newRow("balance") << SetBalance << 0;
    QTest::newRow("charge time") << SetChargeTime << 0;
    QTest::newRow("card type") << SetType << 1;
    QTest::newRow("card number") << SetNumber << 1;
    QTest::newRow("card number bytes") << SetNumberBytes << 1;
    QTest::newRow("fixed time") << SetFixedTime << 1;
    QTest::newRow("use password") << SetUsePassword << 1;
}

void TestCardImage::purseSettersRecomputeChecksum()
{
    QFETCH(PurseSetter, setter);
    QFETCH(int, block);

    const CardImage before = issuedWallet();
    CardImage after = before;
    applySetter(after, setter);

    QVERIFY(checksumsConsistent(after));
    const int first = block == 0 ? kPurse0 : kPurse1;
    const QList<int> changed = differences(before, after);
    // An unchanged image would satisfy both the checksum test and the loop below, so a setter that
    // did nothing has to be caught here.
    QVERIFY(!changed.isEmpty());
    for (int position : changed)
        QVERIFY2(position >= first && position < first + 16, qPrintable(QString::number(position)));
}

void TestCardImage::rawBlockKeepsStoredChecksum()
{
    CardImage image;
    // Byte 7 is the low byte of the balance, giving 10, while the last byte is deliberately not
    // the sum. The mismatch must stay visible until updateChecksums() replaces 99 with 0a.
    image.setBlock(CardImage::PurseSector, 0, hex("000000000000000a0000000000000099"));
    QCOMPARE(int(image.purseChecksum(0)), 0x99);
    QCOMPARE(image.balance(), quint32(10));

    image.updateChecksums();
    QCOMPARE(int(image.purseChecksum(0)), 0x0a);
    QCOMPARE(int(image.purseChecksum(1)), 0);
}

void TestCardImage::displayTexts_data()
{
    QTest::addColumn<quint32>("balance");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("balanceText");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("typeText");

    QTest::newRow("1000.00 normal wallet") << quint32(100000) << 0 << 0x11 << "1000.00"
                                           << "正常"
                                           << "钱包卡";
    QTest::newRow("0.05 locked auth card") << quint32(5) << 1 << 0x12 << "0.05"
                                           << "锁定"
                                           << "鉴权卡";
    QTest::newRow("0.00 frozen manager card") << quint32(0) << 2 << 0x13 << "0.00"
                                              << "冻结"
                                              << "管理卡";
    // 4294967295 hundredths does not fit a signed 32-bit integer, so a signed conversion on the
    // way to the text would show here. Codes without a name give an empty text rather than an
    // error.
    QTest::newRow("largest balance, unknown codes") << quint32(0xFFFFFFFF) << 3 << 0x14 << "42949672.95"
                                                    << ""
                                                    << "";
}

void TestCardImage::displayTexts()
{
    QFETCH(quint32, balance);
    QFETCH(int, status);
    QFETCH(int, type);
    QFETCH(QString, balanceText);
    QFETCH(QString, statusText);
    QFETCH(QString, typeText);

    CardImage image;
    image.setBalance(balance);
    image.setCardStatus(quint8(status));
    image.setCardType(quint8(type));
    QCOMPARE(image.balanceText(), balanceText);
    QCOMPARE(image.statusText(), statusText);
    QCOMPARE(image.cardTypeText(), typeText);
    // The free functions must agree with the members, since both give the text for the same code.
    QCOMPARE(cardStatusText(status), statusText);
    QCOMPARE(cardTypeName(type), typeText);
}

void TestCardImage::blankCardShowsEmptyFields()
{
    const CardImage image;
    QCOMPARE(image.phone(), QString());
    QCOMPARE(image.cardNumber(), QString());
    QCOMPARE(image.idNumber(), QString());
    QCOMPARE(image.holderName(), QString());
    QCOMPARE(image.cardPassword(), QString());
    QCOMPARE(image.lastPileNumber(), QString());
    QVERIFY(!image.hasLastPileNumber());
    // A charge time of zero means there is none to show. formatCardTime(0) itself would return
    // "1970/1/1 08:00", so the image has to treat zero separately.
    QCOMPARE(image.lastChargeTimeText(), QString());
    QVERIFY(!image.hasOperatorCode());
    QVERIFY(!image.usePassword());
}

void TestCardImage::pileFieldsDisplay()
{
    CardImage image;
    QVERIFY(image.setLastPileNumber(QStringLiteral("000000000100")));
    image.setLastChargeTime(1565000000);
    QVERIFY(image.hasLastPileNumber());
    // Leading zeros belong to the packed form only and are dropped for display; the stored bytes
    // below keep all twelve digits.
    QCOMPARE(image.lastPileNumber(), QStringLiteral("100"));
    QCOMPARE(image.lastChargeTimeText(), QStringLiteral("2019/8/5 18:13"));
    // 1565000000 is 0x5D480140, stored low byte first as 40 01 48 5d. With the 01 from the pile
    // number the sum is 01 + 40 + 01 + 48 + 5d = e7.
    QCOMPARE(image.block(CardImage::PurseSector, 0).toHex(), QByteArray("00000000000100000000004001485de7"));
}

void TestCardImage::shorterPasswordLeavesNoTrace()
{
    CardImage image;
    image.setCardPassword(QStringLiteral("987654"));
    // Writing only the two new characters would leave "7654" behind them, and the password would
    // read back as "127654".
    image.setCardPassword(QStringLiteral("12"));
    QCOMPARE(image.cardPasswordBytes(), QByteArray("12") + QByteArray(14, '\0'));
    QCOMPARE(image.cardPassword(), QStringLiteral("12"));

    image.setCardPassword(QString());
    QCOMPARE(image.cardPasswordBytes(), QByteArray(16, '\0'));
}

void TestCardImage::clearZeroesEverything()
{
    CardImage image = issuedWallet();
    // A trailer is not one of the data blocks, so filling it proves that clear() covers the whole
    // image and not just the blocks that get written back.
    image.setBlock(CardImage::PurseSector, 3, QByteArray(16, '\xFF'));
    image.clear();
    QCOMPARE(image, CardImage());
    QCOMPARE(image.toBytes(), QByteArray(CardImage::kSize, '\0'));
}

// Supplies main() with a core application and no GUI, so no display is needed. The moc include
// must follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCardImage)
#include "tst_cardimage.moc"
