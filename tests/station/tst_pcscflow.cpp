// The station on a PC/SC reader end to end: the real window and PcscReader, pcscd with vpcd's
// reader (tools/pcscd-test.sh starts them, as ./test does) and the simulator in a process of its
// own. The reader is chosen in the port box as an operator would; cards are read, issued,
// recharged and cancelled, a write is cut off and settled, and pcscd goes away under the window.

#include "journalcuts.h"
#include "otherpcscclient.h"
#include "pcscdialect.h"
#include "pcscdscript.h"
#include "pcscreader.h"
#include "portentry.h"
#include "simulatorprocess.h"
#include "stationpaths.h"
#include "windowstate.h"

#include <QElapsedTimer>
#include <QStatusBar>

#include <signal.h>

namespace {

const QByteArray kSerial = QByteArray::fromHex("5A6B7C8D");
const QByteArray kOtherSerial = QByteArray::fromHex("1E2F3A4B");
constexpr quint32 kStartBalance = 1234;
// pcscd takes its time to go and come back, and vpcd to connect again.
constexpr int kPcscdWaitMs = 15000;
constexpr int kRefreshPauseMs = 200;
// However pcscd hangs, the window closes within this.
constexpr int kCloseBoundMs = 2000;

enum Operation
{
    OpRecharge,
    OpCancel
};

QString pcscEntryText(const QString &reader)
{
    return QStringLiteral("PC/SC: ") + reader;
}

} // namespace

class TestPcscFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void readerChosenAndRemembered();
    void readsAnIssuedCard();
    void issuesANewCard();
    void recharges();
    void cancels();
    void cutWriteSettledWhenBack_data();
    void cutWriteSettledWhenBack();
    void pcscdRestartedReaderReopened();
    void issueRechargeAndSwapInEachDialect_data();
    void issueRechargeAndSwapInEachDialect();
    void refusedKeyLoadShowsItsMessage();
    void closesWhilePcscdIsStopped();
    void cardHeldByAnotherProgram();
    void longUidCardHasItsMessage();
    void resetByAnotherProgramDuringARecharge();
    void cardOfAnotherKindIsUnknown();

private:
    // Chooses the simulated reader in the port box and presses "打开串口".
    void openReader();
    bool isIssuing() const { return !fx->widget<QWidget>("widget_main")->isHidden(); }
    PcscReader *pcscReader() const { return fx->window->findChild<PcscReader *>(); }
    // Puts the card on the simulated PC/SC reader and waits until the station has read it.
    bool placeIssued(const CardImage &image);
    bool placeNew();
    CardImage cardOnReader();
    bool runScript(const QString &command);

    QString m_readerName;
    SimulatorProcess m_sim;
    std::unique_ptr<StationFixture> fx;
};

void TestPcscFlow::initTestCase()
{
    const QByteArray port = qgetenv("STATION_PCSC_PORT");
    m_readerName = QString::fromUtf8(qgetenv("STATION_PCSC_READER"));
    if (port.isEmpty() || m_readerName.isEmpty())
        QFAIL("STATION_PCSC_PORT and STATION_PCSC_READER are not set: these tests need the pcscd that "
              "tools/pcscd-test.sh starts. Run them with\n"
              "    tools/pcscd-test.sh run -- ctest --test-dir build -R pcsc\n"
              "or run ./test, which starts it for every test.");
    QString error;
    QVERIFY2(m_sim.start(QStringLiteral(READERSIM_PROGRAM), quint16(port.toUInt()), &error),
             qPrintable(error));
}

void TestPcscFlow::cleanupTestCase()
{
    m_sim.stop();
}

void TestPcscFlow::init()
{
    QVERIFY(m_sim.remove());
    QVERIFY(m_sim.ok(QStringLiteral("dialect plain")));
    QVERIFY(m_sim.ok(QStringLiteral("pull-after off")));
    // Real readers take a few milliseconds per command; instant answers hide ordering faults.
    QVERIFY(
        m_sim.ok(QStringLiteral("latency %1 %2").arg(kSimulatorLatencyMinMs).arg(kSimulatorLatencyMaxMs)));
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    openReader();
}

