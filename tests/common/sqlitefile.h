#ifndef SQLITEFILE_H
#define SQLITEFILE_H

// A test's own connection to the SQLite file a running station uses. Like any other client of the
// file it waits while the station holds the file's lock (a read or a commit in progress on the store
// thread), instead of failing at once and reading as an empty table.

#include <QSqlDatabase>
#include <QString>

constexpr int kSqliteBusyWaitMs = 5000;

inline QString sqliteSideOptions(bool readOnly)
{
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyWaitMs);
    if (readOnly)
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    return options;
}

// Runs use(db) on a connection of its own to file; false when the file could not be opened.
template <typename Use>
bool onSqliteFile(const QString &file, const QString &connection, bool readOnly, Use use)
{
    bool opened = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(file);
        db.setConnectOptions(sqliteSideOptions(readOnly));
        opened = db.open();
        if (opened)
            use(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return opened;
}

#endif // SQLITEFILE_H
