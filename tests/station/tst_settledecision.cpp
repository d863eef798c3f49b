// The decision that settles a cut-off write, as a table: which key opened each sector and which
// digests each of the seven data blocks matches, for every kind of operation.

#include "cardkeys.h"
#include "operationrecord.h"
#include "settledecision.h"
#include "testcards.h"
#include "writeplan.h"

#include <QTest>

namespace {

// Sectors as three letters: c card key, f factory key, - neither.
// Blocks as seven letters: b before, a after, = both (the block did not change), x neither.
SettleFacts facts(quint8 operation, const char *sectors, const char *blocks)
{
    SettleFacts f;
    f.operation = operation;
    f.baseSector = 6;
    for (int i = 0; i < CardImage::kSectorCount; ++i)
        f.sectors[i] = sectors[i] == 'c' ? SectorOpened::CardKey
                       : sectors[i] == 'f' ? SectorOpened::FactoryKey
                                          : SectorOpened::Neither;
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        f.matchesBefore[i] = blocks[i] == 'b' || blocks[i] == '=';
        f.matchesAfter[i] = blocks[i] == 'a' || blocks[i] == '=';
    }
    return f;
}

constexpr quint32 kOpeningBalance = 5000;

// One write of a plan, in the order the executor sends them.
struct PlannedWrite
{
    int sectorIndex = 0;
    int block = 0; // CardImage::kTrailerBlock for the trailer
};

QList<PlannedWrite> writeOrder(const WritePlan &plan, int baseSector)
{
    QList<PlannedWrite> order;
    for (const SectorWrite &sector : plan.sectors) {
        const int index = sector.sector - baseSector;
        if (!sector.trailer.isEmpty() && sector.trailerFirst)
            order.append({index, CardImage::kTrailerBlock});
        for (const BlockWrite &block : sector.blocks)
            order.append({index, block.block});
        if (!sector.trailer.isEmpty() && !sector.trailerFirst)
            order.append({index, CardImage::kTrailerBlock});
    }
    return order;
}

// A card on which an issue of a wallet with kOpeningBalance was cut off after its first `done`
// writes, the write at `lost` acknowledged by the reader but not done (-1: none), and then, if
// `atPile`, used at a pile: its facts as the settle read finds them, and whether the card ever
// held the opening balance.
struct CutIssue
{
    SettleFacts facts;
    bool heldBalance = false;
};

CutIssue cutIssue(int done, int lost, bool atPile)
{
    const int base = 6;
    const CardImage before;
    const CardImage after = walletCardImage(kOpeningBalance);
    const QList<PlannedWrite> order = writeOrder(issuePlan(after, base, factorySectorKey()), base);
    CardImage card = before;
    bool keyed[CardImage::kSectorCount] = {};
    CutIssue cut;
    for (int i = 0; i < done && i < order.size(); ++i) {
        if (i == lost)
            continue;
        const PlannedWrite &write = order.at(i);
        if (write.block == CardImage::kTrailerBlock) {
            keyed[write.sectorIndex] = true;
            continue;
        }
        card.setBlock(write.sectorIndex, write.block, after.block(write.sectorIndex, write.block));
        cut.heldBalance =
            cut.heldBalance || (write.sectorIndex == CardImage::PurseSector && write.block == 0);
    }
    if (atPile) {
        // A charge: less money, the pile's number and time in the purse, its log in the next block.
        card.setBalance(card.balance() > 100 ? card.balance() - 100 : 0);
        card.setLastPileNumber(QStringLiteral("880001"));
        card.setLastChargeTime(1700000000);
        card.updateChecksums();
        card.setBlock(CardImage::PurseSector, 2, QByteArray(16, '\x5a'));
    }
    cut.facts.operation = Issue;
    cut.facts.baseSector = base;
    for (int i = 0; i < CardImage::kSectorCount; ++i)
        cut.facts.sectors[i] = keyed[i] ? SectorOpened::CardKey : SectorOpened::FactoryKey;
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        const CardImage::BlockAddress &address = CardImage::kDataBlocks[i];
        const QByteArray block = card.block(address.sectorIndex, address.block);
        cut.facts.matchesBefore[i] = block == before.block(address.sectorIndex, address.block);
        cut.facts.matchesAfter[i] = block == after.block(address.sectorIndex, address.block);
    }
    return cut;
}

} // namespace

