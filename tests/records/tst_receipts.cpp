// A counter's receipts of what a shared store committed for it: what a fail-over or an older dump
// lost is written back by entry key, once, at start and after a reconnect, and only to the store
// the receipts name.

#include "dedicatedserver.h"
#include "receiptbook.h"
#include "recordstore.h"
#include "storefixture.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// An upper limit only: the waits end as soon as their condition is met.
constexpr int kWaitMs = 60000;

// What the store holds of one entry key, as one line.
QString holding(const StoreConfig &config, const QString &key)
{
    // Reads over a connection of its own, so the answer is what the database has committed and not
    // what the tested connection believes.
    RawConnection raw(config);
    QStringList parts;
    for (const char *table : {"Record", "Resolution", "EntryTrace"}) {
        // One text per table, the number of rows and the highest "recovered" flag: "1 0" is a row
        // written normally, "1 1" a row written back from a receipt, "0 0" no row. max() over no
        // rows is null, which coalesce turns into 0.
        const QVariantList row = raw.column(
            QStringLiteral(
                R"(select cast(count(*) as text) || ' ' || cast(coalesce(max("recovered"), 0) as text) )"
                R"(from "%1" where "entryKey" = ?)")
                .arg(QLatin1String(table)),
            {key});
        parts << QStringLiteral("%1 %2").arg(QLatin1String(table), row.value(0).toString());
    }
    // A closed entry has no row here and shows as "-"; one that is still pending shows its state.
    const QVariantList state =
        raw.column(QStringLiteral(R"(select "state" from "PendingWrite" where "entryKey" = ?)"), {key});
    parts << QStringLiteral("PendingWrite %1")
                 .arg(state.isEmpty() ? QStringLiteral("-") : state.first().toString());
    return parts.join(QStringLiteral(", "));
}

// Leaves out ok and entries, which the tests compare on their own where they matter. The fixed
// wording lets a whole check be compared as one string.
QString counts(const ReceiptCheck &check)
{
    return QStringLiteral("records %1, traces %2, resolutions %3, closed %4, reopened %5, failed %6")
        .arg(check.records)
        .arg(check.traces)
        .arg(check.resolutions)
        .arg(check.closed)
        .arg(check.reopened)
        .arg(check.failed);
}

// One journal entry through the store as a counter takes it: "recorded", "traced", "open" or
// "resolved" (unresolved, then recorded by root, as the supervisor). The entry's key, or empty on a failure.
QString operate(RecordDatabase &db, const QString &operation, const QString &serial)
{
    const OperationRecord record = cardRecord(serial + QStringLiteral(" - wallet recharge"));
    const JournalEntry entry = journalEntry(record);
    qint64 id = -1;
    if (db.openEntry(entry, &id) != RecordDatabase::OpenEntryResult::Opened)
        return QString();
    // The store assigns the id when it opens the entry; the closing calls below take the entry
    // with that id filled in.
    const JournalEntry held = withId(entry, id);
    // "open" matches none of the branches and ends here, with the entry still pending.
    bool done = true;
    if (operation == QLatin1String("recorded"))
        done = db.recordAndClose(held, record) == RecordDatabase::CloseResult::Closed;
    else if (operation == QLatin1String("traced"))
        done = db.closeWithoutRecord(held, RecordDatabase::Trace::Dropped) ==
               RecordDatabase::CloseResult::Closed;
    else if (operation == QLatin1String("resolved"))
        done = db.markUnresolved(id, QStringLiteral("mixed")) && superviseAsRoot(db) &&
               db.resolveEntry(id, RecordDatabase::Resolution::Recorded, QStringLiteral("checked"),
                               QStringLiteral("root"), 1736064400) == RecordDatabase::ResolveResult::Resolved;
    return done ? entry.key : QString();
}

