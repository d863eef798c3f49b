#include "writeplan.h"

#include "cardkeys.h"

namespace {

// A sector is rekeyed from oldKey to newKey; a retried attempt may find the new key there already.
// No data block is ever readable with the factory key: a trailer that sets the card's own key goes
// before the data it guards, one that gives the factory key back goes after the data is zeroed.
WritePlan rekeyPlan(const CardImage &image, int baseSector, const SectorKey &oldKey, const SectorKey &newKey)
{
    WritePlan plan = updatePlan(image, baseSector, oldKey);
    const bool toFactory = newKey.key == transportKey();
    for (SectorWrite &sector : plan.sectors) {
        sector.keys.append(newKey);
        sector.trailer = buildTrailer(newKey.key);
        sector.trailerKey = newKey;
        sector.trailerFirst = !toFactory;
    }
    return plan;
}

} // namespace

SectorKey factorySectorKey()
{
    return {transportKey(), QStringLiteral("factory")};
}

SectorKey cardSectorKey(const QByteArray &seedKey, const QByteArray &serial)
{
    return {deriveCardKey(seedKey, serial), QStringLiteral("card")};
}

bool WritePlan::changesKeys() const
{
    for (const SectorWrite &sector : sectors) {
        if (!sector.trailer.isEmpty())
            return true;
    }
    return false;
}

QStringList WritePlan::text() const
{
    QStringList lines;
    for (const SectorWrite &sector : sectors) {
        QStringList keys;
        for (const SectorKey &key : sector.keys)
            keys << key.name;
        QStringList blocks;
        for (const BlockWrite &block : sector.blocks)
            blocks << QString::number(block.block);
        QString line = QStringLiteral("%1 open %2").arg(sector.sector).arg(keys.join(QLatin1Char('|')));
        if (!sector.trailer.isEmpty())
            line += QStringLiteral(", trailer %1 %2")
                        .arg(sector.trailerKey.name, sector.trailerFirst ? QStringLiteral("first")
                                                                         : QStringLiteral("last"));
        line += QStringLiteral(", blocks %1").arg(blocks.join(QLatin1Char(' ')));
        lines << line;
    }
    return lines;
}

WritePlan updatePlan(const CardImage &image, int baseSector, const SectorKey &cardKey)
{
    WritePlan plan;
    for (int index = 0; index < CardImage::kSectorCount; ++index) {
        SectorWrite sector;
        sector.sector = baseSector + index;
        sector.keys = {cardKey};
        for (const CardImage::BlockAddress &address : CardImage::kDataBlocks) {
            if (address.sectorIndex == index)
                sector.blocks.append({address.block, image.block(index, address.block)});
        }
        plan.sectors.append(sector);
    }
    return plan;
}

WritePlan issuePlan(const CardImage &image, int baseSector, const SectorKey &cardKey)
{
    WritePlan plan = rekeyPlan(image, baseSector, factorySectorKey(), cardKey);
    for (SectorWrite &sector : plan.sectors)
        sector.mayHoldTrailerKey = false;
    return plan;
}

WritePlan factoryResetPlan(int baseSector, const SectorKey &cardKey)
{
    return rekeyPlan(CardImage(), baseSector, cardKey, factorySectorKey());
}
