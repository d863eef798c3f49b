// Bad input at the station's entry points: pasted text, broken settings files, base sectors
// beyond the reader's range, a log or record store that cannot be written, a port that goes away.
// Each is refused or survived, and none changes a card or the records behind the operator's back.

#include "hardeningfixture.h"

#include "cardreader.h"
#include "frame.h"
#include "logging.h"
#include "qtestparts.h"
#include "stationsettings.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace {

// Four-byte serials in the form the fixture's card helpers take. Card A is the one a test works
// on; B appears only in portLostMidWriteDoesNotResume, as the other card found on the reader after
// the port is opened again.
const QByteArray kSerialA = QByteArray::fromHex("B1A2C3D4");
const QByteArray kSerialB = QByteArray::fromHex("0E0F1011");
const QString kNewCard = QStringLiteral("读卡完成，该卡是新卡，请先发卡");
const QString kWriteFailed = QStringLiteral("写卡失败，请重新尝试.");

// Pastes text through the clipboard, as an operator would with Ctrl+V.
void pasteInto(QLineEdit *edit, const QString &text)
{
    // The way in matters: QLineEdit checks pasted text against its validator, while setText()
    // skips that check. selectAll() makes the paste replace the whole content, so a paste that is
    // refused leaves the former text standing. A read-only field ignores paste() altogether.
    QGuiApplication::clipboard()->setText(text);
    edit->selectAll();
    edit->paste();
}

// Counts the records in the db folder of the station now alive, since the fixture points
// DatabaseHelper at its own folder and releases the instance when it is destroyed. Call it only
// while a HardeningStation exists.
int recordCount()
{
    return DatabaseHelper::instance()->recordCount();
}

// The fixed seed yields the same bytes on every run, so a row that fails can be repeated.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray bytes(size, '\0');
    for (char &b : bytes)
        b = char(rng.bounded(256));
    return bytes;
}

} // namespace

// Drives the station's window, card flow and settings reader with bad input and checks what the
// card, the records and the request count look like afterwards. Tests that need a station build
// their own HardeningStation, so files, card and records start afresh for each row. That fixture
// changes process-wide state (current folder, database folder, installation path), so no two may
// be alive at once. The usual path is: write the files, start the window, open the port, place a
// card, arm the dialog answers, click, then compare with a dump taken before the click.
class TestBadInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pastedTextKeepsFieldRules_data();
    void pastedTextKeepsFieldRules();
    void issueRefusesPastedInput_data();
    void issueRefusesPastedInput();
    void rechargeRefusesPastedAmount_data();
    void rechargeRefusesPastedAmount();

    void garbageConfigFallsBackToDefaults_data();
    void garbageConfigFallsBackToDefaults();
    void baseSectorRange_data();
    void baseSectorRange();
    void unusableBaseSectorSendsNothing_data();
    void unusableBaseSectorSendsNothing();

    void unwritableLogIsSurvived();
    void unwritableDatabaseLeavesCardUnchanged_data();
    void unwritableDatabaseLeavesCardUnchanged();
    void portLostMidWriteDoesNotResume_data();
    void portLostMidWriteDoesNotResume();

private:
    // Fills an issue form that would be accepted as it stands.
    void fillValidIssue(HardeningStation &fx);
};

