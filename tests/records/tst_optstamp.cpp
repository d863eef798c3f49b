/*
 * Checks the conversions between local time text, UTC seconds and ranges of whole local days, in
 * zones where the clock changes during 2026 and one where it does not. The data-driven slots fetch
 * a row, turn its expected UTC instant into seconds with utc(), and compare that with what the
 * conversion returns for the row's zone. initTestCase has to run first: it skips the run without a
 * zone database and moves the process into a foreign zone, so that a result leaning on the
 * process's local time shows up as a mismatch.
 */
#include "optstamp.h"

#include <QDateTime>
#include <QTest>

#include <ctime>

namespace {

// An id the zone database does not know gives an invalid QTimeZone, not an error; the "unknown
// zone" row relies on this.
QTimeZone zone(const QByteArray &id)
{
    return QTimeZone(id);
}

// The strings end in Z, so they are read as UTC and the expected values do not depend on the
// process's zone.
qint64 utc(const QString &iso)
{
    return QDateTime::fromString(iso, Qt::ISODate).toSecsSinceEpoch();
}

constexpr qint64 kHour = 3600;

} // namespace

class TestOptStamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void parsesOptTimeAsLocalTimeInZone_data();
    void parsesOptTimeAsLocalTimeInZone();
    void rejectsMalformedText_data();
    void rejectsMalformedText();
    void formatsStampLikeOptTime_data();
    void formatsStampLikeOptTime();
    void dayRangeCoversWholeLocalDays_data();
    void dayRangeCoversWholeLocalDays();
    void dayRangeRejectsReversedOrInvalidDates();
};

void TestOptStamp::initTestCase()
{
    // A QSKIP in initTestCase skips every test of the class, so a single missing zone is enough to
    // stop the run.
    for (const char *id : {"Europe/Berlin", "America/New_York", "Asia/Shanghai", "America/Havana"}) {
        if (!QTimeZone(id).isValid())
            QSKIP("the time zone database (tzdata) is needed");
    }
    // Far from every zone under test: nothing may fall back on the process's own zone.
    qputenv("TZ", "Pacific/Kiritimati");
    // The C library may hold the old zone until tzset() rereads TZ, so this follows the change of
    // the variable.
    tzset();
}

void TestOptStamp::parsesOptTimeAsLocalTimeInZone_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("zoneId");
    QTest::addColumn<QString>("instant");

    QTest::newRow("hour with leading zero")
        << "2026/9/1 08:05" << QByteArray("Asia/Shanghai") << "2026-09-01T00:05:00Z";
    QTest::newRow("hour without leading zero")
        << "2026/9/1 8:05" << QByteArray("Asia/Shanghai") << "2026-09-01T00:05:00Z";
    // 23:59 at UTC-5 is 04:59 UTC of the next day, which here also moves the month and the year.
    QTest::newRow("two-digit month and day")
        << "2026/12/31 23:59" << QByteArray("America/New_York") << "2027-01-01T04:59:00Z";
    QTest::newRow("leap day") << "2028/2/29 0:00" << QByteArray("Asia/Shanghai") << "2028-02-28T16:00:00Z";
    QTest::newRow("summer time") << "2026/7/1 12:00" << QByteArray("Europe/Berlin") << "2026-07-01T10:00:00Z";
    QTest::newRow("winter time") << "2026/1/15 12:00" << QByteArray("Europe/Berlin")
                                 << "2026-01-15T11:00:00Z";
    // The repeated hour is read as its first pass, still on summer time.
    QTest::newRow("repeated hour, Berlin")
        << "2026/10/25 02:30" << QByteArray("Europe/Berlin") << "2026-10-25T00:30:00Z";
    // 1:30 comes at 05:30 UTC on summer time (UTC-4) and again at 06:30 UTC on winter time
    // (UTC-5); the earlier one is expected.
    QTest::newRow("repeated hour, New York")
        << "2026/11/1 1:30" << QByteArray("America/New_York") << "2026-11-01T05:30:00Z";
    QTest::newRow("hour after the repeated one")
        << "2026/10/25 03:00" << QByteArray("Europe/Berlin") << "2026-10-25T02:00:00Z";
    // A time in the gap moves forward by the gap: 02:30 is read as 03:30 summer time.
    QTest::newRow("gap, Berlin") << "2026/3/29 2:30" << QByteArray("Europe/Berlin") << "2026-03-29T01:30:00Z";
    // The offset before the change applies: 02:30 at UTC-5 is 07:30 UTC, which the clocks then
    // show as 03:30.
    QTest::newRow("gap, New York") << "2026/3/8 02:30" << QByteArray("America/New_York")
                                   << "2026-03-08T07:30:00Z";
    // 03:00 is the first minute after the gap and exists, so it is not moved: at UTC+2 it is 01:00
    // UTC.
    QTest::newRow("end of the gap") << "2026/3/29 03:00" << QByteArray("Europe/Berlin")
                                    << "2026-03-29T01:00:00Z";
    // Havana's clocks jump from 00:00 to 01:00, so this midnight does not exist and gives the same
    // instant as 01:00 summer time (UTC-4).
    QTest::newRow("midnight in the gap")
        << "2026/3/8 0:00" << QByteArray("America/Havana") << "2026-03-08T05:00:00Z";
}

