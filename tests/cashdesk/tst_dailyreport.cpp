/*
 * Writes three sample reports to PDF and checks what a reader would find in them, using the text
 * from pdftotext and the font list from pdffonts. The PDFs are produced once in initTestCase,
 * which Qt Test runs first; the later tests look up the file paths and extracted texts by report
 * name. Content is checked with one regular expression per data row, page flow by splitting the
 * text at form feeds. The test for unwritable targets works apart from these, in a temporary
 * folder of its own.
 */
#include "dailyreport.h"
#include "operationrecord.h"
#include "pdfreadback.h"
#include "shifttotals.h"

#include <QDir>
#include <QProcess>
#include <QRawFont>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Yields an invalid zone where the system has no time zone data; initTestCase checks for that
// before a report is written.
QTimeZone berlin()
{
    return QTimeZone("Europe/Berlin");
}

// The trailing Z in the strings makes the result UTC. The report shows it in its own zone:
// 2026-10-26T17:30:00Z is expected as 18:30 in Berlin, where summer time ended the day before.
QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// Varies only what the tests tell apart; station, card identifier and user name are the same in
// each entry. The amount is in hundredths, so 2000 is expected on the page as 20.00.
ReportJournalEntry entry(const char *time, const QString &cardNumber, int optType, int cardType,
                         qint64 amount, ReportJournalEntry::State state = ReportJournalEntry::State::Open)
{
    // The braces fill the entry by position, so the values must keep the order of its fields.
    return {utc(time),
            QStringLiteral("一号柜台"),
            QStringLiteral("A1B2C3D4"),
            cardNumber,
            QStringLiteral("张三"),
            optType,
            cardType,
            amount,
            state};
}

// Filters chosen, every operation code and card type, two unsettled writes.
DailyReport filteredReport()
{
    DailyReport report;
    report.firstDay = QDate(2026, 10, 24);
    report.lastDay = QDate(2026, 10, 26);
    report.zone = berlin();
    // No operation is chosen here, which the page must show as 不限, while the other three filters
    // appear with their values.
    report.filter.cardKeyword = QStringLiteral("880");
    report.filter.account = QStringLiteral("admin");
    report.filter.station = QStringLiteral("一号柜台");
    report.printedBy = QStringLiteral("admin");
    report.printedAt = utc("2026-10-26T17:30:00Z");
    report.totals = shiftTotals();
    // Only the recharge counts towards the journal's sum: two entries, but 20.00 in total. The 150
    // of the 0x13 issue is shown as a dash and left out.
    report.journal = {entry("2026-10-26T08:15:00Z", QStringLiteral("8800001"), Recharge, 0x11, 2000),
                      entry("2026-10-26T09:40:00Z", QStringLiteral("8800007"), Issue, 0x13, 150,
                            ReportJournalEntry::State::Unresolved)};
    return report;
}

// One day, one operation, and more unsettled writes than a page holds.
DailyReport longReport()
{
    DailyReport report;
    report.firstDay = report.lastDay = QDate(2026, 10, 25);
    report.zone = berlin();
    report.filter.optType = Deduct;
    report.printedBy = QStringLiteral("root");
    report.printedAt = utc("2026-10-25T20:00:00Z");
    // A single group of -500 hundredths, so that the net line has to show a negative amount,
    // -5.00.
    report.totals = cashTotalsFromGroups({{3, 0x11, 1, -500, 0}});
    // Card numbers are padded to five digits after the 88, from 8800001 to 8800080, so one pattern
    // finds any table row. 80 entries of 100 hundredths add up to 80.00.
    for (int i = 1; i <= 80; ++i)
        report.journal << entry("2026-10-25T12:00:00Z",
                                QStringLiteral("88%1").arg(i, 5, 10, QLatin1Char('0')), Recharge, 0x11, 100);
    return report;
}

// Totals and journal keep their defaults. The page must then show zero counts and sums, and 无 in
// place of the journal's rows.
DailyReport emptyReport()
{
    DailyReport report;
    report.firstDay = report.lastDay = QDate(2026, 9, 1);
    report.zone = QTimeZone("Asia/Shanghai");
    report.printedBy = QStringLiteral("guest");
    report.printedAt = utc("2026-09-01T10:00:00Z");
    return report;
}

} // namespace

class TestDailyReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reportShowsFiltersTotalsAndJournal_data();
    void reportShowsFiltersTotalsAndJournal();
    void longJournalFlowsOntoMorePages();
    void fontsAreEmbedded_data();
    void fontsAreEmbedded();
    void unwritableTargetFails_data();
    void unwritableTargetFails();

private:
    // Has to outlive the individual tests, because fontsAreEmbedded opens the PDFs again; the
    // folder is removed along with the test object.
    QTemporaryDir dir;
    QMap<QString, QString> files; // report name -> PDF
    QMap<QString, QString> texts; // report name -> its text, page by page
};

