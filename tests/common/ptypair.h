#ifndef PTYPAIR_H
#define PTYPAIR_H

// A pseudo-terminal pair for tests: the station opens slavePath() as its serial port, the test
// plays the reader module on the master side. POSIX only; link the test with `util`.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

class PtyPair
{
public:
    PtyPair()
    {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
            m_master = m_slave = -1;
            return;
        }
        makeRaw(m_master);
        // Raw before anyone opens it, so nothing written early is echoed back.
        makeRaw(m_slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_slavePath = QString::fromLocal8Bit(name);
    }
    ~PtyPair()
    {
        // The slave fd stays open until here so the master never sees a hang-up.
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }

    // Writes everything to the master side (what the module sends to the station).
    bool write(const QByteArray &bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                waitFor(POLLOUT, 10);
                continue;
            }
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // Whatever the station has put on the line so far, without waiting.
    QByteArray readAvailable()
    {
        QByteArray out;
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, int(n));
        }
        return out;
    }

    // Reads until `count` bytes arrived or `timeoutMs` passed, keeping the caller's events flowing.
    QByteArray read(int count, int timeoutMs = 5000)
    {
        QByteArray out;
        QDeadlineTimer deadline(timeoutMs);
        while (out.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            out.append(readAvailable());
            if (out.size() < count)
                waitFor(POLLIN, 10);
        }
        return out;
    }

private:
    static void makeRaw(int fd)
    {
        termios tio;
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    void waitFor(short events, int ms)
    {
        pollfd pfd{m_master, events, 0};
        ::poll(&pfd, 1, ms);
    }

    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

#endif // PTYPAIR_H
