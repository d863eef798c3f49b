#include "pcscfirmware.h"

#include "pcscapdu.h"

namespace {

constexpr int kHeaderSize = 4;
constexpr int kBlockCount = SimCard::kSectorCount * SimCard::kBlocksPerSector;
// Load key's P1: the key goes to the reader's volatile memory.
constexpr quint8 kVolatileKey = 0x00;
// General authenticate's data: version, block MSB and LSB, key type, key slot.
constexpr int kAuthenticateDataSize = 5;
constexpr quint8 kAuthenticateVersion = 0x01;

// Where a maker's firmware keeps a key loaded with P1 and P2: the key number authenticate then
// names, and whether that is EEPROM. False for a form it does not take.
bool dialectSlot(const PcscDialect &dialect, quint8 p1, quint8 p2, int *keyNumber, bool *eeprom)
{
    const QByteArray id(dialect.id);
    *eeprom = false;
    *keyNumber = p2;
    if (id == "acs-pn532")
        return p1 == 0x00 && p2 <= 0x01;
    if (id == "acs-acr128") {
        *eeprom = p2 < 0x20;
        return p1 == 0x00 && p2 <= 0x20;
    }
    if (id.startsWith("identiv")) {
        // The uTrust and CLOUD manuals name key 01; samples for the SCL01x name 00.
        *keyNumber = dialect.keyNumber;
        return p1 == 0x00 && (p2 == kMifareKeyA || p2 == kMifareKeyB);
    }
    if (id.startsWith("omnikey")) {
        *eeprom = p1 == 0x20;
        return (p1 == 0x00 || p1 == 0x20) && p2 == 0x00;
    }
    return false;
}

QByteArray statusWord(quint16 sw)
{
    QByteArray bytes;
    bytes.append(char(sw >> 8));
    bytes.append(char(sw & 0xFF));
    return bytes;
}

} // namespace

// A short command APDU taken apart: header, then Lc and data, then Le, each part optional.
struct PcscFirmware::Command
{
    bool valid = false;
    quint8 cla = 0;
    quint8 ins = 0;
    quint8 p1 = 0;
    quint8 p2 = 0;
    QByteArray data;
    int le = -1; // -1: none; 0 stands for 256

    explicit Command(const QByteArray &apdu)
    {
        if (apdu.size() < kHeaderSize)
            return;
        cla = quint8(apdu.at(0));
        ins = quint8(apdu.at(1));
        p1 = quint8(apdu.at(2));
        p2 = quint8(apdu.at(3));
        const int rest = apdu.size() - kHeaderSize;
        if (rest == 0) {
            valid = true;
        } else if (rest == 1) {
            le = quint8(apdu.at(kHeaderSize));
            valid = true;
        } else {
            const int lc = quint8(apdu.at(kHeaderSize));
            // Lc 0 opens an extended-length APDU, which these commands never need.
            if (lc == 0 || (rest != 1 + lc && rest != 2 + lc))
                return;
            data = apdu.mid(kHeaderSize + 1, lc);
            if (rest == 2 + lc)
                le = quint8(apdu.back());
            valid = true;
        }
    }

    bool hasBlock() const { return p1 == 0 && p2 < kBlockCount; }
    int sector() const { return p2 / SimCard::kBlocksPerSector; }
    int block() const { return p2 % SimCard::kBlocksPerSector; }
};

QByteArray PcscFirmware::mifare1kAtr()
{
    return QByteArray::fromHex("3B8F8001804F0CA000000306030001000000006A");
}

QByteArray PcscFirmware::transmit(const QByteArray &apdu, SimCard *card, bool *written)
{
    bool changed = false;
    const Command command(apdu);
    QByteArray response;
    SimCard *fieldCard = card;
    // With the field off the reader sees no card.
    if (m_fieldOff)
        card = nullptr;
    if (!command.valid)
        response = statusWord(SwWrongLength);
    else if (command.cla != kApduClass)
        response = statusWord(SwUnknownClass);
    else if (command.ins == kInsGetUid)
        response = getUid(command, card);
    else if (command.ins == kInsLoadKey)
        response = loadKey(command);
    else if (command.ins == kInsAuthenticate)
        response = authenticate(command, card);
    else if (command.ins == kInsReadBinary)
        response = readBinary(command, card);
    else if (command.ins == kInsUpdateBinary)
        response = updateBinary(command, card, &changed);
    else if (command.ins == kInsManageSession)
        response = manageSession(command, fieldCard);
    else
        response = statusWord(SwUnknownInstruction);
    if (written)
        *written = changed;
    return response;
}

void PcscFirmware::reselect(SimCard *card)
{
    m_halted = false;
    m_fieldOff = false;
    if (card)
        card->resetAuthentication();
}

bool PcscFirmware::holdsKey(const QByteArray &key) const
{
    for (const QByteArray &slot : m_keys) {
        if (slot == key)
            return true;
    }
    for (const QByteArray &slot : m_dialectKeys) {
        if (slot == key)
            return true;
    }
    return false;
}

void PcscFirmware::powerCycle(SimCard *card)
{
    if (!m_dialect || m_dialect->fieldSwitch != PcscFieldSwitch::ManageSession)
        reselect(card);
    else if (card)
        card->resetAuthentication();
}