void TestPcscFlow::cleanup()
{
    if (!fx)
        return;
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestPcscFlow::openReader()
{
    auto *port = fx->widget<QComboBox>("comboBox_port");
    const int index = findPortEntry(port, {PortEntry::Pcsc, m_readerName});
    QVERIFY2(index >= 0, qPrintable(QStringLiteral("\"%1\" is not in the port box").arg(m_readerName)));
    port->setCurrentIndex(index);
    QCOMPARE(port->currentText(), pcscEntryText(m_readerName));
    QVERIFY(!fx->widget<QComboBox>("comboBox_bandrate")->isEnabled());
    fx->button("pushButton_opencom")->click();
    QVERIFY(isIssuing());
    QVERIFY(pcscReader()->isPortOpen());
    QVERIFY(!fx->reader()->isPortOpen());
}

bool TestPcscFlow::placeIssued(const CardImage &image)
{
    const int before = fx->logCount(readDoneText());
    return m_sim.placeDump(fx->issuedDump(kSerial, image), fx->workDir.path()) &&
           fx->waitForLog(readDoneText(), before + 1);
}

bool TestPcscFlow::placeNew()
{
    // Known to the fixture's own simulator too, so the secrets scan looks for its key.
    fx->simulator.placeCard(kSerial);
    fx->simulator.removeCard();
    // A blank card whatever the simulator held under this serial before.
    const QByteArray blank = fx->simulator.cardDump(kSerial);
    const int before = fx->logCount(newCardText());
    return m_sim.placeDump(blank, fx->workDir.path()) && fx->waitForLog(newCardText(), before + 1);
}

CardImage TestPcscFlow::cardOnReader()
{
    return CardImage::fromBytes(StationFixture::dataSectors(m_sim.dump(kSerial)));
}

bool TestPcscFlow::runScript(const QString &command)
{
    return runPcscdScript(QStringLiteral(PCSCD_TEST_SCRIPT), command, kPcscdWaitMs);
}

void TestPcscFlow::readerChosenAndRemembered()
{
    const WindowState saved = WindowState::load();
    QCOMPARE(int(saved.portKind), int(PortEntry::Pcsc));
    QCOMPARE(saved.portName, m_readerName);

    restartStation(*fx);
    auto *port = fx->widget<QComboBox>("comboBox_port");
    QCOMPARE(port->currentText(), pcscEntryText(m_readerName));
    QVERIFY(!fx->widget<QComboBox>("comboBox_bandrate")->isEnabled());
    // The preselection opens as it stands.
    fx->button("pushButton_opencom")->click();
    QVERIFY(isIssuing());
    QVERIFY(pcscReader()->isPortOpen());
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));

    // A serial port typed over it opens the serial reader instead.
    fx->action("actionstopCard")->trigger();
    QVERIFY(!isIssuing());
    QVERIFY(!pcscReader()->isPortOpen());
    QVERIFY(fx->openPort());
    QVERIFY(fx->reader()->isPortOpen());
    QVERIFY(!pcscReader()->isPortOpen());
    QCOMPARE(int(WindowState::load().portKind), int(PortEntry::Serial));
}

void TestPcscFlow::readsAnIssuedCard()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kSerial));
    QCOMPARE(fx->edit("lineEdit_name")->text(), QStringLiteral("李四"));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), QStringLiteral("100200"));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
    QCOMPARE(fx->edit("lineEdit_cardStatus")->text(), QStringLiteral("正常"));

    // Taken away, the card no longer answers; the form clears.
    QVERIFY(m_sim.remove());
    QVERIFY(runUntil([this] { return fx->edit("lineEdit_phyId")->text().isEmpty(); }, kCardReadTimeoutMs));
    QVERIFY(fx->edit("lineEdit_name")->text().isEmpty());
}

