#ifndef CARDREVIEW_H
#define CARDREVIEW_H

// What root reviews of the cards whose balance the store doubts: each flagged card with its signs,
// and its history in this store, rows and sightings together, oldest first.

#include "cardcheck.h"

#include <QList>
#include <QString>

class StoreConnection;

struct FlaggedCard
{
    QString phyId;
    QString cardId;
    qint64 issueId = -1; // the issue row its history begins at
    qint64 ledger = 0;   // L
    QList<CardSign> signs;
};

struct CardHistoryLine
{
    enum Kind
    {
        Row,
        Sighting
    };
    Kind kind = Row;
    qint64 stamp = 0; // seconds since the epoch; 0 unknown
    qint64 balance = 0;
    int optType = 0; // a row's operation
    int cardStatus = 0;
    QString lastPileNumber;
    quint32 lastChargeTime = 0;
    QString station;
    QString account;
};

namespace CardReview {

// Cards with a flag root has not decided on, by issue row; *ok false on an error.
QList<FlaggedCard> flaggedCards(StoreConnection &store, bool *ok);
// The history that issueId begins, oldest first; at one instant a row comes before a sighting.
QList<CardHistoryLine> history(StoreConnection &store, qint64 issueId, bool *ok);

} // namespace CardReview

#endif // CARDREVIEW_H
