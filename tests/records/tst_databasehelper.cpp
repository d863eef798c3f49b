/*
 * Runs the DatabaseHelper singleton against a real database file in a temporary folder. Before a
 * test starts, the folder override is pointed into a fresh directory and the caught log is
 * emptied; the first instance() call then opens the store there, and afterwards the instance is
 * released and the override cleared, so rows and ids do not pass from one test to the next.
 * Results are checked from three sides: the helper's own searches and counts, direct queries on
 * the file, and the log lines held by LogCatcher.
 */
#include "databasehelper.h"
#include "recordfixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestDatabaseHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartCreatesFolderFileAndTable();
    void restartKeepsRowsAndIdsKeepGrowing();
    void insertWritesEveryColumnAndNoPassword();
    void insertLogsOneLine();
    void searchMatchesKeywordLiterally_data();
    void searchMatchesKeywordLiterally();
    void searchMapsCodesAndAmounts_data();
    void searchMapsCodesAndAmounts();
    void searchPagesNewestFirst_data();
    void searchPagesNewestFirst();
    void unopenableDatabaseFailsQuietly();

private:
    // Two levels below the temporary directory, neither of which exists after init(), so opening
    // the store has to create both.
    QString folder() const { return dir->filePath(QStringLiteral("station/db")); }
    QString dbFile() const { return folder() + QStringLiteral("/database.db"); }
    QStringList searchedCardIds(const QString &keyword);

    // Replaced in init(), which deletes the previous test's directory with its files. The pointer
    // is needed because folder() and dbFile() must follow the current directory.
    QScopedPointer<QTemporaryDir> dir;
};

void TestDatabaseHelper::initTestCase()
{
    // One catcher serves the whole run; init() empties its messages, so a log check sees lines of
    // the current test.
    LogCatcher::install();
}

void TestDatabaseHelper::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Has to come before the first instance() of the test, because an existing instance is handed
    // out again and would stay with its old file.
    DatabaseHelper::setFolderOverride(folder());
    LogCatcher::messages().clear();
}

void TestDatabaseHelper::cleanup()
{
    // The instance goes first, so the database is closed before the next init() deletes the
    // directory beneath it.
    DatabaseHelper::releaseInstance();
    DatabaseHelper::setFolderOverride(QString());
}

QStringList TestDatabaseHelper::searchedCardIds(const QString &keyword)
{
    QStringList ids;
    // 10000 is well above the row counts used here, so a single page holds the whole result, in
    // the order the search gives it.
    for (const RecordRow &row : DatabaseHelper::instance()->searchRecords(keyword, 0, 10000))
        ids << row.cardId;
    return ids;
}

void TestDatabaseHelper::firstStartCreatesFolderFileAndTable()
{
    // Without this check a folder left by something else would let the creation test pass for the
    // wrong reason.
    QVERIFY(!QDir(folder()).exists());
    DatabaseHelper *store = DatabaseHelper::instance();
    QCOMPARE(DatabaseHelper::instance(), store);
    QVERIFY(store->isOpen());
    // Both paths are cleaned so that a doubled or redundant separator does not count as a
    // difference.
    QCOMPARE(QDir::cleanPath(store->filePath()), QDir::cleanPath(dbFile()));
    QVERIFY(QFile::exists(dbFile()));
    QCOMPARE(store->recordCount(), 0);
    QVERIFY(store->searchRecords(QString(), 0, 10000).isEmpty());

    const QVariantList columns =
        queryFile(dbFile(), QStringLiteral("select name from pragma_table_info('Record')"));
    QStringList names;
    for (const QVariant &column : columns)
        names << column.toString();
    QCOMPARE(names, QStringList({"id", "phyId", "cardId", "userName", "CardType", "money", "CreateTime", "phone",
                                 "idNum", "usePaswd", "paswd", "optType", "pararm", "optTime", "station", "account",
                                 "optStamp", "entryKey", "recovered"}));
    QVERIFY(LogCatcher::contains(QStringLiteral("sqlite init.")));
    QVERIFY(!LogCatcher::contains(QStringLiteral("sqlite open error.")));
}