void TestPcscFlow::issuesANewCard()
{
    QVERIFY(placeNew());
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kSerial));
    fillWalletIssue(*fx);
    const int read = fx->logCount(readDoneText());
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));

    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Issue));
    QCOMPARE(rows[0].cardId, QStringLiteral("100300"));
    QCOMPARE(rows[0].money, qint64(2000));
    const QByteArray dump = m_sim.dump(kSerial);
    const CardImage issued = CardImage::fromBytes(StationFixture::dataSectors(dump));
    QCOMPARE(issued.holderName(), QStringLiteral("王五"));
    QCOMPARE(issued.balance(), quint32(2000));
    QCOMPARE(int(issued.cardType()), int(WalletCard));
    // Each data sector carries the card's own key now.
    const QByteArray trailer = buildTrailer(deriveCardKey(fx->config.operatorKey, kSerial));
    for (int sector = StationFixture::kBaseSector; sector < StationFixture::kBaseSector + 3; ++sector)
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), trailer.toHex());
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("20.00"));
}

void TestPcscFlow::recharges()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    const int read = fx->logCount(readDoneText());
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));

    QCOMPARE(cardOnReader().balance(), kStartBalance + 5000);
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("62.34"));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Recharge));
    QCOMPARE(rows[0].pararm, QStringLiteral("5000"));
    QCOMPARE(rows[0].money, qint64(kStartBalance + 5000));
}

void TestPcscFlow::cancels()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    const int read = fx->logCount(newCardText());
    fx->button("pushButton_clear")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    // Back on the factory key, it reads as a new card.
    QVERIFY(fx->waitForLog(newCardText(), read + 1));

    QCOMPARE(pictureOf(cardOnReader(), transportKey()).data, factoryPicture().data);
    const QByteArray dump = m_sim.dump(kSerial);
    for (int sector = StationFixture::kBaseSector; sector < StationFixture::kBaseSector + 3; ++sector)
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), buildTrailer(transportKey()).toHex());
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Cancel));
}

void TestPcscFlow::cutWriteSettledWhenBack_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("settleText");
    QTest::addColumn<int>("recordType"); // 0: nothing recorded

    // The card leaves after 12 more command APDUs: the write's find and serial, then two per key
    // check and one per serial check and block write, so in the second sector, where a poll or
    // two slipping in before the write (a find and a serial each) changes nothing.
    QTest::newRow("recharge: nothing changed yet, voided") << int(OpRecharge) << settledVoidText() << 0;
    QTest::newRow("cancel: half done, finished") << int(OpCancel) << cancelFinishedText() << int(Cancel);
}

void TestPcscFlow::cutWriteSettledWhenBack()
{
    QFETCH(int, op);
    QFETCH(QString, settleText);
    QFETCH(int, recordType);

    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    QVERIFY(m_sim.ok(QStringLiteral("pull-after 12")));
    if (op == OpRecharge) {
        answerInputDialog(QStringLiteral("50"), true);
        fx->button("pushButton_charger")->click();
    } else {
        fx->button("pushButton_clear")->click();
    }
    QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(journalRows(*fx).size(), 1);
    QCOMPARE(journalRows(*fx).at(0).state, QStringLiteral("open"));

    QVERIFY(m_sim.place(kSerial));
    QVERIFY(fx->waitForLog(settleText, 1, kCardWriteTimeoutMs));
    QVERIFY(runUntil([this] { return journalRows(*fx).isEmpty(); }, kCardWriteTimeoutMs));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), recordType == 0 ? 0 : 1);
    if (recordType != 0)
        QCOMPARE(rows[0].optType, recordType);
    if (op == OpRecharge) {
        QVERIFY(fx->waitForLog(readDoneText(), 2));
        QCOMPARE(cardOnReader().balance(), kStartBalance);
        QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
    } else {
        QVERIFY(fx->waitForLog(newCardText()));
        QCOMPARE(pictureOf(cardOnReader(), transportKey()).data, factoryPicture().data);
    }
}

