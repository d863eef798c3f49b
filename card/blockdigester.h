#ifndef BLOCKDIGESTER_H
#define BLOCKDIGESTER_H

// Keyed fingerprints of a card's data blocks, for the station's write journal: they tell whether a
// card holds what was about to be written, without keeping anything that gives the data back (a plain
// hash of the password block could be reversed by trying every short password).

#include "cardimage.h"

#include <QByteArray>

class BlockDigester
{
public:
    static constexpr int kDigestSize = 8;
    static constexpr int kImageDigestSize = CardImage::kDataBlockCount * kDigestSize; // 56

    // The digest key is derived from seedKey (its first 16 bytes, zero-filled when shorter, as for the
    // sector keys) and lives only in this object; cardSerial is taken as its first 4 bytes.
    BlockDigester(const QByteArray &seedKey, const QByteArray &cardSerial);
    ~BlockDigester();
    BlockDigester(const BlockDigester &) = default;
    BlockDigester &operator=(const BlockDigester &) = default;

    // HMAC-SHA256 over (serial, sector index, block, data) cut to 8 bytes. data16 is taken as
    // 16 bytes. Empty when the library fails.
    QByteArray digest(int sectorIndex, int block, const QByteArray &data16) const;
    // The digests of the seven data blocks in CardImage::kDataBlocks order; empty when one fails.
    QByteArray digestImage(const CardImage &image) const;

private:
    static constexpr int kKeySize = 32;

    unsigned char m_key[kKeySize];
    bool m_keyValid = false;
    QByteArray m_serial;
};

#endif // BLOCKDIGESTER_H
