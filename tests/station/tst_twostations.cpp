// Two counters on one shared PostgreSQL store, each a station process of its own with its own
// working folder and simulated reader: a write cut off at one counter is settled at the other, in
// the name of the first; both counters issue and recharge at once under faults without a row lost
// or doubled and without a card number given twice; and a server that stops and starts again
// mid-run leaves no card change without its row, while writes are refused, cards are read and the
// stations reconnect by themselves. With a primary and its streaming standby listed both, the
// primary stopped at once while both write and the standby promoted, the stations go on there, and
// what a promotion lost is written back from the counters' receipts.
//
// The shared test server of tools/pgtest.sh holds a database of each test's own; the restart runs
// on a server of its own. TWOSTATIONS_SEED replays the "random" row of the run at once, and
// TWOSTATIONS_ROUNDS sets its rounds.

#include "twostationrun.h"

#include <QTemporaryDir>
#include <QTest>

using namespace twostations;

namespace {

const QByteArray kSerial = QByteArray::fromHex("3C4D5E6F");
const QString kSerialText = QStringLiteral("3C4D5E6F");
constexpr quint64 kFixedSeed = 20260105;
constexpr int kDefaultRounds = 24;
constexpr int kCardsPerStation = 3;
constexpr int kRestartRounds = 12;
constexpr int kRoundsPerRestart = 4;
// Few: the rounds that matter are those around the cut.
constexpr int kRoundsAroundFailover = 2;
constexpr int kMostRoundsAheadOfStandby = 4;
const QString kStationA = QStringLiteral("counter-A");
const QString kStationB = QStringLiteral("counter-B");

StationSetup setupFor(const QString &station, const QString &account, const StoreConfig &store,
                      const QTemporaryDir &folder)
{
    StationSetup setup;
    setup.station = station;
    setup.account = account;
    setup.store = store;
    setup.parentFolder = folder.path();
    return setup;
}

CardImage imageOf(const QByteArray &dump)
{
    return CardImage::fromBytes(dataSectors(dump));
}

bool isFactory(const QByteArray &dump)
{
    const QByteArray sectors = dataSectors(dump);
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kTrailerBlock; ++block) {
            if (CardImage::isDataBlock(sector, block) &&
                sectors.mid(CardImage::offset(sector, block), CardImage::kBlockSize) != QByteArray(16, '\0'))
                return false;
        }
        if (sectors.mid(CardImage::offset(sector, CardImage::kTrailerBlock), 6) != QByteArray(6, '\xFF'))
            return false;
    }
    return true;
}

struct OpenEntry
{
    QString station;
    QString account;
    QString optTime;
    qint64 optStamp = 0;
    int optType = 0;
    QString state;
};

QList<OpenEntry> openEntries(const StoreConfig &store)
{
    QList<OpenEntry> entries;
    RawConnection connection(store);
    QSqlQuery query(connection.db());
    query.exec(QStringLiteral(
        R"(select "station","account","optTime","optStamp","optType","state" from "PendingWrite" order by "id")"));
    while (query.next())
        entries << OpenEntry{query.value(0).toString(), query.value(1).toString(),
                             query.value(2).toString(), query.value(3).toLongLong(),
                             query.value(4).toInt(),    query.value(5).toString()};
    return entries;
}

QList<StoredRow> rowsOf(const StoreConfig &store, int optType)
{
    bool ok = false;
    QList<StoredRow> rows;
    for (const StoredRow &row : storedRows(store, &ok, kSerialText)) {
        if (row.optType == optType)
            rows << row;
    }
    return rows;
}

} // namespace

class TestTwoStations : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void settledAtOtherStation_data();
    void settledAtOtherStation();
    void numbersProposedAtOnce();
    void bothStationsAtOnce_data();
    void bothStationsAtOnce();
    void serverStopsAndStarts();
    void restartsMidRun();
    void readDuringOutageSettledOnReconnect();
    void failover_data();
    void failover();

private:
    // Each counter with a role of its own.
    bool startStations(const StoreConfig &forA, const StoreConfig &forB);

    QTemporaryDir folder;
    std::unique_ptr<StationProcess> a;
    std::unique_ptr<StationProcess> b;
};

