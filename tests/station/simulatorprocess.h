#ifndef SIMULATORPROCESS_H
#define SIMULATORPROCESS_H

// The readersim program playing a PC/SC reader behind the pcscd of tools/pcscd-test.sh, driven
// through its command lines. It runs in a process of its own: the window's destructor waits for
// the PC/SC worker, whose last calls can need pcscd, and pcscd can be waiting for the simulator,
// which in the test's thread would then never answer.

#include "rununtil.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

class SimulatorProcess
{
public:
    static constexpr int kAnswerWaitMs = 10000;
    static constexpr int kDumpBlocks = 64;
    static constexpr int kBlockBytes = 16;

    SimulatorProcess() { m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel); }
    ~SimulatorProcess() { stop(); }
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // Listens on 127.0.0.1:port, where the relay of tools/pcscd-test.sh hands vpcd on.
    bool start(const QString &program, quint16 port, QString *error)
    {
        m_process.start(program, {QStringLiteral("--pcsc"), QString::number(port)});
        if (!m_process.waitForStarted(kAnswerWaitMs)) {
            *error = QStringLiteral("%1 did not start: %2").arg(program, m_process.errorString());
            return false;
        }
        const QString first = readLine();
        if (!first.startsWith(QLatin1String("pcsc: "))) {
            *error = QStringLiteral("readersim --pcsc %1 said \"%2\"").arg(port).arg(first);
            return false;
        }
        return true;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!runUntil([this] { return m_process.state() == QProcess::NotRunning; }, kAnswerWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kAnswerWaitMs);
        }
    }

    // Runs one command line and returns its answer ("ok ..." or "error: ..."); extraLines more
    // lines that follow it go to more. The event loop runs meanwhile, so the station keeps working.
    QString command(const QString &line, int extraLines = 0, QStringList *more = nullptr)
    {
        m_process.write(line.toUtf8() + '\n');
        const QString answer = readLine();
        for (int i = 0; i < extraLines && answer.startsWith(QLatin1String("ok")); ++i) {
            const QString extra = readLine();
            if (more)
                *more << extra;
        }
        return answer;
    }
    bool ok(const QString &line) { return command(line).startsWith(QLatin1String("ok")); }

    // A known card's 1024 bytes; empty when the simulator has no such card.
    QByteArray dump(const QByteArray &serial4)
    {
        QStringList lines;
        if (!command(QStringLiteral("dump ") + serialText(serial4), kDumpBlocks, &lines)
                 .startsWith(QLatin1String("ok")))
            return {};
        QByteArray bytes;
        for (const QString &line : lines)
            bytes += QByteArray::fromHex(line.section(QLatin1Char(' '), 1).toLatin1());
        return bytes.size() == kDumpBlocks * kBlockBytes ? bytes : QByteArray();
    }

    // The known card with that serial back on the field, or a new blank one.
    bool place(const QByteArray &serial4) { return ok(QStringLiteral("place ") + serialText(serial4)); }
    // The card of a dump on the field, through a file in folder.
    bool placeDump(const QByteArray &dump1024, const QString &folder)
    {
        const QString path = QDir(folder).filePath(serialText(dump1024.left(4)) + QStringLiteral(".bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(dump1024) != dump1024.size())
            return false;
        file.close();
        return ok(QStringLiteral("place ") + path);
    }
    bool remove() { return ok(QStringLiteral("remove")); }

    static QString serialText(const QByteArray &serial4)
    {
        return QString::fromLatin1(serial4.toHex().toUpper());
    }

private:
    QString readLine()
    {
        if (!runUntil([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                      kAnswerWaitMs) ||
            !m_process.canReadLine())
            return QStringLiteral("<no answer>");
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    QProcess m_process;
};

#endif // SIMULATORPROCESS_H
