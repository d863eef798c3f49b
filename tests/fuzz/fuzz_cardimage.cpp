// Arbitrary 192-byte card images through every field getter and text form, then setter round trips.
// Input: the image, then optional bytes used as texts for the setters.

#include "cardimage.h"
#include "fieldcodecs.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QVector>

#include <cstddef>
#include <cstdint>

namespace {

// Byte range of one field within the image, as the card layout places it.
struct Field
{
    // A field must lie inside one 16-byte block, since first and count are measured from the start
    // of that block. The range in the image is [begin, begin + count).
    int sector;
    int block;
    int first;
    int count;
    int begin() const { return CardImage::offset(sector, block) + first; }
    int end() const { return begin() + count; }
};

// These ranges are kept apart from the getters and setters so that the checks can compare both
// against raw bytes. Purse block 0 is covered completely: 1 + 6 + 4 + 4 bytes, then the checksum
// at byte 15. Byte 9 of purse block 1 and byte 0 of the identity number's block belong to no range
// here, so a setter that touches them fails checkOnlyChanged.
constexpr Field kPassword{CardImage::PasswordSector, 1, 0, 16};
constexpr Field kName{CardImage::HolderSector, 0, 0, 16};
constexpr Field kOperator{CardImage::HolderSector, 1, 0, 10};
constexpr Field kPhone{CardImage::HolderSector, 1, 10, 6};
constexpr Field kIdNumber{CardImage::HolderSector, 2, 1, 15};
constexpr Field kStatus{CardImage::PurseSector, 0, 0, 1};
constexpr Field kPile{CardImage::PurseSector, 0, 1, 6};
constexpr Field kBalance{CardImage::PurseSector, 0, 7, 4};
constexpr Field kChargeTime{CardImage::PurseSector, 0, 11, 4};
constexpr Field kChecksum0{CardImage::PurseSector, 0, 15, 1};
constexpr Field kType{CardImage::PurseSector, 1, 0, 1};
constexpr Field kCardNumber{CardImage::PurseSector, 1, 1, 8};
constexpr Field kFixedTime{CardImage::PurseSector, 1, 10, 4};
constexpr Field kUsePassword{CardImage::PurseSector, 1, 14, 1};
constexpr Field kChecksum1{CardImage::PurseSector, 1, 15, 1};

// Reads through toBytes() and not through a getter, so a getter can be compared with what the
// image really holds.
QByteArray fieldBytes(const CardImage &image, const Field &field)
{
    return image.toBytes().mid(field.begin(), field.count);
}

// The text part of a zero-padded field: "AB\0C" gives "AB", a leading zero gives nothing, and a
// field without any zero is text over its full width.
QByteArray upToZero(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

// Every byte outside the given fields is as before.
void checkOnlyChanged(const CardImage &before, const CardImage &after, const QVector<Field> &fields)
{
    // The allowed ranges are blanked to zero in copies of both images, so one comparison covers
    // every remaining byte. With an empty list the two images must be identical.
    QByteArray a = before.toBytes();
    QByteArray b = after.toBytes();
    FUZZ_CHECK(b.size() == CardImage::kSize);
    for (const Field &field : fields) {
        a.replace(field.begin(), field.count, QByteArray(field.count, '\0'));
        b.replace(field.begin(), field.count, QByteArray(field.count, '\0'));
    }
    FUZZ_CHECK(a == b);
}

// Holds only after updateChecksums(), because an arbitrary image carries arbitrary checksum bytes.
// Compares the stored byte of both purse blocks with one computed afresh from the block.
void checkChecksums(const CardImage &image)
{
    for (int block : {0, 1})
        FUZZ_CHECK(image.purseChecksum(block) == blockChecksum(image.block(CardImage::PurseSector, block)));
}

// A setter that touches a purse block leaves that block's checksum right.
void checkMovedChecksums(const CardImage &image, const QVector<Field> &moved)
{
    for (const Field &field : moved) {
        // A checksum entry is recognised by its place, byte 15 of a purse block; other entries are
        // passed over. A list without one, as for the phone, therefore checks nothing here.
        if (field.sector == CardImage::PurseSector && field.first == 15)
            FUZZ_CHECK(image.purseChecksum(field.block) ==
                       blockChecksum(image.block(CardImage::PurseSector, field.block)));
    }
}

// Display form of packed digits: lower-case hex without leading zeros, at most two digits a byte.
void checkDigitsText(const QString &text, const QByteArray &bytes)
{
    // Static, so the pattern is compiled once and not at every input. The optional group lets an
    // all-zero field show as empty text.
    static const QRegularExpression form(QStringLiteral("^([1-9a-f][0-9a-f]*)?$"));
    FUZZ_CHECK(form.match(text).hasMatch());
    FUZZ_CHECK(text.size() <= 2 * bytes.size());
    // Padding back to full width must give the raw hex, which proves that only leading zeros were
    // dropped. Bytes 00 13 80 show as "1380", and padded to 6 digits that is "001380" again.
    FUZZ_CHECK(padZeros(text, 2 * bytes.size()) == QString::fromLatin1(bytes.toHex()));
}

// Compares each getter with a value worked out from the raw bytes. It needs no valid content, so
// it also serves for images that a setter has just changed.
void checkGetters(const CardImage &image)
{
    const QByteArray bytes = image.toBytes();
    FUZZ_CHECK(bytes.size() == CardImage::kSize);
    FUZZ_CHECK(CardImage::fromBytes(bytes) == image);

    // Both loops run from -1 to one past the last index, so each edge is tried from outside too.
    // There offset() must be negative, block() empty and blockData() null; callers can rely on any
    // of the three as the range test.
    for (int sector = -1; sector <= CardImage::kSectorCount; ++sector) {
        for (int block = -1; block <= CardImage::kBlocksPerSector; ++block) {
            const int pos = CardImage::offset(sector, block);
            const bool inside = sector >= 0 && sector < CardImage::kSectorCount && block >= 0 &&
                                block < CardImage::kBlocksPerSector;
            FUZZ_CHECK((pos >= 0) == inside);
            FUZZ_CHECK(image.block(sector, block) == (inside ? bytes.mid(pos, 16) : QByteArray()));
            FUZZ_CHECK((image.blockData(sector, block) != nullptr) == inside);
        }
    }

    const QString password = image.cardPassword();
    // The text form stops at the first zero and maps each byte to one Latin-1 character, while the
    // bytes form below returns all 16 bytes, including what follows a zero.
    FUZZ_CHECK(password == QString::fromLatin1(upToZero(fieldBytes(image, kPassword))));
    FUZZ_CHECK(image.cardPasswordBytes() == fieldBytes(image, kPassword));

    const QString name = image.holderName();
    FUZZ_CHECK(!name.contains(QChar(0)));
    // All 16 bytes go to fromGbk here, so together with the check above this requires the
    // conversion itself to stop at a zero byte.
    FUZZ_CHECK(name == fromGbk(fieldBytes(image, kName)));
    FUZZ_CHECK(image.holderNameBytes() == fieldBytes(image, kName));

    const QByteArray code = image.operatorCode();
    FUZZ_CHECK(code == upToZero(fieldBytes(image, kOperator)));
    FUZZ_CHECK(image.hasOperatorCode() == !code.isEmpty());
    // The station's operator code is an 11-byte field ending in zero.
    QByteArray operatorId = code;
    // The code has at most 10 bytes, so at least one zero is always appended. A 4-byte code gets
    // 7.
    operatorId.append(11 - operatorId.size(), '\0');
    FUZZ_CHECK(image.operatorCodeMatches(operatorId));
    if (!code.isEmpty()) {
        QByteArray other = operatorId;
        // Picks a first byte that surely differs: 0x7F, or 0x41 when the code already starts with
        // 0x7F. A card with a code must then match neither this one nor an all-zero one.
        other[0] = char(quint8(other.at(0)) == 0x7F ? 0x41 : 0x7F);
        FUZZ_CHECK(!image.operatorCodeMatches(other));
        FUZZ_CHECK(!image.operatorCodeMatches(QByteArray(11, '\0')));
    }

    checkDigitsText(image.phone(), fieldBytes(image, kPhone));
    checkDigitsText(image.idNumber(), fieldBytes(image, kIdNumber));
    checkDigitsText(image.cardNumber(), fieldBytes(image, kCardNumber));
    checkDigitsText(image.lastPileNumber(), fieldBytes(image, kPile));
    // The pile number counts as present as soon as one of its six bytes is not zero.
    FUZZ_CHECK(image.hasLastPileNumber() == (fieldBytes(image, kPile).count('\0') != kPile.count));

    const quint32 balance = image.balance();
    // The balance is in hundredths, with the remainder padded to two digits: 1205 shows as "12.05"
    // and 7 as "0.07".
    FUZZ_CHECK(image.balanceText() ==
               QStringLiteral("%1.%2").arg(balance / 100).arg(balance % 100, 2, 10, QLatin1Char('0')));

    const quint32 chargeTime = image.lastChargeTime();
    const QString timeText = image.lastChargeTimeText();
    // Zero stands for no charge time and gives empty text, not the start of the epoch.
    if (chargeTime == 0) {
        FUZZ_CHECK(timeText.isEmpty());
    } else {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(chargeTime, Qt::LocalTime);
        FUZZ_CHECK(timeText == QStringLiteral("%1/%2/%3 %4")
                                   .arg(local.date().year())
                                   .arg(local.date().month())
                                   .arg(local.date().day())
                                   .arg(local.time().toString(QStringLiteral("hh:mm"))));
    }

    const int status = image.cardStatus();
    FUZZ_CHECK(status == quint8(fieldBytes(image, kStatus).at(0)));
    // Any of the 256 byte values can be in the image. Values past the last known status must give
    // empty text, and known ones must not; the card type below follows the same rule on both sides
    // of its range.
    FUZZ_CHECK(image.statusText().isEmpty() == (status > StatusFrozen));
    const int type = image.cardType();
    FUZZ_CHECK(image.cardTypeText().isEmpty() == (type < WalletCard || type > ManagerCard));

    FUZZ_CHECK(image.usePassword() == (fieldBytes(image, kUsePassword).at(0) != 0));
    (void)image.fixedTime();
    (void)image.idMarker();
    (void)image.purseChecksum(0);
    (void)image.purseChecksum(2);
}

// Writing back what a getter shows must restore the field byte for byte: packed digits carry any
// byte, and the checksum of a purse block is the only other byte allowed to move.
void checkWriteBack(const CardImage &image)
{
    // One write-back test: the field, a function that copies its value from the second image into
    // the first, and the ranges that may differ afterwards. The field itself is left out of moved
    // when it must come back exactly.
    struct Case
    {
        Field field;
        bool (*write)(CardImage &, const CardImage &);
        QVector<Field> moved;
    };
    // The lambdas capture nothing, which lets them convert to plain function pointers; that is why
    // the source image is passed as an argument.
    const Case cases[] = {
        {kPhone, [](CardImage &c, const CardImage &o) { return c.setPhone(o.phone()); }, {}},
        {kIdNumber, [](CardImage &c, const CardImage &o) { return c.setIdNumber(o.idNumber()); }, {}},
        {kCardNumber,
         [](CardImage &c, const CardImage &o) { return c.setCardNumber(o.cardNumber()); },
         {kChecksum1}},
        {kPile,
         [](CardImage &c, const CardImage &o) { return c.setLastPileNumber(o.lastPileNumber()); },
         {kChecksum0}},
        {kStatus,
         [](CardImage &c, const CardImage &o) {
             c.setCardStatus(o.cardStatus());
             return true;
         },
         {kChecksum0}},
        {kBalance,
         [](CardImage &c, const CardImage &o) {
             c.setBalance(o.balance());
             return true;
         },
         {kChecksum0}},
        {kChargeTime,
         [](CardImage &c, const CardImage &o) {
             c.setLastChargeTime(o.lastChargeTime());
             return true;
         },
         {kChecksum0}},
        {kType,
         [](CardImage &c, const CardImage &o) {
             c.setCardType(o.cardType());
             return true;
         },
         {kChecksum1}},
        {kFixedTime,
         [](CardImage &c, const CardImage &o) {
             c.setFixedTime(o.fixedTime());
             return true;
         },
         {kChecksum1}},
        {kUsePassword,
         [](CardImage &c, const CardImage &o) {
             c.setUsePassword(o.usePassword());
             return true;
         },
         {kUsePassword, kChecksum1}},
    };
    for (const Case &test : cases) {
        CardImage copy = image;
        FUZZ_CHECK(test.write(copy, image));
        // The copy may have started with a wrong checksum, so this shows that the setter
        // recomputed it even though the field's value did not change.
        checkMovedChecksums(copy, test.moved);
        checkOnlyChanged(image, copy, test.moved);
        // The flag is stored as 0 or 1, so only its truth survives.
        if (test.field.begin() == kUsePassword.begin())
            FUZZ_CHECK(copy.usePassword() == image.usePassword());
        else
            FUZZ_CHECK(fieldBytes(copy, test.field) == fieldBytes(image, test.field));
    }

    // Texts up to the first zero byte: written back they give that prefix and zero bytes after it.
    CardImage copy = image;
    copy.setCardPassword(image.cardPassword());
    QByteArray expected = upToZero(fieldBytes(image, kPassword));
    // The prefix never exceeds 16 bytes, so the count is never negative. Old bytes behind the
    // first zero are expected to be cleared, not kept.
    expected.append(kPassword.count - expected.size(), '\0');
    FUZZ_CHECK(copy.cardPasswordBytes() == expected);
    checkOnlyChanged(image, copy, {kPassword});

    copy = image;
    copy.setOperatorCode(image.operatorCode());
    FUZZ_CHECK(copy.operatorCode() == image.operatorCode());
    checkOnlyChanged(image, copy, {kOperator});

    // A name read from valid GBK bytes is stored again as the same bytes.
    const QString name = image.holderName();
    const QByteArray nameBytes = upToZero(fieldBytes(image, kName));
    // Bytes that are not valid GBK may decode to replacement characters and encode differently, so
    // only names that survive the conversion are held to an exact round trip.
    if (toGbk(name) == nameBytes) {
        copy = image;
        FUZZ_CHECK(copy.setHolderName(name));
        FUZZ_CHECK(copy.holderName() == name);
        FUZZ_CHECK(upToZero(fieldBytes(copy, kName)) == nameBytes);
        checkOnlyChanged(image, copy, {kName});
    }

    copy = image;
    copy.updateChecksums();
    checkChecksums(copy);
    checkOnlyChanged(image, copy, {kChecksum0, kChecksum1});

    // Out-of-range blocks are refused and change nothing.
    copy = image;
    FUZZ_CHECK(!copy.setBlock(CardImage::kSectorCount, 0, QByteArray(16, 'x')));
    FUZZ_CHECK(!copy.setBlock(0, CardImage::kBlocksPerSector, QByteArray(16, 'x')));
    FUZZ_CHECK(!copy.setBlock(-1, 0, QByteArray(16, 'x')));
    FUZZ_CHECK(copy == image);
}

// Hex digits taken from fuzz bytes, for the packed-digit setters.
QString digitsFrom(const QByteArray &bytes)
{
    // The alphabet has 22 characters, both cases of a to f included, so any byte gives a valid
    // digit: 0x41 is 65, and 65 % 22 = 21 picks 'F'.
    QString text;
    for (char byte : bytes)
        text.append(QLatin1Char("0123456789abcdefABCDEF"[quint8(byte) % 22]));
    return text;
}

void checkTextSetters(const CardImage &image, const QByteArray &tail)
{
    struct Case
    {
        Field field;
        int digits;
        bool (*set)(CardImage &, const QString &);
        QString (*get)(const CardImage &);
        QVector<Field> moved;
    };
    const Case cases[] = {
        {kPhone,
         CardImage::kPhoneDigits,
         [](CardImage &c, const QString &t) { return c.setPhone(t); },
         [](const CardImage &c) { return c.phone(); },
         {kPhone}},
        {kIdNumber,
         CardImage::kIdNumberDigits,
         [](CardImage &c, const QString &t) { return c.setIdNumber(t); },
         [](const CardImage &c) { return c.idNumber(); },
         {kIdNumber}},
        {kCardNumber,
         CardImage::kCardNumberDigits,
         [](CardImage &c, const QString &t) { return c.setCardNumber(t); },
         [](const CardImage &c) { return c.cardNumber(); },
         {kCardNumber, kChecksum1}},
        {kPile,
         CardImage::kPileNumberDigits,
         [](CardImage &c, const QString &t) { return c.setLastPileNumber(t); },
         [](const CardImage &c) { return c.lastPileNumber(); },
         {kPile, kChecksum0}},
    };
    // Two digits fill a byte, so the widest field here, 15 bytes, holds 30. Up to 40 digits thus
    // reach both the accepting and the refusing side of each setter.
    const QString digits = digitsFrom(tail.left(40));
    for (const Case &test : cases) {
        CardImage copy = image;
        const bool stored = test.set(copy, digits);
        FUZZ_CHECK(stored == (digits.size() <= test.digits));
        if (!stored) {
            // A refused text must leave the whole image alone, checksum included.
            FUZZ_CHECK(copy == image);
            continue;
        }
        // Case and leading zeros are lost in storage: "00A5" reads back as "a5". An empty text is
        // accepted and reads back empty.
        FUZZ_CHECK(test.get(copy) == stripLeadingZeros(digits.toLower()));
        checkOnlyChanged(image, copy, test.moved);
        checkMovedChecksums(copy, test.moved);
    }

    // Any text as holder name: at most 16 bytes, never a character cut in half.
    const QString name = QString::fromUtf8(tail);
    CardImage copy = image;
    const bool fits = copy.setHolderName(name);
    FUZZ_CHECK(fits == CardImage::holderNameFits(name));
    FUZZ_CHECK(fits == (toGbk(name).size() <= kName.count));
    // Checked whether or not the name fits, because a name that is too long is still stored, cut
    // short.
    checkOnlyChanged(image, copy, {kName});
    const QString stored = copy.holderName();
    // The comparison goes through GBK and back, since characters that GBK lacks are already
    // altered by the conversion. What is stored must be a prefix of that result.
    FUZZ_CHECK(fromGbk(toGbk(name)).startsWith(stored));
    if (fits)
        FUZZ_CHECK(upToZero(fieldBytes(copy, kName)) == upToZero(toGbk(name)));

    // Any bytes as password and operator code: cut to the field, zero-filled.
    copy = image;
    copy.setCardPasswordBytes(tail);
    QByteArray expected = tail.left(kPassword.count);
    expected.append(kPassword.count - expected.size(), '\0');
    FUZZ_CHECK(copy.cardPasswordBytes() == expected);
    checkOnlyChanged(image, copy, {kPassword});

    copy = image;
    copy.setOperatorCode(tail);
    FUZZ_CHECK(copy.operatorCode() == upToZero(tail.left(kOperator.count)));
    // The argument here has no closing zero and may carry bytes after an inner one, so the match
    // must accept both forms.
    FUZZ_CHECK(copy.operatorCodeMatches(tail.left(kOperator.count)));
    checkOnlyChanged(image, copy, {kOperator});

    if (tail.size() >= 4) {
        // Lowest byte first: 01 02 00 00 gives 513. The top byte is widened to quint32 before its
        // shift, as 0x80 << 24 would not fit an int.
        const quint32 value = quint8(tail.at(0)) | quint8(tail.at(1)) << 8 | quint8(tail.at(2)) << 16 |
                              quint32(quint8(tail.at(3))) << 24;
        copy = image;
        copy.setBalance(value);
        FUZZ_CHECK(copy.balance() == value);
        copy.setLastChargeTime(value);
        FUZZ_CHECK(copy.lastChargeTime() == value);
        checkOnlyChanged(image, copy, {kBalance, kChargeTime, kChecksum0});
        // Both setters write to purse block 0, so the checksum left by the second has to cover the
        // first one's bytes as well.
        FUZZ_CHECK(copy.purseChecksum(0) == blockChecksum(copy.block(CardImage::PurseSector, 0)));
        checkGetters(copy);
    }
}

} // namespace

// Runs once, before the first input. The zone has to be set before any local time is worked out.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The time text is local time: a fixed zone spares a look at /etc/localtime at every input.
    qputenv("TZ", "UTC");
    silenceDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // No copy is made, so input is valid only during this call. Nothing derived from it may be
    // kept for the next one.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const CardImage image = CardImage::fromBytes(input.left(CardImage::kSize));
    QByteArray padded = input.left(CardImage::kSize);
    // A short input is filled with zeros: 50 bytes get 142 more. This also detaches padded from
    // the fuzzer's buffer before it is written to.
    padded.append(CardImage::kSize - padded.size(), '\0');
    FUZZ_CHECK(image.toBytes() == padded);

    checkGetters(image);
    checkWriteBack(image);
    // For inputs of up to 192 bytes the tail is empty, so the setters are then tried with empty
    // texts.
    checkTextSetters(image, input.mid(CardImage::kSize));
    return 0;
}
