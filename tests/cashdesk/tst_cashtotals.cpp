/*
 * Runs the cash totals and the net amount per day against one fixed set of records, and checks the
 * report lines built from grouped sums. initTestCase opens the databases and fills each with the
 * same rows; the database cases then repeat for each open connection, so both drivers must give
 * the same answers. The tests of report lines need no database: they feed hand-written groups to
 * cashTotalsFromGroups and compare the lines made from its result. Totals and lines are flattened
 * to short texts, so a failure shows the values that differ.
 */
#include "cashtotals.h"
#include "optstamp.h"
#include "recordtable.h"

#include <QSqlDatabase>
#include <QTest>

// Qt Test keeps column values in QVariant, so the types used with addColumn and QFETCH are
// declared here. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(RecordFilter)
Q_DECLARE_METATYPE(QTimeZone)
Q_DECLARE_METATYPE(QVector<CashTotalsGroup>)
Q_DECLARE_METATYPE(QVector<qint64>)

namespace {

// root has rows at both counters, while admin's are all at the first and guest's all at the
// second, so a filter that mixed up station and account would show in root's totals.
const QString kCounter1 = QStringLiteral("一号柜台");
const QString kCounter2 = QStringLiteral("二号柜台");
const QString kRoot = QStringLiteral("root");
const QString kAdmin = QStringLiteral("admin");
const QString kGuest = QStringLiteral("guest");

// Around the end of summer time in Berlin (25 October 2026, 03:00 CEST -> 02:00 CET). Amounts in
// hundredths; the comment gives the local time in Berlin.
QVector<TableRow> cashDeskRows()
{
    // none is stored as SQL NULL and empty as a text of length zero; both must add nothing to a
    // sum. The recharge at 02:45 on 25 October has empty, so it counts as an operation but adds 0.
    const QVariant none;
    const QString empty = QStringLiteral("");
    // Recharges and deductions are summed from the amount text, the fourth value, while a
    // cancelled card's balance comes from money, the fifth: the code 6 row of 8800002 has a NULL
    // amount and 5000 in money. Many expected values below depend on the same rows, so a changed
    // row shifts several of them.
    return {
        {"8800001", 0x11, 1, "10000", 10000, "2026-10-24T07:00:00Z", kCounter1, kAdmin}, // 24th 09:00
        {"8800002", 0x11, 1, "5000", 5000, "2026-10-24T21:59:00Z", kCounter2, kGuest},   // 24th 23:59
        {"AU00001", 0x12, 1, "0", 0, "2026-10-24T08:00:00Z", kCounter1, kAdmin},
        {"MG00001", 0x13, 1, "150", 150, "2026-10-24T22:00:00Z", kCounter1, kRoot},     // 25th 00:00, a fee
        {"8800001", 0x11, 2, "2000", 12000, "2026-10-25T00:30:00Z", kCounter1, kAdmin}, // 02:30, first pass
        {"8800002", 0x11, 2, empty, 5000, "2026-10-25T01:45:00Z", kCounter2, kGuest},   // 02:45, second pass
        {"8800001", 0x11, 3, "-500", 11500, "2026-10-25T22:30:00Z", kCounter2, kGuest}, // 25th 23:30
        {"8800002", 0x11, 4, empty, 5000, "2026-10-26T07:00:00Z", kCounter1, kAdmin},
        {"8800002", 0x11, 5, "123", 5000, "2026-10-26T07:10:00Z", kCounter1, kAdmin},
        {"8800002", 0x11, 6, none, 5000, "2026-10-26T08:00:00Z", kCounter2, kRoot},
        {"AU00001", 0x12, 6, empty, 0, "2026-10-26T08:30:00Z", kCounter1, kAdmin},
        {"MG00001", 0x13, 7, "200", 200, "2026-10-26T09:00:00Z", kCounter1, kRoot},
        {"8800003", 0x11, 3, "-250", 0, "2026-10-26T10:00:00Z", kCounter2, kGuest},
        {"XY_9%", 0x11, 2, "100", 100, "2026-10-26T11:00:00Z", kCounter1, kAdmin},
        {"XYZ9", 0x11, 2, "300", 300, "2026-10-26T11:10:00Z", kCounter1, kAdmin},
        {"Q\\1", 0x11, 2, "700", 700, "2026-10-26T11:20:00Z", kCounter2, kGuest},
        {QString(), 0x11, 9, "999", 0, "2026-10-26T12:00:00Z", kCounter1, kAdmin},     // unknown code
        {"8800009", 0x11, 2, "4000", 4000, "2026-10-23T21:59:00Z", kCounter1, kAdmin}, // 23rd 23:59
        {"UK00001", 20, 1, "777", 777, "2026-10-26T13:00:00Z", kCounter2, kRoot},      // unknown card type
        {"MG00001", 0x13, 6, none, 200, "2026-10-26T09:30:00Z", kCounter1, kRoot},     // its money is a fee
        {"8800004", 0x11, 2, "800", 800, "", kCounter2, kGuest},                       // no instant
    };
}

QTimeZone berlin()
{
    return QTimeZone("Europe/Berlin");
}

// Both days are included, in Berlin time. 25 October 2026 runs from 22:00 UTC on the 24th to 23:00
// UTC on the 25th, so the row at exactly 22:00 UTC belongs to it. The range is used directly, so
// the days must be valid and in order.
RecordFilter days(const QDate &first, const QDate &last)
{
    const std::optional<StampRange> range = dayRangeStamps(first, last, berlin());
    RecordFilter filter;
    filter.fromStamp = range->from;
    filter.toStamp = range->to;
    return filter;
}

RecordFilter keyword(const QString &text)
{
    RecordFilter filter;
    filter.cardKeyword = text;
    return filter;
}

// A card-number search over days, as the desk makes it: rows without an instant are found too.
RecordFilter cardOverDays(const QString &text, const QDate &first, const QDate &last,
                          bool unstampedToo = true)
{
    // Starts from the range of stamps and then loosens it: with unstampedToo, a matching row
    // without optStamp passes although no range could contain it.
    RecordFilter filter = days(first, last);
    filter.cardKeyword = text;
    filter.unstampedToo = unstampedToo;
    return filter;
}

// "code:count/amount ..." over the operation codes seen, and "cardType:count ..." over issues.
QString operationsText(const CashTotals &totals)
{
    // A code without rows has no entry, so a result without operations gives an empty text. The
    // expected texts rely on ascending codes.
    QStringList parts;
    for (auto it = totals.operations.cbegin(); it != totals.operations.cend(); ++it)
        parts << QStringLiteral("%1:%2/%3").arg(it.key()).arg(it->count).arg(it->amount);
    return parts.join(QLatin1Char(' '));
}

QString issuesText(const CashTotals &totals)
{
    // The keys are card types in decimal: 17 is 0x11, 18 is 0x12 and 19 is 0x13.
    QStringList parts;
    for (auto it = totals.issues.cbegin(); it != totals.issues.cend(); ++it)
        parts << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    return parts.join(QLatin1Char(' '));
}

QStringList summaryText(const QVector<CashSummaryLine> &lines)
{
    // A dash marks a value the line does not have, as opposed to a 0: the net line has an amount
    // but no count, and must not read as zero records.
    QStringList texts;
    for (const CashSummaryLine &line : lines) {
        texts << QStringLiteral("%1|%2|%3")
                     .arg(line.name)
                     .arg(line.count ? QString::number(*line.count) : QStringLiteral("-"))
                     .arg(line.amount ? QString::number(*line.amount) : QStringLiteral("-"));
    }
    return texts;
}

QStringList linesText(const QVector<CashTotalsLine> &lines)
{
    QStringList texts;
    for (const CashTotalsLine &line : lines) {
        texts << QStringLiteral("%1|%2|%3")
                     .arg(line.name)
                     .arg(line.count)
                     .arg(line.amount ? QString::number(*line.amount) : QStringLiteral("-"));
    }
    return texts;
}

} // namespace