void TestDailyReport::initTestCase()
{
    // A skip in initTestCase skips the remaining tests as well, so none of them runs with the two
    // maps empty.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("pdffonts")).isEmpty())
        QSKIP("poppler-utils (pdftotext, pdffonts) is needed to read the reports back");
    if (!berlin().isValid())
        QSKIP("the time zone database (tzdata) is needed");
    QVERIFY(dir.isValid());

    const QMap<QString, DailyReport> reports{
        {QStringLiteral("filtered"), filteredReport()},
        {QStringLiteral("long"), longReport()},
        {QStringLiteral("empty"), emptyReport()},
    };
    for (auto it = reports.cbegin(); it != reports.cend(); ++it) {
        const QString file = dir.filePath(it.key() + QStringLiteral(".pdf"));
        QString error;
        QVERIFY2(writeDailyReport(file, it.value(), &error), qPrintable(error));
        // Success must leave the message empty as well as return true.
        QVERIFY(error.isEmpty());
        files.insert(it.key(), file);
        // -layout keeps the cells of a table row on one text line, which the row patterns rely on.
        // The final dash sends the text to standard output instead of a file.
        const QString text =
            run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
        QVERIFY2(!text.isEmpty(), qPrintable(file));
        texts.insert(it.key(), text);
    }
}

void TestDailyReport::reportShowsFiltersTotalsAndJournal_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("pattern"); // one line of the page, cells apart by any spaces

    const QString filtered = QStringLiteral("filtered");
    const QString lng = QStringLiteral("long");
    const QString empty = QStringLiteral("empty");
    // Patterns ending in $ also pin the last cell of a row. Operations that move no money must end
    // in a dash, whereas an authentication card issue, which can carry money, shows 0.00. The net
    // is the sum of the amounts shown: 150.00 + 0.00 + 71.00 - 7.50 = 213.50, without the 50.00 of
    // cancelled balances. Journal times are local too, so 08:15 UTC is looked for as 09:15.
    const struct
    {
        QString report;
        const char *name;
        const char *pattern;
    } rows[] = {
        {filtered, "title", "^\\s*日结单\\s*$"},
        {filtered, "date range", "日期: 2026/10/24 至 2026/10/26"},
        {filtered, "operation", "操作: 不限"},
        {filtered, "account", "账户: admin"},
        {filtered, "station", "柜台: 一号柜台"},
        {filtered, "card keyword", "卡号包含: 880"},
        {filtered, "printed by", "打印账户: admin"},
        {filtered, "as of, local time", "截至 2026/10/26 18:30"},
        {filtered, "wallet issues", "发卡\\(钱包卡\\)\\s+2\\s+150\\.00$"},
        {filtered, "authentication issues", "发卡\\(鉴权卡\\)\\s+1\\s+0\\.00$"},
        {filtered, "manager issues carry a fee", "发卡\\(管理卡\\)\\s+1\\s+—$"},
        {filtered, "recharges", "充值\\s+6\\s+71\\.00$"},
        {filtered, "deductions", "扣款\\s+2\\s+-7\\.50$"},
        {filtered, "unlocks", "解锁\\s+1\\s+—$"},
        {filtered, "password changes", "修改密码\\s+1\\s+—$"},
        {filtered, "cancels", "注销\\s+2\\s+—$"},
        {filtered, "charging fees", "修改充电费用\\s+1\\s+—$"},
        {filtered, "unknown codes", "未知操作\\s+1\\s+—$"},
        {filtered, "net", "净收款: 213\\.50 元"},
        {filtered, "cancelled balances", "注销卡余额: 50\\.00 元 \\(注销 2 张\\)"},
        {filtered, "rows", "记录数: 18"},
        {filtered, "journal count and amount", "未完成的写卡操作: 2 笔, 金额 20\\.00 元"},
        {filtered, "open entry",
         "2026/10/26 09:15\\s+一号柜台\\s+A1B2C3D4\\s+8800001\\s+张三\\s+充值\\s+20\\.00\\s+未核对$"},
        {filtered, "unresolved entry without money",
         "8800007\\s+张三\\s+发卡\\(管理卡\\)\\s+—\\s+不符,待管理员核对$"},
        {filtered, "signature", "签字: _{8,}"},
        {filtered, "page number", "第\\s*1\\s*页"},
        {lng, "single day", "日期: 2026/10/25$"},
        {lng, "chosen operation", "操作: 扣款"},
        {lng, "any account", "账户: 不限"},
        {lng, "any station", "柜台: 不限"},
        {lng, "any card", "卡号包含: 不限"},
        {lng, "negative net", "净收款: -5\\.00 元"},
        {lng, "long journal total", "未完成的写卡操作: 80 笔, 金额 80\\.00 元"},
        {lng, "last journal entry", "8800080\\s+张三\\s+充值\\s+1\\.00"},
        {empty, "no journal", "未完成的写卡操作: 0 笔, 金额 0\\.00 元"},
        {empty, "nothing listed", "^\\s*无\\s*$"},
        {empty, "no rows", "记录数: 0"},
        {empty, "no cancels", "注销卡余额: 0\\.00 元 \\(注销 0 张\\)"},
    };
    // The report's name goes into the row's tag, as in "long: any card", so a failure shows which
    // PDF it came from. The patterns hold Chinese text and are decoded as UTF-8.
    for (const auto &row : rows)
        QTest::addRow("%s: %s", qPrintable(row.report), row.name)
            << row.report << QString::fromUtf8(row.pattern);
}

