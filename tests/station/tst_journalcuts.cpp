// Every recorded operation cut off at three points of its write, the card put back at once or
// after the station was restarted: read again, the card holds the new contents exactly when the
// operation has its one row, no journal entry stays open, and doing the operation again applies
// it once more, never twice. And a database that refuses the journal entry or the record.

#include "journalcuts.h"

namespace {

const QByteArray kSerial = QByteArray::fromHex("3C4D5E6F");
const QByteArray kOtherSerial = QByteArray::fromHex("3C4D5E70");
const QString kSerialText = QStringLiteral("3C4D5E6F");
constexpr quint32 kStartBalance = 5000;
constexpr quint32 kStartFee = 200;
constexpr quint32 kAmount = 100; // typed as "1.00"
constexpr quint32 kNewFee = 150; // typed as "1.50"

enum Operation
{
    OpIssue,
    OpRecharge,
    OpDeduct,
    OpFee,
    OpUnlock,
    OpCancel
};

enum Meanwhile
{
    ChargedAtPile, // the purse block changed by a charging pile while the card was away
    SeedKeyChanged // the station restarted with another seed key
};

enum CutPoint
{
    NoWriteYet,       // at the write's first key check: no block has gone out
    BeforeFirstWrite, // the first block write reaches the reader with the card gone
    AfterChange,      // right after the block that carries the change
    LastReplyDropped  // after the last block, whose reply is lost
};

quint8 recordType(int op)
{
    switch (op) {
    case OpIssue:
        return Issue;
    case OpRecharge:
        return Recharge;
    case OpDeduct:
        return Deduct;
    case OpFee:
        return ChangeChargingFee;
    case OpUnlock:
        return Unlock;
    default:
        return Cancel;
    }
}

bool rekeys(int op)
{
    return op == OpIssue || op == OpCancel;
}

// Block writes: the password sector's one data block, three holder blocks, three purse blocks;
// issue and cancel write each sector's trailer too (issue before the sector's data, cancel after).
int blockWrites(int op)
{
    return rekeys(op) ? 10 : 7;
}

// Balance and status live in purse block 0, the fifth write; for issue and cancel the fourth,
// in the holder sector, in the middle of the chain.
int changingWrite(int op)
{
    return rekeys(op) ? 4 : 5;
}

QByteArray cardKey()
{
    return deriveCardKey(StationConfig().operatorKey, kSerial);
}

CardImage startImage(int op)
{
    if (op == OpFee)
        return cardImageOfType(ManagerCard, kStartFee);
    CardImage image = walletCardImage(kStartBalance);
    if (op == OpUnlock)
        image.setCardStatus(StatusLocked);
    return image;
}

// The card after op was carried out times times (issue and cancel excepted).
CardImage appliedImage(int op, int times)
{
    CardImage image = startImage(op);
    switch (op) {
    case OpRecharge:
        image.setBalance(kStartBalance + quint32(times) * kAmount);
        break;
    case OpDeduct:
        image.setBalance(kStartBalance - quint32(times) * kAmount);
        break;
    case OpFee:
        if (times > 0)
            image.setBalance(kNewFee);
        break;
    case OpUnlock:
        if (times > 0)
            image.setCardStatus(StatusNormal);
        break;
    default:
        break;
    }
    return image;
}

CardPicture appliedPicture(int op, int times)
{
    if (op == OpCancel && times > 0)
        return factoryPicture();
    return pictureOf(appliedImage(op, times), cardKey());
}

// Starts op on the card just read, through the window as an operator would.
void startOperation(StationFixture &fx, int op)
{
    switch (op) {
    case OpIssue:
        fillWalletIssue(fx);
        fx.button("pushButton_sendcard")->click();
        break;
    case OpRecharge:
        answerInputDialog(QStringLiteral("1.00"), true);
        fx.button("pushButton_charger")->click();
        break;
    case OpDeduct:
        answerInputDialog(QStringLiteral("1.00"), true);
        fx.button("pushButton_deduct")->click();
        break;
    case OpFee:
        answerInputDialog(QStringLiteral("1.50"), true);
        fx.button("pushButton_charger")->click();
        break;
    case OpUnlock:
        fx.button("pushButton_unlock")->click();
        break;
    case OpCancel:
        fx.button("pushButton_clear")->click();
        break;
    }
}

int readCount(const StationFixture &fx)
{
    return fx.logCount(readDoneText()) + fx.logCount(newCardText());
}

QList<StoredRecord> rowsOf(const StationFixture &fx, int op)
{
    QList<StoredRecord> rows;
    for (const StoredRecord &row : fx.storedRecords()) {
        if (row.optType == recordType(op))
            rows << row;
    }
    return rows;
}

} // namespace

