#ifndef INIFILE_H
#define INIFILE_H

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QtGlobal>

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

// Qt decodes "@Variant(...)" values into arbitrary types as soon as it loads a file, and some
// encodings crash it. No station key ever holds one, so a file that contains one is refused as a
// whole (the format's line continuations make a line-by-line test unreliable). A missing file is
// fine: it reads as empty.
inline bool iniFileIsSafe(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.readAll().contains("@Variant(")) {
        qWarning("%s holds an @Variant value, which no station setting uses; the file is ignored",
                 qUtf8Printable(path));
        return false;
    }
    return true;
}

#endif // INIFILE_H
