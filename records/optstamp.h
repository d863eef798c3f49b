#ifndef OPTSTAMP_H
#define OPTSTAMP_H

// optStamp: the instant of an operation as whole seconds since the Unix epoch (UTC). An integer
// sorts and compares alike on every database driver, and a date range is two bounds on one index.

#include <QDate>
#include <QString>
#include <QTime>
#include <QTimeZone>
#include <QtGlobal>

#include <optional>

// The instant of a local date and time in zone. A time repeated when daylight saving ends takes
// its first occurrence; a time skipped when it starts moves forward by the gap (02:30 -> 03:30).
qint64 optStampFromLocalTime(const QDate &date, const QTime &time, const QTimeZone &zone);

// Parses the optTime text the station stores ("2026/9/1 08:05", older rows "2026/9/1 8:05") as
// local time in zone; nullopt for empty or malformed text.
std::optional<qint64> optStampFromTimeText(const QString &optTime, const QTimeZone &zone);

// The stamp in zone, in the form formatCardTime gives optTime: "2026/9/1 08:05".
QString optTimeTextFromStamp(qint64 stamp, const QTimeZone &zone);

// Stamps [from, to) covering whole local days.
struct StampRange
{
    qint64 from = 0;
    qint64 to = 0;
};

// From the start of first to the start of the day after last, in zone; nullopt when a date is
// invalid or last comes before first.
std::optional<StampRange> dayRangeStamps(const QDate &first, const QDate &last, const QTimeZone &zone);

#endif // OPTSTAMP_H
