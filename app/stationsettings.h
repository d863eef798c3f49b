#ifndef STATIONSETTINGS_H
#define STATIONSETTINGS_H

#include "cardkeys.h"

#include <QByteArray>
#include <QString>

// Kept in the station's state folder, beside log.txt (StationPaths::userConfigFile).
inline constexpr char kUserConfigFileName[] = "userconfig.ini";

inline constexpr int kOperatorIdSize = 11; // at most 10 bytes of text and a closing zero byte
inline constexpr int kDefaultBaseSector = 6;
inline constexpr int kSettingsDataSectors = 3; // passwordSector, holderSector, purseSector
// The reader protocol carries a sector number in one byte.
inline constexpr int kHighestSectorNumber = 255;
inline constexpr int kHighestBaseSector = kHighestSectorNumber - (kSettingsDataSectors - 1); // 253

// The card-security settings, read once per run from userconfig.ini.
struct StationSettings
{
    QByteArray seedKey = QByteArray(kSeedKeySize, '\0');
    QByteArray operatorId = QByteArray(kOperatorIdSize, '\0');
    // A value far outside the reader's range is held at -256 or 256 so that the derived sector
    // numbers cannot overflow; configuredBaseSector keeps the number as the file gave it.
    int baseSector = kDefaultBaseSector;
    int passwordSector = kDefaultBaseSector;
    int holderSector = kDefaultBaseSector + 1;
    int purseSector = kDefaultBaseSector + 2;
    int configuredBaseSector = kDefaultBaseSector;
    // Whether the file holds operator_key at all: presence decides, an empty value is a key.
    bool operatorKeyPresent = false;

    // A key that the file contains replaces the built-in value, whatever its content;
    // defaultSeedKey is cut or zero-padded to 16 bytes. Unusable sectors are logged as a warning.
    static StationSettings read(const QString &iniPath, const QByteArray &defaultSeedKey);
    // The station's userconfig.ini, with the installation's default seed key.
    static StationSettings readDefault();

    // The operator code without its zero padding.
    QByteArray operatorIdText() const;

    // False when the three data sectors do not all fit the protocol's sector numbers 0 to 255:
    // a request would wrap around onto other sectors, so no card may be read or written.
    bool sectorsUsable() const;
    // Empty when the settings can be used; otherwise one line naming the value and the range.
    QString problem() const;
};

#endif // STATIONSETTINGS_H