// Qt Test runs this once before the first test. unwritableLogIsSurvived calls it again to put the
// filter back after switching debug lines on.
void TestBadInput::initTestCase()
{
    // The chains' step-by-step debug lines would bury the failures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

// ---- form fields ------------------------------------------------------------------------------

void TestBadInput::pastedTextKeepsFieldRules_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    // What an empty field holds after the paste. An empty string means the paste was refused as a
    // whole: one bad character is not filtered out, it rejects everything.
    QTest::addColumn<QString>("kept");

    // Too long is not refused but cut: 18 characters go in, the first 16 stay. The cut comes
    // first, and the field's rules are applied to what is left.
    QTest::newRow("card number beyond 16 digits") << "lineEdit_cardID"
                                                  << "1234567890abcdef99"
                                                  << "1234567890abcdef";
    // The good start "12ab" is not kept either.
    QTest::newRow("card number with a dash") << "lineEdit_cardID"
                                             << "12ab-34"
                                             << "";
    // These are decimal digits to Unicode, so a rule built on QChar::isDigit() would let them
    // through.
    QTest::newRow("card number in full-width digits") << "lineEdit_cardID"
                                                      << "１２３４"
                                                      << "";
    QTest::newRow("phone beyond 12 digits") << "lineEdit_phone"
                                            << "13800138000123"
                                            << "138001380001";
    QTest::newRow("phone with blanks") << "lineEdit_phone"
                                       << "138 0013 8000"
                                       << "";
    QTest::newRow("phone with a plus") << "lineEdit_phone"
                                       << "+8613800138000"
                                       << "";
    QTest::newRow("ID number beyond 22 digits")
        << "lineEdit_identyNum" << QString(30, QLatin1Char('7')) << QString(22, QLatin1Char('7'));
    // With 18 characters the length is well below 22, so only the X can cause the refusal.
    QTest::newRow("ID number ending in X") << "lineEdit_identyNum"
                                           << "11010119900307123X"
                                           << "";
    QTest::newRow("amount with a currency sign") << "lineEdit_cur_money"
                                                 << "12.5元"
                                                 << "";
    QTest::newRow("negative amount") << "lineEdit_cur_money"
                                     << "-5"
                                     << "";
    QTest::newRow("amount with an exponent") << "lineEdit_cur_money"
                                             << "1e5"
                                             << "";
    QTest::newRow("password beyond 6 characters") << "lineEdit_paswd"
                                                  << "1234567890"
                                                  << "123456";
    QTest::newRow("text with a line break") << "lineEdit_phone"
                                            << "138\n00138000"
                                            << "";
}

void TestBadInput::pastedTextKeepsFieldRules()
{
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, kept);
    HardeningStation fx;
    QVERIFY(fx.startDefault());
    fx.widget<QCheckBox>("checkBox_usepaswd")->setChecked(true); // the password field is editable then
    QLineEdit *edit = fx.edit(qPrintable(field));
    // A misspelt object name gives null here. A read-only field would ignore the paste, and the
    // rows that expect an empty text would then pass without testing anything.
    QVERIFY(edit && !edit->isReadOnly());

    pasteInto(edit, pasted);
    QCOMPARE(edit->text(), kept);
    // Typed into a non-empty field, a refused paste keeps what was there.
    edit->setText(QStringLiteral("1"));
    // Moves the cursor behind the 1 without selecting it, so the paste adds to the text instead of
    // replacing it.
    edit->end(false);
    QGuiApplication::clipboard()->setText(pasted);
    edit->paste();
    // Rows whose paste is accepted, whole or cut, have no exact text to compare here; only the
    // length check below applies to them.
    if (kept.isEmpty())
        QCOMPARE(edit->text(), QStringLiteral("1"));
    // The limit covers the text already there: with the 1 in the phone field, the 14 pasted digits
    // still may not push it past maxLength().
    QVERIFY(edit->text().size() <= qMax(1, edit->maxLength()));
}

// Every value here has to be acceptable, because a refusal test then replaces a single field and
// takes the message as the answer to that field alone. portLostMidWriteDoesNotResume needs the
// same form to go through and start a write.
void TestBadInput::fillValidIssue(HardeningStation &fx)
{
    fx.widget<QRadioButton>("radioButton_wallet")->setChecked(true);
    fx.edit("lineEdit_name")->setText(QStringLiteral("张三"));
    fx.edit("lineEdit_cardID")->setText(QStringLiteral("1234"));
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("10"));
    // Phone and ID number may stay empty; the issue is accepted without them.
    fx.edit("lineEdit_phone")->clear();
    fx.edit("lineEdit_identyNum")->clear();
    // Must be ticked for the password field to be editable, or the later paste of blanks would be
    // ignored and "1234" would remain.
    fx.widget<QCheckBox>("checkBox_usepaswd")->setChecked(true);
    fx.edit("lineEdit_paswd")->setText(QStringLiteral("1234"));
}

