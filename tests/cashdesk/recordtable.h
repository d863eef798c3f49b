#ifndef RECORDTABLE_H
#define RECORDTABLE_H

// Table Record with the cash desk's columns, on SQLite in memory or, when STATION_TEST_PGSQL holds
// connection options ("host=/run/postgresql port=5432 dbname=station_test user=station"), on
// PostgreSQL, so one set of rows and expectations runs on both drivers.

#include "recordschema.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>
#include <QVector>

#include <cstdio>

struct TableRow
{
    QString cardId; // null for NULL
    int cardType = 0;
    int optType = 0;
    QVariant pararm; // text, or null for NULL
    qint64 money = 0;
    QString instant; // UTC, ISO 8601; empty for a row without an instant
    QString station;
    QString account;
};

// The SQLite table as the store creates it, with the columns added at the end.
inline QString sqliteRecordTable()
{
    return QStringLiteral(
               "create table Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
               "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
               "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
               "'paswd' TEXT,'optType' char,'pararm' TEXT,'optTime' TEXT,"
               "'station' TEXT,'account' TEXT,'optStamp' INTEGER,"
               "'amount' INTEGER generated always as (%1) virtual)")
        .arg(RecordSchema::wholeAmountSql(false, QStringLiteral("\"pararm\"")));
}

inline QString pgsqlRecordTable()
{
    // Temporary: it hides any real table of that name for this connection only and goes with it.
    return QStringLiteral(
               "create temporary table \"Record\" (\"id\" bigserial primary key, \"phyId\" varchar(8) not "
               "null, "
               "\"cardId\" varchar(16), \"userName\" varchar(16), \"CardType\" smallint, \"money\" bigint, "
               "\"CreateTime\" text, \"phone\" varchar(12), \"idNum\" varchar(22), \"usePaswd\" smallint, "
               "\"paswd\" text, \"optType\" smallint, \"pararm\" text, \"optTime\" text, "
               "\"station\" text, \"account\" text, \"optStamp\" bigint, "
               "\"amount\" bigint generated always as (%1) stored)")
        .arg(RecordSchema::wholeAmountSql(true, QStringLiteral("\"pararm\"")));
}

inline bool execOrWarn(QSqlQuery &query, const QString &sql = QString())
{
    const bool ok = sql.isEmpty() ? query.exec() : query.exec(sql);
    if (!ok)
        std::fprintf(stderr, "%s\n", qPrintable(query.lastError().text()));
    return ok;
}

// Creates the table and inserts rows in order; optTime is written in zone as the station would.
inline bool fillRecordTable(QSqlDatabase db, const QVector<TableRow> &rows, const QTimeZone &zone)
{
    const bool pgsql = db.driverName() == QLatin1String("QPSQL");
    QSqlQuery query(db);
    if (!execOrWarn(query, pgsql ? pgsqlRecordTable() : sqliteRecordTable()))
        return false;
    if (!query.prepare(QStringLiteral(
            "insert into \"Record\" (\"phyId\", \"cardId\", \"userName\", \"CardType\", \"money\", "
            "\"CreateTime\", "
            "\"phone\", \"idNum\", \"usePaswd\", \"paswd\", \"optType\", \"pararm\", \"optTime\", "
            "\"station\", "
            "\"account\", \"optStamp\") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")))
        return execOrWarn(query);
    for (const TableRow &row : rows) {
        const QDateTime instant = QDateTime::fromString(row.instant, Qt::ISODate);
        // A row whose optTime could not be read holds no optStamp.
        const QString optTime = row.instant.isEmpty()
                                    ? QStringLiteral("2026/13/40 25:00")
                                    : instant.toTimeZone(zone).toString(QStringLiteral("yyyy/M/d hh:mm"));
        query.addBindValue(QStringLiteral("A1B2C3D4"));
        query.addBindValue(row.cardId);
        query.addBindValue(QStringLiteral("王五"));
        query.addBindValue(row.cardType);
        query.addBindValue(row.money);
        query.addBindValue(optTime);
        query.addBindValue(QStringLiteral("13800138000"));
        query.addBindValue(QStringLiteral("110101199003071234"));
        query.addBindValue(0);
        query.addBindValue(QStringLiteral(""));
        query.addBindValue(row.optType);
        query.addBindValue(row.pararm.isNull() ? QVariant(QVariant::String) : row.pararm);
        query.addBindValue(optTime);
        query.addBindValue(row.station);
        query.addBindValue(row.account);
        query.addBindValue(row.instant.isEmpty() ? QVariant(QVariant::LongLong)
                                                 : QVariant(instant.toSecsSinceEpoch()));
        if (!execOrWarn(query))
            return false;
    }
    return true;
}

// The connections to run on: SQLite in memory always, PostgreSQL when configured.
inline QStringList openTestDatabases()
{
    QStringList names;
    QSqlDatabase sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sqlite"));
    sqlite.setDatabaseName(QStringLiteral(":memory:"));
    if (sqlite.open())
        names << sqlite.connectionName();

    const QString options = qEnvironmentVariable("STATION_TEST_PGSQL");
    if (options.isEmpty())
        return names;
    QSqlDatabase pgsql = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pgsql"));
    for (const QString &option : options.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = option.section(QLatin1Char('='), 0, 0);
        const QString value = option.section(QLatin1Char('='), 1);
        if (key == QLatin1String("host"))
            pgsql.setHostName(value);
        else if (key == QLatin1String("port"))
            pgsql.setPort(value.toInt());
        else if (key == QLatin1String("dbname"))
            pgsql.setDatabaseName(value);
        else if (key == QLatin1String("user"))
            pgsql.setUserName(value);
        else if (key == QLatin1String("password"))
            pgsql.setPassword(value);
    }
    if (pgsql.open())
        names << pgsql.connectionName();
    else
        std::fprintf(stderr, "STATION_TEST_PGSQL: %s\n", qPrintable(pgsql.lastError().text()));
    return names;
}

#endif // RECORDTABLE_H