class TestCashTotals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void totalsOverFilteredRows_data();
    void totalsOverFilteredRows();
    void dailyNetSplitsLocalDays_data();
    void dailyNetSplitsLocalDays();
    void linesListEveryOperationInOrder_data();
    void linesListEveryOperationInOrder();
    void summaryLinesHoldCardsApart_data();
    void summaryLinesHoldCardsApart();
    void databaseErrorsAreReported();

private:
    // Names of the databases that opened, set by initTestCase. Qt Test calls it before the _data
    // slots, so they can loop over the list.
    QStringList connections;
};

void TestCashTotals::initTestCase()
{
    // A skip here skips the whole class, as the local times written and the days expected both
    // need this zone.
    if (!berlin().isValid())
        QSKIP("the time zone database (tzdata) is needed");
    connections = openTestDatabases();
    QVERIFY(connections.contains(QStringLiteral("sqlite")));
    // A configured PostgreSQL that cannot be reached must fail the run; otherwise it would pass on
    // SQLite alone and look as if both had been tested.
    if (!qEnvironmentVariableIsEmpty("STATION_TEST_PGSQL"))
        QVERIFY2(connections.contains(QStringLiteral("pgsql")),
                 "STATION_TEST_PGSQL is set but cannot connect");
    for (const QString &name : qAsConst(connections))
        QVERIFY2(fillRecordTable(QSqlDatabase::database(name), cashDeskRows(), berlin()), qPrintable(name));
}

