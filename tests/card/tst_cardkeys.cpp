/*
 * Checks how a card's six-byte key is derived from a seed and the card's serial, and how such a
 * key is placed in a 16-byte sector trailer. The AES block function is first held against known
 * answers; the derivation is then compared with a direct call to it, so an error in either step
 * can be located. Further tests vary the seed and serial to show which input bytes count, and the
 * last ones check the trailer as key, access bytes and key again.
 */
#include "cardkeys.h"

#include <QtTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A made-up seed key of 16 bytes; never one an installation uses.
QByteArray testSeed()
{
    // Exactly 16 characters, so the seed serves as the AES key without being cut or filled up.
    return QByteArrayLiteral("TestSeed-0123456");
}

} // namespace

class TestCardKeys : public QObject
{
    Q_OBJECT

private slots:
    void aesMatchesPublishedVectors_data();
    void aesMatchesPublishedVectors();
    void keyIsFirstSixCipherBytesOfSerialBlock();
    void keyIsDeterministic();
    void anySerialByteChangesKey_data();
    void anySerialByteChangesKey();
    void serialOrderMatters();
    void seedKeyMaterial_data();
    void seedKeyMaterial();
    void differentSeedsGiveDifferentKeys();
    void transportTrailerBytes();
    void derivedTrailerCarriesKeyAsKeyAAndKeyB();
};

void TestCardKeys::aesMatchesPublishedVectors_data()
{
    // Known answers are needed because the derivation test uses aes128EncryptBlock() as its own
    // reference; a cipher wrong in both places would otherwise go unnoticed.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");

    QTest::newRow("FIPS-197 C.1") << hex("000102030405060708090a0b0c0d0e0f")
                                  << hex("00112233445566778899aabbccddeeff")
                                  << hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("SP 800-38A ECB block 1")
        << hex("2b7e151628aed2a6abf7158809cf4f3c") << hex("6bc1bee22e409f96e93d7e117393172a")
        << hex("3ad77bb40d7a3660a89ecaf32466ef97");
}

void TestCardKeys::aesMatchesPublishedVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);

    QByteArray out;
    QVERIFY(aes128EncryptBlock(key, plain, &out));
    QCOMPARE(out.toHex(), cipher.toHex());
}

// Ties the derivation to the proven AES path: serial first, then twelve zero bytes.
void TestCardKeys::keyIsFirstSixCipherBytesOfSerialBlock()
{
    const QByteArray serial = hex("a1b2c3d4");
    QByteArray cipher;
    // Four serial bytes and twelve zeros make up one 16-byte block. The serial has four different
    // bytes, so a reversed or shifted copy would give another result.
    QVERIFY(aes128EncryptBlock(testSeed(), serial + QByteArray(12, '\0'), &cipher));

    const QByteArray key = deriveCardKey(testSeed(), serial);
    QCOMPARE(key.size(), kCardKeySize);
    // Only the first 6 of the 16 cipher bytes are kept; the other ten play no part in the key.
    QCOMPARE(key.toHex(), cipher.left(6).toHex());
}

void TestCardKeys::keyIsDeterministic()
{
    const QByteArray serial = hex("0badf00d");
    // Cards must be readable again later, so the key may depend on nothing but seed and serial,
    // such as a random value or state left by an earlier call.
    QCOMPARE(deriveCardKey(testSeed(), serial), deriveCardKey(testSeed(), serial));
}

void TestCardKeys::anySerialByteChangesKey_data()
{
    QTest::addColumn<int>("position");
    // The index is applied to a four-byte serial in the test, so kCardSerialSize must not exceed
    // four.
    for (int i = 0; i < kCardSerialSize; ++i)
        QTest::addRow("byte %d", i) << i;
}

void TestCardKeys::anySerialByteChangesKey()
{
    QFETCH(int, position);
    const QByteArray serial = hex("12345678");
    QByteArray changed = serial;
    // Flips the lowest bit of one byte, for example 12 to 13 at position 0. The inputs are fixed,
    // so although keys are cut to six bytes, the outcome is the same on each run.
    changed[position] = char(changed.at(position) ^ 0x01);

    QVERIFY(deriveCardKey(testSeed(), serial) != deriveCardKey(testSeed(), changed));
}

void TestCardKeys::serialOrderMatters()
{
    const QByteArray serial = hex("12345678");
    QByteArray reversed = serial;
    // 12345678 becomes 78563412. A derivation that merely added up the serial bytes would pass the
    // single-byte test but fail here.
    std::reverse(reversed.begin(), reversed.end());

    QVERIFY(deriveCardKey(testSeed(), serial) != deriveCardKey(testSeed(), reversed));
}

void TestCardKeys::seedKeyMaterial_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("sameKeyAs");

    QTest::newRow("17 bytes use the first 16")
        << QByteArrayLiteral("SeventeenBytes-XY") << QByteArrayLiteral("SeventeenBytes-X");
    // The length is passed explicitly because the constructor would otherwise stop at the zero
    // byte and yield the same 15-byte seed again.
    QTest::newRow("15 bytes are followed by a zero byte")
        << QByteArrayLiteral("FifteenBytes-15") << QByteArray("FifteenBytes-15\0", 16);
    QTest::newRow("empty seed is sixteen zero bytes") << QByteArray() << QByteArray(16, '\0');
}

void TestCardKeys::seedKeyMaterial()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, sameKeyAs);
    const QByteArray serial = hex("cafe0001");

    QCOMPARE(deriveCardKey(seed, serial).toHex(), deriveCardKey(sameKeyAs, serial).toHex());
}

void TestCardKeys::differentSeedsGiveDifferentKeys()
{
    const QByteArray serial = hex("cafe0001");
    const QByteArray fifteen = QByteArrayLiteral("FifteenBytes-15");

    // The 15-byte seed is filled with a zero, so the two keys differ only in their sixteenth byte.
    // This complements seedKeyMaterial(), whose equality checks a derivation ignoring the seed
    // would also pass.
    QVERIFY(deriveCardKey(fifteen, serial) != deriveCardKey(fifteen + 'Z', serial));
}

void TestCardKeys::transportTrailerBytes()
{
    QCOMPARE(transportKey().toHex(), QByteArray("ffffffffffff"));
    QCOMPARE(transportAccess().toHex(), QByteArray("ff078069"));
    // Six key bytes, four access bytes and six key bytes make 16. The expected text is spelled out
    // in full, so a change in one of the helpers cannot hide in the comparison.
    QCOMPARE(buildTrailer(transportKey()).toHex(), QByteArray("ffffffffffffff078069ffffffffffff"));
}

void TestCardKeys::derivedTrailerCarriesKeyAsKeyAAndKeyB()
{
    const QByteArray key = deriveCardKey(testSeed(), hex("01020304"));
    const QByteArray trailer = buildTrailer(key);

    QCOMPARE(trailer.size(), kTrailerSize);
    // The transport key consists of equal bytes and cannot show a shifted or reversed copy. A
    // derived key does, and it must appear unchanged at both ends, at offsets 0 and 10.
    QCOMPARE(trailer.left(6), key);
    QCOMPARE(trailer.mid(6, 4), transportAccess());
    QCOMPARE(trailer.mid(10, 6), key);
}

QTEST_GUILESS_MAIN(TestCardKeys)
#include "tst_cardkeys.moc"
