/*
 * Builds the station's card settings from userconfig.ini. read() starts from the struct's defaults
 * and the given seed key, lets the entries found in the file replace them, and derives the three
 * data sectors from the base sector last. A file that iniFileIsSafe() turns down leaves the
 * defaults in force. Unusable sectors do not make read() fail: it logs problem() and returns the
 * settings, so a caller has to ask sectorsUsable() before using the sector numbers.
 */
#include "stationsettings.h"

#include "inifile.h"
#include "installation.h"
#include "stationpaths.h"

#include <QSettings>

namespace {

// Copies at most size bytes into a zero-filled field of that size.
QByteArray zeroPadded(const QByteArray &bytes, int size)
{
    QByteArray field(size, '\0');
    // The shorter length wins: a 20-byte key loses its last 4 bytes in a 16-byte field, a 5-byte
    // key keeps 11 zeros behind it.
    const int n = qMin(size, bytes.size());
    for (int i = 0; i < n; ++i)
        field[i] = bytes.at(i);
    return field;
}

// Beyond this distance every value is equally unusable; holding it here keeps base + 2 in range.
constexpr int kStoredSectorLimit = kHighestSectorNumber + 1;

} // namespace

StationSettings StationSettings::read(const QString &iniPath, const QByteArray &defaultSeedKey)
{
    StationSettings s;
    s.seedKey = zeroPadded(defaultSeedKey, kSeedKeySize);

    if (!iniFileIsSafe(iniPath))
        return s;
    QSettings ini(iniPath, QSettings::IniFormat);
    useUtf8(ini);
    const QString operatorKey = QStringLiteral("operator_key");
    const QString operatorId = QStringLiteral("operator_id");
    const QString baseSector = QStringLiteral("base_sector");

    s.operatorKeyPresent = ini.contains(operatorKey);
    if (s.operatorKeyPresent) {
        const QVariant value = ini.value(operatorKey);
        // QSettings takes an unquoted comma in an INI value as a list separator, so the value
        // arrives as a string list instead of one string.
        if (value.type() == QVariant::StringList)
            qWarning("operator_key in %s holds an unquoted comma; put the value in double quotes",
                     qUtf8Printable(iniPath));
        s.seedKey = zeroPadded(iniText(value).toUtf8(), kSeedKeySize);
    }
    if (ini.contains(operatorId))
        s.operatorId = zeroPadded(iniText(ini.value(operatorId)).toUtf8(), kOperatorIdSize - 1) + '\0';
    if (ini.contains(baseSector)) {
        s.configuredBaseSector = iniText(ini.value(baseSector)).toInt();
        // A base_sector of 1000 is held at 256, which sectorsUsable() still refuses, while
        // problem() quotes the 1000 from configuredBaseSector.
        s.baseSector = qBound(-kStoredSectorLimit, s.configuredBaseSector, kStoredSectorLimit);
    }

    s.passwordSector = s.baseSector;
    s.holderSector = s.baseSector + 1;
    s.purseSector = s.baseSector + 2;
    if (!s.sectorsUsable())
        qWarning("%s: %s", qUtf8Printable(iniPath), qUtf8Printable(s.problem()));
    return s;
}

StationSettings StationSettings::readDefault()
{
    return read(StationPaths::active().userConfigFile(), Installation::load().defaultSeedKey());
}

QByteArray StationSettings::operatorIdText() const
{
    // read() leaves a zero byte at the end, so the search fails only for a field filled some other
    // way.
    const int end = operatorId.indexOf('\0');
    return end < 0 ? operatorId : operatorId.left(end);
}

bool StationSettings::sectorsUsable() const
{
    return baseSector >= 0 && baseSector <= kHighestBaseSector;
}

QString StationSettings::problem() const
{
    if (sectorsUsable())
        return QString();
    return QStringLiteral(
               "base_sector %1 is unusable: its %2 data sectors must lie within the reader's "
               "sector numbers 0 to %3, so base_sector must be 0 to %4; no card is read or written")
        .arg(configuredBaseSector)
        .arg(kSettingsDataSectors)
        .arg(kHighestSectorNumber)
        .arg(kHighestBaseSector);
}
