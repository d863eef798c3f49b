#ifndef M1CARDRESPONSE_H
#define M1CARDRESPONSE_H

#include <QMetaType>
#include <QtGlobal>

// The result of one reader command, handed to receivers by value.
struct M1CardResponse
{
    quint8 cmd = 0;
    quint8 status = 0; // 0x59 ("Y") is success
    quint8 sector = 0;
    quint8 block = 0;
    quint16 dataLen = 0; // valid bytes in data; the rest are 0
    quint8 data[16] = {};
};

Q_DECLARE_METATYPE(M1CardResponse)

#endif // M1CARDRESPONSE_H