void TestPcscFlow::pcscdRestartedReaderReopened()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    QVERIFY(runScript(QStringLiteral("stop-pcscd")));
    // Like an unplugged serial adapter: back to the port panel, the list without the reader.
    QVERIFY(runUntil([this] { return !isIssuing(); }, kPcscdWaitMs));
    QCOMPARE(fx->action("actionstopCard")->text(), QStringLiteral("启动发卡"));
    auto *port = fx->widget<QComboBox>("comboBox_port");
    QVERIFY(runUntil([&] { return findPortEntry(port, {PortEntry::Pcsc, m_readerName}) < 0; }, kPcscdWaitMs));

    // Until the reader is back: then it is listed, opened and read again by itself.
    const bool started = runScript(QStringLiteral("start-pcscd"));
    QVERIFY2(started, "pcscd did not start again; the PC/SC tests after this one will fail");
    QVERIFY(runUntil([this] { return isIssuing(); }, kPcscdWaitMs));
    QVERIFY(pcscReader()->isPortOpen());
    QCOMPARE(fx->window->statusBar()->currentMessage(), QStringLiteral("读卡器已重新打开."));
    QCOMPARE(port->currentText(), pcscEntryText(m_readerName));
    QVERIFY(m_sim.remove());
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
}

void TestPcscFlow::issueRechargeAndSwapInEachDialect_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("found"); // what the settings remember for the reader afterwards

    // The simulated reader's name is no maker's, so the station tries the volatile forms on the
    // first card. None of these wakes a halted card on a warm reset: every issued card read (the
    // factory key refused first) is woken by switching the field.
    QTest::newRow("ACS PN532 family") << "acs-pn532"
                                      << "acs-pn532";
    QTest::newRow("Identiv/SCM") << "identiv"
                                 << "identiv";
    QTest::newRow("Identiv/SCM, key 00") << "identiv-key00"
                                         << "identiv-key00";
    QTest::newRow("ACS ACR128x") << "acs-acr128"
                                 << "acs-acr128";
    QTest::newRow("HID OMNIKEY") << "omnikey"
                                 << "acs-pn532";
}

void TestPcscFlow::issueRechargeAndSwapInEachDialect()
{
    QFETCH(QString, dialect);
    QFETCH(QString, found);
    QVERIFY(m_sim.ok(QStringLiteral("dialect ") + dialect));

    QVERIFY(placeNew());
    fillWalletIssue(*fx);
    int read = fx->logCount(readDoneText());
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));
    QCOMPARE(cardOnReader().balance(), quint32(2000));
    const QString settings = StationPaths::active().windowStateFile();
    QCOMPARE(PcscDialects::remembered(settings, m_readerName), found);

    read = fx->logCount(readDoneText());
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 2, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));
    QCOMPARE(cardOnReader().balance(), quint32(7000));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("70.00"));

    // Another card laid down in its place is read as its own.
    read = fx->logCount(readDoneText());
    QVERIFY(
        m_sim.placeDump(fx->issuedDump(kOtherSerial, walletCardImage(kStartBalance)), fx->workDir.path()));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kOtherSerial));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
    QCOMPARE(m_sim.command(QStringLiteral("eeprom")), QStringLiteral("ok 0 eeprom writes"));
    QCOMPARE(fx->logCount(unknownCardText()), 0);
}

void TestPcscFlow::refusedKeyLoadShowsItsMessage()
{
    // The settings name a dialect this reader does not speak: its Load Key is refused.
    fx->action("actionstopCard")->trigger();
    QVERIFY(PcscDialects::remember(StationPaths::active().windowStateFile(), m_readerName,
                                   QStringLiteral("acs-pn532")));
    openReader();
    QVERIFY(m_sim.ok(QStringLiteral("dialect identiv")));
    auto shown = std::make_shared<QString>();
    whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
        *shown = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    QVERIFY(m_sim.place(kSerial));
    QVERIFY(runUntil([shown] { return !shown->isEmpty(); }, kCardReadTimeoutMs));
    QCOMPARE(*shown, QStringLiteral("读卡器不支持装载密钥，请更换读卡器或联系管理员."));
    QVERIFY(!isIssuing());
    QVERIFY(!pcscReader()->isPortOpen());
    QCOMPARE(fx->logCount(unknownCardText()), 0);
}

