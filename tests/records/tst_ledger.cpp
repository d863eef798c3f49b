// The store as a book of record: who may change what, a schema older than the counter's, amounts
// read as whole hundredths by the database, and the server's clock.

#include "recordschema.h"
#include "recordstore.h"
#include "storefixture.h"

#include <QMap>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Statements run as the test's own client; %1 stands for a blob literal of the driver.
QString withBlob(const QString &statement, bool postgres)
{
    // arg() warns when a string has no place marker, hence the test first. One call fills both %1
    // of a statement with the same single zero byte, written as each driver expects it.
    return statement.contains(QLatin1String("%1"))
               ? statement.arg(postgres ? QStringLiteral("'\\x00'") : QStringLiteral("x'00'"))
               : statement;
}

} // namespace

// Most rules are tried on SQLite and PostgreSQL through a driver column in the data tables. Raw
// SQL over a separate connection shows what the database itself enforces, while RecordDatabase and
// RecordStore show what the program makes of it. The migration test changes its schema for good
// and therefore builds a store of its own instead of sharing a seeded one.
class TestLedger : public QObject
{
    Q_OBJECT

private slots:
    void historyAcceptsOnlyItsOwnChanges_data();
    void historyAcceptsOnlyItsOwnChanges();
    void olderSchemaRefusesWritesUntilMigrated_data();
    void olderSchemaRefusesWritesUntilMigrated();
    void amountsAreWholeHundredths_data();
    void amountsAreWholeHundredths();
    void clockSkewIsReported_data();
    void clockSkewIsReported();
    void cleanupTestCase();

private:
    // One seeded store per driver, shared by the rows of a table: each statement runs in a
    // transaction that is rolled back.
    TestStore *seededStore(const QString &driver, QString *problem);

    // Holds the sole lasting reference to each fixture, so the plain pointers from seededStore()
    // stay valid until cleanupTestCase(). Shared pointers are used because QMap copies its values.
    QMap<QString, std::shared_ptr<TestStore>> stores;
};

// Returns the driver's store, creating and seeding it on first use. On failure it returns null and
// puts the reason in problem; nothing is kept then, so the next data row tries again from the
// start.
TestStore *TestLedger::seededStore(const QString &driver, QString *problem)
{
    if (stores.contains(driver))
        return stores.value(driver).get();
    auto fixture = std::make_shared<TestStore>(driver);
    if (!fixture->isReady()) {
        *problem = fixture->problem();
        return nullptr;
    }
    // Used for seeding alone: this connection closes when the function returns, while the fixture
    // behind it lives on.
    std::unique_ptr<RecordDatabase> store = fixture->open();
    if (!store) {
        *problem = fixture->problem();
        return nullptr;
    }
    // A record without an instant, one with, a resolution (by root), an open and an unresolved entry;
    // open entries of a password change, an issue and a restore of the voided entry's card, for the
    // kinds of close each fits.
    OperationRecord stamped = cardRecord(QStringLiteral("0A0B0C02 5002 wallet recharge"));
    // Gives the table a row whose instant is filled, which the update of filled instants needs in
    // order to meet a row at all.
    stamped.optStamp = 1736064300;
    qint64 voided = -1;
    // The chain stops at the first failing step, so lastError() below belongs to that step. Its
    // order matters: the entry of card 0A0B0C05 is opened, marked unresolved and resolved as
    // voided under root before a new open entry for the same card is added. The cases that look up
    // that card's entry then find the open one, and the voided one through its Resolution row.
    const bool seeded =
        seedStore(*store, {QStringLiteral("record 0A0B0C01 5001 wallet recharge"),
                           QStringLiteral("open 0A0B0C03 - wallet recharge"),
                           QStringLiteral("unresolved 0A0B0C04 - wallet recharge"),
                           QStringLiteral("open 0A0B0C06 - wallet password"),
                           QStringLiteral("open 0A0B0C07 - wallet issue")}) &&
        store->insertRecord(stamped) &&
        store->openEntry(journalEntry(cardRecord(QStringLiteral("0A0B0C05 - wallet recharge"))), &voided) ==
            RecordDatabase::OpenEntryResult::Opened &&
        store->markUnresolved(voided, QStringLiteral("seeded")) && superviseAsRoot(*store) &&
        store->resolveEntry(voided, RecordDatabase::Resolution::Voided, QStringLiteral("checked"),
                            QStringLiteral("root"), 1736064400) == RecordDatabase::ResolveResult::Resolved &&
        seedStore(*store, {QStringLiteral("open 0A0B0C05 - wallet recharge")});
    if (!seeded) {
        *problem = store->lastError();
        return nullptr;
    }
    // Stored after seeding has succeeded, so a half-filled store is not handed to later rows.
    stores.insert(driver, fixture);
    return fixture.get();
}