class TestJournalCuts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cutAndPutBack_data();
    void cutAndPutBack();
    void cutAcrossRestart_data();
    void cutAcrossRestart();
    void databaseRefuses_data();
    void databaseRefuses();
    void cardChangedMeanwhile_data();
    void cardChangedMeanwhile();
    void openEntriesCountedAtStart();
    void passwordChangeJournaled_data();
    void passwordChangeJournaled();
    void journalSilentThenSettled_data();
    void journalSilentThenSettled();

private:
    void addCutRows();
    void runCut(bool restart);

    std::unique_ptr<StationFixture> fx;
};

void TestJournalCuts::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestJournalCuts::cleanup()
{
    if (!fx)
        return;
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestJournalCuts::addCutRows()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("settleText"); // empty: nothing to settle
    QTest::addColumn<bool>("endsChanged");   // the card ends with the operation carried out

    const struct
    {
        const char *name;
        int op;
    } ops[] = {{"issue", OpIssue},      {"recharge", OpRecharge}, {"deduct", OpDeduct},
               {"charging fee", OpFee}, {"unlock", OpUnlock},     {"cancel", OpCancel}};
    for (const auto &op : ops) {
        const auto row = [&](const char *cut) -> QTestData & {
            return QTest::addRow("%s, %s", op.name, cut);
        };
        row("no block written") << op.op << int(NoWriteYet) << QString() << false;
        row("first block write lost") << op.op << int(BeforeFirstWrite) << settledVoidText() << false;
        if (op.op == OpIssue)
            row("cut mid-chain") << op.op << int(AfterChange) << issueUndoneText() << false;
        else if (op.op == OpCancel)
            row("cut mid-chain") << op.op << int(AfterChange) << cancelFinishedText() << true;
        else
            row("cut after the changed block") << op.op << int(AfterChange) << settledRecordedText() << true;
        row("last reply lost") << op.op << int(LastReplyDropped) << settledRecordedText() << true;
    }
}

void TestJournalCuts::cutAndPutBack_data()
{
    addCutRows();
}

void TestJournalCuts::cutAndPutBack()
{
    runCut(false);
}

void TestJournalCuts::cutAcrossRestart_data()
{
    addCutRows();
}

void TestJournalCuts::cutAcrossRestart()
{
    runCut(true);
}

