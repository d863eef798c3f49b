#ifndef PCSCFIRMWARE_H
#define PCSCFIRMWARE_H

// What a PC/SC desk reader's firmware does with the storage-card command APDUs for the MIFARE
// Classic card on its field. It keeps what a reader keeps between commands: the loaded keys, and
// whether the card still answers: a card that refuses a command halts until it is selected again.

#include "pcscdialect.h"
#include "simcard.h"

#include <QByteArray>
#include <QMap>

class PcscFirmware
{
public:
    enum StatusWord : quint16
    {
        SwSuccess = 0x9000,
        SwNoAnswer = 0x6300, // no card on the field, a halted card, or a key the card refused
        SwWrongLength = 0x6700,
        SwNotAllowed = 0x6982, // neither the authentication nor the access conditions allow it
        SwNoKey = 0x6986,      // authenticate with a key slot never loaded
        SwNotSupported = 0x6A81,
        SwNoSuchBlock = 0x6A82,
        SwWrongParameters = 0x6B00,
        SwUnknownInstruction = 0x6D00,
        SwUnknownClass = 0x6E00,
    };
    static constexpr int kKeySlots = 2;

    // The ATR a PC/SC reader reports for a MIFARE Classic 1K card.
    static QByteArray mifare1kAtr();

    // Carries out one command APDU on the card (null: the field is empty) and returns the response
    // APDU; *written tells whether the card's memory changed.
    QByteArray transmit(const QByteArray &apdu, SimCard *card, bool *written = nullptr);
    // A maker's dialect of Load Key and authenticate (other forms get its status word, and a warm
    // reset wakes a halted card only where it says so); none: any volatile slot 00 or 01, and the
    // warm reset wakes it.
    void setDialect(const PcscDialect *dialect) { m_dialect = dialect; }
    const PcscDialect *dialect() const { return m_dialect; }

    // The field switched off and on, or another card on the field: the card is selected afresh.
    void reselect(SimCard *card);
    // pcscd's power off and on of the card (SCARD_UNPOWER_CARD): the CCID driver sends only
    // IccPowerOff and IccPowerOn for it, which an ACS manual says do nothing to a contactless card,
    // so under a dialect with Manage Session the field stays on and a halted card stays halted.
    void powerCycle(SimCard *card);
    // A warm reset: the card is selected again only where the dialect does that.
    void warmReset(SimCard *card);
    bool isHalted() const { return m_halted; }
    // Loads that went to a slot in the reader's EEPROM, which wears with every write.
    int eepromWrites() const { return m_eepromWrites; }
    // Whether any of the reader's slots holds this key.
    bool holdsKey(const QByteArray &key) const;

private:
    struct Command;

    QByteArray getUid(const Command &command, const SimCard *card) const;
    QByteArray loadKey(const Command &command);
    QByteArray authenticate(const Command &command, SimCard *card);
    QByteArray readBinary(const Command &command, const SimCard *card);
    QByteArray updateBinary(const Command &command, SimCard *card, bool *written);
    QByteArray halt(quint16 sw);
    QByteArray manageSession(const Command &command, SimCard *card);

    QByteArray m_keys[kKeySlots];
    bool m_halted = false;
    bool m_transparentSession = false;
    bool m_fieldOff = false;
    const PcscDialect *m_dialect = nullptr;
    QMap<quint8, QByteArray> m_dialectKeys; // by the key number authenticate names
    int m_eepromWrites = 0;
};

#endif // PCSCFIRMWARE_H
