// What goes wrong around a card operation: cards taken away, foreign cards, a lost port, a
// record store that refuses the row. The station must end in a state that is safe to go on from.

#include "recordstore.h"
#include "stationfixture.h"

#include "frame.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QSettings>

namespace {

const QByteArray kSerialA = QByteArray::fromHex("1A2B3C4D");
const QByteArray kSerialB = QByteArray::fromHex("C0FFEE01");

// Runs action once, on the first request the simulator handles while the station writes;
// filter narrows it to one command.
void onFirstWriteRequest(StationFixture &fx, std::function<void()> action, int command = -1)
{
    auto fired = std::make_shared<bool>(false);
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, fx.window.get(),
                     [&fx, action, command, fired](quint8 cmd) {
                         if (*fired || fx.flow()->mode() != CardFlow::ModeWrite)
                             return;
                         if (command >= 0 && cmd != command)
                             return;
                         *fired = true;
                         action();
                     });
}

void fillWalletIssue(StationFixture &fx)
{
    fx.window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
    fx.edit("lineEdit_name")->setText(QStringLiteral("张三"));
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("20"));
}

} // namespace

class TestCardFailures : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cardPulledDuringRechargeFailsWithoutRecord();
    void issueInterruptedAfterFirstTrailerIsRepaired();
    void issueRetryFinishesSectorAlreadyKeyed();
    void unrecognisedCardIsReportedOnce_data();
    void unrecognisedCardIsReportedOnce();
    void otherOperatorsCard_data();
    void otherOperatorsCard();
    void recordStoreFailure_data();
    void recordStoreFailure();
    void portClosedDuringWriteAbandonsIt_data();
    void portClosedDuringWriteAbandonsIt();
    void reopenedPortReadsCardAgain();

private:
    void startFixture(const StationConfig &config = StationConfig());

    std::unique_ptr<StationFixture> fx;
};

void TestCardFailures::init()
{
    startFixture();
}

