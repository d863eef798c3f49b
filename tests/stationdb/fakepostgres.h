#ifndef FAKEPOSTGRES_H
#define FAKEPOSTGRES_H

// A server set up to catch a password: it speaks just enough of PostgreSQL's protocol to ask for
// one, in plain text (3) or as MD5 (5), after TLS when the client asks and a certificate is given.
// It runs in a thread of its own so that a test may wait on a program blocking.

#include <QAtomicInt>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <memory>
#include <optional>

class FakePostgres : public QThread
{
public:
    struct Setup
    {
        QString socketFolder; // empty: TCP on 127.0.0.1, on a port of the system's choosing
        int socketPort = 5432;
        quint32 authRequest = 3;
        QSslCertificate certificate; // none: TLS is declined
        QSslKey key;
    };

    explicit FakePostgres(const Setup &setup) : m_setup(setup) {}
    ~FakePostgres() override
    {
        m_stop.storeRelaxed(1);
        wait();
    }

    // Starts the thread and returns once it listens (false: it could not).
    bool listen()
    {
        start();
        m_ready.acquire();
        return m_listening.loadRelaxed() != 0;
    }
    quint16 port() const { return quint16(m_port.loadRelaxed()); }
    int connections() const { return m_connections.loadRelaxed(); }
    bool passwordReceived() const { return m_password.loadRelaxed() != 0; }

protected:
    void run() override
    {
        if (m_setup.socketFolder.isEmpty()) {
            TlsServer server;
            if (!server.listen(QHostAddress::LocalHost, 0))
                return m_ready.release();
            m_port.storeRelaxed(server.serverPort());
            m_listening.storeRelaxed(1);
            m_ready.release();
            while (m_stop.loadRelaxed() == 0) {
                if (!server.waitForNewConnection(kPollMs))
                    continue;
                std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
                m_connections.fetchAndAddRelaxed(1);
                serve(*socket, qobject_cast<QSslSocket *>(socket.get()));
            }
            return;
        }
        QLocalServer server;
        server.setSocketOptions(QLocalServer::WorldAccessOption);
        if (!server.listen(m_setup.socketFolder + QStringLiteral("/.s.PGSQL.%1").arg(m_setup.socketPort)))
            return m_ready.release();
        m_port.storeRelaxed(m_setup.socketPort);
        m_listening.storeRelaxed(1);
        m_ready.release();
        while (m_stop.loadRelaxed() == 0) {
            if (!server.waitForNewConnection(kPollMs))
                continue;
            std::unique_ptr<QLocalSocket> socket(server.nextPendingConnection());
            m_connections.fetchAndAddRelaxed(1);
            serve(*socket, nullptr);
        }
    }

private:
    static constexpr int kPollMs = 50;
    static constexpr int kWaitMs = 5000;
    // The request codes that stand where a startup message's protocol version would.
    static constexpr quint32 kSslRequest = 80877103;
    static constexpr quint32 kGssEncRequest = 80877104;

    class TlsServer : public QTcpServer
    {
    protected:
        void incomingConnection(qintptr descriptor) override
        {
            auto *socket = new QSslSocket(this);
            socket->setSocketDescriptor(descriptor);
            addPendingConnection(socket);
        }
    };

    static std::optional<QByteArray> readExactly(QIODevice &socket, int size)
    {
        QByteArray data;
        while (data.size() < size) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kWaitMs))
                return std::nullopt;
            data += socket.read(size - data.size());
        }
        return data;
    }

    static QByteArray int32(quint32 value)
    {
        QByteArray bytes(4, '\0');
        qToBigEndian(value, bytes.data());
        return bytes;
    }

    static void send(QIODevice &socket, const QByteArray &bytes)
    {
        socket.write(bytes);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kWaitMs)) {
        }
    }

    void serve(QIODevice &socket, QSslSocket *tls)
    {
        std::optional<QByteArray> head;
        while ((head = readExactly(socket, 8))) {
            const quint32 length = qFromBigEndian<quint32>(head->constData());
            const quint32 code = qFromBigEndian<quint32>(head->constData() + 4);
            if (code == kSslRequest && tls && !m_setup.certificate.isNull()) {
                send(socket, "S");
                tls->setLocalCertificate(m_setup.certificate);
                tls->setPrivateKey(m_setup.key);
                tls->startServerEncryption();
                if (!tls->waitForEncrypted(kWaitMs))
                    return;
            } else if (code == kSslRequest || code == kGssEncRequest) {
                send(socket, "N");
            } else {
                if (length < 8 || !readExactly(socket, int(length) - 8))
                    return;
                break;
            }
        }
        if (!head)
            return;
        QByteArray request = "R" + int32(m_setup.authRequest == 5 ? 12 : 8) + int32(m_setup.authRequest);
        if (m_setup.authRequest == 5)
            request += QByteArray("salt");
        send(socket, request);
        // A client that refuses closes the connection; one that does not sends its PasswordMessage.
        const std::optional<QByteArray> reply = readExactly(socket, 1);
        if (reply && reply->at(0) == 'p')
            m_password.storeRelaxed(1);
    }

    const Setup m_setup;
    QSemaphore m_ready;
    QAtomicInt m_stop;
    QAtomicInt m_listening;
    QAtomicInt m_port;
    QAtomicInt m_connections;
    QAtomicInt m_password;
};

#endif // FAKEPOSTGRES_H
