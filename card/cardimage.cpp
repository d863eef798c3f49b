/*
 * Keeps a card's sectors in one flat byte array of fixed length and gives typed access to the
 * fields at fixed positions in it. A field is addressed by sector index, block and byte; offset
 * turns the first two into an array position, and small helpers on top of it handle raw bytes,
 * little-endian numbers and packed digits. Nothing is cached, so getters decode the bytes afresh.
 * The field setters of the purse sector renew their block's checksum after writing, while
 * fromBytes, clear and setBlock leave checksum bytes as they were given, and updateChecksums
 * renews both on request.
 */
#include "cardimage.h"

#include "fieldcodecs.h"

#include <QtEndian>

namespace {

// Field positions: (sector index, block, first byte).
constexpr int kPasswordBlock = 1;
constexpr int kNameBlock = 0;
constexpr int kOperatorBlock = 1;
// Bytes 10 to 15, so the phone ends with the block. The setter writes half of kPhoneDigits bytes
// and the getter reads kPhoneSize, so the two constants must change together.
constexpr int kPhoneByte = 10;
constexpr int kPhoneSize = 6;
constexpr int kIdBlock = 2;
constexpr int kIdNumberByte = 1;
constexpr int kIdNumberSize = 15;
// This block is full: status at 0, pile number 1 to 6, balance 7 to 10, charge time 11 to 14,
// checksum 15. Widening one field would overwrite the next.
constexpr int kStatusBlock = 0;
constexpr int kPileByte = 1;
constexpr int kPileSize = 6;
constexpr int kBalanceByte = 7;
constexpr int kChargeTimeByte = 11;
// Here the type is at 0, the card number at 1 to 8, the fixed time at 10 to 13, the password flag
// at 14 and the checksum at 15. No field setter touches byte 9.
constexpr int kTypeBlock = 1;
constexpr int kCardNumberByte = 1;
constexpr int kCardNumberSize = 8;
constexpr int kFixedTimeByte = 10;
constexpr int kUsePasswordByte = 14;
constexpr int kChecksumByte = 15;

// Text that fills its whole field has no zero byte after it and is returned uncut.
QByteArray upToZero(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

} // namespace

QString cardTypeName(int cardType)
{
    switch (cardType) {
    case WalletCard:
        return QStringLiteral("钱包卡");
    case AuthCard:
        return QStringLiteral("鉴权卡");
    case ManagerCard:
        return QStringLiteral("管理卡");
    default:
        return QString();
    }
}

QString cardStatusText(int cardStatus)
{
    switch (cardStatus) {
    case StatusNormal:
        return QStringLiteral("正常");
    case StatusLocked:
        return QStringLiteral("锁定");
    case StatusFrozen:
        return QStringLiteral("冻结");
    default:
        return QString();
    }
}

CardImage::CardImage() : m_bytes(kSize, '\0') {}

// Replaces only as many bytes as were given, so the array keeps kSize bytes: short input leaves
// zeros behind it, and longer input is cut.
CardImage CardImage::fromBytes(const QByteArray &bytes)
{
    CardImage image;
    image.m_bytes.replace(0, qMin(bytes.size(), kSize), bytes.left(kSize));
    return image;
}

QByteArray CardImage::toBytes() const
{
    return m_bytes;
}

void CardImage::clear()
{
    m_bytes.fill('\0');
}

// Returns -1 outside the card. block, blockData and setBlock test for that; at, bytesAt and
// putBytes do not, so they need a valid position.
int CardImage::offset(int sectorIndex, int block)
{
    if (sectorIndex < 0 || sectorIndex >= kSectorCount || block < 0 || block >= kBlocksPerSector)
        return -1;
    return kSectorSize * sectorIndex + kBlockSize * block;
}

// Of the password sector only one block counts; the other two sectors count up to their trailer.
// setBlock does not ask this and accepts any block in range.
bool CardImage::isDataBlock(int sectorIndex, int block)
{
    switch (sectorIndex) {
    case PasswordSector:
        return block == kPasswordBlock;
    case HolderSector:
    case PurseSector:
        return block >= 0 && block < kTrailerBlock;
    default:
        return false;
    }
}

QByteArray CardImage::block(int sectorIndex, int block) const
{
    const int pos = offset(sectorIndex, block);
    return pos < 0 ? QByteArray() : m_bytes.mid(pos, kBlockSize);
}

// The pointer leads into this image's own array and is good only until the image is changed or
// destroyed.
const quint8 *CardImage::blockData(int sectorIndex, int block) const
{
    const int pos = offset(sectorIndex, block);
    return pos < 0 ? nullptr : reinterpret_cast<const quint8 *>(m_bytes.constData()) + pos;
}

bool CardImage::setBlock(int sectorIndex, int block, const QByteArray &data16)
{
    const int pos = offset(sectorIndex, block);
    if (pos < 0)
        return false;
    QByteArray data = data16.left(kBlockSize);
    // Padding to a full block keeps the replacement as long as what it replaces, so later blocks
    // do not move.
    data.append(kBlockSize - data.size(), '\0');
    m_bytes.replace(pos, kBlockSize, data);
    return true;
}

// Reads kBlockSize bytes from data16, whatever the caller meant to pass; only a null pointer is
// refused.
bool CardImage::setBlock(int sectorIndex, int block, const quint8 *data16)
{
    if (!data16)
        return false;
    return setBlock(sectorIndex, block, QByteArray(reinterpret_cast<const char *>(data16), kBlockSize));
}

quint8 *CardImage::at(int sectorIndex, int block, int byte)
{
    // The non-const data() detaches the array from copies of this image, so a write through the
    // pointer stays in this one.
    return reinterpret_cast<quint8 *>(m_bytes.data()) + offset(sectorIndex, block) + byte;
}

const quint8 *CardImage::at(int sectorIndex, int block, int byte) const
{
    return reinterpret_cast<const quint8 *>(m_bytes.constData()) + offset(sectorIndex, block) + byte;
}

QByteArray CardImage::bytesAt(int sectorIndex, int block, int byte, int count) const
{
    return m_bytes.mid(offset(sectorIndex, block) + byte, count);
}

// Writes exactly count bytes: the given ones, then zero bytes.
void CardImage::putBytes(int sectorIndex, int block, int byte, int count, const QByteArray &bytes)
{
    QByteArray field = bytes.left(count);
    field.append(count - field.size(), '\0');
    m_bytes.replace(offset(sectorIndex, block) + byte, count, field);
}

quint32 CardImage::readLe32(int sectorIndex, int block, int byte) const
{
    // Fields may start at odd addresses, such as the balance at byte 7; the pointer form of
    // qFromLittleEndian needs no alignment.
    return qFromLittleEndian<quint32>(at(sectorIndex, block, byte));
}

void CardImage::writeLe32(int sectorIndex, int block, int byte, quint32 value)
{
    qToLittleEndian<quint32>(value, at(sectorIndex, block, byte));
}

// Packs two decimal digits into a byte. In the six-byte pile field "1234" becomes 00 00 00 00 12
// 34, and packedDigitsText strips the zeros again, so leading zeros of the text itself are not
// kept. Text that is too long is refused before anything is written.
bool CardImage::setPackedDigits(int sectorIndex, int block, int byte, int digits, const QString &text)
{
    if (text.size() > digits)
        return false;
    putBytes(sectorIndex, block, byte, digits / 2, hexToBytes(padZeros(text, digits)));
    return true;
}

QString CardImage::packedDigitsText(int sectorIndex, int block, int byte, int count) const
{
    return stripLeadingZeros(bytesToHex(at(sectorIndex, block, byte), count));
}

// Has to run after the last change to the block, since it is computed from the bytes then present.
void CardImage::updateChecksum(int purseBlock)
{
    *at(PurseSector, purseBlock, kChecksumByte) = blockChecksum(at(PurseSector, purseBlock, 0));
}

void CardImage::updateChecksums()
{
    updateChecksum(kStatusBlock);
    updateChecksum(kTypeBlock);
}

// Gives the stored byte, not a fresh computation, so it can differ after raw blocks were loaded.
// Blocks without a checksum give 0, which a stored checksum may also be.
quint8 CardImage::purseChecksum(int block) const
{
    if (block != kStatusBlock && block != kTypeBlock)
        return 0;
    return *at(PurseSector, block, kChecksumByte);
}

// --- password sector ---

QByteArray CardImage::cardPasswordBytes() const
{
    return bytesAt(PasswordSector, kPasswordBlock, 0, kCardPasswordSize);
}

// Stops at the first zero byte; cardPasswordBytes returns the full field, including anything after
// it.
QString CardImage::cardPassword() const
{
    return QString::fromLatin1(upToZero(cardPasswordBytes()));
}

void CardImage::setCardPassword(const QString &password)
{
    setCardPasswordBytes(password.toLatin1());
}

void CardImage::setCardPasswordBytes(const QByteArray &bytes)
{
    putBytes(PasswordSector, kPasswordBlock, 0, kCardPasswordSize, bytes);
}

// --- holder sector ---

QByteArray CardImage::holderNameBytes() const
{
    return bytesAt(HolderSector, kNameBlock, 0, kHolderNameSize);
}

QString CardImage::holderName() const
{
    return fromGbk(holderNameBytes());
}

bool CardImage::holderNameFits(const QString &name)
{
    return toGbk(name).size() <= kHolderNameSize;
}

// Stores the name in either case; false means that it was shortened.
bool CardImage::setHolderName(const QString &name)
{
    QByteArray encoded = toGbk(name);
    const bool fits = encoded.size() <= kHolderNameSize;
    if (!fits) {
        // Cut between characters, never inside a multi-byte one.
        encoded.clear();
        for (int i = 0; i < name.size(); ++i) {
            // A surrogate pair is one character in two QChars and must be encoded as a whole; half
            // of it has no encoding.
            const int len = (name.at(i).isHighSurrogate() && i + 1 < name.size()) ? 2 : 1;
            const QByteArray piece = toGbk(name.mid(i, len));
            // Stops at the first character that does not fit: with one byte left, a two-byte
            // character ends the name even if a one-byte character follows.
            if (encoded.size() + piece.size() > kHolderNameSize)
                break;
            encoded.append(piece);
            // Steps over the low surrogate already encoded with its partner.
            i += len - 1;
        }
    }
    putBytes(HolderSector, kNameBlock, 0, kHolderNameSize, encoded);
    return fits;
}

QByteArray CardImage::operatorCode() const
{
    return upToZero(bytesAt(HolderSector, kOperatorBlock, 0, kOperatorCodeSize));
}

bool CardImage::hasOperatorCode() const
{
    return *at(HolderSector, kOperatorBlock, 0) != 0;
}

void CardImage::setOperatorCode(const QByteArray &code)
{
    // Cutting at the first zero lets putBytes clear the rest of the field, so no bytes remain
    // behind the code.
    putBytes(HolderSector, kOperatorBlock, 0, kOperatorCodeSize, upToZero(code.left(kOperatorCodeSize)));
}

// Both sides are cut to the field size and at the first zero, so a longer id matches on its
// leading part. An empty id equals a card without a code; hasOperatorCode tells that case apart.
bool CardImage::operatorCodeMatches(const QByteArray &operatorId) const
{
    return operatorCode() == upToZero(operatorId.left(kOperatorCodeSize));
}

QString CardImage::phone() const
{
    return packedDigitsText(HolderSector, kOperatorBlock, kPhoneByte, kPhoneSize);
}

bool CardImage::setPhone(const QString &phone)
{
    return setPackedDigits(HolderSector, kOperatorBlock, kPhoneByte, kPhoneDigits, phone);
}

QByteArray CardImage::phoneBytes() const
{
    return bytesAt(HolderSector, kOperatorBlock, kPhoneByte, kPhoneSize);
}

QString CardImage::idNumber() const
{
    return packedDigitsText(HolderSector, kIdBlock, kIdNumberByte, kIdNumberSize);
}

bool CardImage::setIdNumber(const QString &idNumber)
{
    return setPackedDigits(HolderSector, kIdBlock, kIdNumberByte, kIdNumberDigits, idNumber);
}

QByteArray CardImage::idNumberBytes() const
{
    return bytesAt(HolderSector, kIdBlock, kIdNumberByte, kIdNumberSize);
}

quint8 CardImage::idMarker() const
{
    return *at(HolderSector, kIdBlock, 0);
}

void CardImage::setIdMarker(quint8 marker)
{
    *at(HolderSector, kIdBlock, 0) = marker;
}

// --- purse sector, block 0 ---

quint8 CardImage::cardStatus() const
{
    return *at(PurseSector, kStatusBlock, 0);
}

void CardImage::setCardStatus(quint8 status)
{
    *at(PurseSector, kStatusBlock, 0) = status;
    updateChecksum(kStatusBlock);
}

QString CardImage::statusText() const
{
    return cardStatusText(cardStatus());
}

QString CardImage::lastPileNumber() const
{
    return packedDigitsText(PurseSector, kStatusBlock, kPileByte, kPileSize);
}

QByteArray CardImage::lastPileNumberBytes() const
{
    return bytesAt(PurseSector, kStatusBlock, kPileByte, kPileSize);
}

// Six zero bytes mean no pile, so a pile number stored as "0" also reads as absent.
bool CardImage::hasLastPileNumber() const
{
    return lastPileNumberBytes().count('\0') != kPileSize;
}

bool CardImage::setLastPileNumber(const QString &pileNumber)
{
    // On refusal the block is unchanged, so its checksum needs no renewal.
    if (!setPackedDigits(PurseSector, kStatusBlock, kPileByte, kPileNumberDigits, pileNumber))
        return false;
    updateChecksum(kStatusBlock);
    return true;
}

quint32 CardImage::balance() const
{
    return readLe32(PurseSector, kStatusBlock, kBalanceByte);
}

void CardImage::setBalance(quint32 hundredths)
{
    writeLe32(PurseSector, kStatusBlock, kBalanceByte, hundredths);
    updateChecksum(kStatusBlock);
}

// 1050 hundredths give "10.50". The double serves display only, and it holds each 32-bit value
// exactly before the division.
QString CardImage::balanceText() const
{
    return QString::asprintf("%.2f", balance() / 100.0);
}

quint32 CardImage::lastChargeTime() const
{
    return readLe32(PurseSector, kStatusBlock, kChargeTimeByte);
}

void CardImage::setLastChargeTime(quint32 unixTime)
{
    writeLe32(PurseSector, kStatusBlock, kChargeTimeByte, unixTime);
    updateChecksum(kStatusBlock);
}

QString CardImage::lastChargeTimeText() const
{
    const quint32 time = lastChargeTime();
    // Zero stands for no charge yet and gives empty text instead of a date at the start of Unix
    // time.
    return time == 0 ? QString() : formatCardTime(time);
}

// --- purse sector, block 1 ---

quint8 CardImage::cardType() const
{
    return *at(PurseSector, kTypeBlock, 0);
}

void CardImage::setCardType(quint8 type)
{
    *at(PurseSector, kTypeBlock, 0) = type;
    updateChecksum(kTypeBlock);
}

QString CardImage::cardTypeText() const
{
    return cardTypeName(cardType());
}

QString CardImage::cardNumber() const
{
    return packedDigitsText(PurseSector, kTypeBlock, kCardNumberByte, kCardNumberSize);
}

QByteArray CardImage::cardNumberBytes() const
{
    return bytesAt(PurseSector, kTypeBlock, kCardNumberByte, kCardNumberSize);
}

bool CardImage::setCardNumber(const QString &number)
{
    if (!setPackedDigits(PurseSector, kTypeBlock, kCardNumberByte, kCardNumberDigits, number))
        return false;
    updateChecksum(kTypeBlock);
    return true;
}

// Takes the bytes as they are, without a digit check. Short input is filled with zeros at the end,
// whereas setCardNumber pads the text before packing it.
void CardImage::setCardNumberBytes(const QByteArray &bytes8)
{
    putBytes(PurseSector, kTypeBlock, kCardNumberByte, kCardNumberSize, bytes8);
    updateChecksum(kTypeBlock);
}

quint32 CardImage::fixedTime() const
{
    return readLe32(PurseSector, kTypeBlock, kFixedTimeByte);
}

void CardImage::setFixedTime(quint32 value)
{
    writeLe32(PurseSector, kTypeBlock, kFixedTimeByte, value);
    updateChecksum(kTypeBlock);
}

bool CardImage::usePassword() const
{
    // Any nonzero byte counts as set, though setUsePassword writes only 0 or 1.
    return *at(PurseSector, kTypeBlock, kUsePasswordByte) != 0;
}

void CardImage::setUsePassword(bool use)
{
    *at(PurseSector, kTypeBlock, kUsePasswordByte) = use ? 1 : 0;
    updateChecksum(kTypeBlock);
}
