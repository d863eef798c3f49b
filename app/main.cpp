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
    paths.narrowExisting();

    Login *login = new Login();
    login->show();
    const int exitCode = app.exec();
    delete login;
    return exitCode;
}
