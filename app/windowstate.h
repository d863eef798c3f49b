#ifndef WINDOWSTATE_H
#define WINDOWSTATE_H

#include "portentry.h"

#include <QString>

class QComboBox;

// What the station remembers between runs for the operator's convenience, kept in
// windowstate.ini beside userconfig.ini (which only the password dialog writes): the port and
// baud rate that last opened successfully.
struct WindowState
{
    QString portName; // a serial port, or a PC/SC reader's name
    int baudRate = 0;
    PortEntry::Kind portKind = PortEntry::Serial;

    // A missing or unreadable file gives an empty state.
    static WindowState load(const QString &path);
    static WindowState load(); // the station's windowstate.ini
    // False, with a log line, when the file could not be written.
    bool save(const QString &path) const;
    bool save() const;

    // Selects the remembered port in the port box (a listed port by its kind and name, otherwise a
    // serial port's name typed into the editable box; a reader not listed is left out) and the
    // remembered baud rate when the box offers it.
    void preselect(QComboBox *portBox, QComboBox *baudBox) const;
};

#endif // WINDOWSTATE_H
