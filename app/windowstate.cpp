/*
 * Keeps the last used port and baud rate in an INI file and puts them back into the two combo
 * boxes. load() and save() share the same keys, and their versions without a path use the active
 * station's file. preselect() only changes a box when the stored value is usable, so an empty
 * state leaves both boxes as they were.
 */
#include "windowstate.h"

#include "inifile.h"
#include "stationpaths.h"

#include <QComboBox>
#include <QDir>
#include <QSettings>

namespace {

// QSettings turns the part before the slash into a section: name, baud and kind under [port].
const QString kPortName = QStringLiteral("port/name");
const QString kBaudRate = QStringLiteral("port/baud");
const QString kPortKind = QStringLiteral("port/kind");
const QString kSerialKind = QStringLiteral("serial");
const QString kPcscKind = QStringLiteral("pcsc");

} // namespace

WindowState WindowState::load(const QString &path)
{
    WindowState state;
    if (!iniFileIsSafe(path))
        return state;
    QSettings ini(path, QSettings::IniFormat);
    useUtf8(ini);
    state.portName = iniText(ini.value(kPortName));
    // Text that is not a number becomes 0, which preselect() ignores.
    state.baudRate = iniText(ini.value(kBaudRate)).toInt();
    // Files from before PC/SC readers name a serial port.
    const QString kind = iniText(ini.value(kPortKind, kSerialKind));
    if (kind == kPcscKind)
        state.portKind = PortEntry::Pcsc;
    else if (kind != kSerialKind)
        state.portName.clear(); // no telling what it names
    return state;
}

WindowState WindowState::load()
{
    return load(StationPaths::active().windowStateFile());
}

bool WindowState::save(const QString &path) const
{
    if (!iniFileIsSafe(path))
        return false;
    QSettings ini(path, QSettings::IniFormat);
    useUtf8(ini);
    ini.setValue(kPortName, portName);
    ini.setValue(kBaudRate, baudRate);
    ini.setValue(kPortKind, portKind == PortEntry::Pcsc ? kPcscKind : kSerialKind);
    // Writes now instead of when ini is destroyed; otherwise status() would be asked before the
    // write and a failure would go unnoticed.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        qWarning("could not write %s: the port is not remembered",
                 qUtf8Printable(QDir::toNativeSeparators(path)));
        return false;
    }
    return true;
}

bool WindowState::save() const
{
    return save(StationPaths::active().windowStateFile());
}

void WindowState::preselect(QComboBox *portBox, QComboBox *baudBox) const
{
    if (!portName.isEmpty()) {
        const int listed = findPortEntry(portBox, {portKind, portName});
        if (listed >= 0)
            portBox->setCurrentIndex(listed);
        else if (portKind == PortEntry::Serial && portBox->isEditable())
            portBox->setEditText(portName);
    }
    // findText() matches the whole text by default, so a stored 960 does not select 9600.
    const int baud = baudBox->findText(QString::number(baudRate));
    if (baudRate > 0 && baud >= 0)
        baudBox->setCurrentIndex(baud);
}
