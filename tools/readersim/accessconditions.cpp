/*
 * Turns the three access bytes of a sector trailer into one 3-bit condition per block, and back
 * again. Decoding stores the four conditions together with a flag telling whether the inverted
 * copies agree. Each permission query then uses its block's condition as a row number in one of
 * two tables, one for data blocks and one for the trailer, and tests the row's key set against the
 * key asked about. All of these queries first pass through keyUsable, so a sector with bad access
 * bytes grants nothing.
 */
#include "accessconditions.h"

namespace {

// Who may do something: a set of keys.
enum : quint8
{
    Never = 0,
    ByA = 1,
    ByB = 2,
    ByAB = ByA | ByB
};

struct DataRule
{
    quint8 read, write;
};

struct TrailerRule
{
    quint8 writeKeyA, readAccess, writeAccess, readKeyB, writeKeyB;
};

// Indexed by (C1 << 2) | (C2 << 1) | C3.
const DataRule kDataRules[8] = {
    {ByAB, ByAB},  // 000 transport configuration
    {ByAB, Never}, // 001 value block, decrement only
    {ByAB, Never}, // 010 read only
    {ByB, ByB},    // 011
    {ByAB, ByB},   // 100
    {ByB, Never},  // 101
    {ByAB, ByB},   // 110 value block
    {Never, Never} // 111
};

const TrailerRule kTrailerRules[8] = {
    {ByA, ByA, Never, ByA, ByA},        // 000
    {ByA, ByA, ByA, ByA, ByA},          // 001 transport configuration
    {Never, ByA, Never, ByA, Never},    // 010
    {ByB, ByAB, ByB, Never, ByB},       // 011
    {ByB, ByAB, Never, Never, ByB},     // 100
    {Never, ByAB, ByB, Never, Never},   // 101
    {Never, ByAB, Never, Never, Never}, // 110
    {Never, ByAB, Never, Never, Never}  // 111
};

// Never is 0, so its mask test fails for both keys, and ByAB passes for either.
bool allows(quint8 who, MifareKey key)
{
    return who & (key == MifareKey::A ? ByA : ByB);
}

} // namespace

AccessConditions AccessConditions::decode(const QByteArray &accessBytes)
{
    AccessConditions result;
    // Short input gives the default result, which is not valid and so refuses every permission
    // query; bytes after the third are ignored.
    if (accessBytes.size() < 3)
        return result;
    const quint8 b6 = quint8(accessBytes.at(0));
    const quint8 b7 = quint8(accessBytes.at(1));
    const quint8 b8 = quint8(accessBytes.at(2));
    const quint8 c1 = b7 >> 4;
    const quint8 c2 = b8 & 0x0F;
    const quint8 c3 = b8 >> 4;
    // Each nibble is stored a second time inverted. For FF 07 80, c1 and c2 are 0 and c3 is 8, so
    // the copies must be F, F and 7, as they are; the trailer gets 001 and the data blocks 000.
    result.m_valid = (b6 & 0x0F) == (~c1 & 0x0F) && (b6 >> 4) == (~c2 & 0x0F) && (b7 & 0x0F) == (~c3 & 0x0F);
    for (int block = 0; block < 4; ++block) {
        result.m_conditions[block] =
            quint8((((c1 >> block) & 1) << 2) | (((c2 >> block) & 1) << 1) | ((c3 >> block) & 1));
    }
    return result;
}

QByteArray AccessConditions::encode(quint8 block0, quint8 block1, quint8 block2, quint8 trailer)
{
    // Only the low three bits of each condition are used. Conditions 0, 0, 0, 1 set c3 to 8 and
    // give FF 07 80, which decode turns back into the same four.
    const quint8 conditions[4] = {block0, block1, block2, trailer};
    quint8 c1 = 0, c2 = 0, c3 = 0;
    for (int block = 0; block < 4; ++block) {
        c1 |= ((conditions[block] >> 2) & 1) << block;
        c2 |= ((conditions[block] >> 1) & 1) << block;
        c3 |= (conditions[block] & 1) << block;
    }
    QByteArray bytes(3, '\0');
    bytes[0] = char(((~c2 & 0x0F) << 4) | (~c1 & 0x0F));
    bytes[1] = char((c1 << 4) | (~c3 & 0x0F));
    bytes[2] = char((c3 << 4) | c2);
    return bytes;
}

quint8 AccessConditions::condition(int block) const
{
    // Out of range yields 111, the data rule that grants nothing.
    return block >= 0 && block < 4 ? m_conditions[block] : 0x07;
}

bool AccessConditions::keyBIsData() const
{
    // True for trailer conditions 000, 001 and 010. It does not look at m_valid, which keyUsable
    // tests first.
    return kTrailerRules[m_conditions[3]].readKeyB != Never;
}

bool AccessConditions::keyUsable(MifareKey key) const
{
    return m_valid && (key == MifareKey::A || !keyBIsData());
}

bool AccessConditions::canReadData(int block, MifareKey key) const
{
    // The range test must come before the table lookup. Block 3 is refused here because the
    // trailer has rules of its own.
    return block >= 0 && block < 3 && keyUsable(key) && allows(kDataRules[m_conditions[block]].read, key);
}

bool AccessConditions::canWriteData(int block, MifareKey key) const
{
    return block >= 0 && block < 3 && keyUsable(key) && allows(kDataRules[m_conditions[block]].write, key);
}

bool AccessConditions::canWriteKeyA(MifareKey key) const
{
    return keyUsable(key) && allows(kTrailerRules[m_conditions[3]].writeKeyA, key);
}

bool AccessConditions::canReadAccessBits(MifareKey key) const
{
    return keyUsable(key) && allows(kTrailerRules[m_conditions[3]].readAccess, key);
}

bool AccessConditions::canWriteAccessBits(MifareKey key) const
{
    return keyUsable(key) && allows(kTrailerRules[m_conditions[3]].writeAccess, key);
}

// Key B never passes: in the rows where key B can be read, keyUsable already rejects it.
bool AccessConditions::canReadKeyB(MifareKey key) const
{
    return keyUsable(key) && allows(kTrailerRules[m_conditions[3]].readKeyB, key);
}

bool AccessConditions::canWriteKeyB(MifareKey key) const
{
    return keyUsable(key) && allows(kTrailerRules[m_conditions[3]].writeKeyB, key);
}