void TestOptStamp::parsesOptTimeAsLocalTimeInZone()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, zoneId);
    QFETCH(QString, instant);

    const std::optional<qint64> stamp = optStampFromTimeText(text, zone(zoneId));
    QVERIFY(stamp.has_value());
    QCOMPARE(*stamp, utc(instant));
}

void TestOptStamp::rejectsMalformedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("zoneId");

    const QByteArray shanghai("Asia/Shanghai");
    QTest::newRow("empty") << "" << shanghai;
    QTest::newRow("date only") << "2026/9/1" << shanghai;
    QTest::newRow("one-digit minute") << "2026/9/1 08:5" << shanghai;
    QTest::newRow("three-digit hour") << "2026/9/1 008:05" << shanghai;
    QTest::newRow("dashes") << "2026-09-01 08:05" << shanghai;
    QTest::newRow("seconds") << "2026/9/1 08:05:00" << shanghai;
    QTest::newRow("leading space") << " 2026/9/1 08:05" << shanghai;
    QTest::newRow("trailing space") << "2026/9/1 08:05 " << shanghai;
    QTest::newRow("month 13") << "2026/13/1 08:05" << shanghai;
    QTest::newRow("30 February") << "2026/2/30 08:05" << shanghai;
    // 24:00 is refused, not carried over to 00:00 of the next day.
    QTest::newRow("hour 24") << "2026/9/1 24:00" << shanghai;
    QTest::newRow("minute 60") << "2026/9/1 08:60" << shanghai;
    // These count as decimal digits in Unicode, so a plain digit test would let them through.
    QTest::newRow("full-width digits") << "２０２６/9/1 08:05" << shanghai;
    // The text is well formed here, so only the zone can cause the refusal.
    QTest::newRow("unknown zone") << "2026/9/1 08:05" << QByteArray("Nowhere/Town");
}

void TestOptStamp::rejectsMalformedText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, zoneId);

    // The result must be empty, not 0, because 0 is itself a valid stamp, the start of 1970.
    QCOMPARE(optStampFromTimeText(text, zone(zoneId)), std::optional<qint64>());
}