// Only text that the field itself lets in, at least in part, belongs in this table. The paste goes
// over a valid value, so a field that refused it would keep that value and the issue would start
// instead of showing the message.
void TestBadInput::issueRefusesPastedInput_data()
{
    QTest::addColumn<bool>("manager");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("message");

    const QString nameTooLong = QStringLiteral("用户名不能太长.");
    const QString badPhone = QStringLiteral("手机号码格式不对.");
    const QString badNumber = QStringLiteral("卡号格式不对.");
    const QString badAmount = QStringLiteral("充值金额不对.");
    // In a two-byte encoding such as GBK these nine characters take 18 bytes, against 17 for the
    // letters in the next row.
    QTest::newRow("name of 9 Chinese characters")
        << false << "lineEdit_name" << QStringLiteral("欧阳明月清风徐来兮") << nameTooLong;
    QTest::newRow("name of 17 letters")
        << false << "lineEdit_name" << QStringLiteral("abcdefghijklmnopq") << nameTooLong;
    // The phone field takes up to 12 digits, so 10 and 12 digits both get past it and the refusal
    // has to come from the issue step.
    QTest::newRow("phone of 10 digits")
        << false << "lineEdit_phone" << QStringLiteral("1380013800") << badPhone;
    QTest::newRow("phone of 12 digits")
        << false << "lineEdit_phone" << QStringLiteral("013800138000") << badPhone;
    QTest::newRow("manager segment of 5 digits")
        << true << "lineEdit_cardID" << QStringLiteral("12345") << badNumber;
    QTest::newRow("amount above 10000")
        << false << "lineEdit_cur_money" << QStringLiteral("10000.01") << badAmount;
    // In hundredths this is 0.1, so no whole hundredth is left to put on a card.
    QTest::newRow("amount below a hundredth")
        << false << "lineEdit_cur_money" << QStringLiteral("0.001") << badAmount;
    QTest::newRow("amount with two points")
        << false << "lineEdit_cur_money" << QStringLiteral("1.2.3") << badAmount;
    QTest::newRow("amount of a point only")
        << false << "lineEdit_cur_money" << QStringLiteral(".") << badAmount;
    QTest::newRow("amount of 40 digits")
        << false << "lineEdit_cur_money" << QString(40, QLatin1Char('9')) << badAmount;
    // Six blanks fill the field to its limit, so the content and not the length is what gets
    // refused.
    QTest::newRow("password of blanks")
        << false << "lineEdit_paswd" << QStringLiteral("      ") << QStringLiteral("密码不能为空.");
}

void TestBadInput::issueRefusesPastedInput()
{
    QFETCH(bool, manager);
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, message);
    HardeningStation fx;
    QVERIFY(fx.startDefault());
    QVERIFY(fx.openPort());
    QVERIFY(fx.placeNewCard(kSerialA));
    const QByteArray before = fx.simulator.cardDump();

    fillValidIssue(fx);
    if (manager) {
        // Has to follow fillValidIssue, which selects the wallet kind and enters a wallet's card
        // number; the other way round the row would test a wallet.
        fx.widget<QRadioButton>("radioButton_manager")->setChecked(true);
        fx.edit("lineEdit_cardID")->clear();
    }
    pasteInto(fx.edit(qPrintable(field)), pasted);
    // Taken before the click, so that the check further down shows new requests and not those of
    // the first read.
    const int requests = fx.requests;
    QString shown;
    // Armed before the click because the box opens and is answered inside click(); shown is
    // already filled when that call returns.
    answerMessageBox(AnswerOk, &shown);
    fx.button("pushButton_sendcard")->click();

    QCOMPARE(shown, message);
    QCOMPARE(int(fx.flow()->mode()), int(CardFlow::ModeRead));
    QTest::qWait(2 * CardFlow::kFindIntervalMs); // a write chain would be under way by now
    QCOMPARE(fx.simulator.cardDump(), before);
    QVERIFY(fx.requests > requests); // the read chain went on polling ...
    QCOMPARE(recordCount(), 0);      // ... but nothing was written or recorded
}

