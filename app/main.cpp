#include "imageresources.h"
#include "logging.h"
#include "login.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    qInstallMessageHandler(logMessageHandler);
    initImageResources();
    qDebug("----------Application start： V1.0");

    Login *login = new Login();
    login->show();
    const int exitCode = app.exec();
    delete login;
    return exitCode;
}
