#ifndef SECTORSCAN_H
#define SECTORSCAN_H

#include "cardimage.h"
#include "writeplan.h"

class ReaderExchange;
struct ExchangeReply;

// Opens each data sector with the first of its keys that the card accepts and reads its four
// blocks. Used by the read of a card and by the read that settles a cut-off write.
class SectorScan
{
public:
    enum Result
    {
        Pending,
        Done,        // every sector opened, or one opened with none of its keys (see opened())
        Interrupted, // a time-out or a refused read: the card may have left the field
        OtherCard    // the serial after a key check was not the one to confirm
    };
    enum Mode
    {
        // Later sectors are tried only with the key that opened the first one; the scan stops at
        // a sector that refuses it.
        FollowFirstKey,
        // Every sector is tried with every key; one that refuses them all is passed over.
        EveryKey
    };

    explicit SectorScan(ReaderExchange *exchange) : exchange(exchange) {}

    // With confirmSerial, every key check that succeeds is followed by the serial: a module that
    // selects a newly laid card by itself would otherwise let another card's sectors pass for these.
    void start(int baseSector, const QList<SectorKey> &keys, Mode mode, const QByteArray &confirmSerial = {});
    Result take(const ExchangeReply &reply);

    // The index in keys of the key that opened the sector; -1 when none did or it was not tried.
    int opened(int sectorIndex) const { return openedKey[sectorIndex]; }
    bool allOpenedWith(int keyIndex) const;
    const CardImage &image() const { return read; }

private:
    void verifyNext();
    void nextSector();

    ReaderExchange *exchange;
    int baseSector = 0;
    QList<SectorKey> keys;
    Mode mode = FollowFirstKey;
    int sectorIndex = 0;
    int keyIndex = 0;
    QByteArray confirmSerial;
    bool confirming = false;
    int block = -1; // -1 while the sector is being opened
    int openedKey[CardImage::kSectorCount] = {-1, -1, -1};
    CardImage read;
    bool done = false;
};

#endif // SECTORSCAN_H
