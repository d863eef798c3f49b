#ifndef SETTLEDECISION_H
#define SETTLEDECISION_H

// What a card with an open journal entry says about the write that was cut off: a pure function
// of the facts read from the card, so it can be tested as a table.

#include "cardimage.h"

#include <QString>

enum class SectorOpened
{
    Neither,
    CardKey,
    FactoryKey
};

struct SettleFacts
{
    quint8 operation = 0; // OperationType of the entry
    int baseSector = 0;
    SectorOpened sectors[CardImage::kSectorCount] = {};
    // Per data block, in CardImage::kDataBlocks order: its digest equals the entry's before or
    // after digest. A block that was not read, or whose digest could not be made, matches neither.
    bool matchesBefore[CardImage::kDataBlockCount] = {};
    bool matchesAfter[CardImage::kDataBlockCount] = {};
};

enum class SettleOutcome
{
    Record,       // the card holds the change: store the row now (a password change: close the entry)
    Drop,         // the card holds the old contents: forget the entry
    Reset,        // a partial issue: put the card back to factory state, forget the entry
    FinishCancel, // a partial cancel: finish it, then store the row
    Unresolved    // the card is neither: keep the entry for an administrator
};

struct SettleDecision
{
    SettleOutcome outcome = SettleOutcome::Unresolved;
    QString reason; // for Unresolved
};

SettleDecision decideSettlement(const SettleFacts &facts);

#endif // SETTLEDECISION_H
