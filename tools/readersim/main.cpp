// The readersim program: a simulated card-reader module on a pseudo-terminal, or a PC/SC reader for
// pcscd's virtual reader driver, driven by line commands from standard input or a script file, or
// by its panel window.

#include "readerpanel.h"
#include "readersimulator.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QSocketNotifier>

#include <cstring>
#include <memory>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Read end, then write end; both stay -1 until main opens the pipe, which it does before
// installing the handler.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write() is one of them. The byte wakes the
// notifier on the read end, and quitting happens there, in the event loop.
void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void printLine(const QString &text)
{
    // A command without a reply prints nothing, not even a blank line.
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Output to a pipe is block-buffered, so without the flush a program waiting for the port line
    // or a reply would not see it.
    fflush(stdout);
}

// Reads standard input without blocking the event loop, one line at a time.
class StdinReader : public QObject
{
public:
    StdinReader(ReaderSimulator *simulator, bool stayAtEof, QObject *parent)
        : QObject(parent), m_simulator(simulator), m_stayAtEof(stayAtEof),
          m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
    {
        connect(m_notifier, &QSocketNotifier::activated, this, &StdinReader::readAvailable);
    }

private:
    void readAvailable()
    {
        char buffer[4096];
        // One read per activation: a second could block when no more input is waiting. The chunk
        // may end in mid-line, so the tail stays in m_pending for the next call.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would fire without
            // end if left enabled. A last line that lacks its newline is still run.
            m_notifier->setEnabled(false);
            if (!m_pending.isEmpty())
                runLine(m_pending);
            m_pending.clear();
            if (!m_stayAtEof)
                QCoreApplication::quit();
            return;
        }
        m_pending.append(buffer, int(n));
        int newline;
        // One chunk can hold several lines: "a\nb\nc" runs a and b and keeps c until its newline
        // or the end of input arrives.
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(newline);
            m_pending.remove(0, newline + 1);
            runLine(line);
        }
    }

    void runLine(const QByteArray &line) { printLine(m_simulator->command(QString::fromLocal8Bit(line))); }

    ReaderSimulator *m_simulator;
    bool m_stayAtEof;
    QSocketNotifier *m_notifier;
    QByteArray m_pending;
};

// The panel needs a GUI application, which must exist before the options can be parsed.
bool wantsPanel(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--panel") == 0)
            return true;
        // After "--" the parser takes everything as positional, so a later "--panel" is no option.
        if (std::strcmp(argv[i], "--") == 0)
            break;
    }
    return false;
}

// Given to the parser as the option's default, so an absent option passes the same range check;
// the help text repeats the number and must be changed with it.
constexpr int kDefaultBaseSector = 6;

} // namespace

