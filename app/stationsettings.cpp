#include "stationsettings.h"

#include "inifile.h"
#include "installation.h"

#include <QSettings>

namespace {

// Copies at most size bytes into a zero-filled field of that size.
QByteArray zeroPadded(const QByteArray &bytes, int size)
{
    QByteArray field(size, '\0');
    const int n = qMin(size, bytes.size());
    for (int i = 0; i < n; ++i)
        field[i] = bytes.at(i);
    return field;
}

} // namespace

StationSettings StationSettings::read(const QString &iniPath, const QByteArray &defaultSeedKey)
{
    StationSettings s;
    s.seedKey = zeroPadded(defaultSeedKey, kSeedKeySize);

    QSettings ini(iniPath, QSettings::IniFormat);
    useUtf8(ini);
    const QString operatorKey = QStringLiteral("operator_key");
    const QString operatorId = QStringLiteral("operator_id");
    const QString baseSector = QStringLiteral("base_sector");

    if (ini.contains(operatorKey)) {
        const QVariant value = ini.value(operatorKey);
        if (value.type() == QVariant::StringList)
            qWarning("operator_key in %s holds an unquoted comma; put the value in double quotes",
                     qUtf8Printable(iniPath));
        s.seedKey = zeroPadded(iniText(value).toUtf8(), kSeedKeySize);
    }
    if (ini.contains(operatorId))
        s.operatorId = zeroPadded(iniText(ini.value(operatorId)).toUtf8(), kOperatorIdSize - 1) + '\0';
    if (ini.contains(baseSector))
        s.baseSector = iniText(ini.value(baseSector)).toInt();

    s.passwordSector = s.baseSector;
    s.holderSector = s.baseSector + 1;
    s.purseSector = s.baseSector + 2;
    return s;
}

StationSettings StationSettings::readDefault()
{
    return read(QString::fromLatin1(kUserConfigFileName), Installation::load().defaultSeedKey());
}

QByteArray StationSettings::operatorIdText() const
{
    const int end = operatorId.indexOf('\0');
    return end < 0 ? operatorId : operatorId.left(end);
}