// Takes rows of key away as the owner with the guards off, as a promotion that lost commits or a
// restore of an older dump leaves the store. loss: "row", "trace", "resolution", "open entry", or
// "close" (the row goes and the entry is back open, as before its close).
bool inflict(const StoreConfig &owner, const QString &loss, const QString &key, const JournalEntry &entry)
{
    RawConnection raw(owner);
    // The trigger keeps rows from being deleted, so it is off for just this one delete. A failed
    // step ends the chain with the trigger still off; the rollback at the end of inflict() then
    // restores it.
    const auto without = [&raw, &key](const char *table, const char *trigger) {
        const QString name = QLatin1String(table);
        return raw.exec(QStringLiteral(R"(alter table "%1" disable trigger "%2")")
                            .arg(name, QLatin1String(trigger))) &&
               raw.exec(QStringLiteral(R"(delete from "%1" where "entryKey" = ?)").arg(name), {key}) &&
               raw.exec(QStringLiteral(R"(alter table "%1" enable trigger "%2")")
                            .arg(name, QLatin1String(trigger)));
    };
    // PostgreSQL runs ALTER TABLE inside transactions, so the switched triggers and the deleted
    // rows are committed or rolled back together.
    if (!raw.exec(QStringLiteral("begin")))
        return false;
    // A loss name that matches no branch stays false, so a misspelt one is rolled back and
    // reported as a failure.
    bool done = false;
    if (loss == QLatin1String("row"))
        done = without("Record", "RecordKeepsRows");
    else if (loss == QLatin1String("trace"))
        done = without("EntryTrace", "EntryTraceKeepsRows");
    else if (loss == QLatin1String("resolution"))
        done = without("Resolution", "ResolutionKeepsRows") && without("Record", "RecordKeepsRows");
    else if (loss == QLatin1String("open entry"))
        done = raw.exec(QStringLiteral(R"(delete from "PendingWrite" where "entryKey" = ?)"), {key});
    else if (loss == QLatin1String("close"))
        done = without("Record", "RecordKeepsRows") &&
               raw.exec(QStringLiteral(
                            R"(insert into "PendingWrite"("phyId","optType","pararm","started","state",)"
                            R"("before","after","station","entryKey") values(?,?,?,?,'open',?,?,?,?))"),
                        {entry.record.phyId, int(entry.record.optType), entry.record.pararm,
                         entry.started.toString(Qt::ISODateWithMs), entry.before, entry.after,
                         QStringLiteral("counter-1"), key});
    // The transaction is ended in either case; success needs both the steps and the commit to have
    // worked.
    return raw.exec(done ? QStringLiteral("commit") : QStringLiteral("rollback")) && done;
}

// A counter's store connection with its receipts, as the store thread holds them.
struct Counter
{
    // The running number gives each Counter a connection name of its own, so two of them can exist
    // in one process. Without a clock argument the book gets an empty function.
    explicit Counter(const StoreConfig &config, const QString &receiptsFile,
                     std::function<QDateTime()> clock = {})
        : book(receiptsFile, std::move(clock)),
          db(config, QStringLiteral("counter-%1").arg(RawConnection::counter().fetchAndAddRelaxed(1)))
    {
        // The database keeps only a pointer to the book. Members are destroyed in reverse order,
        // so the declaration order, book before db, keeps the book alive for as long as the
        // connection.
        db.setReceiptBook(&book);
    }
    bool open() { return db.open(); }

    ReceiptBook book;
    RecordDatabase db;
};

// Runs a RecordStore until its first check of the receipts has been reported.
ReceiptCheck checkAtStart(const StoreConfig &config, bool *ok)
{
    RecordStore store(config);
    // wait() only notices a signal that arrives while it is waiting, so the list is also looked at
    // for one that came before.
    QSignalSpy checked(&store, &RecordStore::receiptsChecked);
    *ok = checked.wait(kWaitMs) || !checked.isEmpty();
    // The spy keeps arguments as QVariant; reading the check back out needs the type registered in
    // initTestCase.
    return *ok ? checked.first().first().value<ReceiptCheck>() : ReceiptCheck();
}

