// One card swapped for another in the middle of a write, a repair or a settling read, on a module
// that selects a newly laid card by itself (select auto) and on one that answers only a card it
// has found (select find). The second card is never touched and gets no row; the first card, put
// back, ends as it was or as the operation makes it, with a row exactly when it holds the change,
// and takes the next operation.

#include "journalcuts.h"

namespace {

const QByteArray kSerialA = QByteArray::fromHex("A1A2A3A4");
const QByteArray kSerialB = QByteArray::fromHex("B1B2B3B4");
const QString kSerialAText = QStringLiteral("A1A2A3A4");
const QString kSerialBText = QStringLiteral("B1B2B3B4");
constexpr quint32 kBalanceA = 5000;
constexpr quint32 kBalanceB = 777;

enum Operation
{
    OpIssue,
    OpCancel,
    OpRecharge,
    OpRepair, // the reset of a card whose issue was cut off
    OpSettle  // the settling read of a card whose cancel was cut off
};

struct SwapPoint
{
    const char *name;
    quint8 cmd;
    int occurrence; // of cmd, from the chain's start
};

// First request, one in the middle, the last one; the write chains start with a find.
QList<SwapPoint> swapPoints(int op)
{
    switch (op) {
    case OpIssue:
    case OpCancel: // three trailers and seven data blocks
        return {{"first request", CmdFindCard, 1}, {"middle", CmdWriteSector, 4}, {"last", CmdWriteSector, 10}};
    case OpRecharge:
        return {{"first request", CmdFindCard, 1}, {"middle", CmdWriteSector, 4}, {"last", CmdWriteSector, 7}};
    case OpRepair: // two keyed sectors with trailers, one factory sector without
        return {{"first request", CmdFindCard, 1}, {"middle", CmdWriteSector, 4}, {"last", CmdWriteSector, 9}};
    default: // four key checks and twelve block reads
        return {{"first request", CmdFindCard, 1}, {"middle", CmdVerifyKeyA, 3}, {"last", CmdReadSector, 12}};
    }
}

const char *operationName(int op)
{
    static const char *const names[] = {"issue", "cancel", "recharge", "repair", "settle"};
    return names[op];
}

quint8 recordedType(int op)
{
    switch (op) {
    case OpIssue:
    case OpRepair:
        return Issue;
    case OpRecharge:
        return Recharge;
    default:
        return Cancel;
    }
}

QByteArray cardKeyOf(const QByteArray &serial)
{
    return deriveCardKey(StationConfig().operatorKey, serial);
}

int rowsFor(const StationFixture &fx, const QString &serial, int optType = -1)
{
    int count = 0;
    for (const StoredRecord &row : fx.storedRecords())
        count += row.phyId == serial && (optType < 0 || row.optType == optType) ? 1 : 0;
    return count;
}

int entriesFor(const StationFixture &fx, const QString &serial)
{
    int count = 0;
    for (const JournalRow &row : journalRows(fx))
        count += row.phyId == serial ? 1 : 0;
    return count;
}

} // namespace

class TestCardSwaps : public QObject
{
    Q_OBJECT

private slots:
    // The outcome of every swap, once the station's log handler is gone.
    void cleanupTestCase()
    {
        for (const QString &line : qAsConst(outcomes))
            qInfo("%s", qUtf8Printable(line));
    }
    void swapMidChainSelectAuto_data() { addSwapRows(ReaderSimulator::SelectAuto); }
    void swapMidChainSelectAuto() { swapMidChain(); }
    void swapMidChainSelectFind_data() { addSwapRows(ReaderSimulator::SelectFind); }
    void swapMidChainSelectFind() { swapMidChain(); }
    void swapWhileDialogOpen_data();
    void swapWhileDialogOpen();
    void swapAfterFindThenIssue();

private:
    void addSwapRows(ReaderSimulator::SelectMode mode);
    void swapMidChain();
    // Waits until the flow has nothing on the line, so the next request counted is the chain's.
    bool waitIdle() { return runUntil([&] { return fx->flow()->isIdle(); }, kCardReadTimeoutMs); }
    bool readAs(const QByteArray &serial, CardFlow::CardKind kind);
    // Prepares card A as the operation finds it; the picture it has before the operation.
    CardPicture prepareA(int op);

    std::unique_ptr<StationFixture> fx;
    QStringList outcomes;
};

