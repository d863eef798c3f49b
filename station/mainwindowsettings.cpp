// The station settings part of MainWindow, read once while the window is built.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "installation.h"
#include "stationpaths.h"
#include "stationsettings.h"

#include <QDebug>

StationSettings MainWindow::readSettings(bool *seedKeyConfigured)
{
    const Installation installation = Installation::load();
    const QByteArray defaultSeedKey = installation.isValid() ? installation.defaultSeedKey() : QByteArray();
    const QString iniPath = StationPaths::active().userConfigFile();
    // Unusable sectors have been logged by read() already.
    const StationSettings settings = StationSettings::read(iniPath, defaultSeedKey);

    ui->lineEdit_operator->setEnabled(false);
    ui->lineEdit_operator->setText(QString::fromUtf8(settings.operatorIdText()));

    *seedKeyConfigured = settings.operatorKeyPresent || !defaultSeedKey.isEmpty();
    if (!*seedKeyConfigured)
        qWarning("No seed key: userconfig.ini has no operator_key and the installation file none either;"
                 " cards are neither read nor written.");
    return settings;
}
