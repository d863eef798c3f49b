/*
 * Checks how StationSettings::read turns an INI file, or the lack of one, into a 16-byte seed key,
 * an 11-byte operator id field and four sector numbers. Qt Test runs init() before each test
 * function and each data row; it moves the process into a new temporary directory, so the relative
 * name userconfig.ini means either the file that row has just written or no file. The data-driven
 * tests fetch the columns filled by their _data counterparts. They compare bytes as hex, so that a
 * difference in zero bytes can be read in a failure message.
 */
#include "stationsettings.h"

#include "installationfixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Fourteen bytes, shorter than the key field, so falling back to it also shows the padding: the
// text is followed by two zero bytes.
const QByteArray kDefaultSeed("seed-for-tests");

// Pads but does not cut, so the bytes given must not be longer than size.
QByteArray zeroPadded(const QByteArray &bytes, int size)
{
    return bytes + QByteArray(size - bytes.size(), '\0');
}

} // namespace

class TestStationSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void missingFileGivesDefaults();
    void read_data();
    void read();
    void defaultSeedKeyIsCutOrPadded_data();
    void defaultSeedKeyIsCutOrPadded();
    void variantValueGivesDefaults();

private:
    // A member, because the directory must outlive init(). Resetting it destroys the previous
    // QTemporaryDir, which removes that directory with the file the last row wrote.
    QScopedPointer<QTemporaryDir> dir;
};

void TestStationSettings::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
}

void TestStationSettings::missingFileGivesDefaults()
{
    const StationSettings s = StationSettings::read(QStringLiteral("userconfig.ini"), kDefaultSeed);
    QCOMPARE(s.seedKey, zeroPadded(kDefaultSeed, 16));
    QCOMPARE(s.operatorId, QByteArray(11, '\0'));
    // The raw field is eleven zero bytes, yet its text form is empty: the padding does not count
    // as text.
    QCOMPARE(s.operatorIdText(), QByteArray());
    QCOMPARE(s.baseSector, 6);
    QCOMPARE(s.passwordSector, 6);
    QCOMPARE(s.holderSector, 7);
    QCOMPARE(s.purseSector, 8);
}

// A row that sets one key expects the defaults in the other columns, which shows that the keys are
// read independently.
void TestStationSettings::read_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("seedKey");
    QTest::addColumn<QByteArray>("operatorId");
    QTest::addColumn<int>("baseSector");

    const QByteArray defaultSeed = zeroPadded(kDefaultSeed, 16);
    const QByteArray noOperator(11, '\0');

    QTest::newRow("only base_sector 9")
        << QByteArray("[General]\nbase_sector=9\n") << defaultSeed << noOperator << 9;
    // The explicit length 16 takes in the zero written at the end of the literal; without it the
    // QByteArray would stop after 15 bytes.
    QTest::newRow("15-byte key gets one zero byte") << QByteArray("[General]\noperator_key=ABCDEFGHIJKLMNO\n")
                                                    << QByteArray("ABCDEFGHIJKLMNO\0", 16) << noOperator << 6;
    QTest::newRow("16-byte key fills the field") << QByteArray("[General]\noperator_key=ABCDEFGHIJKLMNOP\n")
                                                 << QByteArray("ABCDEFGHIJKLMNOP") << noOperator << 6;
    QTest::newRow("17-byte key keeps 16") << QByteArray("[General]\noperator_key=ABCDEFGHIJKLMNOPQ\n")
                                          << QByteArray("ABCDEFGHIJKLMNOP") << noOperator << 6;
    QTest::newRow("20-byte key keeps 16") << QByteArray("[General]\noperator_key=ABCDEFGHIJKLMNOPQRST\n")
                                          << QByteArray("ABCDEFGHIJKLMNOP") << noOperator << 6;
    // An empty key is not a missing one: it gives zeros, where a file without the key gives the
    // default seed.
    QTest::newRow("present but empty key is sixteen zeros")
        << QByteArray("[General]\noperator_key=\n") << QByteArray(16, '\0') << noOperator << 6;
    // Qt's INI format takes an unquoted comma as a list separator, so the value has to be put
    // together again: five bytes of text, then eleven zeros.
    QTest::newRow("comma in an unquoted key is kept")
        << QByteArray("[General]\noperator_key=ab,cd\n") << zeroPadded("ab,cd", 16) << noOperator << 6;
    // Two characters of three bytes each, so six bytes of key and ten zeros.
    QTest::newRow("key is read as UTF-8") << QByteArray("[General]\noperator_key=\xe5\xaf\x86\xe9\x92\xa5\n")
                                          << zeroPadded("\xe5\xaf\x86\xe9\x92\xa5", 16) << noOperator << 6;
    QTest::newRow("12-char operator id keeps 10") << QByteArray("[General]\noperator_id=123456789012\n")
                                                  << defaultSeed << zeroPadded("1234567890", 11) << 6;
    QTest::newRow("short operator id")
        << QByteArray("[General]\noperator_id=0571\n") << defaultSeed << zeroPadded("0571", 11) << 6;
    // Four characters of three bytes make 12. The cut goes by bytes, not characters, so three
    // whole characters and the first byte of the fourth remain.
    QTest::newRow("operator id cut after 10 UTF-8 bytes")
        << QByteArray("[General]\noperator_id=\xe8\xbf\x90\xe8\x90\xa5\xe5\x95\x86\xe4\xb8\x80\n")
        << defaultSeed << zeroPadded("\xe8\xbf\x90\xe8\x90\xa5\xe5\x95\x86\xe4", 11) << 6;
    // Text that is no number does not bring back the default 6. The sectors counted from it then
    // become 0, 1 and 2.
    QTest::newRow("non-numeric base sector gives 0")
        << QByteArray("[General]\nbase_sector=six\n") << defaultSeed << noOperator << 0;
    QTest::newRow("empty base sector gives 0")
        << QByteArray("[General]\nbase_sector=\n") << defaultSeed << noOperator << 0;
    QTest::newRow("all three keys")
        << QByteArray("[General]\noperator_key=0123456789abcdef\noperator_id=OP01\nbase_sector=3\n")
        << QByteArray("0123456789abcdef") << zeroPadded("OP01", 11) << 3;
    QTest::newRow("login digests do not matter")
        << QByteArray("[General]\nadmin_key=0123456789abcdef0123456789abcdef\n") << defaultSeed << noOperator
        << 6;
}