// pg_dump and pg_restore of the test server's version, as the owner; false with the output.
bool ownerTool(const StoreConfig &owner, const QString &tool, const QStringList &arguments, QString *output)
{
    // pg_dump refuses a server newer than itself, so the folder can be set through the environment
    // to fit the server in use.
    const QString bindir =
        qEnvironmentVariable("STATION_PG_BINDIR", QStringLiteral("/usr/lib/postgresql/15/bin"));
    QFile passwordFile(owner.passwordFile);
    if (!passwordFile.open(QIODevice::ReadOnly))
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The tools take the password from PGPASSWORD, so they do not stop to ask for it. Only the
    // first line of the file counts, without its line end.
    environment.insert(QStringLiteral("PGPASSWORD"), QString::fromUtf8(passwordFile.readLine().trimmed()));
    QProcess process;
    process.setProcessEnvironment(environment);
    // The connection options come first and the caller's own arguments last. With -d, pg_restore
    // writes straight into the database instead of printing a script.
    process.start(QDir(bindir).filePath(tool),
                  QStringList{QStringLiteral("-h"), owner.host, QStringLiteral("-p"),
                              QString::number(owner.port), QStringLiteral("-U"), owner.user,
                              QStringLiteral("-d"), owner.database} +
                      arguments);
    const bool finished = process.waitForFinished(kWaitMs);
    *output = QString::fromUtf8(process.readAllStandardError());
    // The exit code only means something after a normal exit, so a timeout and a crash are ruled
    // out first.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestReceipts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lossIsWrittenBackOnceAtStart_data();
    void lossIsWrittenBackOnceAtStart();
    void lossesAreWrittenBackAfterReconnect();
    void olderDumpIsMadeWhole();
    void reopenedEntryIsClosedByItsKey();
    void anotherStoreGetsNothing();
    void receiptThatCannotBeWrittenIsSaid();
    void receiptsLastThirtyDays();

private:
    // Shared by all the tests, each of which uses file names of its own in it, so that no test
    // starts with the receipts of another.
    QTemporaryDir dir;
};

void TestReceipts::initTestCase()
{
    // The signal's argument can only be queued between threads and stored by QSignalSpy once its
    // type is registered under this name.
    qRegisterMetaType<ReceiptCheck>("ReceiptCheck");
    QVERIFY(dir.isValid());
}

void TestReceipts::lossIsWrittenBackOnceAtStart_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QString>("before");  // what the store holds of the key after the loss
    QTest::addColumn<QString>("after");   // ... after the check at start
    QTest::addColumn<QString>("written"); // what the check did

    // The second number tells the two apart afterwards: a row written back carries the flag 1, the
    // original had 0.
    QTest::newRow("row lost") << "recorded"
                              << "row"
                              << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                              << "Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                              << "records 1, traces 0, resolutions 0, closed 0, reopened 0, failed 0";
    QTest::newRow("trace lost") << "traced"
                                << "trace"
                                << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                << "Record 0 0, Resolution 0 0, EntryTrace 1 1, PendingWrite -"
                                << "records 0, traces 1, resolutions 0, closed 0, reopened 0, failed 0";
    // A resolution is root's: never taken from a counter's receipt. The row it recorded comes back
    // recovered, for root to see and decide again; the entry is not opened again.
    QTest::newRow("resolution lost") << "resolved"
                                     << "resolution"
                                     << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                     << "Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                     << "records 1, traces 0, resolutions 0, closed 0, reopened 0, failed 0";
    QTest::newRow("open entry lost") << "open"
                                     << "open entry"
                                     << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                     << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite open"
                                     << "records 0, traces 0, resolutions 0, closed 0, reopened 1, failed 0";
    // One entry counts twice here: its record is written back and its pending entry is closed.
    QTest::newRow("open came back without its close")
        << "recorded"
        << "close"
        << "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite open"
        << "Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
        << "records 1, traces 0, resolutions 0, closed 1, reopened 0, failed 0";
    // The flag stays 0, which shows that the check leaves a row that is present alone instead of
    // writing it over.
    QTest::newRow("nothing lost") << "recorded"
                                  << "nothing"
                                  << "Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                  << "Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"
                                  << "records 0, traces 0, resolutions 0, closed 0, reopened 0, failed 0";
}