void TestLedger::cleanupTestCase()
{
    // Ends the fixtures; a pointer obtained from seededStore() must not be used after this.
    stores.clear();
}

void TestLedger::historyAcceptsOnlyItsOwnChanges_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("asOwner"); // PostgreSQL: the owner role, else the counters'
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("accepted");

    struct Case
    {
        const char *name;
        const char *statement;
        bool counterPg; // as the counters' role on PostgreSQL, which writes only through the functions
        bool ownerPg;   // as the owner role on PostgreSQL
        bool sqlite;    // on the station's own file
    };
    // A refused update or delete proves something when it meets a row; with none to touch, a row
    // trigger would not fire and the statement would pass. The seeded rows provide these targets.
    // The cases draw the line closely: a record may have its empty instant filled but nothing else
    // altered, and an entry may go from open to unresolved, not back and not together with another
    // change.
    const Case cases[] = {
        {"record appended", R"(insert into "Record"("phyId","pararm") values('0A0B0C09','100'))", false, true,
         true},
        {"record changed", R"(update "Record" set "pararm" = '1')", false, false, false},
        {"record's filled instant changed",
         R"(update "Record" set "optStamp" = 1 where "optStamp" is not null)", false, false, false},
        {"record's empty instant filled", R"(update "Record" set "optStamp" = 1 where "optStamp" is null)",
         false, true, true},
        {"instant filled with another change", R"(update "Record" set "optStamp" = 1, "cardId" = 'x')", false,
         false, false},
        {"record deleted", R"(delete from "Record")", false, false, false},
        {"record deleted by id", R"(delete from "Record" where "id" = 1)", false, false, false},
        {"resolution changed", R"(update "Resolution" set "note" = 'other')", false, false, false},
        {"resolution deleted", R"(delete from "Resolution")", false, false, false},
        {"copy map written", R"(insert into "CopyMap" values('s', 'Record', 1, 1))", false, true, true},
        {"copy map read", R"(select count(*) from "CopyMap")", false, true, true},
        {"table created", R"(create table "Other" ("x" integer))", false, true, true},
        {"entry opened",
         R"(insert into "PendingWrite"("phyId","started","state","before","after") )"
         R"(values('0A0B0C08','t','open',%1,%1))",
         false, true, true},
        {"entry inserted unresolved",
         R"(insert into "PendingWrite"("phyId","started","state","before","after") )"
         R"(values('0A0B0C08','t','unresolved',%1,%1))",
         false, false, false},
        {"open entry turns unresolved",
         R"(update "PendingWrite" set "state" = 'unresolved', "reason" = 'r' where "state" = 'open')", false,
         true, true},
        {"unresolved entry reopened",
         R"(update "PendingWrite" set "state" = 'open' where "state" = 'unresolved')", false, false, false},
        {"entry's amount changed", R"(update "PendingWrite" set "money" = 1)", false, false, false},
        {"turning unresolved with another change",
         R"(update "PendingWrite" set "state" = 'unresolved', "cardId" = 'x' where "state" = 'open')", false,
         false, false},
        {"open entry closed", R"(delete from "PendingWrite" where "state" = 'open')", false, true, true},
        {"unresolved entry resolved", R"(delete from "PendingWrite" where "state" = 'unresolved')", false,
         true, true},
        {"store identity read", R"(select "id" from "StoreIdentity")", true, true, true},
        {"store identity changed", R"(update "StoreIdentity" set "id" = 'other')", false, false, false},
        {"store identity removed", R"(delete from "StoreIdentity")", false, false, false},
        {"second store identity", R"(insert into "StoreIdentity"("one","id","created") values(2,'other','t'))",
         false, false, false},
    };
    // One case becomes three rows. Appending a record, for example, is accepted on SQLite, refused
    // for the counters' role on PostgreSQL and accepted for the owner there. SQLite passes false
    // for asOwner.
    for (const Case &c : cases) {
        QTest::newRow(driverRow(kSqlite, QString::fromUtf8(c.name)).constData())
            << kSqlite << false << c.statement << c.sqlite;
        QTest::newRow(
            driverRow(kPostgres, QStringLiteral("counter: ") + QString::fromUtf8(c.name)).constData())
            << kPostgres << false << c.statement << c.counterPg;
        QTest::newRow(driverRow(kPostgres, QStringLiteral("owner: ") + QString::fromUtf8(c.name)).constData())
            << kPostgres << true << c.statement << c.ownerPg;
    }
    // TRUNCATE exists on PostgreSQL and not on SQLite, so these rows stand outside the table
    // above. It does not fire row-level delete triggers, so refusing a delete says nothing about
    // it.
    QTest::newRow("QPSQL: counter: record table emptied")
        << kPostgres << false << R"(truncate "Record")" << false;
    QTest::newRow("QPSQL: owner: record table emptied")
        << kPostgres << true << R"(truncate "Record")" << false;
    QTest::newRow("QPSQL: owner: resolutions emptied")
        << kPostgres << true << R"(truncate "Resolution")" << false;
    QTest::newRow("QPSQL: owner: store identity emptied")
        << kPostgres << true << R"(truncate "StoreIdentity")" << false;

    // What the counters may do instead, through the store's functions: a close must fit the entry's
    // operation, and resolving is root's.
    const auto entryOf = [](const char *serial) {
        // The statement looks the id up itself, so this table can be built before a store has been
        // seeded. The outer parentheses let the text stand as a function argument.
        return QStringLiteral(R"((select "id" from "PendingWrite" where "phyId" = '%1'))")
            .arg(QLatin1String(serial));
    };
    // Read from Resolution, which keeps the entry's id after the entry has been resolved.
    const QString voidedEntry = QStringLiteral(R"((select "entryId" from "Resolution" where "phyId" = '0A0B0C05'))");
    const auto closeCall = [&entryOf](const char *serial, const char *kind, const QString &voided) {
        // The voided argument is pasted in as SQL, either the word null or a subquery in
        // parentheses, and so has no quotes around it, unlike the kind.
        return QStringLiteral(R"(select * from "entryClose"(null, %1, '%2', 'n', %3, null))")
            .arg(entryOf(serial), QLatin1String(kind), voided);
    };
    // Has one verdict where Case has three, because the functions are tried just as the counters'
    // role on PostgreSQL.
    struct FunctionCase
    {
        const char *name;
        QString statement;
        bool accepted;
    };
    const QString none = QStringLiteral("null");
    // The kind of close must match what was opened: the recharge of 0A0B0C03 may end as record or
    // dropped, but not as password or reset, while the issue of 0A0B0C07 may end as a reset. A
    // restore must name a voided entry of the same card. Several rows can close the same entry
    // because each is rolled back. In entryOpen the casts are needed, as PostgreSQL does not pass
    // an integer literal to a smallint parameter by itself.
    const FunctionCase functions[] = {
        {"entry opened",
         QStringLiteral(R"(select * from "entryOpen"('00112233445566778899aabbccddeeff', '0A0B0C08', '', '', )"
                        R"(1::smallint, 0::bigint, '', '', '', 0::smallint, 2::smallint, '100', 't', 't', )"
                        R"(decode(repeat('01', 56), 'hex'), decode(repeat('02', 56), 'hex'), 'counter-1', )"
                        R"('a', null::bigint))"),
         true},
        {"entry closed with its row", closeCall("0A0B0C03", "record", none), true},
        {"entry closed as dropped", closeCall("0A0B0C03", "dropped", none), true},
        {"password change closed with a row", closeCall("0A0B0C06", "record", none), false},
        {"password change traced", closeCall("0A0B0C06", "password", none), true},
        {"recharge traced as a password change", closeCall("0A0B0C03", "password", none), false},
        {"recharge traced as a reset", closeCall("0A0B0C03", "reset", none), false},
        {"issue traced as a reset", closeCall("0A0B0C07", "reset", none), true},
        {"card of a voided entry restored", closeCall("0A0B0C05", "restored", voidedEntry), true},
        {"restore naming another card's voided entry", closeCall("0A0B0C03", "restored", voidedEntry), false},
        {"restore naming no voided entry", closeCall("0A0B0C05", "restored", entryOf("0A0B0C03")), false},
        {"close of an unknown kind", closeCall("0A0B0C03", "erased", none), false},
        {"open entry turns unresolved",
         QStringLiteral(R"(select "entryUnresolve"(%1, 'r'))").arg(entryOf("0A0B0C03")), true},
        {"unresolved entry resolved",
         QStringLiteral(R"(select "entryResolve"(%1, 'recorded', 'n', 'root', 1, null))")
             .arg(entryOf("0A0B0C04")),
         false},
    };
    // The extra prefix keeps row names apart from the table above, where names such as "entry
    // opened" occur too.
    for (const FunctionCase &f : functions)
        QTest::newRow(driverRow(kPostgres, QStringLiteral("counter: function: ") + QString::fromUtf8(f.name))
                          .constData())
            << kPostgres << false << f.statement << f.accepted;
}

