/*
 * Tests the log message handler by calling it directly and reading back the bytes it wrote. init()
 * gives each row an empty directory as both working directory and station folder, so the log
 * starts out missing unless a test prepares it. The tests cover the layout of a line, the size
 * limit, a log that cannot be opened, and two threads writing at once. Comparisons are made on raw
 * bytes, because the line ending CR LF is part of the expected format.
 */
#include "logging.h"
#include "stationpaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Opened without text mode, so CR LF arrives unchanged on each platform. A missing log reads as
// empty.
QByteArray readLog()
{
    QFile file(QString::fromLatin1(kLogFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the context by hand, which makes file name and line predictable. Going straight to the
// handler also bypasses Qt's own message handling, which would end the process on a QtFatalMsg.
void logAt(QtMsgType type, const char *file, int line, const QString &text)
{
    const QMessageLogContext context(file, line, nullptr, "default");
    logMessageHandler(type, context, text);
}

// Includes the blank after the bracket, so the match is 22 characters long and the rest of the
// line starts right behind it. Group 1 holds the 19 characters of date and time.
const QRegularExpression kStamp(QStringLiteral("^\\((\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\) "));

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void lineLayout_data();
    void lineLayout();
    void firstMessageCreatesTheFile();
    void sizeLimit_data();
    void sizeLimit();
    void unopenableLogIsSilent();
    void threadsNeverInterleave();

private:
    QScopedPointer<QTemporaryDir> dir;
};

// readLog() uses a relative name, while the handler can go by the active station paths; both are
// pointed at the same directory.
void TestLogging::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
    StationPaths::setActive(StationPaths::inPlace(dir->path()));
}

// afterStamp is everything behind the time stamp, including the final CR LF, since the stamp
// itself cannot be known in advance.
void TestLogging::lineLayout_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("afterStamp");

    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("cardreader.cpp") << 42 << "find card"
                           << QByteArray("Debug: File:(cardreader.cpp) Line:(42) find card\r\n");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("a.cpp") << 7 << "w"
                             << QByteArray("Warning: File:(a.cpp) Line:(7) w\r\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("b.cpp") << 1 << "c"
                              << QByteArray("Critical: File:(b.cpp) Line:(1) c\r\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("c.cpp") << 2 << "f"
                           << QByteArray("Fatal: File:(c.cpp) Line:(2) f\r\n");
    // This type has no severity word, so the blank after the stamp is followed directly by the one
    // before "File:".
    QTest::newRow("informational has two blanks")
        << int(QtInfoMsg) << QByteArray("d.cpp") << 3 << "i" << QByteArray(" File:(d.cpp) Line:(3) i\r\n");
    QTest::newRow("no location") << int(QtDebugMsg) << QByteArray() << 0 << "application exit"
                                 << QByteArray("Debug: File:() Line:(0) application exit\r\n");
    // Line breaks inside the text are neither converted nor removed, so one message can span
    // several lines of the file.
    QTest::newRow("line breaks kept") << int(QtDebugMsg) << QByteArray() << 0 << "one\ntwo\r\nthree"
                                      << QByteArray("Debug: File:() Line:(0) one\ntwo\r\nthree\r\n");
    QTest::newRow("empty text") << int(QtWarningMsg) << QByteArray() << 0 << QString()
                                << QByteArray("Warning: File:() Line:(0) \r\n");
}

void TestLogging::lineLayout()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, text);
    QFETCH(QByteArray, afterStamp);

    QDateTime before = QDateTime::currentDateTime();
    // Without this, a message logged at 09:30:05.700 would carry the stamp 09:30:05 and seem older
    // than the moment before the call.
    before = before.addMSecs(-before.time().msec()); // the stamp has whole seconds
    // A null array has to be turned into a null pointer explicitly, because constData() would
    // return a pointer to an empty string.
    logAt(QtMsgType(type), file.isNull() ? nullptr : file.constData(), line, text);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray written = readLog();
    const QRegularExpressionMatch stamp = kStamp.match(QString::fromLatin1(written));
    QVERIFY2(stamp.hasMatch(), written.constData());
    const QDateTime logged = QDateTime::fromString(stamp.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QVERIFY(logged >= before && logged <= after);
    // Compares to the end of the file, so a second line or a stray byte would fail as well.
    QCOMPARE(written.mid(stamp.capturedLength()), afterStamp);
}

void TestLogging::firstMessageCreatesTheFile()
{
    QVERIFY(!QFile::exists(QString::fromLatin1(kLogFileName)));
    logAt(QtDebugMsg, nullptr, 0, QStringLiteral("first"));
    logAt(QtDebugMsg, nullptr, 0, QStringLiteral("second"));
    const QList<QByteArray> lines = readLog().split('\n');
    QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last LF
    // Splitting at LF leaves the CR at the end of each line.
    QVERIFY(lines[0].endsWith("first\r"));
    QVERIFY(lines[1].endsWith("second\r"));
}

void TestLogging::sizeLimit_data()
{
    QTest::addColumn<qint64>("sizeBefore");
    QTest::addColumn<bool>("emptied");

    // The size is checked before writing, so a file one byte short of the limit may grow past it
    // by a whole line.
    QTest::newRow("one byte below the limit gets the line appended") << kLogSizeLimit - 1 << false;
    QTest::newRow("at the limit the file is emptied first") << kLogSizeLimit << true;
    QTest::newRow("above the limit the file is emptied first") << kLogSizeLimit + 100 << true;
}

void TestLogging::sizeLimit()
{
    QFETCH(qint64, sizeBefore);
    QFETCH(bool, emptied);

    {
        // The inner block closes the file before the handler opens it.
        QFile file(QString::fromLatin1(kLogFileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(sizeBefore)); // sparse: no 10 MiB of real writes
    }
    logAt(QtDebugMsg, nullptr, 0, QStringLiteral("after the limit check"));

    QFile file(QString::fromLatin1(kLogFileName));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Any date will do, because the stamp has a fixed width; the sample line is 69 bytes long,
    // like the one just logged.
    const qint64 lineLength =
        QByteArray("(2019-08-14 09:30:05) Debug: File:() Line:(0) after the limit check\r\n").size();
    if (emptied) {
        // The size of exactly one line shows that nothing of the old contents is left.
        QCOMPARE(file.size(), lineLength);
        QVERIFY(kStamp.match(QString::fromLatin1(file.readAll())).hasMatch());
    } else {
        QCOMPARE(file.size(), sizeBefore + lineLength);
        // Skips the filler and reads just what was appended.
        QVERIFY(file.seek(sizeBefore));
        QVERIFY(file.readAll().endsWith("after the limit check\r\n"));
    }
}

void TestLogging::unopenableLogIsSilent()
{
    // A folder in the file's place makes every open fail; the message is lost and nothing hangs.
    QVERIFY(QDir().mkdir(QString::fromLatin1(kLogFileName)));
    // Logging twice matters: if the first failed open left the lock held, the second call would
    // wait on it.
    logAt(QtWarningMsg, nullptr, 0, QStringLiteral("lost"));
    logAt(QtWarningMsg, nullptr, 0, QStringLiteral("lost again"));
    QVERIFY(QFileInfo(QString::fromLatin1(kLogFileName)).isDir());
}

void TestLogging::threadsNeverInterleave()
{
    // Lines longer than the text stream's buffer leave the stream in more than one write, so
    // without the lock another thread's line could land in between.
    static constexpr int perThread = 200; // 8 MB in all, below the size limit
    // Two threads times 200 lines times 20000 characters gives the 8 MB. Raising either number
    // must keep the total below kLogSizeLimit, or the handler would empty the file midway and
    // lines would be missing.
    static constexpr int kLongText = 20000;
    // Returns a thread that is not yet started. The inner lambda copies the name, because it runs
    // after this call has returned. The counter i is logged both as the line number and in the
    // text, so the two can be compared later.
    auto writer = [](const QString &name) {
        return QThread::create([name] {
            for (int i = 0; i < perThread; ++i)
                logAt(QtDebugMsg, "worker.cpp", i,
                      QStringLiteral("%1 message %2 %3")
                          .arg(name)
                          .arg(i)
                          .arg(QString(kLongText, QLatin1Char('x'))));
        });
    };
    QScopedPointer<QThread> gui(writer(QStringLiteral("gui")));
    QScopedPointer<QThread> reader(writer(QStringLiteral("reader")));
    gui->start();
    reader->start();
    // The time limit turns a deadlock in the handler into a failed test instead of an endless
    // wait.
    QVERIFY(gui->wait(60000));
    QVERIFY(reader->wait(60000));

    // The repeat count in the pattern must equal kLongText. Anchoring both ends makes a line fail
    // if it holds any piece of another.
    const QRegularExpression wellFormed(QStringLiteral(
        "^\\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\) Debug: File:\\(worker\\.cpp\\) Line:\\((\\d+)\\) "
        "(gui|reader) message (\\d+) x{20000}\\r$"));
    QList<QByteArray> lines = readLog().split('\n');
    // The file must end with LF, which leaves an empty last piece; it is removed so that the count
    // below covers real lines.
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), 2 * perThread);
    // Next number expected from each thread. A name seen for the first time starts at 0, and a
    // lost, repeated or reordered message breaks the sequence.
    QHash<QString, int> next;
    for (const QByteArray &line : qAsConst(lines)) {
        const QRegularExpressionMatch m = wellFormed.match(QString::fromLatin1(line));
        // Prints only the start of a bad line, as a whole one has over 20000 characters.
        QVERIFY2(m.hasMatch(), line.left(120).constData());
        // The number in the location and the one in the text come from the same call, so a
        // difference means that two messages were mixed.
        QCOMPARE(m.captured(1), m.captured(3));
        // Each thread's lines keep their own order.
        QCOMPARE(m.captured(3).toInt(), next[m.captured(2)]++);
    }
    // The total of 400 could also come from an uneven split; these two checks show that each
    // thread delivered all its messages.
    QCOMPARE(next.value(QStringLiteral("gui")), perThread);
    QCOMPARE(next.value(QStringLiteral("reader")), perThread);
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