void TestOptStamp::formatsStampLikeOptTime_data()
{
    QTest::addColumn<QString>("instant");
    QTest::addColumn<QByteArray>("zoneId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("readBack"); // the text cannot tell the two passes of a repeated hour apart

    // Month and day are written without a leading zero but the hour with one, although the parser
    // takes both forms of the hour.
    QTest::newRow("morning") << "2026-09-01T00:05:00Z" << QByteArray("Asia/Shanghai") << "2026/9/1 08:05"
                             << "2026-09-01T00:05:00Z";
    QTest::newRow("first pass of the repeated hour")
        << "2026-10-25T00:30:00Z" << QByteArray("Europe/Berlin") << "2026/10/25 02:30"
        << "2026-10-25T00:30:00Z";
    // 01:30 UTC is 02:30 winter time. Read back, the text gives the first pass at 00:30 UTC, one
    // hour before the stamp it came from.
    QTest::newRow("second pass of the repeated hour")
        << "2026-10-25T01:30:00Z" << QByteArray("Europe/Berlin") << "2026/10/25 02:30"
        << "2026-10-25T00:30:00Z";
}

void TestOptStamp::formatsStampLikeOptTime()
{
    QFETCH(QString, instant);
    QFETCH(QByteArray, zoneId);
    QFETCH(QString, text);
    QFETCH(QString, readBack);

    QCOMPARE(optTimeTextFromStamp(utc(instant), zone(zoneId)), text);
    QCOMPARE(optStampFromTimeText(text, zone(zoneId)), std::optional<qint64>(utc(readBack)));
}

void TestOptStamp::dayRangeCoversWholeLocalDays_data()
{
    QTest::addColumn<QByteArray>("zoneId");
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<QString>("from");
    QTest::addColumn<qint64>("hours");

    // The factor 1LL makes the value a qint64, since QTest needs the exact type of the column and
    // a plain 24 would be an int.
    QTest::newRow("one day without daylight saving")
        << QByteArray("Asia/Shanghai") << QDate(2026, 9, 1) << QDate(2026, 9, 1) << "2026-08-31T16:00:00Z"
        << 24 * 1LL;
    QTest::newRow("spring forward, Berlin") << QByteArray("Europe/Berlin") << QDate(2026, 3, 29)
                                            << QDate(2026, 3, 29) << "2026-03-28T23:00:00Z" << 23 * 1LL;
    QTest::newRow("fall back, Berlin") << QByteArray("Europe/Berlin") << QDate(2026, 10, 25)
                                       << QDate(2026, 10, 25) << "2026-10-24T22:00:00Z" << 25 * 1LL;
    QTest::newRow("spring forward, New York") << QByteArray("America/New_York") << QDate(2026, 3, 8)
                                              << QDate(2026, 3, 8) << "2026-03-08T05:00:00Z" << 23 * 1LL;
    QTest::newRow("fall back, New York") << QByteArray("America/New_York") << QDate(2026, 11, 1)
                                         << QDate(2026, 11, 1) << "2026-11-01T04:00:00Z" << 25 * 1LL;
    // 24 hours for the 28th and 23 for the 29th.
    QTest::newRow("across midnight into the change")
        << QByteArray("Europe/Berlin") << QDate(2026, 3, 28) << QDate(2026, 3, 29) << "2026-03-27T23:00:00Z"
        << 47 * 1LL;
    // Seven days are 168 hours, and the hour repeated on 1 November makes 169.
    QTest::newRow("a week across fall back") << QByteArray("America/New_York") << QDate(2026, 10, 29)
                                             << QDate(2026, 11, 4) << "2026-10-29T04:00:00Z" << 169 * 1LL;
    // The day runs from 05:00 UTC to the next midnight at 04:00 UTC, 23 hours later.
    QTest::newRow("day starting at 01:00") << QByteArray("America/Havana") << QDate(2026, 3, 8)
                                           << QDate(2026, 3, 8) << "2026-03-08T05:00:00Z" << 23 * 1LL;
}

void TestOptStamp::dayRangeCoversWholeLocalDays()
{
    QFETCH(QByteArray, zoneId);
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QString, from);
    QFETCH(qint64, hours);

    const std::optional<StampRange> range = dayRangeStamps(first, last, zone(zoneId));
    QVERIFY(range.has_value());
    QCOMPARE(range->from, utc(from));
    // The range is half open: its end is the first second after the last day, so the difference is
    // the full length in seconds.
    QCOMPARE(range->to - range->from, hours * kHour);

    // The first and the last minute the station can record in the range fall inside it.
    const auto stampOf = [&](const QDate &day, const char *time) {
        // A text that fails to parse becomes -1, which matches none of the expected stamps, and so
        // fails the comparison.
        return optStampFromTimeText(day.toString(QStringLiteral("yyyy/M/d ")) + QLatin1String(time),
                                    zone(zoneId))
            .value_or(-1);
    };
    // This holds for Havana too, where 00:00 falls in the gap and is moved to 01:00, the start of
    // that day.
    QCOMPARE(stampOf(first, "00:00"), range->from);
    QCOMPARE(stampOf(last, "23:59"), range->to - 60);
    QCOMPARE(stampOf(last.addDays(1), "00:00"), range->to);
}

void TestOptStamp::dayRangeRejectsReversedOrInvalidDates()
{
    const QTimeZone berlin = zone("Europe/Berlin");
    // The same day twice is a valid range, which shows that the refusals below come from their own
    // bad argument.
    QVERIFY(dayRangeStamps(QDate(2026, 3, 2), QDate(2026, 3, 2), berlin).has_value());
    QVERIFY(!dayRangeStamps(QDate(2026, 3, 2), QDate(2026, 3, 1), berlin).has_value());
    QVERIFY(!dayRangeStamps(QDate(), QDate(2026, 3, 1), berlin).has_value());
    // A default-constructed QTimeZone is invalid, while both dates are good.
    QVERIFY(!dayRangeStamps(QDate(2026, 3, 1), QDate(2026, 3, 1), QTimeZone()).has_value());
}

QTEST_GUILESS_MAIN(TestOptStamp)
#include "tst_optstamp.moc"
