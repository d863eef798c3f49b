/*
 * Adds up the records of the store for a cash desk report and turns the sums into labelled lines.
 * queryCashTotals() has the database group the filtered rows by operation, card type and missing
 * time stamp, and cashTotalsFromGroups() folds those groups into one CashTotals. That value is
 * what cashSummaryLines() and cashTotalsLines() format, so neither touches the database.
 * queryDailyNetAmounts() takes a separate path: it sums the money-carrying rows in short time
 * slots and folds these into local days. Both queries give no result on a database error rather
 * than a partial sum.
 */
#include "cashtotals.h"

#include "cardimage.h"
#include "operationrecord.h"
#include "optstamp.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>

namespace {

// Whole hundredths, computed by the database from the amount text; empty when that is no whole number.
const char kAmount[] = "\"amount\"";
// Rows with amount text the database could not read as a whole number.
const char kUnreadable[] =
    "sum(case when \"amount\" is null and trim(coalesce(\"pararm\", '')) <> '' then 1 else 0 end)";

// Quarter hours: every zone offset in use is a whole number of them, so no slot spans a midnight.
constexpr qint64 kDaySlotSeconds = 15 * 60;

// SQL's sum() over a group without one readable value is null, not 0, so null has to count as 0
// here.
qint64 wholeNumber(const QVariant &value)
{
    // PostgreSQL sums bigints as numeric, which arrives as text at high precision.
    return value.isNull() ? 0 : value.toLongLong();
}

// The constant false lets a caller report the error and leave in a single return; error may be
// null when the caller does not want the text.
bool fail(const QSqlQuery &query, QString *error)
{
    if (error)
        *error = query.lastError().text();
    return false;
}

// The precision policy is set before the query runs, so that large numeric sums do not pass
// through a double and lose digits. The values are positional and must stand in the order of the
// question marks in sql.
bool run(QSqlQuery &query, const QString &sql, const QVariantList &values, QString *error)
{
    query.setForwardOnly(true);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.prepare(sql))
        return fail(query, error);
    bindValues(query, values);
    return query.exec() || fail(query, error);
}

} // namespace

// An issue counts only for a wallet card. The SQL in queryDailyNetAmounts() spells out the same
// condition, so both must change together or the daily amounts stop matching the net amount.
bool carriesMoney(int optType, int cardType)
{
    return optType == Recharge || optType == Deduct || (optType == Issue && cardType == WalletCard);
}

namespace {

// The store's rows may hold any amount: sums stop at the ends of the range rather than wrap.
void add(qint64 *sum, qint64 value)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    // The room left is tested before adding, because signed overflow is undefined in C++. With
    // *sum at kMax - 5 and value 10, *sum is above kMax - 10, so the sum becomes kMax.
    if (value > 0 && *sum > kMax - value)
        *sum = kMax;
    else if (value < 0 && *sum < kMin - value)
        *sum = kMin;
    else
        *sum += value;
}

} // namespace

CashTotals cashTotalsFromGroups(const QVector<CashTotalsGroup> &groups)
{
    CashTotals totals;
    for (const CashTotalsGroup &group : groups) {
        // Unstamped rows are counted here too; cashTotalsLines() relies on that when it subtracts
        // them again.
        add(&totals.rowCount, group.count);
        // A row without an instant may belong to any day: its amount is not the shift's.
        if (group.unstamped) {
            add(&totals.unstamped, group.count);
            continue;
        }
        OperationTotal &operation = totals.operations[group.optType];
        add(&operation.count, group.count);
        if (group.optType == Issue)
            add(&totals.issues[group.cardType], group.count);
        // Amounts go in with the sign they are stored with. Rows with unreadable text add nothing
        // to the sum, so their number is kept beside it. As other issued cards fail this test, the
        // amount under Issue is that of wallet cards alone.
        if (carriesMoney(group.optType, group.cardType)) {
            add(&operation.amount, group.pararmSum);
            add(&totals.netAmount, group.pararmSum);
            add(&totals.unreadableAmounts, group.unreadableAmounts);
        } else if (group.optType == RestoreBalance || group.optType == AcceptBalance) {
            // Root's corrections of a doubted card: no money changed hands, so not in the net.
            add(&operation.amount, group.pararmSum);
        }
        if (group.optType == Cancel && group.cardType == ManagerCard) {
            add(&totals.cancelledManagerCards, group.count);
        } else if (group.optType == Cancel) {
            add(&totals.cancelledCards, group.count);
            add(&totals.cancelledBalances, group.moneySum);
        }
    }
    return totals;
}

