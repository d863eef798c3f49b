// Secrets audit: after a whole session (login, issue with a card password, recharge, cancel) and
// write-journal entries of that card, no file the station wrote and no text it showed holds a key,
// a trailer or a password.

#include "hardeningfixture.h"

#include "blockdigester.h"
#include "logging.h"
#include "login.h"
#include "writejournal.h"

#include <QCheckBox>
#include <QFile>
#include <QRadioButton>
#include <QRandomGenerator>

namespace {

// This card goes through the whole session. The database check near the end looks for the same
// serial as upper-case text, so a change here has to be made there too.
const QByteArray kSerial = QByteArray::fromHex("5EC2E7A1");
// Its issue is cut off at the first block, so its journal entry stays open.
const QByteArray kInterruptedSerial = QByteArray::fromHex("5EC2E7A2");
// Typed in for both cards and later searched for as Latin-1 bytes, so it has to stay within plain
// ASCII to have the same bytes in a UTF-8 file.
const QString kCardPassword = QStringLiteral("Zq7Wx3");
// The issue, the recharge and the cancel all end with this same line, so the waits below tell them
// apart by how often it has appeared: 1, 2, then 3.
const QString kIssued = QStringLiteral("操作记录写入数据库成功.");

// A file that cannot be opened comes back empty. For log.txt and database.db the trace checks
// before the search then fail, so a missing file is not taken for one without secrets.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Made-up installation secrets, different on every run.
InstallationValues auditInstallation()
{
    auto *rng = QRandomGenerator::global();
    InstallationValues values;
    // A 32-bit number padded to 8 hex digits, so the password has 13 characters whatever the draw.
    values.rootPassword = QStringLiteral("root-%1").arg(rng->generate(), 8, 16, QLatin1Char('0'));
    // Six characters of prefix plus at least 10 base-36 digits make 16 or more, and left(16) cuts
    // off the surplus. The seed key thus has exactly 16 characters, even for a small random
    // number.
    values.defaultSeedKey =
        QStringLiteral("audit-%1").arg(rng->generate64(), 10, 36, QLatin1Char('0')).left(16);
    return values;
}

// Every form in which a secret could be written down.
QList<QPair<QString, QByteArray>> needlesFor(const QString &what, const QByteArray &bytes, bool asText)
{
    // The bytes 0a 1b, for example, are looked for as "0a1b", "0A1B", "0a 1b" and "0A 1B".
    QList<QPair<QString, QByteArray>> needles = {
        {what + QStringLiteral(" (hex, lower case)"), bytes.toHex()},
        {what + QStringLiteral(" (hex, upper case)"), bytes.toHex().toUpper()},
        {what + QStringLiteral(" (hex, spaced)"), bytes.toHex(' ')},
        {what + QStringLiteral(" (hex, spaced upper case)"), bytes.toHex(' ').toUpper()},
    };
    // The bytes themselves are searched for in both cases; asText changes only the label in the
    // failure message.
    needles.append({what + (asText ? QStringLiteral(" (text)") : QStringLiteral(" (raw bytes)")), bytes});
    return needles;
}

// The write journal's view of a change of the card from one image to the other.
JournalEntry journalEntry(const QByteArray &seed, const CardImage &before, const CardImage &after,
                          quint8 optType)
{
    // The digests depend on the serial, and it is fixed here, so this helper serves only the card
    // kSerial.
    const BlockDigester digester(seed, kSerial);
    JournalEntry entry;
    entry.record.phyId = QString::fromLatin1(kSerial.toHex().toUpper());
    entry.record.cardId = after.cardNumber();
    entry.record.userName = after.holderName();
    entry.record.CardType = after.cardType();
    entry.record.money = after.balance();
    entry.record.usePaswd = after.usePassword() ? 1 : 0;
    entry.record.optType = optType;
    // Widened to a signed type before subtracting, because a falling balance would wrap around as
    // unsigned: from 2000 to 1500 must give "-500".
    entry.record.pararm = QString::number(qint64(after.balance()) - qint64(before.balance()));
    // The entry takes digests of the two images, not their blocks. The test later searches the
    // database for the "after" digest to prove that the entry got there.
    entry.before = digester.digestImage(before);
    entry.after = digester.digestImage(after);
    return entry;
}

// The window must have a child of this name and type. findChild gives null otherwise, and the
// callers use the result without a check.
QLineEdit *editIn(QWidget *window, const char *name)
{
    return window->findChild<QLineEdit *>(QLatin1String(name));
}

QPushButton *buttonIn(QWidget *window, const char *name)
{
    return window->findChild<QPushButton *>(QLatin1String(name));
}

QString paneOf(QWidget *window)
{
    return window->findChild<QTextBrowser *>(QStringLiteral("textBrowser"))->toPlainText();
}

// Runs the event loop until the pane holds the line at least count times. The whole pane is
// counted on each try, so count is a total since the window opened, not the number of new lines.
bool waitForPaneLine(QWidget *window, const QString &text, int count, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            int seen = 0;
            // Compares only what follows the first bar, which drops a prefix such as "12:00|". In
            // a line without a bar indexOf gives -1, and mid(0) compares the whole line.
            for (const QString &line : paneOf(window).split(QLatin1Char('\n')))
                seen += line.mid(line.indexOf(QLatin1Char('|')) + 1) == text ? 1 : 0;
            return seen >= count;
        },
        timeoutMs);
}

} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT

