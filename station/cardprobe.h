#ifndef CARDPROBE_H
#define CARDPROBE_H

#include "readerexchange.h"

#include <QByteArray>

// Find, then read the serial: which card, if any, lies on the field now. Every read, write
// attempt and repair attempt starts with it.
class CardProbe
{
public:
    enum Result
    {
        Pending, // the serial request is on the line
        NoCard,  // the find was refused
        Found,   // serial() holds the card's serial
        Failed   // no answer, or the serial could not be read
    };

    explicit CardProbe(ReaderExchange *exchange) : exchange(exchange) {}

    void start()
    {
        findDone = false;
        found.clear();
        exchange->find();
    }

    // The reply to the probe's request on the line.
    Result take(const ExchangeReply &reply)
    {
        if (!findDone) {
            if (reply.outcome == ExchangeReply::TimedOut)
                return Failed;
            if (!reply.ok)
                return NoCard;
            findDone = true;
            exchange->readSerial();
            return Pending;
        }
        if (!reply.succeeded())
            return Failed;
        found = reply.data;
        return Found;
    }

    // The find reply came in: a card answered on the field.
    bool sawCard() const { return findDone; }
    QByteArray serial() const { return found; }

private:
    ReaderExchange *exchange;
    bool findDone = false;
    QByteArray found;
};

#endif // CARDPROBE_H