void TestBadInput::rechargeRefusesPastedAmount_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("kept");

    // The recharge field takes six characters, which is enough for an amount above the limit, so
    // the check after OK has to catch it.
    QTest::newRow("six digits above the limit") << "100000"
                                                << "100000";
    QTest::newRow("eight digits, cut to six") << "99999999"
                                              << "999999";
    // The field stays empty, and OK on an empty amount must give the same message as a wrong one.
    QTest::newRow("negative") << "-1"
                              << "";
    QTest::newRow("letters") << "abc"
                             << "";
    // Well formed, so the field keeps it; the refusal comes from its value being zero.
    QTest::newRow("zero") << "0.00"
                          << "0.00";
}

void TestBadInput::rechargeRefusesPastedAmount()
{
    QFETCH(QString, pasted);
    QFETCH(QString, kept);
    HardeningStation fx;
    QVERIFY(fx.startDefault());
    QVERIFY(fx.openPort());
    QVERIFY(fx.placeIssuedCard(kSerialA, testWalletImage(1000)));
    const QByteArray before = fx.simulator.cardDump();

    // Shared with the handler, so the string still exists if the dialog turns up after a failed
    // check has already left this function.
    auto inField = std::make_shared<QString>();
    // Two dialogs follow one click: the amount prompt, then the refusal. Both answers must be
    // armed beforehand, and the text is read before OK is pressed, while the dialog still holds
    // it.
    whenDialogShown<InputDialog>([inField, pasted](InputDialog *dialog) {
        QLineEdit *edit = dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"));
        pasteInto(edit, pasted);
        *inField = edit->text();
        pressDialogAnswer(dialog, AnswerOk);
    });
    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx.button("pushButton_charger")->click();

    QCOMPARE(*inField, kept);
    QCOMPARE(shown, QStringLiteral("充值金额不对."));
    QCOMPARE(int(fx.flow()->mode()), int(CardFlow::ModeRead));
    QCOMPARE(fx.flow()->image().balance(), quint32(1000));
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx.simulator.cardDump(), before);
    QCOMPARE(recordCount(), 0);
}

// ---- settings ---------------------------------------------------------------------------------

void TestBadInput::garbageConfigFallsBackToDefaults_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("baseSector");

    // The same 64 KiB each time, as the seed is fixed.
    QTest::newRow("random bytes") << randomBytes(64 * 1024, 7) << kDefaultBaseSector;
    QTest::newRow("NUL bytes") << QByteArray(4096, '\0') << kDefaultBaseSector;
    QTest::newRow("one line of 16 MiB") << QByteArray(16 * 1024 * 1024, 'A') << kDefaultBaseSector;
    QTest::newRow("only punctuation") << QByteArray("=\n===\n[\n]\n;;\n\\\\\n\"\n") << kDefaultBaseSector;
    // The length is given because the text contains NUL bytes; without it QByteArray would stop
    // after the first three bytes. Two bytes of byte order mark and ten characters of two bytes
    // make 22.
    QTest::newRow("UTF-16 text") << QByteArray("\xff\xfe[\0G\0e\0n\0e\0r\0a\0l\0]\0\n\0", 22)
                                 << kDefaultBaseSector;
    // A value that is not a number reads as 0, whatever bytes it is made of.
    QTest::newRow("binary base_sector") << QByteArray("[General]\nbase_sector=\x01\x02\xff\n") << 0;
}

void TestBadInput::garbageConfigFallsBackToDefaults()
{
    QFETCH(QByteArray, config);
    QFETCH(int, baseSector);
    HardeningStation fx;
    // Serves both as the file's content and as the expected value, so the comparison below follows
    // the fixture's defaults.
    const InstallationValues installation;
    QVERIFY(fx.writeInstallationFile(installation));
    QVERIFY(fx.writeConfig(config));
    QVERIFY(fx.startWindow());

    // None of the rows gives a readable operator_key, so the seed key is the installation's
    // default, filled up with zero bytes to kSeedKeySize.
    QCOMPARE(fx.flow()->stationSettings().seedKey, installation.defaultSeedKey.toUtf8().leftJustified(kSeedKeySize, '\0'));
    QCOMPARE(fx.flow()->stationSettings().baseSector, baseSector);
    QVERIFY(fx.window->hasSeedKey());
    // The station works with what it got.
    QVERIFY(fx.openPort());
    QVERIFY(fx.placeNewCard(kSerialA));
}