void TestTwoStations::init()
{
    QVERIFY(folder.isValid());
}

void TestTwoStations::cleanup()
{
    if (QTest::currentTestFailed()) {
        for (const auto *station : {a.get(), b.get()}) {
            if (station)
                qInfo().noquote() << station->diagnostics();
        }
        // The stations' whole log.txt files stay for a look.
        folder.setAutoRemove(false);
        qInfo("working folders kept in %s", qPrintable(folder.path()));
    }
    const bool aEnded = !a || a->quit();
    const bool bEnded = !b || b->quit();
    a.reset();
    b.reset();
    QVERIFY2(aEnded && bEnded, "a station process did not end cleanly");
}

bool TestTwoStations::startStations(const StoreConfig &forA, const StoreConfig &forB)
{
    a = std::make_unique<StationProcess>(setupFor(kStationA, QStringLiteral("admin"), forA, folder));
    b = std::make_unique<StationProcess>(setupFor(kStationB, QStringLiteral("guest"), forB, folder));
    QString problem;
    if (!a->start(&problem) || !b->start(&problem)) {
        qWarning().noquote() << problem;
        return false;
    }
    return a->waitForStore(QStringLiteral("ready"), StationProcess::kStartWaitMs) &&
           b->waitForStore(QStringLiteral("ready"), StationProcess::kStartWaitMs);
}

void TestTwoStations::settledAtOtherStation_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("cut");
    QTest::addColumn<QString>("settleText");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("endsAs"); // "after", "before" or "factory"

    QTest::newRow("issue, last reply lost")
        << "issue"
        << "after-write-drop 10" << settledRecordedText() << true << "after";
    QTest::newRow("issue, cut mid-chain") << "issue"
                                          << "after-write 4" << issueUndoneText() << false << "factory";
    QTest::newRow("issue, first block write lost")
        << "issue"
        << "before-write 1" << settledVoidText() << false << "factory";
    QTest::newRow("recharge, cut after the changed block")
        << "recharge"
        << "after-write 5" << settledRecordedText() << true << "after";
    QTest::newRow("recharge, first block write lost")
        << "recharge"
        << "before-write 1" << settledVoidText() << false << "before";
    QTest::newRow("cancel, cut mid-chain") << "cancel"
                                           << "after-write 4" << cancelFinishedText() << true << "factory";
}