bool TestCardSwaps::readAs(const QByteArray &serial, CardFlow::CardKind kind)
{
    return runUntil(
        [&] {
            return fx->flow()->isCardRead() && fx->flow()->serial() == serial && fx->flow()->kind() == kind &&
                   !fx->flow()->isWriting();
        },
        kCardWriteTimeoutMs);
}

CardPicture TestCardSwaps::prepareA(int op)
{
    switch (op) {
    case OpIssue:
        if (!fx->placeNewCard(kSerialA))
            return {};
        return factoryPicture();
    case OpRepair: {
        // An issue cut off after its third write: two sectors keyed, the third still factory.
        if (!fx->placeNewCard(kSerialA))
            return {};
        CardCut cut(*fx);
        cut.afterRequest(CmdWriteSector, 3, false);
        fillWalletIssue(*fx);
        fx->button("pushButton_sendcard")->click();
        if (!fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs))
            return {};
        return factoryPicture();
    }
    case OpSettle: {
        // A cancel cut off after its second write: the first sector back on the factory key.
        if (!fx->placeIssuedCard(kSerialA, walletCardImage(kBalanceA)))
            return {};
        CardCut cut(*fx);
        cut.afterRequest(CmdWriteSector, 2, false);
        fx->button("pushButton_clear")->click();
        if (!fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs))
            return {};
        return pictureOf(walletCardImage(kBalanceA), cardKeyOf(kSerialA));
    }
    default:
        if (!fx->placeIssuedCard(kSerialA, walletCardImage(kBalanceA)))
            return {};
        return pictureOf(walletCardImage(kBalanceA), cardKeyOf(kSerialA));
    }
}

void TestCardSwaps::addSwapRows(ReaderSimulator::SelectMode mode)
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("occurrence");

    for (int op = OpIssue; op <= OpSettle; ++op) {
        for (const SwapPoint &point : swapPoints(op))
            QTest::addRow("%s, %s", operationName(op), point.name) << int(mode) << op << int(point.cmd)
                                                                  << point.occurrence;
    }
}