// A station uses three sectors in a row, base to base + 2, and all must lie in 0 to 255. That
// makes 253 the last usable base: 253 + 2 = 255, while 254 + 2 = 256 no longer fits one byte.
void TestBadInput::baseSectorRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("baseSector");
    QTest::addColumn<bool>("usable");

    QTest::newRow("0: sectors 0 to 2") << QByteArray("0") << 0 << true;
    QTest::newRow("253: sectors 253 to 255") << QByteArray("253") << 253 << true;
    QTest::newRow("254: sector 256 would be 0") << QByteArray("254") << 254 << false;
    QTest::newRow("255") << QByteArray("255") << 255 << false;
    QTest::newRow("-1: sector 255, then 0 and 1") << QByteArray("-1") << -1 << false;
    // Far-off values are pulled in to -256 or 256, both still unusable. This keeps base + 1 and
    // base + 2 from overflowing: 2147483647 becomes 256, and the purse sector 258.
    QTest::newRow("-300") << QByteArray("-300") << -256 << false;
    QTest::newRow("largest int") << QByteArray("2147483647") << 256 << false;
    QTest::newRow("smallest int") << QByteArray("-2147483648") << -256 << false;
    // Text that does not fit an int fails to convert and gives 0, which is a usable base, so no
    // warning is expected.
    QTest::newRow("beyond int reads as 0") << QByteArray("99999999999") << 0 << true;
}

void TestBadInput::baseSectorRange()
{
    QFETCH(QByteArray, value);
    QFETCH(int, baseSector);
    QFETCH(bool, usable);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("userconfig.ini"));
    QVERIFY(writeFile(ini, "[General]\nbase_sector=" + value + "\n"));
    // Must come before the read that logs the warning. It also demands the warning: Qt Test fails
    // the test if an announced message does not arrive.
    if (!usable)
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("base_sector %1 is unusable").arg(QString::fromLatin1(value))));

    const StationSettings s = StationSettings::read(ini, QByteArrayLiteral("seed"));
    QCOMPARE(s.sectorsUsable(), usable);
    QCOMPARE(s.baseSector, baseSector);
    QCOMPARE(s.holderSector, baseSector + 1);
    QCOMPARE(s.purseSector, baseSector + 2);
    QCOMPARE(s.problem().isEmpty(), usable);
    if (!usable) {
        // The value as written is kept beside the limited one, so the problem text can name what
        // stands in the file: -300, not -256.
        QCOMPARE(QString::number(s.configuredBaseSector), QString::fromLatin1(value));
        QVERIFY(s.problem().contains(QString::fromLatin1(value)));
    }
}

void TestBadInput::unusableBaseSectorSendsNothing_data()
{
    QTest::addColumn<int>("baseSector");
    QTest::newRow("-1") << -1;
    QTest::newRow("254") << 254;
    QTest::newRow("largest int") << 2147483647;
}

void TestBadInput::unusableBaseSectorSendsNothing()
{
    QFETCH(int, baseSector);
    HardeningStation fx;
    QVERIFY(fx.writeConfig(userConfigText(kTestSeedKey, kTestOperatorId) +
                           "base_sector=" + QByteArray::number(baseSector) + "\n"));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("base_sector %1 is unusable").arg(baseSector)));
    QVERIFY(fx.startWindow());
    QVERIFY(fx.openPort());
    // The pane must show the configured number, 2147483647 in the last row, and not the value it
    // was limited to.
    QVERIFY2(fx.paneContains(QStringLiteral("base_sector=%1").arg(baseSector)), qPrintable(fx.paneText()));

    // Placed directly, since placeNewCard would wait for a read that must not happen here.
    fx.simulator.placeCard(kSerialA);
    const QByteArray before = fx.simulator.cardDump();
    QTest::qWait(3 * CardFlow::kFindIntervalMs); // three find periods: a working station reads the card
    // The counter runs from the fixture's construction, so opening the port must not have sent
    // anything either.
    QCOMPARE(fx.requests, 0);
    QVERIFY(!fx.flow()->isReadConcluded());
    QCOMPARE(fx.simulator.cardDump(), before);

    QString shown;
    answerMessageBox(AnswerOk, &shown);
    fx.button("pushButton_sendcard")->click();
    // With no card read, the issue button ends in this message before the form is looked at, and
    // the count stays at zero.
    QCOMPARE(shown, QStringLiteral("读卡失败."));
    QCOMPARE(fx.requests, 0);
}