// A write cut off at counter A leaves its entry open in the shared store; the card read at counter
// B is settled there, and the row B stores is A's operation: A's station, account and time.
void TestTwoStations::settledAtOtherStation()
{
    QFETCH(QString, op);
    QFETCH(QString, cut);
    QFETCH(QString, settleText);
    QFETCH(bool, recorded);
    QFETCH(QString, endsAs);

    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY(startStations(store.counterConfig(kStationA), store.counterConfig(kStationB)));

    QCOMPARE(a->call(QStringLiteral("sim place ") + kSerialText).left(2), QStringLiteral("ok"));
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 1"));
    if (op != QLatin1String("issue")) {
        QCOMPARE(a->call(QStringLiteral("issue wallet 50.00 100300")),
                 QStringLiteral("done ") + recordStoredText());
        QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    }
    const QByteArray before = dumpAt(*a, kSerial);

    QCOMPARE(a->call(QStringLiteral("cut ") + cut), QStringLiteral("ok"));
    const QString command = op == QLatin1String("issue")      ? QStringLiteral("issue wallet 20.00 100301")
                            : op == QLatin1String("recharge") ? QStringLiteral("recharge 1.00")
                                                              : QStringLiteral("cancel");
    QCOMPARE(a->call(command), QStringLiteral("done ") + unfinishedText());
    const quint8 optType = op == QLatin1String("issue")      ? Issue
                           : op == QLatin1String("recharge") ? Recharge
                                                             : Cancel;
    const QList<OpenEntry> entries = openEntries(store.config());
    QCOMPARE(entries.size(), 1);
    const OpenEntry entry = entries.first();
    QCOMPARE(entry.state, QStringLiteral("open"));
    QCOMPARE(entry.optType, int(optType));
    QCOMPARE(entry.station, kStationA);
    QCOMPARE(entry.account, QStringLiteral("admin"));
    QVERIFY(entry.optStamp > 0);

    // B's clock is a second on when it settles, so a row stamped by B would show.
    QTest::qWait(1100);
    const QByteArray cutCard = dumpAt(*a, kSerial);
    QVERIFY(!cutCard.isEmpty());
    QCOMPARE(b->call(QStringLiteral("put ") + QString::fromLatin1(cutCard.toHex())), QStringLiteral("ok"));
    QVERIFY(b->waitForPane(settleText, 1, kSettleWaitMs));
    const bool endsNew = endsAs == QLatin1String("factory");
    QCOMPARE(b->call(QStringLiteral("wait-read ") + kSerialText),
             endsNew ? QStringLiteral("ok 0 1") : QStringLiteral("ok 0 2"));
    for (const QString &text : settleTexts())
        QCOMPARE(b->paneCount(text), text == settleText ? 1 : 0);

    QVERIFY(openEntries(store.config()).isEmpty());
    const QList<StoredRow> rows = rowsOf(store.config(), optType);
    QCOMPARE(rows.size(), recorded ? 1 : 0);
    if (recorded) {
        const StoredRow &row = rows.last();
        QCOMPARE(row.station, kStationA);
        QCOMPARE(row.account, QStringLiteral("admin"));
        QCOMPARE(row.optTime, entry.optTime);
        QCOMPARE(row.optStamp, entry.optStamp);
    }

    const QByteArray now = dumpAt(*b, kSerial);
    if (endsAs == QLatin1String("factory")) {
        QVERIFY(isFactory(now));
    } else if (endsAs == QLatin1String("before")) {
        QCOMPARE(hexText(dataSectors(now)), hexText(dataSectors(before)));
    } else if (op == QLatin1String("issue")) {
        QCOMPARE(imageOf(now).balance(), quint32(2000));
        QCOMPARE(imageOf(now).cardNumber(), QStringLiteral("100301"));
    } else {
        QCOMPARE(imageOf(now).balance(), quint32(5100));
    }

    // The card takes B's operations now, recorded in B's name.
    const QString next =
        endsNew ? QStringLiteral("issue wallet 3.00 100302") : QStringLiteral("recharge 2.00");
    QCOMPARE(b->call(next), QStringLiteral("done ") + recordStoredText());
    bool ok = false;
    const QList<StoredRow> all = storedRows(store.config(), &ok, kSerialText);
    QVERIFY(ok);
    QCOMPARE(all.last().station, kStationB);
    QCOMPARE(all.last().account, QStringLiteral("guest"));
    QVERIFY(openEntries(store.config()).isEmpty());
}