void TestCashTotals::totalsOverFilteredRows_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<RecordFilter>("filter");
    QTest::addColumn<QString>("operations");
    QTest::addColumn<QString>("issues");
    QTest::addColumn<qint64>("net");
    QTest::addColumn<qint64>("cancelled");
    QTest::addColumn<qint64>("cancelledCards");
    QTest::addColumn<qint64>("managerCards");
    QTest::addColumn<qint64>("unstamped");
    QTest::addColumn<qint64>("rows");

    RecordFilter counter2;
    counter2.station = kCounter2;
    RecordFilter root;
    root.account = kRoot;
    RecordFilter recharges;
    recharges.optType = 2;
    RecordFilter cancels;
    cancels.optType = 6;
    // Day, counter and account must all hold. Six rows pass: codes 4, 5, 6 and 9 once each, and
    // two recharges, 100 + 300 = 400.
    RecordFilter combined = days(QDate(2026, 10, 26), QDate(2026, 10, 26));
    combined.station = kCounter1;
    combined.account = kAdmin;

    // The members follow the order of the columns after connection; the braces below depend on
    // that order.
    struct Case
    {
        const char *name;
        RecordFilter filter;
        const char *operations;
        const char *issues;
        qint64 net;
        qint64 cancelled;
        qint64 cancelledCards;
        qint64 managerCards;
        qint64 unstamped;
        qint64 rows;
    };
    // In the first case code 1 sums 10000 + 5000, code 2 sums 2000 + 0 + 100 + 300 + 700 + 4000 =
    // 7100 and code 3 sums -500 - 250, so the net is 15000 + 7100 - 750 = 21350. The 5000 left on
    // cancelled card 8800002 is reported apart and not taken off the net. The three days lose the
    // 4000 of the 23rd and the row without an instant: 19 rows and a net of 17350.
    const Case cases[] = {
        // Fees (manager issues, code 7), password changes, unknown codes and card types move no money;
        // a cancelled manager card's money is its fee, and a row without an instant is counted apart.
        {"every row",
         {},
         "1:5/15000 2:6/7100 3:2/-750 4:1/0 5:1/0 6:3/0 7:1/0 9:1/0",
         "17:2 18:1 19:1 20:1",
         21350,
         5000,
         2,
         1,
         1,
         21},
        {"three days", days(QDate(2026, 10, 24), QDate(2026, 10, 26)),
         "1:5/15000 2:5/3100 3:2/-750 4:1/0 5:1/0 6:3/0 7:1/0 9:1/0", "17:2 18:1 19:1 20:1", 17350, 5000, 2,
         1, 0, 19},
        {"the 25-hour day", days(QDate(2026, 10, 25), QDate(2026, 10, 25)), "1:1/0 2:2/2000 3:1/-500", "19:1",
         1500, 0, 0, 0, 0, 4},
        {"one counter", counter2, "1:2/5000 2:2/700 3:2/-750 6:1/0", "17:1 20:1", 4950, 5000, 1, 0, 1, 8},
        {"one account", root, "1:2/0 6:2/0 7:1/0", "19:1 20:1", 0, 5000, 1, 1, 0, 5},
        {"recharges", recharges, "2:6/7100", "", 7100, 0, 0, 0, 1, 7},
        {"cancels", cancels, "6:3/0", "", 0, 5000, 2, 1, 0, 3},
        {"keyword ignores case", keyword("xy"), "2:2/400", "", 400, 0, 0, 0, 0, 2},
        {"underscore is literal", keyword("Y_9"), "2:1/100", "", 100, 0, 0, 0, 0, 1},
        {"percent is literal", keyword("%"), "2:1/100", "", 100, 0, 0, 0, 0, 1},
        {"backslash is literal", keyword("\\"), "2:1/700", "", 700, 0, 0, 0, 0, 1},
        {"card number prefix", keyword("88000"), "1:2/15000 2:3/6000 3:2/-750 4:1/0 5:1/0 6:1/0", "17:2",
         20250, 5000, 1, 0, 1, 11},
        {"counter, account and day", combined, "2:2/400 4:1/0 5:1/0 6:1/0 9:1/0", "", 400, 0, 1, 0, 0, 6},
        {"nothing matches", keyword("nomatch"), "", "", 0, 0, 0, 0, 0, 0},
        {"a card over days finds its row without an instant",
         cardOverDays("8800004", QDate(2026, 10, 24), QDate(2026, 10, 24)), "", "", 0, 0, 0, 0, 1, 1},
        {"a card over days with its rows in range",
         cardOverDays("8800002", QDate(2026, 10, 25), QDate(2026, 10, 25)), "2:1/0", "", 0, 0, 0, 0, 0, 1},
        {"days alone leave rows without an instant out",
         cardOverDays("8800004", QDate(2026, 10, 24), QDate(2026, 10, 24), false), "", "", 0, 0, 0, 0, 0, 0},
    };
    for (const QString &connection : qAsConst(connections)) {
        for (const Case &c : cases) {
            // The connection's name is part of the row's title, so a failure tells which driver
            // gave it.
            QTest::addRow("%s: %s", qPrintable(connection), c.name)
                << connection << c.filter << c.operations << c.issues << c.net << c.cancelled
                << c.cancelledCards << c.managerCards << c.unstamped << c.rows;
        }
    }
}

