#ifndef TWOSTATIONRUN_H
#define TWOSTATIONRUN_H

// Two station processes on one shared store, working at the same time: in each round both pick a
// card of their own, and issue (with the number the store proposes), recharge, deduct or cancel it
// at once, while cards are pulled mid-write and put back (sometimes at the other station), slip off
// for a moment, or get late replies. Every cut write is settled before the round ends; then the
// store and the cards must agree: each card change has exactly its one row, no row is announced
// and missing, no journal entry stays, each card holds what its rows add up to, and no card number
// belongs to two live cards. An outage round stops the server while both write, tries operations
// while it is down, and starts it again. A fail-over round stops the primary at once while both
// write and promotes its standby, which the stations find by themselves through their host list.
//
// Shared by tst_twostations and bench_twostations.

#include "cardimage.h"
#include "dedicatedserver.h"
#include "fieldcodecs.h"
#include "recordstore.h"
#include "stationprocess.h"
#include "stationtexts.h"
#include "storefixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>

#include <map>

namespace twostations {

constexpr int kBaseSector = 6;
constexpr int kSettleWaitMs = 30000;
// Issue and cancel write three trailers besides the seven data blocks.
constexpr int kRekeyingWrites = 10;
constexpr int kUpdateWrites = 7;
constexpr int kReadAttempts = 3;

// Every text that ends a settle; the last two are faults wherever the store is up.
inline QStringList settleTexts()
{
    return {settledRecordedText(), settledVoidText(), issueUndoneText(), cancelFinishedText(), mismatchText(),
            recordFailedText()};
}
inline QStringList startTexts()
{
    return {QStringLiteral("正在发卡，请勿移动卡片."), QStringLiteral("正在充值，请勿移动卡片."),
            QStringLiteral("正在扣款，请勿移动卡片."), QStringLiteral("正在注销，请勿移动卡片.")};
}

inline QString hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

inline QString amountText(qint64 hundredths)
{
    return QStringLiteral("%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

// The station's three data sectors of a 1024-byte dump, trailers with their real keys.
inline QByteArray dataSectors(const QByteArray &dump)
{
    return dump.mid(16 * 4 * kBaseSector, CardImage::kSize);
}

// Keyed by a station: the purse sector no longer opens with the factory key.
inline bool isIssued(const QByteArray &dump)
{
    return dataSectors(dump).mid(CardImage::offset(CardImage::PurseSector, CardImage::kTrailerBlock), 6) !=
           QByteArray(6, '\xFF');
}

inline QString numberKey(const QString &number)
{
    return stripLeadingZeros(number.trimmed().toUpper());
}

// The card as the station holding it has it now, or empty.
inline QByteArray dumpAt(StationProcess &station, const QByteArray &serial)
{
    const QString reply = station.call(QStringLiteral("dump ") + hexText(serial));
    return reply.startsWith(QLatin1String("ok ")) ? QByteArray::fromHex(reply.mid(3).toLatin1()) : QByteArray();
}

struct StoredRow
{
    qint64 id = 0;
    QString phyId;
    QString cardId;
    int cardType = 0;
    qint64 money = 0;
    int optType = 0;
    QString pararm;
    QString station;
    QString account;
    QString optTime;
    qint64 optStamp = 0;
    QString entryKey;
    bool recovered = false; // written back for an entry the store had lost
};

// Rows of table Record, oldest first; ok false when the store cannot be read.
inline QList<StoredRow> storedRows(const StoreConfig &store, bool *ok, const QString &phyId = QString())
{
    QList<StoredRow> rows;
    RawConnection connection(store);
    QSqlQuery query(connection.db());
    query.prepare(QStringLiteral(R"(select "id","phyId","cardId","CardType","money","optType","pararm","station",)"
                                 R"("account","optTime","optStamp","entryKey","recovered" from "Record")") +
                  (phyId.isEmpty() ? QString() : QStringLiteral(R"( where "phyId" = ?)")) +
                  QStringLiteral(R"( order by "id")"));
    if (!phyId.isEmpty())
        query.addBindValue(phyId);
    *ok = connection.db().isOpen() && query.exec();
    while (*ok && query.next()) {
        StoredRow row;
        row.id = query.value(0).toLongLong();
        row.phyId = query.value(1).toString();
        row.cardId = query.value(2).toString();
        row.cardType = query.value(3).toInt();
        row.money = query.value(4).toLongLong();
        row.optType = query.value(5).toInt();
        row.pararm = query.value(6).toString();
        row.station = query.value(7).toString();
        row.account = query.value(8).toString();
        row.optTime = query.value(9).toString();
        row.optStamp = query.value(10).toLongLong();
        row.entryKey = query.value(11).toString();
        row.recovered = query.value(12).toInt() != 0;
        rows << row;
    }
    return rows;
}

// "phyId state" of every journal entry.
inline QStringList journalEntries(const StoreConfig &store, bool *ok)
{
    QStringList entries;
    RawConnection connection(store);
    QSqlQuery query(connection.db());
    *ok = connection.db().isOpen() &&
          query.exec(QStringLiteral(R"(select "phyId","state","reason" from "PendingWrite" order by "id")"));
    while (*ok && query.next())
        entries << QStringLiteral("%1 %2 %3").arg(query.value(0).toString(), query.value(1).toString(),
                                                    query.value(2).toString());
    return entries;
}

struct RunTally
{
    int operations = 0;
    int rowsAnnounced = 0;
    int numbersTaken = 0;    // issues refused: another station had just taken the proposed number
    int refusedWhileDown = 0;
    int cuts = 0;
    int moved = 0;           // cut at one station, settled at the other
    int slips = 0;
    int lateReplies = 0;
    int restarts = 0;
    int readsAgain = 0; // reads a card slipped away from, laid down again
    std::map<QString, int> outcomes;
    std::map<QString, int> settles;
    // Faults of the station: what must stay 0.
    int lost = 0;       // rows a pane announced that the store does not hold
    int twice = 0;      // operations with more than one row
    int unrecorded = 0; // card changes without their row
    int phantom = 0;    // rows without a card change
    // Fail-over rounds.
    int failovers = 0;
    int lostAtPromotion = 0; // rows the primary held that the promoted standby did not
    int recovered = 0;       // rows the store holds marked as written back
    qint64 firstWriteMs = -1; // from the primary's stop to the first row a station stored after it
    double longestPauseMs = 0; // of the stations' event loops over the fail-over
};

// The entry keys of the rows of table Record on one server; ok false when it cannot be read.
inline QSet<QString> recordKeys(const StoreConfig &store, bool *ok)
{
    RawConnection connection(store);
    QSqlQuery query(connection.db());
    *ok = connection.db().isOpen() &&
          query.exec(QStringLiteral(R"(select "entryKey" from "Record" where "entryKey" is not null)"));
    QSet<QString> keys;
    while (*ok && query.next())
        keys.insert(query.value(0).toString());
    return keys;
}

class TwoStationRun
{
public:
    TwoStationRun(StationProcess &a, StationProcess &b, const StoreConfig &store, quint64 seed)
        : stations{&a, &b}, store(store), rng(seed)
    {
    }

    RunTally tally;
    QStringList problems;

    // Cards of each station's own, and a card issued before the run so that proposed numbers have
    // something to follow.
    bool setUp(int cardsPerStation)
    {
        for (int s = 0; s < 2; ++s) {
            for (int i = 0; i < cardsPerStation; ++i) {
                const QByteArray serial = QByteArray::fromHex(QByteArray::number(0x5A000000u + 0x10000u * s + i, 16));
                cards.push_back(Card{serial, s});
                if (!station(s).call(QStringLiteral("sim place ") + hexText(serial)).startsWith(QLatin1String("ok")))
                    return fail(QStringLiteral("%1 cannot place card %2").arg(station(s).name(), hexText(serial)));
            }
        }
        RawConnection connection(store);
        return connection.exec(QStringLiteral(R"(insert into "Record"("phyId","cardId","CardType","money","optType",)"
                                              R"("pararm","optTime") values('00FFFFFF','FFF',%1,100,%2,'100',)"
                                              R"('2026/1/5 09:30'))")
                                   .arg(int(WalletCard))
                                   .arg(int(Issue))) ||
               fail(QStringLiteral("the first record could not be stored"));
    }

    // One round: both stations operate at once, each on a card of its own.
    bool round()
    {
        Attempt attempts[2];
        for (int s = 0; s < 2; ++s) {
            if (!prepare(s, &attempts[s], true, s == 0 ? -1 : attempts[0].card))
                return false;
        }
        for (Attempt &attempt : attempts)
            start(&attempt);
        for (Attempt &attempt : attempts)
            attempt.outcome = station(attempt.station).reply();
        for (Attempt &attempt : attempts) {
            if (!conclude(&attempt, false))
                return false;
        }
        // Cards cut at one station are settled at the other only once both stations' own are.
        for (Attempt &attempt : attempts) {
            if (!settleMoved(&attempt))
                return false;
        }
        return check(attempts);
    }

    // Both stations write while the server stops; operations are tried while it is down, and reads
    // go on; the server comes back, the stations reconnect by themselves and settle what the outage
    // left open.
    bool outageRound(DedicatedServer &server)
    {
        ++tally.restarts;
        Attempt attempts[2];
        for (int s = 0; s < 2; ++s) {
            if (!prepare(s, &attempts[s], false, s == 0 ? -1 : attempts[0].card))
                return false;
            // Slow writes, so that the server stops while both are under way.
            station(s).call(QStringLiteral("sim latency 40 60"));
        }
        int started[2];
        for (int s = 0; s < 2; ++s)
            started[s] = station(s).paneCount(startTexts());
        for (Attempt &attempt : attempts)
            start(&attempt);
        runUntil([&] { return station(0).paneCount(startTexts()) > started[0] ||
                              station(1).paneCount(startTexts()) > started[1]; },
                 kSettleWaitMs);
        if (!server.halt())
            return fail(QStringLiteral("the server did not stop"));
        for (Attempt &attempt : attempts) {
            attempt.outcome = station(attempt.station).reply();
            // The write's own "record failed" is no settle; nothing settles while the store is down.
            attempt.settlesBefore = station(attempt.station).paneCount(settleTexts());
        }
        for (int s = 0; s < 2; ++s)
            station(s).call(QStringLiteral("sim latency 2 8"));

        // While it is down: the status bar says so, every write is refused before a block goes out,
        // and cards are read as before.
        for (int s = 0; s < 2; ++s) {
            StationProcess &st = station(s);
            if (!runUntil([&] { return st.statusTexts().contains(storeUnreachableStatus()); }, kSettleWaitMs))
                fail(QStringLiteral("%1: the status bar never said the store is unreachable").arg(st.name()));
        }
        for (Attempt &attempt : attempts) {
            if (!whileDown(attempt))
                return false;
        }
        if (!server.resume())
            return fail(QStringLiteral("the server did not start again"));
        for (int s = 0; s < 2; ++s) {
            if (!station(s).waitForStore(QStringLiteral("ready"), 2 * RecordStore::kMaxRetryMs))
                return fail(QStringLiteral("%1 did not reconnect by itself").arg(station(s).name()));
        }
        for (Attempt &attempt : attempts) {
            if (!conclude(&attempt, true))
                return false;
        }
        return check(attempts);
    }

    // Every card read once more at its station; the journal must be empty and the ledger whole.
    bool finish()
    {
        for (const Card &card : cards) {
            if (!bringToField(card))
                return false;
        }
        return checkStore(QStringLiteral("at the end")) && checkBooked(QStringLiteral("at the end"));
    }

    // Rounds with the standby cut off (pgtest.sh detach), until the primary holds rows the standby
    // does not: those only the counters' receipts keep once the primary is gone.
    bool roundsAheadOfStandby(const StoreConfig &onStandby, int mostRounds)
    {
        bool ok = false;
        const QSet<QString> standbyKeys = recordKeys(onStandby, &ok);
        if (!ok)
            return fail(QStringLiteral("the standby cannot be read"));
        for (int i = 0; i < mostRounds; ++i) {
            if (!round())
                return false;
            const QSet<QString> primaryKeys = recordKeys(store, &ok);
            if (!ok)
                return fail(QStringLiteral("the primary cannot be read"));
            if (!(primaryKeys - standbyKeys).isEmpty())
                return true;
        }
        return fail(QStringLiteral("no row was stored in %1 rounds with the standby cut off").arg(mostRounds));
    }

    // Both stations write while the primary stops at once (pg_ctl stop -m immediate); its standby is
    // promoted, the stations reconnect through their host list to whichever takes writes, settle
    // what the cut left open and go on. standbyCutOff: its WAL receiver was cut earlier
    // (roundsAheadOfStandby), so that it shows now all that a promotion keeps; the rows the
    // primary holds beyond it are lost at promotion, and the counters' receipts must bring them
    // back. awaitReceipts: each station checks them against the store it reconnected to before the
    // round is checked.
    bool failoverRound(DedicatedServer &server, const StoreConfig &onPrimary, bool standbyCutOff,
                       bool awaitReceipts)
    {
        ++tally.failovers;
        const StoreConfig onStandby = server.onStandby(onPrimary);
        bool ok = false;
        QSet<QString> standbyKeys;
        if (standbyCutOff) {
            standbyKeys = recordKeys(onStandby, &ok);
            if (!ok)
                return fail(QStringLiteral("the standby cannot be read"));
        }
        Attempt attempts[2];
        int started[2];
        int checks[2];
        for (int s = 0; s < 2; ++s) {
            if (!prepare(s, &attempts[s], false, s == 0 ? -1 : attempts[0].card))
                return false;
            attempts[s].acrossFailover = true;
            // Slow writes, so that the primary stops while both are under way.
            station(s).call(QStringLiteral("sim latency 40 60"));
            station(s).call(QStringLiteral("gaps start"));
            started[s] = station(s).paneCount(startTexts());
            checks[s] = station(s).receiptChecks();
        }
        // Both must write: an issue with a proposed number may be refused before it does, when the other
        // station has just taken that number.
        const QLatin1String proposed(" auto");
        for (int s = 0; s < 2; ++s) {
            if (attempts[s].command.endsWith(proposed))
                attempts[s].command.replace(attempts[s].command.size() - 4, 4,
                                            QStringLiteral("F%1%2").arg(tally.failovers).arg(s));
        }
        for (Attempt &attempt : attempts)
            start(&attempt);
        if (!runUntil([&] { return station(0).paneCount(startTexts()) > started[0] &&
                                   station(1).paneCount(startTexts()) > started[1]; },
                      kSettleWaitMs))
            return fail(QStringLiteral("the stations did not both start writing"));
        const QSet<QString> primaryKeys = recordKeys(onPrimary, &ok);
        if (!ok)
            return fail(QStringLiteral("the primary cannot be read"));
        QElapsedTimer sinceStop;
        sinceStop.start();
        if (!server.crash())
            return fail(QStringLiteral("the primary did not stop"));
        if (!server.promote())
            return fail(QStringLiteral("the standby was not promoted"));
        if (!standbyCutOff) {
            standbyKeys = recordKeys(onStandby, &ok);
            if (!ok)
                return fail(QStringLiteral("the promoted standby cannot be read"));
        }
        tally.lostAtPromotion += int((primaryKeys - standbyKeys).size());

        int settles[2];
        for (int s = 0; s < 2; ++s)
            settles[s] = station(s).paneCount(settleTexts());
        for (Attempt &attempt : attempts) {
            attempt.outcome = station(attempt.station).reply();
            attempt.settlesBefore = station(attempt.station).paneCount(settleTexts());
        }
        for (int s = 0; s < 2; ++s)
            station(s).call(QStringLiteral("sim latency 2 8"));
        // The first row stored after the stop: a write the cut left open, settled on the new primary.
        if (runUntil([&] { return station(0).paneCount(settleTexts()) > settles[0] ||
                                  station(1).paneCount(settleTexts()) > settles[1]; },
                     2 * RecordStore::kMaxRetryMs) &&
            tally.firstWriteMs < 0)
            tally.firstWriteMs = sinceStop.elapsed();
        for (int s = 0; s < 2; ++s) {
            if (!station(s).waitForStore(QStringLiteral("ready"), 2 * RecordStore::kMaxRetryMs))
                return fail(QStringLiteral("%1 did not reconnect to the promoted standby").arg(station(s).name()));
            if (awaitReceipts && !runUntil([&] { return station(s).receiptChecks() > checks[s]; }, kSettleWaitMs))
                return fail(QStringLiteral("%1 did not check its receipts after the fail-over").arg(station(s).name()));
        }
        for (Attempt &attempt : attempts) {
            if (!conclude(&attempt, true))
                return false;
        }
        for (int s = 0; s < 2; ++s)
            tally.longestPauseMs = qMax(tally.longestPauseMs, station(s).call(QStringLiteral("gaps"))
                                                                  .section(QLatin1Char(' '), 1, 1)
                                                                  .toDouble());
        return check(attempts) && checkBooked(QStringLiteral("after the fail-over"));
    }

    // Every row an operation was found with is in the store once, whatever server it went to.
    bool checkBooked(const QString &when)
    {
        bool ok = false;
        const QList<StoredRow> rows = storedRows(store, &ok);
        if (!ok)
            return fail(when + QStringLiteral(": the records cannot be read"));
        std::map<QString, int> held;
        int recovered = 0;
        for (const StoredRow &row : rows) {
            held[row.entryKey]++;
            recovered += row.recovered ? 1 : 0;
        }
        tally.recovered = recovered;
        bool clean = true;
        for (const auto &entry : booked) {
            const int count = held.count(entry.first) ? held[entry.first] : 0;
            if (count == 1)
                continue;
            const StoredRow &row = entry.second;
            if (count == 0)
                ++tally.lost;
            else
                ++tally.twice;
            clean = fail(QStringLiteral("%1: the row of %2's operation %3 on card %4 (key %5) is stored %6 times")
                             .arg(when, row.station)
                             .arg(row.optType)
                             .arg(row.phyId, row.entryKey)
                             .arg(count));
        }
        return clean;
    }

    QString summary() const
    {
        QStringList lines;
        lines << QStringLiteral("%1 operations, %2 rows announced, %3 issues refused for a number just taken, "
                                "%4 cut (%5 settled at the other station), %6 slipped, %7 late replies, "
                                "%8 server restarts, %9 refused while the store was down, %10 reads done again")
                     .arg(tally.operations)
                     .arg(tally.rowsAnnounced)
                     .arg(tally.numbersTaken)
                     .arg(tally.cuts)
                     .arg(tally.moved)
                     .arg(tally.slips)
                     .arg(tally.lateReplies)
                     .arg(tally.restarts)
                     .arg(tally.refusedWhileDown)
                     .arg(tally.readsAgain);
        for (const auto &outcome : tally.outcomes)
            lines << QStringLiteral("  ended: %1  %2").arg(outcome.first).arg(outcome.second);
        for (const auto &settle : tally.settles)
            lines << QStringLiteral("  settled: %1  %2").arg(settle.first).arg(settle.second);
        lines << QStringLiteral("lost rows %1, operations recorded twice %2, card changes without a row %3, "
                                "rows without a card change %4")
                     .arg(tally.lost)
                     .arg(tally.twice)
                     .arg(tally.unrecorded)
                     .arg(tally.phantom);
        if (tally.failovers > 0)
            lines << QStringLiteral("fail-overs %1: rows lost at promotion %2, rows written back %3, from the "
                                    "primary's stop to the first row stored %4 ms, longest pause of an event loop "
                                    "%5 ms")
                         .arg(tally.failovers)
                         .arg(tally.lostAtPromotion)
                         .arg(tally.recovered)
                         .arg(tally.firstWriteMs)
                         .arg(tally.longestPauseMs, 0, 'f', 1);
        return lines.join(QLatin1Char('\n'));
    }

private:
    struct Card
    {
        QByteArray serial;
        int home; // the station whose reader has the card as it is now
    };

    enum class Fault
    {
        None,
        CutPutBack,  // pulled after a block write, put back at the same station
        CutMoved,    // pulled after a block write, settled at the other station
        CutEarly,    // pulled before the first block write or key check
        Slip,        // off for a moment mid-write
        LateReply    // a block write's reply comes late, within or past the reply time-out
    };

    struct Attempt
    {
        int station = 0;
        int card = 0;
        QString command;
        Fault fault = Fault::None;
        QByteArray before; // data sectors
        qint64 lastId = 0;
        int settlesBefore = 0;
        QString outcome;
        QString settled;
        bool acrossFailover = false;
    };

    StationProcess &station(int s) { return *stations[s]; }

    bool fail(const QString &what)
    {
        problems << what;
        return false;
    }

    // Places the card and waits for a clean read. A read the card slipped away from ends unread, as
    // with a real reader: the operator takes the card off and lays it down again.
    bool bringToField(const Card &card)
    {
        StationProcess &st = station(card.home);
        QString read;
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            if (attempt > 0) {
                ++tally.readsAgain;
                st.call(QStringLiteral("sim remove"));
                st.call(QStringLiteral("wait-empty"));
            }
            st.call(QStringLiteral("sim place ") + hexText(card.serial));
            read = st.call(QStringLiteral("wait-read ") + hexText(card.serial));
            if (read == QLatin1String("ok 0 1") || read == QLatin1String("ok 0 2"))
                return true;
        }
        return fail(QStringLiteral("%1 did not read card %2: %3").arg(st.name(), hexText(card.serial), read));
    }

    qint64 lastRowId()
    {
        RawConnection connection(store);
        const QVariantList last = connection.column(QStringLiteral(R"(select coalesce(max("id"), 0) from "Record")"));
        return last.isEmpty() ? -1 : last.first().toLongLong();
    }

    // Picks a card of station s, reads it and chooses what to do to it and which fault to arm.
    // inUse: the card the other station works on this round, or -1.
    bool prepare(int s, Attempt *attempt, bool faults, int inUse)
    {
        QList<int> mine;
        QList<int> theirs;
        for (int i = 0; i < int(cards.size()); ++i) {
            if (cards[i].home == s)
                mine << i;
            else if (i != inUse)
                theirs << i;
        }
        // Cards settled at the other station stay there: a station left with none takes one back.
        if (mine.isEmpty()) {
            const int taken = theirs.at(int(rng.bounded(int(theirs.size()))));
            Card &card = cards[taken];
            const QByteArray dump = dumpAt(station(card.home), card.serial);
            station(card.home).call(QStringLiteral("take ") + hexText(card.serial));
            station(s).call(QStringLiteral("put ") + QString::fromLatin1(dump.toHex()));
            card.home = s;
            mine << taken;
        }
        attempt->station = s;
        attempt->card = mine.at(int(rng.bounded(int(mine.size()))));
        // New cards often, so that both counters issue in the same round with the same proposal.
        if (rng.bounded(2) == 0) {
            for (int i : mine) {
                if (!isIssued(dumpAt(station(s), cards[i].serial)))
                    attempt->card = i;
            }
        }
        const Card &card = cards[attempt->card];
        if (!bringToField(card))
            return false;
        const QByteArray dump = dumpAt(station(s), card.serial);
        attempt->before = dataSectors(dump);
        const CardImage image = CardImage::fromBytes(attempt->before);
        const bool issued = isIssued(dump);
        int writes = kUpdateWrites;
        if (!issued) {
            const bool wallet = rng.bounded(4) != 0;
            attempt->command = QStringLiteral("issue %1 %2 auto")
                                   .arg(wallet ? QStringLiteral("wallet") : QStringLiteral("auth"))
                                   .arg(amountText(1 + qint64(rng.bounded(999999))));
            writes = kRekeyingWrites;
        } else {
            const int roll = int(rng.bounded(100));
            if (image.cardType() != WalletCard || roll < 15) {
                attempt->command = QStringLiteral("cancel");
                writes = kRekeyingWrites;
            } else if (roll < 55 || image.balance() == 0) {
                attempt->command = QStringLiteral("recharge ") + amountText(1 + qint64(rng.bounded(99999)));
            } else {
                const qint64 most = qMin<qint64>(image.balance(), 99999);
                attempt->command = QStringLiteral("deduct ") + amountText(1 + qint64(rng.bounded(quint32(most))));
            }
        }
        attempt->fault = faults ? chooseFault() : Fault::None;
        const int at = 1 + int(rng.bounded(writes));
        QString arm;
        switch (attempt->fault) {
        case Fault::None:
            break;
        case Fault::CutPutBack:
        case Fault::CutMoved:
            arm = QStringLiteral("cut %1 %2")
                      .arg(rng.bounded(3) == 0 ? QStringLiteral("after-write-drop") : QStringLiteral("after-write"))
                      .arg(at);
            break;
        case Fault::CutEarly:
            arm = rng.bounded(2) ? QStringLiteral("cut before-write 1") : QStringLiteral("cut before-verify 1");
            break;
        case Fault::Slip:
            arm = QStringLiteral("slip %1 %2").arg(at).arg(50 + rng.bounded(1500));
            ++tally.slips;
            break;
        case Fault::LateReply:
            // Past the reply time-out the write is sent again while the late one still lands.
            arm = QStringLiteral("late-write %1 %2").arg(at).arg(rng.bounded(2) ? 100 + rng.bounded(300)
                                                                                : 600 + rng.bounded(600));
            ++tally.lateReplies;
            break;
        }
        if (!arm.isEmpty() && !station(s).call(arm).startsWith(QLatin1String("ok")))
            return fail(QStringLiteral("%1 did not take the fault %2").arg(station(s).name(), arm));
        attempt->lastId = lastRowId();
        if (attempt->lastId < 0)
            return fail(QStringLiteral("the store cannot be read"));
        return true;
    }

    Fault chooseFault()
    {
        const int roll = int(rng.bounded(100));
        if (roll < 35)
            return Fault::None;
        if (roll < 55)
            return Fault::CutPutBack;
        if (roll < 65)
            return Fault::CutMoved;
        if (roll < 72)
            return Fault::CutEarly;
        if (roll < 85)
            return Fault::Slip;
        return Fault::LateReply;
    }

    void start(Attempt *attempt)
    {
        StationProcess &st = station(attempt->station);
        attempt->settlesBefore = st.paneCount(settleTexts());
        ++tally.operations;
        st.send(attempt->command);
    }

    bool isCut(const Attempt &attempt) const
    {
        return attempt.fault == Fault::CutPutBack || attempt.fault == Fault::CutMoved ||
               attempt.fault == Fault::CutEarly;
    }

    // The write has ended at its station: the card is put back if it was cut, and its entry settled.
    bool conclude(Attempt *attempt, bool outage)
    {
        StationProcess &st = station(attempt->station);
        Card &card = cards[attempt->card];
        const QString what = QStringLiteral("%1, card %2, %3").arg(st.name(), hexText(card.serial), attempt->command);
        st.call(QStringLiteral("calm"));
        const QString outcome = attempt->outcome;
        tally.outcomes[outcome]++;
        if (outcome == QLatin1String("alert ") + numberTakenText()) {
            ++tally.numbersTaken;
            return bringToField(card);
        }
        if (outage && outcome == QLatin1String("alert ") + journalUnusableText()) {
            ++tally.refusedWhileDown;
            return bringToField(card);
        }
        if (!outcome.startsWith(QLatin1String("done ")))
            return fail(QStringLiteral("%1: %2").arg(what, outcome));
        const QString ended = outcome.mid(5);
        if (ended == recordStoredText()) {
            ++tally.rowsAnnounced;
        } else if (ended == recordFailedText()) {
            // The card holds the change, its entry stays open: settled once the store is back.
            if (!outage)
                return fail(QStringLiteral("%1: the store refused the row").arg(what));
            return waitForSettle(attempt, attempt->station, attempt->settlesBefore);
        } else if (ended == unfinishedText()) {
            if (isCut(*attempt))
                ++tally.cuts;
            if (attempt->fault == Fault::CutMoved)
                return true; // settled at the other station, once both stations' own are
            // A slipped card is back already (at "calm" at the latest) and settles by itself.
            if (attempt->fault != Fault::Slip)
                st.call(QStringLiteral("sim place ") + hexText(card.serial));
            return waitForSettle(attempt, attempt->station, attempt->settlesBefore);
        } else if (ended != writeFailedText()) {
            return fail(QStringLiteral("%1: ended with \"%2\"").arg(what, ended));
        }
        return bringToField(card);
    }

    bool settleMoved(Attempt *attempt)
    {
        if (attempt->fault != Fault::CutMoved || attempt->outcome != QLatin1String("done ") + unfinishedText())
            return true;
        Card &card = cards[attempt->card];
        const int other = 1 - attempt->station;
        const QByteArray dump = dumpAt(station(attempt->station), card.serial);
        station(other).call(QStringLiteral("sim remove"));
        const int before = station(other).paneCount(settleTexts());
        station(other).call(QStringLiteral("put ") + QString::fromLatin1(dump.toHex()));
        card.home = other;
        ++tally.moved;
        return waitForSettle(attempt, other, before);
    }

    bool waitForSettle(Attempt *attempt, int at, int before)
    {
        StationProcess &st = station(at);
        const Card &card = cards[attempt->card];
        if (!runUntil([&] { return st.paneCount(settleTexts()) > before; }, kSettleWaitMs))
            return fail(QStringLiteral("%1: card %2 was not settled after %3 (%4)")
                            .arg(st.name(), hexText(card.serial), attempt->command, st.call(QStringLiteral("state"))));
        // The latest settle text shown is this card's.
        int latest = -1;
        for (const QString &text : settleTexts()) {
            const int index = int(st.paneLines().lastIndexOf(text));
            if (index > latest) {
                latest = index;
                attempt->settled = text;
            }
        }
        tally.settles[attempt->settled]++;
        if (attempt->settled == mismatchText() || attempt->settled == recordFailedText())
            return fail(QStringLiteral("%1: card %2 after %3 settled as \"%4\"")
                            .arg(st.name(), hexText(card.serial), attempt->command, attempt->settled));
        if (attempt->settled == settledRecordedText() || attempt->settled == cancelFinishedText())
            ++tally.rowsAnnounced;
        return bringToField(card);
    }

    // While the store is down: an operation is refused before any block goes out, and the card is
    // read again as usual.
    bool whileDown(const Attempt &attempt)
    {
        const Card &card = cards[attempt.card];
        StationProcess &st = station(card.home);
        if (st.call(QStringLiteral("ping")) != QLatin1String("ok"))
            return fail(QStringLiteral("%1 does not answer while the store is down").arg(st.name()));
        // A cut card waits off the reader until the store is back.
        if (attempt.outcome == QLatin1String("done ") + unfinishedText())
            return true;
        if (!bringToField(card))
            return false;
        const QByteArray before = dumpAt(st, card.serial);
        const CardImage image = CardImage::fromBytes(dataSectors(before));
        const QString command = image.cardType() == WalletCard ? QStringLiteral("recharge 1.00")
                                : image.cardType() == 0        ? QStringLiteral("issue wallet 1.00 auto")
                                                               : QStringLiteral("cancel");
        const QString refused = st.call(command);
        ++tally.operations;
        if (refused != QLatin1String("alert ") + journalUnusableText())
            return fail(QStringLiteral("%1: %2 while the store is down: %3").arg(st.name(), command, refused));
        ++tally.refusedWhileDown;
        if (dumpAt(st, card.serial) != before)
            return fail(QStringLiteral("%1: card %2 written while the store is down").arg(st.name(),
                                                                                         hexText(card.serial)));
        st.call(QStringLiteral("take ") + hexText(card.serial));
        return bringToField(card);
    }

    bool check(Attempt *attempts)
    {
        bool ok = true;
        for (int i = 0; i < 2; ++i)
            ok = checkAttempt(attempts[i]) && ok;
        return checkStore(QStringLiteral("after a round")) && ok;
    }

    // One operation's promise: the card changed exactly when it has its one row.
    bool checkAttempt(const Attempt &attempt)
    {
        const Card &card = cards[attempt.card];
        const QString what = QStringLiteral("%1, card %2, %3 (%4%5)")
                                 .arg(station(attempt.station).name(), hexText(card.serial), attempt.command,
                                      attempt.outcome, attempt.settled.isEmpty() ? QString()
                                                                                 : QStringLiteral(" / ") + attempt.settled);
        bool ok = false;
        QList<StoredRow> rows;
        // Rows written back after a fail-over take new ids, and the promoted server's own may be
        // lower than the primary's were: across one, this operation's rows are those no earlier
        // operation had.
        for (const StoredRow &row : storedRows(store, &ok, hexText(card.serial))) {
            if ((row.id > attempt.lastId || attempt.acrossFailover) && !booked.count(row.entryKey))
                rows << row;
        }
        if (!ok)
            return fail(what + QStringLiteral(": the store cannot be read"));
        for (const StoredRow &row : rows) {
            if (!row.entryKey.isEmpty())
                booked[row.entryKey] = row;
        }
        const QByteArray now = dataSectors(dumpAt(station(card.home), card.serial));
        const bool changed = now != attempt.before;
        const bool announced = attempt.outcome == QLatin1String("done ") + recordStoredText() ||
                               attempt.settled == settledRecordedText() || attempt.settled == cancelFinishedText();
        bool clean = true;
        if (rows.size() > 1) {
            ++tally.twice;
            clean = fail(QStringLiteral("%1: %2 rows").arg(what).arg(rows.size()));
        }
        if (announced && rows.isEmpty()) {
            ++tally.lost;
            clean = fail(what + QStringLiteral(": the pane announced a row the store does not hold"));
        }
        if (changed && rows.isEmpty()) {
            ++tally.unrecorded;
            clean = fail(what + QStringLiteral(": the card changed without a row"));
        }
        if (!changed && !rows.isEmpty()) {
            ++tally.phantom;
            clean = fail(what + QStringLiteral(": a row without a card change"));
        }
        if (!announced && !rows.isEmpty())
            clean = fail(what + QStringLiteral(": a row no pane announced"));
        return clean;
    }

    // No entry left in the journal; each card holds what its rows add up to; no number twice among
    // live cards.
    bool checkStore(const QString &when)
    {
        bool ok = false;
        const QStringList entries = journalEntries(store, &ok);
        if (!ok)
            return fail(when + QStringLiteral(": the journal cannot be read"));
        if (!entries.isEmpty())
            return fail(QStringLiteral("%1: journal entries left: %2").arg(when, entries.join(QStringLiteral("; "))));
        const QList<StoredRow> rows = storedRows(store, &ok);
        if (!ok)
            return fail(when + QStringLiteral(": the records cannot be read"));
        std::map<QString, StoredRow> last;
        for (const StoredRow &row : rows)
            last[row.phyId] = row;
        std::map<QString, QString> liveNumbers;
        for (const auto &entry : last) {
            const StoredRow &row = entry.second;
            if (row.optType == Cancel || (row.cardType != WalletCard && row.cardType != AuthCard) ||
                row.cardId.isEmpty())
                continue;
            const QString key = numberKey(row.cardId);
            if (liveNumbers.count(key))
                return fail(QStringLiteral("%1: number %2 belongs to live cards %3 and %4")
                                .arg(when, row.cardId, liveNumbers[key], row.phyId));
            liveNumbers[key] = row.phyId;
        }
        bool clean = true;
        for (const Card &card : cards)
            clean = checkLedger(card, rows, when) && clean;
        return clean;
    }

    bool checkLedger(const Card &card, const QList<StoredRow> &rows, const QString &when)
    {
        const QString phyId = hexText(card.serial);
        bool live = false;
        int type = 0;
        qint64 balance = 0;
        QString number;
        for (const StoredRow &row : rows) {
            if (row.phyId != phyId)
                continue;
            if (row.optType == Issue) {
                live = true;
                type = row.cardType;
                balance = row.pararm.toLongLong();
                number = row.cardId;
            } else if (row.optType == Recharge || row.optType == Deduct) {
                balance += row.pararm.toLongLong();
            } else if (row.optType == Cancel) {
                live = false;
            }
        }
        const QByteArray dump = dumpAt(station(card.home), card.serial);
        const CardImage image = CardImage::fromBytes(dataSectors(dump));
        const bool issued = isIssued(dump);
        QString problem;
        if (issued != live)
            problem = live ? QStringLiteral("is new, its rows say issued") : QStringLiteral("is issued, its rows say new");
        else if (live && image.cardType() != type)
            problem = QStringLiteral("has type %1, its rows say %2").arg(image.cardType()).arg(type);
        else if (live && type == WalletCard && qint64(image.balance()) != balance)
            problem = QStringLiteral("holds %1, its rows add up to %2").arg(image.balance()).arg(balance);
        else if (live && numberKey(image.cardNumber()) != numberKey(number))
            problem = QStringLiteral("has number %1, its rows say %2").arg(image.cardNumber(), number);
        if (problem.isEmpty())
            return true;
        ++tally.unrecorded;
        return fail(QStringLiteral("%1: card %2 %3").arg(when, phyId, problem));
    }

    StationProcess *stations[2];
    StoreConfig store;
    QRandomGenerator rng;
    std::vector<Card> cards;
    // Every row an operation was found with, by entry key.
    std::map<QString, StoredRow> booked;
};

} // namespace twostations

#endif // TWOSTATIONRUN_H