// Only the transparent session's switch of the field; its other data objects are of no use to the
// station. The field may be switched only inside a session, as the manuals show it (the harsher
// reading: none says it may be outside one).
QByteArray PcscFirmware::manageSession(const Command &command, SimCard *card)
{
    if (!m_dialect || m_dialect->fieldSwitch != PcscFieldSwitch::ManageSession)
        return statusWord(SwUnknownInstruction);
    if (command.p1 != 0 || command.p2 != 0)
        return statusWord(SwWrongParameters);
    if (command.data.isEmpty() || command.data.size() % 2 != 0)
        return statusWord(SwWrongLength);
    QByteArray status;
    for (int i = 0; i < command.data.size(); i += 2) {
        const quint8 tag = quint8(command.data.at(i));
        if (command.data.at(i + 1) != 0)
            return statusWord(SwWrongLength);
        const bool inSession = m_transparentSession;
        if (tag == kStartTransparentSession) {
            m_transparentSession = true;
        } else if (tag == kEndTransparentSession && inSession) {
            m_transparentSession = false;
        } else if (tag == kRfOff && inSession) {
            m_fieldOff = true;
            m_halted = false;
            if (card)
                card->resetAuthentication();
        } else if (tag == kRfOn && inSession) {
            if (m_fieldOff)
                reselect(card);
        } else {
            // The generic error status data object: the failed object's place, then the status word.
            return status + QByteArray::fromHex("C00301") + statusWord(SwNotSupported) +
                   statusWord(SwNotSupported);
        }
        status += QByteArray::fromHex("C003009000");
    }
    return status + statusWord(SwSuccess);
}

void PcscFirmware::warmReset(SimCard *card)
{
    if (!m_dialect || m_dialect->warmResetSelects)
        reselect(card);
    else if (card)
        card->resetAuthentication();
}

QByteArray PcscFirmware::getUid(const Command &command, const SimCard *card) const
{
    if (command.p1 != 0 || command.p2 != 0)
        return statusWord(SwWrongParameters);
    if (!command.data.isEmpty())
        return statusWord(SwWrongLength);
    // The reader answers from the UID it kept at the last selection: a halted card says nothing,
    // and the reader does not ask it.
    if (!card)
        return statusWord(SwNoAnswer);
    return card->uid() + statusWord(SwSuccess);
}

// The key goes to the reader's own memory, so this works whatever the card does, and a refused
// form leaves the card as it was.
QByteArray PcscFirmware::loadKey(const Command &command)
{
    if (m_dialect) {
        int keyNumber = -1;
        bool eeprom = false;
        if (!dialectSlot(*m_dialect, command.p1, command.p2, &keyNumber, &eeprom))
            return statusWord(m_dialect->refusedSw);
        if (command.data.size() != SimCard::kKeyBytes)
            return statusWord(SwWrongLength);
        m_dialectKeys[quint8(keyNumber)] = command.data;
        if (eeprom)
            ++m_eepromWrites;
        return statusWord(SwSuccess);
    }
    if (command.p1 != kVolatileKey || command.p2 >= kKeySlots)
        return statusWord(SwWrongParameters);
    if (command.data.size() != SimCard::kKeyBytes)
        return statusWord(SwWrongLength);
    m_keys[command.p2] = command.data;
    return statusWord(SwSuccess);
}

QByteArray PcscFirmware::authenticate(const Command &command, SimCard *card)
{
    if (command.p1 != 0 || command.p2 != 0)
        return statusWord(SwWrongParameters);
    if (command.data.size() != kAuthenticateDataSize)
        return statusWord(SwWrongLength);
    const auto at = [&command](int i) { return quint8(command.data.at(i)); };
    const quint8 keyType = at(3);
    const quint8 slot = at(4);
    QByteArray loaded;
    if (m_dialect) {
        if (at(0) != kAuthenticateVersion || at(1) != 0 ||
            (keyType != kMifareKeyA && keyType != kMifareKeyB) || !m_dialectKeys.contains(slot))
            return statusWord(m_dialect->refusedSw);
        loaded = m_dialectKeys.value(slot);
    } else {
        if (at(0) != kAuthenticateVersion || at(1) != 0 ||
            (keyType != kMifareKeyA && keyType != kMifareKeyB) || slot >= kKeySlots)
            return statusWord(SwWrongParameters);
        if (m_keys[slot].isEmpty())
            return statusWord(SwNoKey);
        loaded = m_keys[slot];
    }
    if (!card || m_halted)
        return statusWord(SwNoAnswer);
    const MifareKey key = keyType == kMifareKeyA ? MifareKey::A : MifareKey::B;
    if (!card->authenticate(at(2) / SimCard::kBlocksPerSector, key, loaded))
        return halt(SwNoAnswer);
    return statusWord(SwSuccess);
}

// A card that refuses a command answers with a NAK and leaves the selected state: it ignores
// everything after until it is selected again.
QByteArray PcscFirmware::halt(quint16 sw)
{
    m_halted = true;
    return statusWord(sw);
}

QByteArray PcscFirmware::readBinary(const Command &command, const SimCard *card)
{
    if (!command.data.isEmpty() || command.le != SimCard::kBytesPerBlock)
        return statusWord(SwWrongLength);
    if (!card || m_halted)
        return statusWord(SwNoAnswer);
    if (!command.hasBlock())
        return halt(SwNoSuchBlock);
    QByteArray data;
    if (!card->readBlock(command.sector(), command.block(), &data))
        return halt(SwNotAllowed);
    return data + statusWord(SwSuccess);
}

QByteArray PcscFirmware::updateBinary(const Command &command, SimCard *card, bool *written)
{
    if (command.data.size() != SimCard::kBytesPerBlock || command.le >= 0)
        return statusWord(SwWrongLength);
    if (!card || m_halted)
        return statusWord(SwNoAnswer);
    if (!command.hasBlock())
        return halt(SwNoSuchBlock);
    if (!card->writeBlock(command.sector(), command.block(), command.data))
        return halt(SwNotAllowed);
    *written = true;
    return statusWord(SwSuccess);
}
