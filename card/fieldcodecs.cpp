/*
 * Converts between raw card bytes and text: hex digits, zero-padded numbers, local times,
 * checksums and GBK names. The functions keep no state except the GBK codec, which is looked up
 * once and shared by both text directions. Malformed input is not reported: odd characters, short
 * arrays and a missing codec each have a fixed fallback.
 */
#include "fieldcodecs.h"

#include <QDateTime>
#include <QTextCodec>
#include <QtDebug>

namespace {

constexpr int kChecksumSpan = 15;

// Value of one hex digit. Since other characters count as 0, "1G" becomes the byte 0x10; a caller
// that needs strict input has to check it beforehand.
int nibble(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return 0;
}

QTextCodec *gbkCodec()
{
    // The lookup runs on the first call only. If it finds nothing the pointer stays null, and both
    // GBK functions fall back to Latin-1.
    static QTextCodec *codec = QTextCodec::codecForName("GBK");
    if (!codec)
        qWarning("GBK text codec not available");
    return codec;
}

} // namespace

QString bytesToHex(const quint8 *bytes, int n)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    if (!bytes || n <= 0)
        return text;
    text.reserve(2 * n);
    for (int i = 0; i < n; ++i) {
        text.append(QLatin1Char(digits[bytes[i] >> 4]));
        text.append(QLatin1Char(digits[bytes[i] & 0x0F]));
    }
    return text;
}

QString bytesToHex(const QByteArray &bytes, int n)
{
    // The smaller of the two lengths keeps the read inside the array; a negative n reaches the
    // pointer overload and gives an empty text.
    return bytesToHex(reinterpret_cast<const quint8 *>(bytes.constData()), qMin(n, bytes.size()));
}

QString bytesToHex(const QByteArray &bytes)
{
    return bytesToHex(bytes, bytes.size());
}

int hexToBytes(const QString &text, quint8 *out)
{
    // Integer division drops an odd last character: "123" gives the single byte 0x12. The caller's
    // buffer must hold this many bytes.
    const int count = text.size() / 2;
    if (!out)
        return 0;
    for (int i = 0; i < count; ++i)
        out[i] = quint8((nibble(text.at(2 * i)) << 4) | nibble(text.at(2 * i + 1)));
    return count;
}

QByteArray hexToBytes(const QString &text)
{
    QByteArray bytes(text.size() / 2, '\0');
    hexToBytes(text, reinterpret_cast<quint8 *>(bytes.data()));
    return bytes;
}

QString padZeros(const QString &text, int width)
{
    if (text.size() >= width)
        return text;
    return QString(width - text.size(), QLatin1Char('0')) + text;
}

QString stripLeadingZeros(const QString &text)
{
    int first = 0;
    while (first < text.size() && text.at(first) == QLatin1Char('0'))
        ++first;
    return text.mid(first);
}

QString formatCardTime(qint64 unixTime)
{
    // Uses the time zone of the machine, so the same stored seconds can read differently on two
    // stations.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(unixTime, Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    return QString::asprintf("%d/%d/%d %02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute());
}

quint8 blockChecksum(const quint8 *block)
{
    quint8 sum = 0;
    if (!block)
        return sum;
    // Byte 15 holds the checksum itself and stays out of the sum. The cast wraps at 256: fifteen
    // bytes of 0xFF add up to 3825 and give 0xF1.
    for (int i = 0; i < kChecksumSpan; ++i)
        sum = quint8(sum + block[i]);
    return sum;
}

quint8 blockChecksum(const QByteArray &block)
{
    quint8 sum = 0;
    const int span = qMin(kChecksumSpan, block.size());
    for (int i = 0; i < span; ++i)
        sum = quint8(sum + quint8(block.at(i)));
    return sum;
}

QString cardSerialText(const QByteArray &serial)
{
    return bytesToHex(serial, 4).toUpper();
}

QByteArray toGbk(const QString &text)
{
    QTextCodec *codec = gbkCodec();
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

QString fromGbk(const QByteArray &bytes)
{
    // A name that fills its whole field has no zero byte, so the search returns -1 and all bytes
    // are used.
    const int end = bytes.indexOf('\0');
    const QByteArray text = end < 0 ? bytes : bytes.left(end);
    QTextCodec *codec = gbkCodec();
    return codec ? codec->toUnicode(text) : QString::fromLatin1(text);
}
