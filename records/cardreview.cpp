/*
 * Reads the doubted cards that still await a decision, and the past of one of them, without
 * writing anything. The first query yields one entry per issue row with its signs and ledger; the
 * issueId found there is what the second needs to put together that card's rows and sightings.
 * Both set *ok false before they start and true at the end, so a caller must look at *ok before
 * taking an empty list to mean that there is nothing to show.
 */
#include "cardreview.h"

#include "operationrecord.h"
#include "storeconnection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace CardReview {

QList<FlaggedCard> flaggedCards(StoreConnection &store, bool *ok)
{
    *ok = false;
    // A flag counts while its id lies above the flagHorizon of the newest decision on its issue
    // row, or above 0 when there is none. With flags 4 and 7 and a newest horizon of 4, only 7 is
    // listed. The grouping folds a sign flagged twice into one row, and the inner select takes the
    // money of the serial's newest row since issue, passing over password changes.
    QList<FlaggedCard> cards;
    QSqlQuery query(store.database());
    query.setForwardOnly(true);
    if (!query.exec(
            QStringLiteral(
                R"(select f."issueId", f."phyId", f."sign", i."cardId", )"
                R"((select r."money" from "Record" r where r."phyId" = i."phyId" and r."id" >= i."id" and )"
                R"(r."optType" <> %1 order by r."id" desc limit 1) )"
                R"(from "CardFlag" f join "Record" i on i."id" = f."issueId" )"
                R"(where f."id" > coalesce((select d."flagHorizon" from "CardDecision" d )"
                R"(where d."issueId" = f."issueId" order by d."id" desc limit 1), 0) )"
                R"(group by f."issueId", f."phyId", f."sign", i."cardId", i."phyId", i."id" )"
                R"(order by f."issueId", f."sign")")
                .arg(int(ChangePassword)))) {
        store.fail(QStringLiteral("flagged cards"), query.lastError());
        return cards;
    }
    while (query.next()) {
        const qint64 issueId = query.value(0).toLongLong();
        // The query orders by issueId, so a change of it begins a new card. Rows (12, sign 1),
        // (12, sign 3), (15, sign 2) give two cards, with signs 1 and 3 on the first and 2 on the
        // second. Without that order one card would appear several times.
        if (cards.isEmpty() || cards.constLast().issueId != issueId) {
            FlaggedCard card;
            card.issueId = issueId;
            card.phyId = query.value(1).toString();
            card.cardId = query.value(3).toString();
            card.ledger = query.value(4).toLongLong();
            cards << card;
        }
        cards.last().signs << CardSign(query.value(2).toInt());
    }
    *ok = !query.lastError().isValid();
    return cards;
}

QList<CardHistoryLine> history(StoreConnection &store, qint64 issueId, bool *ok)
{
    *ok = false;
    QList<CardHistoryLine> lines;
    QSqlQuery query(store.database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        R"(select r."optStamp", r."money", r."optType", r."station", r."account" from "Record" r )"
        R"(join "Record" i on i."id" = ? and r."phyId" = i."phyId" and r."id" >= i."id" order by r."id")"));
    query.addBindValue(issueId);
    if (!query.exec()) {
        store.fail(QStringLiteral("card history"), query.lastError());
        return lines;
    }
    while (query.next()) {
        CardHistoryLine line;
        line.kind = CardHistoryLine::Row;
        line.stamp = query.value(0).toLongLong();
        line.balance = query.value(1).toLongLong();
        line.optType = query.value(2).toInt();
        line.station = query.value(3).toString();
        line.account = query.value(4).toString();
        lines << line;
    }
    query.finish();
    query.prepare(QStringLiteral(
        R"(select "stamp", "balance", "cardStatus", "lastPileNumber", "lastChargeTime", "station", "account" )"
        R"(from "CardSighting" where "issueId" = ? order by "id")"));
    query.addBindValue(issueId);
    if (!query.exec()) {
        store.fail(QStringLiteral("card history"), query.lastError());
        return lines;
    }
    while (query.next()) {
        CardHistoryLine line;
        line.kind = CardHistoryLine::Sighting;
        line.stamp = query.value(0).toLongLong();
        line.balance = query.value(1).toLongLong();
        line.cardStatus = query.value(2).toInt();
        line.lastPileNumber = query.value(3).toString();
        line.lastChargeTime = quint32(query.value(4).toLongLong());
        line.station = query.value(5).toString();
        line.account = query.value(6).toString();
        lines << line;
    }
    // Each query came in id order, and the stable sort keeps that order among rows, or among
    // sightings, of the same second. A null stamp reads as 0 and so goes to the front.
    std::stable_sort(lines.begin(), lines.end(), [](const CardHistoryLine &a, const CardHistoryLine &b) {
        return a.stamp < b.stamp || (a.stamp == b.stamp && a.kind < b.kind);
    });
    *ok = true;
    return lines;
}

} // namespace CardReview
