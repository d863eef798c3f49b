#ifndef READERBACKEND_H
#define READERBACKEND_H

#include "m1cardresponse.h"

#include <QMetaType>
#include <QThread>

// A link error that ends the reader's session, whatever kind of reader it is.
enum class ReaderError
{
    DeviceGone,    // unplugged, or no such device
    AccessDenied,  // the device exists but may not be opened
    LinkLost,      // the device stopped answering the operating system
    KeyLoadRefused // the reader takes no key in any form we know
};
Q_DECLARE_METATYPE(ReaderError)

// What the card flow asks of a card reader, whatever kind it is: the five requests one card
// session uses, each answered by one result signal carrying an M1CardResponse, from the reader's
// worker thread. A request the reader cannot carry out is answered with a failure status.
class ReaderBackend : public QThread
{
    Q_OBJECT

public:
    using QThread::QThread;

    virtual void M1_FindCard() = 0;
    virtual void M1_ReadSerialId() = 0;
    virtual void M1_VerifyKeyA(const quint8 *key, quint8 sector) = 0;
    virtual void M1_ReadSector(quint8 sector, quint8 block) = 0;
    virtual void M1_WriteSector(const quint8 *data, quint8 sector, quint8 block) = 0;

    virtual bool isPortOpen() const = 0;
    virtual void closePort() = 0;
    virtual void stopWorker() = 0;

protected:
    // Emits the result signal of the reply's command; false for a command not among the five.
    bool announce(const M1CardResponse &reply);

signals:
    void M1_FindCardFinish(M1CardResponse response);
    void M1_ReadSerialIdFinish(M1CardResponse response);
    void M1_VerifyKeyAFinish(M1CardResponse response);
    void M1_ReadSectorFinish(M1CardResponse response);
    void M1_WriteSectorFinish(M1CardResponse response);
    void readerError(ReaderError error);
};

#endif // READERBACKEND_H