void TestJournalCuts::runCut(bool restart)
{
    QFETCH(int, op);
    QFETCH(int, cut);
    QFETCH(QString, settleText);
    QFETCH(bool, endsChanged);

    if (op == OpIssue)
        QVERIFY(fx->placeNewCard(kSerial));
    else
        QVERIFY(fx->placeIssuedCard(kSerial, startImage(op)));
    const CardPicture before = op == OpIssue ? factoryPicture() : appliedPicture(op, 0);
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), before.text());

    CardPicture after;
    {
        CardCut cutter(*fx);
        switch (cut) {
        case NoWriteYet:
            cutter.beforeRequest(CmdVerifyKeyA, 1);
            break;
        case BeforeFirstWrite:
            cutter.beforeRequest(CmdWriteSector, 1);
            break;
        case AfterChange:
            cutter.afterRequest(CmdWriteSector, changingWrite(op), false);
            break;
        case LastReplyDropped:
            cutter.afterRequest(CmdWriteSector, blockWrites(op), true);
            break;
        }
        startOperation(*fx, op);
        QVERIFY(fx->flow()->isWriting());
        if (op == OpIssue) {
            // What the issue writes, as the form asked for it.
            const CardImage issued = fx->flow()->image();
            QCOMPARE(issued.holderName(), QStringLiteral("王五"));
            QCOMPARE(issued.cardNumber(), QStringLiteral("100300"));
            QCOMPARE(issued.balance(), quint32(2000));
            QCOMPARE(int(issued.cardType()), int(WalletCard));
            after = pictureOf(issued, cardKey());
        } else {
            after = appliedPicture(op, 1);
        }

        QVERIFY(
            fx->waitForLog(cut == NoWriteYet ? writeFailedText() : unfinishedText(), 1, kCardWriteTimeoutMs));
        QVERIFY(cutter.done());
    }
    QVERIFY(fx->storedRecords().isEmpty());
    const QList<JournalRow> open = journalRows(*fx);
    if (cut == NoWriteYet) {
        QCOMPARE(open.size(), 0);
    } else {
        QCOMPARE(open.size(), 1);
        QCOMPARE(open[0].state, QStringLiteral("open"));
        QCOMPARE(open[0].optType, int(recordType(op)));
        QCOMPARE(open[0].phyId, kSerialText);
    }
    if (cut == NoWriteYet || cut == BeforeFirstWrite)
        QCOMPARE(pictureOnCard(*fx, kSerial).text(), before.text());

    if (restart) {
        restartStation(*fx);
        QCOMPARE(fx->logCount(openAtStartText(1)), cut == NoWriteYet ? 0 : 1);
        if (cut == NoWriteYet)
            QVERIFY(!fx->paneText().contains(QStringLiteral("笔写卡操作未核对")));
        QVERIFY(fx->openPort());
    }

    // Put back: settled, then shown as it is.
    const bool endsNew = (op == OpIssue && !endsChanged) || (op == OpCancel && endsChanged);
    const QString readText = endsNew ? newCardText() : readDoneText();
    const int reads = fx->logCount(readText);
    fx->simulator.placeCard(kSerial);
    if (!settleText.isEmpty())
        QVERIFY(fx->waitForLog(settleText, 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readText, reads + 1, kCardWriteTimeoutMs));
    for (const QString &text :
         {settledRecordedText(), settledVoidText(), issueUndoneText(), cancelFinishedText()})
        QCOMPARE(fx->logCount(text), text == settleText ? 1 : 0);
    QCOMPARE(fx->logCount(mismatchText()), 0);
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QCOMPARE(fx->logCount(recordFailedText()), 0);

    // The new contents exactly when the operation has its row.
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), (endsChanged ? after : before).text());
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), endsChanged ? 1 : 0);
    if (endsChanged) {
        QCOMPARE(rows[0].optType, int(recordType(op)));
        QCOMPARE(rows[0].phyId, kSerialText);
        if (op != OpCancel && op != OpIssue)
            QCOMPARE(rows[0].money, qint64(appliedImage(op, 1).balance()));
        // The row the operation would have stored had the write ended normally.
        const QHash<int, QString> amounts = {{OpIssue, QStringLiteral("2000")},
                                             {OpRecharge, QString::number(kAmount)},
                                             {OpDeduct, QString::number(-qint64(kAmount))},
                                             {OpFee, QString::number(kNewFee)}};
        if (amounts.contains(op))
            QCOMPARE(rows[0].pararm, amounts.value(op));
        QCOMPARE(rows[0].cardId, op == OpIssue ? QStringLiteral("100300") : startImage(op).cardNumber());
        QVERIFY(!rows[0].optTime.isEmpty());
    }
    QCOMPARE(journalRows(*fx).size(), 0);
    if (!endsNew)
        QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(pictureOnCard(*fx, kSerial).data));

    // Again: applied once more, or refused where it cannot apply twice.
    const int stored = fx->logCount(recordStoredText());
    if (op == OpIssue && endsChanged) {
        QCOMPARE(fx->messageFrom("pushButton_sendcard"), QStringLiteral("该卡已经发过."));
    } else if (op == OpCancel && endsChanged) {
        QCOMPARE(fx->messageFrom("pushButton_clear"), QStringLiteral("该卡是新卡."));
    } else if (op == OpUnlock && endsChanged) {
        QCOMPARE(fx->messageFrom("pushButton_unlock"), QStringLiteral("卡状态正常."));
    } else {
        startOperation(*fx, op);
        QVERIFY(fx->waitForLog(recordStoredText(), stored + 1, kCardWriteTimeoutMs));
    }
    const QList<StoredRecord> finalRows = rowsOf(*fx, op);
    QCOMPARE(fx->storedRecords().size(), finalRows.size());
    const bool money = op == OpRecharge || op == OpDeduct || op == OpFee;
    QCOMPARE(finalRows.size(), money && endsChanged ? 2 : 1);
    if (op == OpIssue)
        QCOMPARE(pictureOnCard(*fx, kSerial).text(), after.text());
    else
        QCOMPARE(pictureOnCard(*fx, kSerial).text(), appliedPicture(op, int(finalRows.size())).text());
    QCOMPARE(journalRows(*fx).size(), 0);
}

