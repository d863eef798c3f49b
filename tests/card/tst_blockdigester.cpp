/*
 * Checks the keyed 8-byte digest that BlockDigester makes of a card block, and the image digest
 * that joins such digests for the data blocks of a whole card. A digester is built from a seed key
 * and a card serial; sector, block and data come with each call. The tests go from repeatability,
 * through the effect of each input and a comparison with hashes that must not match, to fixed
 * values. The image tests then tie digestImage() to digest() block by block. The constants below
 * are shared by the tests and stay unchanged, since the helpers return altered copies.
 */
#include "blockdigester.h"
#include "cardkeys.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QtTest>

namespace {

// Made-up seed key and serial; never ones an installation uses.
const QByteArray kSeed = QByteArrayLiteral("TestSeed-0123456");
const QByteArray kSerial = QByteArray::fromHex("a1b2c3d4");
// Sixteen different byte values, the content of one block.
const QByteArray kData = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// A card with something in every block, trailers and unused blocks included.
CardImage busyImage()
{
    // The cast keeps the low byte, so the values run 3, 10, 17 and so on, and repeat only after
    // 256 bytes. Neighbouring blocks therefore differ.
    QByteArray bytes;
    for (int i = 0; i < CardImage::kSize; ++i)
        bytes.append(char(i * 7 + 3));
    return CardImage::fromBytes(bytes);
}

// Flips the lowest bit of one byte in a copy, so the result is sure to differ from the input
// whatever that byte was. The index must lie within the bytes.
QByteArray withByteFlipped(const QByteArray &bytes, int index)
{
    QByteArray changed = bytes;
    changed[index] = char(changed.at(index) ^ 0x01);
    return changed;
}

} // namespace

class TestBlockDigester : public QObject
{
    Q_OBJECT

private slots:
    void digestIsDeterministicAndEightBytes();
    void everyInputChangesTheDigest_data();
    void everyInputChangesTheDigest();
    void digestIsNotAnUnkeyedOrSeedKeyedHash();
    void digestsStayStableAcrossVersions();
    void imageDigestCoversExactlyTheDataBlocks_data();
    void imageDigestCoversExactlyTheDataBlocks();
    void seedKeyMaterialIsSixteenBytes();
};

// The same digester, a second one built from the same inputs and a copy must agree, so nothing
// random and nothing left over from an earlier call may enter the digest.
void TestBlockDigester::digestIsDeterministicAndEightBytes()
{
    const BlockDigester digester(kSeed, kSerial);
    const QByteArray first = digester.digest(CardImage::PurseSector, 0, kData);
    QCOMPARE(first.size(), BlockDigester::kDigestSize);
    QCOMPARE(digester.digest(CardImage::PurseSector, 0, kData), first);
    QCOMPARE(BlockDigester(kSeed, kSerial).digest(CardImage::PurseSector, 0, kData), first);

    const BlockDigester copy = digester;
    QCOMPARE(copy.digest(CardImage::PurseSector, 0, kData), first);
}

// The rows depart from the base used by the test: kSeed, kSerial, sector 2, block 0 and kData.
// Apart from the swapped row, each changes a single input, so a failure names the input that was
// ignored.
void TestBlockDigester::everyInputChangesTheDigest_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("sectorIndex");
    QTest::addColumn<int>("block");
    QTest::addColumn<QByteArray>("data");

    // Differs in the sixteenth character, the last one that still counts for the key.
    QTest::newRow("other seed key") << QByteArray("TestSeed-0123457") << kSerial << 2 << 0 << kData;
    QTest::newRow("serial, first byte") << kSeed << withByteFlipped(kSerial, 0) << 2 << 0 << kData;
    QTest::newRow("serial, last byte") << kSeed << withByteFlipped(kSerial, 3) << 2 << 0 << kData;
    // Holds the same four bytes in another order, which a digest that merely summed them would
    // miss.
    QTest::newRow("serial reversed") << kSeed << QByteArray::fromHex("d4c3b2a1") << 2 << 0 << kData;
    QTest::newRow("other sector") << kSeed << kSerial << 1 << 0 << kData;
    QTest::newRow("other block") << kSeed << kSerial << 2 << 1 << kData;
    // Sector and block must not trade places unnoticed.
    QTest::newRow("sector and block swapped") << kSeed << kSerial << 0 << 2 << kData;
    QTest::newRow("data, first byte") << kSeed << kSerial << 2 << 0 << withByteFlipped(kData, 0);
    QTest::newRow("data, balance byte") << kSeed << kSerial << 2 << 0 << withByteFlipped(kData, 7);
    QTest::newRow("data, last byte") << kSeed << kSerial << 2 << 0 << withByteFlipped(kData, 15);
}

void TestBlockDigester::everyInputChangesTheDigest()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, serial);
    QFETCH(int, sectorIndex);
    QFETCH(int, block);
    QFETCH(QByteArray, data);

    // These arguments have to stay in step with the base that the data rows vary.
    const QByteArray base = BlockDigester(kSeed, kSerial).digest(2, 0, kData);
    const QByteArray other = BlockDigester(seed, serial).digest(sectorIndex, block, data);
    QCOMPARE(other.size(), BlockDigester::kDigestSize);
    QVERIFY(other != base);
}

