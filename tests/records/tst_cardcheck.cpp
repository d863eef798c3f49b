// Reads of issued cards against the store: the signs of a forged or replayed card, each kept once
// until root decides, on both drivers and, on PostgreSQL, at the counters' role.

#include "cardcheck.h"
#include "cardimage.h"
#include "cardreview.h"
#include "storefixture.h"
#include "storefunctions.h"
#include "writejournal.h"

#include <QMap>
#include <QRegularExpression>

#include <QTest>

#include <memory>

// Drives CardCheck with short worded scripts and compares the signs it reports, as numbers, with
// the expected ones. A script goes through play(), which parses each step and turns it into either
// a ledger row or a sighting to check, on a connection kept for that step's counter. The TestStore
// is the shared state: connections last for one play() call, but rows, sightings and flags stay,
// so a test can play, let root decide, and play on. The sign rules are also tested alone, with a
// hand-built CardHistory and no store. Later tests read the tables directly to see what was kept
// and what a counter's connection may not change.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// One serial for rows and sightings alike: addRow() and sightingOf() must name the same card, or a
// read would not find the card's issue row.
const QString kSerial = QStringLiteral("A1B2C3D4");

// One step of a card's life, in words:
//   "issue 2000" / "recharge 2500" / "deduct 1500" / "cancel 0": a row with the card's balance after it
//   "read 1800 100" / "read 1800 100 locked" / "read 1800 100 @counter-2": a sighting with its
//   balance and lastChargeTime, optionally locked or at another counter
struct Step
{
    // The defaults cover what a step leaves out, so "read 1800 100" is an unlocked card at
    // counter-1.
    QString verb;
    quint32 balance = 0;
    quint32 chargeTime = 0;
    quint8 status = StatusNormal;
    QString station = QStringLiteral("counter-1");
};

// Words are taken by position, with no error for a bad one: a missing or non-numeric balance or
// charge time becomes 0, and an unknown trailing word is skipped.
Step step(const QString &words)
{
    const QStringList parts = words.split(QLatin1Char(' '));
    Step s;
    s.verb = parts.value(0);
    s.balance = parts.value(1).toUInt();
    s.chargeTime = parts.value(2).toUInt();
    // Options count from the fourth word on. A row at another counter therefore needs a charge
    // time as filler: in "issue 2000 @counter-2" the station sits in the charge time's place,
    // reads as 0, and the row goes to counter-1.
    for (const QString &part : parts.mid(3)) {
        if (part == QLatin1String("locked"))
            s.status = StatusLocked;
        else if (part.startsWith(QLatin1Char('@')))
            s.station = part.mid(1);
    }
    return s;
}

// Balance, status, charge time and station come from the step and the rest is fixed, so two
// sightings in a script differ in nothing else.
CardSighting sightingOf(const Step &s, quint8 cardType = WalletCard)
{
    CardSighting sighting;
    sighting.phyId = kSerial;
    sighting.cardId = QStringLiteral("00AB12");
    sighting.cardType = cardType;
    sighting.balance = s.balance;
    sighting.cardStatus = s.status;
    sighting.lastPileNumber = QStringLiteral("000000000101");
    sighting.lastChargeTime = s.chargeTime;
    sighting.station = s.station;
    sighting.account = QStringLiteral("admin");
    // Each sighting gets this same stamp, so tests that expect reads in the order played cannot
    // get that order from the stamp.
    sighting.stamp = 1767657600; // after the rows' 2026/1/5
    return sighting;
}

// Starts from a ready-made issue row and overwrites type, operation and balance, so money is the
// balance after the operation and not the amount moved: "deduct 1500" leaves 1500 on the card.
bool addRow(RecordDatabase &store, const Step &s, quint8 cardType = WalletCard)
{
    static const QMap<QString, quint8> operations = {{QStringLiteral("issue"), Issue},
                                                     {QStringLiteral("recharge"), Recharge},
                                                     {QStringLiteral("deduct"), Deduct},
                                                     {QStringLiteral("cancel"), Cancel},
                                                     {QStringLiteral("password"), ChangePassword},
                                                     {QStringLiteral("fee"), ChangeChargingFee},
                                                     {QStringLiteral("restore"), RestoreBalance},
                                                     {QStringLiteral("freeze"), FreezeCard}};
    OperationRecord row = cardRecord(kSerial + QStringLiteral(" 00AB12 wallet issue"));
    row.CardType = cardType;
    // A verb missing from the map gives 0 here without a warning, so a new verb must be added to
    // the map before a script uses it.
    row.optType = operations.value(s.verb);
    row.money = s.balance;
    return store.insertRecord(row);
}

