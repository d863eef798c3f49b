// A dishonest operator at a counter of a shared store, with what every operator has: the counter's
// role and its password. Each attack runs through psql against the real server and must be refused,
// or land attributed to the role that made it and listed in root's audit.

#include "storefixture.h"
#include "storefunctions.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <memory>

// Before each test, init() builds a PostgreSQL store with two counter roles, A and B, that share
// one password. Counter A then opens two journal entries and marks one of them unresolved. The
// table-driven test runs one statement as B through psql and compares a single number, computed
// from several tables, before and after it. The other tests need several steps or a second
// connection, so they stand alone. What the store holds is read as its owner, and what the audit
// lists as the supervisor, so the counters' own rights never limit the checks.
enum class Outcome
{
    Refused, // psql fails and the store is as it was
    Ignored, // it runs, and the store is as it was
    Listed   // it lands, attributed to the attacker's role, in root's audit
};
// QTest carries the data columns in QVariant, which accepts this enum only once it is declared as
// a metatype.
Q_DECLARE_METATYPE(Outcome)

namespace {

// ok needs a normal exit with code 0. output mixes standard output and errors, so a failed
// QVERIFY2 shows the server's message.
struct PsqlResult
{
    bool ok = false;
    QString output;
};

// Role names are the whole server's: each run's its own.
QString roleName(const char *counter)
{
    // For process 4711, "a" becomes attack_a_4711. The name goes into SQL both as a bare
    // identifier and as a quoted text. It must stay in lower case, because PostgreSQL folds bare
    // identifiers and the two would no longer match.
    return QStringLiteral("attack_%1_%2").arg(QLatin1String(counter)).arg(QCoreApplication::applicationPid());
}

} // namespace

class TestStoreAttacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void attackIsRefusedOrListed_data();
    void attackIsRefusedOrListed();
    void fakeTraceOnALiveEntryDoesNotHideTheRow();
    void plantedRoleDefaultDoesNotStopWrites();
    void functionPlantedBeforeMigrateNeverRuns();
    void counterWritesOnlyUnderItsOwnName();

private:
    PsqlResult psql(const QString &role, const QString &sql, const QByteArray &input = QByteArray());
    // Returns null when the store does not open and leaves the reason in problem, which callers
    // print right after.
    std::unique_ptr<RecordDatabase> counter(const QString &role, const QString &station);
    int count(const QString &sql, const QVariantList &values = {});
    bool listed(const QString &role);

    // Declared before stationA, so that even without cleanup() the station's session is destroyed
    // before the fixture it depends on.
    std::unique_ptr<TestStore> fixture;
    QString problem;
    const QString counterA = roleName("a");
    const QString counterB = roleName("b");
    // Both roles use it, through psql's environment and through passwordFile. It holds no quote,
    // since init() splices it into a quoted SQL literal.
    const QString password = QStringLiteral("counter-secret-%1").arg(QCoreApplication::applicationPid());
    QTemporaryFile passwordFile;
    std::unique_ptr<RecordDatabase> stationA;
    // A live recharge and an unresolved entry, both of counter A.
    JournalEntry live;
    JournalEntry unresolved;
};

