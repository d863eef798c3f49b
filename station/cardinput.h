#ifndef CARDINPUT_H
#define CARDINPUT_H

// Checks and conversions of what the operator types for a card operation; no widgets involved.

#include <QByteArray>
#include <QString>

// Amounts accepted for an issue, a recharge and a charging fee: 0.01 to 10000.00.
constexpr qint64 kMinAmount = 1;
constexpr qint64 kMaxAmount = 1000000;

// Decimal text in currency units to hundredths, converted exactly: digits after the second
// decimal are cut off ("12.345" -> 1234, "0.29" -> 29). A text that is not a plain decimal
// number (empty, ".", "abc", "1.2.3", an exponent) gives 0. Values beyond the 64-bit range
// saturate, so they are refused like any other too large amount.
qint64 parseAmount(const QString &text);

// An 11-digit mainland mobile number: 13x, 15x, 18x, 145, 147, 149, 166, 170, 171, 173,
// 175 to 178, 198, 199.
bool isValidPhone(const QString &text);

// Hex digits only. A manager card's authentication segment has exactly 6 of them; any other
// card number may be empty and has at most 16.
bool isValidCardNumber(const QString &text, bool managerCard);

// Adds 1 to 8 bytes read as one big-endian unsigned number; all FF wraps to all zero.
void incrementCardNumber(quint8 *number8);
QByteArray incrementCardNumber(const QByteArray &number8);

// balance + amount, refused (false, *result untouched) when the sum leaves the unsigned
// 32-bit range of the card's balance field or amount is negative.
bool addToBalance(quint32 balance, qint64 amount, quint32 *result);

#endif // CARDINPUT_H