// pcscd stopped (SIGSTOP) under an open reader: its worker hangs in the client library, which has
// no time-out, and the window must close all the same.
void TestPcscFlow::closesWhilePcscdIsStopped()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    QFile pidFile(QString::fromUtf8(qgetenv("STATION_PCSC_DIR")) + QStringLiteral("/pcscd.pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pcscd = pid_t(pidFile.readAll().trimmed().toLongLong());
    QVERIFY(pcscd > 0);
    QCOMPARE(::kill(pcscd, SIGSTOP), 0);
    // The next poll goes to pcscd and stays there.
    QTest::qWait(2 * 500);
    const QStringList leaks = fx->leakedSecrets();
    fx->window->close();
    QElapsedTimer closing;
    closing.start();
    fx.reset();
    const qint64 closedMs = closing.elapsed();
    ::kill(pcscd, SIGCONT);
    QVERIFY2(closedMs < kCloseBoundMs, qPrintable(QString::number(closedMs)));
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    // The worker ends once pcscd answers again, and its object goes with it (deleted later).
    QTest::qWait(kRefreshPauseMs);
}

// A card with a 7-byte UID is said once while it lies there, never called unknown, and the next
// card is read as usual.
void TestPcscFlow::longUidCardHasItsMessage()
{
    const QString longUid = QStringLiteral("不支持7字节卡号的卡片.");
    QVERIFY(m_sim.ok(QStringLiteral("place 04A1B2C3D4E5F6")));
    QVERIFY(fx->waitForLog(longUid, 1, kCardReadTimeoutMs));
    QTest::qWait(3 * 500); // finds go on meanwhile
    QCOMPARE(fx->logCount(longUid), 1);
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QVERIFY(fx->edit("lineEdit_phyId")->text().isEmpty());

    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kSerial));
    QCOMPARE(fx->logCount(unknownCardText()), 0);
}

// Another program holds the card in a transaction: the station reads nothing meanwhile and says
// nothing of the card, stops and closes without waiting for it, and reads the card once it is free.
void TestPcscFlow::cardHeldByAnotherProgram()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    OtherPcscClient other(m_readerName);
    std::shared_future<LONG> held = other.hold();
    QVERIFY(runUntil([&held] { return OtherPcscClient::isDone(held); }, kPcscdWaitMs));
    QCOMPARE(held.get(), SCARD_S_SUCCESS);

    const int read = fx->logCount(readDoneText());
    QVERIFY(
        m_sim.placeDump(fx->issuedDump(kOtherSerial, walletCardImage(kStartBalance)), fx->workDir.path()));
    // Several finds expire meanwhile.
    QTest::qWait(4 * 500);
    QCOMPARE(fx->logCount(readDoneText()), read);
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kSerial));

    // Stopped and opened again while the card is still held.
    fx->action("actionstopCard")->trigger();
    QVERIFY(!isIssuing());
    QVERIFY(!pcscReader()->isPortOpen());
    openReader();

    std::shared_future<LONG> released = other.release();
    QVERIFY(runUntil([&released] { return OtherPcscClient::isDone(released); }, kPcscdWaitMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kOtherSerial));
    QCOMPARE(fx->logCount(unknownCardText()), 0);

    // Held again, it does not hold the window's close either.
    held = other.hold();
    QVERIFY(runUntil([&held] { return OtherPcscClient::isDone(held); }, kPcscdWaitMs));
    QTest::qWait(2 * 500);
    const QStringList leaks = fx->leakedSecrets();
    fx->window->close();
    QElapsedTimer closing;
    closing.start();
    fx.reset();
    const qint64 closedMs = closing.elapsed();
    released = other.release();
    QVERIFY(runUntil([&released] { return OtherPcscClient::isDone(released); }, kPcscdWaitMs));
    QVERIFY2(closedMs < kCloseBoundMs, qPrintable(QString::number(closedMs)));
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    QTest::qWait(kRefreshPauseMs);
}

