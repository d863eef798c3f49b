#include "settledecision.h"

#include "operationrecord.h"

namespace {

bool allSectors(const SettleFacts &facts, SectorOpened opened)
{
    for (SectorOpened sector : facts.sectors) {
        if (sector != opened)
            return false;
    }
    return true;
}

bool allBlocks(const bool (&matches)[CardImage::kDataBlockCount])
{
    for (bool match : matches) {
        if (!match)
            return false;
    }
    return true;
}

// Every block holds what it held or what it was to hold: the card is a partial run of this write.
bool partialRun(const SettleFacts &facts)
{
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        if (!facts.matchesBefore[i] && !facts.matchesAfter[i])
            return false;
    }
    return true;
}

SettleDecision decide(SettleOutcome outcome)
{
    return {outcome, QString()};
}

} // namespace

SettleDecision decideSettlement(const SettleFacts &facts)
{
    for (int i = 0; i < CardImage::kSectorCount; ++i) {
        if (facts.sectors[i] == SectorOpened::Neither)
            return {SettleOutcome::Unresolved,
                    QStringLiteral("扇区%1无法用派生密钥或出厂密钥认证").arg(facts.baseSector + i)};
    }
    const bool cardKeys = allSectors(facts, SectorOpened::CardKey);
    const bool factoryKeys = allSectors(facts, SectorOpened::FactoryKey);
    switch (facts.operation) {
    case Issue: {
        if (factoryKeys && allBlocks(facts.matchesBefore))
            return decide(SettleOutcome::Drop);
        // The row names the opening balance: the purse block must hold it. A pile's change since
        // leaves no proof that the card ever held it, nor does a write the reader answered but
        // the card did not take. Only the pile's log may differ.
        const int issuedBlocks[] = {0, 1, 2, 3, 4, 5};
        bool issued = cardKeys;
        for (int i : issuedBlocks)
            issued = issued && facts.matchesAfter[i];
        if (issued)
            return decide(SettleOutcome::Record);
        if (partialRun(facts))
            return decide(SettleOutcome::Reset);
        break;
    }
    case Cancel:
        if (cardKeys && allBlocks(facts.matchesBefore))
            return decide(SettleOutcome::Drop);
        if (factoryKeys && allBlocks(facts.matchesAfter))
            return decide(SettleOutcome::Record);
        if (partialRun(facts))
            return decide(SettleOutcome::FinishCancel);
        break;
    case ChangePassword:
        if (cardKeys && allBlocks(facts.matchesBefore) && !allBlocks(facts.matchesAfter))
            return decide(SettleOutcome::Drop);
        // No row and no money: a password block written without its flag, or the other way
        // round, leaves a card that works with one of the two passwords. The entry just closes.
        if (cardKeys && partialRun(facts))
            return decide(SettleOutcome::Record);
        break;
    default:
        if (cardKeys && allBlocks(facts.matchesAfter))
            return decide(SettleOutcome::Record);
        if (cardKeys && allBlocks(facts.matchesBefore))
            return decide(SettleOutcome::Drop);
        break;
    }
    return {SettleOutcome::Unresolved, QStringLiteral("卡片数据与写卡前后均不符")};
}
