#ifndef WRITEPLAN_H
#define WRITEPLAN_H

// What one write puts on a card, as data: per data sector the keys that may open it, the data
// blocks with their bytes, and the trailer when the sector's key changes. One executor runs any
// plan; a test can print a plan and compare it.

#include "cardimage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct SectorKey
{
    QByteArray key; // 6 bytes of key A
    QString name;   // "factory" or "card": what a plan's text shows instead of the key
};

struct BlockWrite
{
    int block = 0;
    QByteArray data; // 16 bytes
};

struct SectorWrite
{
    int sector = 0;          // the reader's sector number
    QList<SectorKey> keys;   // tried in order until one opens the sector
    QList<BlockWrite> blocks;
    QByteArray trailer;      // empty: the sector keeps its key
    SectorKey trailerKey;    // the key A the trailer sets
    bool trailerFirst = false;
    // The card may hold trailerKey here before the write starts (a cut write leaves a mix). When
    // not, only this write's own trailer explains a sector that opens with it.
    bool mayHoldTrailerKey = true;

    // A sector that opens with the key its trailer sets has that trailer already.
    bool needsTrailer(const SectorKey &openedWith) const
    {
        return !trailer.isEmpty() && openedWith.key != trailerKey.key;
    }
};

struct WritePlan
{
    QList<SectorWrite> sectors;

    bool changesKeys() const;
    // One line per sector: "6 open factory|card, trailer card first, blocks 1". No key bytes and
    // no block data, so it may be logged.
    QStringList text() const;
};

SectorKey factorySectorKey();
SectorKey cardSectorKey(const QByteArray &seedKey, const QByteArray &serial);

// Rewrites the seven data blocks of image; the card's key stays.
WritePlan updatePlan(const CardImage &image, int baseSector, const SectorKey &cardKey);
// Keys a factory card with its own key and writes image. A sector that opens with the card's key
// is written only where this very write keyed it: a new card holds no such sector.
WritePlan issuePlan(const CardImage &image, int baseSector, const SectorKey &cardKey);
// Zeroes the seven data blocks and gives every data sector back the factory key; also what
// puts a card whose issue or cancel was cut off back to factory state.
WritePlan factoryResetPlan(int baseSector, const SectorKey &cardKey);

#endif // WRITEPLAN_H