void TestLedger::historyAcceptsOnlyItsOwnChanges()
{
    QFETCH(QString, driver);
    QFETCH(bool, asOwner);
    QFETCH(QString, statement);
    QFETCH(bool, accepted);

    QString problem;
    TestStore *fixture = seededStore(driver, &problem);
    QVERIFY2(fixture, qPrintable(problem));
    // A plain connection, so that the verdict comes from the database's own rights and triggers
    // and not from checks in RecordDatabase.
    RawConnection raw(asOwner ? fixture->ownerConfig() : fixture->config());
    // On SQLite, immediate takes the write lock at the start, so a lock conflict shows up here and
    // is not mistaken for a refused statement.
    QVERIFY(raw.exec(fixture->isPostgres() ? QStringLiteral("begin") : QStringLiteral("begin immediate")));
    QSqlQuery query(raw.db());
    const bool done = query.exec(withBlob(statement, fixture->isPostgres()));
    // Comes before the verdict, because a failing QVERIFY2 leaves the function and would skip it.
    // After a refused statement PostgreSQL also accepts nothing further in the transaction until
    // it is ended. The error text stays available in query.
    QVERIFY(raw.exec(QStringLiteral("rollback")));
    // A refusal is a pass when it is expected: for "record deleted" the statement must fail, and
    // its success would be reported here.
    QVERIFY2(done == accepted, qPrintable(query.lastError().text()));
}