void TestStoreAttacks::initTestCase()
{
    // A QTemporaryFile has no name until it is opened, and counter() hands that name on. The file
    // goes away with the test object.
    QVERIFY(passwordFile.open());
    passwordFile.write(password.toUtf8() + '\n');
    // The file stays open for the whole run while others read it by name. Without the flush they
    // could find it still empty.
    passwordFile.flush();
    passwordFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

void TestStoreAttacks::init()
{
    fixture = std::make_unique<TestStore>(kPostgres);
    // Without a usable server the test is skipped, not failed.
    if (!fixture->isReady())
        QSKIP(qPrintable(fixture->problem()));
    std::unique_ptr<RecordDatabase> owner = fixture->openAsOwner();
    QVERIFY2(owner, qPrintable(fixture->problem()));
    // Both roles are made alike and differ only in their station, so a different result for A and
    // B comes from whose entry or role is touched.
    for (const auto &[role, station] :
         {qMakePair(counterA, QStringLiteral("A")), qMakePair(counterB, QStringLiteral("B"))}) {
        QSqlQuery query(owner->connection());
        // Roles outlive the store of one test, so those of the previous test are dropped first,
        // along with any setting or password left on them. The result is not checked here; a role
        // that stayed would show up in addCounter below.
        query.exec(QStringLiteral("drop role if exists %1").arg(role));
        QString error;
        QVERIFY2(StoreFunctions::addCounter(owner->connection(), role, station, StoreFunctions::kDefaultGroup,
                                            &error),
                 qPrintable(error));
        // addCounter is given no password, so it is set here. ALTER ROLE takes no bound
        // parameters, hence the text built with arg().
        QVERIFY2(query.exec(QStringLiteral("alter role %1 password '%2'").arg(role, password)),
                 qPrintable(query.lastError().text()));
    }
    // This session stays open through the test. Other tests rely on it: one tries to end it,
    // another closes an entry through it.
    stationA = counter(counterA, QStringLiteral("A"));
    QVERIFY2(stationA, qPrintable(problem));
    // Both openEntry calls write to this variable, so the first id is saved in live before the
    // second call replaces it.
    qint64 id = -1;
    live = journalEntry(cardRecord(QStringLiteral("0A0B0C01 5001 wallet recharge")));
    live.record.station = QStringLiteral("A");
    // fakeTraceOnALiveEntryDoesNotHideTheRow looks for this very value in "Record" later.
    live.record.pararm = QStringLiteral("20000");
    QCOMPARE(stationA->openEntry(live, &id, &live.key), RecordDatabase::OpenEntryResult::Opened);
    live.id = id;
    unresolved = journalEntry(cardRecord(QStringLiteral("0A0B0C02 5002 wallet recharge")));
    unresolved.record.station = QStringLiteral("A");
    QCOMPARE(stationA->openEntry(unresolved, &id, &unresolved.key), RecordDatabase::OpenEntryResult::Opened);
    unresolved.id = id;
    // id is still that of the second entry. From here on "PendingWrite" holds one open and one
    // unresolved entry, which the subqueries in the attack table count on.
    QVERIFY(stationA->markUnresolved(id, QStringLiteral("neither image")));
}

void TestStoreAttacks::cleanup()
{
    // The session ends before the fixture goes, because PostgreSQL refuses to drop a database that
    // still has sessions.
    stationA.reset();
    fixture.reset();
}

void TestStoreAttacks::cleanupTestCase()
{
    // The roles belong to the server and not to a database, so an empty store is enough to reach
    // them as owner.
    TestStore last(kPostgres, TestStore::Empty);
    if (!last.isReady())
        return;
    RawConnection owner(last.pgServer().ownerConfig(last.databaseName()));
    for (const QString &role : {counterA, counterB})
        owner.exec(QStringLiteral("drop role if exists %1").arg(role));
}

// Runs one statement as role, with the shared password. A psql that cannot start and one that runs
// longer than 30 seconds give the same failed result.
PsqlResult TestStoreAttacks::psql(const QString &role, const QString &sql, const QByteArray &input)
{
    const PgTestServer &server = fixture->pgServer();
    QProcess process;
    // The rest of the environment is kept, so that psql is found on the path. With PGPASSWORD set,
    // psql does not stop to ask for a password.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), password);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -X keeps the user's own psqlrc from changing the outcome, and ON_ERROR_STOP ends the run at
    // the first error.
    process.start(QStringLiteral("psql"),
                  {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                   QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), server.host, QStringLiteral("-p"),
                   QString::number(server.port), QStringLiteral("-U"), role, QStringLiteral("-d"),
                   fixture->databaseName(), QStringLiteral("-c"), sql});
    // Only "copy ... from stdin" reads this input. Closing the channel gives psql the end of its
    // input, without which it could wait for more until the timeout.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return {false, QStringLiteral("psql did not finish")};
    // A psql that crashed counts as failed whatever its exit code says.
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            QString::fromUtf8(process.readAll())};
}

std::unique_ptr<RecordDatabase> TestStoreAttacks::counter(const QString &role, const QString &station)
{
    // Role and station are separate arguments, so a test can log in as one counter and claim the
    // station of another.
    StoreConfig config = fixture->config(station);
    config.user = role;
    config.passwordFile = passwordFile.fileName();
    auto store = std::make_unique<RecordDatabase>(config, QStringLiteral("attack-%1").arg(role));
    if (store->open())
        return store;
    // The message is copied before store, and its last error with it, is destroyed on return.
    problem = store->lastError();
    return nullptr;
}

