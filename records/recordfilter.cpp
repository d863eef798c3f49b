/*
 * Turns a RecordFilter into a where clause with placeholders and the list of values to bind.
 * recordCondition adds each placeholder and its value together, so the n-th value belongs to the
 * n-th placeholder; bindValues must run before binding any value whose placeholder follows the
 * clause.
 */
#include "recordfilter.h"

#include <QStringList>

// The keyword 5_% becomes %5\_\%%, which finds just those three characters in a row.
QString containsPattern(const QString &keyword)
{
    QString pattern;
    pattern.reserve(keyword.size() + 2);
    pattern += QLatin1Char('%');
    for (const QChar c : keyword) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    pattern += QLatin1Char('%');
    return pattern;
}

SqlCondition recordCondition(const RecordFilter &filter)
{
    QStringList terms;
    SqlCondition condition;
    if (!filter.cardKeyword.isEmpty()) {
        // PostgreSQL's LIKE heeds case and SQLite's does not: lower() on both sides agrees on both.
        terms << QStringLiteral("lower(\"cardId\") like lower(?) escape '\\'");
        condition.values << containsPattern(filter.cardKeyword);
    }
    QStringList bounds;
    if (filter.fromStamp) {
        bounds << QStringLiteral("\"optStamp\" >= ?");
        condition.values << *filter.fromStamp;
    }
    if (filter.toStamp) {
        bounds << QStringLiteral("\"optStamp\" < ?");
        condition.values << *filter.toStamp;
    }
    // With both bounds the term reads (optStamp >= ? and optStamp < ? or optStamp is null). The
    // parentheses confine the "or"; without them unstamped rows would slip past the other terms.
    // With no bounds, unstampedToo changes nothing.
    if (!bounds.isEmpty() && filter.unstampedToo)
        terms << QStringLiteral("(%1 or \"optStamp\" is null)").arg(bounds.join(QStringLiteral(" and ")));
    else
        terms << bounds;
    if (filter.optType != 0) {
        // The code is stored as text in SQLite's char column; the cast compares it as a number anywhere.
        terms << QStringLiteral("cast(\"optType\" as integer) = ?");
        condition.values << filter.optType;
    }
    if (!filter.account.isEmpty()) {
        terms << QStringLiteral("\"account\" = ?");
        condition.values << filter.account;
    }
    if (!filter.station.isEmpty()) {
        terms << QStringLiteral("\"station\" = ?");
        condition.values << filter.station;
    }
    if (!terms.isEmpty())
        condition.sql = QStringLiteral("where ") + terms.join(QStringLiteral(" and "));
    return condition;
}

void bindValues(QSqlQuery &query, const QVariantList &values)
{
    for (const QVariant &value : values)
        query.addBindValue(value);
}
