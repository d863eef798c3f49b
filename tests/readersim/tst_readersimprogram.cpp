// The readersim program driven like a person or a script would drive it.

#include "cardreader.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Limit for a single wait, not for a whole test. A wait ends as soon as its event arrives, so a
// passing run does not use it up.
constexpr int kWaitMs = 10000;

// Output can arrive in pieces, so this waits until a whole line is there. On a timeout or an ended
// program it returns a text that no test expects, and the failing comparison then shows it.
QString readLine(QProcess &process)
{
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(kWaitMs))
            return QStringLiteral("<no answer>");
    }
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

// Returns only the first line of an answer. After a command with a longer answer, such as dump,
// the caller must read the remaining lines before asking again, or later answers are matched to
// the wrong command.
QString ask(QProcess &process, const QString &line)
{
    process.write(line.toLocal8Bit() + '\n');
    return readLine(process);
}

} // namespace

// Runs the real program as a child process, a new one for each test and data row. Tests talk to it
// through its standard input and output, and some also through a CardReader on the link it
// creates. Exit code, exit status and the fate of the link show how it ended.
class TestReaderSimProgram : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstLineIsPortAndLinkPointsToIt();
    void commandsAnswerOkOrError_data();
    void commandsAnswerOkOrError();
    void dumpPrintsBlockLines();
    void stationFindsPlacedCard();
    void quitEndsAndRemovesLink();
    void endOfInputEnds();
    void stayKeepsRunningUntilSignal();
    void scriptRunsBeforeInput();
    void panelReadsNoInput();
    void baseSectorOutsideTheCardRefused_data();
    void baseSectorOutsideTheCardRefused();
    void pcscServesVpcdOnItsAddress();
    void pcscOptionsRefused_data();
    void pcscOptionsRefused();

private:
    void startProgram(const QStringList &extraArguments = {});

    // Shared by all tests of the run, so what one test leaves in it is visible to the next. That
    // is why cleanup() removes the link.
    QTemporaryDir m_dir;
    QProcess *m_process = nullptr;
    // What follows "port: " in the program's first line; set by startProgram().
    QString m_port;
    QString m_link;
};

void TestReaderSimProgram::init()
{
    QVERIFY(m_dir.isValid());
    m_link = m_dir.filePath(QStringLiteral("reader-port"));
    m_process = new QProcess;
    // The program's error output goes straight to the test's own, so readLine() sees nothing but
    // standard output.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

void TestReaderSimProgram::cleanup()
{
    // Many tests end with the program still running. A killed program gets no chance to remove its
    // link, so the link is removed here; QFile::remove takes away the link itself and not its
    // target.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(kWaitMs);
    }
    delete m_process;
    QFile::remove(m_link);
}

// For starts that should succeed on a serial line. Tests that expect a refusal or use --pcsc start
// the process themselves, because their first output is not a port line.
void TestReaderSimProgram::startProgram(const QStringList &extraArguments)
{
    // READERSIM_PROGRAM must be defined as a string literal, since QStringLiteral joins a prefix
    // to it.
    m_process->start(QStringLiteral(READERSIM_PROGRAM),
                     QStringList{QStringLiteral("--link"), m_link} + extraArguments);
    QVERIFY(m_process->waitForStarted(kWaitMs));
    const QString first = readLine(*m_process);
    QVERIFY2(first.startsWith(QLatin1String("port: ")), qPrintable(first));
    // "port: " is 6 characters long, so "port: /dev/pts/3" leaves "/dev/pts/3".
    m_port = first.mid(6);
}

void TestReaderSimProgram::firstLineIsPortAndLinkPointsToIt()
{
    startProgram();
    QVERIFY(QFileInfo::exists(m_port));
    QVERIFY(QFileInfo(m_link).isSymLink());
    QCOMPARE(QFileInfo(m_link).symLinkTarget(), m_port);
}

void TestReaderSimProgram::commandsAnswerOkOrError_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answerStart");

    QTest::newRow("place serial") << "place 0A0B0C0D"
                                  << "ok 0A0B0C0D";
    QTest::newRow("place random") << "place"
                                  << "ok ";
    QTest::newRow("remove") << "remove"
                            << "ok";
    // Zero cards, although earlier rows placed some: every row gets its own program with an empty
    // deck.
    QTest::newRow("list") << "list"
                          << "ok 0 cards";
    QTest::newRow("dump empty field") << "dump"
                                      << "error: ";
    QTest::newRow("save unknown") << "save 01020304 /nonexistent/x.bin"
                                  << "error: ";
    QTest::newRow("delay") << "delay 5"
                           << "ok";
    QTest::newRow("pull-after") << "pull-after x"
                                << "error: ";
    QTest::newRow("garbage") << "%$#@! 12"
                             << "error: ";
    // 5000 characters before the newline still count as one command with one answer. If the
    // program cut the line up, a second error would be read as the answer to the next question and
    // fail the check there.
    QTest::newRow("very long line") << QString(5000, QLatin1Char('z')) << "error: ";
    QTest::newRow("control bytes") << QString::fromLatin1("\x1b[A\x07") << "error: ";
}

