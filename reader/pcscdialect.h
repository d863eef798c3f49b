#ifndef PCSCDIALECT_H
#define PCSCDIALECT_H

// How a maker's desk readers take the storage-card Load Key and authenticate: which P1 and P2
// load a key, which key number authenticate then names, and whether that slot is volatile. The
// station picks the dialect from the reader's name, or finds it on the first card; the simulator
// answers as each one does.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// How a reader switches its field off and on, which selects a halted card afresh. A reconnect that
// unpowers the card is the last resort: for a contactless card the CCID driver sends only
// IccPowerOff and IccPowerOn, which an ACS manual says do nothing to the field.
enum class PcscFieldSwitch : quint8
{
    Reconnect,
    ManageSession, // FF C2 with the RF-off and RF-on data objects of the transparent session
    Escape,        // the SCM/Identiv escape command for the RF switch
};

struct PcscDialect
{
    const char *id; // kept in the settings and given to readersim --dialect
    quint8 loadP1 = 0;
    quint8 loadP2 = 0;
    quint8 keyNumber = 0; // what authenticate names after that load
    bool isVolatile = true;
    // What the maker's firmware answers to a Load Key form it does not take.
    quint16 refusedSw = 0;
    // Whether a warm reset selects the card again; no manual says so for a contactless reader.
    bool warmResetSelects = false;
    // The dialect of the same Load Key whose authenticate names another key number: tried when an
    // authenticate fails before either has passed. None: the key number is settled.
    const char *otherKeyNumber = nullptr;
    PcscFieldSwitch fieldSwitch = PcscFieldSwitch::Reconnect;

    bool operator==(const PcscDialect &other) const { return QByteArray(id) == QByteArray(other.id); }
};

namespace PcscDialects {

// Every dialect of the table, volatile forms first.
const QList<PcscDialect> &all();
// The dialect named id; nullptr for none.
const PcscDialect *byId(const QString &id);
// The dialect a reader's PC/SC name tells; nullptr when the name is not one of the table's, or
// names a reader whose form is found on its first card.
const PcscDialect *forReader(const QString &readerName);
// Whether the table names the reader's family, with a dialect or to be probed.
bool isKnownReader(const QString &readerName);
// The volatile forms tried in this order on a reader the table does not name. Each is refused by
// the readers the table knows for which it would be another slot, the non-volatile ones above all.
QList<const PcscDialect *> probeOrder();
// The names a reader list shows the operator: without the contact and SAM slots of the readers of
// the table, which poll forever in silence for a contactless card.
QStringList contactlessReaders(const QStringList &names);

// The settings remember the dialect found per reader name.
QString remembered(const QString &settingsFile, const QString &readerName);
bool remember(const QString &settingsFile, const QString &readerName, const QString &id);

} // namespace PcscDialects

#endif // PCSCDIALECT_H
