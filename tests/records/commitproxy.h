#ifndef COMMITPROXY_H
#define COMMITPROXY_H

// A PostgreSQL socket of the test's own in front of the test server's Unix socket, passing every
// message through until it is armed: then the next COMMIT (or the statement named) either never
// reaches the server, or reaches it and its answer never comes back. Either way the connection drops,
// as when a network goes down at that moment.

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <atomic>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class CommitProxy
{
public:
    enum Fault
    {
        None,
        DropCommit, // the server never sees it, and rolls the transaction back
        DropAnswer  // the server commits; the client hears nothing
    };

    // Listens on folder/.s.PGSQL.port, and passes each connection on to serverFolder's socket.
    CommitProxy(const QString &serverFolder, const QString &folder, int port)
        : serverPath(socketPath(serverFolder, port)), listenPath(socketPath(folder, port))
    {
    }
    ~CommitProxy()
    {
        running = false;
        if (worker.joinable())
            worker.join();
        for (Link &link : links)
            link.shut();
        if (listener >= 0) {
            ::close(listener);
            ::unlink(listenPath.constData());
        }
    }
    CommitProxy(const CommitProxy &) = delete;
    CommitProxy &operator=(const CommitProxy &) = delete;

    bool start()
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = unixAddress(listenPath);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0)
            return false;
        running = true;
        worker = std::thread([this] { run(); });
        return true;
    }
    // The next statement that begins with what (COMMIT, or one that commits on its own) any connection
    // sends meets fault; later ones pass.
    void arm(Fault fault, const QByteArray &what = "commit")
    {
        statement = what.toLower();
        armed = fault;
    }
    // How many statements met their fault.
    int faults() const { return struck; }

private:
    struct Link
    {
        int client = -1;
        int server = -1;
        QByteArray fromClient;
        QByteArray fromServer;
        bool started = false;    // the start-up message, which has no type byte, has passed
        bool swallowing = false; // the server's answers are dropped until it is ready again
        void shut()
        {
            if (client >= 0)
                ::close(client);
            if (server >= 0)
                ::close(server);
            client = server = -1;
        }
    };

    static QByteArray socketPath(const QString &folder, int port)
    {
        return (folder + QStringLiteral("/.s.PGSQL.%1").arg(port)).toLocal8Bit();
    }
    static sockaddr_un unixAddress(const QByteArray &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        return address;
    }
    static bool sendAll(int fd, const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    // The length of the first whole message in buffer, or 0 while it is incomplete.
    static int messageLength(const QByteArray &buffer, bool typed)
    {
        const int header = typed ? 5 : 4;
        if (buffer.size() < header)
            return 0;
        const int length =
            int(qFromBigEndian<quint32>(buffer.constData() + (typed ? 1 : 0))) + (typed ? 1 : 0);
        return buffer.size() >= length ? length : 0;
    }

    void accept()
    {
        Link link;
        link.client = ::accept(listener, nullptr, nullptr);
        link.server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = unixAddress(serverPath);
        if (link.client < 0 || link.server < 0 ||
            ::connect(link.server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            link.shut();
            return;
        }
        links.push_back(link);
    }

    // False when the link is to close.
    bool fromClient(Link &link)
    {
        for (;;) {
            const int length = messageLength(link.fromClient, link.started);
            if (length == 0)
                return true;
            const QByteArray message = link.fromClient.left(length);
            link.fromClient.remove(0, length);
            link.started = true;
            // The statement is read only once armed, after arm() wrote it.
            const bool commit = message.at(0) == 'Q' && armed.load() != None &&
                                message.mid(5).trimmed().toLower().startsWith(statement);
            const Fault fault = commit ? armed.exchange(None) : None;
            if (fault != None)
                ++struck;
            if (fault == DropCommit)
                return false;
            if (!sendAll(link.server, message))
                return false;
            if (fault == DropAnswer)
                link.swallowing = true;
        }
    }

    bool fromServer(Link &link)
    {
        if (!link.swallowing) {
            const bool sent = sendAll(link.client, link.fromServer);
            link.fromServer.clear();
            return sent;
        }
        // The commit is done once the server says it is ready for the next query.
        for (;;) {
            const int length = messageLength(link.fromServer, true);
            if (length == 0)
                return true;
            const char type = link.fromServer.at(0);
            link.fromServer.remove(0, length);
            if (type == 'Z')
                return false;
        }
    }

    void run()
    {
        while (running) {
            std::vector<pollfd> fds = {{listener, POLLIN, 0}};
            for (const Link &link : links) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 20) <= 0)
                continue;
            const size_t polled = links.size();
            for (size_t i = 0; i < polled; ++i) {
                Link &link = links[i];
                bool keep = true;
                char buffer[65536];
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
                    keep = n > 0;
                    if (keep) {
                        link.fromClient.append(buffer, int(n));
                        keep = fromClient(link);
                    }
                }
                if (keep && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
                    keep = n > 0;
                    if (keep) {
                        link.fromServer.append(buffer, int(n));
                        keep = fromServer(link);
                    }
                }
                if (!keep)
                    link.shut();
            }
            if (fds[0].revents & POLLIN)
                accept();
            std::vector<Link> open;
            for (const Link &link : links) {
                if (link.client >= 0)
                    open.push_back(link);
            }
            links.swap(open);
        }
    }

    const QByteArray serverPath;
    const QByteArray listenPath;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<Fault> armed{None};
    QByteArray statement = "commit";
    std::atomic<int> struck{0};
    std::vector<Link> links; // the worker's alone while it runs
};

#endif // COMMITPROXY_H
