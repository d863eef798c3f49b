#ifndef CASHTOTALS_H
#define CASHTOTALS_H

// What a shift took in, over every record a filter chooses (not only those listed): counts and
// amounts per operation, the net money taken in, the balances of cancelled cards, and the net
// per local day. Amounts are in hundredths of the currency unit.

#include "recordfilter.h"

#include <QDate>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

#include <optional>

// One group of the totals statement: the rows of one operation code and card type.
struct CashTotalsGroup
{
    int optType = 0;
    int cardType = 0;
    qint64 count = 0;
    qint64 pararmSum = 0; // empty, missing or unreadable amounts count as 0
    qint64 moneySum = 0;
    bool unstamped = false;       // rows without an optStamp
    qint64 unreadableAmounts = 0; // rows whose amount text is no whole number
};

struct OperationTotal
{
    qint64 count = 0;
    qint64 amount = 0; // money taken in: wallet opening balances, recharges, deductions; else 0
};

struct CashTotals
{
    QMap<int, OperationTotal> operations; // by OperationType code, codes seen only
    QMap<int, qint64> issues;             // issue count by card type
    qint64 netAmount = 0;                 // the operations' amounts together
    qint64 cancelledBalances = 0;         // what the cancelled user cards held
    qint64 cancelledCards = 0;            // user cards cancelled
    qint64 cancelledManagerCards = 0;     // their money is a fee, held apart from the balances
    qint64 unstamped = 0;                 // rows without an instant: counted here and in rowCount only
    qint64 rowCount = 0;
    qint64 unreadableAmounts = 0; // rows moving money whose amount could not be read, apart

    OperationTotal operation(int code) const { return operations.value(code); }
};

// Whether a row moves money: wallet issues (opening balance), recharges and deductions. Manager
// card issues and charging-fee changes carry a fee, not money.
bool carriesMoney(int optType, int cardType);

CashTotals cashTotalsFromGroups(const QVector<CashTotalsGroup> &groups);

// The grouped statement over the filtered rows; nullopt, with *error, when the database fails.
std::optional<CashTotals> queryCashTotals(QSqlDatabase db, const RecordFilter &filter,
                                          QString *error = nullptr);

// One line of the totals as the report and the workbook show them; no amount for operations
// that move no money.
struct CashTotalsLine
{
    QString name;
    qint64 count = 0;
    std::optional<qint64> amount;
};

// A line under the operations' lines; the count or the amount may be left empty.
struct CashSummaryLine
{
    QString name;
    std::optional<qint64> count;
    std::optional<qint64> amount;
};

// The net money, the cancelled cards' balances, the cancelled manager cards, the rows without an
// instant and those whose amount could not be read (when there are any) and the number of rows.
QVector<CashSummaryLine> cashSummaryLines(const CashTotals &totals);

// The line that counts apart the rows whose amount could not be read.
QString unreadableAmountsText(qint64 rows);

// The choice the totals were taken over, a line each: days, operation, account, counter, card
// keyword ("账户: 不限" when any).
QStringList deskChoiceLines(const QDate &firstDay, const QDate &lastDay, const RecordFilter &filter);

// The operation's name, with the card type for issues: "充值", "发卡(钱包卡)".
QString operationLineName(int optType, int cardType);

// Every known operation in a fixed order (issues split by card type), then unknown codes if any.
QVector<CashTotalsLine> cashTotalsLines(const CashTotals &totals);

struct DailyAmount
{
    QDate day;
    qint64 amount = 0;
};

// The net money taken in per local day of zone, one entry for each day from first to last (days
// without records at 0). The filter's own stamps are replaced by the days' bounds.
std::optional<QVector<DailyAmount>> queryDailyNetAmounts(QSqlDatabase db, const RecordFilter &filter,
                                                         const QDate &first, const QDate &last,
                                                         const QTimeZone &zone, QString *error = nullptr);

#endif // CASHTOTALS_H