// A digest anyone could recompute from the data alone, or from the seed key without the derivation
// step, would let a copied database give away passwords or point at the key.
void TestBlockDigester::digestIsNotAnUnkeyedOrSeedKeyedHash()
{
    const int sector = CardImage::PasswordSector;
    const int block = 1;
    const QByteArray digest = BlockDigester(kSeed, kSerial).digest(sector, block, kData);
    // 22 bytes: four of the serial, one each for sector and block, and sixteen of data.
    QByteArray message = kSerial;
    message.append(char(sector));
    message.append(char(block));
    message.append(kData);

    // Candidates without a key, keyed with the plain seed, and keyed with the card key. The last
    // one keeps the digest's key apart from the key derived for the card itself.
    const QList<QByteArray> guessable = {
        QCryptographicHash::hash(kData, QCryptographicHash::Sha256),
        QCryptographicHash::hash(message, QCryptographicHash::Sha256),
        QCryptographicHash::hash(kData, QCryptographicHash::Md5),
        QMessageAuthenticationCode::hash(message, kSeed, QCryptographicHash::Sha256),
        QMessageAuthenticationCode::hash(kData, kSeed, QCryptographicHash::Sha256),
        QMessageAuthenticationCode::hash(message, deriveCardKey(kSeed, kSerial), QCryptographicHash::Sha256),
    };
    for (const QByteArray &hash : guessable) {
        // Searches at every offset, so a digest cut from the middle or the end of one of these
        // hashes is caught as well.
        QVERIFY(!hash.contains(digest));
        QVERIFY(hash.left(BlockDigester::kDigestSize) != digest);
    }
    // Four bytes of the data appearing in the digest would mean that content is copied through
    // instead of hashed.
    QVERIFY(!digest.contains(kData.left(4)));
}

// Open journal entries outlive an update of the station: the same inputs must keep their digest.
// Values computed apart from this code (HMAC-SHA256 keyed with HMAC-SHA256(seed, label)).
void TestBlockDigester::digestsStayStableAcrossVersions()
{
    // When these values stop matching, undo the change to the digest rather than update the
    // strings: digests already stored were made the old way and would no longer compare equal.
    const BlockDigester digester(kSeed, kSerial);
    QCOMPARE(digester.digest(CardImage::PurseSector, 0, kData).toHex(), QByteArray("af52e52913b8857b"));
    QCOMPARE(digester.digest(CardImage::PasswordSector, 1, QByteArray(16, '\0')).toHex(),
             QByteArray("e074c1e14e4cae27"));
}

// Makes one row for each block on the card, with its index in kDataBlocks. Blocks not listed
// there, whose change must go unnoticed, keep -1.
void TestBlockDigester::imageDigestCoversExactlyTheDataBlocks_data()
{
    QTest::addColumn<int>("sectorIndex");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("changedDigest"); // position in the image digest, -1 for none

    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kBlocksPerSector; ++block) {
            int position = -1;
            for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
                if (CardImage::kDataBlocks[i].sectorIndex == sector &&
                    CardImage::kDataBlocks[i].block == block)
                    position = i;
            }
            QTest::addRow("sector %d block %d", sector, block) << sector << block << position;
        }
    }
}

void TestBlockDigester::imageDigestCoversExactlyTheDataBlocks()
{
    QFETCH(int, sectorIndex);
    QFETCH(int, block);
    QFETCH(int, changedDigest);

    const BlockDigester digester(kSeed, kSerial);
    const CardImage image = busyImage();
    const QByteArray digests = digester.digestImage(image);
    QCOMPARE(digests.size(), BlockDigester::kImageDigestSize);
    // The image digest is the block digests end to end in the order of kDataBlocks. Entry 2, for
    // example, takes up bytes 16 to 23. Reordering that table would therefore change the image
    // digest.
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        const CardImage::BlockAddress address = CardImage::kDataBlocks[i];
        QCOMPARE(digests.mid(i * BlockDigester::kDigestSize, BlockDigester::kDigestSize),
                 digester.digest(address.sectorIndex, address.block,
                                 image.block(address.sectorIndex, address.block)));
    }

    // Works on a copy, so that the digests taken before and after differ by one bit in one block.
    CardImage changed = image;
    changed.setBlock(sectorIndex, block, withByteFlipped(image.block(sectorIndex, block), 9));
    const QByteArray changedDigests = digester.digestImage(changed);
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        const int at = i * BlockDigester::kDigestSize;
        const bool differs =
            changedDigests.mid(at, BlockDigester::kDigestSize) != digests.mid(at, BlockDigester::kDigestSize);
        // For a data block exactly one entry may differ, the one at its index. With -1 no index
        // matches, so all entries must stay the same.
        QCOMPARE(differs, i == changedDigest);
    }
}

// Same key material as the sector keys: the text's bytes, zero-filled or cut to 16.
void TestBlockDigester::seedKeyMaterialIsSixteenBytes()
{
    // Fifteen characters, one short of the key size, so adding a zero byte by hand must give the
    // same key as the filling does.
    const QByteArray shortSeed = QByteArrayLiteral("maple-15-chars!");
    QCOMPARE(BlockDigester(shortSeed, kSerial).digest(1, 0, kData),
             BlockDigester(shortSeed + QByteArray(1, '\0'), kSerial).digest(1, 0, kData));
    // kSeed already has sixteen characters, so a seventeenth is cut off and changes nothing.
    QCOMPARE(BlockDigester(kSeed + "x", kSerial).digest(1, 0, kData),
             BlockDigester(kSeed, kSerial).digest(1, 0, kData));
    // The sixteenth byte does count: a question mark there must not give the same digest as the
    // zero that fills it.
    QVERIFY(BlockDigester(shortSeed, kSerial).digest(1, 0, kData) !=
            BlockDigester(shortSeed + "?", kSerial).digest(1, 0, kData));
}

// Runs without an application object, as the tests only compute and need no event loop.
QTEST_APPLESS_MAIN(TestBlockDigester)
#include "tst_blockdigester.moc"