// Plain ints let the data tables list signs as numbers and let QCOMPARE print them. The order is
// kept, so {1, 3} and {3, 1} do not compare equal.
QList<int> signCodes(const QList<CardSign> &signs)
{
    QList<int> codes;
    for (const CardSign sign : signs)
        codes << int(sign);
    return codes;
}

// Plays steps on the store at their counters; the last check's result.
CardCheckResult play(TestStore &fixture, const QStringList &steps, quint8 cardType = WalletCard)
{
    // Each station is opened once and stays open until play() returns, so a script with
    // "@counter-2" has two counters connected at the same time. The pointers are shared because
    // QMap copies its values, which a unique_ptr does not allow.
    QMap<QString, std::shared_ptr<RecordDatabase>> counters;
    const auto counter = [&](const QString &station) {
        if (!counters.contains(station))
            counters.insert(station, std::shared_ptr<RecordDatabase>(fixture.open(station).release()));
        return counters.value(station);
    };
    // Overwritten at each read, so earlier reads in a script act through what they leave in the
    // store and not through the returned result. A script without a read returns a default result.
    CardCheckResult last;
    for (const QString &words : steps) {
        const Step s = step(words);
        const std::shared_ptr<RecordDatabase> store = counter(s.station);
        if (!store)
            return CardCheckResult();
        if (s.verb == QLatin1String("read")) {
            // A failed check is logged and the script goes on, so the failure reaches the caller
            // only if no later read replaces it. A row that cannot be written ends the script
            // instead, since later reads would be judged against a history that lacks it.
            last = CardCheck(store->storeConnection()).check(sightingOf(s, cardType));
            if (last.outcome == CardCheckResult::Outcome::Failed)
                qWarning("%s: %s", qPrintable(words), qPrintable(store->lastError()));
        } else if (!addRow(*store, s, cardType)) {
            qWarning("%s: %s", qPrintable(words), qPrintable(store->lastError()));
            return CardCheckResult();
        }
    }
    return last;
}

} // namespace

// Qt Test pairs each test with the slot of the same name plus _data, so the two must be renamed
// together. The tests that need a store build their own TestStore, so none relies on rows left by
// another.
class TestCardCheck : public QObject
{
    Q_OBJECT

private slots:
    void signs_data();
    void signs();
    void readsAgainstTheStore_data();
    void readsAgainstTheStore();
    void eachSignIsFlaggedOnce_data();
    void eachSignIsFlaggedOnce();
    void checkCanBeSwitchedOff();
    void rootsDecisions_data();
    void rootsDecisions();
    void rootsListShowsFlaggedCards_data();
    void rootsListShowsFlaggedCards();
    void sightingsAndFlagsAreAppendOnly_data();
    void sightingsAndFlagsAreAppendOnly();
    void countersCannotDecide();
};