void TestJournalCuts::databaseRefuses_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("op");
    QTest::addColumn<bool>("restart");

    QTest::newRow("journal entry refused: recharge") << "PendingWrite" << int(OpRecharge) << false;
    QTest::newRow("journal entry refused: issue") << "PendingWrite" << int(OpIssue) << false;
    QTest::newRow("journal entry refused: cancel") << "PendingWrite" << int(OpCancel) << false;
    QTest::newRow("record refused: recharge") << "Record" << int(OpRecharge) << false;
    QTest::newRow("record refused: issue") << "Record" << int(OpIssue) << false;
    QTest::newRow("record refused: cancel") << "Record" << int(OpCancel) << false;
    QTest::newRow("record refused: deduct, station restarted") << "Record" << int(OpDeduct) << true;
}

void TestJournalCuts::databaseRefuses()
{
    QFETCH(QString, table);
    QFETCH(int, op);
    QFETCH(bool, restart);

    if (op == OpIssue)
        QVERIFY(fx->placeNewCard(kSerial));
    else
        QVERIFY(fx->placeIssuedCard(kSerial, startImage(op)));
    const CardPicture before = op == OpIssue ? factoryPicture() : appliedPicture(op, 0);
    QVERIFY(refuseInserts(*fx, table));

    auto writes = std::make_shared<int>(0);
    QObject counter;
    QObject::connect(&fx->simulator, &ReaderSimulator::requestReceived, &counter, [writes](quint8 cmd) {
        if (cmd == CmdWriteSector)
            ++*writes;
    });

    if (table == QLatin1String("PendingWrite")) {
        // No entry, no write: the card stays as it was and is read afresh.
        const int reads = readCount(*fx);
        const auto shown = watchMessageBox();
        startOperation(*fx, op);
        QVERIFY(runUntil([&] { return !shown->isEmpty(); }, kCardWriteTimeoutMs));
        QCOMPARE(*shown, journalUnusableText());
        QVERIFY(runUntil([&] { return readCount(*fx) > reads; }, kCardReadTimeoutMs));
        QCOMPARE(*writes, 0);
        QCOMPARE(pictureOnCard(*fx, kSerial).text(), before.text());
        if (op != OpIssue)
            QCOMPARE(hexLines(dataBlocks(fx->flow()->image())), hexLines(before.data));
        QCOMPARE(journalRows(*fx).size(), 0);
        QVERIFY(fx->storedRecords().isEmpty());

        // Once the database takes entries again, the operation goes through once.
        QVERIFY(acceptInserts(*fx, table));
        const int stored = fx->logCount(recordStoredText());
        startOperation(*fx, op);
        QVERIFY(fx->waitForLog(recordStoredText(), stored + 1, kCardWriteTimeoutMs));
        QCOMPARE(rowsOf(*fx, op).size(), 1);
        QCOMPARE(fx->storedRecords().size(), 1);
        QCOMPARE(journalRows(*fx).size(), 0);
        return;
    }

    const bool endsNew = op == OpCancel;
    const QString readText = endsNew ? newCardText() : readDoneText();
    const int reads = fx->logCount(readText);
    startOperation(*fx, op);
    const CardPicture after =
        op == OpIssue ? pictureOf(fx->flow()->image(), cardKey()) : appliedPicture(op, 1);
    QVERIFY(fx->waitForLog(recordFailedText(), 1, kCardWriteTimeoutMs));
    const QStringList texts = fx->logTexts();
    const int written = texts.indexOf(QStringLiteral("写卡完成.正在写数据库."));
    QVERIFY(written >= 0);
    QCOMPARE(texts.value(written + 1), recordFailedText());
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), after.text());
    QVERIFY(fx->storedRecords().isEmpty());
    QList<JournalRow> open = journalRows(*fx);
    QCOMPARE(open.size(), 1);
    QCOMPARE(open[0].state, QStringLiteral("open"));
    QCOMPARE(open[0].optType, int(recordType(op)));

    // Read again at once: the entry is settled against the card, and its record refused again.
    QVERIFY(fx->waitForLog(recordFailedText(), 2, kCardWriteTimeoutMs));
    if (restart) {
        restartStation(*fx);
        QCOMPARE(fx->logCount(openAtStartText(1)), 1);
        QVERIFY(fx->openPort());
        QVERIFY(fx->waitForLog(recordFailedText(), 1, kCardWriteTimeoutMs));
    }
    QVERIFY(fx->waitForLog(readText, restart ? 1 : reads + 1));
    QCOMPARE(fx->messageFrom("pushButton_unlock"), cardBlockedText());
    QCOMPARE(fx->messageFrom(op == OpCancel ? "pushButton_sendcard" : "pushButton_clear"), cardBlockedText());
    QCOMPARE(journalRows(*fx).size(), 1);
    QVERIFY(fx->storedRecords().isEmpty());

    // The record goes in when the card is read again after the database recovered.
    QVERIFY(acceptInserts(*fx, table));
    fx->simulator.removeCard();
    QVERIFY(runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs));
    const int readsBeforeReturn = fx->logCount(readText);
    fx->simulator.placeCard(kSerial);
    QVERIFY(fx->waitForLog(settledRecordedText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readText, readsBeforeReturn + 1));
    QCOMPARE(rowsOf(*fx, op).size(), 1);
    QCOMPARE(fx->storedRecords().size(), 1);
    QCOMPARE(journalRows(*fx).size(), 0);
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), after.text());
    QCOMPARE(fx->logCount(settledRecordedText()), 1);
}