void TestReceipts::lossIsWrittenBackOnceAtStart()
{
    QFETCH(QString, operation);
    QFETCH(QString, loss);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, written);

    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    StoreConfig config = fixture.config();
    // Each data row has a receipts file named after its tag, so the entries counted below are only
    // its own.
    config.receiptsFile = dir.filePath(QStringLiteral("%1.db").arg(QTest::currentDataTag()));
    QString key;
    JournalEntry entry;
    {
        // The block ends this counter before the loss is inflicted, so its connection is closed
        // and the check at start is left to a new store.
        Counter counter(config, config.receiptsFile);
        QVERIFY2(counter.open(), qPrintable(counter.db.lastError()));
        // Receipts are looked up by the store's identity, so an empty one would make them
        // impossible to assign.
        QVERIFY(!counter.db.storeIdentity().isEmpty());
        key = operate(counter.db, operation, QStringLiteral("0A0B0C01"));
        QVERIFY2(!key.isEmpty(), qPrintable(counter.db.lastError()));
        bool ok = false;
        const QList<RecordDatabase::KeptEntry> kept = counter.book.recent(counter.db.storeIdentity(), &ok);
        QVERIFY(ok);
        // Read before the second entry is made, so the single receipt is the one of key. Its
        // opened part is what inflict() needs to put the entry back.
        QCOMPARE(kept.size(), 1);
        entry = *kept.first().opened;
        // Another entry, untouched, is left as it is.
        QVERIFY(!operate(counter.db, QStringLiteral("recorded"), QStringLiteral("0A0B0C02")).isEmpty());
    }
    if (loss != QLatin1String("nothing"))
        QVERIFY(inflict(fixture.ownerConfig(), loss, key, entry));
    QCOMPARE(holding(config, key), before);

    bool ok = false;
    const ReceiptCheck first = checkAtStart(config, &ok);
    QVERIFY(ok);
    QVERIFY(first.ok);
    // Both entries are looked at, the lost one and the untouched one. This counts entries and not
    // receipts, of which a closed entry has two.
    QCOMPARE(first.entries, 2);
    QCOMPARE(counts(first), written);
    QCOMPARE(holding(config, key), after);

    // The next start finds the store whole: nothing is written twice.
    const ReceiptCheck second = checkAtStart(config, &ok);
    QVERIFY(ok);
    QCOMPARE(counts(second),
             QStringLiteral("records 0, traces 0, resolutions 0, closed 0, reopened 0, failed 0"));
    QCOMPARE(holding(config, key), after);
    RawConnection raw(config);
    // The untouched entry always adds one record, so the total is 2 where the lost entry has a row
    // afterwards and 1 where it has none. A row written twice would give 3.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Record")")).value(0).toInt(),
             after.startsWith(QLatin1String("Record 1")) ? 2 : 1);

    // Root's audit lists what came back, and no resolution of it.
    std::unique_ptr<RecordDatabase> root = fixture.openAsSupervisor();
    QVERIFY2(root, qPrintable(fixture.problem()));
    QStringList audited;
    // The audit covers the whole store, so it is narrowed to the entry under test.
    for (const RecordDatabase::AuditItem &item : root->audit(&ok)) {
        if (item.entryKey == key)
            audited << item.item + QLatin1Char(' ') + item.kind;
    }
    QVERIFY(ok);
    // The expected lines follow from the state after the check. At most one of the three applies
    // to a data row, and "nothing lost" expects an empty list.
    QStringList recovered;
    if (after.startsWith(QLatin1String("Record 1 1")))
        recovered << QStringLiteral("record recovered");
    if (after.contains(QLatin1String("EntryTrace 1 1")))
        recovered << QStringLiteral("trace dropped, recovered");
    if (after.endsWith(QLatin1String("open")))
        recovered << QStringLiteral("entry reopened");
    QCOMPARE(audited, recovered);
}