void TestCardCheck::signs_data()
{
    // Column types must match both the streamed values and the QFETCH types exactly, hence the
    // qint64() casts in the rows below. The signed 64-bit type also leaves room for -1 as "not
    // set" next to the full quint32 range.
    QTest::addColumn<int>("cardType");
    QTest::addColumn<qint64>("ledger");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<qint64>("latestChargeTime"); // -1: no earlier sighting
    QTest::addColumn<qint64>("floor");            // -1: none
    QTest::addColumn<QString>("read");
    QTest::addColumn<QList<int>>("expected");

    const int wallet = WalletCard;
    const int manager = ManagerCard;
    // The rows sit on the edges of the three rules. Sign 1 is a balance above the ledger, sign 2 a
    // charge time lower than the latest seen, sign 3 a balance above the floor.
    QTest::newRow("as the ledger") << wallet << qint64(2000) << false << qint64(-1) << qint64(-1)
                                   << QStringLiteral("read 2000 0") << QList<int>{};
    QTest::newRow("spent at a pile") << wallet << qint64(2000) << false << qint64(100) << qint64(2000)
                                     << QStringLiteral("read 1500 200") << QList<int>{};
    QTest::newRow("above the ledger") << wallet << qint64(2000) << false << qint64(-1) << qint64(-1)
                                      << QStringLiteral("read 2001 0") << QList<int>{1};
    // The ledger still says 2000, yet a balance of 1 is flagged: once a card is cancelled, any
    // money on it is too much.
    QTest::newRow("a cancelled card with money") << wallet << qint64(2000) << true << qint64(-1) << qint64(-1)
                                                 << QStringLiteral("read 1 0") << QList<int>{1};
    // A manager card holds a fee, which is not spent down as a wallet is, so 149 against a set 150
    // is flagged although it is lower.
    QTest::newRow("manager fee below") << manager << qint64(150) << false << qint64(-1) << qint64(-1)
                                       << QStringLiteral("read 149 0") << QList<int>{1};
    QTest::newRow("manager fee as set") << manager << qint64(150) << false << qint64(-1) << qint64(-1)
                                        << QStringLiteral("read 150 0") << QList<int>{};
    // 299 against 300 is one step back and gives sign 2. With no floor set, sign 3 cannot arise.
    QTest::newRow("charge time went back") << wallet << qint64(2000) << false << qint64(300) << qint64(-1)
                                           << QStringLiteral("read 1000 299") << QList<int>{2};
    // Equal values are allowed on both counts: time 300 is not earlier than 300, and 1000 is not
    // above the floor of 1000.
    QTest::newRow("same charge time") << wallet << qint64(2000) << false << qint64(300) << qint64(1000)
                                      << QStringLiteral("read 1000 300") << QList<int>{};
    QTest::newRow("rose with no credit") << wallet << qint64(2000) << false << qint64(300) << qint64(1000)
                                         << QStringLiteral("read 1001 300") << QList<int>{3};
    // 2000 equals the ledger, so sign 1 stays away. The replay shows in the time, 100 after 300,
    // and in the balance, 2000 over a floor of 1500.
    QTest::newRow("replayed dump") << wallet << qint64(2000) << false << qint64(300) << qint64(1500)
                                   << QStringLiteral("read 2000 100") << QList<int>{2, 3};
    QTest::newRow("forged and replayed") << wallet << qint64(2000) << false << qint64(300) << qint64(1500)
                                         << QStringLiteral("read 2500 100") << QList<int>{1, 2, 3};
}

void TestCardCheck::signs()
{
    QFETCH(int, cardType);
    QFETCH(qint64, ledger);
    QFETCH(bool, cancelled);
    QFETCH(qint64, latestChargeTime);
    QFETCH(qint64, floor);
    QFETCH(QString, read);
    QFETCH(QList<int>, expected);

    CardHistory history;
    history.ledger = ledger;
    history.cancelled = cancelled;
    // Below zero the field is left untouched, so the history says that there was no earlier
    // sighting. Assigning 0 instead would mean a sighting with charge time 0.
    if (latestChargeTime >= 0)
        history.latestChargeTime = quint32(latestChargeTime);
    if (floor >= 0)
        history.floor = quint32(floor);
    QCOMPARE(signCodes(cardSigns(history, sightingOf(step(read), quint8(cardType)))), expected);
}