void TestJournalCuts::cardChangedMeanwhile_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("meanwhile");
    QTest::addColumn<bool>("recorded"); // else the entry ends unresolved

    QTest::newRow("recharge cut after its change, then charged at a pile")
        << int(OpRecharge) << int(AfterChange) << int(ChargedAtPile) << false;
    QTest::newRow("deduct's first block lost, then charged at a pile")
        << int(OpDeduct) << int(BeforeFirstWrite) << int(ChargedAtPile) << false;
    // Nothing shows the card ever held the opening balance the row would name.
    QTest::newRow("issue's last reply lost, then charged at a pile")
        << int(OpIssue) << int(LastReplyDropped) << int(ChargedAtPile) << false;
    QTest::newRow("recharge cut after its change, then another seed key")
        << int(OpRecharge) << int(AfterChange) << int(SeedKeyChanged) << false;
}

// A card that holds neither image is left as it is: no amount is ever written back by settling,
// and the entry is kept aside for an administrator; until it is resolved the card takes no write.
void TestJournalCuts::cardChangedMeanwhile()
{
    QFETCH(int, op);
    QFETCH(int, cut);
    QFETCH(int, meanwhile);
    QFETCH(bool, recorded);

    if (op == OpIssue)
        QVERIFY(fx->placeNewCard(kSerial));
    else
        QVERIFY(fx->placeIssuedCard(kSerial, startImage(op)));
    {
        CardCut cutter(*fx);
        if (cut == BeforeFirstWrite)
            cutter.beforeRequest(CmdWriteSector, 1);
        else
            cutter.afterRequest(CmdWriteSector, cut == AfterChange ? changingWrite(op) : blockWrites(op),
                                cut == LastReplyDropped);
        startOperation(*fx, op);
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
        QVERIFY(cutter.done());
    }

    QByteArray dump = fx->simulator.cardDump(kSerial);
    if (meanwhile == ChargedAtPile) {
        // 0.37 spent at pile 000000001234.
        CardImage image = CardImage::fromBytes(StationFixture::dataSectors(dump));
        image.setBalance(image.balance() - 37);
        QVERIFY(image.setLastPileNumber(QStringLiteral("1234")));
        const int purseBlock0 = 16 * 4 * (StationFixture::kBaseSector + CardImage::PurseSector);
        dump.replace(purseBlock0, 16, image.block(CardImage::PurseSector, 0));
        QVERIFY(fx->simulator.placeDump(dump));
        fx->simulator.removeCard();
    } else {
        const QByteArray otherKey = QByteArrayLiteral("another-seed-key");
        fx->rememberSecret(otherKey);
        fx->window.reset();
        {
            QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("operator_key"), QString::fromLatin1(otherKey));
        }
        restartStation(*fx);
        QCOMPARE(fx->logCount(openAtStartText(1)), 1);
        QVERIFY(fx->openPort());
    }

    fx->simulator.placeCard(kSerial);
    QVERIFY(fx->waitForLog(recorded ? settledRecordedText() : mismatchText(), 1, kCardWriteTimeoutMs));
    if (meanwhile == SeedKeyChanged)
        QVERIFY(fx->waitForLog(unknownCardText()));
    else
        QVERIFY(fx->waitForLog(readDoneText(), op == OpIssue ? 1 : 2));
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerial)), hexLines(dump));
    const QList<JournalRow> entries = journalRows(*fx);
    QCOMPARE(entries.size(), recorded ? 0 : 1);
    QCOMPARE(fx->storedRecords().size(), recorded ? 1 : 0);
    if (recorded)
        return;
    QCOMPARE(entries[0].state, QStringLiteral("unresolved"));

    // Kept aside for an administrator: the card takes no operation until the entry is resolved,
    // and the start-up pane counts it apart from the open ones.
    if (meanwhile == ChargedAtPile) {
        QVERIFY(fx->waitForLog(unresolvedBlockedText()));
        QCOMPARE(fx->messageFrom("pushButton_unlock"), unresolvedBlockedText());
        QCOMPARE(fx->messageFrom("pushButton_clear"), unresolvedBlockedText());
        QCOMPARE(fx->storedRecords().size(), 0);
    }
    restartStation(*fx);
    QVERIFY(!fx->paneText().contains(QStringLiteral("笔写卡操作未核对")));
    QCOMPARE(fx->logCount(unresolvedAtStartText(1)), 1);
    QCOMPARE(journalRows(*fx).size(), 1);
    if (meanwhile != ChargedAtPile)
        return;

    // Resolved by hand: the card takes operations again.
    QVERIFY(execOnDatabase(*fx, QStringLiteral("delete from PendingWrite where state = 'unresolved'")));
    QVERIFY(fx->openPort());
    QVERIFY(fx->waitForLog(readDoneText()));
    const int stored = fx->logCount(recordStoredText());
    startOperation(*fx, op == OpIssue ? OpRecharge : op);
    QVERIFY(fx->waitForLog(recordStoredText(), stored + 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->storedRecords().size(), 1);
    restartStation(*fx);
    QVERIFY(!fx->paneText().contains(QStringLiteral("待管理员核对")));
}

