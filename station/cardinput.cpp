/*
 * Turns the text typed for a card operation into checked values and does the arithmetic on card
 * numbers and balances. Amounts are whole hundredths in integers, so no binary rounding enters.
 * Nothing is kept between calls except the compiled patterns, and bad input shows in the return
 * value, not as a message.
 */
#include "cardinput.h"

#include <QRegularExpression>

#include <limits>

namespace {

constexpr int kCardNumberBytes = 8;
constexpr int kManagerSegmentDigits = 6;
constexpr int kMaxCardNumberDigits = 16;

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

qint64 parseAmount(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^([+-]?)([0-9]*)(?:\\.([0-9]*))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return 0;
    const QString whole = match.captured(2);
    const QString fraction = match.captured(3);
    // Every part of the pattern is optional, so an empty text, a lone sign and "." all match and
    // are sorted out here.
    if (whole.isEmpty() && fraction.isEmpty())
        return 0;

    constexpr qint64 kLimit = std::numeric_limits<qint64>::max();
    qint64 units = 0;
    for (const QChar c : whole) {
        const int digit = c.digitValue();
        // Tested before the multiplication, so units * 10 + digit cannot overflow.
        if (units > (kLimit - digit) / 10) {
            units = kLimit;
            break;
        }
        units = units * 10 + digit;
    }
    qint64 hundredths = units > kLimit / 100 ? kLimit : units * 100;
    // Padded on the right because the first decimal counts tenths: "12.5" gives "50" and so 1250.
    const QString cents = fraction.left(2).leftJustified(2, QLatin1Char('0'));
    const int centValue = cents.at(0).digitValue() * 10 + cents.at(1).digitValue();
    hundredths = hundredths > kLimit - centValue ? kLimit : hundredths + centValue;
    return match.captured(1) == QLatin1String("-") ? -hundredths : hundredths;
}

bool isValidPhone(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^1([358][0-9]|4[579]|66|7[0135678]|9[89])[0-9]{8}$"));
    return pattern.match(text).hasMatch();
}

bool isValidCardNumber(const QString &text, bool managerCard)
{
    if (managerCard) {
        if (text.size() != kManagerSegmentDigits)
            return false;
    } else if (text.size() > kMaxCardNumberDigits) {
        return false;
    }
    for (const QChar c : text) {
        if (!isHexDigit(c))
            return false;
    }
    return true;
}

void incrementCardNumber(quint8 *number8)
{
    for (int i = kCardNumberBytes - 1; i >= 0; --i) {
        // A byte that becomes 0 carries into the one on its left: 01 FF turns into 02 00.
        if (++number8[i] != 0)
            return;
    }
}

QByteArray incrementCardNumber(const QByteArray &number8)
{
    QByteArray number = number8.left(kCardNumberBytes);
    // The zeros go at the end, so the bytes of a shorter number become the high ones.
    number.append(QByteArray(kCardNumberBytes - number.size(), '\0'));
    incrementCardNumber(reinterpret_cast<quint8 *>(number.data()));
    return number;
}

bool addToBalance(quint32 balance, qint64 amount, quint32 *result)
{
    constexpr qint64 kBalanceLimit = std::numeric_limits<quint32>::max();
    // Bounding the amount first keeps the 64-bit sum below from overflowing.
    if (amount < 0 || amount > kBalanceLimit)
        return false;
    const qint64 sum = qint64(balance) + amount;
    if (sum > kBalanceLimit)
        return false;
    *result = quint32(sum);
    return true;
}
