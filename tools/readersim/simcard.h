#ifndef SIMCARD_H
#define SIMCARD_H

// An emulated MIFARE Classic 1K card: its memory, keys, access conditions and the
// authentication state the reader module holds for it.

#include "accessconditions.h"

#include <QByteArray>
#include <QString>

class SimCard
{
public:
    static constexpr int kSectorCount = 16;
    static constexpr int kBlocksPerSector = 4;
    static constexpr int kBytesPerBlock = 16;
    static constexpr int kKeyBytes = 6;
    static constexpr int kSerialBytes = 4;
    static constexpr int kLongUidBytes = 7;
    static constexpr int kDumpSize = kSectorCount * kBlocksPerSector * kBytesPerBlock; // 1024
    static constexpr int kTrailerBlock = 3;

    // A fresh card with a zero serial; use blank() or fromDump() for a real one.
    SimCard();
    // Factory state: data blocks zero, every trailer with the transport keys and access bytes.
    static SimCard blank(const QByteArray &serial4);
    // Plain 1K dump, block b at offset 16 * b, trailers with their real keys.
    static bool fromDump(const QByteArray &dump, SimCard *card);
    QByteArray dump() const;

    QByteArray serial() const;
    QString serialHex() const;
    // What a PC/SC reader's get UID answers: the serial, or the whole UID of a 7-byte UID card.
    QByteArray uid() const { return m_uid.isEmpty() ? serial() : m_uid; }
    // Makes this a 7-byte UID card; the serial stays the first four bytes, which key it in a deck.
    void setLongUid(const QByteArray &uid7) { m_uid = uid7; }
    // The ATR a PC/SC reader builds for the card; empty: a MIFARE Classic 1K's. Another makes the
    // card one of another kind (a 4K, a DESFire) to a reader that reads it.
    QByteArray atr() const { return m_atr; }
    void setAtr(const QByteArray &atr) { m_atr = atr; }

    // Raw block contents, trailers with their real keys (for dumps and tests).
    QByteArray rawBlock(int sector, int block) const;
    AccessConditions accessConditions(int sector) const;

    // Verify a key for one sector. Success replaces any earlier authentication;
    // failure leaves the card unauthenticated.
    bool authenticate(int sector, MifareKey keyType, const QByteArray &key);
    void resetAuthentication();
    int authenticatedSector() const { return m_authSector; }

    // Reads and writes need the block's sector authenticated and the access conditions'
    // permission for the key used. A trailer reads back with key A as zeros.
    bool readBlock(int sector, int block, QByteArray *data) const;
    bool writeBlock(int sector, int block, const QByteArray &data16);
    // Replaces key A only, under the same rule as a trailer write.
    bool modifyKeyA(int sector, const QByteArray &key6);

private:
    static int offset(int sector, int block) { return (sector * kBlocksPerSector + block) * kBytesPerBlock; }
    bool sectorAccessible(int sector, int block) const;
    bool writeTrailer(int sector, const QByteArray &data16);

    QByteArray m_memory;
    QByteArray m_uid; // empty: the 4-byte serial is the UID
    QByteArray m_atr;
    int m_authSector = -1;
    MifareKey m_authKey = MifareKey::A;
};

#endif // SIMCARD_H