// Each card keeps its own entry; the start-up pane counts those still open.
void TestJournalCuts::openEntriesCountedAtStart()
{
    QVERIFY(fx->placeIssuedCard(kSerial, startImage(OpRecharge)));
    {
        CardCut cutter(*fx);
        cutter.afterRequest(CmdWriteSector, changingWrite(OpRecharge), false);
        startOperation(*fx, OpRecharge);
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    // Another card is not held up by the first one's entry.
    QVERIFY(fx->placeIssuedCard(kOtherSerial, startImage(OpDeduct)));
    {
        CardCut cutter(*fx);
        cutter.beforeRequest(CmdWriteSector, 1);
        startOperation(*fx, OpDeduct);
        QVERIFY(fx->waitForLog(unfinishedText(), 2, kCardWriteTimeoutMs));
    }
    QCOMPARE(journalRows(*fx).size(), 2);

    restartStation(*fx);
    QCOMPARE(fx->logCount(openAtStartText(2)), 1);
    QVERIFY(fx->openPort());
    fx->simulator.placeCard(kOtherSerial);
    QVERIFY(fx->waitForLog(settledVoidText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText()));
    fx->simulator.removeCard();

    restartStation(*fx);
    QCOMPARE(fx->logCount(openAtStartText(1)), 1);
    QVERIFY(fx->openPort());
    fx->simulator.placeCard(kSerial);
    QVERIFY(fx->waitForLog(settledRecordedText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText()));
    QCOMPARE(journalRows(*fx).size(), 0);
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].phyId, kSerialText);
    QCOMPARE(rows[0].money, qint64(kStartBalance + kAmount));

    restartStation(*fx);
    QVERIFY(!fx->paneText().contains(QStringLiteral("笔写卡操作未核对")));
}

