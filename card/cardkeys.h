#ifndef CARDKEYS_H
#define CARDKEYS_H

// Sector keys of issued cards: one 6-byte key per card, computed from the
// station's seed key and the card serial, never stored anywhere.

#include <QByteArray>

constexpr int kSeedKeySize = 16;
constexpr int kCardSerialSize = 4;
constexpr int kCardKeySize = 6;
constexpr int kAccessBytesSize = 4;
constexpr int kTrailerSize = 16;
constexpr int kAesBlockSize = 16;

// Encrypts one 16-byte block with AES-128 (ECB, no padding). Both inputs are
// used as 16 bytes: shorter ones are filled with zero bytes, longer ones cut.
// On any library error *out is 16 zero bytes and false is returned.
bool aes128EncryptBlock(const QByteArray &key, const QByteArray &plain, QByteArray *out);

// Key A and key B of the card's three data sectors. seedKey: the first 16
// bytes are the AES key (zero-filled when shorter); serial: the first 4 bytes
// in the order the reader returned them. Six zero bytes if AES fails.
QByteArray deriveCardKey(const QByteArray &seedKey, const QByteArray &serial);

// The factory key FF FF FF FF FF FF.
QByteArray transportKey();

// Factory access conditions FF 07 80 69 (access bytes FF 07 80, general-purpose byte 69).
QByteArray transportAccess();

// Block 3 of a sector: key (as key A), transportAccess(), the same key (as key B).
// The key is taken as 6 bytes (zero-filled when shorter, cut when longer).
QByteArray buildTrailer(const QByteArray &key);

#endif // CARDKEYS_H
