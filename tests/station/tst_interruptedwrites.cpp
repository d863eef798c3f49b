// Issues and cancels cut off after each of their requests, and the repairs that follow cut off
// again: once the card is back for good it is a factory card that takes a new issue, or a card
// issued or cancelled as intended, with one record exactly when the operation reached its end.

#include "journalcuts.h"
#include "linefaults.h"

namespace {

const QByteArray kSerial = QByteArray::fromHex("7E8F9A0B");
const QString kSerialText = QStringLiteral("7E8F9A0B");
constexpr int kChainRequests = 13; // key checks and block writes of an issue or a cancel

enum Operation
{
    OpIssue,
    OpCancel
};

enum Outcome
{
    EndsAsBefore, // a factory card after an issue, the issued card after a cancel
    EndsChanged   // issued, or cancelled
};

QByteArray cardKey()
{
    return deriveCardKey(StationConfig().operatorKey, kSerial);
}

// A card with something in every data block, so a block the cancel left unwritten shows.
CardImage cardToCancel()
{
    CardImage image = walletCardImage(4321);
    image.setUsePassword(true);
    image.setCardPassword(QStringLiteral("24681357"));
    image.setBlock(CardImage::PurseSector, 2, QByteArray("pile log 0000042"));
    image.updateChecksums();
    return image;
}

int readCount(const StationFixture &fx)
{
    return fx.logCount(readDoneText()) + fx.logCount(newCardText());
}

const QStringList &settleTexts()
{
    static const QStringList texts = {settledRecordedText(), settledVoidText(), issueUndoneText(),
                                      cancelFinishedText(),  mismatchText(),    recordFailedText()};
    return texts;
}

// The settling texts in the pane, in their order, joined by "+"; empty when none.
QString settledAs(const StationFixture &fx)
{
    QStringList seen;
    for (const QString &text : fx.logTexts()) {
        if (settleTexts().contains(text))
            seen << text;
    }
    return seen.join(QLatin1Char('+'));
}

} // namespace

class TestInterruptedWrites : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cleanChainRequests_data();
    void cleanChainRequests();
    void cutAfterEachRequest_data();
    void cutAfterEachRequest();
    void repairCutAgain_data();
    void repairCutAgain();
    void operationsWaitForRepair();
    void repairReadBack();
    void repairUnderLineFaults_data();
    void repairUnderLineFaults();
    void settlingRefusedByDatabase_data();
    void settlingRefusedByDatabase();

private:
    // Places the card the operation starts from and starts it; the image being written.
    CardImage start(int op);
    // Puts the card back and waits until it is shown as read; false when it is not.
    bool putBack();
    // The card as it must end, its records, and that it takes the next operation.
    void checkUsable(int op, bool changed, const CardImage &written);

    std::unique_ptr<StationFixture> fx;
};

void TestInterruptedWrites::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestInterruptedWrites::cleanup()
{
    if (!fx)
        return;
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

CardImage TestInterruptedWrites::start(int op)
{
    if (op == OpIssue) {
        if (!fx->placeNewCard(kSerial))
            return CardImage();
        fillWalletIssue(*fx);
        fx->button("pushButton_sendcard")->click();
    } else {
        if (!fx->placeIssuedCard(kSerial, cardToCancel()))
            return CardImage();
        fx->button("pushButton_clear")->click();
    }
    return fx->flow()->isWriting() ? fx->flow()->image() : CardImage();
}

bool TestInterruptedWrites::putBack()
{
    // A card that comes back before the station saw it gone is taken as never moved.
    if (!runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs))
        return false;
    const int reads = readCount(*fx);
    fx->simulator.placeCard(kSerial);
    return runUntil([&] { return readCount(*fx) > reads || fx->logCount(unknownCardText()) > 0; },
                    kCardWriteTimeoutMs) &&
           fx->logCount(unknownCardText()) == 0;
}