void TestCardFailures::startFixture(const StationConfig &config)
{
    if (fx)
        cleanup();
    fx = std::make_unique<StationFixture>(config);
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestCardFailures::cleanup()
{
    if (!fx)
        return;
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestCardFailures::cardPulledDuringRechargeFailsWithoutRecord()
{
    QVERIFY(fx->placeIssuedCard(kSerialA, walletCardImage(1234)));
    // Gone right after the first data block is on the card.
    onFirstWriteRequest(
        *fx, [this] { fx->simulator.removeCard(); }, CmdWriteSector);
    answerInputDialog(QStringLiteral("50"), true);
    fx->button("pushButton_charger")->click();

    // A block went out: the entry stays until the card is read again.
    QVERIFY(fx->waitForLog(QStringLiteral("写卡未完成，请将卡片放回读卡器核对."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(writeFailedText()), 0);
    // Three attempts, each from a find.
    QCOMPARE(fx->logFileCount("writeCard.."), CardFlow::kWriteAttempts);
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    QCOMPARE(fx->flow()->attempts(), 0);
    QCOMPARE(fx->logCount(QStringLiteral("写卡完成.正在写数据库.")), 0);
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(fx->simulator.cardDump(kSerialA).size(), 1024);
    QCOMPARE(CardImage::fromBytes(StationFixture::dataSectors(fx->simulator.cardDump(kSerialA))).balance(),
             quint32(1234));

    // Back to reading: the empty reader clears the form.
    QTRY_VERIFY(fx->edit("lineEdit_cur_money")->text().isEmpty());
    QVERIFY(!fx->flow()->isReadConcluded());

    // Put back, the card still holds the old balance: the entry is void.
    fx->simulator.placeCard(kSerialA);
    QVERIFY(fx->waitForLog(QStringLiteral("上次写卡未写入卡片，已作废.")));
    QVERIFY(fx->waitForLog(readDoneText(), 2));
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
}

void TestCardFailures::issueInterruptedAfterFirstTrailerIsRepaired()
{
    QVERIFY(fx->placeNewCard(kSerialA));
    fillWalletIssue(*fx);
    // Away just after the first trailer write, and for every attempt after it.
    onFirstWriteRequest(
        *fx, [this] { fx->simulator.removeCard(); }, CmdWriteSector);
    fx->button("pushButton_sendcard")->click();

    QVERIFY(fx->waitForLog(QStringLiteral("写卡未完成，请将卡片放回读卡器核对."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(writeFailedText()), 0);
    // Mixed keys now; put back, the card goes back to factory state, as a new card.
    const int newCards = fx->logCount(newCardText());
    fx->simulator.placeCard(kSerialA);
    QVERIFY(
        fx->waitForLog(QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡."), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(newCardText(), newCards + 1));
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QVERIFY(fx->storedRecords().isEmpty());

    const QByteArray dump = fx->simulator.cardDump(kSerialA);
    const QByteArray factory = buildTrailer(transportKey());
    for (int sector = 6; sector <= 8; ++sector) {
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), factory.toHex());
        for (int block = 0; block < 3; ++block)
            QCOMPARE(dump.mid(16 * (4 * sector + block), 16), QByteArray(16, '\0'));
    }

    // And it can be issued again.
    fillWalletIssue(*fx);
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->storedRecords().size(), 1);
}

// The first trailer reached the card but the card went away before the next write: the retry
// finds that sector on the new key and finishes the issue instead of leaving mixed keys.
void TestCardFailures::issueRetryFinishesSectorAlreadyKeyed()
{
    QVERIFY(fx->placeNewCard(kSerialA));
    fillWalletIssue(*fx);
    onFirstWriteRequest(
        *fx,
        [this] {
            fx->simulator.removeCard();
            QTimer::singleShot(100, fx->window.get(), [this] { fx->simulator.placeCard(kSerialA); });
        },
        CmdWriteSector);
    fx->button("pushButton_sendcard")->click();

    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText()));
    QCOMPARE(fx->storedRecords().size(), 1);
    const QByteArray dump = fx->simulator.cardDump(kSerialA);
    const QByteArray keyed = buildTrailer(deriveCardKey(fx->config.operatorKey, kSerialA));
    for (int sector = 6; sector <= 8; ++sector)
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), keyed.toHex());
}

void TestCardFailures::unrecognisedCardIsReportedOnce_data()
{
    QTest::addColumn<QByteArray>("seedKey");
    QTest::addColumn<int>("keyedSectors");
    QTest::newRow("keyed with another seed key") << QByteArrayLiteral("other-seed-key!!") << 3;
    QTest::newRow("first sector still on factory keys") << QByteArray() << 2;
}

void TestCardFailures::unrecognisedCardIsReportedOnce()
{
    QFETCH(QByteArray, seedKey);
    QFETCH(int, keyedSectors);

    const QByteArray dump = fx->issuedDump(kSerialA, walletCardImage(1234), seedKey, keyedSectors);
    QVERIFY(fx->simulator.placeDump(dump));
    QVERIFY(fx->waitForLog(unknownCardText()));
    QVERIFY(fx->flow()->isReadConcluded());
    QVERIFY(fx->flow()->result() != 0);
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), QString());

    // Resting on the reader it is not reported again, and no operation takes it.
    QTest::qWait(3 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx->logCount(unknownCardText()), 1);
    QCOMPARE(fx->logCount(readDoneText()), 0);
    QCOMPARE(fx->messageFrom("pushButton_charger"), QStringLiteral("读卡失败."));
    QCOMPARE(fx->messageFrom("pushButton_sendcard"), QStringLiteral("读卡失败."));
    QCOMPARE(fx->messageFrom("pushButton_clear"), QStringLiteral("读卡失败."));
    QCOMPARE(fx->simulator.cardDump(kSerialA), dump);
}

void TestCardFailures::otherOperatorsCard_data()
{
    QTest::addColumn<int>("account");
    QTest::addColumn<QByteArray>("operatorCode");
    QTest::addColumn<bool>("shown");
    QTest::newRow("admin, other operator") << int(AccountAdmin) << QByteArrayLiteral("OTHER00001") << false;
    QTest::newRow("guest, other operator") << int(AccountGuest) << QByteArrayLiteral("OTHER00001") << false;
    QTest::newRow("root, other operator") << int(AccountRoot) << QByteArrayLiteral("OTHER00001") << true;
    QTest::newRow("admin, no operator code") << int(AccountAdmin) << QByteArray() << true;
}

