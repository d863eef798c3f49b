#include "imageresources.h"
#include "installation.h"
#include "logging.h"
#include "login.h"
#include "rootpassword.h"
#include "stationpaths.h"
#include "storeprobe.h"

#include <QApplication>
#include <QDir>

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
    if (RootPassword::refusesToStart(paths.layout(), Installation::load())) {
        qWarning("root still has the public default password: run  setpassword root  first");
        reportRootPasswordRefusal();
        return 1;
    }
    // Before the login: an administrator at the counter sees in log.txt where its records go.
    StoreProbe::logAtStart(paths.userConfigFile(),
                           QDir(paths.databaseDir()).filePath(QStringLiteral("database.db")));

    Login *login = new Login();
    login->show();
    const int exitCode = app.exec();
    delete login;
    return exitCode;
}
