#ifndef VPCDLINK_H
#define VPCDLINK_H

#include <QByteArray>
#include <QObject>

class QTcpSocket;

// One connection of pcscd's virtual reader driver (vpcd): every message, either way, is a 2-byte
// big-endian length and then that many bytes. The driver's one-byte messages are control codes;
// any longer one is a command APDU. An ATR request and a command APDU are answered, nothing else.
class VpcdLink : public QObject
{
    Q_OBJECT

public:
    enum Control : quint8
    {
        PowerOff = 0x00,
        PowerOn = 0x01,
        Reset = 0x02,
        AtrRequest = 0x04
    };
    static constexpr int kMaxMessageSize = 0xFFFF;

    // Takes the connected socket over.
    explicit VpcdLink(QTcpSocket *socket, QObject *parent = nullptr);

    void send(const QByteArray &message);

signals:
    void messageReceived(const QByteArray &message);
    void disconnected();

private:
    void readAvailable();

    QTcpSocket *m_socket;
    QByteArray m_buffer;
};

#endif // VPCDLINK_H