void TestLedger::olderSchemaRefusesWritesUntilMigrated_data()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// On PostgreSQL a counter leaves the schema to stationdb migrate; on SQLite it upgrades its own file.
void TestLedger::olderSchemaRefusesWritesUntilMigrated()
{
    QFETCH(QString, driver);
    TestStore fixture(driver, TestStore::Empty);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QVERIFY(QDir().mkpath(QFileInfo(fixture.sqliteFile()).path()));
    // Must stay below RecordSchema::latestVersion(), otherwise the counter would not find the
    // store outdated.
    constexpr int kOldVersion = 4;
    QVERIFY(buildOldStore(fixture, kOldVersion));
    {
        // Plain SQL puts in a row as an old program left it, with no server time. The enclosing
        // block closes this connection before the counter opens the store.
        RawConnection owner(fixture.ownerConfig());
        QVERIFY(owner.exec(QStringLiteral(R"(insert into "Record"("phyId","cardId","pararm","optTime") )"
                                          R"(values('0A0B0C01','5001','2000','2026/1/5 09:30'))")));
    }

    // On SQLite this call already performs the upgrade, so the branch below is skipped and the
    // checks after it apply at once.
    std::unique_ptr<RecordDatabase> counter = fixture.open();
    QVERIFY2(counter, qPrintable(fixture.problem()));
    const OperationRecord next = cardRecord(QStringLiteral("0A0B0C02 5002 wallet recharge"));
    if (fixture.isPostgres()) {
        // An outdated store still opens and can be read: the version, the count and the search
        // answer, while writes are refused.
        QVERIFY(counter->isOutdated());
        QCOMPARE(counter->schemaVersion(), kOldVersion);
        QCOMPARE(counter->recordCount(), 1);
        QCOMPARE(counter->searchRecords(QStringLiteral("5001"), 0, 10).size(), 1);
        QVERIFY(!counter->insertRecord(next));
        QCOMPARE(counter->lastError(), QStringLiteral("操作记录数据库需要升级，请联系管理员."));
        qint64 id = -1;
        QCOMPARE(counter->openEntry(journalEntry(next), &id), RecordDatabase::OpenEntryResult::Failed);
        // Still the one old row, so the refused insert left nothing behind.
        QCOMPARE(counter->recordCount(), 1);

        // Started while the schema is old and kept running through the migration, so that its
        // change of state can be watched further down. It connects in the background, hence the
        // waiting comparison.
        RecordStore station(fixture.config());
        QTRY_COMPARE_WITH_TIMEOUT(station.state(), RecordStore::State::Outdated, 10000);
        QCOMPARE(station.lastError(), RecordDatabase::outdatedText());

        // Opening as the owner carries out the migration. Its report must name version 4 as the
        // start, the latest as the end, and the configured user as the counters' role.
        std::unique_ptr<RecordDatabase> owner = fixture.openAsOwner();
        QVERIFY2(owner, qPrintable(fixture.problem()));
        QCOMPARE(owner->migrateReport().from, kOldVersion);
        QCOMPARE(owner->migrateReport().to, RecordSchema::latestVersion());
        QCOMPARE(owner->migrateReport().counterRole, fixture.config().user);
        // No statement time-out for the owner, but a bounded wait for the counters' locks.
        QSqlQuery limits(owner->connection());
        QVERIFY(limits.exec(QStringLiteral("select current_setting('statement_timeout'), "
                                           "current_setting('lock_timeout')")) &&
                limits.next());
        // PostgreSQL shows a switched-off time-out as 0.
        QCOMPARE(limits.value(0).toString(), QStringLiteral("0"));
        QCOMPARE(limits.value(1).toString(), QStringLiteral("10s"));
        // The running station notices by itself and starts writing.
        QTRY_COMPARE_WITH_TIMEOUT(station.state(), RecordStore::State::Ready, 3 * RecordStore::kWatchMs);
        // A new connection replaces the one opened on the old schema, so the checks below describe
        // a store opened after the migration.
        counter = fixture.open();
        QVERIFY2(counter, qPrintable(fixture.problem()));
    }
    QVERIFY(!counter->isOutdated());
    QCOMPARE(counter->schemaVersion(), RecordSchema::latestVersion());
    QVERIFY2(counter->insertRecord(next), qPrintable(counter->lastError()));
    // The row from the old schema has survived and the new one has joined it.
    QCOMPARE(counter->recordCount(), 2);
    if (fixture.isPostgres()) {
        // The server's time: a new row gets it, an older one keeps it empty.
        RawConnection raw(fixture.config());
        QCOMPARE(raw.column(QStringLiteral(R"(select "serverTime" is not null from "Record" order by "id")")),
                 QVariantList({false, true}));
    }
}