// The server restarts under a running station (a fail-over looks the same to it): what the store
// lost meanwhile is back once the station has connected again.
void TestReceipts::lossesAreWrittenBackAfterReconnect()
{
    // A server of its own, since the test stops it. It is declared before the fixture and so
    // outlives the store created on it.
    DedicatedServer server;
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    TestStore fixture(kPostgres, server.testServer());
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    StoreConfig config = fixture.config();
    config.receiptsFile = dir.filePath(QStringLiteral("reconnect.db"));

    RecordStore store(config);
    QSignalSpy checked(&store, &RecordStore::receiptsChecked);
    // The check at start has to be over before any entry is made, so that the second signal
    // belongs to the reconnect.
    QVERIFY(checked.wait(kWaitMs));
    struct Loss
    {
        const char *operation;
        const char *loss;
        const char *after;
        QString key;
        JournalEntry entry;
    };
    // Key and entry start empty and are filled in once each operation has run. Together the four
    // cases cover a lost row, a lost trace, a lost open entry and a lost close.
    QList<Loss> losses = {
        {"recorded", "row", "Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -", {}, {}},
        {"traced", "trace", "Record 0 0, Resolution 0 0, EntryTrace 1 1, PendingWrite -", {}, {}},
        {"open", "open entry", "Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite open", {}, {}},
        {"recorded", "close", "Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -", {}, {}},
    };
    // The lambda works on the store's own RecordDatabase; result() blocks until its value is
    // there.
    const QString identity =
        store.run<QString>([](RecordDatabase &db) { return db.storeIdentity(); }, QString()).result();
    // A second book on the same file, used only to read what the running store has written to it.
    ReceiptBook reader(config.receiptsFile);
    int serial = 0x0A0B0C10;
    for (Loss &loss : losses) {
        // Leading zeros are lost in the conversion: 0x0A0B0C10 becomes "A0B0C10" and is padded
        // back to "0A0B0C10".
        const QString card = QString::number(serial++, 16).toUpper().rightJustified(8, QLatin1Char('0'));
        const QString operation = QString::fromLatin1(loss.operation);
        loss.key =
            store
                .run<QString>([operation, card](RecordDatabase &db) { return operate(db, operation, card); },
                              QString())
                .result();
        QVERIFY(!loss.key.isEmpty());
        // The entry as the receipts hold it, for a loss that puts it back open.
        bool ok = false;
        // The book returns all entries made so far, so the right one is picked by its key.
        for (const RecordDatabase::KeptEntry &kept : reader.recent(identity, &ok)) {
            if (kept.key == loss.key)
                loss.entry = *kept.opened;
        }
        QVERIFY(ok);
        // Fails if the book held no receipt for the key, before an unfilled entry can reach
        // inflict().
        QCOMPARE(loss.entry.key, loss.key);
    }
    // The station is still connected and notices nothing: it is the reconnect that brings the next
    // check.
    for (const Loss &loss : losses)
        QVERIFY(inflict(fixture.ownerConfig(), QString::fromLatin1(loss.loss), loss.key, loss.entry));

    QVERIFY(server.halt());
    QVERIFY(server.resume());
    QTRY_VERIFY_WITH_TIMEOUT(checked.size() >= 2, kWaitMs);
    // The second report is the first one after the restart, also if further checks have followed
    // by now.
    const ReceiptCheck again = checked.at(1).first().value<ReceiptCheck>();
    // The sum over the four losses: the lost row and the lost close each bring back a record, and
    // the lost close also closes its entry.
    QCOMPARE(counts(again),
             QStringLiteral("records 2, traces 1, resolutions 0, closed 1, reopened 1, failed 0"));
    for (const Loss &loss : losses)
        QCOMPARE(holding(config, loss.key), QString::fromLatin1(loss.after));
}