void TestDatabaseHelper::restartKeepsRowsAndIdsKeepGrowing()
{
    // The rows get ids 1 to 3, which the delete of id 3 below relies on.
    QVERIFY(seedRecords(3));
    // The newest row goes away: ids are still never reused.
    // Rows are never deleted by the program; whoever writes the file can drop the trigger, as here.
    queryFile(dbFile(), QStringLiteral(R"(drop trigger "RecordKeepsRows")"));
    queryFile(dbFile(), QStringLiteral("delete from Record where id = 3"));
    DatabaseHelper::releaseInstance();
    QVERIFY(LogCatcher::contains(QStringLiteral("database close.")));

    DatabaseHelper *store = DatabaseHelper::instance();
    QCOMPARE(store->recordCount(), 2);
    QVERIFY(store->insertRecord(recordFor(QStringLiteral("990"))));
    const RecordRows rows = store->searchRecords(QString(), 0, 10);
    QCOMPARE(rows.size(), 3);
    // After the delete the largest id left is 2, so counting on from the largest would give 3
    // again. The expected 4 shows that the highest id ever given is remembered in the file across
    // the restart.
    QCOMPARE(rows.at(0).id, 4);
    QCOMPARE(rows.at(0).cardId, QStringLiteral("990"));
    QCOMPARE(rows.at(1).id, 2);
}

void TestDatabaseHelper::insertWritesEveryColumnAndNoPassword()
{
    DatabaseHelper *store = DatabaseHelper::instance();
    const OperationRecord record = recordFor(QStringLiteral("1234567890"), Issue, QStringLiteral("-500"));
    QVERIFY(store->insertRecord(record));

    // Joining with || also guards against NULL: one NULL among the columns makes the whole result
    // NULL and the comparison fails. For the password, typeof and length together give text0, an
    // empty text and not a NULL.
    const QVariantList stored = queryFile(
        dbFile(), QStringLiteral("select phyId||'|'||cardId||'|'||userName||'|'||CardType||'|'||money||'|'||"
                                 "CreateTime||'|'||phone||'|'||idNum||'|'||usePaswd||'|'||typeof(paswd)||"
                                 "length(paswd)||'|'||optType||'|'||pararm||'|'||optTime from Record"));
    QCOMPARE(stored.size(), 1);
    // Amounts are stored as they came, 12345 and -500; turning hundredths into text with two
    // decimals belongs to the search. After the phone and id numbers come 1 for usePaswd, text0
    // for the password and 1 for Issue.
    QCOMPARE(stored.at(0).toString(),
             QStringLiteral("A1B2C3D4|1234567890|张三|17|12345|2024/3/5 09:07|13800138000|"
                            "110101199003071234|1|text0|1|-500|2024/3/6 10:15"));
}

void TestDatabaseHelper::insertLogsOneLine()
{
    QVERIFY(DatabaseHelper::instance()->insertRecord(
        recordFor(QStringLiteral("77"), Deduct, QStringLiteral("-500"))));
    // Text values stand in quotes and the operation is a bare number, 3 for Deduct, so changing
    // how a value is written to the log breaks this comparison.
    QVERIFY(LogCatcher::messages().contains(
        QStringLiteral("插入记录[ pid: \"A1B2C3D4\" cid \"77\" optype 3 param \"-500\" ]")));
}

void TestDatabaseHelper::searchMatchesKeywordLiterally_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("expected"); // newest first

    // The expected list is cardIds from the test in reverse order of insertion. The tenth row,
    // with the NULL card number, is not found even by the empty keyword.
    QTest::newRow("empty keyword: all but the NULL card number")
        << QString()
        << QStringList{"912", "a\\b", " 12", "XABCX", "abc", "' OR 1=1 --x", "10_01", "100%1", "1001"};
    QTest::newRow("substring") << "12" << QStringList{"912", " 12"};
    QTest::newRow("leading space kept") << " 12" << QStringList{" 12"};
    // Percent and underscore are wildcards of LIKE: unescaped, either would match all nine card
    // numbers instead of the one that contains the character. The escape character needs the same
    // care.
    QTest::newRow("percent is literal") << "%" << QStringList{"100%1"};
    QTest::newRow("underscore is literal") << "_" << QStringList{"10_01"};
    QTest::newRow("escape character is literal") << "\\" << QStringList{"a\\b"};
    // If the keyword were pasted into the statement, its quote would end the literal and the OR
    // would match other rows. One hit shows that it is compared as text.
    QTest::newRow("SQL text is data") << "' OR 1=1 --" << QStringList{"' OR 1=1 --x"};
    QTest::newRow("quote alone") << "'" << QStringList{"' OR 1=1 --x"};
    QTest::newRow("ASCII letters ignore case") << "abc" << QStringList{"XABCX", "abc"};
    QTest::newRow("no match") << "zz" << QStringList{};
}