void TestLedger::amountsAreWholeHundredths_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("pararm");
    QTest::addColumn<QVariant>("amount"); // null: not a whole number

    // What passes is one optional sign and at most 18 digits, with blanks allowed around them: "
    // -500 " gives -500 and "0012" gives 12. Eighteen nines are still accepted, a nineteenth digit
    // is not. Q_INT64_C gives that constant a type QVariant can hold on each platform.
    const QList<QPair<QString, QVariant>> cases = {
        {"300", 300},
        {" -500 ", -500},
        {"+7", 7},
        {"0012", 12},
        {"999999999999999999", Q_INT64_C(999999999999999999)},
        {"1000000000000000000", QVariant()}, // 19 digits: beyond what is summed safely
        {"12.5", QVariant()},
        {"12.", QVariant()},
        {"abc", QVariant()},
        {"1e3", QVariant()},
        {"--5", QVariant()},
        {"+-5", QVariant()},
        {"5-", QVariant()},
        {"-", QVariant()},
        {"", QVariant()},
        {"1 000", QVariant()},
    };
    for (const QString &driver : storeDrivers()) {
        // The quotes make blanks visible in the row name and give the empty text a name of its
        // own.
        for (const auto &c : cases)
            QTest::newRow(driverRow(driver, QLatin1Char('"') + c.first + QLatin1Char('"')).constData())
                << driver << c.first << c.second;
    }
}