void TestInterruptedWrites::checkUsable(int op, bool changed, const CardImage &written)
{
    const bool factory = (op == OpIssue) != changed;
    const CardPicture expected =
        factory ? factoryPicture() : pictureOf(op == OpIssue ? written : cardToCancel(), cardKey());
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), expected.text());
    QCOMPARE(fx->flow()->kind(), factory ? CardFlow::KindNew : CardFlow::KindIssued);
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), changed ? 1 : 0);
    if (changed) {
        QCOMPARE(rows[0].optType, int(op == OpIssue ? Issue : Cancel));
        QCOMPARE(rows[0].phyId, kSerialText);
    }
    QCOMPARE(journalRows(*fx).size(), 0);
    QCOMPARE(fx->logCount(mismatchText()), 0);
    QCOMPARE(fx->logCount(unknownCardText()), 0);

    // A factory card takes a new issue; an issued card a cancel.
    const int stored = fx->logCount(recordStoredText());
    if (factory) {
        fillWalletIssue(*fx, QStringLiteral("100301"));
        fx->button("pushButton_sendcard")->click();
    } else {
        fx->button("pushButton_clear")->click();
    }
    QVERIFY(fx->waitForLog(recordStoredText(), stored + 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->storedRecords().size(), rows.size() + 1);
    QCOMPARE(journalRows(*fx).size(), 0);
}

void TestInterruptedWrites::cleanChainRequests_data()
{
    QTest::addColumn<int>("op");
    QTest::newRow("issue") << int(OpIssue);
    QTest::newRow("cancel") << int(OpCancel);
}

// The cut tables count on this: a find and the serial, then per sector one key check, the serial
// that binds it to the card, and its trailer and data blocks; the cuts count key checks and writes.
void TestInterruptedWrites::cleanChainRequests()
{
    QFETCH(int, op);
    auto requests = std::make_shared<QList<quint8>>();
    QObject counter;
    QObject::connect(&fx->simulator, &ReaderSimulator::requestHandled, &counter,
                     [this, requests](quint8 cmd) {
                         if (fx->flow()->isWriting())
                             *requests << cmd;
                     });
    QVERIFY(!start(op).toBytes().isEmpty());
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    const quint8 F = CmdFindCard, S = CmdReadSerialId, V = CmdVerifyKeyA, W = CmdWriteSector;
    const QList<quint8> expected = {F, S, V, S, W, W, V, S, W, W, W, W, V, S, W, W, W, W};
    // The presence check on the line when the button was pressed is given up by the station, but
    // the module still carries it out: at most one find or serial ahead of the write's own.
    const int stale = requests->size() - expected.size();
    QVERIFY2(stale == 0 || (stale == 1 && (requests->first() == F || requests->first() == S)),
             qPrintable(QStringLiteral("%1 requests").arg(requests->size())));
    QCOMPARE(requests->mid(stale), expected);
    QCOMPARE(requests->mid(stale).count(V) + requests->mid(stale).count(W), kChainRequests);
}

void TestInterruptedWrites::cutAfterEachRequest_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cutAfter");
    QTest::addColumn<QString>("writeText");  // what the write itself ends with
    QTest::addColumn<QString>("settleText"); // what the card's next read says of it, if anything
    QTest::addColumn<int>("outcome");

    // Issue: a trailer keyed before its sector's data; only the purse block's type and number
    // (the twelfth request) make a card issued, the last block holds nothing an issue sets.
    // Cut after the first key check, the serial that must follow it finds no card: nothing went out.
    for (int n = 1; n <= kChainRequests; ++n) {
        QString writeText = unfinishedText();
        QString settleText = issueUndoneText();
        int outcome = EndsAsBefore;
        if (n == 1) {
            writeText = writeFailedText();
            settleText.clear();
        } else if (n == 12) {
            settleText = settledRecordedText();
            outcome = EndsChanged;
        } else if (n == kChainRequests) {
            writeText = recordStoredText();
            settleText.clear();
            outcome = EndsChanged;
        }
        QTest::addRow("issue, cut after request %d", n)
            << int(OpIssue) << n << writeText << settleText << outcome;
    }
    // Cancel: the password sector's data block first; from there on the cancel is finished.
    for (int n = 1; n <= kChainRequests; ++n) {
        QString writeText = unfinishedText();
        QString settleText = cancelFinishedText();
        int outcome = EndsChanged;
        if (n == 1) {
            writeText = writeFailedText();
            settleText.clear();
            outcome = EndsAsBefore;
        } else if (n == kChainRequests) {
            writeText = recordStoredText();
            settleText.clear();
        }
        QTest::addRow("cancel, cut after request %d", n)
            << int(OpCancel) << n << writeText << settleText << outcome;
    }
}

