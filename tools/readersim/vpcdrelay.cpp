// vpcdrelay: holds the connections of pcscd's virtual reader driver (vpcd, in reverse mode) while
// simulated PC/SC readers come and go. vpcd connects once, when pcscd starts, and a connection it
// loses brings pcscd down; the relay keeps both of vpcd's readers connected and hands every message
// on to 127.0.0.1:UPSTREAM_PORT (+1 for the second reader) whenever a simulator listens there. With
// none there it answers as a reader whose card does not answer. Loopback only, either side.
//
//     vpcdrelay LISTEN_PORT UPSTREAM_PORT

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Message = std::vector<unsigned char>;

constexpr int kReaders = 2;
constexpr unsigned char kAtrRequest = 0x04;
// vpcd cannot take an empty ATR (it waits, then drops the link), so a reader always shows this card.
const Message kMifare1kAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                           0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
const Message kNoAnswer{0x63, 0x00};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setOption(int fd, int option)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, option, &on, sizeof on);
}

bool receive(int fd, unsigned char *bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = recv(fd, bytes, count, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= size_t(n);
    }
    // vpcd sends a length and its bytes apart, without TCP_NODELAY: the bytes wait for this ACK.
    setOption(fd, TCP_QUICKACK);
    return true;
}

bool readMessage(int fd, Message *message)
{
    unsigned char length[2];
    if (!receive(fd, length, sizeof length))
        return false;
    message->resize(size_t(length[0] << 8 | length[1]));
    return message->empty() || receive(fd, message->data(), message->size());
}

bool writeMessage(int fd, const Message &message)
{
    Message bytes{static_cast<unsigned char>(message.size() >> 8),
                  static_cast<unsigned char>(message.size())};
    bytes.insert(bytes.end(), message.begin(), message.end());
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// The ATR request and command APDUs are answered; power and reset codes are not.
bool wantsAnswer(const Message &message)
{
    return message.size() != 1 || message[0] == kAtrRequest;
}

int listenOn(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in address = loopback(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        perror("vpcdrelay: listen");
        std::exit(1);
    }
    return fd;
}

// -1 while no simulator listens.
int connectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    setOption(fd, TCP_NODELAY);
    return fd;
}

void closeFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void relayReader(int listener, std::uint16_t upstreamPort)
{
    for (;;) {
        int driver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (driver < 0)
            continue;
        setOption(driver, TCP_NODELAY);
        int upstream = -1;
        Message message;
        Message answer;
        while (readMessage(driver, &message)) {
            const bool answered = wantsAnswer(message);
            if (upstream < 0)
                upstream = connectTo(upstreamPort);
            bool relayed = false;
            if (upstream >= 0) {
                relayed = writeMessage(upstream, message) && (!answered || readMessage(upstream, &answer));
                if (!relayed)
                    closeFd(&upstream);
            }
            if (answered && !relayed)
                answer = message.size() == 1 ? kMifare1kAtr : kNoAnswer;
            if (answered && !writeMessage(driver, answer))
                break;
        }
        // pcscd went: its next driver is a new reader to the simulator too.
        closeFd(&upstream);
        closeFd(&driver);
    }
}

bool parsePort(const char *text, std::uint16_t *port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > 0xFFFE)
        return false;
    *port = std::uint16_t(value);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    std::uint16_t listenPort = 0;
    std::uint16_t upstreamPort = 0;
    if (argc != 3 || !parsePort(argv[1], &listenPort) || !parsePort(argv[2], &upstreamPort)) {
        std::fprintf(stderr,
                     "usage: vpcdrelay LISTEN_PORT UPSTREAM_PORT (each 1 to 65534; +1 is used too)\n");
        return 2;
    }
    int listeners[kReaders];
    for (int reader = 0; reader < kReaders; ++reader)
        listeners[reader] = listenOn(std::uint16_t(listenPort + reader));
    std::printf("vpcdrelay: 127.0.0.1:%u -> 127.0.0.1:%u\n", listenPort, upstreamPort);
    std::fflush(stdout);

    std::thread second(relayReader, listeners[1], std::uint16_t(upstreamPort + 1));
    relayReader(listeners[0], upstreamPort);
    second.join();
    return 0;
}