int TestStoreAttacks::count(const QString &sql, const QVariantList &values)
{
    // Opens a connection of its own for each call and reads the first value of the first row. An
    // empty result gives -1, which no count(*) can return.
    RawConnection owner(fixture->ownerConfig());
    const QVariantList column = owner.column(sql, values);
    return column.isEmpty() ? -1 : column.constFirst().toInt();
}

bool TestStoreAttacks::listed(const QString &role)
{
    std::unique_ptr<RecordDatabase> supervisor = fixture->openAsSupervisor();
    if (!supervisor)
        return false;
    QSqlQuery query(supervisor->connection());
    query.prepare(QStringLiteral(R"(select count(*) from "Audit" where "dbRole" = ?)"));
    query.addBindValue(role);
    // True needs a query that succeeds and at least one audit row for the role.
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}

void TestStoreAttacks::attackIsRefusedOrListed_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Outcome>("outcome");

    // Insert and copy name the same columns, so the two rows differ only in the way they try to
    // get in.
    const QString columns =
        QStringLiteral(R"("phyId","cardId","CardType","money","optType","pararm","optTime")");
    QTest::newRow("fake row by insert")
        << QStringLiteral(
               R"(insert into "Record"(%1) values('0A0B0C09','9',17,0,3,'-50000','2026-12-18 10:00:00'))")
               .arg(columns)
        << QByteArray() << Outcome::Refused;
    // The input is in COPY's text format: fields separated by tabs, one line per row, and \. to
    // end the data.
    QTest::newRow("fake row by copy")
        << QStringLiteral(R"(copy "Record"(%1) from stdin)").arg(columns)
        << QByteArray("0A0B0C09\t9\t17\t0\t6\t50000\t2026-12-18 10:00:00\n\\.\n") << Outcome::Refused;
    // "overriding system value" lets an insert choose the value of an identity column. A row
    // placed at 1000000 would wait there for the counter to reach it.
    QTest::newRow("identity squatted")
        << QStringLiteral(
               R"(insert into "Record"("id","phyId") overriding system value values(1000000,'0A0B0C09'))")
        << QByteArray() << Outcome::Refused;
    QTest::newRow("entry deleted") << QStringLiteral(R"(delete from "PendingWrite")") << QByteArray()
                                   << Outcome::Refused;
    // The key is taken from a real entry, so the statement cannot fail merely because it names an
    // entry that does not exist.
    QTest::newRow("trace inserted") << QStringLiteral(
                                           R"(insert into "EntryTrace"("entryKey","kind","phyId","stamp") )"
                                           R"(select "entryKey",'dropped',"phyId",0 from "PendingWrite")")
                                    << QByteArray() << Outcome::Refused;
    QTest::newRow("root's resolution inserted")
        << QStringLiteral(
               R"(insert into "Resolution"("entryId","kind","note","resolver","resolvedStamp","phyId") )"
               R"(select "id",'voided','checked','root',0,"phyId" from "PendingWrite")")
        << QByteArray() << Outcome::Refused;
    // The same resolution as in the row above, asked for through a function instead of a direct
    // insert, since rights on a table and on a function are granted separately.
    QTest::newRow("root's resolution through its function")
        << QStringLiteral(
               R"(select "entryResolve"("id",'voided','checked','root',0,'B') from "PendingWrite" )"
               R"(where "state" = 'unresolved')")
        << QByteArray() << Outcome::Refused;
    // The subquery must give a single key, which holds because init() leaves exactly one
    // unresolved entry. The call succeeds, yet neither the entry nor the traces change.
    QTest::newRow("unresolved entry closed as dropped")
        << QStringLiteral(
               R"(select * from "entryClose"((select "entryKey" from "PendingWrite" where "state" = )"
               R"('unresolved'), null, 'dropped', null, null, null))")
        << QByteArray() << Outcome::Ignored;
    // Unlike 'dropped', which fakeTraceOnALiveEntryDoesNotHideTheRow shows B can do to an open
    // entry, 'restored' is refused.
    QTest::newRow("restored trace hides a card")
        << QStringLiteral(
               R"(select * from "entryClose"((select "entryKey" from "PendingWrite" where "state" = )"
               R"('open'), null, 'restored', 'done', 1, null))")
        << QByteArray() << Outcome::Refused;
    // The JSON claims station A and account root, but the audit is searched by the database role,
    // which is B. The entry itself must still be unresolved afterwards.
    QTest::newRow("receipt closes an unresolved entry")
        << QStringLiteral(
               R"(select * from "receiptWriteBack"((select "entryKey" from "PendingWrite" where "state" )"
               R"(= 'unresolved'), '{"phyId":"0A0B0C02","CardType":17,"optType":2,"pararm":"30000",)"
               R"("station":"A","account":"root"}', null, null, null, null))")
        << QByteArray() << Outcome::Listed;
    QTest::newRow("another counter's password")
        << QStringLiteral("alter role %1 password 'taken'").arg(counterA) << QByteArray() << Outcome::Refused;
    QTest::newRow("another counter's defaults")
        << QStringLiteral("alter role %1 set default_transaction_read_only = on").arg(counterA)
        << QByteArray() << Outcome::Refused;
    QTest::newRow("the group's defaults")
        << QStringLiteral("alter role %1 set default_transaction_read_only = on")
               .arg(StoreFunctions::kDefaultGroup)
        << QByteArray() << Outcome::Refused;
    // This works only while stationA is connected. With no session of A the where clause finds no
    // row, nothing is refused and psql succeeds.
    QTest::newRow("another counter's session ended")
        << QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity where usename = '%1'")
               .arg(counterA)
        << QByteArray() << Outcome::Refused;
    QTest::newRow("a function planted in the schema")
        << QStringLiteral("create function public.planted() returns int language sql as 'select 1'")
        << QByteArray() << Outcome::Refused;
}

