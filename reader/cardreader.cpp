/*
 * Sends framed requests over a serial port and turns the bytes that come back into result signals.
 * Requests are built and written in the caller's thread. Incoming bytes pass from onRxData()
 * through rxRing to run() in the worker thread, where the parser cuts them into frames and
 * decodeFrame() emits the results. rxSignal wakes the worker both for new bytes and for stopping,
 * so whoever sets stopRequested must also release it.
 */
#include "cardreader.h"

#include "ringbuffer.h"

#include <QDebug>
#include <QMutexLocker>

#include <cstring>

namespace {
// In bytes: nine frames of the longest size, 26 bytes, take 234 of them.
constexpr int kRxRingCapacity = 256;
constexpr qint64 kPortReadBufferSize = 256;
} // namespace

CardReader::CardReader(QObject *parent)
    : ReaderBackend(parent), serialPort(new QSerialPort), rxRing(new RingBuffer(kRxRingCapacity)),
      rxSignal(new QSemaphore(0))
{
    // Signals emitted in the worker reach objects of other threads through queued connections,
    // which need their argument types registered by name.
    qRegisterMetaType<M1CardResponse>("M1CardResponse");
    qRegisterMetaType<QSerialPort::SerialPortError>("QSerialPort::SerialPortError");
    qRegisterMetaType<ReaderError>("ReaderError");
    connect(serialPort, &QSerialPort::readyRead, this, &CardReader::onRxData);
    connect(serialPort, &QSerialPort::errorOccurred, this, &CardReader::handleSerialError);
}

CardReader::~CardReader()
{
    // Destroying a running QThread aborts the process; make sure the loop has ended.
    if (isRunning()) {
        // Without the stop request the worker could sleep in acquire() and wait() would never
        // return. The deletes below must follow, because run() uses rxRing and rxSignal.
        stopWorker();
        wait();
    }
    qDebug("~CardReader");
    delete rxRing;
    delete rxSignal;
    delete serialPort;
}

void CardReader::M1_FindCard()
{
    sendRequest(CmdFindCard, nullptr, 0);
}

void CardReader::M1_ReadSerialId()
{
    sendRequest(CmdReadSerialId, nullptr, 0);
}

// Builds 7 payload bytes, the sector and then the key. A null key sends nothing, so no reply
// signal follows.
void CardReader::sendKeyRequest(quint8 cmd, const quint8 *key, quint8 sector)
{
    if (!key)
        return;
    quint8 payload[1 + kKeySize];
    payload[0] = sector;
    std::memcpy(payload + 1, key, kKeySize);
    sendRequest(cmd, payload, sizeof payload);
}

void CardReader::M1_VerifyKeyA(const quint8 *key, quint8 sector)
{
    sendKeyRequest(CmdVerifyKeyA, key, sector);
}

void CardReader::M1_VerifyKeyB(const quint8 *key, quint8 sector)
{
    sendKeyRequest(CmdVerifyKeyB, key, sector);
}

void CardReader::M1_ReadSector(quint8 sector, quint8 block)
{
    const quint8 payload[2] = {sector, block};
    sendRequest(CmdReadSector, payload, sizeof payload);
}

void CardReader::M1_WriteSector(const quint8 *data, quint8 sector, quint8 block)
{
    if (!data)
        return;
    // 18 bytes in all; with class and command the length field becomes 20 and the whole frame 25
    // bytes.
    quint8 payload[2 + kBlockSize];
    payload[0] = sector;
    payload[1] = block;
    std::memcpy(payload + 2, data, kBlockSize);
    sendRequest(CmdWriteSector, payload, sizeof payload);
}

void CardReader::M1_ModifyKeyA(const quint8 *key, quint8 sector)
{
    sendKeyRequest(CmdModifyKeyA, key, sector);
}

