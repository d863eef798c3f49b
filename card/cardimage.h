#ifndef CARDIMAGE_H
#define CARDIMAGE_H

// In-memory copy of the card's three data sectors (4 blocks of 16 bytes each,
// trailers included) with a named accessor for every field the station keeps.
//
// Checksums: every setter of a field in purse block 0 or 1 recomputes that
// block's checksum (byte 15) itself, so callers never leave a stale one.
// Raw block writes (setBlock, fromBytes) keep the bytes exactly as given:
// the card's own checksums are never verified on reading. updateChecksums()
// recomputes both explicitly.

#include <QByteArray>
#include <QString>

enum CardType : quint8
{
    WalletCard = 0x11,
    AuthCard = 0x12,
    ManagerCard = 0x13,
};

enum CardStatus : quint8
{
    StatusNormal = 0,
    StatusLocked = 1,
    StatusFrozen = 2,
};

// "钱包卡", "鉴权卡", "管理卡"; empty for any other code.
QString cardTypeName(int cardType);
// "正常", "锁定", "冻结"; empty for any other code.
QString cardStatusText(int cardStatus);

class CardImage
{
public:
    // Sector index within the image: data sector baseSector + index.
    enum SectorIndex
    {
        PasswordSector = 0,
        HolderSector = 1,
        PurseSector = 2
    };

    static constexpr int kSectorCount = 3;
    static constexpr int kBlocksPerSector = 4;
    static constexpr int kBlockSize = 16;
    static constexpr int kSectorSize = kBlocksPerSector * kBlockSize;
    static constexpr int kSize = kSectorCount * kSectorSize; // 192
    static constexpr int kTrailerBlock = 3;

    static constexpr int kHolderNameSize = 16;
    static constexpr int kCardPasswordSize = 16;
    static constexpr int kOperatorCodeSize = 10;
    static constexpr int kPhoneDigits = 12;
    static constexpr int kCardNumberDigits = 16;
    static constexpr int kIdNumberDigits = 30;
    static constexpr int kPileNumberDigits = 12;
    // 2049-01-01 00:00 at UTC+8, written at issue and never interpreted.
    static constexpr quint32 kFixedTime = 0x9498D200u;

    CardImage(); // all zero

    // Exactly 192 bytes: a shorter input is zero-filled, a longer one cut.
    static CardImage fromBytes(const QByteArray &bytes);
    QByteArray toBytes() const;
    void clear(); // every byte zero, trailers included

    struct BlockAddress
    {
        int sectorIndex;
        int block;
    };
    // The seven blocks the station interprets and writes back, in the order it writes them.
    static constexpr int kDataBlockCount = 7;
    static constexpr BlockAddress kDataBlocks[kDataBlockCount] = {
        {PasswordSector, 1}, {HolderSector, 0}, {HolderSector, 1}, {HolderSector, 2},
        {PurseSector, 0},    {PurseSector, 1},  {PurseSector, 2},
    };

    // Byte offset of (sector index 0..2, block 0..3); -1 when out of range.
    static int offset(int sectorIndex, int block);
    // True for the seven blocks the station interprets and writes back.
    static bool isDataBlock(int sectorIndex, int block);

    // Out-of-range addresses give an empty array / nullptr / false and change nothing.
    QByteArray block(int sectorIndex, int block) const;
    const quint8 *blockData(int sectorIndex, int block) const;
    bool setBlock(int sectorIndex, int block, const QByteArray &data16); // zero-filled/cut to 16
    bool setBlock(int sectorIndex, int block, const quint8 *data16);

    // passwordSector block 1: Latin-1 text, zero-filled to 16 bytes.
    QByteArray cardPasswordBytes() const;
    QString cardPassword() const;                  // up to the first zero byte
    void setCardPassword(const QString &password); // at most 16 Latin-1 bytes, rest zero
    void setCardPasswordBytes(const QByteArray &bytes);

    // holderSector block 0: GBK, at most 16 bytes; exactly 16 has no terminator.
    QByteArray holderNameBytes() const;
    QString holderName() const;
    // Stores the name; a name longer than 16 GBK bytes is cut before the first
    // character that does not fit whole, and false is returned.
    bool setHolderName(const QString &name);
    static bool holderNameFits(const QString &name);

    // holderSector block 1, bytes 0-9: ASCII, at most 10 bytes, zero-filled.
    QByteArray operatorCode() const;              // up to the first zero byte, at most 10 bytes
    bool hasOperatorCode() const;                 // first byte not zero
    void setOperatorCode(const QByteArray &code); // cut at 10 bytes / the first zero
    // Compares as texts of at most 10 bytes ending at the first zero byte.
    bool operatorCodeMatches(const QByteArray &operatorId) const;

    // Packed-digit fields. Getters give the display form (no leading zeros).
    // Setters pad with "0" to the field's digits; a longer text is refused
    // (false, field unchanged).
    QString phone() const; // holderSector block 1, bytes 10-15
    bool setPhone(const QString &phone);
    QByteArray phoneBytes() const;

    QString idNumber() const; // holderSector block 2, bytes 1-15
    bool setIdNumber(const QString &idNumber);
    QByteArray idNumberBytes() const;

    quint8 idMarker() const; // holderSector block 2, byte 0
    void setIdMarker(quint8 marker);

    // purseSector block 0
    quint8 cardStatus() const;
    void setCardStatus(quint8 status);
    QString statusText() const;

    QString lastPileNumber() const; // empty when all six bytes are zero
    QByteArray lastPileNumberBytes() const;
    bool hasLastPileNumber() const;
    bool setLastPileNumber(const QString &pileNumber);

    quint32 balance() const; // hundredths; on a manager card the charging fee
    void setBalance(quint32 hundredths);
    QString balanceText() const; // "%.2f" of balance / 100

    quint32 lastChargeTime() const; // Unix seconds, 0 when none
    void setLastChargeTime(quint32 unixTime);
    QString lastChargeTimeText() const; // formatCardTime, empty when 0

    // purseSector block 1
    quint8 cardType() const;
    void setCardType(quint8 type);
    QString cardTypeText() const;

    QString cardNumber() const;
    QByteArray cardNumberBytes() const; // 8 bytes, big-endian digits
    bool setCardNumber(const QString &number);
    void setCardNumberBytes(const QByteArray &bytes8);

    quint32 fixedTime() const;
    void setFixedTime(quint32 value = kFixedTime);

    bool usePassword() const; // byte not zero
    void setUsePassword(bool use);

    // Stored checksum (byte 15) of purse block 0 or 1; 0 for other blocks.
    quint8 purseChecksum(int block) const;
    void updateChecksums();

    bool operator==(const CardImage &other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const CardImage &other) const { return m_bytes != other.m_bytes; }

private:
    quint8 *at(int sectorIndex, int block, int byte);
    const quint8 *at(int sectorIndex, int block, int byte) const;
    QByteArray bytesAt(int sectorIndex, int block, int byte, int count) const;
    void putBytes(int sectorIndex, int block, int byte, int count, const QByteArray &bytes);
    quint32 readLe32(int sectorIndex, int block, int byte) const;
    void writeLe32(int sectorIndex, int block, int byte, quint32 value);
    bool setPackedDigits(int sectorIndex, int block, int byte, int digits, const QString &text);
    QString packedDigitsText(int sectorIndex, int block, int byte, int count) const;
    void updateChecksum(int purseBlock);

    QByteArray m_bytes;
};

#endif // CARDIMAGE_H