std::optional<CashTotals> queryCashTotals(QSqlDatabase db, const RecordFilter &filter, QString *error)
{
    const SqlCondition where = recordCondition(filter);
    // "group by 1, 2, 3" refers to the first three selected columns by position, and the reading
    // loop fetches all seven by index, so a column added or moved here must be followed in both
    // places.
    const QString sql =
        QStringLiteral("select cast(\"optType\" as integer), cast(\"CardType\" as integer), "
                       "case when \"optStamp\" is null then 1 else 0 end, "
                       "count(*), sum(%1), sum(\"money\"), %3 from \"Record\" %2 group by 1, 2, 3")
            .arg(QLatin1String(kAmount), where.sql, QLatin1String(kUnreadable));
    QSqlQuery query(db);
    if (!run(query, sql, where.values, error))
        return std::nullopt;
    QVector<CashTotalsGroup> groups;
    while (query.next()) {
        groups.append({query.value(0).toInt(), query.value(1).toInt(), wholeNumber(query.value(3)),
                       wholeNumber(query.value(4)), wholeNumber(query.value(5)), query.value(2).toInt() != 0,
                       wholeNumber(query.value(6))});
    }
    // next() returns false at the end of the rows and also on a failure, so only lastError() tells
    // a complete result from one cut short.
    if (query.lastError().isValid()) {
        fail(query, error);
        return std::nullopt;
    }
    return cashTotalsFromGroups(groups);
}

QVector<CashSummaryLine> cashSummaryLines(const CashTotals &totals)
{
    QVector<CashSummaryLine> lines{
        {QStringLiteral("净收款"), std::nullopt, totals.netAmount},
        {QStringLiteral("注销卡余额"), totals.cancelledCards, totals.cancelledBalances},
        {QStringLiteral("注销管理卡"), totals.cancelledManagerCards, std::nullopt},
    };
    if (totals.unreadableAmounts != 0)
        lines.append({unreadableAmountsText(totals.unreadableAmounts), std::nullopt, std::nullopt});
    if (totals.unstamped != 0)
        lines.append(
            {QStringLiteral("时间无法识别：%1条").arg(totals.unstamped), std::nullopt, std::nullopt});
    lines.append({QStringLiteral("记录数"), totals.rowCount, std::nullopt});
    return lines;
}

QString unreadableAmountsText(qint64 rows)
{
    return QStringLiteral("金额无法识别：%1条").arg(rows);
}

QStringList deskChoiceLines(const QDate &firstDay, const QDate &lastDay, const RecordFilter &filter)
{
    const QString any = QStringLiteral("不限");
    const auto orAny = [&any](const QString &choice) { return choice.isEmpty() ? any : choice; };
    const auto day = [](const QDate &date) { return date.toString(QStringLiteral("yyyy/M/d")); };
    const QString days =
        firstDay == lastDay ? day(firstDay) : QStringLiteral("%1 至 %2").arg(day(firstDay), day(lastDay));
    return {QStringLiteral("日期: %1").arg(days),
            QStringLiteral("操作: %1").arg(filter.optType == 0 ? any : operationTypeName(filter.optType)),
            QStringLiteral("账户: %1").arg(orAny(filter.account)),
            QStringLiteral("柜台: %1").arg(orAny(filter.station)),
            QStringLiteral("卡号包含: %1").arg(orAny(filter.cardKeyword))};
}

QString operationLineName(int optType, int cardType)
{
    // The card type matters only for an issue and is ignored for other operations.
    if (optType != Issue)
        return operationTypeName(optType);
    return QStringLiteral("%1(%2)").arg(operationTypeName(Issue), recordCardTypeName(cardType));
}

