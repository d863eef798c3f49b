#ifndef DATABASEHELPER_H
#define DATABASEHELPER_H

#include "operationrecord.h"

#include <QSqlDatabase>
#include <QString>

#include <memory>

class RecordDatabase;

// The one record store of the process: table Record in db/database.db beside the program.
// Used only from the GUI thread. A RecordDatabase on the default connection, for the callers that
// came before it.
class DatabaseHelper
{
public:
    // Never null; the first call creates the folder, the file and the table when missing.
    static DatabaseHelper *instance();
    // Closes and deletes the instance; the next instance() opens the database again.
    static void releaseInstance();
    // Folder to keep database.db in instead of the station's db folder (tests); empty restores it.
    // Takes effect at the next opening.
    static void setFolderOverride(const QString &folder);

    bool insertRecord(const OperationRecord &record);
    // Number of rows in Record, or -1 when it cannot be read.
    int recordCount();
    // Rows whose cardId contains keyword (literally; letters ignore ASCII case), newest first.
    RecordRows searchRecords(const QString &keyword, int offset, int count);

    QString filePath() const { return dbFilePath; }
    // The store's connection, for the write journal that shares its file and transactions.
    QSqlDatabase connection() const;
    bool isOpen() const;
    // Open, with every table and index in place: without it no card may be written.
    bool isUsable() const { return schemaReady; }
    RecordDatabase *database() const { return store.get(); }

    DatabaseHelper(const DatabaseHelper &) = delete;
    DatabaseHelper &operator=(const DatabaseHelper &) = delete;

private:
    DatabaseHelper();
    ~DatabaseHelper();

    QString dbFilePath;
    std::unique_ptr<RecordDatabase> store;
    bool schemaReady = false;
};

#endif // DATABASEHELPER_H
