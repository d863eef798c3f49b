/*
 * Keeps one RecordDatabase on Qt's default connection and hands the record calls on to it. The
 * first instance() builds the object, whose constructor picks the folder and opens the file;
 * releaseInstance() destroys it. No lock guards the shared pointer or the folder override.
 */
#include "databasehelper.h"

#include "recorddatabase.h"
#include "stationpaths.h"

#include <QDebug>
#include <QDir>
#include <QSysInfo>

namespace {

DatabaseHelper *theInstance = nullptr;
QString folderOverride;

} // namespace

DatabaseHelper *DatabaseHelper::instance()
{
    if (!theInstance)
        theInstance = new DatabaseHelper;
    return theInstance;
}

void DatabaseHelper::releaseInstance()
{
    delete theInstance;
    // Without this reset the next instance() would return the deleted object instead of building a
    // new one.
    theInstance = nullptr;
}

void DatabaseHelper::setFolderOverride(const QString &folder)
{
    folderOverride = folder;
}

DatabaseHelper::DatabaseHelper()
{
    QString folder = folderOverride.isEmpty() ? StationPaths::active().databaseDir() : folderOverride;
    // The file name is appended directly, so a folder such as /tmp/x must first become /tmp/x/ to
    // give /tmp/x/database.db.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    dbFilePath = folder + QStringLiteral("database.db");

    StoreConfig config;
    config.sqliteFile = dbFilePath;
    config.station = QSysInfo::machineHostName();
    store = std::make_unique<RecordDatabase>(config, QLatin1String(QSqlDatabase::defaultConnection));
    // A failed open is only logged. The object and its store still exist, so the forwarding
    // methods have something to call, and callers learn of the failure from isUsable().
    schemaReady = store->open();
    if (!schemaReady) {
        if (!store->isUnusable()) {
            qDebug() << "sqlite open error.";
            qDebug() << store->lastError();
        } else {
            qDebug() << "create table Table_Record error.\r\n";
        }
    }
    qDebug() << "sqlite init.";
}

DatabaseHelper::~DatabaseHelper()
{
    qDebug() << "database close.";
    store.reset();
}

QSqlDatabase DatabaseHelper::connection() const
{
    return store->connection();
}

bool DatabaseHelper::isOpen() const
{
    return store->isOpen();
}

bool DatabaseHelper::insertRecord(const OperationRecord &record)
{
    return store->insertRecord(record);
}

int DatabaseHelper::recordCount()
{
    return store->recordCount();
}

RecordRows DatabaseHelper::searchRecords(const QString &keyword, int offset, int count)
{
    return store->searchRecords(keyword, offset, count);
}