void TestInterruptedWrites::cutAfterEachRequest()
{
    QFETCH(int, op);
    QFETCH(int, cutAfter);
    QFETCH(QString, writeText);
    QFETCH(QString, settleText);
    QFETCH(int, outcome);

    CardImage written;
    {
        CardCut cut(*fx);
        cut.afterWriteRequests(cutAfter);
        written = start(op);
        QVERIFY(!written.toBytes().isEmpty());
        QVERIFY(fx->waitForLog(writeText, 1, kCardWriteTimeoutMs));
        QVERIFY(cut.done());
    }
    QCOMPARE(journalRows(*fx).size(), writeText == unfinishedText() ? 1 : 0);

    QVERIFY(putBack());
    QCOMPARE(settledAs(*fx), settleText);
    checkUsable(op, outcome == EndsChanged, written);
}

void TestInterruptedWrites::repairCutAgain_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cutAfter");          // of the operation
    QTest::addColumn<QList<int>>("repairCuts"); // each repair cut after that many requests
    QTest::addColumn<QString>("settleText");    // of the last read

    // The issue leaves two sectors keyed and filled, the third untouched; its repair: key
    // check, zeroed blocks, factory trailer in the first two, then two key checks and three
    // zeroed blocks in the third. From the eighth request on every trailer is the factory one.
    for (int k = 1; k <= 12; ++k)
        QTest::addRow("issue, repair cut after request %d", k)
            << int(OpIssue) << 8 << QList<int>{k} << (k < 8 ? issueUndoneText() : settledVoidText());
    // The cancel leaves the first sector cancelled, the second half, the third untouched.
    for (int k = 1; k <= 12; ++k)
        QTest::addRow("cancel, repair cut after request %d", k)
            << int(OpCancel) << 6 << QList<int>{k} << cancelFinishedText();
    QTest::newRow("issue, repair cut three times")
        << int(OpIssue) << 5 << QList<int>{2, 6, 3} << issueUndoneText();
    QTest::newRow("cancel, repair cut three times")
        << int(OpCancel) << 10 << QList<int>{4, 1, 9} << cancelFinishedText();
}

void TestInterruptedWrites::repairCutAgain()
{
    QFETCH(int, op);
    QFETCH(int, cutAfter);
    QFETCH(QList<int>, repairCuts);
    QFETCH(QString, settleText);

    CardImage written;
    {
        CardCut cut(*fx);
        cut.afterWriteRequests(cutAfter);
        written = start(op);
        QVERIFY(!written.toBytes().isEmpty());
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
        QVERIFY(cut.done());
    }
    for (int i = 0; i < repairCuts.size(); ++i) {
        CardCut cut(*fx);
        cut.afterWriteRequests(repairCuts[i]);
        QVERIFY(runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs));
        fx->simulator.placeCard(kSerial);
        QVERIFY(fx->waitForLog(unfinishedText(), i + 2, kCardWriteTimeoutMs));
        QVERIFY(cut.done());
        // Nothing settled yet: the entry waits for the card. Each sector opens with one of the
        // two keys, and one back on the factory key holds no data an issue put there.
        const CardPicture now = pictureOnCard(*fx, kSerial);
        for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
            const QByteArray trailer = now.trailers.mid(16 * sector, 16);
            const bool factory = trailer == buildTrailer(transportKey());
            QVERIFY2(factory || trailer == buildTrailer(cardKey()), qPrintable(now.text()));
            if (factory && op == OpIssue) {
                for (int index = 0; index < CardImage::kDataBlockCount; ++index) {
                    if (CardImage::kDataBlocks[index].sectorIndex == sector)
                        QVERIFY2(now.data.mid(16 * index, 16) == QByteArray(16, '\0'),
                                 qPrintable(now.text()));
                }
            }
        }
        QCOMPARE(journalRows(*fx).size(), 1);
        QCOMPARE(journalRows(*fx)[0].state, QStringLiteral("open"));
        QVERIFY(fx->storedRecords().isEmpty());
        QCOMPARE(settledAs(*fx), QString());
    }
    QVERIFY(putBack());
    QCOMPARE(settledAs(*fx), settleText);
    checkUsable(op, op == OpCancel, written);
}