void TestCardFailures::otherOperatorsCard()
{
    QFETCH(int, account);
    QFETCH(QByteArray, operatorCode);
    QFETCH(bool, shown);

    StationConfig config;
    config.account = account;
    startFixture(config);
    QVERIFY(fx->simulator.placeDump(fx->issuedDump(kSerialA, walletCardImage(1234, operatorCode))));

    if (shown) {
        QVERIFY(fx->waitForLog(readDoneText()));
        QCOMPARE(fx->edit("lineEdit_name")->text(), QStringLiteral("李四"));
        QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
        QCOMPARE(int(fx->flow()->result()), 0);
        return;
    }
    QVERIFY(fx->waitForLog(QStringLiteral("运营商代码验证失败.")));
    QCOMPARE(fx->logCount(readDoneText()), 0);
    QCOMPARE(fx->edit("lineEdit_name")->text(), QString());
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QString());
    QCOMPARE(fx->messageFrom("pushButton_charger"), QStringLiteral("读卡失败."));
    QCOMPARE(fx->messageFrom("pushButton_deduct"), QStringLiteral("读卡失败."));
    QCOMPARE(fx->messageFrom("pushButton_clear"), QStringLiteral("读卡失败."));
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
}

void TestCardFailures::recordStoreFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("journalWorks");
    QTest::newRow("a folder where the file should be") << "folder" << false;
    QTest::newRow("a file that is not a database") << "garbage" << false;
    QTest::newRow("the record table dropped under the station") << "dropped" << true;
}

// No card change without the journal entry that explains it: a store that refuses the entry
// keeps the card as it was; one that refuses only the record leaves the entry open, and the
// read that follows the write tries the record again.
void TestCardFailures::recordStoreFailure()
{
    QFETCH(QString, how);
    QFETCH(bool, journalWorks);

    // Tests run as root, where file permissions stop no write: break the store itself instead.
    StationConfig config;
    config.beforeWindow = [how](StationFixture &station) {
        QDir().mkpath(station.dbFolder());
        if (how == QLatin1String("folder")) {
            QDir().mkpath(station.dbFile());
        } else if (how == QLatin1String("garbage")) {
            QFile file(station.dbFile());
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray(4096, 'x'));
        } else if (how == QLatin1String("dropped")) {
            // The card's check against the ledger would refuse the recharge first; this case is about
            // the record that fails after the card was written.
            QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("cards/check"), QStringLiteral("false"));
        }
    };
    auto shownAtStart = std::make_shared<QString>();
    whenDialogShown<MyMessageBox>([shownAtStart](MyMessageBox *box) {
        *shownAtStart = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    startFixture(config);
    if (how == QLatin1String("dropped")) {
        // Under the station, not before it: a store already broken when it opens is another case.
        auto *store = fx->window->findChild<RecordStore *>();
        QVERIFY(store);
        QTRY_VERIFY_WITH_TIMEOUT(store->isReady(), kCardReadTimeoutMs);
        bool dropped = false;
        QString error;
        QVERIFY(
            onSqliteFile(fx->dbFile(), QStringLiteral("station-test-vandal"), false, [&](QSqlDatabase &db) {
                QSqlQuery drop(db);
                dropped = drop.exec(QStringLiteral("drop table Record"));
                error = drop.lastError().text();
            }));
        QVERIFY2(dropped, qPrintable(error));
    }

    QVERIFY(fx->placeIssuedCard(kSerialA, walletCardImage(1234)));
    if (!journalWorks) {
        // Said once at start, and again by every write, before anything is asked.
        QCOMPARE(*shownAtStart, QStringLiteral("操作记录数据库无法使用，不能写卡."));
        QCOMPARE(fx->messageFrom("pushButton_charger"), journalUnusableText());
        QCOMPARE(fx->messageFrom("pushButton_clear"), journalUnusableText());
        QCOMPARE(fx->logCount(QStringLiteral("正在充值，请勿移动卡片.")), 0);
        QCOMPARE(fx->logCount(QStringLiteral("正在注销，请勿移动卡片.")), 0);
        QTest::qWait(2 * CardFlow::kFindIntervalMs);
        QCOMPARE(fx->cardOnField().balance(), quint32(1234));
        QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("12.34"));
        return;
    }
    QVERIFY2(shownAtStart->isEmpty(), qPrintable(*shownAtStart));
    auto shown = std::make_shared<QString>();
    answerInputDialog(QStringLiteral("50"), true);
    QTimer::singleShot(0, [shown] {
        whenDialogShown<MyMessageBox>([shown](MyMessageBox *box) {
            *shown = box->text();
            pressDialogAnswer(box, AnswerOk);
        });
    });
    fx->button("pushButton_charger")->click();

    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库失败."), 1, kCardWriteTimeoutMs));
    const QStringList texts = fx->logTexts();
    const int written = texts.indexOf(QStringLiteral("写卡完成.正在写数据库."));
    QVERIFY(written >= 0);
    QCOMPARE(texts.value(written + 1), QStringLiteral("操作记录写入数据库失败."));
    QCOMPARE(fx->logCount(recordStoredText()), 0);
    QVERIFY(shown->isEmpty());

    QCOMPARE(fx->cardOnField().balance(), quint32(6234));
    // Read again at once: the entry is still open, its record still cannot be stored.
    QVERIFY(fx->waitForLog(QStringLiteral("操作记录写入数据库失败."), 2, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), 2));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("62.34"));
    QCOMPARE(fx->messageFrom("pushButton_deduct"),
             QStringLiteral("该卡有未核对的写卡记录，请先放回读卡器核对."));
}