// ---- failing files ----------------------------------------------------------------------------

void TestBadInput::unwritableLogIsSurvived()
{
    HardeningStation fx;
    QVERIFY(QDir(fx.path(QString())).mkdir(QStringLiteral("log.txt"))); // root ignores permissions, not this
    // Without this the filter set in initTestCase would drop the qDebug lines before they reach
    // the handler.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);

    for (int i = 0; i < 200; ++i)
        qDebug("line %d for a log that cannot be opened", i);
    // The handler is called from whichever thread logs, so it has to cope with the failing file
    // outside the main thread too.
    QThread *worker = QThread::create([] {
        for (int i = 0; i < 200; ++i)
            qWarning("worker line %d", i);
    });
    worker->start();
    const bool workerDone = worker->wait(30000);
    delete worker;

    // The station itself goes on working and logging.
    const bool started = fx.startDefault() && fx.openPort() && fx.placeNewCard(kSerialA);
    // Closed while the log handler is still installed, so lines logged during shutdown take the
    // same path.
    fx.window.reset();
    // Handler and filter are restored before the first check. A failing QVERIFY returns at once
    // and would otherwise leave the log handler in place for the tests that follow.
    qInstallMessageHandler(previous);
    initTestCase();

    QVERIFY(workerDone);
    QVERIFY(started);
    // The handler must not have removed or replaced the folder to get its file.
    QVERIFY(QFileInfo(fx.path(QStringLiteral("log.txt"))).isDir());
}

// Two different failures: a file named db keeps the folder from being made, while a folder named
// database.db lets db exist but cannot be opened as a database.
void TestBadInput::unwritableDatabaseLeavesCardUnchanged_data()
{
    QTest::addColumn<bool>("dbIsFile");
    QTest::newRow("db is a file") << true;
    QTest::newRow("database.db is a folder") << false;
}

