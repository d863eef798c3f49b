/*
 * Checks the conversions between what people read and what a card stores: packed hex digits, zero
 * padding, GBK text, timestamps and block checksums. A number is padded on the left, packed two
 * digits per byte, and shown again by unpacking it and removing the zeros; the steps are tested
 * singly and then as a chain. The helpers are lenient, so much of the data pins down what odd,
 * short or foreign input turns into. Time texts depend on the local zone, which is set once before
 * the tests run.
 */
#include "fieldcodecs.h"
#include "stationtime.h"

#include <QtTest>

#include <ctime>

class TestFieldCodecs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bytesToHexIsLowerCaseInByteOrder_data();
    void bytesToHexIsLowerCaseInByteOrder();
    void hexToBytesPacksPairs_data();
    void hexToBytesPacksPairs();
    void hexToBytesWritesOnlyWholePairs();
    void padZeros_data();
    void padZeros();
    void stripLeadingZeros_data();
    void stripLeadingZeros();
    void packedDigitsRoundTrip_data();
    void packedDigitsRoundTrip();
    void formatCardTimeInStationTime_data();
    void formatCardTimeInStationTime();
    void blockChecksumSumsFirstFifteenBytes_data();
    void blockChecksumSumsFirstFifteenBytes();
    void serialTextIsUpperCase();
    void gbkStopsAtFirstZeroByte();
};

// The station runs at UTC+8; local-time results are checked there.
void TestFieldCodecs::initTestCase()
{
    useStationTimeZone();
}

void TestFieldCodecs::bytesToHexIsLowerCaseInByteOrder_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");

    QTest::newRow("all bytes") << QByteArray::fromHex("00abcdef") << 4 << "00abcdef";
    // A count below the size reads a prefix: six of the eight bytes, leaving out 11 22.
    QTest::newRow("first n bytes") << QByteArray::fromHex("0138001380001122") << 6 << "013800138000";
    // A count beyond the array is limited to its size, so one byte gives two digits and not six.
    QTest::newRow("n beyond size") << QByteArray::fromHex("ff") << 3 << "ff";
    QTest::newRow("zero count") << QByteArray::fromHex("12") << 0 << "";
}

void TestFieldCodecs::bytesToHexIsLowerCaseInByteOrder()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, count);
    QFETCH(QString, text);

    QCOMPARE(bytesToHex(bytes, count), text);
}

void TestFieldCodecs::hexToBytesPacksPairs_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("phone") << "013800138000" << QByteArray::fromHex("013800138000");
    QTest::newRow("upper and lower case") << "ABcdEf09" << QByteArray::fromHex("abcdef09");
    // A "0x" prefix is not recognised. It is read as the pair 0 and 0, which puts a zero byte in
    // front and lengthens the result.
    QTest::newRow("x counts as 0") << "0x12" << QByteArray::fromHex("0012");
    // Bad characters are not reported. "G1" becomes 01 and "-z" becomes 00, so a caller that needs
    // real digits has to check the text beforehand.
    QTest::newRow("other characters count as 0") << "G1-z" << QByteArray::fromHex("0100");
    QTest::newRow("non-Latin character counts as 0") << QStringLiteral("卡5") << QByteArray::fromHex("05");
    QTest::newRow("odd length ignores the last character") << "123" << QByteArray::fromHex("12");
    QTest::newRow("empty") << "" << QByteArray();
}

void TestFieldCodecs::hexToBytesPacksPairs()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    QCOMPARE(hexToBytes(text).toHex(), bytes.toHex());
}

void TestFieldCodecs::hexToBytesWritesOnlyWholePairs()
{
    quint8 out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // The return value is the number of bytes written, here two for five characters. The AA
    // filling shows that the unpaired 5 does not touch the third byte.
    QCOMPARE(hexToBytes(QStringLiteral("12345"), out), 2);
    QCOMPARE(out[0], quint8(0x12));
    QCOMPARE(out[1], quint8(0x34));
    QCOMPARE(out[2], quint8(0xAA));
}

void TestFieldCodecs::padZeros_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("padded");

    QTest::newRow("phone") << "13800138000" << 12 << "013800138000";
    QTest::newRow("empty card number") << "" << 16 << "0000000000000000";
    QTest::newRow("exact width") << "123456789012" << 12 << "123456789012";
    // Text longer than the width comes back uncut and without a signal, so the length must be
    // checked elsewhere before it is packed into a fixed field.
    QTest::newRow("longer than width") << "1234567890123" << 12 << "1234567890123";
}

void TestFieldCodecs::padZeros()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QString, padded);

    // The leading :: is required: inside the class the plain name finds the test slot, which hides
    // the free function.
    QCOMPARE(::padZeros(text, width), padded);
}

void TestFieldCodecs::stripLeadingZeros_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stripped");

    QTest::newRow("leading zeros") << "000123"
                                   << "123";
    QTest::newRow("inner zeros stay") << "0100200"
                                      << "100200";
    // Nothing remains of a text of zeros, not even a single 0, so a number zero and an unset field
    // look the same when shown.
    QTest::newRow("zeros only") << "0000"
                                << "";
    QTest::newRow("no zeros") << "abc"
                              << "abc";
    QTest::newRow("empty") << ""
                           << "";
}

