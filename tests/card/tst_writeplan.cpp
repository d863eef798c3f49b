// What each kind of write puts on a card, read from its plan: the order of trailers and data
// blocks per sector, the keys a sector may open with, and the bytes of every block.

#include "cardimage.h"
#include "cardkeys.h"
#include "writeplan.h"

#include <QTest>

namespace {

// Fixed inputs, so planOf and the tests that derive the card key again for comparison get the same
// key.
const QByteArray kSeed = QByteArrayLiteral("plan-test-seed-1");
const QByteArray kSerial = QByteArray::fromHex("0A0B0C0D");
// Entries of a plan count from 0, so with this base entry 0 is card sector 6 and entry 2 is sector
// 8.
constexpr int kBase = 6;

enum Kind
{
    Update,
    IssuePlan,
    FactoryReset
};

// Every data block different, so a block written to the wrong place shows.
CardImage numberedImage()
{
    // Sector 1, block 2 is filled with 0x10 + 2 + 1 = 0x13. The added 1 keeps sector 0, block 0
    // from being all zero, which would look like a block wiped by a reset.
    CardImage image;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector)
        for (int block = 0; block < CardImage::kTrailerBlock; ++block)
            image.setBlock(sector, block, QByteArray(16, char(0x10 * sector + block + 1)));
    return image;
}

// Takes an int because the tests' kind column holds one. A value that is neither Update nor
// IssuePlan gets the reset plan, which takes no image.
WritePlan planOf(int kind)
{
    const SectorKey cardKey = cardSectorKey(kSeed, kSerial);
    switch (kind) {
    case Update:
        return updatePlan(numberedImage(), kBase, cardKey);
    case IssuePlan:
        return issuePlan(numberedImage(), kBase, cardKey);
    default:
        return factoryResetPlan(kBase, cardKey);
    }
}

} // namespace

class TestWritePlan : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void blocksCarryTheImage_data();
    void blocksCarryTheImage();
    void noDataUnderTheFactoryKey_data();
    void noDataUnderTheFactoryKey();
    void trailerSkippedWhereAlreadySet();
};

// Each text line gives the card's sector, the keys to open it with, when the trailer is written,
// and the data blocks; the first sector has block 1 alone. Issue and reset list both keys, since a
// run cut partway leaves some sectors under the old key and others under the new one.
void TestWritePlan::order_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("text");
    QTest::newRow("update") << int(Update)
                            << QStringList{"6 open card, blocks 1", "7 open card, blocks 0 1 2",
                                           "8 open card, blocks 0 1 2"};
    QTest::newRow("issue") << int(IssuePlan)
                           << QStringList{"6 open factory|card, trailer card first, blocks 1",
                                          "7 open factory|card, trailer card first, blocks 0 1 2",
                                          "8 open factory|card, trailer card first, blocks 0 1 2"};
    QTest::newRow("cancel or reset") << int(FactoryReset)
                                     << QStringList{"6 open card|factory, trailer factory last, blocks 1",
                                                    "7 open card|factory, trailer factory last, blocks 0 1 2",
                                                    "8 open card|factory, trailer factory last, blocks 0 1 2"};
}

void TestWritePlan::order()
{
    QFETCH(int, kind);
    QFETCH(QStringList, text);
    QCOMPARE(planOf(kind).text(), text);
    QCOMPARE(planOf(kind).changesKeys(), kind != Update);
}

void TestWritePlan::blocksCarryTheImage_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("update") << int(Update);
    QTest::newRow("issue") << int(IssuePlan);
    QTest::newRow("cancel or reset") << int(FactoryReset);
}

void TestWritePlan::blocksCarryTheImage()
{
    QFETCH(int, kind);
    // A reset is compared with a default CardImage, the other kinds with the same numbered image
    // that planOf used.
    const CardImage image = kind == FactoryReset ? CardImage() : numberedImage();
    const WritePlan plan = planOf(kind);
    QCOMPARE(plan.sectors.size(), CardImage::kSectorCount);
    // The loop checks only blocks the plan holds, so the final count is what catches one left out.
    // By the texts in order_data that is 1 + 3 + 3 = 7.
    int written = 0;
    for (int index = 0; index < plan.sectors.size(); ++index) {
        const SectorWrite &sector = plan.sectors[index];
        for (const BlockWrite &block : sector.blocks) {
            QVERIFY(CardImage::isDataBlock(index, block.block));
            QCOMPARE(block.data.toHex(), image.block(index, block.block).toHex());
            ++written;
        }
        if (kind == IssuePlan)
            QCOMPARE(sector.trailer, buildTrailer(deriveCardKey(kSeed, kSerial)));
        else if (kind == FactoryReset)
            QCOMPARE(sector.trailer, buildTrailer(transportKey()));
        else
            QVERIFY(sector.trailer.isEmpty());
    }
    QCOMPARE(written, CardImage::kDataBlockCount);
}

void TestWritePlan::noDataUnderTheFactoryKey_data()
{
    blocksCarryTheImage_data();
}

// A cut anywhere leaves no data readable with the factory key: a sector gets the card's own key
// before its data, and gives the factory key back only after its data is zeroed.
void TestWritePlan::noDataUnderTheFactoryKey()
{
    QFETCH(int, kind);
    for (const SectorWrite &sector : planOf(kind).sectors) {
        // An update has no trailer, so there is no change of key whose order could matter.
        if (sector.trailer.isEmpty())
            continue;
        // The key that the trailer sets decides the order: for the card's key it goes first, for
        // the factory key last.
        const bool toFactory = sector.trailerKey.key == transportKey();
        QCOMPARE(sector.trailerFirst, !toFactory);
        if (toFactory) {
            for (const BlockWrite &block : sector.blocks)
                QCOMPARE(block.data, QByteArray(16, '\0'));
        }
    }
}

void TestWritePlan::trailerSkippedWhereAlreadySet()
{
    // The argument is the key the sector has now. An issue that finds the card's own key there, as
    // after a cut run, need not write the trailer again.
    const SectorWrite sector = planOf(IssuePlan).sectors.first();
    QVERIFY(sector.needsTrailer(factorySectorKey()));
    QVERIFY(!sector.needsTrailer(cardSectorKey(kSeed, kSerial)));
    QVERIFY(!planOf(Update).sectors.first().needsTrailer(cardSectorKey(kSeed, kSerial)));
}

QTEST_GUILESS_MAIN(TestWritePlan)
#include "tst_writeplan.moc"