void TestJournalCuts::passwordChangeJournaled_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("writeText");
    QTest::addColumn<QString>("settleText"); // empty: nothing to settle
    QTest::addColumn<bool>("changed");

    QTest::newRow("not cut") << -1 << QStringLiteral("修改密码成功.") << QString() << true;
    QTest::newRow("no block written") << int(NoWriteYet) << writeFailedText() << QString() << false;
    QTest::newRow("first block write lost") << int(BeforeFirstWrite) << unfinishedText() << settledVoidText()
                                            << false;
    QTest::newRow("last reply lost") << int(LastReplyDropped) << unfinishedText()
                                     << QStringLiteral("上次修改密码已完成.") << true;
}

// The password change is journaled like every other write, and its entry closes without a row on
// every path: it stores none.
void TestJournalCuts::passwordChangeJournaled()
{
    QFETCH(int, cut);
    QFETCH(QString, writeText);
    QFETCH(QString, settleText);
    QFETCH(bool, changed);

    CardImage image = walletCardImage(kStartBalance);
    image.setUsePassword(true);
    image.setCardPassword(QStringLiteral("1357"));
    image.updateChecksums();
    fx->rememberSecret(QByteArrayLiteral("1357"));
    fx->rememberSecret(QByteArrayLiteral("8642"));
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    CardImage changedImage = image;
    changedImage.setCardPassword(QStringLiteral("8642"));
    changedImage.updateChecksums();
    {
        CardCut cutter(*fx);
        if (cut == NoWriteYet)
            cutter.beforeRequest(CmdVerifyKeyA, 1);
        else if (cut == BeforeFirstWrite)
            cutter.beforeRequest(CmdWriteSector, 1);
        else if (cut == LastReplyDropped)
            cutter.afterRequest(CmdWriteSector, blockWrites(OpRecharge), true);
        answerInputDialog(QStringLiteral("8642"), true);
        fx->button("pushButton_password")->click();
        QVERIFY(fx->waitForLog(writeText, 1, kCardWriteTimeoutMs));
    }
    // Journaled while it ran; closed at once when it ended written or before any block went out.
    QCOMPARE(journalRows(*fx).size(), writeText == unfinishedText() ? 1 : 0);
    if (!settleText.isEmpty()) {
        QCOMPARE(journalRows(*fx)[0].optType, int(ChangePassword));
        fx->simulator.placeCard(kSerial);
        QVERIFY(fx->waitForLog(settleText, 1, kCardWriteTimeoutMs));
        QVERIFY(fx->waitForLog(readDoneText(), 2));
    }
    QCOMPARE(journalRows(*fx).size(), 0);
    QVERIFY(fx->storedRecords().isEmpty());
    const CardImage onCard = CardImage::fromBytes(StationFixture::dataSectors(fx->simulator.cardDump(kSerial)));
    QCOMPARE(hexLines(dataBlocks(onCard)), hexLines(dataBlocks(changed ? changedImage : image)));
}