void TestCardCheck::readsAgainstTheStore_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QList<int>>("expected");

    // Outcomes travel as ints, so the column needs no metatype for the enum.
    const int passed = int(CardCheckResult::Outcome::Passed);
    const int flagged = int(CardCheckResult::Outcome::Flagged);
    const int elsewhere = int(CardCheckResult::Outcome::NoIssueRow);
    for (const QString &driver : storeDrivers()) {
        QTest::newRow(driverRow(driver, QStringLiteral("issued and read")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0"} << passed << QList<int>{};
        // 9000 is above the ledger's 2000 and also above the 2000 read just before, hence signs 1
        // and 3.
        QTest::newRow(driverRow(driver, QStringLiteral("raised with a valid checksum")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0", "read 9000 0"} << flagged
            << QList<int>{1, 3};
        // This is the first read of the card, so there is no earlier balance to rise from and only
        // sign 1 is raised. It also shows that counter-2 sees the row issued at counter-1.
        QTest::newRow(driverRow(driver, QStringLiteral("raised, read at another counter")).constData())
            << driver << QStringList{"issue 2000", "read 9000 0 @counter-2"} << flagged << QList<int>{1};
        // The written-back balance matches the ledger exactly, so only the reads give it away:
        // time 0 after 500, and 2000 after 1400.
        QTest::newRow(driverRow(driver, QStringLiteral("dump written back after a pile charge")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0", "read 1400 500", "read 2000 0"} << flagged
            << QList<int>{2, 3};
        // Both copies stay under the ledger of 2000. The clone is caught because counter-1
        // compares with the sighting from counter-2: 400 is before 500, and 1800 is above 1200.
        QTest::newRow(driverRow(driver, QStringLiteral("clone that charged elsewhere")).constData())
            << driver << QStringList{"issue 2000", "read 1200 500 @counter-2", "read 1800 400"} << flagged
            << QList<int>{2, 3};
        // The balance rises from 1000 to 1700 with no row in between and still passes, because the
        // 1000 was read from a locked card and a locked balance does not serve as the floor. The
        // charge time stays at 600, so it does not go back either.
        QTest::newRow(driverRow(driver, QStringLiteral("a pile's hold and give-back")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0", "read 1000 600 locked", "read 1700 600"}
            << passed << QList<int>{};
        // The rise from 1500 to 2500 is covered by the recharge row, which also lifts the ledger
        // to 2500.
        QTest::newRow(driverRow(driver, QStringLiteral("recharged between reads")).constData())
            << driver << QStringList{"issue 2000", "read 1500 100", "recharge 2500", "read 2500 100"}
            << passed << QList<int>{};
        // The deduction lowers the ledger to 1500, so 2000 is above it. The last balance read was
        // also 2000, so nothing rose and sign 3 stays away.
        QTest::newRow(driverRow(driver, QStringLiteral("deducted, then the old balance")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0", "deduct 1500", "read 2000 0"} << flagged
            << QList<int>{1};
        // A shared store keeps a password change as a trace, not a row.
        if (driver == kSqlite)
            QTest::newRow(
                driverRow(driver, QStringLiteral("a password change does not move the ledger")).constData())
                << driver << QStringList{"issue 2000", "read 2000 0", "password 9000", "read 9000 0"}
                << flagged << QList<int>{1, 3};
        // Without an issue row there is no ledger to compare with, so even the rise from 9000 to
        // 9500 raises no sign.
        QTest::newRow(driverRow(driver, QStringLiteral("issued in another store")).constData())
            << driver << QStringList{"read 9000 0", "read 9500 0"} << elsewhere << QList<int>{};
        // A new issue starts the card's history afresh. The read of 9000 is flagged under the
        // first issue, but neither that flag nor the charge time of 900 counts against the read of
        // 3000 at time 0.
        QTest::newRow(driverRow(driver, QStringLiteral("cancelled and issued again")).constData())
            << driver << QStringList{"issue 2000", "read 500 900", "read 9000 100",
                                     "cancel 0",   "issue 3000",   "read 3000 0"}
            << passed << QList<int>{};
        // After the cancel any money is above the ledger, so 2000 gives sign 1. It equals the last
        // balance read, so there is no sign 3.
        QTest::newRow(driverRow(driver, QStringLiteral("a cancelled card written back")).constData())
            << driver << QStringList{"issue 2000", "read 2000 0", "cancel 0", "read 2000 0"} << flagged
            << QList<int>{1};
    }
}

void TestCardCheck::readsAgainstTheStore()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, steps);
    QFETCH(int, outcome);
    QFETCH(QList<int>, expected);

    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    // The outcome and signs are those of the last read, but they include flags still standing from
    // earlier reads in the script.
    const CardCheckResult result = play(fixture, steps);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(signCodes(result.signs), expected);
}

void TestCardCheck::eachSignIsFlaggedOnce_data()
{
    QTest::addColumn<QString>("driver");
    for (const QString &driver : storeDrivers())
        QTest::newRow(qPrintable(driver)) << driver;
}

// Every counter sees the flag, kept once per sign with the sighting that raised it, and a later
// honest-looking read does not clear it.
void TestCardCheck::eachSignIsFlaggedOnce()
{
    QFETCH(QString, driver);
    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    // The first read of 9000 raises sign 1. 9100 at counter-2 is above the ledger again, which
    // adds nothing, but it also rose from 9000, which raises sign 3. The third read adds no flag,
    // and the last one, at the honest 2000, still reports both.
    const CardCheckResult last = play(fixture, {"issue 2000", "read 9000 0", "read 9100 0 @counter-2",
                                                "read 9000 0", "read 2000 0 @counter-2"});
    QCOMPARE(int(last.outcome), int(CardCheckResult::Outcome::Flagged));
    QCOMPARE(signCodes(last.signs), (QList<int>{1, 3}));

    RawConnection raw(fixture.ownerConfig());
    // All four reads are stored, the unremarkable one included, while the signs they showed
    // repeatedly make just two flags.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "CardSighting")")).value(0).toInt(), 4);
    QCOMPARE(raw.column(QStringLiteral(R"(select "sign" from "CardFlag" order by "id")")),
             (QVariantList{1, 3}));
    // The flag names the first sighting that showed its sign.
    QCOMPARE(raw.column(QStringLiteral(R"(select s."balance" from "CardFlag" f join "CardSighting" s )"
                                       R"(on s."id" = f."sightingId" order by f."id")")),
             (QVariantList{9000, 9100}));
}

void TestCardCheck::checkCanBeSwitchedOff()
{
    TestStore fixture(kSqlite);
    QVERIFY(fixture.isReady());
    // The switch is part of the store's configuration, so the test changes a copy and opens its
    // own RecordDatabase with it instead of going through play().
    StoreConfig config = fixture.config();
    config.cardCheck = false;
    RecordDatabase store(config, QStringLiteral("off"));
    QVERIFY2(store.open(), qPrintable(store.lastError()));
    QVERIFY(addRow(store, step(QStringLiteral("issue 2000"))));
    const CardCheckResult result =
        CardCheck(store.storeConnection()).check(sightingOf(step(QStringLiteral("read 9000 0"))));
    // 9000 against a ledger of 2000 would be flagged with the check on. Switched off, it gives no
    // verdict and, as the count below shows, leaves no sighting behind.
    QCOMPARE(result.outcome, CardCheckResult::Outcome::Off);
    RawConnection raw(fixture.config());
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "CardSighting")")).value(0).toInt(), 0);
}

void TestCardCheck::rootsDecisions_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint32>("balance");
    QTest::addColumn<bool>("taken");
    // The forged card read again at another counter: the outcome and the signs still flagged.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QList<int>>("signs");
    // What that counter then writes as decided (empty: nothing), and the outcome of the next read.
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<int>("finally");

    const int restore = int(CardDecisionKind::Restore);
    const int freeze = int(CardDecisionKind::Freeze);
    const int accept = int(CardDecisionKind::Accept);
    const int passed = int(CardCheckResult::Outcome::Passed);
    const int flagged = int(CardCheckResult::Outcome::Flagged);
    const int decided = int(CardCheckResult::Outcome::Decided);
    for (const QString &driver : storeDrivers()) {
        // The final read passes at charge time 100 although 300 was read before the decision, so
        // sightings from before it no longer count against the card. The u suffix makes the
        // literals match the quint32 column.
        QTest::newRow(driverRow(driver, QStringLiteral("restore to the ledger")).constData())
            << driver << restore << 2000u << true << decided << QList<int>{}
            << QStringList{"restore 2000", "read 2000 100 @counter-2"} << passed;
        QTest::newRow(driverRow(driver, QStringLiteral("restore below the ledger")).constData())
            << driver << restore << 1200u << true << decided << QList<int>{}
            << QStringList{"restore 1200", "read 1200 100"} << passed;
        // A restore may go up to the ledger and no further: 2001 over 2000 is refused, nothing is
        // stored, and the three signs stand for the next read too.
        QTest::newRow(driverRow(driver, QStringLiteral("restore above the ledger")).constData())
            << driver << restore << 2001u << false << flagged << QList<int>{1, 2, 3}
            << QStringList{"read 9000 100"} << flagged;
        // The freeze row carries the balance found on the card, 9000. That is above the old ledger
        // of 2000, yet the read after it passes.
        QTest::newRow(driverRow(driver, QStringLiteral("freeze")).constData())
            << driver << freeze << 0u << true << decided << QList<int>{}
            << QStringList{"freeze 9000", "read 9000 100 @counter-2"} << passed;
        // No row is written here, so the next read gets the decision again. Reading the card does
        // not use it up.
        QTest::newRow(driverRow(driver, QStringLiteral("decided, not yet written")).constData())
            << driver << freeze << 0u << true << decided << QList<int>{} << QStringList{"read 9000 100"}
            << decided;
        // Accepting needs no row from a counter, so the very next read passes. 8000 at time 200
        // then counts as ordinary spending from 9000 at time 100, and the earlier 300 is no longer
        // compared.
        QTest::newRow(driverRow(driver, QStringLiteral("accept the balance")).constData())
            << driver << accept << 9000u << true << passed << QList<int>{} << QStringList{"read 8000 200"}
            << passed;
    }
}

// A decision settles the flags before it. A restore or a freeze is written at the card's next read
// at any counter, which raises nothing meanwhile; an accepted balance is the new ledger at once.
void TestCardCheck::rootsDecisions()
{
    QFETCH(QString, driver);
    QFETCH(int, kind);
    QFETCH(quint32, balance);
    QFETCH(bool, taken);
    QFETCH(int, outcome);
    QFETCH(QList<int>, signs);
    QFETCH(QStringList, written);
    QFETCH(int, finally);

    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    // The forged read breaks all three rules: 9000 is over the ledger's 2000, time 100 is before
    // 300, and 9000 is over the 1500 last read.
    const CardCheckResult flagged = play(fixture, {"issue 2000", "read 1500 300", "read 9000 100"});
    QCOMPARE(signCodes(flagged.signs), (QList<int>{1, 2, 3}));

    std::unique_ptr<RecordDatabase> root = fixture.openAsSupervisor();
    QVERIFY2(root, qPrintable(fixture.problem()));
    QString error;
    // flagged.issueId ties the decision to this issue of the card, not to its serial alone. The
    // result is compared with taken, because a refusal is the expected answer in one of the cases.
    QCOMPARE(CardCheck(root->storeConnection())
                 .decide(flagged.issueId, CardDecisionKind(kind), balance,
                         QStringLiteral("checked with the holder"), QStringLiteral("root"), 1736064400,
                         &error),
             taken);

    const CardCheckResult again = play(fixture, {"read 9000 100 @counter-2"});
    QCOMPARE(int(again.outcome), outcome);
    QCOMPARE(signCodes(again.signs), signs);
    // The decision fields are compared only for a Decided outcome, since after an accept or a
    // refused restore the read has nothing to hand over to the counter.
    if (again.outcome == CardCheckResult::Outcome::Decided) {
        QCOMPARE(int(again.decision), kind);
        QCOMPARE(again.decidedBalance, balance);
    }
    QCOMPARE(int(play(fixture, written).outcome), finally);

    RawConnection raw(fixture.ownerConfig());
    // A refused decision must leave no trace, so the count is 0 and not a row marked as refused.
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "CardDecision")")).value(0).toInt(),
             taken ? 1 : 0);
    if (kind == int(CardDecisionKind::Accept)) {
        // column() gives back the first column alone, so this comparison shows that exactly one
        // accept row exists.
        QCOMPARE(raw.column(QStringLiteral(R"(select "optType", "pararm" from "Record" where "optType" = ?)"),
                            {int(AcceptBalance)}),
                 (QVariantList{int(AcceptBalance)}));
        // The row keeps the difference as text, not the new balance: the accepted 9000 less the
        // ledger's 2000 is 7000.
        QCOMPARE(raw.column(QStringLiteral(R"(select "pararm" from "Record" where "optType" = ?)"),
                            {int(AcceptBalance)}),
                 (QVariantList{QStringLiteral("7000")}));
    }
}

void TestCardCheck::rootsListShowsFlaggedCards_data()
{
    // Both tests need just one row per driver, so the same table serves here.
    eachSignIsFlaggedOnce_data();
}

// Root's list, as root reads it: the card with its signs and its history, rows and sightings
// together, oldest first; a decided card leaves the list.
void TestCardCheck::rootsListShowsFlaggedCards()
{
    QFETCH(QString, driver);
    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    QCOMPARE(int(play(fixture, {"issue 2000", "read 1500 300", "read 9000 100 @counter-2"}).outcome),
             int(CardCheckResult::Outcome::Flagged));

    std::unique_ptr<RecordDatabase> root = fixture.openAsSupervisor();
    QVERIFY2(root, qPrintable(fixture.problem()));
    bool ok = false;
    // ok tells a query that failed from a list that is empty, which matters most at the end of the
    // test, where empty is the expected answer.
    const QList<FlaggedCard> cards = CardReview::flaggedCards(root->storeConnection(), &ok);
    QVERIFY2(ok, qPrintable(root->lastError()));
    QCOMPARE(cards.size(), 1);
    QCOMPARE(cards[0].phyId, kSerial);
    QCOMPARE(cards[0].cardId, QStringLiteral("00AB12"));
    // The ledger stays at the issued 2000: the forged 9000 is a sighting and does not move it.
    QCOMPARE(cards[0].ledger, qint64(2000));
    QCOMPARE(signCodes(cards[0].signs), (QList<int>{1, 2, 3}));

    QStringList lines;
    // Each history line is flattened to text so that kind, order and values are compared in one
    // go. The third word is the operation for a row and the charge time for a read. A row gives no
    // station, which leaves the trailing blank in "row 2000 1 ".
    for (const CardHistoryLine &line : CardReview::history(root->storeConnection(), cards[0].issueId, &ok))
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(line.kind == CardHistoryLine::Row ? QStringLiteral("row") : QStringLiteral("read"))
                     .arg(line.balance)
                     .arg(line.kind == CardHistoryLine::Row ? line.optType : int(line.lastChargeTime))
                     .arg(line.kind == CardHistoryLine::Row ? QString() : line.station);
    QVERIFY(ok);
    QCOMPARE(lines, (QStringList{"row 2000 1 ", "read 1500 300 counter-1", "read 9000 100 counter-2"}));

    QString error;
    QVERIFY2(CardCheck(root->storeConnection())
                 .decide(cards[0].issueId, CardDecisionKind::Accept, 9000, QStringLiteral("a lost row"),
                         QStringLiteral("root"), 1736064400, &error),
             qPrintable(error));
    QVERIFY(CardReview::flaggedCards(root->storeConnection(), &ok).isEmpty());
    QVERIFY(ok);
}

void TestCardCheck::sightingsAndFlagsAreAppendOnly_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("statement");

    for (const QString &driver : storeDrivers()) {
        for (const QString &table :
             {QStringLiteral("CardSighting"), QStringLiteral("CardFlag"), QStringLiteral("CardDecision")}) {
            // The new serial belongs to no card in the test, so the test can search for it
            // afterwards to see whether an update went through.
            QTest::newRow(driverRow(driver, table + QStringLiteral(" update")).constData())
                << driver << QStringLiteral(R"(update "%1" set "phyId" = 'FFFFFFFF')").arg(table);
            QTest::newRow(driverRow(driver, table + QStringLiteral(" delete")).constData())
                << driver << QStringLiteral(R"(delete from "%1")").arg(table);
        }
        // Inserts are tried on PostgreSQL alone, where the counters have a role of their own that
        // can be refused a direct write to these tables.
        if (driver == kPostgres) {
            QTest::newRow(driverRow(driver, QStringLiteral("a counter's own sighting")).constData())
                << driver
                << QStringLiteral(
                       R"(insert into "CardSighting"("sightingKey","phyId","CardType","balance",)"
                       R"("cardStatus","lastChargeTime","stamp") values('k','A1B2C3D4',1,1,0,0,0))");
            QTest::newRow(driverRow(driver, QStringLiteral("a counter's own flag")).constData())
                << driver
                << QStringLiteral(
                       R"(insert into "CardFlag"("flagKey","phyId","issueId","sign","sightingId",)"
                       R"("stamp") select 'k', "phyId", "issueId", 2, "id", 0 from "CardSighting")");
        }
    }
}

// As the counter connects: on PostgreSQL the counters' role, on SQLite the station's own file.
void TestCardCheck::sightingsAndFlagsAreAppendOnly()
{
    QFETCH(QString, driver);
    QFETCH(QString, statement);

    TestStore fixture(driver);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    // This play and the freeze below put at least one row into each of the three tables. On an
    // empty table an update or delete would touch no row and might be accepted without testing
    // anything.
    play(fixture, {"issue 2000", "read 9000 0"});
    std::unique_ptr<RecordDatabase> root = fixture.openAsSupervisor();
    QVERIFY2(root, qPrintable(fixture.problem()));
    QString error;
    QVERIFY2(CardCheck(root->storeConnection())
                 .decide(play(fixture, {"read 9000 0"}).issueId, CardDecisionKind::Freeze, 0,
                         QStringLiteral("held"), QStringLiteral("root"), 1736064400, &error),
             qPrintable(error));
    // Root's store is closed before the raw statement runs, so no lock it holds on the SQLite file
    // can make that statement fail for the wrong reason.
    root.reset();

    RawConnection counter(fixture.config());
    // One total over the three tables notices a row added or removed in any of them. An update
    // leaves the total alone, which is why the changed serial is looked for separately.
    const QString count = QStringLiteral(
        R"(select (select count(*) from "CardSighting") + (select count(*) from "CardFlag") + )"
        R"((select count(*) from "CardDecision"))");
    const QVariant before = counter.column(count).value(0);
    // This must come before the statement. It also demands the warning: Qt Test fails the test if
    // no matching message arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
    QVERIFY(!counter.exec(statement));
    QCOMPARE(counter.column(count).value(0), before);
    QCOMPARE(
        counter.column(QStringLiteral(R"(select count(*) from "CardSighting" where "phyId" = 'FFFFFFFF')"))
            .value(0)
            .toInt(),
        0);
}

void TestCardCheck::countersCannotDecide()
{
    // Fixed to PostgreSQL, since the refusal tested here comes from the database role.
    TestStore fixture(kPostgres);
    QVERIFY2(fixture.isReady(), qPrintable(fixture.problem()));
    const CardCheckResult flagged = play(fixture, {"issue 2000", "read 9000 0"});
    QCOMPARE(signCodes(flagged.signs), (QList<int>{1}));
    RawConnection counter(fixture.config());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("permission denied")));
    QVERIFY(
        !counter.exec(StoreFunctions::call(QStringLiteral("cardDecide"), 8),
                      {JournalEntry::newKey(), flagged.issueId, QStringLiteral("accept"), 9000,
                       QStringLiteral("mine now"), QStringLiteral("root"), 0, QStringLiteral("counter-1")}));
    // The card is still flagged after the attempt, so no accept took effect. The balance is again
    // 9000 and has not risen, which keeps the list at sign 1.
    QCOMPARE(signCodes(play(fixture, {"read 9000 0"}).signs), (QList<int>{int(CardSign::AboveLedger)}));
}

// The tests need no windows, so this main creates a QCoreApplication and they can run without a
// display.
QTEST_GUILESS_MAIN(TestCardCheck)
#include "tst_cardcheck.moc"
