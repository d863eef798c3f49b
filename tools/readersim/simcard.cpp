/*
 * Keeps a card as one flat 1024-byte image and applies the card's access rules to authenticated
 * reads and writes. authenticate() compares a key with the one in the sector's trailer and records
 * the sector and key type. readBlock(), writeBlock() and modifyKeyA() check that record through
 * sectorAccessible() and then ask the access conditions, decoded again from the trailer at each
 * call, whether the key may do it. rawBlock() and dump() read the image past these checks, and
 * blank() and fromDump() fill it directly.
 */
#include "simcard.h"

namespace {

const char kTransportTrailer[] = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x07\x80\x69\xFF\xFF\xFF\xFF\xFF\xFF";
const char kSak = 0x08;
const char kAtqa[] = {0x04, 0x00};

} // namespace

SimCard::SimCard() : m_memory(kDumpSize, '\0') {}

SimCard SimCard::blank(const QByteArray &serial4)
{
    SimCard card;
    // A longer serial is cut and a shorter one padded with zeros, so the loop can index all four
    // bytes.
    const QByteArray serial = serial4.left(kSerialBytes).leftJustified(kSerialBytes, '\0');
    char bcc = 0;
    for (int i = 0; i < kSerialBytes; ++i) {
        card.m_memory[i] = serial.at(i);
        // The check byte is the XOR of the serial bytes: 01 02 03 04 gives 04.
        bcc = char(bcc ^ serial.at(i));
    }
    card.m_memory[4] = bcc;
    card.m_memory[5] = kSak;
    card.m_memory[6] = kAtqa[0];
    card.m_memory[7] = kAtqa[1];
    // Sixteen bytes replace sixteen, which keeps every later offset valid; sector 1's trailer lies
    // at (1 * 4 + 3) * 16 = 112.
    for (int sector = 0; sector < kSectorCount; ++sector)
        card.m_memory.replace(offset(sector, kTrailerBlock), kBytesPerBlock, kTransportTrailer,
                              kBytesPerBlock);
    return card;
}

bool SimCard::fromDump(const QByteArray &dump, SimCard *card)
{
    if (dump.size() != kDumpSize || !card)
        return false;
    card->m_memory = dump;
    // An authentication won against the old image must not open a sector of the new one.
    card->resetAuthentication();
    return true;
}

QByteArray SimCard::dump() const
{
    return m_memory;
}

QByteArray SimCard::serial() const
{
    return m_memory.left(kSerialBytes);
}

QString SimCard::serialHex() const
{
    return QString::fromLatin1(serial().toHex().toUpper());
}

QByteArray SimCard::rawBlock(int sector, int block) const
{
    // Unchecked, block 4 of sector 0 would give offset 64, which is block 0 of sector 1.
    if (sector < 0 || sector >= kSectorCount || block < 0 || block >= kBlocksPerSector)
        return {};
    return m_memory.mid(offset(sector, block), kBytesPerBlock);
}

AccessConditions SimCard::accessConditions(int sector) const
{
    return AccessConditions::decode(rawBlock(sector, kTrailerBlock).mid(6, 3));
}

bool SimCard::authenticate(int sector, MifareKey keyType, const QByteArray &key)
{
    // Comes first, so that each failure below leaves no sector open.
    resetAuthentication();
    if (sector < 0 || sector >= kSectorCount || key.size() != kKeyBytes)
        return false;
    if (!accessConditions(sector).isValid())
        return false;
    const QByteArray trailer = rawBlock(sector, kTrailerBlock);
    // Key A is bytes 0 to 5 of the trailer, key B bytes 10 to 15.
    const QByteArray stored = keyType == MifareKey::A ? trailer.left(kKeyBytes) : trailer.right(kKeyBytes);
    if (stored != key)
        return false;
    m_authSector = sector;
    m_authKey = keyType;
    return true;
}

void SimCard::resetAuthentication()
{
    m_authSector = -1;
    m_authKey = MifareKey::A;
}

bool SimCard::sectorAccessible(int sector, int block) const
{
    if (sector != m_authSector || block < 0 || block >= kBlocksPerSector)
        return false;
    const AccessConditions conditions = accessConditions(sector);
    // Where the conditions make key B plain data, authenticate() still accepts it, but no block
    // opens with it.
    return conditions.isValid() && !(m_authKey == MifareKey::B && conditions.keyBIsData());
}

bool SimCard::readBlock(int sector, int block, QByteArray *data) const
{
    if (!sectorAccessible(sector, block))
        return false;
    const AccessConditions conditions = accessConditions(sector);
    QByteArray result = rawBlock(sector, block);
    if (block != kTrailerBlock) {
        if (!conditions.canReadData(block, m_authKey))
            return false;
    } else {
        // Key A never leaves the card; the rest only where the conditions allow.
        result.replace(0, kKeyBytes, QByteArray(kKeyBytes, '\0'));
        if (!conditions.canReadAccessBits(m_authKey))
            result.replace(6, 4, QByteArray(4, '\0'));
        if (!conditions.canReadKeyB(m_authKey))
            result.replace(10, kKeyBytes, QByteArray(kKeyBytes, '\0'));
    }
    // A null data only asks whether the read is allowed.
    if (data)
        *data = result;
    return true;
}

bool SimCard::writeBlock(int sector, int block, const QByteArray &data16)
{
    if (data16.size() != kBytesPerBlock || !sectorAccessible(sector, block))
        return false;
    // Holds for either key, whatever the access conditions say.
    if (sector == 0 && block == 0)
        return false; // the manufacturer block is read-only
    if (block == kTrailerBlock)
        return writeTrailer(sector, data16);
    if (!accessConditions(sector).canWriteData(block, m_authKey))
        return false;
    m_memory.replace(offset(sector, block), kBytesPerBlock, data16);
    return true;
}

bool SimCard::writeTrailer(int sector, const QByteArray &data16)
{
    // Each part of the trailer changes only where the current conditions allow it; the others
    // keep their value. New access bytes take effect for the next access, even invalid ones.
    const AccessConditions conditions = accessConditions(sector);
    const int at = offset(sector, kTrailerBlock);
    bool changed = false;
    // The conditions were decoded before the first replace, so access bytes in data16 have no say
    // over the keys that come with them.
    if (conditions.canWriteKeyA(m_authKey)) {
        m_memory.replace(at, kKeyBytes, data16.left(kKeyBytes));
        changed = true;
    }
    if (conditions.canWriteKeyB(m_authKey)) {
        m_memory.replace(at + 10, kKeyBytes, data16.mid(10, kKeyBytes));
        changed = true;
    }
    if (conditions.canWriteAccessBits(m_authKey)) {
        m_memory.replace(at + 6, 4, data16.mid(6, 4));
        changed = true;
    }
    // One changed part is enough for success, so true does not mean that all of data16 was stored.
    return changed;
}

bool SimCard::modifyKeyA(int sector, const QByteArray &key6)
{
    if (key6.size() != kKeyBytes || !sectorAccessible(sector, kTrailerBlock))
        return false;
    if (!accessConditions(sector).canWriteKeyA(m_authKey))
        return false;
    // The authentication lasts through the change, since it records the sector and key type, not
    // the key's bytes.
    m_memory.replace(offset(sector, kTrailerBlock), kKeyBytes, key6);
    return true;
}
