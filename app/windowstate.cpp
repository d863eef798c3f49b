#include "windowstate.h"

#include "inifile.h"
#include "stationpaths.h"

#include <QComboBox>
#include <QDir>
#include <QSettings>

namespace {

const QString kPortName = QStringLiteral("port/name");
const QString kBaudRate = QStringLiteral("port/baud");

// The port box lists "name description"; the name is what opens the port.
QString listedPortName(const QString &itemText)
{
    const int blank = itemText.indexOf(QLatin1Char(' '));
    return blank < 0 ? itemText : itemText.left(blank);
}

} // namespace

WindowState WindowState::load(const QString &path)
{
    WindowState state;
    if (!iniFileIsSafe(path))
        return state;
    QSettings ini(path, QSettings::IniFormat);
    useUtf8(ini);
    state.portName = iniText(ini.value(kPortName));
    state.baudRate = iniText(ini.value(kBaudRate)).toInt();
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
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        qWarning("could not write %s: the port is not remembered", qUtf8Printable(QDir::toNativeSeparators(path)));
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
        int listed = -1;
        for (int i = 0; i < portBox->count() && listed < 0; ++i) {
            if (listedPortName(portBox->itemText(i)) == portName)
                listed = i;
        }
        if (listed >= 0)
            portBox->setCurrentIndex(listed);
        else if (portBox->isEditable())
            portBox->setEditText(portName);
    }
    const int baud = baudBox->findText(QString::number(baudRate));
    if (baudRate > 0 && baud >= 0)
        baudBox->setCurrentIndex(baud);
}
