// The decision that settles a cut-off write, as a table: which key opened each sector and which
// digests each of the seven data blocks matches, for every kind of operation.

#include "operationrecord.h"
#include "settledecision.h"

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

} // namespace

Q_DECLARE_METATYPE(SettleOutcome)

class TestSettleDecision : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void unopenedSectorIsNamed();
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
    QTest::newRow("issue: complete, then charged at a pile")
        << int(Issue) << "ccc" << "aaaaxax" << SettleOutcome::Record;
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

QTEST_GUILESS_MAIN(TestSettleDecision)
#include "tst_settledecision.moc"
