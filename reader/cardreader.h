#ifndef CARDREADER_H
#define CARDREADER_H

#include "frame.h"
#include "m1cardresponse.h"
#include "readerbackend.h"

#include <QMutex>
#include <QSemaphore>
#include <QSerialPort>
#include <QThread>

#include <atomic>

class RingBuffer;

// Owns the serial port to the card-reader module. Requests are written from the calling (GUI)
// thread; replies are parsed in the worker thread and announced with one result signal each.
class CardReader : public ReaderBackend
{
    Q_OBJECT

public:
    explicit CardReader(QObject *parent = nullptr);
    ~CardReader() override;

    void M1_FindCard() override;
    void M1_ReadSerialId() override;
    void M1_VerifyKeyA(const quint8 *key, quint8 sector) override;
    void M1_VerifyKeyB(const quint8 *key, quint8 sector);
    void M1_ReadSector(quint8 sector, quint8 block) override;
    void M1_WriteSector(const quint8 *data, quint8 sector, quint8 block) override;
    void M1_ModifyKeyA(const quint8 *key, quint8 sector);

    bool openPort(const QString &portName, int baudRate);
    void closePort() override;
    bool isPortOpen() const override;
    void stopWorker() override;

signals:
    void M1_VerifyKeyBFinish(M1CardResponse response);
    void M1_ModifyKeyAFinish(M1CardResponse response);
    // Every port error but a read error; the ones that end the session also as readerError.
    void errorOccurred(QSerialPort::SerialPortError error);

public slots:
    void onRxData();
    void handleSerialError(QSerialPort::SerialPortError error);

protected:
    void run() override;

private:
    struct M1CardRequest
    {
        quint16 length = 0;
        quint8 cmdClass = kCmdClass;
        quint8 cmd = 0;
        const quint8 *payload = nullptr; // the caller's bytes, only during the call
    };

    void sendRequest(quint8 cmd, const quint8 *payload, int payloadSize);
    // Verify and modify requests: the sector, then the 6 key bytes.
    void sendKeyRequest(quint8 cmd, const quint8 *key, quint8 sector);
    int writeBytes(const char *bytes, int count);
    void decodeFrame(const QByteArray &frame);

    QSerialPort *serialPort;
    M1CardRequest request;
    QMutex writeLock;
    RingBuffer *rxRing;
    std::atomic<bool> stopRequested{false};
    QSemaphore *rxSignal;
    M1CardResponse response;
    FrameParser parser; // touched only by the worker thread
};

#endif // CARDREADER_H