void TestCashTotals::totalsOverFilteredRows()
{
    QFETCH(QString, connection);
    QFETCH(RecordFilter, filter);
    QFETCH(QString, operations);
    QFETCH(QString, issues);
    QFETCH(qint64, net);
    QFETCH(qint64, cancelled);
    QFETCH(qint64, cancelledCards);
    QFETCH(qint64, managerCards);
    QFETCH(qint64, unstamped);
    QFETCH(qint64, rows);

    QString error;
    const std::optional<CashTotals> totals =
        queryCashTotals(QSqlDatabase::database(connection), filter, &error);
    // No value means that the query failed. A filter that matches nothing still succeeds, with
    // zeros and empty texts.
    QVERIFY2(totals.has_value(), qPrintable(error));
    QCOMPARE(operationsText(*totals), operations);
    QCOMPARE(issuesText(*totals), issues);
    QCOMPARE(totals->netAmount, net);
    QCOMPARE(totals->cancelledBalances, cancelled);
    QCOMPARE(totals->cancelledCards, cancelledCards);
    QCOMPARE(totals->cancelledManagerCards, managerCards);
    QCOMPARE(totals->unstamped, unstamped);
    // The row count includes rows without an instant: the recharges case expects 6 operations, 1
    // unstamped and 7 rows.
    QCOMPARE(totals->rowCount, rows);
}

