#include "vpcdlink.h"

#include <QPointer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int kLengthSize = 2;

// vpcd writes a message's length and its bytes in two sends without TCP_NODELAY, so the bytes
// wait for the length's ACK; an ACK the kernel delays costs every message up to 40 ms.
void acknowledgeNow(QTcpSocket *socket)
{
#ifdef TCP_QUICKACK
    const int on = 1;
    setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    Q_UNUSED(socket)
#endif
}

} // namespace

VpcdLink::VpcdLink(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::readyRead, this, &VpcdLink::readAvailable);
    connect(m_socket, &QTcpSocket::disconnected, this, &VpcdLink::disconnected);
    acknowledgeNow(m_socket);
}

void VpcdLink::send(const QByteArray &message)
{
    if (message.size() > kMaxMessageSize || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray bytes;
    bytes.append(char(message.size() >> 8));
    bytes.append(char(message.size() & 0xFF));
    bytes.append(message);
    m_socket->write(bytes);
}

void VpcdLink::readAvailable()
{
    m_buffer.append(m_socket->readAll());
    acknowledgeNow(m_socket);
    QList<QByteArray> messages;
    while (m_buffer.size() >= kLengthSize) {
        const int length = quint8(m_buffer.at(0)) << 8 | quint8(m_buffer.at(1));
        if (m_buffer.size() < kLengthSize + length)
            break;
        messages << m_buffer.mid(kLengthSize, length);
        m_buffer.remove(0, kLengthSize + length);
    }
    // A receiver may drop the link on the way.
    const QPointer<VpcdLink> self(this);
    for (const QByteArray &message : qAsConst(messages)) {
        if (!self)
            return;
        emit messageReceived(message);
    }
}