// Another program resets the card while a recharge writes it. The reset waits for the end of the
// station's transaction, so no sector is half written under it; seen by an attempt, it ends that
// attempt as a slipped card does. Either way the write is finished and recorded once, and the
// reset is seen.
void TestPcscFlow::resetByAnotherProgramDuringARecharge()
{
    QVERIFY(placeIssued(walletCardImage(kStartBalance)));
    OtherPcscClient other(m_readerName);
    std::shared_future<LONG> opened = other.open();
    QVERIFY(runUntil([&opened] { return OtherPcscClient::isDone(opened); }, kPcscdWaitMs));
    QCOMPARE(opened.get(), SCARD_S_SUCCESS);
    // Slow enough that the reset comes while the card is being written.
    QVERIFY(m_sim.ok(QStringLiteral("latency 20 30")));
    const int read = fx->logCount(readDoneText());
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(runUntil([this] { return !journalRows(*fx).isEmpty(); }, kCardWriteTimeoutMs));
    std::shared_future<LONG> reset = other.reset();

    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1, kCardWriteTimeoutMs));
    QVERIFY(runUntil([&reset] { return OtherPcscClient::isDone(reset); }, kPcscdWaitMs));
    QCOMPARE(reset.get(), SCARD_S_SUCCESS);
    QVERIFY(runUntil([this] { return fx->logFileCount("the card was reset by another program") > 0; },
                     kCardReadTimeoutMs));
    QCOMPARE(cardOnReader().balance(), kStartBalance + 5000);
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("62.34"));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Recharge));
    QVERIFY(runUntil([this] { return journalRows(*fx).isEmpty(); }, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(unfinishedText()), 0);
}

// A card whose ATR names another kind (a 4K here) is "不识别该卡." without a Load Key; the reader
// stays open and the next card is read. pcscd reads an ATR at a power-up or a reset only, and vpcd
// never takes its card away: another program's reset brings each new card's ATR.
void TestPcscFlow::cardOfAnotherKindIsUnknown()
{
    OtherPcscClient other(m_readerName);
    const auto done = [](const std::shared_future<LONG> &call) {
        return runUntil([&call] { return OtherPcscClient::isDone(call); }, kPcscdWaitMs) &&
               call.get() == SCARD_S_SUCCESS;
    };
    QVERIFY(done(other.open()));
    QVERIFY(done(other.hold()));
    QVERIFY(m_sim.ok(QStringLiteral("place ") + SimulatorProcess::serialText(kOtherSerial)));
    QVERIFY(m_sim.ok(QStringLiteral("atr 3B8F8001804F0CA0000003060300020000000069")));
    QVERIFY(done(other.reset()));
    QVERIFY(done(other.release()));

    QVERIFY(fx->waitForLog(unknownCardText(), 1, kCardReadTimeoutMs));
    QVERIFY(pcscReader()->isPortOpen());
    QCOMPARE(fx->logFileCount(
                 "not a MIFARE Classic 1K, ATR 3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 02 00 00 00 00 69"),
             1);

    // Held meanwhile, so that the station sees the new card only with its own ATR, as a reader shows it.
    const int read = fx->logCount(readDoneText());
    QVERIFY(done(other.hold()));
    QVERIFY(m_sim.placeDump(fx->issuedDump(kSerial, walletCardImage(kStartBalance)), fx->workDir.path()));
    QVERIFY(done(other.reset()));
    QVERIFY(done(other.release()));
    QVERIFY(fx->waitForLog(readDoneText(), read + 1, kCardReadTimeoutMs));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), SimulatorProcess::serialText(kSerial));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
}

QTEST_MAIN(TestPcscFlow)
#include "tst_pcscflow.moc"
