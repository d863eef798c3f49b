#include "pcscdialect.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {

struct NamedDialect
{
    const char *id; // nullptr: the family's form is unknown and found on the first card
    // Model names as the CCID drivers' reader lists spell them, which pcsc-lite shows with the USB
    // interface, the serial and the slot behind: "Identiv uTrust 3720 Contactless Reader (..) 00 00".
    const char *models;
};

// Identiv/SCM: the key type goes in P2; the uTrust and CLOUD manuals name key 01 in authenticate,
// public samples for the SCL01x name 00. ACR128x: slots 00 to 1F are in EEPROM, 20 is the one
// volatile slot. OMNIKEY: P1 bit 5 chooses the EEPROM, which its own samples set; the one refusal
// seen in public is 69 86.
const QList<PcscDialect> kDialects = {
    {"acs-acr128", 0x00, 0x20, 0x20, true, 0x6300, false},
    {"identiv", 0x00, 0x60, 0x01, true, 0x6988, false, "identiv-key00", PcscFieldSwitch::Escape},
    {"identiv-key00", 0x00, 0x60, 0x00, true, 0x6988, false, "identiv", PcscFieldSwitch::Escape},
    {"acs-pn532", 0x00, 0x00, 0x00, true, 0x6300, false, nullptr, PcscFieldSwitch::ManageSession},
    {"omnikey", 0x00, 0x00, 0x00, true, 0x6986, false},
    {"omnikey-eeprom", 0x20, 0x00, 0x00, false, 0x6986, false},
};

const QList<NamedDialect> kNames = {
    {"acs-acr128", "ACR128\\d*U?"},
    {"acs-pn532", "ACR122U?|ACR1251|ACR1252(?:IMP)?|ACR1255U?(?:-J1)?"},
    {"identiv", "SCL3711|SCL01[01x]|uTrust 3700 F|uTrust 3720|uTrust 4701 F|uTrust 4711 F|uTrust 5501 F|"
                "CLOUD 47[01]0 F"},
    {"omnikey", "OMNIKEY"},
    {nullptr, "ACR1552|Feitian|Elatec"},
};

const QList<QRegularExpression> &modelPatterns()
{
    static const QList<QRegularExpression> patterns = [] {
        QList<QRegularExpression> built;
        for (const NamedDialect &named : kNames)
            built << QRegularExpression(QStringLiteral("\\b(?:%1)\\b").arg(QLatin1String(named.models)),
                                        QRegularExpression::CaseInsensitiveOption);
        return built;
    }();
    return patterns;
}

// The entry of kNames whose models the name shows; -1 for none.
int familyOf(const QString &readerName)
{
    const QList<QRegularExpression> &patterns = modelPatterns();
    for (int i = 0; i < patterns.size(); ++i) {
        if (patterns.at(i).match(readerName).hasMatch())
            return i;
    }
    return -1;
}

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
    // "CL + SAM Reader", "Contactless & Contact Card Reader" name the device, not the slot.
    static const QRegularExpression deviceWord(QStringLiteral("[+&]\\s*(SAM|Contact)\\b"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (slotWord.match(QString(name).remove(deviceWord)).hasMatch())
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
    const int family = familyOf(readerName);
    return family < 0 || !kNames.at(family).id ? nullptr : byId(QLatin1String(kNames.at(family).id));
}

bool isKnownReader(const QString &readerName)
{
    return familyOf(readerName) >= 0;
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
        if (!isKnownReader(name) || !isContactOrSam(name, names))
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