void TestStationSettings::read()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, seedKey);
    QFETCH(QByteArray, operatorId);
    QFETCH(int, baseSector);

    QVERIFY(writeFile(QStringLiteral("userconfig.ini"), ini));
    // Has to be registered before the read that logs the warning. Qt Test also fails the row if
    // the announced message never comes.
    if (ini.contains("operator_key=ab,cd"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("operator_key .*comma")));
    const StationSettings s = StationSettings::read(QStringLiteral("userconfig.ini"), kDefaultSeed);

    QCOMPARE(s.seedKey.toHex(), seedKey.toHex());
    QCOMPARE(s.operatorId.toHex(), operatorId.toHex());
    QCOMPARE(s.operatorId.size(), 11);
    // Even an id that uses all ten bytes is followed by a zero.
    QCOMPARE(s.operatorId.at(10), '\0');
    QCOMPARE(s.baseSector, baseSector);
    // The other sectors follow the base: base_sector=9 gives password sector 9, holder sector 10
    // and purse sector 11.
    QCOMPARE(s.passwordSector, baseSector);
    QCOMPARE(s.holderSector, baseSector + 1);
    QCOMPARE(s.purseSector, baseSector + 2);
}

void TestStationSettings::defaultSeedKeyIsCutOrPadded_data()
{
    QTest::addColumn<QByteArray>("defaultSeed");
    QTest::addColumn<QByteArray>("seedKey");

    QTest::newRow("15 bytes") << QByteArray("fifteen-bytes!!") << QByteArray("fifteen-bytes!!\0", 16);
    QTest::newRow("16 bytes") << QByteArray("sixteen-bytes!!!") << QByteArray("sixteen-bytes!!!");
    QTest::newRow("17 bytes") << QByteArray("seventeen-bytes!!") << QByteArray("seventeen-bytes!");
    QTest::newRow("none") << QByteArray() << QByteArray(16, '\0');
}

void TestStationSettings::defaultSeedKeyIsCutOrPadded()
{
    // No file is written here, so read() finds an empty directory and has to use the seed passed
    // in, cut or filled like a key from the file.
    QFETCH(QByteArray, defaultSeed);
    QFETCH(QByteArray, seedKey);
    QCOMPARE(StationSettings::read(QStringLiteral("userconfig.ini"), defaultSeed).seedKey.toHex(),
             seedKey.toHex());
}

// Some encoded @Variant values crash Qt's INI reader; such a file reads as missing.
void TestStationSettings::variantValueGivesDefaults()
{
    // The other two values are valid and differ from the defaults, so getting sector 6 and no
    // operator shows that the whole file is dropped, not just the bad key. The doubled backslashes
    // reach the file as single ones.
    QVERIFY(writeFile(QStringLiteral("userconfig.ini"),
                      QByteArray("[General]\nbase_sector=9\noperator_id=OP01\n"
                                 "operator_key=@Variant(\\0\\0\\0\\t(a0))\n")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("userconfig.ini holds an @Variant")));
    const StationSettings s = StationSettings::read(QStringLiteral("userconfig.ini"), kDefaultSeed);
    QCOMPARE(s.seedKey, zeroPadded(kDefaultSeed, 16));
    QVERIFY(!s.operatorKeyPresent);
    QCOMPARE(s.operatorIdText(), QByteArray());
    QCOMPARE(s.baseSector, 6);
}

QTEST_GUILESS_MAIN(TestStationSettings)
#include "tst_stationsettings.moc"