void TestDailyReport::reportShowsFiltersTotalsAndJournal()
{
    QFETCH(QString, report);
    QFETCH(QString, pattern);

    // On failure the report's whole text is printed, as a pattern alone would not show what the
    // page holds.
    QVERIFY2(showsLine(texts.value(report), pattern), qPrintable(texts.value(report)));
}

void TestDailyReport::longJournalFlowsOntoMorePages()
{
    // pdftotext ends each page with a form feed, so the split leaves an empty part after the last
    // page, which is dropped.
    const QStringList pages =
        texts.value(QStringLiteral("long")).split(QLatin1Char('\f'), Qt::SkipEmptyParts);
    QVERIFY2(pages.size() >= 2, qPrintable(QString::number(pages.size())));
    int withTable = 0;
    for (int i = 0; i < pages.size(); ++i) {
        // Page numbers start at 1, the list index at 0.
        QVERIFY2(showsLine(pages.at(i), QStringLiteral("第\\s*%1\\s*页").arg(i + 1)),
                 qPrintable(pages.at(i)));
        // Each page the table continues on opens with its header.
        if (showsLine(pages.at(i), QStringLiteral("88\\d{5}"))) {
            ++withTable;
            QVERIFY(showsLine(pages.at(i), QStringLiteral("时间\\s+柜台\\s+卡标识\\s+卡号")));
        }
    }
    // Two pages with rows prove that the table itself was broken across pages, not just moved as a
    // whole to the second one.
    QVERIFY(withTable >= 2);
    QVERIFY(showsLine(pages.constLast(), QStringLiteral("签字")));
    // The counterpart: a report with a short journal must not spill onto a second page.
    QCOMPARE(texts.value(QStringLiteral("filtered")).split(QLatin1Char('\f'), Qt::SkipEmptyParts).size(), 1);
}

void TestDailyReport::fontsAreEmbedded_data()
{
    QTest::addColumn<QString>("report");
    for (const char *name : {"filtered", "long", "empty"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestDailyReport::fontsAreEmbedded()
{
    QFETCH(QString, report);

    // name, type, encoding, emb, sub, uni, object, generation
    const QStringList lines =
        run(QStringLiteral("pdffonts"), {files.value(report)}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // pdffonts prints a heading and a line of dashes before the fonts, so fewer than three lines
    // means no font is listed, and the loop below would check nothing.
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join(QLatin1Char('\n'))));
    for (const QString &line : lines.mid(2)) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY2(fields.size() >= 7, qPrintable(line));
        // Counted from the end because a type such as "CID TrueType" contains a space and shifts
        // the fields after it. The five last fields are emb, sub, uni and the two parts of the
        // object ID.
        QCOMPARE(fields.at(fields.size() - 5), QStringLiteral("yes"));
    }
    QVERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("NotoSansCJK")));
}

void TestDailyReport::unwritableTargetFails_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::newRow("missing folder") << "missing/report.pdf";
    QTest::newRow("name is a folder") << "folder.pdf";
}

void TestDailyReport::unwritableTargetFails()
{
    QFETCH(QString, relativePath);
    // A separate folder, so that the listing at the end does not include the reports from
    // initTestCase. Both data rows get folder.pdf, though only one aims at it.
    QTemporaryDir target;
    QVERIFY(QDir(target.path()).mkdir(QStringLiteral("folder.pdf")));

    const QString path = target.filePath(relativePath);
    QString error;
    QVERIFY(!writeDailyReport(path, emptyReport(), &error));
    QVERIFY2(error.contains(path), qPrintable(error));
    // isFile instead of exists, because in the second row the path does exist, as a folder.
    QVERIFY(!QFileInfo(path).isFile());
    // A failed write must not leave a partial or temporary file behind; hidden files are listed
    // too, as such a file may start with a dot.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_MAIN(TestDailyReport)
#include "tst_dailyreport.moc"