// Last night's dump put back: the entry closed since comes back open without its row, the rows and
// entries since are gone. The receipts close the one, write the others back and open the last.
void TestReceipts::olderDumpIsMadeWhole()
{
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    const QString dump = dir.filePath(QStringLiteral("store.dump"));
    QString output;
    QString identity;
    QString before;   // recorded before the dump
    QString closed;   // open at the dump, recorded after it
    QString recorded; // opened and recorded after the dump
    QString open;     // opened after the dump, still open
    {
        Counter counter(fixture.config(), dir.filePath(QStringLiteral("dump.db")));
        QVERIFY(counter.open());
        identity = counter.db.storeIdentity();
        before = operate(counter.db, QStringLiteral("recorded"), QStringLiteral("0A0B0C01"));
        const OperationRecord record = cardRecord(QStringLiteral("0A0B0C02 - wallet recharge"));
        const JournalEntry entry = journalEntry(record);
        qint64 id = -1;
        // Opened by hand and not through operate(), because the dump has to fall between the
        // opening and the close.
        QCOMPARE(counter.db.openEntry(entry, &id), RecordDatabase::OpenEntryResult::Opened);
        closed = entry.key;
        // The dump holds one finished record and one open entry. -Fc writes the archive format
        // that pg_restore reads.
        QVERIFY2(ownerTool(fixture.ownerConfig(), QStringLiteral("pg_dump"),
                           {QStringLiteral("-Fc"), QStringLiteral("-f"), dump}, &output),
                 qPrintable(output));
        // From here on the store moves ahead of the dump, while the receipts file, which lies
        // outside the database, keeps all of it.
        QCOMPARE(counter.db.recordAndClose(withId(entry, id), record), RecordDatabase::CloseResult::Closed);
        recorded = operate(counter.db, QStringLiteral("recorded"), QStringLiteral("0A0B0C03"));
        open = operate(counter.db, QStringLiteral("open"), QStringLiteral("0A0B0C04"));
        QVERIFY(!before.isEmpty() && !recorded.isEmpty() && !open.isEmpty());
    }
    // --clean drops the present objects before they are created again, so what came after the dump
    // is gone; --if-exists avoids errors for objects that are not there.
    QVERIFY2(ownerTool(fixture.ownerConfig(), QStringLiteral("pg_restore"),
                       {QStringLiteral("--clean"), QStringLiteral("--if-exists"), dump}, &output),
             qPrintable(output));
    QCOMPARE(holding(fixture.config(), closed),
             QStringLiteral("Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite open"));

    // The same receipts file as before the restore: it is the only place that still knows the
    // later work.
    Counter counter(fixture.config(), dir.filePath(QStringLiteral("dump.db")));
    QVERIFY(counter.open());
    // The dump is the same store.
    QCOMPARE(counter.db.storeIdentity(), identity);
    // Opening a Counter does not check the receipts by itself, as RecordStore does at start, so
    // the test calls for it.
    const ReceiptCheck check = counter.book.check(counter.db);
    // The two records are those of closed and recorded, the closed entry is the one the dump
    // brought back open, and the reopened one is open.
    QCOMPARE(counts(check),
             QStringLiteral("records 2, traces 0, resolutions 0, closed 1, reopened 1, failed 0"));
    // This record was part of the dump, so it keeps its flag 0 and is not written again.
    QCOMPARE(holding(fixture.config(), before),
             QStringLiteral("Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
    QCOMPARE(holding(fixture.config(), closed),
             QStringLiteral("Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
    QCOMPARE(holding(fixture.config(), recorded),
             QStringLiteral("Record 1 1, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
    QCOMPARE(holding(fixture.config(), open),
             QStringLiteral("Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite open"));
}

// A write still running when the store lost its entry: the check opens it again under a new id,
// and the write's close finds it by its key, so the row is written once and the entry leaves.
void TestReceipts::reopenedEntryIsClosedByItsKey()
{
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    Counter counter(fixture.config(), dir.filePath(QStringLiteral("running.db")));
    QVERIFY(counter.open());
    const OperationRecord record = cardRecord(QStringLiteral("0A0B0C01 - wallet recharge"));
    const JournalEntry entry = journalEntry(record);
    qint64 id = -1;
    QCOMPARE(counter.db.openEntry(entry, &id), RecordDatabase::OpenEntryResult::Opened);
    // The pending row disappears while the test still holds its id, as a write under way would.
    QVERIFY(inflict(fixture.ownerConfig(), QStringLiteral("open entry"), entry.key, entry));

    QCOMPARE(counts(counter.book.check(counter.db)),
             QStringLiteral("records 0, traces 0, resolutions 0, closed 0, reopened 1, failed 0"));
    RawConnection raw(fixture.config());
    // With a different id in the store, the close below can only find the entry by its key.
    QVERIFY(raw.column(QStringLiteral(R"(select "id" from "PendingWrite")")).value(0).toLongLong() != id);
    QCOMPARE(counter.db.recordAndClose(withId(entry, id), record), RecordDatabase::CloseResult::Closed);
    // The flag is 0 because the record was written by the normal close and not from a receipt.
    QCOMPARE(holding(fixture.config(), entry.key),
             QStringLiteral("Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
    // A further check has nothing left to do: the close has its own receipt, so the entry is not
    // opened once more.
    QCOMPARE(counts(counter.book.check(counter.db)),
             QStringLiteral("records 0, traces 0, resolutions 0, closed 0, reopened 0, failed 0"));
}

void TestReceipts::anotherStoreGetsNothing()
{
    TestStore first(kPostgres);
    QVERIFY2(first.isReady(), qPrintable(first.problem()));
    TestStore other(kPostgres);
    QVERIFY2(other.isReady(), qPrintable(other.problem()));
    const QString file = dir.filePath(QStringLiteral("another.db"));
    QString key;
    {
        // Leaves receipts of a recorded and of an open entry in the file, both under the identity
        // of the first store.
        Counter counter(first.config(), file);
        QVERIFY(counter.open());
        key = operate(counter.db, QStringLiteral("recorded"), QStringLiteral("0A0B0C01"));
        QVERIFY(!key.isEmpty());
        QVERIFY(!operate(counter.db, QStringLiteral("open"), QStringLiteral("0A0B0C02")).isEmpty());
    }
    // The same file, now with a connection to the other store.
    Counter counter(other.config(), file);
    QVERIFY(counter.open());
    std::unique_ptr<RecordDatabase> firstDb = first.open();
    QVERIFY(firstDb);
    QVERIFY(counter.db.storeIdentity() != firstDb->storeIdentity());
    const ReceiptCheck check = counter.book.check(counter.db);
    // Receipts of another store are no error: the check succeeds and counts no entries.
    QVERIFY(check.ok);
    QCOMPARE(check.entries, 0);
    RawConnection raw(other.config());
    // Neither the record nor the open entry may have crossed over, so all four tables have to be
    // empty.
    for (const char *table : {"Record", "PendingWrite", "EntryTrace", "Resolution"})
        QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "%1")").arg(QLatin1String(table)))
                     .value(0)
                     .toInt(),
                 0);
    QCOMPARE(holding(first.config(), key),
             QStringLiteral("Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
}

// The receipts file cannot be written (its folder is a file): the operator is told, and the store's
// rows stand.
void TestReceipts::receiptThatCannotBeWrittenIsSaid()
{
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    // Opening it for writing has already created the file. With a plain file at this path, no
    // folder can be made there to hold receipts.db.
    blocker.close();
    StoreConfig config = fixture.config();
    config.receiptsFile = dir.filePath(QStringLiteral("not-a-folder/receipts.db"));
    RecordStore store(config);
    QSignalSpy failed(&store, &RecordStore::receiptFailed);
    // The store becomes ready without its receipts: the missing file does not keep the station
    // from working.
    QTRY_VERIFY_WITH_TIMEOUT(store.isReady(), kWaitMs);

    const OperationRecord record = cardRecord(QStringLiteral("0A0B0C01 - wallet recharge"));
    const JournalEntry entry = journalEntry(record);
    const OpenEntryReply opened = store.openEntry(entry).result();
    QCOMPARE(opened.result, RecordDatabase::OpenEntryResult::Opened);
    QCOMPARE(store.recordAndClose(withId(entry, opened.id), record).result(),
             RecordDatabase::CloseResult::Closed);
    // One failure for the receipt of the opening and one for that of the close; each write is
    // reported by itself.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, kWaitMs);
    QCOMPARE(ReceiptBook::failedText(), QStringLiteral("本机操作回执无法保存，请联系管理员."));
    // The record was committed normally and the entry has left, so a failed receipt does not undo
    // or hold up the write to the store.
    QCOMPARE(holding(config, entry.key),
             QStringLiteral("Record 1 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
}

// Kept 30 days by the station's clock: older receipts are removed and never written back.
void TestReceipts::receiptsLastThirtyDays()
{
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    // The clock captures now by reference, so assigning to now moves the book's time. For that,
    // now is declared before the counter and outlives it.
    const auto clock = [&now] { return now; };
    Counter counter(fixture.config(), dir.filePath(QStringLiteral("days.db")), clock);
    QVERIFY(counter.open());
    const QString key = operate(counter.db, QStringLiteral("recorded"), QStringLiteral("0A0B0C01"));
    QVERIFY(!key.isEmpty());
    // An empty entry is enough, since only the "close" loss reads its fields. With the row gone, a
    // receipt that was still kept would bring it back.
    QVERIFY(inflict(fixture.ownerConfig(), QStringLiteral("row"), key, JournalEntry()));

    struct Day
    {
        int days;
        int kept;
        int removed; // receipts: the entry's open and its close
    };
    // One day on either side of the limit: after 29 days the entry is still listed and nothing is
    // removed; after 31 days it is no longer listed and both its receipts go.
    for (const Day day : {Day{29, 1, 0}, Day{31, 0, 2}}) {
        now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).addDays(day.days);
        bool ok = false;
        // Asked before prune(), so it shows that recent() leaves out receipts past the limit even
        // while they are still in the file.
        QCOMPARE(counter.book.recent(counter.db.storeIdentity(), &ok).size(), day.kept);
        QCOMPARE(counter.book.prune(), day.removed);
    }
    // The time is still 31 days on and the receipts are gone, so the lost record stays lost.
    const ReceiptCheck check = counter.book.check(counter.db);
    QCOMPARE(check.entries, 0);
    QCOMPARE(holding(fixture.config(), key),
             QStringLiteral("Record 0 0, Resolution 0 0, EntryTrace 0 0, PendingWrite -"));
}

QTEST_GUILESS_MAIN(TestReceipts)
#include "tst_receipts.moc"