void TestReaderSimProgram::commandsAnswerOkOrError()
{
    QFETCH(QString, line);
    QFETCH(QString, answerStart);

    startProgram();
    const QString answer = ask(*m_process, line);
    QVERIFY2(answer.startsWith(answerStart), qPrintable(answer));
    // Still alive and answering.
    QVERIFY(ask(*m_process, QStringLiteral("split off")).startsWith(QLatin1String("ok")));
}

void TestReaderSimProgram::dumpPrintsBlockLines()
{
    startProgram();
    QCOMPARE(ask(*m_process, QStringLiteral("place 01020304")), QStringLiteral("ok 01020304"));
    QCOMPARE(ask(*m_process, QStringLiteral("dump 01020304")), QStringLiteral("ok 01020304"));
    for (int block = 0; block < 64; ++block) {
        const QString line = readLine(*m_process);
        // The block number is padded to two digits, so block 5 must read "05". The 32 hex digits
        // are the 16 bytes of the block.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1 [0-9A-F]{32}$").arg(block, 2, 10, QLatin1Char('0')))
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
    }
    // This also proves that the dump ended after 64 lines: one line more would be read here in
    // place of the list answer.
    QCOMPARE(ask(*m_process, QStringLiteral("list")), QStringLiteral("ok 1 cards: 01020304 (on field)"));
}

void TestReaderSimProgram::stationFindsPlacedCard()
{
    startProgram();
    QCOMPARE(ask(*m_process, QStringLiteral("place 5566AABB")), QStringLiteral("ok 5566AABB"));

    CardReader reader;
    reader.start();
    // Opens the link instead of the printed port, and at another baud rate than the other tests
    // use.
    QVERIFY(reader.openPort(m_link, 9600));
    QSignalSpy serials(&reader, &CardReader::M1_ReadSerialIdFinish);
    reader.M1_ReadSerialId();
    QVERIFY(serials.wait(kWaitMs));
    const M1CardResponse reply = serials.at(0).at(0).value<M1CardResponse>();
    QCOMPARE(reply.status, kStatusOk);
    // Only the first dataLen bytes of the reply's buffer belong to the serial.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.data), reply.dataLen),
             QByteArray::fromHex("5566AABB"));
    reader.closePort();
    reader.stopWorker();
    reader.wait();
}

void TestReaderSimProgram::quitEndsAndRemovesLink()
{
    startProgram();
    QCOMPARE(ask(*m_process, QStringLiteral("quit")), QStringLiteral("ok bye"));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    // isSymLink() looks at the link itself. exists() follows it and would also be false for a link
    // left behind with its target gone.
    QVERIFY(!QFileInfo(m_link).isSymLink());
}

void TestReaderSimProgram::endOfInputEnds()
{
    startProgram();
    m_process->write("place\n");
    // The channel closes only after the pending "place" has been written, so the program must
    // still answer it before the end of input stops it.
    m_process->closeWriteChannel();
    QVERIFY(readLine(*m_process).startsWith(QLatin1String("ok ")));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitCode(), 0);
}

void TestReaderSimProgram::stayKeepsRunningUntilSignal()
{
    startProgram({QStringLiteral("--stay")});
    m_process->closeWriteChannel();
    // Past the end of its input it still serves the line; only a signal ends it.
    CardReader reader;
    reader.start();
    QVERIFY(reader.openPort(m_link, 115200));
    QSignalSpy found(&reader, &CardReader::M1_FindCardFinish);
    reader.M1_FindCard();
    // No card was placed, so the status is left unchecked; that a reply comes at all is the point.
    QVERIFY(found.wait(kWaitMs));
    reader.closePort();
    reader.stopWorker();
    reader.wait();
    QCOMPARE(m_process->state(), QProcess::Running);
    m_process->terminate();
    QVERIFY(m_process->waitForFinished(kWaitMs));
    // terminate() sends SIGTERM on Unix. NormalExit shows that the program caught it and left in
    // order, because a process killed by a signal is reported as CrashExit.
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QVERIFY(!QFileInfo(m_link).isSymLink());
}