void TestCardSwaps::swapMidChain()
{
    QFETCH(int, mode);
    QFETCH(int, op);
    QFETCH(int, cmd);
    QFETCH(int, occurrence);

    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    fx->simulator.setSelectMode(ReaderSimulator::SelectMode(mode));
    QVERIFY(fx->openPort());

    // Card B: a new card where a new card is written, else an issued wallet card of this station.
    const bool newB = op != OpRecharge;
    const QByteArray dumpB = newB ? QByteArray() : fx->issuedDump(kSerialB, walletCardImage(kBalanceB));
    if (newB) {
        fx->simulator.placeCard(kSerialB);
        fx->simulator.removeCard();
    }
    const QByteArray bBefore = newB ? fx->simulator.cardDump(kSerialB) : dumpB;

    const CardPicture before = prepareA(op);
    QVERIFY(!before.data.isEmpty());

    // The swap: A leaves the field and B lies down as the chosen request reaches the reader.
    bool armed = false;
    bool swapped = false;
    QObject context;
    auto seen = std::make_shared<int>(0);
    const bool countsReads = op == OpSettle;
    QObject::connect(&fx->simulator, &ReaderSimulator::requestReceived, &context, [&, seen](quint8 got) {
        if (!armed || swapped || (!countsReads && !fx->flow()->isWriting()))
            return;
        if (got == quint8(cmd) && ++*seen == occurrence) {
            fx->simulator.removeCard();
            if (newB)
                fx->simulator.placeCard(kSerialB);
            else
                fx->simulator.placeDump(dumpB);
            swapped = true;
        }
    });

    QVERIFY(waitIdle());
    armed = true;
    CardPicture after;
    switch (op) {
    case OpIssue: {
        fillWalletIssue(*fx);
        fx->button("pushButton_sendcard")->click();
        QVERIFY(fx->flow()->isWriting());
        after = pictureOf(fx->flow()->image(), cardKeyOf(kSerialA));
        break;
    }
    case OpCancel:
        fx->button("pushButton_clear")->click();
        QVERIFY(fx->flow()->isWriting());
        after = factoryPicture();
        break;
    case OpRecharge: {
        answerInputDialog(QStringLiteral("1.00"), true);
        fx->button("pushButton_charger")->click();
        QVERIFY(fx->flow()->isWriting());
        CardImage recharged = walletCardImage(kBalanceA + 100);
        after = pictureOf(recharged, cardKeyOf(kSerialA));
        break;
    }
    case OpRepair:
        // Put back, the half-issued card is settled by a reset to factory state.
        fx->simulator.placeCard(kSerialA);
        after = factoryPicture();
        break;
    case OpSettle:
        // Put back, the half-cancelled card is settled by finishing the cancel.
        fx->simulator.placeCard(kSerialA);
        after = factoryPicture();
        break;
    }
    QVERIFY(runUntil([&] { return swapped; }, kCardWriteTimeoutMs));

    // B is read as the card it is, untouched, without a row or a journal entry.
    QVERIFY(readAs(kSerialB, newB ? CardFlow::KindNew : CardFlow::KindIssued));
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialB)), hexLines(bBefore));
    QCOMPARE(rowsFor(*fx, kSerialBText), 0);
    QCOMPARE(entriesFor(*fx, kSerialBText), 0);

    // A put back ends as it was or as the operation makes it, its rows matching it.
    fx->simulator.removeCard();
    QVERIFY(runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs));
    fx->simulator.placeCard(kSerialA);
    const CardPicture now = [&] {
        runUntil([&] { return fx->flow()->isCardRead() && fx->flow()->serial() == kSerialA; }, kCardWriteTimeoutMs);
        return pictureOnCard(*fx, kSerialA);
    }();
    QVERIFY(fx->flow()->isCardRead());
    QVERIFY2(now.text() == before.text() || now.text() == after.text(), qPrintable(now.text()));
    const bool changed = now.text() == after.text() && before.text() != after.text();
    QCOMPARE(rowsFor(*fx, kSerialAText, recordedType(op)), changed && op != OpRepair ? 1 : 0);
    QCOMPARE(rowsFor(*fx, kSerialAText), changed && op != OpRepair ? 1 : 0);
    QCOMPARE(entriesFor(*fx, kSerialAText), 0);
    QCOMPARE(fx->logCount(mismatchText()), 0);
    QCOMPARE(fx->logCount(unknownCardText()), 0);
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialB)), hexLines(bBefore));
    outcomes << QStringLiteral("%1: first card %2, %3 row(s); second card untouched, 0 rows")
                    .arg(QString::fromLatin1(QTest::currentDataTag()),
                         changed ? QStringLiteral("changed")
                                 : QLatin1String(op == OpRepair ? "back to factory" : "as before"))
                    .arg(rowsFor(*fx, kSerialAText));

    // And it takes the next operation.
    const int stored = fx->logCount(recordStoredText());
    QVERIFY(waitIdle());
    if (fx->flow()->kind() == CardFlow::KindNew) {
        fillWalletIssue(*fx);
        fx->button("pushButton_sendcard")->click();
    } else {
        answerInputDialog(QStringLiteral("1.00"), true);
        fx->button("pushButton_charger")->click();
    }
    QVERIFY(fx->waitForLog(recordStoredText(), stored + 1, kCardWriteTimeoutMs));
    QCOMPARE(rowsFor(*fx, kSerialBText), 0);
    fx.reset();
}

void TestCardSwaps::swapWhileDialogOpen_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("sameCardBack"); // A lifted and put back while the dialog is open
    QTest::newRow("recharge, select auto") << int(ReaderSimulator::SelectAuto) << "pushButton_charger" << false;
    QTest::newRow("recharge, select find") << int(ReaderSimulator::SelectFind) << "pushButton_charger" << false;
    QTest::newRow("deduct, select auto") << int(ReaderSimulator::SelectAuto) << "pushButton_deduct" << false;
    QTest::newRow("password, select auto") << int(ReaderSimulator::SelectAuto) << "pushButton_password" << false;
    QTest::newRow("recharge, the same card put back") << int(ReaderSimulator::SelectAuto) << "pushButton_charger"
                                                       << true;
}