// Both counters read a new card while the store proposes the same next number, and issue at once:
// one gets the number; the other is refused before any block goes out, reads its card again with
// the number after it, and issues that one.
void TestTwoStations::numbersProposedAtOnce()
{
    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY(startStations(store.counterConfig(kStationA), store.counterConfig(kStationB)));
    // A card issued earlier, whose number the proposals follow.
    RawConnection connection(store.ownerConfig());
    QVERIFY(connection.exec(
        QStringLiteral(R"(insert into "Record"("phyId","cardId","CardType","money","optType",)"
                       R"("pararm","optTime") values('00FFFFFF','FFF',?,100,?,'100','2026/1/5 09:30'))"),
        {int(WalletCard), int(Issue)}));

    const QByteArray serials[2] = {QByteArray::fromHex("3C4D5E80"), QByteArray::fromHex("3C4D5E81")};
    StationProcess *stations[2] = {a.get(), b.get()};
    for (int s = 0; s < 2; ++s) {
        stations[s]->call(QStringLiteral("sim place ") + hexText(serials[s]));
        QCOMPARE(stations[s]->call(QStringLiteral("wait-read ") + hexText(serials[s])),
                 QStringLiteral("ok 0 1"));
        QCOMPARE(stations[s]->call(QStringLiteral("form lineEdit_cardID")), QStringLiteral("ok 1000"));
    }
    for (StationProcess *station : stations)
        station->send(QStringLiteral("issue wallet 10.00 auto"));
    const QString replies[2] = {a->reply(), b->reply()};
    const QString stored = QStringLiteral("done ") + recordStoredText();
    const QString taken = QStringLiteral("alert ") + numberTakenText();
    QVERIFY2((replies[0] == stored && replies[1] == taken) || (replies[0] == taken && replies[1] == stored),
             qPrintable(replies[0] + QStringLiteral(" / ") + replies[1]));
    const int refused = replies[0] == taken ? 0 : 1;
    StationProcess &second = *stations[refused];
    QVERIFY(isFactory(dumpAt(second, serials[refused])));
    QCOMPARE(second.call(QStringLiteral("wait-read ") + hexText(serials[refused])), QStringLiteral("ok 0 1"));
    QVERIFY(runUntil(
        [&] { return second.call(QStringLiteral("form lineEdit_cardID")) == QLatin1String("ok 1001"); },
        kSettleWaitMs));
    QCOMPARE(second.call(QStringLiteral("issue wallet 10.00 auto")), stored);

    for (int s = 0; s < 2; ++s) {
        const QString number = s == refused ? QStringLiteral("1001") : QStringLiteral("1000");
        QCOMPARE(stations[s]->call(QStringLiteral("wait-read ") + hexText(serials[s])),
                 QStringLiteral("ok 0 2"));
        QCOMPARE(imageOf(dumpAt(*stations[s], serials[s])).cardNumber(), number);
        bool ok = false;
        const QList<StoredRow> rows = storedRows(store.config(), &ok, hexText(serials[s]));
        QVERIFY(ok);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].cardId, number);
        QCOMPARE(rows[0].station, stations[s]->name());
    }
    QVERIFY(openEntries(store.config()).isEmpty());
}

void TestTwoStations::bothStationsAtOnce_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("fixed") << kFixedSeed;
    bool given = false;
    const quint64 replay = qEnvironmentVariable("TWOSTATIONS_SEED").toULongLong(&given);
    QTest::newRow("random") << (given ? replay : QRandomGenerator::system()->generate64());
}

// Both counters issue (with the number the store proposes), recharge, deduct and cancel at the
// same time while cards are pulled, slip and get late replies; after every round the store and the
// cards agree.
void TestTwoStations::bothStationsAtOnce()
{
    QFETCH(quint64, seed);
    const int rounds = qEnvironmentVariableIsSet("TWOSTATIONS_ROUNDS")
                           ? qEnvironmentVariableIntValue("TWOSTATIONS_ROUNDS")
                           : kDefaultRounds;
    qInfo("two stations: seed %llu, %d rounds; replay with TWOSTATIONS_SEED=%llu TWOSTATIONS_ROUNDS=%d "
          "tst_twostations bothStationsAtOnce:random",
          static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(seed), rounds);

    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY(startStations(store.counterConfig(kStationA), store.counterConfig(kStationB)));

    // The harness reads and seeds the store as its owner; the stations write as counters.
    TwoStationRun run(*a, *b, store.ownerConfig(), seed);
    bool clean = run.setUp(kCardsPerStation);
    for (int i = 0; clean && i < rounds; ++i)
        clean = run.round();
    clean = clean && run.finish();
    qInfo().noquote() << run.summary();
    QVERIFY2(clean, qPrintable(run.problems.join(QLatin1Char('\n'))));
    QCOMPARE(run.tally.lost + run.tally.twice + run.tally.unrecorded + run.tally.phantom, 0);
}

