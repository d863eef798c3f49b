#ifndef STATIONTIME_H
#define STATIONTIME_H

// The station runs at UTC+8; tests that check local times run there too.

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <ctime>

inline void useStationTimeZone()
{
    const bool hasZoneFile = QFile::exists(QStringLiteral("/usr/share/zoneinfo/Asia/Shanghai"));
    qputenv("TZ", hasZoneFile ? "Asia/Shanghai" : "CST-8");
#ifdef Q_OS_WIN
    _tzset();
#else
    tzset();
#endif
}

// Sets the process's time zone (TZ) for one test and puts the previous one back at its end.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char *zoneId) : m_previous(qgetenv("TZ"))
    {
        qputenv("TZ", zoneId);
        apply();
    }
    ~ScopedTimeZone()
    {
        if (m_previous.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_previous);
        apply();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    static void apply()
    {
#ifdef Q_OS_WIN
        _tzset();
#else
        tzset();
#endif
    }

    QByteArray m_previous;
};

#endif // STATIONTIME_H
