#ifndef STATIONSETTINGS_H
#define STATIONSETTINGS_H

#include "cardkeys.h"

#include <QByteArray>
#include <QString>

// Relative on purpose: the file sits in the working directory, beside log.txt.
inline constexpr char kUserConfigFileName[] = "userconfig.ini";

inline constexpr int kOperatorIdSize = 11; // at most 10 bytes of text and a closing zero byte
inline constexpr int kDefaultBaseSector = 6;

// The card-security settings, read once per run from userconfig.ini.
struct StationSettings
{
    QByteArray seedKey = QByteArray(kSeedKeySize, '\0');
    QByteArray operatorId = QByteArray(kOperatorIdSize, '\0');
    int baseSector = kDefaultBaseSector;
    int passwordSector = kDefaultBaseSector;
    int holderSector = kDefaultBaseSector + 1;
    int purseSector = kDefaultBaseSector + 2;

    // A key that the file contains replaces the built-in value, whatever its content;
    // defaultSeedKey is cut or zero-padded to 16 bytes.
    static StationSettings read(const QString &iniPath, const QByteArray &defaultSeedKey);
    // userconfig.ini in the working directory, with the installation's default seed key.
    static StationSettings readDefault();

    // The operator code without its zero padding.
    QByteArray operatorIdText() const;
};

#endif // STATIONSETTINGS_H
