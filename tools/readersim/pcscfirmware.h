#ifndef PCSCFIRMWARE_H
#define PCSCFIRMWARE_H

// What a PC/SC desk reader's firmware does with the storage-card command APDUs for the MIFARE
// Classic card on its field. It keeps what a reader keeps between commands: the loaded keys, and
// whether the card still answers: a card that refuses a command halts until it is selected again.

#include "simcard.h"

#include <QByteArray>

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
    // Power on, off or reset, or another card on the field: the card is selected afresh.
    void reselect(SimCard *card);
    bool isHalted() const { return m_halted; }

private:
    struct Command;

    QByteArray getUid(const Command &command, const SimCard *card) const;
    QByteArray loadKey(const Command &command);
    QByteArray authenticate(const Command &command, SimCard *card);
    QByteArray readBinary(const Command &command, const SimCard *card);
    QByteArray updateBinary(const Command &command, SimCard *card, bool *written);
    QByteArray halt(quint16 sw);

    QByteArray m_keys[kKeySlots];
    bool m_halted = false;
};

#endif // PCSCFIRMWARE_H