// The server stops while counter A writes and comes back: A's change is on the card with its
// entry still open and is recorded once the store is back, at counter B where the card went
// meanwhile. While the server is down the status bar says so, writes are refused before any block
// goes out, and cards are read as usual.
void TestTwoStations::serverStopsAndStarts()
{
    DedicatedServer server;
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    TestStore store(kPostgres, server.testServer());
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY(startStations(store.counterConfig(kStationA), store.counterConfig(kStationB)));

    const QByteArray serialB = QByteArray::fromHex("3C4D5E70");
    const QByteArray newSerial = QByteArray::fromHex("3C4D5E71");
    a->call(QStringLiteral("sim place ") + kSerialText);
    b->call(QStringLiteral("sim place ") + hexText(serialB));
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 1"));
    QCOMPARE(b->call(QStringLiteral("wait-read ") + hexText(serialB)), QStringLiteral("ok 0 1"));
    a->send(QStringLiteral("issue wallet 50.00 A100"));
    b->send(QStringLiteral("issue wallet 50.00 B100"));
    QCOMPARE(a->reply(), QStringLiteral("done ") + recordStoredText());
    QCOMPARE(b->reply(), QStringLiteral("done ") + recordStoredText());
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    QCOMPARE(b->call(QStringLiteral("wait-read ") + hexText(serialB)), QStringLiteral("ok 0 2"));
    QCOMPARE(a->call(QStringLiteral("gaps start")), QStringLiteral("ok"));
    QCOMPARE(b->call(QStringLiteral("gaps start")), QStringLiteral("ok"));

    // A recharges slowly; the server stops once its entry is committed, while its blocks go out.
    a->call(QStringLiteral("sim latency 60 80"));
    const int started = a->paneCount(QStringLiteral("正在充值，请勿移动卡片."));
    a->send(QStringLiteral("recharge 10.00"));
    QVERIFY(a->waitForPane(QStringLiteral("正在充值，请勿移动卡片."), started + 1, kSettleWaitMs));
    QVERIFY(server.halt());
    QCOMPARE(a->reply(), QStringLiteral("done ") + recordFailedText());
    a->call(QStringLiteral("sim latency 2 8"));
    QCOMPARE(imageOf(dumpAt(*a, kSerial)).balance(), quint32(6000));

    // Down: both say so, refuse writes before any block goes out, and read cards as usual.
    for (StationProcess *station : {a.get(), b.get()}) {
        QVERIFY2(runUntil([&] { return station->statusTexts().contains(storeUnreachableStatus()); },
                          kSettleWaitMs),
                 qPrintable(station->statusTexts().join(QLatin1Char('|'))));
        QCOMPARE(station->call(QStringLiteral("status")), QStringLiteral("ok ") + storeUnreachableStatus());
        QCOMPARE(station->call(QStringLiteral("ping")), QStringLiteral("ok"));
    }
    const QByteArray cardB = dumpAt(*b, serialB);
    QCOMPARE(b->call(QStringLiteral("recharge 1.00")), QStringLiteral("alert ") + journalUnusableText());
    QCOMPARE(dumpAt(*b, serialB), cardB);
    QCOMPARE(a->call(QStringLiteral("deduct 1.00")), QStringLiteral("alert ") + journalUnusableText());
    QCOMPARE(imageOf(dumpAt(*a, kSerial)).balance(), quint32(6000));
    b->call(QStringLiteral("sim place ") + hexText(newSerial));
    QCOMPARE(b->call(QStringLiteral("wait-read ") + hexText(newSerial)), QStringLiteral("ok 0 1"));
    QCOMPARE(b->call(QStringLiteral("issue wallet 1.00 B101")),
             QStringLiteral("alert ") + journalUnusableText());
    QVERIFY(isFactory(dumpAt(*b, newSerial)));

    // A's card goes to B meanwhile: read there without the journal, and not written.
    const QByteArray cardA = dumpAt(*a, kSerial);
    a->call(QStringLiteral("take ") + kSerialText);
    QCOMPARE(b->call(QStringLiteral("put ") + QString::fromLatin1(cardA.toHex())), QStringLiteral("ok"));
    QCOMPARE(b->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    QCOMPARE(b->call(QStringLiteral("recharge 1.00")), QStringLiteral("alert ") + journalUnusableText());
    QCOMPARE(dumpAt(*b, kSerial), cardA);

    // Back: both reconnect by themselves, and B settles A's write in A's name.
    const int settled = b->paneCount(settledRecordedText());
    QVERIFY(server.resume());
    for (StationProcess *station : {a.get(), b.get()}) {
        QVERIFY(station->waitForStore(QStringLiteral("ready"), 2 * RecordStore::kMaxRetryMs));
        QVERIFY(runUntil(
            [&] { return station->statusTexts().value(station->statusTexts().size() - 1).isEmpty(); },
            kSettleWaitMs));
    }
    QVERIFY(b->waitForPane(settledRecordedText(), settled + 1, kSettleWaitMs));
    QCOMPARE(b->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    for (StationProcess *station : {a.get(), b.get()})
        qInfo("%s: longest pause of the window's event loop %s ms", qPrintable(station->name()),
              qPrintable(station->call(QStringLiteral("gaps")).section(QLatin1Char(' '), 1, 1)));

    QVERIFY(openEntries(store.config()).isEmpty());
    QList<StoredRow> recharges = rowsOf(store.config(), Recharge);
    QCOMPARE(recharges.size(), 1);
    QCOMPARE(recharges[0].station, kStationA);
    QCOMPARE(recharges[0].account, QStringLiteral("admin"));
    QCOMPARE(recharges[0].pararm, QStringLiteral("1000"));
    QCOMPARE(recharges[0].money, qint64(6000));

    // Writes go on at both.
    QCOMPARE(b->call(QStringLiteral("recharge 1.00")), QStringLiteral("done ") + recordStoredText());
    const QByteArray otherNewSerial = QByteArray::fromHex("3C4D5E72");
    a->call(QStringLiteral("sim place ") + hexText(otherNewSerial));
    QCOMPARE(a->call(QStringLiteral("wait-read ") + hexText(otherNewSerial)), QStringLiteral("ok 0 1"));
    QCOMPARE(a->call(QStringLiteral("issue wallet 1.00 A101")), QStringLiteral("done ") + recordStoredText());
    recharges = rowsOf(store.config(), Recharge);
    QCOMPARE(recharges.size(), 2);
    QCOMPARE(recharges[1].station, kStationB);
    QCOMPARE(imageOf(dumpAt(*b, kSerial)).balance(), quint32(6100));
    QVERIFY(openEntries(store.config()).isEmpty());
}

// The run of bothStationsAtOnce on a server of its own that stops while both counters write, now
// and then: what the outage left open is settled once it is back, and the store and the cards agree.
void TestTwoStations::restartsMidRun()
{
    DedicatedServer server;
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    TestStore store(kPostgres, server.testServer());
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY(startStations(store.counterConfig(kStationA), store.counterConfig(kStationB)));

    const quint64 seed = QRandomGenerator::system()->generate64();
    qInfo("two stations with restarts: seed %llu", static_cast<unsigned long long>(seed));
    // The harness reads and seeds the store as its owner; the stations write as counters.
    TwoStationRun run(*a, *b, store.ownerConfig(), seed);
    bool clean = run.setUp(kCardsPerStation);
    for (int i = 0; clean && i < kRestartRounds; ++i)
        clean = i % kRoundsPerRestart == kRoundsPerRestart - 1 ? run.outageRound(server) : run.round();
    clean = clean && run.finish();
    qInfo().noquote() << run.summary();
    QVERIFY2(clean, qPrintable(run.problems.join(QLatin1Char('\n'))));
    QCOMPARE(run.tally.lost + run.tally.twice + run.tally.unrecorded + run.tally.phantom, 0);
    QCOMPARE(run.tally.restarts, kRestartRounds / kRoundsPerRestart);
}

// A card with a cut write, read while the store is down, is read without the journal; once the
// store is back the station must read it again and settle it, whatever its reader is doing at that
// moment. A slow module keeps the station looking for the card most of the time, which widens the
// moment a fast one leaves open now and then.
void TestTwoStations::readDuringOutageSettledOnReconnect()
{
    DedicatedServer server;
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    TestStore store(kPostgres, server.testServer());
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    a = std::make_unique<StationProcess>(
        setupFor(kStationA, QStringLiteral("admin"), store.counterConfig(kStationA), folder));
    QVERIFY2(a->start(&problem), qPrintable(problem));
    QVERIFY(a->waitForStore(QStringLiteral("ready"), StationProcess::kStartWaitMs));

    a->call(QStringLiteral("sim place ") + kSerialText);
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 1"));
    QCOMPARE(a->call(QStringLiteral("issue wallet 50.00 100300")),
             QStringLiteral("done ") + recordStoredText());
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    QCOMPARE(a->call(QStringLiteral("cut after-write 5")), QStringLiteral("ok"));
    QCOMPARE(a->call(QStringLiteral("recharge 1.00")), QStringLiteral("done ") + unfinishedText());
    QCOMPARE(openEntries(store.config()).size(), 1);

    QVERIFY(server.halt());
    QVERIFY(a->waitForStore(QStringLiteral("unreachable"), kSettleWaitMs));
    a->call(QStringLiteral("sim place ") + kSerialText);
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    QCOMPARE(a->paneCount(settleTexts()), 0);

    QVERIFY(a->call(QStringLiteral("sim latency 450")).startsWith(QLatin1String("ok")));
    QVERIFY(server.resume());
    QVERIFY(a->waitForStore(QStringLiteral("ready"), 2 * RecordStore::kMaxRetryMs));
    const bool settled = a->waitForPane(settledRecordedText(), 1, kSettleWaitMs);
    a->call(QStringLiteral("sim latency 2 8"));
    QVERIFY2(settled, "the card read without the journal was not read again once the store was back");
    QCOMPARE(a->call(QStringLiteral("wait-read ") + kSerialText), QStringLiteral("ok 0 2"));
    QVERIFY(openEntries(store.config()).isEmpty());
    QCOMPARE(rowsOf(store.config(), Recharge).size(), 1);
}

void TestTwoStations::failover_data()
{
    QTest::addColumn<bool>("synchronous");
    QTest::newRow("sync") << true;
    QTest::newRow("async") << false;
}

// Two counters on a primary and its streaming standby, named both in [records]. The primary stops
// at once while both write; the standby is promoted and the stations go on there by themselves.
// Synchronous: the standby has every commit. Asynchronous: its WAL receiver is cut first and both
// stations store rows the standby never gets, so that the promotion really loses commits; the
// counters' receipts bring them back. Either way the store and the cards agree as after any round.
void TestTwoStations::failover()
{
    QFETCH(bool, synchronous);
    DedicatedServer server;
    QString problem;
    QVERIFY2(server.start(&problem), qPrintable(problem));
    TestStore store(kPostgres, server.testServer());
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QVERIFY2(server.startStandby(synchronous, &problem), qPrintable(problem));
    const StoreConfig both = server.bothServers(store.config());
    QVERIFY(startStations(server.bothServers(store.counterConfig(kStationA)),
                          server.bothServers(store.counterConfig(kStationB))));

    const quint64 seed = QRandomGenerator::system()->generate64();
    qInfo("two stations with a fail-over: seed %llu", static_cast<unsigned long long>(seed));
    TwoStationRun run(*a, *b, server.bothServers(store.ownerConfig()), seed);
    bool clean = run.setUp(kCardsPerStation);
    for (int i = 0; clean && i < kRoundsAroundFailover; ++i)
        clean = run.round();
    if (clean && !synchronous) {
        QVERIFY(server.detachStandby());
        clean = run.roundsAheadOfStandby(server.onStandby(store.config()), kMostRoundsAheadOfStandby);
    }
    clean = clean && run.failoverRound(server, store.config(), !synchronous, !synchronous);
    for (int i = 0; clean && i < kRoundsAroundFailover; ++i)
        clean = run.round();
    clean = clean && run.finish();
    qInfo().noquote() << run.summary();
    QVERIFY2(clean, qPrintable(run.problems.join(QLatin1Char('\n'))));
    QCOMPARE(run.tally.lost + run.tally.twice + run.tally.unrecorded + run.tally.phantom, 0);
    QCOMPARE(run.tally.failovers, 1);
    if (synchronous) {
        QCOMPARE(run.tally.lostAtPromotion, 0);
    } else {
        // Nothing lost shows nothing.
        QVERIFY2(run.tally.lostAtPromotion > 0, "the promotion lost no commit");
        QVERIFY(run.tally.recovered >= run.tally.lostAtPromotion);
    }
}

QTEST_MAIN(TestTwoStations)
#include "tst_twostations.moc"