enum JournalSilence
{
    LookupFails,   // the journal's table cannot be read
    DeadlineMissed // the database is locked past the journal deadline
};

void TestJournalCuts::journalSilentThenSettled_data()
{
    QTest::addColumn<int>("silence");
    QTest::newRow("lookup fails") << int(LookupFails);
    QTest::newRow("deadline missed") << int(DeadlineMissed);
}

// A card with an open entry comes back while the journal cannot tell: it is shown, but no write
// starts on it, and it is settled as soon as the journal answers, without being put back.
void TestJournalCuts::journalSilentThenSettled()
{
    QFETCH(int, silence);

    QVERIFY(fx->placeIssuedCard(kSerial, startImage(OpRecharge)));
    {
        CardCut cut(*fx);
        cut.afterRequest(CmdWriteSector, changingWrite(OpRecharge), false);
        startOperation(*fx, OpRecharge);
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    QVERIFY(runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs));
    QCOMPARE(journalRows(*fx).size(), 1);

    const QString lockConnection = QStringLiteral("journal-test-lock");
    if (silence == LookupFails) {
        QVERIFY(execOnDatabase(*fx, QStringLiteral("alter table PendingWrite rename to PendingWriteAway")));
    } else {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), lockConnection);
        db.setDatabaseName(fx->dbFile());
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("begin exclusive")));
    }
    const int reads = readCount(*fx);
    fx->simulator.placeCard(kSerial);
    QVERIFY(runUntil([&] { return readCount(*fx) > reads; }, kCardWriteTimeoutMs));

    const auto shown = watchMessageBox();
    startOperation(*fx, OpRecharge);
    QVERIFY(runUntil([&] { return !shown->isEmpty(); }, kCardWriteTimeoutMs));
    QCOMPARE(*shown, journalUnusableText());
    QCOMPARE(fx->logCount(settledRecordedText()), 0);

    if (silence == LookupFails) {
        QVERIFY(execOnDatabase(*fx, QStringLiteral("alter table PendingWriteAway rename to PendingWrite")));
    } else {
        {
            QSqlDatabase db = QSqlDatabase::database(lockConnection);
            QSqlQuery(db).exec(QStringLiteral("rollback"));
            db.close();
        }
        QSqlDatabase::removeDatabase(lockConnection);
    }
    QVERIFY(fx->waitForLog(settledRecordedText(), 1, kCardWriteTimeoutMs));
    QVERIFY(runUntil([&] { return fx->flow()->isCardRead(); }, kCardReadTimeoutMs));
    QCOMPARE(rowsOf(*fx, OpRecharge).size(), 1);
    QCOMPARE(journalRows(*fx).size(), 0);
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), appliedPicture(OpRecharge, 1).text());
    QCOMPARE(fx->flow()->image().balance(), kStartBalance + kAmount);
}

QTEST_MAIN(TestJournalCuts)
#include "tst_journalcuts.moc"
