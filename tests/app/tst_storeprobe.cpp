// The record store's lines in log.txt at the station's start: where the counter writes and whether
// it got there, never the password; and the station writes them before anyone logs in.

#include "installationfixture.h"
#include "storefixture.h"
#include "storeprobe.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Written to the password file of the failing row and then searched for in the lines, so a
// rejected password must stay out of them too.
const QByteArray kWrongPassword = "wrong-Secret-4711";

// Gives an empty string for a file that cannot be opened, so a caller can poll for a log that does
// not exist yet.
QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Closes the file first, so that the buffered bytes are written, then limits access to the owner.
// A short write or a failed chmod gives false.
bool writePrivate(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
}

// Builds the settings section from the test store's own values. It carries the path of the
// password file, not the password itself.
QByteArray recordsSection(const StoreConfig &config)
{
    return "[records]\ndriver=QPSQL\nhost=" + config.host.toUtf8() +
           "\nport=" + QByteArray::number(config.port) + "\ndatabase=" + config.database.toUtf8() +
           "\nuser=" + config.user.toUtf8() + "\npassword_file=" + config.passwordFile.toUtf8() +
           "\nstation=counter-1\n";
}

} // namespace

class TestStoreProbe : public QObject
{
    Q_OBJECT

private slots:
    void linesNameTheStoreNotThePassword_data();
    void linesNameTheStoreNotThePassword();
    void stationLogsItsStoreBeforeLogin();
};

// Each row names two patterns, one per line. The rightPassword column has no effect on the SQLite
// rows, nor sqliteFileMade on the PostgreSQL ones.
void TestStoreProbe::linesNameTheStoreNotThePassword_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("sqliteFileMade");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<QString>("described");
    QTest::addColumn<QString>("connected");

    QTest::newRow("QSQLITE: no file yet")
        << kSqlite << false << true << "^record store: SQLite, file .*/db/database\\.db$"
        << "^record store: .*/db/database\\.db does not exist yet; the station "
           "creates it$";
    QTest::newRow("QSQLITE: the station's file")
        << kSqlite << true << true << "^record store: SQLite, file .*/db/database\\.db$"
        << "^record store: .*/db/database\\.db is there and writable$";
    // Port, database, socket and file path are matched by shape only; the anchors make the pattern
    // cover the whole line, so nothing extra can slip in.
    QTest::newRow("QPSQL: the counters' role")
        << kPostgres << false << true
        << "^record store: PostgreSQL, host /\\S+, port \\d+, database station_test_\\w+, role stationtest, "
           "password from /\\S+, counter counter-1$"
        << "^record store: connected as stationtest to the Unix socket port \\d+, schema version \\d+$";
    QTest::newRow("QPSQL: a wrong password")
        << kPostgres << false << false << "^record store: PostgreSQL, .*password from .*/wrong-password, "
        << "^record store: cannot connect: .*password authentication failed";
}

void TestStoreProbe::linesNameTheStoreNotThePassword()
{
    QFETCH(QString, driver);
    QFETCH(bool, sqliteFileMade);
    QFETCH(bool, rightPassword);
    QFETCH(QString, described);
    QFETCH(QString, connected);

    TestStore store(driver);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    StoreConfig config = store.config();
    // Stays empty for SQLite, which turns off the last check of this test.
    QByteArray password;
    if (store.isPostgres()) {
        password = fileText(config.passwordFile).trimmed().toUtf8();
        if (!rightPassword) {
            // Only the local config points to the wrong file; the store's own settings are left
            // alone.
            config.passwordFile = QDir(store.folder()).filePath(QStringLiteral("wrong-password"));
            QVERIFY(writePrivate(config.passwordFile, kWrongPassword + '\n'));
            password = kWrongPassword;
        }
    } else if (sqliteFileMade) {
        // Opening the store makes the database file, which the row for an existing file needs
        // before the probe looks.
        QVERIFY2(store.open(), qPrintable(store.problem()));
    }

    // Both answers are joined into one text, so the password is searched for in both at once.
    // MultilineOption then lets ^ and $ match at each line.
    const QString lines = StoreProbe::describe(config) + QLatin1Char('\n') + StoreProbe::tryConnect(config);
    QVERIFY2(QRegularExpression(described, QRegularExpression::MultilineOption).match(lines).hasMatch(),
             qPrintable(lines));
    QVERIFY2(QRegularExpression(connected, QRegularExpression::MultilineOption).match(lines).hasMatch(),
             qPrintable(lines));
    // The guard is needed because every string contains the empty one, so without a password the
    // check would fail.
    if (!password.isEmpty())
        QVERIFY2(!lines.contains(QString::fromUtf8(password)), qPrintable(lines));
}

// The real program, in place, with nobody logging in: log.txt names the store and the connection.
void TestStoreProbe::stationLogsItsStoreBeforeLogin()
{
    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The program is copied into the temporary directory, and its two INI files are put beside it
    // before it starts, so that it finds them when it looks for its store.
    const QString program = dir.filePath(QStringLiteral("cardstation"));
    QVERIFY(QFile::copy(QStringLiteral(CARDSTATION_PROGRAM), program));
    QVERIFY(writeInstallation(dir.filePath(QStringLiteral("installation.ini"))));
    QVERIFY(writePrivate(dir.filePath(QStringLiteral("userconfig.ini")), recordsSection(store.config())));

    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program open its windows on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    station.setProcessEnvironment(env);
    station.start(program, QStringList());
    QVERIFY(station.waitForStarted());
    const QString log = dir.filePath(QStringLiteral("log.txt"));
    // Polls for up to 30 seconds. On a timeout the macro leaves the function, and the QProcess
    // destructor ends the program.
    QTRY_VERIFY_WITH_TIMEOUT(fileText(log).contains(QLatin1String("record store: connected as stationtest")),
                             30000);
    station.kill();
    station.waitForFinished();

    const QString text = fileText(log);
    const int described = text.indexOf(QLatin1String("record store: PostgreSQL, host "));
    // Greater than 0 rules out both -1 for a missing line and a match at the very start, so the
    // log must hold some text before it.
    QVERIFY2(described > 0, qPrintable(text));
    QVERIFY(described < text.indexOf(QLatin1String("record store: connected as")));
    // If the password file could not be read, the search text would be empty and count as found,
    // so the test would fail rather than pass unnoticed.
    QVERIFY(!text.contains(fileText(store.config().passwordFile).trimmed()));
}

QTEST_GUILESS_MAIN(TestStoreProbe)
#include "tst_storeprobe.moc"