void TestDatabaseHelper::searchMatchesKeywordLiterally()
{
    QFETCH(QString, keyword);
    QFETCH(QStringList, expected);

    DatabaseHelper *store = DatabaseHelper::instance();
    const QStringList cardIds{"1001", "100%1", "10_01", "' OR 1=1 --x", "abc", "XABCX", " 12", "a\\b", "912"};
    for (const QString &cardId : cardIds)
        QVERIFY(store->insertRecord(recordFor(cardId)));
    QVERIFY(store->insertRecord(recordFor(QString()))); // NULL card number

    QCOMPARE(searchedCardIds(keyword), expected);
    // Counts the NULL row that the search leaves out, and shows that the keyword, SQL text
    // included, removed nothing.
    QCOMPARE(store->recordCount(), cardIds.size() + 1);
}

void TestDatabaseHelper::searchMapsCodesAndAmounts_data()
{
    QTest::addColumn<int>("cardType");
    // Unsigned, because the largest balance, 4294967295, does not fit an int; QFETCH must name the
    // same type.
    QTest::addColumn<uint>("money");
    QTest::addColumn<int>("optType");
    QTest::addColumn<QString>("pararm");
    QTest::addColumn<QString>("cardTypeText");
    QTest::addColumn<QString>("moneyText");
    QTest::addColumn<QString>("optTypeText");
    QTest::addColumn<QString>("pararmText");

    // Both amounts are hundredths: 250 is shown as 2.50 and the text 5000 as 50.00.
    QTest::newRow("issue wallet") << 17 << 250u << 1 << "5000"
                                  << "钱包卡"
                                  << "2.50"
                                  << "发卡"
                                  << "50.00";
    // An empty amount reads as zero for an operation that shows amounts, not as a blank.
    QTest::newRow("recharge, empty amount") << 18 << 0u << 2 << ""
                                            << "鉴权卡"
                                            << "0.00"
                                            << "充值"
                                            << "0.00";
    QTest::newRow("deduct negative") << 19 << 100u << 3 << "-500"
                                     << "管理卡"
                                     << "1.00"
                                     << "扣款"
                                     << "-5.00";
    // Operations 4 and 5 give an empty amount text although 1200 is stored.
    QTest::newRow("unlock hides amount") << 17 << 1u << 4 << "1200"
                                         << "钱包卡"
                                         << "0.01"
                                         << "解锁"
                                         << "";
    QTest::newRow("password change hides amount") << 17 << 5u << 5 << "1200"
                                                  << "钱包卡"
                                                  << "0.05"
                                                  << "修改密码"
                                                  << "";
    // The sign must survive a whole part of zero: -5 divided by 100 is 0 in integers, which alone
    // would print 0.05 instead of -0.05.
    QTest::newRow("cancel, small negative") << 17 << 0u << 6 << "-5"
                                            << "钱包卡"
                                            << "0.00"
                                            << "注销"
                                            << "-0.05";
    QTest::newRow("charging fee") << 19 << 0u << 7 << "150"
                                  << "管理卡"
                                  << "0.00"
                                  << "修改充电费用"
                                  << "1.50";
    // Code 19 is known as a card type but not as an operation, so the fallback text appears and
    // the amount is hidden.
    QTest::newRow("unknown operation") << 17 << 0u << 19 << "1200"
                                       << "钱包卡"
                                       << "0.00"
                                       << "未知操作"
                                       << "";
    // An amount that is not a number is shown as zero, like the empty one.
    QTest::newRow("unknown card type") << 20 << 0u << 2 << "abc"
                                       << "未知卡"
                                       << "0.00"
                                       << "充值"
                                       << "0.00";
    // The largest unsigned 32-bit value. Single-precision arithmetic would lose its cents, and the
    // negative amount needs a signed type wider than 32 bits.
    QTest::newRow("largest balance keeps its cents") << 17 << 4294967295u << 2 << "-4294967295"
                                                     << "钱包卡"
                                                     << "42949672.95"
                                                     << "充值"
                                                     << "-42949672.95";
}