// The first case gives 4000 on the 23rd, 10000 + 5000 on the 24th, 2000 - 500 on the 25th, 100 +
// 300 + 700 - 250 = 850 on the 26th and 0 on the 27th. In the last case, at UTC+2:10, the 24th
// begins at 21:50 UTC, so the 4000 taken at 21:59 UTC on the 23rd falls nine minutes into it: 4000
// + 10000 = 14000.
void TestCashTotals::dailyNetSplitsLocalDays_data()
{
    QTest::addColumn<QString>("connection");
    QTest::addColumn<RecordFilter>("filter");
    QTest::addColumn<QTimeZone>("zone");
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("last");
    QTest::addColumn<QVector<qint64>>("amounts");

    RecordFilter counter2;
    counter2.station = kCounter2;
    for (const QString &connection : qAsConst(connections)) {
        // Starts a row and fills its connection column. Without std::ref the lambda would return a
        // copy of the QTestData, and the columns streamed after it would miss the row that Qt Test
        // holds.
        const auto row = [&connection](const char *name) {
            return std::ref(QTest::addRow("%s: %s", qPrintable(connection), name) << connection);
        };
        // 23:59 stays on its day; the 25-hour day holds both passes of its repeated hour.
        row("across the end of summer time")
            << RecordFilter() << berlin() << QDate(2026, 10, 23) << QDate(2026, 10, 27)
            << QVector<qint64>{4000, 15000, 1500, 850, 0};
        // Here the day changes at 16:00 UTC. The 4000 moves to the 24th, 4000 + 10000; the 5000
        // moves to the 25th, 5000 + 2000; the -500 moves to the 26th, -500 - 250 + 1100 = 350.
        row("the same rows eight hours east")
            << RecordFilter() << QTimeZone("Asia/Shanghai") << QDate(2026, 10, 23) << QDate(2026, 10, 27)
            << QVector<qint64>{0, 14000, 7000, 350, 0};
        // The card's row without an instant belongs to no day.
        row("a card with a row without an instant")
            << cardOverDays("88000", QDate(2026, 10, 23), QDate(2026, 10, 27)) << berlin()
            << QDate(2026, 10, 23) << QDate(2026, 10, 27) << QVector<qint64>{4000, 15000, 1500, -250, 0};
        // On the 26th this counter has 700 - 250 = 450. The 4000 of the 23rd was taken at the
        // other counter, so that day is 0.
        row("one counter") << counter2 << berlin() << QDate(2026, 10, 23) << QDate(2026, 10, 27)
                           << QVector<qint64>{0, 5000, -500, 450, 0};
        // Midnight ten minutes into a quarter hour: rows just after it belong to the new day.
        row("midnight off the quarter hours")
            << RecordFilter() << QTimeZone(2 * 3600 + 10 * 60) << QDate(2026, 10, 24) << QDate(2026, 10, 25)
            << QVector<qint64>{14000, 7000};
    }
}

void TestCashTotals::dailyNetSplitsLocalDays()
{
    QFETCH(QString, connection);
    QFETCH(RecordFilter, filter);
    QFETCH(QTimeZone, zone);
    QFETCH(QDate, first);
    QFETCH(QDate, last);
    QFETCH(QVector<qint64>, amounts);

    QString error;
    const std::optional<QVector<DailyAmount>> daily =
        queryDailyNetAmounts(QSqlDatabase::database(connection), filter, first, last, zone, &error);
    QVERIFY2(daily.has_value(), qPrintable(error));
    QVector<qint64> got;
    // The result has one entry per day from first on, without gaps, even where the amount is 0.
    // Comparing the whole list afterwards also checks the number of days.
    for (int i = 0; i < daily->size(); ++i) {
        QCOMPARE(daily->at(i).day, first.addDays(i));
        got << daily->at(i).amount;
    }
    QCOMPARE(got, amounts);
}