void TestBadInput::unwritableDatabaseLeavesCardUnchanged()
{
    QFETCH(bool, dbIsFile);
    HardeningStation fx;
    if (dbIsFile)
        QVERIFY(writeFile(fx.path(QStringLiteral("db")), "not a folder"));
    else
        QVERIFY(QDir(fx.path(QString())).mkpath(QStringLiteral("db/database.db")));
    auto shownAtStart = std::make_shared<QString>();
    // Armed before the window is built, as the warning belongs to the station's start. Reading
    // cards must still work after it, which the placed card below shows.
    whenDialogShown<MyMessageBox>([shownAtStart](MyMessageBox *box) {
        *shownAtStart = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    QVERIFY(fx.startDefault());
    QVERIFY(fx.openPort());
    QVERIFY(fx.placeIssuedCard(kSerialA, testWalletImage(1234)));
    QCOMPARE(*shownAtStart, QStringLiteral("操作记录数据库无法使用，不能写卡."));

    // No journal, no write: refused before the amount is asked, the card keeps its balance.
    auto shown = std::make_shared<QString>();
    whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
        *shown = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    fx.button("pushButton_charger")->click();
    QCOMPARE(*shown, QStringLiteral("操作记录无法写入数据库，未写卡."));
    // Allows 100 ms for an amount prompt to appear; none may.
    QVERIFY(!waitForDialog<InputDialog>(100));
    QCOMPARE(fx.logCount(QStringLiteral("写卡完成.正在写数据库.")), 0);
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    // Read from the simulated card itself. The check on the flow's image further down covers the
    // station's own copy, which could be right while the card is not.
    QCOMPARE(CardImage::fromBytes(fx.sectorsOf()).balance(), quint32(1234));
    QVERIFY(fx.waitForRead(kSerialA));
    QCOMPARE(int(fx.flow()->mode()), int(CardFlow::ModeRead));
    QCOMPARE(fx.flow()->image().balance(), quint32(1234));
}

// ---- the port goes away ---------------------------------------------------------------------------

void TestBadInput::portLostMidWriteDoesNotResume_data()
{
    QTest::addColumn<bool>("issue");
    // Counts write requests from 1; the port is lost right after the simulator has handled that
    // one, with the chain unfinished.
    QTest::addColumn<int>("writesBeforeLoss");
    QTest::newRow("issue, after the first trailer") << true << 1;
    QTest::newRow("recharge, after two blocks") << false << 2;
}

// The danger is a write chain that outlives its port: its remaining blocks would go to whichever
// card lies on the reader next. Card A is cut off mid-write, card B takes its place, and B must
// then be read without a single write reaching it.
void TestBadInput::portLostMidWriteDoesNotResume()
{
    QFETCH(bool, issue);
    QFETCH(int, writesBeforeLoss);
    HardeningStation fx;
    QVERIFY(fx.startDefault());
    QVERIFY(fx.openPort());
    if (issue) {
        QVERIFY(fx.placeNewCard(kSerialA));
        fillValidIssue(fx);
    } else {
        QVERIFY(fx.placeIssuedCard(kSerialA, testWalletImage(1234)));
    }
    // The second card waits in the deck: a new one, or an issued one with its own balance.
    const QByteArray otherDump =
        issue ? QByteArray() : fx.issuedDump(kSerialB, testWalletImage(777), kTestSeedKey);

    // Runs through the whole test, so it also counts writes after the port is opened again.
    int writes = 0;
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, fx.window.get(), [&](quint8 cmd) {
        // The command is tested first, so only writes raise the count, and == lets the loss happen
        // once. The zero timer reports the error from the event loop, after the simulator has
        // finished with the request, not from within its signal.
        if (cmd == CmdWriteSector && ++writes == writesBeforeLoss)
            QTimer::singleShot(0, fx.window.get(), [&] {
                // The adapter is pulled: the port reports a resource error.
                fx.reader()->handleSerialError(QSerialPort::ResourceError);
            });
    });
    if (issue) {
        fx.button("pushButton_sendcard")->click();
    } else {
        answerInputDialog(QStringLiteral("50"), true);
        fx.button("pushButton_charger")->click();
    }
    // The port settings are hidden while the port is open, so their return is the sign that the
    // station has noticed the loss.
    QVERIFY(QTest::qWaitFor([&] { return !fx.isIssuing(); }, kWriteWaitMs));
    QCOMPARE(fx.button("pushButton_opencom")->isVisible(), true);
    QTest::qWait(2 * CardFlow::kReplyTimeoutMs); // replies and time-outs of the lost write come and go
    QCOMPARE(recordCount(), 0);

    // Another card on the reader, the port opened again.
    if (issue)
        fx.simulator.placeCard(kSerialB);
    else
        QVERIFY(fx.simulator.placeDump(otherDump));
    // Taken before the port is opened, when the station cannot yet have touched card B.
    const QByteArray otherBefore = fx.simulator.cardDump(kSerialB);
    const int writesBefore = writes;
    QVERIFY(fx.openPort());
    // Holds only if the flow is back in read mode with B's serial, so a chain still tied to card A
    // would time out here.
    QVERIFY(fx.waitForRead(kSerialB));
    QCOMPARE(fx.flow()->result(), quint8(0));
    // Long enough for a leftover time-out or retry of the old chain to fire and send its next
    // block to card B.
    QTest::qWait(2 * CardFlow::kReplyTimeoutMs);

    QCOMPARE(writes, writesBefore);
    // Compared as hex so that a failure prints readable bytes.
    QCOMPARE(fx.simulator.cardDump(kSerialB).toHex(), otherBefore.toHex());
    QCOMPARE(int(fx.flow()->mode()), int(CardFlow::ModeRead));
    QCOMPARE(recordCount(), 0);
}

QTEST_PARTS_MAIN(TestBadInput)
#include "tst_badinput.moc"
