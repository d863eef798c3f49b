#ifndef RECORDFILTER_H
#define RECORDFILTER_H

// The cash desk's choice of records, as a WHERE clause with bound values that reads the same on
// SQLite and PostgreSQL. Column names are quoted so that PostgreSQL keeps their case.

#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <QtGlobal>

#include <optional>

struct RecordFilter
{
    QString cardKeyword;             // literal substring of cardId, ASCII case ignored
    std::optional<qint64> fromStamp; // optStamp >= fromStamp
    std::optional<qint64> toStamp;   // optStamp < toStamp
    bool unstampedToo = false;       // rows without an optStamp pass the stamps' bounds
    int optType = 0;                 // OperationType code, 0 for any
    QString account;                 // root, admin or guest; empty for any
    QString station;                 // the counter's name; empty for any
};

struct SqlCondition
{
    QString sql;         // "where ..." or empty when nothing is chosen
    QVariantList values; // bound in the order of the clause's placeholders
};

// A filter without any choice gives an empty clause.
SqlCondition recordCondition(const RecordFilter &filter);

// The keyword as a LIKE pattern matching it literally anywhere: %, _ and \ escaped with \.
QString containsPattern(const QString &keyword);

// Binds values positionally, after any bound already.
void bindValues(QSqlQuery &query, const QVariantList &values);

#endif // RECORDFILTER_H