Q_DECLARE_METATYPE(SettleOutcome)

class TestSettleDecision : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void unopenedSectorIsNamed();
    void cutIssueRecordedOnlyWithItsBalance_data();
    void cutIssueRecordedOnlyWithItsBalance();
};

void TestSettleDecision::decision_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("sectors");
    QTest::addColumn<QString>("blocks");
    QTest::addColumn<SettleOutcome>("outcome");

    // Issue: factory card before, keyed card after; the trailer goes before the data of its sector.
    QTest::newRow("issue: nothing written") << int(Issue) << "fff" << "bbbbbbb" << SettleOutcome::Drop;
    QTest::newRow("issue: first trailer only") << int(Issue) << "cff" << "bbbbbbb" << SettleOutcome::Reset;
    QTest::newRow("issue: two sectors written") << int(Issue) << "ccf" << "aaaabbb" << SettleOutcome::Reset;
    QTest::newRow("issue: last block missing") << int(Issue) << "ccc" << "aaaaaab" << SettleOutcome::Record;
    QTest::newRow("issue: complete") << int(Issue) << "ccc" << "aaaaaaa" << SettleOutcome::Record;
    QTest::newRow("issue: complete, then charged at a pile") << int(Issue) << "ccc"
                                                             << "aaaaxax" << SettleOutcome::Unresolved;
    QTest::newRow("issue: balance answered but not taken") << int(Issue) << "ccc"
                                                           << "aaaabaa" << SettleOutcome::Reset;
    QTest::newRow("issue: holder block changed since") << int(Issue) << "ccc" << "aaxaaaa" << SettleOutcome::Unresolved;
    QTest::newRow("issue: data under the factory key that is neither")
        << int(Issue) << "cff" << "bbbbxbb" << SettleOutcome::Unresolved;
    QTest::newRow("issue: another card's data under its key")
        << int(Issue) << "cff" << "xbbbbbb" << SettleOutcome::Unresolved;
    QTest::newRow("issue: a sector opens with neither key")
        << int(Issue) << "c-f" << "abbbbbb" << SettleOutcome::Unresolved;

    // Cancel: data zeroed before each sector's factory trailer.
    QTest::newRow("cancel: nothing written") << int(Cancel) << "ccc" << "bbbbbbb" << SettleOutcome::Drop;
    QTest::newRow("cancel: first block zeroed") << int(Cancel) << "ccc" << "abbbbbb" << SettleOutcome::FinishCancel;
    QTest::newRow("cancel: first sector done") << int(Cancel) << "fcc" << "abbbbbb" << SettleOutcome::FinishCancel;
    QTest::newRow("cancel: all data zeroed, last trailer missing")
        << int(Cancel) << "ffc" << "aaaaaaa" << SettleOutcome::FinishCancel;
    QTest::newRow("cancel: complete") << int(Cancel) << "fff" << "aaaaaaa" << SettleOutcome::Record;
    QTest::newRow("cancel: unchanged blocks zero already") << int(Cancel) << "fcc" << "=bbb=bb"
                                                           << SettleOutcome::FinishCancel;
    QTest::newRow("cancel: charged at a pile, nothing written")
        << int(Cancel) << "ccc" << "bbbbxbb" << SettleOutcome::Unresolved;
    QTest::newRow("cancel: a sector opens with neither key")
        << int(Cancel) << "f-c" << "aaaabbb" << SettleOutcome::Unresolved;

    // Updates keep the keys and write all seven blocks; only some change.
    QTest::newRow("recharge: nothing changed yet") << int(Recharge) << "ccc" << "====b==" << SettleOutcome::Drop;
    QTest::newRow("recharge: balance written") << int(Recharge) << "ccc" << "====a==" << SettleOutcome::Record;
    QTest::newRow("recharge: charged at a pile since") << int(Recharge) << "ccc" << "====x=="
                                                       << SettleOutcome::Unresolved;
    QTest::newRow("deduct: on factory keys") << int(Deduct) << "fff" << "====a==" << SettleOutcome::Unresolved;
    QTest::newRow("unlock: status written") << int(Unlock) << "ccc" << "====a==" << SettleOutcome::Record;
    QTest::newRow("fee: nothing written") << int(ChangeChargingFee) << "ccc" << "====b==" << SettleOutcome::Drop;
    QTest::newRow("password: both blocks written") << int(ChangePassword) << "ccc" << "a====a="
                                                   << SettleOutcome::Record;
    QTest::newRow("password: only the password block") << int(ChangePassword) << "ccc" << "a====b="
                                                       << SettleOutcome::Record;
    QTest::newRow("password: changed at a pile since") << int(ChangePassword) << "ccc" << "a===x=="
                                                       << SettleOutcome::Unresolved;
    QTest::newRow("password: nothing written") << int(ChangePassword) << "ccc" << "b====b=" << SettleOutcome::Drop;
    QTest::newRow("recharge: a sector opens with neither key")
        << int(Recharge) << "cc-" << "====aaa" << SettleOutcome::Unresolved;
}