void TestCardFailures::portClosedDuringWriteAbandonsIt_data()
{
    QTest::addColumn<bool>("issue"); // else a recharge
    QTest::newRow("issue") << true;
    QTest::newRow("recharge") << false;
}

void TestCardFailures::portClosedDuringWriteAbandonsIt()
{
    QFETCH(bool, issue);

    // The operator stops issuing right after the first block of card A went out.
    onFirstWriteRequest(
        *fx, [this] { fx->action("actionstopCard")->trigger(); }, CmdWriteSector);
    if (issue) {
        QVERIFY(fx->placeNewCard(kSerialA));
        fillWalletIssue(*fx);
        fx->button("pushButton_sendcard")->click();
    } else {
        QVERIFY(fx->placeIssuedCard(kSerialA, walletCardImage(1234)));
        answerInputDialog(QStringLiteral("50"), true);
        fx->button("pushButton_charger")->click();
    }
    QTRY_VERIFY(fx->widget<QWidget>("widget_main")->isHidden());

    // Concluded there and then; the block that went out keeps the journal entry open.
    QCOMPARE(fx->logCount(QStringLiteral("写卡未完成，请将卡片放回读卡器核对.")), 1);
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    QVERIFY(fx->flow()->isIdle());
    QVERIFY(!fx->flow()->isReadConcluded());
    QCOMPARE(fx->flow()->attempts(), 0);
    QVERIFY(fx->storedRecords().isEmpty());

    // Card B goes on the reader while the port is closed; its bytes must stay as they are.
    fx->simulator.removeCard();
    QByteArray dumpB;
    if (issue) {
        fx->simulator.placeCard(kSerialB);
        dumpB = fx->simulator.cardDump(kSerialB);
    } else {
        dumpB = fx->issuedDump(kSerialB, walletCardImage(777));
        QVERIFY(fx->simulator.placeDump(dumpB));
    }
    QTest::qWait(2 * CardFlow::kReadReplyTimeoutMs); // every pending time-out has run out
    QVERIFY(fx->openPort());
    QVERIFY(fx->waitForLog(issue ? newCardText() : readDoneText(), 2));
    QCOMPARE(fx->edit("lineEdit_phyId")->text(), QStringLiteral("C0FFEE01"));
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialB)), hexLines(dumpB));
    QCOMPARE(fx->logCount(QStringLiteral("写卡未完成，请将卡片放回读卡器核对.")), 1);
    QVERIFY(fx->storedRecords().isEmpty());
}

void TestCardFailures::reopenedPortReadsCardAgain()
{
    QVERIFY(fx->placeIssuedCard(kSerialA, walletCardImage(1234)));
    fx->action("actionstopCard")->trigger();

    // Meanwhile the same card was recharged elsewhere.
    QVERIFY(fx->simulator.placeDump(fx->issuedDump(kSerialA, walletCardImage(9999))));
    QVERIFY(fx->openPort());
    QVERIFY(fx->waitForLog(readDoneText(), 2));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("99.99"));
    QCOMPARE(fx->flow()->image().balance(), quint32(9999));
}

QTEST_MAIN(TestCardFailures)
#include "tst_cardfailures.moc"
