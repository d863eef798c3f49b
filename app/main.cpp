#include "imageresources.h"
#include "logging.h"
#include "login.h"
#include "stationpaths.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const StationPaths paths = StationPaths::active();
    paths.applyCreationMask();
    qInstallMessageHandler(logMessageHandler);
    initImageResources();
    qDebug("----------Application start： V1.0");
    // Before anything else is read: without its files the station could only refuse every login.
    if (reportUnreadableFiles(paths.unreadableConfigFiles()))
        return 1;
    paths.narrowExisting();

    Login *login = new Login();
    login->show();
    const int exitCode = app.exec();
    delete login;
    return exitCode;
}