void TestLedger::amountsAreWholeHundredths()
{
    QFETCH(QString, driver);
    QFETCH(QString, pararm);
    QFETCH(QVariant, amount);

    QString problem;
    TestStore *fixture = seededStore(driver, &problem);
    QVERIFY2(fixture, qPrintable(problem));
    // As the owner: a counter's role inserts no row of its own on PostgreSQL.
    RawConnection raw(fixture->ownerConfig());
    QVERIFY(raw.exec(fixture->isPostgres() ? QStringLiteral("begin") : QStringLiteral("begin immediate")));
    // The text is bound and not pasted, so blanks and signs arrive unchanged. The amount is not
    // among the inserted columns; the database works it out from pararm.
    QVERIFY(raw.exec(QStringLiteral(R"(insert into "Record"("phyId","pararm") values('0A0B0C0F', ?))"),
                     {pararm}));
    // Read inside the same transaction, before the rollback takes the row away. The seeds do not
    // use 0A0B0C0F, so just the new row matches.
    const QVariant stored =
        raw.column(QStringLiteral(R"(select "amount" from "Record" where "phyId" = '0A0B0C0F')")).value(0);
    QVERIFY(raw.exec(QStringLiteral("rollback")));
    // Compared before the values, because toLongLong() turns a null into 0, which would pass for a
    // real amount of zero.
    QCOMPARE(stored.isNull(), amount.isNull());
    if (!amount.isNull())
        QCOMPARE(stored.toLongLong(), amount.toLongLong());
    // The program's own check has to agree with the database's on each of these texts, or the two
    // would disagree on which records can be summed.
    QCOMPARE(RecordSchema::isWholeAmount(pararm), !amount.isNull());
}

void TestLedger::clockSkewIsReported_data()
{
    QTest::addColumn<qint64>("stationAhead"); // seconds the station's clock is ahead of the machine's
    QTest::addColumn<bool>("reported");

    // The rows keep well clear of the limit, at 100 s on one side and 300 s or more on the other,
    // so a second lost while connecting cannot turn a result.
    QTest::newRow("in step") << qint64(0) << false;
    QTest::newRow("100 s ahead: within the limit") << qint64(100) << false;
    QTest::newRow("100 s behind: within the limit") << qint64(-100) << false;
    QTest::newRow("5 min ahead") << qint64(300) << true;
    QTest::newRow("a day behind") << qint64(-86400) << true;
}

void TestLedger::clockSkewIsReported()
{
    QFETCH(qint64, stationAhead);
    QFETCH(bool, reported);

    QString problem;
    // PostgreSQL in each row, as it is the driver with a clock of its own to compare with.
    TestStore *fixture = seededStore(kPostgres, &problem);
    QVERIFY2(fixture, qPrintable(problem));
    // A copy, so the shifted clock does not reach the shared fixture that other tests use.
    StoreConfig config = fixture->config();
    config.clock = [stationAhead] { return QDateTime::currentDateTimeUtc().addSecs(stationAhead); };

    RecordDatabase direct(config, QStringLiteral("clock"));
    QVERIFY2(direct.open(), qPrintable(direct.lastError()));
    const std::optional<qint64> skew = direct.clockSkewSeconds();
    QVERIFY(skew);
    // The skew is server time minus station time, so a station 300 s ahead gives about -300 and
    // the sum is near zero. This relies on the server's clock agreeing with the test machine's.
    // Two seconds are left for rounding and the round trip.
    QVERIFY2(qAbs(*skew + stationAhead) <= 2, qPrintable(QString::number(*skew)));

    RecordStore station(config);
    // Attached before the event loop first runs in the wait below, since the signal may already
    // arrive there.
    QSignalSpy skewed(&station, &RecordStore::clockSkewed);
    QTRY_VERIFY_WITH_TIMEOUT(station.isReady(), 10000);
    // Compared right after connecting, before any later work on the store's thread.
    QFuture<int> after = station.run<int>([](RecordDatabase &) { return 1; }, 0);
    // The empty job runs after the comparison on the store's thread, so once it has finished the
    // skew has been judged. Without it, a count of 0 could just mean too early.
    after.waitForFinished();
    // Delivers a signal still queued for this thread, which waiting on the future does not do.
    QCoreApplication::processEvents();
    // Reported once for the connection, and not at all within the limit.
    QCOMPARE(skewed.count(), reported ? 1 : 0);
    if (reported) {
        const qint64 seconds = skewed.at(0).at(0).toLongLong();
        QVERIFY(qAbs(seconds + stationAhead) <= 2);
        QCOMPARE(clockSkewText(300), QStringLiteral("本机时钟与数据库服务器相差300秒，请校准时间."));
        // The text shows the size of the gap without its direction, so both signs read the same.
        QCOMPARE(clockSkewText(-300), clockSkewText(300));
    }

    // SQLite has the station's clock only.
    TestStore file(kSqlite);
    std::unique_ptr<RecordDatabase> sqlite = file.open();
    QVERIFY2(sqlite, qPrintable(file.problem()));
    // An empty optional, which differs from a measured skew of 0.
    QVERIFY(!sqlite->clockSkewSeconds());
}

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
