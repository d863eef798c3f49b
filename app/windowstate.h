#ifndef WINDOWSTATE_H
#define WINDOWSTATE_H

#include <QString>

class QComboBox;

// What the station remembers between runs for the operator's convenience, kept in
// windowstate.ini beside userconfig.ini (which only the password dialog writes): the port and
// baud rate that last opened successfully.
struct WindowState
{
    QString portName;
    int baudRate = 0;

    // A missing or unreadable file gives an empty state.
    static WindowState load(const QString &path);
    static WindowState load(); // the station's windowstate.ini
    // False, with a log line, when the file could not be written.
    bool save(const QString &path) const;
    bool save() const;

    // Selects the remembered port in the port box (a listed port by its name, otherwise the name
    // typed into the editable box) and the remembered baud rate when the box offers it.
    void preselect(QComboBox *portBox, QComboBox *baudBox) const;
};

#endif // WINDOWSTATE_H
