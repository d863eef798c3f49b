// Listing and export of the record browser, each beside the same work done directly:
// the sqlite3 command line for the query, a plain libxlsxwriter program for the workbook.

#include "databasehelper.h"
#include "excelhelper.h"
#include "recorddialog.h"
#include "recordstore.h"
#include "recordfixtures.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

namespace {

// Fifty more than the 10,000 rows of a full listing, so the limit really cuts something off.
constexpr int kStoredRecords = 10050;

} // namespace

// Qt Test runs initTestCase first, then the four benchmarks in the order of their declaration,
// then cleanupTestCase. They share one seeded store and the rows and titles read from it, and none
// of them changes these.
class BenchRecords : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void listInBrowser();
    void listWithSqliteCommandLine();
    void exportThroughAutomationLayer();
    void exportWithPlainLibxlsxwriter();

private:
    // Keeps the event loop running until the dialog's search is over. Returns false after 60
    // seconds.
    static bool listed(RecordDialog &dialog)
    {
        return QTest::qWaitFor([&] { return !dialog.isSearching(); }, 60000);
    }

    // Declared first and so destroyed last, after the store that works on a file inside it.
    QTemporaryDir dir;
    std::unique_ptr<RecordStore> store;
    // Filled once in initTestCase; the export through ExcelHelper writes these rows, and the plain
    // program reads the same texts from a file.
    RecordRows rows;
    QStringList titles;
};

// If a check fails here, Qt Test skips the benchmarks, so they can rely on the store, the rows and
// the text file.
void BenchRecords::initTestCase()
{
    LogCatcher::install();
    QVERIFY(dir.isValid());
    // Set before the helper's first use here, so that the records are seeded into the temporary
    // folder.
    DatabaseHelper::setFolderOverride(dir.filePath(QStringLiteral("db")));
    // Made today: the cash desk opens on today.
    QVERIFY(seedRecords(kStoredRecords, QStringLiteral("880"), QDateTime::currentSecsSinceEpoch()));
    StoreConfig config;
    config.sqliteFile = DatabaseHelper::instance()->filePath();
    store = std::make_unique<RecordStore>(config);

    // A new dialog lists without being asked, so waiting for it is enough to get its rows and
    // titles.
    RecordDialog probe(store.get());
    QVERIFY(listed(probe));
    rows = probe.listedRows();
    titles = probe.columnTitles();
    QCOMPARE(rows.size(), RecordDialog::kMaxListed);

    // The plain program's input: the title row and the same cell texts the export writes.
    QFile tsv(dir.filePath(QStringLiteral("rows.tsv")));
    QVERIFY(tsv.open(QIODevice::WriteOnly));
    // Destroyed before the file it writes to, which flushes the remaining text while the file is
    // still open.
    QTextStream out(&tsv);
    out.setCodec("UTF-8");
    out << titles.join(QLatin1Char('\t')) << '\n';
    for (const RecordRow &row : qAsConst(rows)) {
        out << row.columnTexts().join(QLatin1Char('\t')) << '\n';
    }
}

void BenchRecords::cleanupTestCase()
{
    // The store goes first, as it works on the file that the helper's instance provided.
    store.reset();
    DatabaseHelper::releaseInstance();
}

void BenchRecords::listInBrowser()
{
    RecordDialog dialog(store.get());
    // Waits out the dialog's own first listing, so the benchmark measures only repeated searches.
    QVERIFY(listed(dialog));
    QBENCHMARK
    {
        dialog.search(QString());
        QVERIFY(listed(dialog));
    }
    QCOMPARE(dialog.listedRows().size(), RecordDialog::kMaxListed);
}

void BenchRecords::listWithSqliteCommandLine()
{
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty())
        QSKIP("sqlite3 command line not found");
    const QString file = DatabaseHelper::instance()->filePath();
    // Kept outside the measured block, so that the last run's lines can be counted afterwards.
    QByteArray output;
    QBENCHMARK
    {
        QProcess process;
        process.start(sqlite, {file, QStringLiteral("select * from Record where cardId like '%%' escape '\\' "
                                                    "order by id desc limit 10000 offset 0")});
        QVERIFY(process.waitForFinished(60000));
        output = process.readAllStandardOutput();
    }
    QCOMPARE(output.count('\n'), RecordDialog::kMaxListed);
}

void BenchRecords::exportThroughAutomationLayer()
{
    const QString path = dir.filePath(QStringLiteral("layer.xlsx"));
    // The helper is made and destroyed within each pass, so the time covers the workbook from
    // start to finish.
    QBENCHMARK
    {
        ExcelHelper excel(path, titles, nullptr);
        QVERIFY(excel.writeRecords(rows));
    }
    QVERIFY(QFile::exists(path));
}

void BenchRecords::exportWithPlainLibxlsxwriter()
{
    const QString path = dir.filePath(QStringLiteral("plain.xlsx"));
    // Starting the process is part of the time. The program's path comes from the build, and its
    // exit code is checked because a finished process may still have failed.
    QBENCHMARK
    {
        QProcess process;
        process.start(QStringLiteral(BENCH_PLAIN_XLSX), {dir.filePath(QStringLiteral("rows.tsv")), path});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
    }
    QVERIFY(QFile::exists(path));
}

// Supplies main(). The moc output is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(BenchRecords)
#include "bench_records.moc"
