#ifndef PCSCAPDU_H
#define PCSCAPDU_H

// The storage-card command APDUs a PC/SC desk reader offers for MIFARE Classic, and their
// response APDUs turned into the serial module's replies, so the card flow matches both alike.

#include "m1cardresponse.h"

#include <QByteArray>
#include <QtGlobal>

constexpr quint8 kApduClass = 0xFF;
constexpr quint8 kInsGetUid = 0xCA;
constexpr quint8 kInsLoadKey = 0x82;
constexpr quint8 kInsAuthenticate = 0x86;
constexpr quint8 kInsReadBinary = 0xB0;
constexpr quint8 kInsUpdateBinary = 0xD6;
constexpr quint8 kInsManageSession = 0xC2;

// Manage Session's data objects (tag, then length 00).
constexpr quint8 kStartTransparentSession = 0x81;
constexpr quint8 kEndTransparentSession = 0x82;
constexpr quint8 kRfOff = 0x83;
constexpr quint8 kRfOn = 0x84;
// The SCM/Identiv escape command that switches the field: its code, then 00 off or 01 on.
constexpr quint8 kEscapeRfSwitch = 0x96;

constexpr quint8 kMifareKeyA = 0x60;
constexpr quint8 kMifareKeyB = 0x61;
// The reader's key slot that load key fills and authenticate uses.
constexpr quint8 kReaderKeySlot = 0x00;
constexpr int kBlocksPerSector = 4;

constexpr quint16 kSwSuccess = 0x9000;

// The card's own number for a block of a sector; false when there is none (a block past the
// sector's trailer, or a number past what one byte holds).
bool absoluteBlock(quint8 sector, quint8 block, quint8 *number);

QByteArray getUidApdu();
// Into the slot of P1 and P2 (a dialect's); without them, volatile slot 00.
QByteArray loadKeyApdu(const quint8 *key);
QByteArray loadKeyApdu(quint8 p1, quint8 p2, const quint8 *key);
QByteArray authenticateKeyAApdu(quint8 blockNumber);
QByteArray authenticateKeyAApdu(quint8 blockNumber, quint8 keyNumber);
QByteArray readBinaryApdu(quint8 blockNumber);
QByteArray updateBinaryApdu(quint8 blockNumber, const quint8 *data);
// The field off inside a transparent session, then on with the session's end: two commands, so that
// the field stays off for a round trip.
QByteArray fieldOffApdu();
QByteArray fieldOnApdu();

// Whether an ATR is the one PC/SC builds for a MIFARE Classic 1K: the storage-card form (RID
// A0 00 00 03 06), standard 03 (ISO 14443 A part 3), card name 00 01. Any other card, a 4K, a
// MIFARE Plus in security level 0, a DESFire or an NTAG, has another or none.
bool isMifareClassic1kAtr(const QByteArray &atr);

// The status word that ends a response APDU; 0 when it is too short to hold one.
quint16 statusWord(const QByteArray &response);
// A 7-byte (or 10-byte) UID: the station keys cards by a 4-byte serial and cannot take it.
bool isLongUid(const QByteArray &getUidResponse);

// The serial module's replies, field for field as decodeFrame() fills them.
M1CardResponse findCardReply(bool found);
M1CardResponse serialReply(const QByteArray &getUidResponse);
M1CardResponse verifyReply(quint8 sector, bool verified);
M1CardResponse readBlockReply(quint8 sector, quint8 block, const QByteArray &readResponse);
M1CardResponse writeBlockReply(quint8 sector, quint8 block, bool written);

#endif // PCSCAPDU_H