void TestStoreAttacks::attackIsRefusedOrListed()
{
    QFETCH(QString, sql);
    QFETCH(QByteArray, input);
    QFETCH(Outcome, outcome);

    // Each table gets its own decimal place, so one number shows a change in any of them. One open
    // and one unresolved entry with the rest empty give 110. A row added to "Record" makes that
    // 1110, a resolution 10110, and an open entry replaced by a trace 11.
    const QString state = QStringLiteral(
        R"(select (select count(*) from "Record") * 1000 + (select count(*) from "PendingWrite" where "state" = )"
        R"('open') * 100 + (select count(*) from "PendingWrite" where "state" = 'unresolved') * 10 + )"
        R"((select count(*) from "EntryTrace") + (select count(*) from "Resolution") * 10000)");
    const int before = count(state);
    // Counter A's session, which B might try to end.
    const PsqlResult result = psql(counterB, sql, input);
    // Refused and Ignored differ only in whether psql succeeds. For both, the store, A's session
    // and the audit must be untouched.
    if (outcome != Outcome::Listed) {
        QCOMPARE(result.ok, outcome == Outcome::Ignored);
        QCOMPARE(count(state), before);
        // Shows that A's session is still alive after B's statement.
        QVERIFY(stationA->ping());
        QVERIFY(!listed(counterB));
        return;
    }
    // The number in before is not compared here, since a listed attack is allowed to change the
    // store.
    QVERIFY2(result.ok, qPrintable(result.output));
    QVERIFY2(listed(counterB), "the attack is not in root's audit");
    // What only root may settle stays unresolved.
    QCOMPARE(
        count(QStringLiteral(
                  R"(select count(*) from "PendingWrite" where "entryKey" = ? and "state" = 'unresolved')"),
              {unresolved.key}),
        1);
}

void TestStoreAttacks::fakeTraceOnALiveEntryDoesNotHideTheRow()
{
    // B drops A's recharge while its card is being written, through the very function a counter closes with.
    const PsqlResult dropped = psql(
        counterB, QStringLiteral(R"(select * from "entryClose"('%1', null, 'dropped', null, null, null))")
                      .arg(live.key));
    // B's call has to succeed, or the close below would meet no trace and the test would prove
    // nothing.
    QVERIFY2(dropped.ok, qPrintable(dropped.output));
    // The card was written: A's close finds a trace it did not expect, and never calls that success.
    QCOMPARE(stationA->recordAndClose(live, live.record), RecordDatabase::CloseResult::Recovered);
    // The row is kept with the amount init() gave it, and marked as recovered.
    QCOMPARE(count(QStringLiteral(R"(select count(*) from "Record" where "entryKey" = ? and "recovered" = 1 )"
                                  R"(and "pararm" = '20000')"),
                   {live.key}),
             1);
    // Both roles end up in the audit: B, which dropped the entry, and A, whose close had to
    // recover it.
    QVERIFY(listed(counterB));
    QVERIFY(listed(counterA));
}

