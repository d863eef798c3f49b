#ifndef PORTENTRY_H
#define PORTENTRY_H

#include <QMetaType>
#include <QString>

class QComboBox;

// What an entry of the port box opens, kept in the entry's data (Qt::UserRole): the entry's text is
// for the operator, a serial port beside its description or a reader's name shortened to fit.
struct PortEntry
{
    enum Kind
    {
        Serial,
        Pcsc
    };

    Kind kind = Serial;
    QString name; // the serial port's name or path, or the PC/SC reader's name

    bool operator==(const PortEntry &other) const { return kind == other.kind && name == other.name; }
};
Q_DECLARE_METATYPE(PortEntry)

// The entry text shows at most this many average characters; longer ones lose their middle.
constexpr int kPortEntryMaxChars = 56;

// "portName description", as serial ports have always been listed.
void addSerialPortEntry(QComboBox *box, const QString &portName, const QString &description);
// "PC/SC: readerName".
void addPcscReaderEntry(QComboBox *box, const QString &readerName);
// The entry at index. One added without data (typed in and entered) is a serial port named by its
// text up to the first blank.
PortEntry portEntryAt(const QComboBox *box, int index);
// What the box offers to open: the chosen entry, or the typed text as a serial port.
PortEntry chosenPortEntry(const QComboBox *box);
// The index of the entry that opens entry, or -1.
int findPortEntry(const QComboBox *box, const PortEntry &entry);

#endif // PORTENTRY_H