// A repair is a write: operations wait for it.
void TestInterruptedWrites::operationsWaitForRepair()
{
    {
        CardCut cut(*fx);
        cut.afterWriteRequests(5);
        QVERIFY(!start(OpIssue).toBytes().isEmpty());
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    auto refused = std::make_shared<QString>();
    QObject context;
    QObject::connect(&fx->simulator, &ReaderSimulator::requestHandled, &context, [this, refused](quint8 cmd) {
        if (cmd != CmdWriteSector || !fx->flow()->isWriting() || !refused->isEmpty())
            return;
        *refused = QStringLiteral("?");
        QTimer::singleShot(0, fx->window.get(), [this, refused] {
            whenDialogShown<MyMessageBox>([refused](MyMessageBox *box) {
                *refused = box->text();
                pressDialogAnswer(box, AnswerOk);
            });
            fx->button("pushButton_unlock")->click();
        });
    });
    QVERIFY(putBack());
    QCOMPARE(*refused, QStringLiteral("正在写卡，请稍候."));
    QCOMPARE(settledAs(*fx), issueUndoneText());
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), factoryPicture().text());
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(journalRows(*fx).size(), 0);
}

// What the station holds after a repair is what the card holds, not what the repair meant to leave:
// a block the card kept although its write was answered shows, and the next issue's "before" is
// the card's own.
void TestInterruptedWrites::repairReadBack()
{
    {
        CardCut cut(*fx);
        cut.afterWriteRequests(5);
        QVERIFY(!start(OpIssue).toBytes().isEmpty());
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    const QByteArray kept("kept by the card");
    QObject context;
    QObject::connect(fx->flow(), &CardFlow::writeFinished, &context, [&](bool ok) {
        if (!ok)
            return;
        QByteArray dump = fx->simulator.cardDump(kSerial);
        dump.replace(16 * (4 * (StationFixture::kBaseSector + CardImage::HolderSector)), 16, kept);
        fx->simulator.placeDump(dump);
    });
    QVERIFY(putBack());
    QCOMPARE(settledAs(*fx), issueUndoneText());
    QVERIFY(runUntil([&] { return fx->flow()->isCardRead() && fx->flow()->isIdle(); }, kCardReadTimeoutMs));
    QCOMPARE(fx->flow()->kind(), CardFlow::KindNew);
    QCOMPARE(fx->flow()->image().block(CardImage::HolderSector, 0), kept);
    QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(dataBlocks(fx->cardOnField())));
    QCOMPARE(journalRows(*fx).size(), 0);
}

namespace {

enum FaultPlace
{
    SettleRead,   // the reply to the sixth block read that classifies the card
    RepairBlock,  // the reply to the repair's first zeroed block
    RepairTrailer // the reply to the repair's first factory trailer
};

} // namespace

void TestInterruptedWrites::repairUnderLineFaults_data()
{
    QTest::addColumn<int>("place");
    QTest::addColumn<int>("fault");
    const struct
    {
        const char *name;
        int place;
    } places[] = {
        {"settling read", SettleRead}, {"repair block", RepairBlock}, {"repair trailer", RepairTrailer}};
    const struct
    {
        const char *name;
        int fault;
    } faults[] = {{"reply dropped", DropOne},
                  {"two replies dropped", DropTwo},
                  {"reply after its time-out", OneLate},
                  {"bad BCC", BadBcc}};
    for (const auto &place : places) {
        for (const auto &fault : faults)
            QTest::addRow("%s, %s", place.name, fault.name) << place.place << fault.fault;
    }
}