int main(int argc, char *argv[])
{
    // Declared first, so it is destroyed last, after the simulator and the panel. Without --panel
    // the core application is enough and no display is needed.
    const std::unique_ptr<QCoreApplication> application(
        wantsPanel(argc, argv) ? new QApplication(argc, argv) : new QCoreApplication(argc, argv));
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("readersim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated MIFARE Classic card-reader module on a pseudo-terminal.\n"
                       "Prints \"port: PATH\", then reads commands (one per line) from standard input,\n"
                       "or, with --panel, shows a window to place cards and switch faults instead.\n"
                       "With --pcsc it plays a PC/SC reader for vpcd and prints \"pcsc: 127.0.0.1:PORT\".\n"
                       "Commands:\n") +
        ReaderSimulator::helpText());
    parser.addHelpOption();
    const QCommandLineOption linkOption(QStringLiteral("link"),
                                        QStringLiteral("Keep a symbolic link at PATH to the station's port."),
                                        QStringLiteral("PATH"));
    const QCommandLineOption scriptOption(
        QStringLiteral("script"), QStringLiteral("Run the commands in FILE first, then read standard input."),
        QStringLiteral("FILE"));
    const QCommandLineOption stayOption(
        QStringLiteral("stay"),
        QStringLiteral("Keep running at the end of standard input (until quit or a signal)."));
    const QCommandLineOption panelOption(
        QStringLiteral("panel"), QStringLiteral("Show the reader panel; standard input is not read."));
    const QCommandLineOption baseSectorOption(
        QStringLiteral("base-sector"),
        QStringLiteral("The station's first data sector, highlighted in the panel (0 to 15, default 6)."),
        QStringLiteral("N"), QString::number(kDefaultBaseSector));
    const QCommandLineOption pcscOption(
        QStringLiteral("pcsc"),
        QStringLiteral("Play a PC/SC reader for pcscd's vpcd driver in reverse mode, on 127.0.0.1:PORT "
                       "and PORT+1 (0: any free pair), instead of a serial module."),
        QStringLiteral("PORT"));
    const QCommandLineOption dialectOption(
        QStringLiteral("dialect"),
        QStringLiteral("With --pcsc: answer Load Key and authenticate as NAME's readers do (see the dialect "
                       "command)."),
        QStringLiteral("NAME"));
    parser.addOption(linkOption);
    parser.addOption(pcscOption);
    parser.addOption(dialectOption);
    parser.addOption(scriptOption);
    parser.addOption(stayOption);
    parser.addOption(panelOption);
    parser.addOption(baseSectorOption);
    // Exits the program itself on --help or an unknown option, before any port is opened.
    parser.process(app);

    bool baseSectorOk = false;
    const int baseSector = parser.value(baseSectorOption).toInt(&baseSectorOk);
    if (!baseSectorOk || baseSector < 0 || baseSector >= SimCard::kSectorCount) {
        fprintf(stderr, "readersim: --base-sector takes a sector number from 0 to %d\n",
                SimCard::kSectorCount - 1);
        return 1;
    }

    const bool pcsc = parser.isSet(pcscOption);
    bool pcscPortOk = false;
    const uint pcscPort = parser.value(pcscOption).toUInt(&pcscPortOk);
    // The reader also uses PORT+1, so 65534 is the highest value that still leaves room for 65535.
    // Without --pcsc the conversion result is not looked at.
    if (pcsc && (!pcscPortOk || pcscPort > 0xFFFE)) {
        fprintf(stderr, "readersim: --pcsc takes a port number from 0 to 65534\n");
        return 1;
    }
    if (pcsc && parser.isSet(linkOption)) {
        fprintf(stderr, "readersim: --link names a serial port; a PC/SC reader has none\n");
        return 1;
    }

    const PcscDialect *dialect = PcscDialects::byId(parser.value(dialectOption));
    // A null dialect is accepted only when the option is absent; a name that is not found ends the
    // program.
    if (parser.isSet(dialectOption) && (!pcsc || !dialect)) {
        fprintf(stderr, "readersim: --dialect needs --pcsc and a dialect's name\n");
        return 1;
    }

    ReaderSimulator simulator;
    simulator.setPcscDialect(dialect);
    QString error;
    if (!(pcsc ? simulator.startPcsc(quint16(pcscPort), &error) : simulator.start(&error))) {
        fprintf(stderr, "readersim: %s\n", qPrintable(error));
        return 1;
    }
    // The link comes after the start because it points at the port that the start creates.
    if (parser.isSet(linkOption) && !simulator.setLink(parser.value(linkOption), &error)) {
        fprintf(stderr, "readersim: %s\n", qPrintable(error));
        return 1;
    }

    // SIGINT/SIGTERM/SIGHUP end the event loop so the link is removed on the way out.
    if (::pipe(signalPipe) == 0) {
        // Close-on-exec keeps both ends out of any program started from this process.
        fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
        auto *signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        // Installed last, once pipe and notifier are ready. A signal during startup leaves its
        // byte in the pipe until an event loop polls it. If pipe() fails, the signals keep their
        // default action.
        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
    }

    // Asks the simulator for the port, since --pcsc 0 leaves the choice of a free pair open.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(simulator.pcscPort());
    printLine(pcsc ? QStringLiteral("pcsc: %1").arg(address)
                   : QStringLiteral("port: %1").arg(simulator.portName()));

    // The script runs before app.exec(), when QCoreApplication::quit() has no loop to end, so this
    // flag carries the request to the script loop.
    bool quit = false;
    QObject::connect(&simulator, &ReaderSimulator::quitRequested, &app, [&quit] {
        quit = true;
        QCoreApplication::quit();
    });

    if (parser.isSet(scriptOption)) {
        QFile script(parser.value(scriptOption));
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text)) {
            // An unreadable script is reported but does not end the program; it goes on to the
            // panel or standard input.
            printLine(QStringLiteral("error: cannot read script %1").arg(script.fileName()));
        } else {
            // The flag is tested before each line, so nothing after a quit command runs.
            // readLine() leaves the newline on the line, while StdinReader strips it, so command()
            // gets both forms.
            while (!quit && !script.atEnd())
                printLine(simulator.command(QString::fromLocal8Bit(script.readLine())));
        }
        // Entering app.exec() now would keep running, as the earlier quit() had no effect.
        if (quit)
            return 0;
    }

    // Declared outside the branch to live through app.exec(), and after the simulator so that it
    // is destroyed before the object it points to.
    std::unique_ptr<ReaderPanel> panel;
    if (parser.isSet(panelOption)) {
        const QString shownPath = parser.isSet(linkOption) ? parser.value(linkOption) : simulator.portName();
        panel = std::make_unique<ReaderPanel>(&simulator, pcsc ? address : shownPath, baseSector);
        panel->show();
    } else {
        // Owned by app; it starts reading only once the event loop runs, so the script's commands
        // come first.
        new StdinReader(&simulator, parser.isSet(stayOption), &app);
    }
    return app.exec();
}