// The card under an open input dialog changes: the operation stops with a message, and neither
// card is written. The same card lifted and put back goes on.
void TestCardSwaps::swapWhileDialogOpen()
{
    QFETCH(int, mode);
    QFETCH(QString, button);
    QFETCH(bool, sameCardBack);

    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    fx->simulator.setSelectMode(ReaderSimulator::SelectMode(mode));
    QVERIFY(fx->openPort());
    const QByteArray dumpB = fx->issuedDump(kSerialB, walletCardImage(kBalanceB));
    QVERIFY(fx->placeIssuedCard(kSerialA, walletCardImage(kBalanceA)));
    const QByteArray aBefore = fx->simulator.cardDump(kSerialA);

    auto message = std::make_shared<QString>();
    whenDialogShown<InputDialog>(
        [this, dumpB, sameCardBack, message](InputDialog *dialog) {
            const int reads = fx->logCount(readDoneText());
            fx->simulator.removeCard();
            runUntil([&] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs);
            if (sameCardBack)
                fx->simulator.placeCard(kSerialA);
            else
                fx->simulator.placeDump(dumpB);
            fx->waitForLog(readDoneText(), reads + 1);
            whenDialogShown<MyMessageBox>([message](MyMessageBox *box) {
                *message = box->text();
                pressDialogAnswer(box, AnswerOk);
            });
            dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(QStringLiteral("1"));
            pressDialogAnswer(dialog, AnswerOk);
        },
        kCardWriteTimeoutMs);
    const int started = fx->logCount(QStringLiteral("写卡完成.正在写数据库."));
    fx->button(qPrintable(button))->click();

    if (sameCardBack) {
        QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
        QVERIFY(message->isEmpty());
        QCOMPARE(fx->cardOnField().balance(), kBalanceA + 100);
        return;
    }
    QVERIFY(runUntil([&] { return !message->isEmpty(); }, kCardWriteTimeoutMs));
    QCOMPARE(*message, QStringLiteral("卡片已更换，请重新操作."));
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx->logCount(QStringLiteral("写卡完成.正在写数据库.")), started);
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialB)), hexLines(dumpB));
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialA)), hexLines(aBefore));
    QVERIFY(fx->storedRecords().isEmpty());
    QVERIFY(journalRows(*fx).isEmpty());
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), QStringLiteral("7.77"));
    fx.reset();
}

// On a module that selects whatever lies on its field, funded card A gives way to new card B right
// after A's serial is read, and comes back before issue is pressed: the form must never show B's
// sectors under A's serial, and an issue must never land on A.
void TestCardSwaps::swapAfterFindThenIssue()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    fx->simulator.setSelectMode(ReaderSimulator::SelectAuto);
    QVERIFY(fx->openPort());
    fx->simulator.placeCard(kSerialB);
    fx->simulator.removeCard();
    const QByteArray bBefore = fx->simulator.cardDump(kSerialB);
    const QByteArray aBefore = fx->issuedDump(kSerialA, walletCardImage(kBalanceA));
    QVERIFY(waitIdle());

    bool swapped = false;
    QObject context;
    QObject::connect(&fx->simulator, &ReaderSimulator::requestHandled, &context, [&](quint8 got) {
        if (got == CmdReadSerialId && !swapped) {
            fx->simulator.removeCard();
            fx->simulator.placeCard(kSerialB);
            swapped = true;
        }
    });
    fx->simulator.placeDump(aBefore);
    QVERIFY(runUntil([&] { return swapped; }, kCardReadTimeoutMs));
    QVERIFY(
        runUntil([&] { return fx->flow()->isReadConcluded() && fx->flow()->isIdle(); }, kCardReadTimeoutMs));
    QVERIFY(fx->flow()->kind() != CardFlow::KindNew || fx->flow()->serial() == kSerialB);

    fx->simulator.removeCard();
    fx->simulator.placeDump(aBefore);
    QVERIFY(runUntil(
        [&] {
            return fx->flow()->serial() == kSerialA && fx->flow()->isReadConcluded() && fx->flow()->isIdle();
        },
        kCardWriteTimeoutMs));
    fillWalletIssue(*fx);
    const auto message = watchMessageBox();
    fx->button("pushButton_sendcard")->click();
    QVERIFY(runUntil([&] { return !fx->flow()->isWriting() && fx->flow()->isIdle(); }, kCardWriteTimeoutMs));

    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialA)), hexLines(aBefore));
    QCOMPARE(hexLines(fx->simulator.cardDump(kSerialB)), hexLines(bBefore));
    QCOMPARE(rowsFor(*fx, kSerialAText, Issue), 0);
    QCOMPARE(rowsFor(*fx, kSerialBText), 0);
    QCOMPARE(entriesFor(*fx, kSerialAText), 0);
    fx.reset();
}

QTEST_MAIN(TestCardSwaps)
#include "tst_cardswaps.moc"