void TestReaderSimProgram::scriptRunsBeforeInput()
{
    const QString script = m_dir.filePath(QStringLiteral("cards.txt"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Eight lines give five answers: the comment and the blank line give none, "bogus" gives an
    // error without stopping the script, and the list after quit is never reached.
    file.write("# two cards, the second stays\nplace 11111111\n\nplace 22222222\nbogus\nlist\nquit\nlist\n");
    file.close();

    startProgram({QStringLiteral("--script"), script});
    QCOMPARE(readLine(*m_process), QStringLiteral("ok 11111111"));
    QCOMPARE(readLine(*m_process), QStringLiteral("ok 22222222"));
    QVERIFY(readLine(*m_process).startsWith(QLatin1String("error: ")));
    QCOMPARE(readLine(*m_process), QStringLiteral("ok 2 cards: 11111111, 22222222 (on field)"));
    QCOMPARE(readLine(*m_process), QStringLiteral("ok bye"));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitCode(), 0);
    // Had the list after quit been run, its answer would be waiting here.
    QVERIFY(m_process->readAll().isEmpty());
}

void TestReaderSimProgram::panelReadsNoInput()
{
    startProgram({QStringLiteral("--panel"), QStringLiteral("--base-sector"), QStringLiteral("2")});
    m_process->write("place 01020304\nquit\n");
    m_process->closeWriteChannel();
    // The commands are never read, so neither answered nor carried out: the field stays empty.
    QVERIFY(!m_process->waitForReadyRead(500));
    // The wait above would also return false if the program had ended, so its state is checked
    // separately.
    QCOMPARE(m_process->state(), QProcess::Running);
    CardReader reader;
    reader.start();
    QVERIFY(reader.openPort(m_link, 115200));
    QSignalSpy found(&reader, &CardReader::M1_FindCardFinish);
    reader.M1_FindCard();
    QVERIFY(found.wait(kWaitMs));
    // A reply shows that the line is served; a status other than ok shows that the written "place"
    // had no effect.
    QVERIFY(found.at(0).at(0).value<M1CardResponse>().status != kStatusOk);
    reader.closePort();
    reader.stopWorker();
    reader.wait();
    m_process->terminate();
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QVERIFY(!QFileInfo(m_link).isSymLink());
}

// A card has sectors 0 to 15, so 16 is the first number past it.
void TestReaderSimProgram::baseSectorOutsideTheCardRefused_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("16") << "16";
    QTest::newRow("negative") << "-1";
    QTest::newRow("text") << "six";
}

void TestReaderSimProgram::baseSectorOutsideTheCardRefused()
{
    QFETCH(QString, value);
    m_process->start(QStringLiteral(READERSIM_PROGRAM),
                     {QStringLiteral("--panel"), QStringLiteral("--base-sector"), value});
    QVERIFY(m_process->waitForFinished(kWaitMs));
    // The refusal must come before the port line: exit code 1 and nothing on standard output.
    QCOMPARE(m_process->exitCode(), 1);
    QVERIFY(m_process->readAllStandardOutput().isEmpty());
}

void TestReaderSimProgram::pcscServesVpcdOnItsAddress()
{
    // Port 0 lets the system choose, which keeps the test clear of ports in use. The number is
    // then taken from the first line.
    m_process->start(QStringLiteral(READERSIM_PROGRAM), {QStringLiteral("--pcsc"), QStringLiteral("0")});
    QVERIFY(m_process->waitForStarted(kWaitMs));
    const QString first = readLine(*m_process);
    const QRegularExpressionMatch address =
        QRegularExpression(QStringLiteral("^pcsc: 127\\.0\\.0\\.1:(\\d+)$")).match(first);
    QVERIFY2(address.hasMatch(), qPrintable(first));

    // What vpcd asks first: the ATR, a 2-byte length and the byte 04; a card always answers.
    QTcpSocket driver;
    driver.connectToHost(QStringLiteral("127.0.0.1"), quint16(address.captured(1).toUInt()));
    QVERIFY(driver.waitForConnected(kWaitMs));
    driver.write(QByteArray::fromHex("000104"));
    QByteArray answer;
    // TCP may deliver the answer in pieces. Complete, it is 22 bytes: the length 0014, which is
    // 20, and then 20 bytes of ATR.
    while (answer.size() < 22 && driver.waitForReadyRead(kWaitMs))
        answer += driver.readAll();
    QCOMPARE(answer.toHex().toUpper(), QByteArray("00143B8F8001804F0CA000000306030001000000006A"));

    // Dropping replies is a fault of the serial line and is refused here, while a late answer is
    // possible with either kind of reader.
    QVERIFY(ask(*m_process, QStringLiteral("drop 1")).startsWith(QLatin1String("error: ")));
    QVERIFY(ask(*m_process, QStringLiteral("late 1 50")).startsWith(QLatin1String("ok")));
    // The driver's socket is still connected at this point, and quit has to work all the same.
    QCOMPARE(ask(*m_process, QStringLiteral("quit")), QStringLiteral("ok bye"));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitCode(), 0);
}

void TestReaderSimProgram::pcscOptionsRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("port as text") << QStringList{"--pcsc", "vpcd"};
    QTest::newRow("no port above") << QStringList{"--pcsc", "65535"};
    QTest::newRow("with a serial link") << QStringList{"--pcsc", "0", "--link", "reader-port"};
}

void TestReaderSimProgram::pcscOptionsRefused()
{
    QFETCH(QStringList, arguments);
    // The last row gives a relative link path. With this working directory a link made by mistake
    // would land in m_dir, where the check below looks and cleanup() removes it.
    m_process->setWorkingDirectory(m_dir.path());
    m_process->start(QStringLiteral(READERSIM_PROGRAM), arguments);
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitCode(), 1);
    QVERIFY(m_process->readAllStandardOutput().isEmpty());
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("reader-port"))));
}

// The tests need an event loop but no widgets of their own, since the panel runs in the child
// process.
QTEST_GUILESS_MAIN(TestReaderSimProgram)
#include "tst_readersimprogram.moc"
