#ifndef CARDRESTORE_H
#define CARDRESTORE_H

// What the unresolved-writes view may ask of the card on the reader, without knowing the station:
// the window that owns the card flow implements it.

#include "writejournal.h"

#include <QObject>
#include <QString>

class CardRestore : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The serial (upper-case hexadecimal) of the card on the reader when its read ended refused, as
    // a card with mixed keys reads; empty otherwise.
    virtual QString refusedCardSerial() const = 0;
    // Puts that card back to factory state for root's voided entry of it (with its digests), when the
    // card is a half-written card of that entry; false when it may not start. Ends with
    // restoreFinished(), after restoreRefused() when the card is not such a card.
    virtual bool restoreToFactory(const QString &serial, const JournalEntry &voided, const QString &note) = 0;
    // The card on the reader is read afresh, so a resolved entry no longer holds it.
    virtual void readAgain() = 0;

signals:
    // A card came, went or was read: refusedCardSerial() may have changed.
    void cardChanged();
    void restoreFinished(bool ok);
    void restoreRefused();
};

#endif // CARDRESTORE_H