QVector<CashTotalsLine> cashTotalsLines(const CashTotals &totals)
{
    const auto moneyLine = [&totals](int code) {
        const OperationTotal total = totals.operation(code);
        return CashTotalsLine{operationTypeName(code), total.count, total.amount};
    };
    const auto countLine = [&totals](int code) {
        return CashTotalsLine{operationTypeName(code), totals.operation(code).count, std::nullopt};
    };

    // Issues of any other card type are found as a remainder: 9 issues with 5 wallet, 2 auth and 1
    // manager card leave 1, which gets its own line below.
    qint64 otherIssues = totals.operation(Issue).count;
    for (const int cardType : {WalletCard, AuthCard, ManagerCard})
        otherIssues -= totals.issues.value(cardType);
    // With 20 rows, 3 of them unstamped and 16 under known codes, 1 unknown operation remains.
    // Every code up to kLastOperationType is subtracted, so a newly added code needs a line below
    // or its rows vanish from the list.
    qint64 unknownOperations = totals.rowCount - totals.unstamped;
    for (int code = Issue; code <= kLastOperationType; ++code)
        unknownOperations -= totals.operation(code).count;

    QVector<CashTotalsLine> lines{
        {operationLineName(Issue, WalletCard), totals.issues.value(WalletCard),
         totals.operation(Issue).amount},
        {operationLineName(Issue, AuthCard), totals.issues.value(AuthCard), qint64(0)},
        {operationLineName(Issue, ManagerCard), totals.issues.value(ManagerCard), std::nullopt},
    };
    if (otherIssues != 0)
        lines.append({operationLineName(Issue, 0), otherIssues, std::nullopt});
    lines << moneyLine(Recharge) << moneyLine(Deduct) << countLine(Unlock) << countLine(ChangePassword)
          << countLine(Cancel) << countLine(ChangeChargingFee);
    // Root's decisions on doubted cards, on lines of their own once there are any.
    for (const int code : {int(RestoreBalance), int(FreezeCard), int(AcceptBalance)}) {
        if (totals.operation(code).count != 0)
            lines << (code == FreezeCard ? countLine(code) : moneyLine(code));
    }
    if (unknownOperations != 0)
        lines.append({operationTypeName(0), unknownOperations, std::nullopt});
    return lines;
}

std::optional<QVector<DailyAmount>> queryDailyNetAmounts(QSqlDatabase db, const RecordFilter &filter,
                                                         const QDate &first, const QDate &last,
                                                         const QTimeZone &zone, QString *error)
{
    const std::optional<StampRange> range = dayRangeStamps(first, last, zone);
    if (!range) {
        if (error)
            *error = QStringLiteral("invalid date range");
        return std::nullopt;
    }

    // Summed per quarter hour in SQL, split into local days here: exact across daylight saving,
    // and a handful of rows per day however many records. A zone whose midnights are not on
    // quarter hours is summed per second instead.
    qint64 slot = kDaySlotSeconds;
    // The day after last is checked too, because its midnight ends the range. At an offset of
    // +8:05:43, midnight is no multiple of 900 seconds, so a quarter hour would mix two days and
    // slot drops to 1.
    for (QDate day = first; day <= last.addDays(1); day = day.addDays(1)) {
        const qint64 midnight = optStampFromLocalTime(day, QTime(0, 0), zone);
        if (midnight < 0 || midnight % kDaySlotSeconds != 0) {
            slot = 1;
            break;
        }
    }

    RecordFilter ranged = filter;
    ranged.fromStamp = range->from;
    ranged.toStamp = range->to;
    // A row without a stamp has no day to go to: its null group would be read as 0, the epoch.
    ranged.unstampedToo = false;
    const SqlCondition where = recordCondition(ranged);
    // The text after %2 goes on with "and", so where.sql must hold a where clause here.
    const QString sql =
        QStringLiteral("select \"optStamp\" / ?, sum(%1) from \"Record\" %2 and "
                       "(cast(\"optType\" as integer) in (?, ?) or "
                       "(cast(\"optType\" as integer) = ? and cast(\"CardType\" as integer) = ?)) group by 1")
            .arg(QLatin1String(kAmount), where.sql);
    // slot comes first because its question mark stands in the select list, ahead of those of the
    // filter.
    QVariantList values{slot};
    values << where.values << int(Recharge) << int(Deduct) << int(Issue) << int(WalletCard);

    QSqlQuery query(db);
    if (!run(query, sql, values, error))
        return std::nullopt;
    // Each day gets an entry in advance, so days without records appear with 0 and the index below
    // is simply the distance from first.
    QVector<DailyAmount> days;
    for (QDate day = first; day <= last; day = day.addDays(1))
        days.append({day, 0});
    while (query.next()) {
        // In UTC, stamp 87000 falls in slot 96, which starts at 86400, the midnight after the
        // epoch day; with first on the epoch day the index is 1.
        const qint64 start = wholeNumber(query.value(0)) * slot;
        const qint64 index = first.daysTo(QDateTime::fromSecsSinceEpoch(start, zone).date());
        if (index >= 0 && index < days.size())
            days[int(index)].amount += wholeNumber(query.value(1));
    }
    if (query.lastError().isValid()) {
        fail(query, error);
        return std::nullopt;
    }
    return days;
}
