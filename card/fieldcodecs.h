#ifndef FIELDCODECS_H
#define FIELDCODECS_H

// Conversions between the card's packed-digit, time and text encodings and
// the texts shown on the form.

#include <QByteArray>
#include <QString>

// The first n bytes (at most bytes.size()) as lower-case hex, two characters per byte.
QString bytesToHex(const QByteArray &bytes, int n);
QString bytesToHex(const QByteArray &bytes);
QString bytesToHex(const quint8 *bytes, int n);

// One byte per pair of characters, first character in the high nibble.
// 0-9, A-F and a-f give their value; any other character gives 0. Writes
// text.size() / 2 bytes (a trailing odd character is ignored) and returns that count.
int hexToBytes(const QString &text, quint8 *out);
QByteArray hexToBytes(const QString &text);

// "0" characters in front up to width; a text of width characters or more is returned unchanged.
QString padZeros(const QString &text, int width);

// Removes every leading "0"; a text of zeros only becomes empty.
QString stripLeadingZeros(const QString &text);

// Unix time in local time as "year/month/day hh:mm" (date parts without leading zeros).
QString formatCardTime(qint64 unixTime);

// Sum of bytes 0-14 of a 16-byte block, modulo 256 (missing bytes count as 0).
quint8 blockChecksum(const QByteArray &block);
quint8 blockChecksum(const quint8 *block);

// The card serial as shown and recorded: upper-case hex of its 4 bytes.
QString cardSerialText(const QByteArray &serial);

// Holder names are stored in GBK. fromGbk stops at the first zero byte.
QByteArray toGbk(const QString &text);
QString fromGbk(const QByteArray &bytes);

#endif // FIELDCODECS_H