void TestDatabaseHelper::searchMapsCodesAndAmounts()
{
    QFETCH(int, cardType);
    QFETCH(uint, money);
    QFETCH(int, optType);
    QFETCH(QString, pararm);

    OperationRecord record = recordFor(QStringLiteral("55"), quint8(optType), pararm);
    record.CardType = quint8(cardType);
    record.money = money;
    DatabaseHelper *store = DatabaseHelper::instance();
    QVERIFY(store->insertRecord(record));

    const RecordRows rows = store->searchRecords(QStringLiteral("55"), 0, 10);
    QCOMPARE(rows.size(), 1);
    const RecordRow &row = rows.at(0);
    // QTEST fetches the expected text from the named column itself, which is why the four text
    // columns are not fetched above.
    QTEST(row.CardType, "cardTypeText");
    QTEST(row.money, "moneyText");
    QTEST(row.optType, "optTypeText");
    QTEST(row.pararm, "pararmText");
    QCOMPARE(row.id, 1);
    QCOMPARE(row.phyId, record.phyId);
    QCOMPARE(row.userName, record.userName);
    QCOMPARE(row.CreateTime, record.CreateTime);
    QCOMPARE(row.phone, record.phone);
    QCOMPARE(row.idNum, record.idNum);
    QCOMPARE(row.optTime, record.optTime);
}

void TestDatabaseHelper::searchPagesNewestFirst_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstId");
    QTest::addColumn<int>("rows");

    // The forty seeded rows have ids 1 to 40, so the first id of a page is 40 minus the offset:
    // offset 20 starts at 20, and offset 35 starts at 5 with five rows left.
    QTest::newRow("first page") << 0 << 10 << 40 << 10;
    QTest::newRow("rows 21 to 30") << 20 << 10 << 20 << 10;
    QTest::newRow("short last page") << 35 << 10 << 5 << 5;
    // With no rows found the loop over ids does not run, so the first id of 0 is a mere filler
    // here and in the next row.
    QTest::newRow("past the end") << 40 << 10 << 0 << 0;
    QTest::newRow("count zero") << 0 << 0 << 0 << 0;
}

void TestDatabaseHelper::searchPagesNewestFirst()
{
    QFETCH(int, offset);
    QFETCH(int, count);
    QFETCH(int, firstId);
    QFETCH(int, rows);

    QVERIFY(seedRecords(40));
    // The offset counts matches, so the expected ids hold because the seeded card numbers all
    // contain 880.
    const RecordRows found = DatabaseHelper::instance()->searchRecords(QStringLiteral("880"), offset, count);
    QCOMPARE(found.size(), rows);
    // Ids must fall by one without gaps; on the short page the fifth row, i = 4, is 5 - 4 = 1.
    for (int i = 0; i < found.size(); ++i)
        QCOMPARE(found.at(i).id, firstId - i);
}

void TestDatabaseHelper::unopenableDatabaseFailsQuietly()
{
    // The store's folder would have to live below a plain file.
    const QString blocker = dir->filePath(QStringLiteral("plain-file"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Takes effect because this test has not called instance() yet; init() merely set the
    // override.
    DatabaseHelper::setFolderOverride(blocker + QStringLiteral("/db"));

    // A failed open still yields an object. Callers learn of the failure from isOpen() and from
    // return values: false, -1 or an empty list.
    DatabaseHelper *store = DatabaseHelper::instance();
    QVERIFY(!store->isOpen());
    QVERIFY(LogCatcher::contains(QStringLiteral("sqlite open error.")));
    QVERIFY(!store->insertRecord(recordFor(QStringLiteral("1"))));
    QVERIFY(LogCatcher::contains(QStringLiteral("prepare error.")));
    // -1 keeps a failed count apart from the 0 of an empty table.
    QCOMPARE(store->recordCount(), -1);
    QVERIFY(store->searchRecords(QString(), 0, 10000).isEmpty());

    // Released and opened again where it can be: the store works.
    DatabaseHelper::releaseInstance();
    // Set between the release and the next instance(), since the folder is taken up when a new
    // instance opens.
    DatabaseHelper::setFolderOverride(folder());
    QVERIFY(DatabaseHelper::instance()->insertRecord(recordFor(QStringLiteral("1"))));
    QCOMPARE(DatabaseHelper::instance()->recordCount(), 1);
}

QTEST_GUILESS_MAIN(TestDatabaseHelper)
#include "tst_databasehelper.moc"
