#ifndef STATIONPROCESS_H
#define STATIONPROCESS_H

// A station run as a process of its own (the stationchild program), as the test that drives it
// sees it: commands go out a line at a time and their replies come back in order, while what the
// station shows (pane lines, message boxes, status bar, store state) is gathered as it comes.

#include "recorddatabase.h"
#include "rununtil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <deque>

#ifndef STATION_CHILD_PROGRAM
#error "STATION_CHILD_PROGRAM names the stationchild program"
#endif

struct StationSetup
{
    QString station;                           // the counter's name in [records]
    QString account = QStringLiteral("admin"); // or guest
    StoreConfig store;                         // the shared PostgreSQL database
    QString parentFolder;                      // where its working folder is made
};

class StationProcess
{
public:
    static constexpr int kStartWaitMs = 30000;
    // A command's reply: an operation waits for its write inside the station, up to half a minute.
    static constexpr int kReplyWaitMs = 60000;
    static constexpr int kQuitWaitMs = 10000;

    explicit StationProcess(const StationSetup &setup) : setup(setup)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] { readOutput(); });
    }

    ~StationProcess() { quit(); }

    // Closes the station; false when it did not end by itself or ended with a failure (a sanitizer's
    // report, say, which goes to standard error).
    bool quit()
    {
        if (process.state() == QProcess::NotRunning)
            return exitedCleanly;
        send(QStringLiteral("quit"));
        process.closeWriteChannel();
        if (!process.waitForFinished(kQuitWaitMs)) {
            process.kill();
            process.waitForFinished(kQuitWaitMs);
            return exitedCleanly = false;
        }
        return exitedCleanly = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    StationProcess(const StationProcess &) = delete;
    StationProcess &operator=(const StationProcess &) = delete;

    // Starts the station and opens its port on its simulated reader.
    bool start(QString *problem)
    {
        const StoreConfig &store = setup.store;
        // A port for each host of a list, as [records] takes them.
        QStringList ports;
        for (int port : store.ports)
            ports << QString::number(port);
        if (ports.isEmpty())
            ports << QString::number(store.port);
        QStringList arguments = {QStringLiteral("--station"), setup.station, QStringLiteral("--account"),
                                 setup.account, QStringLiteral("--folder"), setup.parentFolder,
                                 QStringLiteral("--host"), store.host, QStringLiteral("--port"),
                                 ports.join(QLatin1Char(',')), QStringLiteral("--database"), store.database,
                                 QStringLiteral("--user"), store.user, QStringLiteral("--password-file"),
                                 store.passwordFile};
        if (!store.targetSessionAttrs.isEmpty())
            arguments << QStringLiteral("--target-session-attrs") << store.targetSessionAttrs;
        process.start(QStringLiteral(STATION_CHILD_PROGRAM), arguments);
        if (!runUntil([this] { return !folder.isEmpty() || process.state() == QProcess::NotRunning; },
                      kStartWaitMs) ||
            folder.isEmpty()) {
            *problem = QStringLiteral("station %1 did not start: %2").arg(setup.station, transcriptTail());
            return false;
        }
        const QString opened = call(QStringLiteral("open"));
        if (opened != QLatin1String("ok")) {
            *problem = QStringLiteral("station %1 did not open its port: %2").arg(setup.station, opened);
            return false;
        }
        return true;
    }

    QString name() const { return setup.station; }
    bool isRunning() const { return process.state() == QProcess::Running; }

    void send(const QString &command)
    {
        transcript << QStringLiteral("> ") + command.left(120);
        process.write(command.toUtf8() + '\n');
    }

    // The next reply, or "timeout" / "exited".
    QString reply(int timeoutMs = kReplyWaitMs)
    {
        runUntil([this] { return !replies.empty() || process.state() == QProcess::NotRunning; }, timeoutMs);
        if (replies.empty())
            return process.state() == QProcess::NotRunning ? QStringLiteral("exited") : QStringLiteral("timeout");
        const QString text = replies.front();
        replies.pop_front();
        return text;
    }

    QString call(const QString &command, int timeoutMs = kReplyWaitMs)
    {
        send(command);
        return reply(timeoutMs);
    }

    // ---- what the station showed ---------------------------------------------------------------
    const QStringList &paneLines() const { return pane; }
    int paneCount(const QString &text) const { return int(pane.count(text)); }
    int paneCount(const QStringList &texts) const
    {
        int count = 0;
        for (const QString &text : texts)
            count += paneCount(text);
        return count;
    }
    bool waitForPane(const QString &text, int count, int timeoutMs) const
    {
        return runUntil([&] { return paneCount(text) >= count; }, timeoutMs);
    }
    const QStringList &alerts() const { return alertTexts; }
    const QStringList &statusTexts() const { return status; }
    QString storeState() const { return store; }
    // How often the station has checked its receipts against the store, and what the last check did.
    int receiptChecks() const { return int(receipts.size()); }
    QString lastReceiptCheck() const { return receipts.value(receipts.size() - 1); }
    bool waitForStore(const QString &state, int timeoutMs) const
    {
        return runUntil([&] { return store == state; }, timeoutMs);
    }

    QString workFolder() const { return folder; }
    // The last lines of the station's log.txt and of the exchange with it, for a failure report.
    QString diagnostics(int lines = 40) const
    {
        QFile log(QDir(folder).filePath(QStringLiteral("log.txt")));
        QStringList logLines;
        if (log.open(QIODevice::ReadOnly))
            logLines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
        return QStringLiteral("--- %1: log.txt ---\n%2\n--- %1: exchange ---\n%3")
            .arg(setup.station, logLines.mid(qMax(0, int(logLines.size()) - lines)).join(QLatin1Char('\n')),
                 transcriptTail(lines));
    }

private:
    void readOutput()
    {
        partial += process.readAllStandardOutput();
        int end = -1;
        while ((end = partial.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(partial.left(end));
            partial.remove(0, end + 1);
            take(line);
        }
    }

    void take(const QString &line)
    {
        transcript << QStringLiteral("< ") + line.left(160);
        const QString kind = line.section(QLatin1Char(' '), 0, 0);
        const QString text = line.section(QLatin1Char(' '), 1);
        if (kind == QLatin1String("="))
            replies.push_back(text);
        else if (kind == QLatin1String("log"))
            pane << text;
        else if (kind == QLatin1String("alert"))
            alertTexts << text;
        else if (kind == QLatin1String("status"))
            status << text;
        else if (kind == QLatin1String("store"))
            store = text;
        else if (kind == QLatin1String("ready"))
            folder = text;
        else if (kind == QLatin1String("receipts"))
            receipts << text;
    }

    QString transcriptTail(int lines = 40) const
    {
        return transcript.mid(qMax(0, int(transcript.size()) - lines)).join(QLatin1Char('\n'));
    }

    StationSetup setup;
    QProcess process;
    QByteArray partial;
    std::deque<QString> replies;
    QStringList pane;
    QStringList alertTexts;
    QStringList status;
    QString store;
    QStringList receipts;
    QString folder;
    QStringList transcript;
    bool exitedCleanly = false;
};

#endif // STATIONPROCESS_H
