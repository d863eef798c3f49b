#include "pcscdialect.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {

struct NamedDialect
{
    const char *id;
    QStringList models; // parts of the PC/SC names of its readers, any case
};

// Identiv/SCM: the key type goes in P2 and authenticate names key 01 (a user's SCL011 answered
// FF 82 00 00 with 69 88). ACR128x: slots 00 to 1F are in EEPROM, 20 is the one volatile slot.
// OMNIKEY: P1 bit 5 chooses the EEPROM; its own samples set it.
const QList<PcscDialect> kDialects = {
    {"acs-acr128", 0x00, 0x20, 0x20, true, 0x6300, false},
    {"identiv", 0x00, 0x60, 0x01, true, 0x6988, false},
    {"acs-pn532", 0x00, 0x00, 0x00, true, 0x6300, false},
    {"omnikey", 0x00, 0x00, 0x00, true, 0x6B00, false},
    {"omnikey-eeprom", 0x20, 0x00, 0x00, false, 0x6B00, false},
};

const QList<NamedDialect> kNames = {
    {"acs-acr128", {QStringLiteral("ACR128")}},
    {"acs-pn532",
     {QStringLiteral("ACR122"), QStringLiteral("ACR1251"), QStringLiteral("ACR1252"),
      QStringLiteral("ACR1255")}},
    {"identiv",
     {QStringLiteral("SCL3711"), QStringLiteral("SCL011"), QStringLiteral("SCL01x"),
      QStringLiteral("uTrust 3700 F"), QStringLiteral("uTrust 3720 F")}},
    {"omnikey", {QStringLiteral("OMNIKEY")}},
};

const QString kGroup = QStringLiteral("pcsc_dialect/");

// A reader name as one settings key: the settings take '/' and '\' as group separators.
QString settingsKey(const QString &readerName)
{
    return kGroup + QString::fromLatin1(readerName.toUtf8().toPercentEncoding(" "));
}

bool isContactOrSam(const QString &name, const QStringList &all)
{
    static const QRegularExpression slotWord(QStringLiteral("\\b(SAM|ICC|Contact)\\b"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (slotWord.match(name).hasMatch())
        return true;
    // OMNIKEY names its contactless slot after the model with CL behind it ("5422CL", "5x21-CL"):
    // the same model's name without it is the contact slot.
    static const QRegularExpression model(QStringLiteral("OMNIKEY(?: CardMan)? (\\w+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch found = model.match(name);
    if (!found.hasMatch() || name.contains(QStringLiteral("CL"), Qt::CaseSensitive))
        return false;
    const QString number = found.captured(1);
    for (const QString &other : all) {
        if (other != name && other.contains(QStringLiteral("OMNIKEY"), Qt::CaseInsensitive) &&
            other.contains(number) && other.contains(QStringLiteral("CL")))
            return true;
    }
    return false;
}

} // namespace

namespace PcscDialects {

const QList<PcscDialect> &all()
{
    return kDialects;
}

const PcscDialect *byId(const QString &id)
{
    for (const PcscDialect &dialect : kDialects) {
        if (id == QLatin1String(dialect.id))
            return &dialect;
    }
    return nullptr;
}

const PcscDialect *forReader(const QString &readerName)
{
    for (const NamedDialect &named : kNames) {
        for (const QString &model : named.models) {
            if (readerName.contains(model, Qt::CaseInsensitive))
                return byId(QLatin1String(named.id));
        }
    }
    return nullptr;
}

QList<const PcscDialect *> probeOrder()
{
    // OMNIKEY's volatile form is the PN532 family's: trying it once is enough.
    return {byId(QStringLiteral("acs-acr128")), byId(QStringLiteral("identiv")),
            byId(QStringLiteral("acs-pn532"))};
}

QStringList contactlessReaders(const QStringList &names)
{
    QStringList shown;
    for (const QString &name : names) {
        if (!forReader(name) || !isContactOrSam(name, names))
            shown << name;
    }
    return shown;
}

QString remembered(const QString &settingsFile, const QString &readerName)
{
    if (settingsFile.isEmpty() || !QFileInfo::exists(settingsFile))
        return {};
    QSettings ini(settingsFile, QSettings::IniFormat);
    const QString id = ini.value(settingsKey(readerName)).toString();
    return byId(id) ? id : QString();
}

bool remember(const QString &settingsFile, const QString &readerName, const QString &id)
{
    if (settingsFile.isEmpty())
        return false;
    QSettings ini(settingsFile, QSettings::IniFormat);
    ini.setValue(settingsKey(readerName), id);
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        qWarning("could not write %s: the reader's dialect is not remembered",
                 qUtf8Printable(QDir::toNativeSeparators(settingsFile)));
        return false;
    }
    return true;
}

} // namespace PcscDialects
