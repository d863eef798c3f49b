#include "optstamp.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

qint64 offsetAt(const QTimeZone &zone, qint64 stamp)
{
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(stamp, Qt::UTC));
}

} // namespace

qint64 optStampFromLocalTime(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    // The wall-clock reading as if it were UTC; the real instant lies within a day of it.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const qint64 offsetBefore = offsetAt(zone, wall - kSecondsPerDay);
    const qint64 offsetAfter = offsetAt(zone, wall + kSecondsPerDay);

    std::optional<qint64> earliest;
    for (const qint64 offset : {offsetBefore, offsetAfter, qint64(offsetAt(zone, wall))}) {
        const qint64 candidate = wall - offset;
        if (offsetAt(zone, candidate) == offset)
            earliest = earliest ? std::min(*earliest, candidate) : candidate;
    }
    if (earliest)
        return *earliest;
    // In the gap no offset fits; read with the offset in force before it, the clock lands past the gap.
    return wall - offsetBefore;
}

std::optional<qint64> optStampFromTimeText(const QString &optTime, const QTimeZone &zone)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{4})/([0-9]{1,2})/([0-9]{1,2}) ([0-9]{1,2}):([0-9]{2})$"));
    const QRegularExpressionMatch match = pattern.match(optTime);
    if (!match.hasMatch() || !zone.isValid())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return optStampFromLocalTime(date, time, zone);
}

QString optTimeTextFromStamp(qint64 stamp, const QTimeZone &zone)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(stamp, zone);
    const QDate date = local.date();
    const QTime time = local.time();
    return QString::asprintf("%d/%d/%d %02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute());
}

std::optional<StampRange> dayRangeStamps(const QDate &first, const QDate &last, const QTimeZone &zone)
{
    if (!first.isValid() || !last.isValid() || last < first || !zone.isValid())
        return std::nullopt;
    // A day begins at its first instant: where midnight falls in a gap, that is the end of the gap.
    return StampRange{optStampFromLocalTime(first, QTime(0, 0), zone),
                      optStampFromLocalTime(last.addDays(1), QTime(0, 0), zone)};
}
