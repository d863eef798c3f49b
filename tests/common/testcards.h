#ifndef TESTCARDS_H
#define TESTCARDS_H

// Card images the end-to-end tests put on the simulated reader.

#include "cardimage.h"

#include <QByteArray>
#include <QString>

// A wallet card as a station with the given operator code issues it.
inline CardImage walletCardImage(quint32 balance,
                                 const QByteArray &operatorCode = QByteArrayLiteral("OP01234567"))
{
    CardImage image;
    image.setHolderName(QStringLiteral("李四"));
    image.setOperatorCode(operatorCode);
    image.setPhone(QStringLiteral("13912345678"));
    image.setIdMarker(1);
    image.setIdNumber(QStringLiteral("440101198001011234"));
    image.setCardStatus(StatusNormal);
    image.setBalance(balance);
    image.setCardType(WalletCard);
    image.setCardNumber(QStringLiteral("100200"));
    image.setFixedTime();
    image.setUsePassword(false);
    image.updateChecksums();
    return image;
}

#endif // TESTCARDS_H
