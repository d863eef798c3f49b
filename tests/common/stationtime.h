#ifndef STATIONTIME_H
#define STATIONTIME_H

// The station runs at UTC+8; tests that check local times run there too.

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

#endif // STATIONTIME_H