void TestFieldCodecs::stripLeadingZeros()
{
    QFETCH(QString, text);
    QFETCH(QString, stripped);

    QCOMPARE(::stripLeadingZeros(text), stripped);
}

// Display form of a packed field: stripLeadingZeros(bytesToHex(hexToBytes(padZeros(text)))).
void TestFieldCodecs::packedDigitsRoundTrip_data()
{
    QTest::addColumn<QString>("entered");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("phone") << "13800138000" << 12 << QByteArray::fromHex("013800138000") << "13800138000";
    // Packing keeps only the digit values, so upper case is lost, and the two zeros typed in front
    // cannot be told from padding. Width 16 fills the eight bytes of a card number.
    QTest::newRow("hex card number") << "00ABCDEF" << 16 << QByteArray::fromHex("0000000000abcdef")
                                     << "abcdef";
    QTest::newRow("leading zeros dropped")
        << "000123" << 16 << QByteArray::fromHex("0000000000000123") << "123";
    QTest::newRow("zero card number") << "0" << 16 << QByteArray(8, '\0') << "";
    QTest::newRow("no phone") << "" << 12 << QByteArray(6, '\0') << "";
}

void TestFieldCodecs::packedDigitsRoundTrip()
{
    QFETCH(QString, entered);
    QFETCH(int, width);
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);

    const QByteArray bytes = hexToBytes(::padZeros(entered, width));
    QCOMPARE(bytes.toHex(), stored.toHex());
    QCOMPARE(::stripLeadingZeros(bytesToHex(bytes, bytes.size())), shown);
}

void TestFieldCodecs::formatCardTimeInStationTime_data()
{
    QTest::addColumn<qint64>("unixTime");
    QTest::addColumn<QString>("text");

    // The time is 10:13:20 in UTC, so eight hours are added and the seconds dropped. Month and day
    // have no leading zero, while the hour does, as the next row shows.
    QTest::newRow("worked example") << qint64(1565000000) << "2019/8/5 18:13";
    QTest::newRow("epoch") << qint64(0) << "1970/1/1 08:00";
    QTest::newRow("two-digit parts") << qint64(1703517000) << "2023/12/25 23:10";
    // 0x9498D200 is 2493043200, beyond the signed 32-bit range. The column is qint64 for that
    // reason; as a 32-bit int the value would turn negative and give a date before 1970.
    QTest::newRow("fixed time constant") << qint64(0x9498D200) << "2049/1/1 00:00";
}

void TestFieldCodecs::formatCardTimeInStationTime()
{
    QFETCH(qint64, unixTime);
    QFETCH(QString, text);

    QCOMPARE(formatCardTime(unixTime), text);
}

void TestFieldCodecs::blockChecksumSumsFirstFifteenBytes_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("checksum");

    QTest::newRow("zero block") << QByteArray(16, '\0') << 0;
    QTest::newRow("byte 15 is not summed") << QByteArray::fromHex("0102030000000000000000000000007f") << 6;
    // 15 * 255 = 3825, which is 0xEF1, so F1 remains. Adding the sixteenth byte by mistake would
    // give F0.
    QTest::newRow("wraps modulo 256") << QByteArray(16, '\xFF') << ((15 * 0xFF) & 0xFF);
    // Fewer than 15 bytes are accepted and summed as they are: 80 + 80 = 0x100, leaving 0.
    QTest::newRow("short block") << QByteArray::fromHex("8080") << 0;
}

void TestFieldCodecs::blockChecksumSumsFirstFifteenBytes()
{
    QFETCH(QByteArray, block);
    QFETCH(int, checksum);

    QCOMPARE(int(blockChecksum(block)), checksum);
    // The pointer overload is not told a length, so it may only be given full blocks; the two-byte
    // row would make it read past the end.
    if (block.size() == 16)
        QCOMPARE(int(blockChecksum(reinterpret_cast<const quint8 *>(block.constData()))), checksum);
}

void TestFieldCodecs::serialTextIsUpperCase()
{
    // Serials are shown in upper case, unlike the lower-case result of bytesToHex(), so the two
    // are not interchangeable when texts are compared.
    QCOMPARE(cardSerialText(QByteArray::fromHex("0aBCde12")), QStringLiteral("0ABCDE12"));
}

void TestFieldCodecs::gbkStopsAtFirstZeroByte()
{
    const QString name = QStringLiteral("张三");
    const QByteArray bytes = toGbk(name);
    QCOMPARE(bytes.size(), 4);
    // Appending '\0' as a char adds a real zero byte, whereas a literal starting with a zero would
    // add nothing. Text after the zero must be ignored, as in a name field that is filled up with
    // zeros.
    QCOMPARE(fromGbk(bytes + '\0' + "tail"), name);
}

QTEST_GUILESS_MAIN(TestFieldCodecs)
#include "tst_fieldcodecs.moc"