// A group holds the operation code, card type, number of rows, sum of amounts, and a sum of money
// that is the balance left on the cards when the code is 6. A sixth value of true marks rows
// without an instant.
void TestCashTotals::linesListEveryOperationInOrder_data()
{
    QTest::addColumn<QVector<CashTotalsGroup>>("groups");
    QTest::addColumn<QStringList>("lines");

    // These nine lines appear even without records, in this order. A 0 stands where a line sums
    // money, a dash where it does not.
    QTest::newRow("no records") << QVector<CashTotalsGroup>()
                                << QStringList{"发卡(钱包卡)|0|0", "发卡(鉴权卡)|0|0", "发卡(管理卡)|0|-",
                                               "充值|0|0",         "扣款|0|0",         "解锁|0|-",
                                               "修改密码|0|-",     "注销|0|-",         "修改充电费用|0|-"};
    // Issues get a line per card type, while other codes are joined across types: 注销 is 1 + 1 = 2.
    // Card type 20 and code 19 fall to the lines for unknown ones, which show a count but not the
    // 777 or 999.
    QTest::newRow("every code and card type")
        << QVector<CashTotalsGroup>{{1, 0x11, 2, 15000, 15000}, {1, 0x12, 1, 0, 0},
                                    {1, 0x13, 1, 150, 150},     {1, 20, 1, 777, 777},
                                    {2, 0x11, 6, 7100, 0},      {3, 0x11, 2, -750, 0},
                                    {4, 0x11, 1, 0, 0},         {5, 0x11, 1, 123, 0},
                                    {6, 0x11, 1, 0, 5000},      {6, 0x12, 1, 0, 0},
                                    {7, 0x13, 1, 200, 200},     {19, 0x11, 1, 999, 0}}
        << QStringList{"发卡(钱包卡)|2|15000",
                       "发卡(鉴权卡)|1|0",
                       "发卡(管理卡)|1|-",
                       "发卡(未知卡)|1|-",
                       "充值|6|7100",
                       "扣款|2|-750",
                       "解锁|1|-",
                       "修改密码|1|-",
                       "注销|2|-",
                       "修改充电费用|1|-",
                       "未知操作|1|-"};
    // Codes 8, 9 and 10 get lines after the fixed nine when they have rows. Their -500 and 7000
    // stay on those lines, so 充值 keeps its 1000 and 扣款 its 0.
    QTest::newRow("root's decisions on doubted cards, out of the net")
        << QVector<CashTotalsGroup>{{2, 0x11, 1, 1000, 0},
                                    {8, 0x11, 1, -500, 0},
                                    {9, 0x11, 2, 0, 0},
                                    {10, 0x11, 1, 7000, 0}}
        << QStringList{"发卡(钱包卡)|0|0", "发卡(鉴权卡)|0|0", "发卡(管理卡)|0|-", "充值|1|1000",
                       "扣款|0|0",         "解锁|0|-",         "修改密码|0|-",     "注销|0|-",
                       "修改充电费用|0|-", "恢复余额|1|-500",  "冻结|2|-",         "确认余额|1|7000"};
    // Of four recharges, three are marked as having no instant, so 充值 shows 1 and 100; the marked
    // cancellation leaves 注销 at 0.
    QTest::newRow("rows without an instant stay out of the operations")
        << QVector<CashTotalsGroup>{{2, 0x11, 3, 900, 0, true},
                                    {2, 0x11, 1, 100, 0},
                                    {6, 0x11, 1, 0, 50, true}}
        << QStringList{"发卡(钱包卡)|0|0", "发卡(鉴权卡)|0|0", "发卡(管理卡)|0|-",
                       "充值|1|100",       "扣款|0|0",         "解锁|0|-",
                       "修改密码|0|-",     "注销|0|-",         "修改充电费用|0|-"};
}