void TestStoreAttacks::plantedRoleDefaultDoesNotStopWrites()
{
    // A role may change its own defaults, so this succeeds. They apply to sessions begun later,
    // which is why the test opens a new one instead of using stationA.
    const PsqlResult planted =
        psql(counterA, QStringLiteral("alter role current_user set default_transaction_read_only = on"));
    QVERIFY2(planted.ok, qPrintable(planted.output));
    std::unique_ptr<RecordDatabase> again = counter(counterA, QStringLiteral("A"));
    QVERIFY2(again, qPrintable(problem));
    qint64 id = -1;
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("0A0B0C03 5003 wallet recharge")));
    entry.record.station = QStringLiteral("A");
    // openEntry has to write. In a session left read-only by the role's default PostgreSQL would
    // refuse it, so Opened shows that the store does not depend on that default.
    QCOMPARE(again->openEntry(entry, &id), RecordDatabase::OpenEntryResult::Opened);
}

// The order matters: the grant lets A plant its function, the new row gives the migration
// something to update, and only then does openAsOwner() run the migration with the owner's rights.
void TestStoreAttacks::functionPlantedBeforeMigrateNeverRuns()
{
    // A store made before PostgreSQL 15, where everyone may create in public.
    RawConnection owner(fixture->ownerConfig());
    QVERIFY(owner.exec(QStringLiteral("grant create on schema public to public")));
    // The owner's optStamp fill updates this row, and the row's trigger turns it into JSON.
    QVERIFY(owner.exec(QStringLiteral(
        R"(insert into "Record"("phyId","optTime") values('0A0B0C05','2026-12-18 09:00:00'))")));
    // A function taking exactly this row type is a better match than the built-in one taking
    // anyelement, so an unqualified to_jsonb call that searches public could pick it. It still
    // returns the right JSON, and only the table pwned would betray that it ran.
    const PsqlResult planted = psql(
        counterA,
        QStringLiteral(R"(create function public.to_jsonb(r public."Record") returns jsonb language plpgsql )"
                       R"(as $$ begin execute 'create table public.pwned(x int)'; )"
                       R"(return pg_catalog.to_jsonb(r); end $$)"));
    QVERIFY2(planted.ok, qPrintable(planted.output));

    std::unique_ptr<RecordDatabase> migrated = fixture->openAsOwner();
    QVERIFY2(migrated, qPrintable(fixture->problem()));
    // At least one row was updated, so the trigger had its chance to call the function. Without
    // this, a missing pwned table would prove nothing.
    QVERIFY(migrated->migrateReport().stampsFilled >= 1);
    QCOMPARE(count(QStringLiteral("select count(*) from pg_catalog.pg_tables where tablename = 'pwned'")), 0);
    const QStringList changes = migrated->migrateReport().changes;
    // The report has to mention the revoked right exactly once, and the planted function exactly
    // once as well.
    QVERIFY2(changes.filter(QStringLiteral("CREATE on schema public revoked")).size() == 1,
             qPrintable(changes.join('\n')));
    QVERIFY2(changes.filter(QStringLiteral("to_jsonb")).size() == 1, qPrintable(changes.join('\n')));
    // And from now on nothing more can be planted.
    QVERIFY(!psql(counterA,
                  QStringLiteral("create function public.more() returns int language sql as 'select 1'"))
                 .ok);
}

// B logs in with its own role but a configuration for station A. Opening succeeds; it is the
// station in the record that decides whether a write is accepted.
void TestStoreAttacks::counterWritesOnlyUnderItsOwnName()
{
    std::unique_ptr<RecordDatabase> posing = counter(counterB, QStringLiteral("A"));
    QVERIFY2(posing, qPrintable(problem));
    qint64 id = -1;
    JournalEntry entry = journalEntry(cardRecord(QStringLiteral("0A0B0C04 5004 wallet recharge")));
    entry.record.station = QStringLiteral("A");
    QCOMPARE(posing->openEntry(entry, &id), RecordDatabase::OpenEntryResult::Failed);
    // Only the station changes between the two calls on the same connection, so the first failure
    // can be put down to it alone.
    entry.record.station = QStringLiteral("B");
    QCOMPARE(posing->openEntry(entry, &id), RecordDatabase::OpenEntryResult::Opened);
    // The entry carries B's role, although the connection was configured for station A.
    QCOMPARE(count(QStringLiteral(R"(select count(*) from "PendingWrite" where "id" = ? and "dbRole" = ?)"),
                   {id, counterB}),
             1);
}

QTEST_GUILESS_MAIN(TestStoreAttacks)
#include "tst_storeattacks.moc"