void TestSettleDecision::decision()
{
    QFETCH(int, operation);
    QFETCH(QString, sectors);
    QFETCH(QString, blocks);
    QFETCH(SettleOutcome, outcome);

    const SettleDecision decision =
        decideSettlement(facts(quint8(operation), qPrintable(sectors), qPrintable(blocks)));
    QCOMPARE(decision.outcome, outcome);
    QCOMPARE(decision.reason.isEmpty(), outcome != SettleOutcome::Unresolved);
}

void TestSettleDecision::unopenedSectorIsNamed()
{
    const SettleDecision decision = decideSettlement(facts(Recharge, "c-c", "aaaaaaa"));
    QCOMPARE(decision.reason, QStringLiteral("扇区7无法用派生密钥或出厂密钥认证"));
}

void TestSettleDecision::cutIssueRecordedOnlyWithItsBalance_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("lost");
    QTest::addColumn<bool>("atPile");

    const int writes =
        writeOrder(issuePlan(walletCardImage(kOpeningBalance), 6, factorySectorKey()), 6).size();
    for (int done = 0; done <= writes; ++done) {
        for (int lost = -1; lost < done; ++lost) {
            // A pile opens only a card keyed in every sector.
            const bool keyed = cutIssue(done, lost, false).facts.sectors[CardImage::kSectorCount - 1] ==
                               SectorOpened::CardKey;
            for (bool atPile : {false, true}) {
                if (!atPile || keyed)
                    QTest::addRow("%d of %d written, lost %d%s", done, writes, lost,
                                  atPile ? ", then at a pile" : "")
                        << done << lost << atPile;
            }
        }
    }
}

// Whatever a cut issue left on the card, and whatever a pile did with it since, its row is stored
// only when the card held the opening balance the row names; an issue written whole is stored.
void TestSettleDecision::cutIssueRecordedOnlyWithItsBalance()
{
    QFETCH(int, done);
    QFETCH(int, lost);
    QFETCH(bool, atPile);

    const CutIssue cut = cutIssue(done, lost, atPile);
    const SettleOutcome outcome = decideSettlement(cut.facts).outcome;
    if (outcome == SettleOutcome::Record)
        QVERIFY2(cut.heldBalance, "recorded with an opening balance the card never held");
    const int writes =
        writeOrder(issuePlan(walletCardImage(kOpeningBalance), 6, factorySectorKey()), 6).size();
    if (done == writes && lost < 0 && !atPile)
        QCOMPARE(outcome, SettleOutcome::Record);
}

QTEST_GUILESS_MAIN(TestSettleDecision)
#include "tst_settledecision.moc"