void TestCashTotals::linesListEveryOperationInOrder()
{
    QFETCH(QVector<CashTotalsGroup>, groups);
    QFETCH(QStringList, lines);

    QCOMPARE(linesText(cashTotalsLines(cashTotalsFromGroups(groups))), lines);
}

void TestCashTotals::summaryLinesHoldCardsApart_data()
{
    // In the second case, cancelled cards of types 0x11 and 0x12 share a line, 2 + 1 = 3 with
    // 5000, and the two of type 0x13 have their own, without their 300. The record count covers
    // all groups: 2 + 1 + 2 + 1 = 6.
    QTest::addColumn<QVector<CashTotalsGroup>>("groups");
    QTest::addColumn<QStringList>("lines");

    // The line for unreadable times is absent here instead of showing a 0.
    QTest::newRow("no records") << QVector<CashTotalsGroup>()
                                << QStringList{"净收款|-|0", "注销卡余额|0|0", "注销管理卡|0|-",
                                               "记录数|0|-"};
    // A manager card's money is its charging fee, never a balance handed back.
    QTest::newRow("user and manager cards cancelled")
        << QVector<CashTotalsGroup>{{6, 0x11, 2, 0, 5000},
                                    {6, 0x12, 1, 0, 0},
                                    {6, 0x13, 2, 0, 300},
                                    {2, 0x11, 1, 700, 0}}
        << QStringList{"净收款|-|700", "注销卡余额|3|5000", "注销管理卡|2|-", "记录数|6|-"};
    // The 3 + 1 = 4 rows without an instant get a line of their own, and their 900 and 4000 stay
    // out of the net and the balances. The record count still includes them: 4 + 1 = 5.
    QTest::newRow("rows without an instant")
        << QVector<CashTotalsGroup>{{2, 0x11, 3, 900, 0, true},
                                    {6, 0x11, 1, 0, 4000, true},
                                    {2, 0x11, 1, 100, 0}}
        << QStringList{"净收款|-|100", "注销卡余额|0|0", "注销管理卡|0|-", "时间无法识别：4条|-|-",
                       "记录数|5|-"};
}

void TestCashTotals::summaryLinesHoldCardsApart()
{
    QFETCH(QVector<CashTotalsGroup>, groups);
    QFETCH(QStringList, lines);

    QCOMPARE(summaryText(cashSummaryLines(cashTotalsFromGroups(groups))), lines);
}

void TestCashTotals::databaseErrorsAreReported()
{
    // An in-memory SQLite database belongs to its connection, so this one has no table Record,
    // although the connection named sqlite has.
    QSqlDatabase empty = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("empty"));
    empty.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(empty.open());

    QString error;
    QVERIFY(!queryCashTotals(empty, RecordFilter(), &error).has_value());
    QVERIFY(error.contains(QStringLiteral("Record")));
    // Cleared so that the text of the previous failure cannot satisfy the next check.
    error.clear();
    QVERIFY(
        !queryDailyNetAmounts(empty, RecordFilter(), QDate(2026, 1, 1), QDate(2026, 1, 2), berlin(), &error)
             .has_value());
    QVERIFY(!error.isEmpty());
    error.clear();
    // This database has the table and its rows, which leaves the reversed days below as the reason
    // for the expected failure.
    const QSqlDatabase filled = QSqlDatabase::database(QStringLiteral("sqlite"));
    QVERIFY(
        !queryDailyNetAmounts(filled, RecordFilter(), QDate(2026, 1, 2), QDate(2026, 1, 1), berlin(), &error)
             .has_value());
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestCashTotals)
#include "tst_cashtotals.moc"