private slots:
    void fullSessionLeavesNoSecret();
};

// Runs the session through the real windows, adds journal entries by hand, then searches
// everything left behind for each form of each secret. The order matters: the files are read only
// after the window has closed and the database has been released.
void TestSecrets::fullSessionLeavesNoSecret()
{
    HardeningStation fx;
    QVERIFY(fx.ready);
    const InstallationValues installation = auditInstallation();
    QVERIFY(fx.writeInstallationFile(installation));
    // The seed key comes from the installation, so userconfig.ini has no reason to hold it.
    QVERIFY(fx.writeConfig(userConfigText(QByteArray(), kTestOperatorId)));

    // Sends the session's messages to the station's own log. The handler stays until the login
    // object is gone, because the check for "application exit" needs the lines written at closing.
    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
    QString pane;
    CardImage issuedImage;
    CardImage rechargedImage;
    {
        auto login = std::make_unique<Login>();
        login->show();
        editIn(login.get(), "lineEdit_username")->setText(QStringLiteral("root"));
        editIn(login.get(), "lineEdit_paswd")->setText(installation.rootPassword);
        answerMessageBox(AnswerOk); // only should the login fail: the test must not hang on it
        buttonIn(login.get(), "pushButton_login")->click();
        MainWindow *window = login->createdMainWindow();
        QVERIFY2(window, "root could not log in with the installation's password");
        QCOMPARE(loginAccount, int(AccountRoot));

        window->findChild<QComboBox *>(QStringLiteral("comboBox_port"))->setEditText(fx.simulator.portName());
        buttonIn(window, "pushButton_opencom")->click();
        fx.simulator.placeCard(kSerial);
        // The form is filled in only after the station has reported the blank card.
        QVERIFY(waitForPaneLine(window, QStringLiteral("读卡完成，该卡是新卡，请先发卡"), 1, kReadWaitMs));

        window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
        editIn(window, "lineEdit_name")->setText(QStringLiteral("赵六"));
        editIn(window, "lineEdit_cardID")->setText(QStringLiteral("5500aa"));
        editIn(window, "lineEdit_cur_money")->setText(QStringLiteral("20"));
        window->findChild<QCheckBox *>(QStringLiteral("checkBox_usepaswd"))->setChecked(true);
        editIn(window, "lineEdit_paswd")->setText(kCardPassword);
        buttonIn(window, "pushButton_sendcard")->click();
        QVERIFY(waitForPaneLine(window, kIssued, 1, kWriteWaitMs));
        QVERIFY(waitForPaneLine(window, QStringLiteral("自动读卡完成."), 1, kReadWaitMs));
        // Taken from the simulated card after the automatic read, so the image shows what was
        // really written and not what the form held.
        issuedImage = CardImage::fromBytes(fx.sectorsOf(kSerial));

        // The answer is arranged before the click, since the click opens a dialog that waits for
        // input.
        answerInputDialog(QStringLiteral("88.8"), true);
        buttonIn(window, "pushButton_charger")->click();
        QVERIFY(waitForPaneLine(window, kIssued, 2, kWriteWaitMs));
        QVERIFY(waitForPaneLine(window, QStringLiteral("自动读卡完成."), 2, kReadWaitMs));
        rechargedImage = CardImage::fromBytes(fx.sectorsOf(kSerial));

        buttonIn(window, "pushButton_clear")->click();
        QVERIFY(waitForPaneLine(window, kIssued, 3, kWriteWaitMs));
        // The cancelled card reads as a new one again, so this is the second such line; the second
        // card brings the third.
        QVERIFY(waitForPaneLine(window, QStringLiteral("读卡完成，该卡是新卡，请先发卡"), 2, kReadWaitMs));

        // A second card's issue, cut off at its first block: the journal entry with the card
        // password's digest stays open.
        fx.simulator.removeCard();
        fx.simulator.placeCard(kInterruptedSerial);
        QVERIFY(waitForPaneLine(window, QStringLiteral("读卡完成，该卡是新卡，请先发卡"), 3, kReadWaitMs));
        window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
        editIn(window, "lineEdit_name")->setText(QStringLiteral("赵六"));
        editIn(window, "lineEdit_cardID")->setText(QStringLiteral("5500ab"));
        editIn(window, "lineEdit_cur_money")->setText(QStringLiteral("20"));
        window->findChild<QCheckBox *>(QStringLiteral("checkBox_usepaswd"))->setChecked(true);
        editIn(window, "lineEdit_paswd")->setText(kCardPassword);
        // Takes the card away as the first write request arrives, so the issue fails in the middle
        // instead of before it starts.
        const QMetaObject::Connection cut =
            QObject::connect(&fx.simulator, &ReaderSimulator::requestReceived, [&fx](quint8 cmd) {
                if (cmd == CmdWriteSector)
                    fx.simulator.removeCard();
            });
        buttonIn(window, "pushButton_sendcard")->click();
        QVERIFY(waitForPaneLine(window, QStringLiteral("写卡未完成，请将卡片放回读卡器核对."), 1, kWriteWaitMs));
        QObject::disconnect(cut);
        // Copied while the window still exists. Lines that come at closing are covered by the
        // search of log.txt.
        pane = paneOf(window);
        // Closing writes the last lines and lets the record store go.
    }
    qInstallMessageHandler(previous);
    // Proves that the password really was on the card after both writes. Otherwise a search that
    // finds no password would say nothing.
    QCOMPARE(issuedImage.cardPassword(), kCardPassword);
    QCOMPARE(rechargedImage.cardPassword(), kCardPassword);

    // Journal entries of this card, as interrupted writes leave them: the issue (from a blank card)
    // set aside unresolved, the recharge still open.
    const QByteArray seed = installation.defaultSeedKey.toUtf8();
    const JournalEntry issueEntry = journalEntry(seed, CardImage(), issuedImage, Issue);
    const JournalEntry rechargeEntry = journalEntry(seed, issuedImage, rechargedImage, Recharge);
    {
        WriteJournal journal(DatabaseHelper::instance());
        const qint64 issueId = journal.open(issueEntry);
        QVERIFY(issueId > 0);
        QVERIFY(journal.markUnresolved(issueId, QStringLiteral("该卡数据与未完成的写卡记录不符")));
        QVERIFY(journal.open(rechargeEntry) > 0);
        // Lets go of the database before its file is read, so the search does not run beside an
        // open connection.
        DatabaseHelper::releaseInstance();
    }

    QList<QPair<QString, QByteArray>> needles;
    // Card keys derive from the seed and the serial, so each card has a key and a trailer of its
    // own to look for.
    for (const QByteArray &serial : {kSerial, kInterruptedSerial}) {
        const QByteArray cardKey = deriveCardKey(seed, serial);
        needles += needlesFor(QStringLiteral("card key"), cardKey, false);
        needles += needlesFor(QStringLiteral("trailer"), buildTrailer(cardKey), false);
    }
    needles += needlesFor(QStringLiteral("seed key"), seed, true);
    needles += needlesFor(QStringLiteral("card password"), kCardPassword.toLatin1(), true);
    needles += needlesFor(QStringLiteral("root password"), installation.rootPassword.toUtf8(), true);

    // The checks below pick these by position, so the order of the list must stay.
    const QList<QPair<QString, QByteArray>> haystacks = {
        {QStringLiteral("log.txt"), readAll(fx.path(QStringLiteral("log.txt")))},
        {QStringLiteral("the log pane"), pane.toUtf8()},
        {QStringLiteral("database.db"), readAll(fx.path(QStringLiteral("db/database.db")))},
        {QStringLiteral("userconfig.ini"), readAll(fx.path(QStringLiteral("userconfig.ini")))},
    };
    // The search only means something if the session really left its traces.
    QVERIFY(haystacks[0].second.contains("application exit"));
    QVERIFY(haystacks[1].second.contains("操作记录写入数据库成功."));
    QVERIFY(haystacks[2].second.contains("5EC2E7A1"));
    // These two digests show that the entries opened by hand are in the bytes being searched; the
    // serial checks do the same for the two cards.
    QVERIFY(haystacks[2].second.contains(issueEntry.after));
    QVERIFY(haystacks[2].second.contains(rechargeEntry.after));
    QVERIFY(haystacks[2].second.contains("5EC2E7A2"));

    // Collects every hit before failing, so one run names all the leaks. The message gives the
    // place and the kind of secret, not its value.
    QStringList found;
    for (const auto &haystack : haystacks) {
        for (const auto &needle : needles) {
            // contains() is true for an empty needle, so a secret that came out empty would be
            // reported as found and not pass unnoticed.
            if (haystack.second.contains(needle.second))
                found << QStringLiteral("%1 holds the %2").arg(haystack.first, needle.first);
        }
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QStringLiteral("; "))));
}

QTEST_MAIN(TestSecrets)
#include "tst_secrets.moc"
