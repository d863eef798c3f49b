/*
 * Begins a transaction on the given connection when constructed and ends it when destroyed, so the
 * reads made in between share it.
 */
#include "readsnapshot.h"

#include <QSqlError>
#include <QSqlQuery>

ReadSnapshot::ReadSnapshot(QSqlDatabase db) : db(db)
{
    const bool postgres = db.driverName() == QLatin1String("QPSQL");
    QSqlQuery query(db);
    open =
        query.exec(postgres ? QStringLiteral("begin transaction isolation level repeatable read, read only")
                            : QStringLiteral("begin"));
    if (!open)
        qWarning("record store: cannot begin a reading: %s", qUtf8Printable(query.lastError().text()));
}

ReadSnapshot::~ReadSnapshot()
{
    // A begin that failed left no transaction to end.
    if (!open)
        return;
    // Nothing was written: ending it either way lets the store go on.
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("commit")))
        query.exec(QStringLiteral("rollback"));
}
