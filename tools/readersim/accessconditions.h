#ifndef ACCESSCONDITIONS_H
#define ACCESSCONDITIONS_H

// Decodes the access bytes of a MIFARE Classic sector trailer (bytes 6-8) into the
// C1/C2/C3 condition of each block and answers what each key may do with it.

#include <QByteArray>
#include <QtGlobal>

enum class MifareKey
{
    A,
    B
};

class AccessConditions
{
public:
    // Conditions are packed per block as (C1 << 2) | (C2 << 1) | C3; block 3 is the trailer.
    static AccessConditions decode(const QByteArray &accessBytes);
    static QByteArray encode(quint8 block0, quint8 block1, quint8 block2, quint8 trailer);

    // False when an inverted copy disagrees: the card then refuses the whole sector.
    bool isValid() const { return m_valid; }
    quint8 condition(int block) const;

    bool canReadData(int block, MifareKey key) const;
    bool canWriteData(int block, MifareKey key) const;

    bool canWriteKeyA(MifareKey key) const;
    bool canReadAccessBits(MifareKey key) const;
    bool canWriteAccessBits(MifareKey key) const;
    bool canReadKeyB(MifareKey key) const;
    bool canWriteKeyB(MifareKey key) const;
    // A readable key B is plain data, so the card refuses any access after authenticating with it.
    bool keyBIsData() const;

private:
    bool keyUsable(MifareKey key) const;

    bool m_valid = false;
    quint8 m_conditions[4] = {};
};

#endif // ACCESSCONDITIONS_H
