#ifndef INIFILE_H
#define INIFILE_H

#include <QSettings>
#include <QString>
#include <QVariant>

// Hand-edited INI files are UTF-8 text; without this Qt would read them as Latin-1.
inline void useUtf8(QSettings &settings)
{
    settings.setIniCodec("UTF-8");
}

// An unquoted comma makes Qt read a value as a list; the station means the text as written.
inline QString iniText(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

#endif // INIFILE_H