bool CardReader::openPort(const QString &portName, int baudRate)
{
    serialPort->setPortName(portName);
    serialPort->setBaudRate(baudRate, QSerialPort::AllDirections);
    serialPort->setDataBits(QSerialPort::Data8);
    serialPort->setParity(QSerialPort::NoParity);
    serialPort->setStopBits(QSerialPort::OneStop);
    serialPort->setFlowControl(QSerialPort::NoFlowControl);
    serialPort->setReadBufferSize(kPortReadBufferSize);
    return serialPort->open(QIODevice::ReadWrite);
}

void CardReader::closePort()
{
    if (serialPort->isOpen())
        serialPort->close();
}

bool CardReader::isPortOpen() const
{
    return serialPort->isOpen();
}

void CardReader::stopWorker()
{
    // The flag must be set before the release. In the reverse order the worker could use up the
    // permit, still see false and go back to sleep in acquire().
    stopRequested = true;
    rxSignal->release();
}

void CardReader::onRxData()
{
    if (!serialPort->isOpen() || serialPort->bytesAvailable() <= 0)
        return;
    const QByteArray chunk = serialPort->readAll();
    // A chunk that does not fit is lost whole; the parser then drops the broken frame.
    rxRing->append(chunk);
    rxSignal->release();
}

void CardReader::handleSerialError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::ReadError)
        return;
    // Errors without a case below are reported by this signal alone.
    emit errorOccurred(error);
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        emit readerError(ReaderError::DeviceGone);
        break;
    case QSerialPort::PermissionError:
        emit readerError(ReaderError::AccessDenied);
        break;
    case QSerialPort::ResourceError:
        emit readerError(ReaderError::LinkLost);
        break;
    default:
        break;
    }
}

void CardReader::run()
{
    for (;;) {
        if (stopRequested)
            return;
        rxSignal->acquire();
        quint8 byte = 0;
        // One permit stands for a whole chunk, so the ring is drained each time; a permit that
        // finds it already empty does no harm. The parser keeps its state between passes, so a
        // frame may span several chunks.
        while (rxRing->takeByte(&byte)) {
            if (parser.feed(byte))
                decodeFrame(parser.frame());
        }
    }
}

void CardReader::sendRequest(quint8 cmd, const quint8 *payload, int payloadSize)
{
    request.length = quint16(2 + payloadSize);
    request.cmdClass = kCmdClass;
    request.cmd = cmd;
    request.payload = payload;
    // fromRawData() does not copy, but buildFrame() appends the bytes to its own array before the
    // caller's buffer goes out of scope.
    const QByteArray frame =
        buildFrame(cmd, QByteArray::fromRawData(reinterpret_cast<const char *>(payload), payloadSize));
    writeBytes(frame.constData(), frame.size());
    request.payload = nullptr;
}

int CardReader::writeBytes(const char *bytes, int count)
{
    if (!serialPort->isOpen())
        return -1;
    // Keeps the bytes of two frames from mixing when requests come from different threads.
    QMutexLocker locker(&writeLock);
    qint64 written = 0;
    // write() may accept only part of the bytes; the loop goes on from the first one not yet
    // taken.
    while (written < count) {
        const qint64 n = serialPort->write(bytes + written, count - written);
        // Zero would spin forever; treat it like an error.
        if (n <= 0)
            return -1;
        written += n;
    }
    // Push the frame to the line now rather than on the next event loop pass.
    serialPort->flush();
    return count;
}

void CardReader::decodeFrame(const QByteArray &frame)
{
    // The leading :: picks the free function; without it the name would mean this method.
    if (!::decodeFrame(frame, &response))
        return;
    // Each signal carries its own copy, so a later reply cannot change one being handled.
    const M1CardResponse reply = response;
    switch (reply.cmd) {
    case CmdVerifyKeyB:
    case kVerifyKeyBAltReply:
        emit M1_VerifyKeyBFinish(reply);
        break;
    case CmdModifyKeyA:
        emit M1_ModifyKeyAFinish(reply);
        break;
    default:
        announce(reply);
        break;
    }
}