// The card stays on the reader while the line spoils a reply of the settling or the repair: the
// issue cut after its eighth request is still undone, once.
void TestInterruptedWrites::repairUnderLineFaults()
{
    QFETCH(int, place);
    QFETCH(int, fault);

    {
        CardCut cut(*fx);
        cut.afterWriteRequests(8);
        QVERIFY(!start(OpIssue).toBytes().isEmpty());
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    QVERIFY(runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs));

    // The fault is armed on the request before the one whose reply suffers.
    auto reads = std::make_shared<int>(0);
    auto repairRequests = std::make_shared<int>(0);
    auto armed = std::make_shared<bool>(false);
    StationFixture *station = fx.get();
    armLineFault(*fx, fault, [station, place, reads, repairRequests, armed](quint8 cmd) {
        if (cmd == CmdReadSector)
            ++*reads;
        if (station->flow()->isWriting() && (cmd == CmdVerifyKeyA || cmd == CmdWriteSector))
            ++*repairRequests;
        switch (place) {
        case SettleRead:
            *armed = cmd == CmdReadSector && *reads == 5;
            break;
        case RepairBlock:
            *armed = *repairRequests == 1;
            break;
        default:
            *armed = *repairRequests == 2;
            break;
        }
        return *armed;
    });
    QVERIFY(putBack());
    calmLine(*fx);
    QCOMPARE(settledAs(*fx), issueUndoneText());
    QCOMPARE(fx->logCount(unfinishedText()), 1);
    QVERIFY(*armed);
    checkUsable(OpIssue, false, CardImage());
}

void TestInterruptedWrites::settlingRefusedByDatabase_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cutAfter"); // 0: as the first block write reaches the reader
    QTest::addColumn<QString>("refusal"); // statement that makes the settling step fail
    QTest::addColumn<QString>("undo");
    QTest::addColumn<QString>("settleText"); // once the database works again

    const QString refuseDelete = QStringLiteral("create trigger keep_entries before delete on PendingWrite "
                                                "begin select raise(abort, 'refused by test'); end");
    const QString allowDelete = QStringLiteral("drop trigger keep_entries");
    const QString refuseRecord = QStringLiteral("create trigger refuse_Record before insert on Record begin "
                                                "select raise(abort, 'refused by test'); end");
    const QString allowRecord = QStringLiteral("drop trigger refuse_Record");
    QTest::newRow("issue undone, entry kept by the database")
        << int(OpIssue) << 5 << refuseDelete << allowDelete << settledVoidText();
    QTest::newRow("issue that reached no block, entry kept by the database")
        << int(OpIssue) << 0 << refuseDelete << allowDelete << settledVoidText();
    QTest::newRow("cancel finished, record refused")
        << int(OpCancel) << 5 << refuseRecord << allowRecord << settledRecordedText();
}

// The card is repaired or judged, but the database step that closes the entry fails: the entry
// stays open and the card refuses operations, until it is read again with the database back.
void TestInterruptedWrites::settlingRefusedByDatabase()
{
    QFETCH(int, op);
    QFETCH(int, cutAfter);
    QFETCH(QString, refusal);
    QFETCH(QString, undo);
    QFETCH(QString, settleText);

    {
        CardCut cut(*fx);
        if (cutAfter == 0)
            cut.beforeRequest(CmdWriteSector, 1);
        else
            cut.afterWriteRequests(cutAfter);
        QVERIFY(!start(op).toBytes().isEmpty());
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    QVERIFY(execOnDatabase(*fx, refusal));
    QVERIFY(putBack());
    QCOMPARE(settledAs(*fx), recordFailedText());
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), factoryPicture().text());
    QCOMPARE(journalRows(*fx).size(), 1);
    QCOMPARE(journalRows(*fx)[0].state, QStringLiteral("open"));
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(fx->messageFrom("pushButton_sendcard"), cardBlockedText());

    QVERIFY(execOnDatabase(*fx, undo));
    fx->simulator.removeCard();
    QVERIFY(putBack());
    QCOMPARE(settledAs(*fx), recordFailedText() + QLatin1Char('+') + settleText);
    checkUsable(op, op == OpCancel, CardImage());
}

QTEST_MAIN(TestInterruptedWrites)
#include "tst_interruptedwrites.moc"
