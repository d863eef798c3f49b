// PcscReader where no PC/SC service is needed: the APDUs it sends, the replies it makes of their
// responses, which results end its session, and how it behaves while pcscd is not running.

#include "frame.h"
#include "pcscapdu.h"
#include "pcscdialect.h"
#include "pcscreader.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <winscard.h>

namespace {

const quint8 kKey[6] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
// Marks the rows where sessionError() must return an empty optional, in a column that otherwise
// holds ReaderError values.
constexpr int kNoError = -1;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The pointer leads into the array's own buffer, so it is valid only while the array lives
// unchanged.
const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

// Takes as many bytes as dataLen says, so comparing the result checks the length and the content
// at once.
QByteArray dataOf(const M1CardResponse &response)
{
    return QByteArray(reinterpret_cast<const char *>(response.data), response.dataLen);
}

} // namespace

// Most of the tests call conversion and lookup functions with tables of values and need no reader
// object. The last three create a PcscReader and rely on the socket name set in initTestCase().
class TestPcscOffline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void apduBytes_data();
    void apduBytes();
    void absoluteBlocks_data();
    void absoluteBlocks();
    void replies_data();
    void replies();
    void longUids_data();
    void longUids();
    void cardKindFromAtr_data();
    void cardKindFromAtr();
    void dialectFromReaderName_data();
    void dialectFromReaderName();
    void contactAndSamSlotsHidden_data();
    void contactAndSamSlotsHidden();
    void dialectRememberedPerReader();
    void sessionErrors_data();
    void sessionErrors();

    void withoutServiceNothingOpens();
    void requestsWhileClosedAnswerNothing();
    void stopWorkerEndsIdleThread_data();
    void stopWorkerEndsIdleThread();

private:
    // Holds the path of the socket that does not exist and the settings file of the dialect test.
    // The directory is removed together with the test object.
    QTemporaryDir m_dir;
};

// Qt Test runs this before the other test functions, so the variable is in place before the first
// PC/SC call. If a check fails here, those functions are not run, and none of them can reach a
// real pcscd by accident.
void TestPcscOffline::initTestCase()
{
    // The client library asks this socket for the service, as if pcscd were not running.
    QVERIFY(m_dir.isValid());
    qputenv("PCSCLITE_CSOCK_NAME", QFile::encodeName(m_dir.filePath(QStringLiteral("no-pcscd.comm"))));
}

void TestPcscOffline::apduBytes_data()
{
    QTest::addColumn<QByteArray>("apdu");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray data = hex("000102030405060708090a0b0c0d0e0f");
    // The last 00 is the expected length and leaves the size of the answer open, so UIDs of 7 and
    // 10 bytes come back whole as well.
    QTest::newRow("get UID") << getUidApdu() << hex("FFCA000000");
    QTest::newRow("load key") << loadKeyApdu(kKey) << hex("FF82000006 a0a1a2a3a4a5");
    // Block 24 is 0x18, block 0 of sector 6. In the five data bytes 01 00 18 60 00, the 60 selects
    // key A and the last byte is the number of the key slot, 00 when the caller gives none.
    QTest::newRow("authenticate block 24 with key A")
        << authenticateKeyAApdu(24) << hex("FF86000005 0100186000");
    // Block 26 is 0x1A, and 0x10 asks for the 16 bytes of one block.
    QTest::newRow("read block 26") << readBinaryApdu(26) << hex("FFB0001A10");
    QTest::newRow("update block 63") << updateBinaryApdu(63, bytes(data)) << hex("FFD6003F10") + data;
    // The longer form takes P1 and P2 before the key. The short form above is the same command
    // with both set to 00. Dialects differ in these bytes, so the two are checked separately.
    QTest::newRow("load key, key type in P2")
        << loadKeyApdu(0x00, 0x60, kKey) << hex("FF82006006 a0a1a2a3a4a5");
    QTest::newRow("load key, EEPROM flag in P1")
        << loadKeyApdu(0x20, 0x00, kKey) << hex("FF82200006 a0a1a2a3a4a5");
    // The slot number must reach the last data byte, 20 here, because authentication has to name
    // the slot into which the key was loaded.
    QTest::newRow("authenticate block 24 with key number 20")
        << authenticateKeyAApdu(24, 0x20) << hex("FF86000005 0100186020");
    // The two field commands belong together and in this order: the first starts a transparent
    // session (81) and switches the field off (83), the second switches it on (84) and ends that
    // session (82).
    QTest::newRow("field off: transparent session, RF off") << fieldOffApdu() << hex("FFC2000004 81008300");
    QTest::newRow("field on: RF on, end of the session") << fieldOnApdu() << hex("FFC2000004 84008200");
}

void TestPcscOffline::apduBytes()
{
    QFETCH(QByteArray, apdu);
    QFETCH(QByteArray, expected);
    QCOMPARE(apdu.toHex(' '), expected.toHex(' '));
}

// The absolute number is sector * 4 + block, for example 6 * 4 + 2 = 26. It has to fit the one
// byte that the APDUs have for it: 63 * 4 + 3 = 255 is the last that does, and 64 * 4 = 256 is
// refused.
void TestPcscOffline::absoluteBlocks_data()
{
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("number"); // -1: none

    QTest::newRow("manufacturer block") << 0 << 0 << 0;
    QTest::newRow("data block") << 6 << 2 << 26;
    QTest::newRow("last trailer of a 1K card") << 15 << 3 << 63;
    QTest::newRow("last block one byte numbers") << 63 << 3 << 255;
    QTest::newRow("past one byte") << 64 << 0 << -1;
    // Without this limit, 6 * 4 + 4 = 28 would quietly address block 0 of sector 7.
    QTest::newRow("block past the trailer") << 6 << 4 << -1;
}

void TestPcscOffline::absoluteBlocks()
{
    QFETCH(int, sector);
    QFETCH(int, block);
    QFETCH(int, number);
    quint8 found = 0;
    QCOMPARE(absoluteBlock(quint8(sector), quint8(block), &found), number >= 0);
    // After a refusal the output value is not looked at; callers have to go by the return value.
    if (number >= 0)
        QCOMPARE(int(found), number);
}

// A response is data followed by a two-byte status word. These rows fix which combinations of
// length and status word become a good reply, and what data remains in a refused one.
void TestPcscOffline::replies_data()
{
    QTest::addColumn<bool>("isRead"); // else a serial number
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("data");

    const QByteArray block = hex("101112131415161718191a1b1c1d1e1f");
    // As decodeFrame() has it: a serial reply always carries 4 bytes, zeros when refused.
    QTest::newRow("serial") << false << hex("A1B2C3D49000") << true << hex("A1B2C3D4");
    QTest::newRow("serial refused") << false << hex("6300") << false << QByteArray(4, '\0');
    // The status word is 9000, yet the reply is a refusal: the record has room for a 4-byte
    // serial, and a longer UID must not be cut down to one.
    QTest::newRow("serial of a 7-byte UID")
        << false << hex("04112233445566 9000") << false << QByteArray(4, '\0');
    QTest::newRow("serial, no response") << false << QByteArray() << false << QByteArray(4, '\0');
    QTest::newRow("block") << true << block + hex("9000") << true << block;
    // Three data bytes with 9000 keep status OK and a dataLen of 3, so whoever uses a block reply
    // has to check its length too.
    QTest::newRow("short block passes for the card flow to refuse")
        << true << hex("1011129000") << true << hex("101112");
    // 17 data bytes are one more than the record's 16, so the reply is refused with no data and
    // not cut to size.
    QTest::newRow("more than a block") << true << block + hex("20 9000") << false << QByteArray();
    QTest::newRow("block refused") << true << hex("6982") << false << QByteArray();
    // All 16 bytes are there, but a status word other than 9000 makes the reply a refusal and its
    // data is dropped.
    QTest::newRow("block with a warning") << true << block + hex("6282") << false << QByteArray();
    // A single byte cannot hold a status word. The length has to be checked before the last two
    // bytes are read.
    QTest::newRow("block, half a status word") << true << hex("90") << false << QByteArray();
}

void TestPcscOffline::replies()
{
    QFETCH(bool, isRead);
    QFETCH(QByteArray, response);
    QFETCH(bool, ok);
    QFETCH(QByteArray, data);

    // A PC/SC response names neither its command nor its block, so readBlockReply() gets sector
    // and block from the caller. They have to appear in refused replies too, as the comparisons
    // below run for every row.
    const M1CardResponse reply = isRead ? readBlockReply(6, 2, response) : serialReply(response);
    QCOMPARE(reply.cmd, quint8(isRead ? CmdReadSector : CmdReadSerialId));
    QCOMPARE(reply.status, ok ? kStatusOk : kStatusFail);
    QCOMPARE(dataOf(reply).toHex(), data.toHex());
    QCOMPARE(reply.sector, quint8(isRead ? 6 : 0));
    QCOMPARE(reply.block, quint8(isRead ? 2 : 0));
}

// serialReply() refuses a long UID just as it refuses a missing card. isLongUid() looks at the
// same response and tells the two apart.
void TestPcscOffline::longUids_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("isLong");

    QTest::newRow("4 bytes") << hex("A1B2C3D4 9000") << false;
    QTest::newRow("7 bytes") << hex("04112233445566 9000") << true;
    QTest::newRow("10 bytes") << hex("04112233445566778899 9000") << true;
    // The length alone does not decide: data that comes with a status word other than 9000 is not
    // a UID.
    QTest::newRow("7 bytes refused") << hex("04112233445566 6300") << false;
    QTest::newRow("no card") << hex("6300") << false;
}

void TestPcscOffline::longUids()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, isLong);
    QCOMPARE(isLongUid(response), isLong);
}

void TestPcscOffline::cardKindFromAtr_data()
{
    QTest::addColumn<QByteArray>("atr");
    QTest::addColumn<bool>("classic1k");

    // PC/SC part 3's storage-card ATR: 3B 8F 80 01, then 80 4F 0C, the RID, the standard, the card
    // name, four bytes 00, and the check byte.
    const auto storage = [](const char *standardAndName) {
        // Standard and card name fill three bytes. Of the five zeros the last stands in the place
        // of the check byte, where the literal ATR above the other rows has 6A, so these rows also
        // show that its value is not tested.
        return hex("3B8F8001804F0CA000000306") + hex(standardAndName) + hex("0000000000");
    };
    QTest::newRow("Classic 1K") << hex("3B8F8001804F0CA000000306030001000000006A") << true;
    QTest::newRow("Classic 1K, any check byte") << storage("030001") << true;
    // T0 is 9F instead of 8F: its high half now announces TA1 as well as TD1. The historical bytes
    // start one place later, so they have to be found by following the interface bytes, not at a
    // fixed offset.
    QTest::newRow("Classic 1K with TA1 before TD1")
        << hex("3B9F968001804F0CA000000306030001000000006A") << true;
    QTest::newRow("Classic 4K") << storage("030002") << false;
    QTest::newRow("Ultralight or NTAG") << storage("030003") << false;
    QTest::newRow("Classic Mini") << storage("030026") << false;
    QTest::newRow("MIFARE Plus SL1 2K") << storage("030036") << false;
    // The name 00 01 means Classic 1K only together with standard 03, so both have to be compared.
    QTest::newRow("card name 00 01 of another standard") << storage("010001") << false;
    QTest::newRow("DESFire EV1 (ISO 14443-4)") << hex("3B8180018080") << false;
    QTest::newRow("another RID") << hex("3B8F8001804F0CA000000307030001000000006A") << false;
    // The low half of T0 gives the number of historical bytes, here E for 14. The storage-card
    // form has 15: 80 4F 0C and the 12 bytes that 0C counts.
    QTest::newRow("one historical byte fewer") << hex("3B8E8001804F0CA0000003060300010000006A") << false;
    // T0 promises 15 historical bytes and only 9 follow. This and the rows below it make sure that
    // a short ATR gives false and is not read past its end.
    QTest::newRow("historical bytes cut short") << hex("3B8F8001804F0CA00000030603") << false;
    QTest::newRow("TD1 promised, none there") << hex("3B8F") << false;
    QTest::newRow("TS alone") << hex("3B") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestPcscOffline::cardKindFromAtr()
{
    QFETCH(QByteArray, atr);
    QFETCH(bool, classic1k);
    QCOMPARE(isMifareClassic1kAtr(atr), classic1k);
}

// A name can have three outcomes: a known family with its dialect, a known family whose dialect
// must be probed, and a name outside the table. The last two both have an empty dialect and differ
// in the known column alone.
void TestPcscOffline::dialectFromReaderName_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("dialect"); // empty: found on the first card
    QTest::addColumn<bool>("known");      // the table names the family, with a dialect or to probe

    // Names as pcsc-lite shows them: the driver's name for the USB device, the interface's own name
    // in brackets, the serial in parentheses, then reader and slot numbers; acsccid and older
    // pcsc-lite leave the brackets out.
    const struct
    {
        // Title of the row in the test output.
        const char *row;
        const char *name;
        const char *dialect;
        bool known;
    } rows[] = {
        {"ACR122U", "ACS ACR122U PICC Interface 00 00", "acs-pn532", true},
        {"ACR122U, interface", "ACS ACR122U PICC Interface [ACR122U PICC Interface] 00 00", "acs-pn532",
         true},
        {"ACR1251 libccid", "ACS ACR1251 Dual Reader [ACR1251 Dual Reader PICC] 00 00", "acs-pn532", true},
        {"ACR1252U acsccid", "ACS ACR1252 1S CL Reader PICC 00 00", "acs-pn532", true},
        {"ACR1252U libccid", "ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 00 00", "acs-pn532", true},
        {"ACR1252IMP", "ACS ACR1252IMP Reader [ACR1252IMP Reader PICC] 00 00", "acs-pn532", true},
        {"ACR1255U-J1", "ACS ACR1255U-J1 [ACR1255U-J1 PICC Interface] 00 00", "acs-pn532", true},
        {"ACR1255U acsccid", "ACS ACR1255U-J1 PICC Reader 00 00", "acs-pn532", true},
        {"ACR1281U libccid", "ACS ACR1281U [ACR1281U PICC Interface] 00 01", "acs-acr128", true},
        {"ACR1281U acsccid", "ACS ACR1281 1S Dual Reader PICC 00 01", "acs-acr128", true},
        {"ACR128U lower case", "acs acr128u picc 0", "acs-acr128", true},
        {"ACR1552U", "ACS ACR1552 CL Reader PICC 00 00", "", true},
        {"ACR1552U 1S", "ACS ACR1552 1S CL Reader [ACR1552 1S CL Reader PICC] 00 00", "", true},
        {"ACR1222L is not the ACR122U", "ACS ACR1222 1SAM PICC Reader 00 00", "", false},
        {"SCL3711 through ifdnfc", "SCM Microsystems Inc. SCL3711 reader & NFC device 00 00", "identiv",
         true},
        {"SCL011", "SCM Microsystems Inc. SCL011 Contactless Reader [SCL011 Contactless Reader] 00 00",
         "identiv", true},
        {"SCL01x",
         "SCM Microsystems Inc. SCL01x Contactless Reader [Vendor Interface] (21161044201418) 00 00",
         "identiv", true},
        {"SCL010", "SCM Microsystems Inc. SCL010 Contactless Reader 00 00", "identiv", true},
        {"uTrust 3700 F", "Identiv uTrust 3700 F CL Reader [uTrust 3700 F CL Reader] (55041537100315) 00 00",
         "identiv", true},
        {"uTrust 3720 F", "Identiv uTrust 3720 Contactless Reader (55042005200146) 00 00", "identiv", true},
        {"uTrust 4701 F",
         "Identiv Identiv uTrust 4701 F Dual Interface Reader [uTrust 4701 F CL Reader] 01 00", "identiv",
         true},
        {"uTrust 4711 F", "Identiv Identiv uTrust 4711 F CL + SAM Reader [uTrust 4711 F CL Reader] 00 00",
         "identiv", true},
        {"uTrust 5501 F", "Identiv uTrust 5501 F Contactless Reader 00 00", "identiv", true},
        {"CLOUD 4700 F",
         "Identive CLOUD 4700 F Dual Interface Reader [CLOUD 4700 F Contactless Reader] 01 00", "identiv",
         true},
        {"CLOUD 4710 F", "Identive CLOUD 4710 F Contactless + SAM Reader 00 00", "identiv", true},
        {"uTrust 2700 R, contact only", "Identiv uTrust 2700 R Smart Card Reader [CCID Interface] 00 00", "",
         false},
        {"OMNIKEY 5422CL", "HID Global OMNIKEY 5422 Smartcard Reader [OMNIKEY 5422CL Smartcard Reader] 01 00",
         "omnikey", true},
        {"OMNIKEY 5422CL acsccid-style", "HID Global OMNIKEY 5422CL Smartcard Reader 01 00", "omnikey", true},
        {"OMNIKEY 5x21", "OMNIKEY CardMan 5x21-CL 0", "omnikey", true},
        {"OMNIKEY 5025-CL", "HID OMNIKEY 5025-CL [OMNIKEY 5025-CL] 00 00", "omnikey", true},
        {"Feitian", "Feitian 502-CL [R502 Contactless Reader] 00 00", "", true},
        {"Feitian upper case", "FEITIAN bR500 [bR500 Contactless Reader] 00 00", "", true},
        {"Elatec TWN4", "Elatec TWN4 SmartCard NFC [TWN4 CCID] 00 00", "", true},
        {"unknown maker", "Station Simulated Reader 00 00", "", false},
        {"empty", "", "", false},
    };
    // The makers' names alone decide nothing: the contact-only uTrust 2700 R stays unknown among
    // other Identiv readers. Nor does a shared beginning, since ACR1222 also starts with ACR122.
    // Matching ignores case, as the lower-case ACR128U row shows.
    for (const auto &row : rows)
        QTest::newRow(row.row) << QString::fromUtf8(row.name) << QString::fromLatin1(row.dialect)
                               << row.known;
}

void TestPcscOffline::dialectFromReaderName()
{
    QFETCH(QString, reader);
    QFETCH(QString, dialect);
    QFETCH(bool, known);
    const PcscDialect *found = PcscDialects::forReader(reader);
    // forReader() returns a null pointer for readers to probe and for unknown ones. The QString()
    // used then compares equal to the empty string of those rows.
    QCOMPARE(found ? QString::fromLatin1(found->id) : QString(), dialect);
    QCOMPARE(PcscDialects::isKnownReader(reader), known);
    // Only the settings may name a slot in EEPROM.
    if (found)
        QVERIFY(found->isVolatile);
}

// The filter must hide slots that cannot hold a contactless card and keep everything it is unsure
// about, since a reader hidden by mistake could not be chosen. The order of the list is kept.
void TestPcscOffline::contactAndSamSlotsHidden_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("shown");

    const QString acrPicc = QStringLiteral("ACS ACR1252 1S CL Reader PICC 00 00");
    const QString acrSam = QStringLiteral("ACS ACR1252 1S CL Reader SAM 00 01");
    const QString dualIcc = QStringLiteral("ACS ACR1281 1S Dual Reader ICC 00 00");
    const QString dualPicc = QStringLiteral("ACS ACR1281 1S Dual Reader PICC 00 01");
    const QString dualSam = QStringLiteral("ACS ACR1281 1S Dual Reader SAM 00 02");
    const QString omniContact = QStringLiteral("HID Global OMNIKEY 5422 Smartcard Reader 00 00");
    const QString omniCl = QStringLiteral("HID Global OMNIKEY 5422CL Smartcard Reader 01 00");
    const QString cardmanContact = QStringLiteral("OMNIKEY CardMan 5x21 0");
    const QString cardmanCl = QStringLiteral("OMNIKEY CardMan 5x21-CL 0");
    // A contact name from OMNIKEY is dropped only when its CL sibling is listed too. This one has
    // no sibling and stays.
    const QString omniOnly = QStringLiteral("HID Global OMNIKEY 5023 Smart Card Reader 00 00");
    // Carries the word SAM, but the name is not in the table, so the rule for SAM slots does not
    // apply to it.
    const QString other = QStringLiteral("Generic Smart Card Reader Interface [SAM] 00 00");

    QTest::newRow("ACR1252U: SAM hidden") << QStringList{acrPicc, acrSam} << QStringList{acrPicc};
    QTest::newRow("ACR1281U: ICC and SAM hidden")
        << QStringList{dualIcc, dualPicc, dualSam} << QStringList{dualPicc};
    QTest::newRow("OMNIKEY 5422: contact hidden") << QStringList{omniContact, omniCl} << QStringList{omniCl};
    QTest::newRow("OMNIKEY 5x21: contact hidden")
        << QStringList{cardmanContact, cardmanCl} << QStringList{cardmanCl};
    QTest::newRow("OMNIKEY without a CL sibling stays") << QStringList{omniOnly} << QStringList{omniOnly};
    QTest::newRow("readers outside the table stay")
        << QStringList{other, acrPicc} << QStringList{other, acrPicc};
    // The device name itself contains SAM while the interface in brackets is the contactless one,
    // so a plain search for the word would hide a usable reader.
    const QString utrustCl =
        QStringLiteral("Identiv Identiv uTrust 4711 F CL + SAM Reader [uTrust 4711 F CL] 00 00");
    const QString utrustContact = QStringLiteral(
        "Identiv Identiv uTrust 4701 F Dual Interface Reader [uTrust 4701 F Contact Reader] 00 00");
    const QString utrustDualCl =
        QStringLiteral("Identiv Identiv uTrust 4701 F Dual Interface Reader [uTrust 4701 F CL Reader] 01 00");
    // This family has no fixed dialect. Its SAM slot must be hidden all the same, so the filter
    // cannot depend on forReader() finding something.
    const QString acr1552Picc = QStringLiteral("ACS ACR1552 1S CL Reader PICC 00 00");
    const QString acr1552Sam = QStringLiteral("ACS ACR1552 1S CL Reader SAM 00 01");
    const QString feitianBoth = QStringLiteral("Feitian VR504 VHBR Contactless & Contact Card Reader 00 00");
    QTest::newRow("a device named CL + SAM stays") << QStringList{utrustCl} << QStringList{utrustCl};
    QTest::newRow("uTrust 4701 F: contact interface hidden")
        << QStringList{utrustContact, utrustDualCl} << QStringList{utrustDualCl};
    QTest::newRow("ACR1552U: SAM hidden, though probed")
        << QStringList{acr1552Picc, acr1552Sam} << QStringList{acr1552Picc};
    QTest::newRow("a device named Contactless & Contact stays")
        << QStringList{feitianBoth} << QStringList{feitianBoth};
    QTest::newRow("none") << QStringList{} << QStringList{};
}

void TestPcscOffline::contactAndSamSlotsHidden()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, shown);
    QCOMPARE(PcscDialects::contactlessReaders(listed), shown);
}

void TestPcscOffline::dialectRememberedPerReader()
{
    const QString file = m_dir.filePath(QStringLiteral("windowstate.ini"));
    // Slash and backslash often act as separators in settings keys and paths. The name has to work
    // as a key with both in it, and must not collide with the similar name below.
    const QString reader = QStringLiteral("Vendor Reader/With\\Slashes [PICC] 00 00");
    const QString other = QStringLiteral("Vendor Reader 00 01");
    QVERIFY(PcscDialects::remembered(file, reader).isEmpty());
    // remember() returns true once the name is stored. The two readers share one file, and the
    // second entry must leave the first as it was.
    QVERIFY(PcscDialects::remember(file, reader, QStringLiteral("identiv")));
    QVERIFY(PcscDialects::remember(file, other, QStringLiteral("omnikey-eeprom")));
    QCOMPARE(PcscDialects::remembered(file, reader), QStringLiteral("identiv"));
    QCOMPARE(PcscDialects::remembered(file, other), QStringLiteral("omnikey-eeprom"));
    // A name the table does not have is no dialect.
    QVERIFY(PcscDialects::remember(file, other, QStringLiteral("no-such-dialect")));
    // The unknown name was accepted for storing and replaced omnikey-eeprom. The check against the
    // table comes when it is read back, so a file with a foreign entry counts as having none.
    QVERIFY(PcscDialects::remembered(file, other).isEmpty());
    // Without a settings file nothing is remembered, even for a reader that has an entry
    // elsewhere.
    QVERIFY(PcscDialects::remembered(QString(), reader).isEmpty());
}

void TestPcscOffline::sessionErrors_data()
{
    // A qint64 holds the platform's long whatever its width, so the cast in sessionErrors() gives
    // back the same code.
    QTest::addColumn<qint64>("result");
    QTest::addColumn<int>("error");

    // Service and reader losses share this one value: in either case the open session is of no
    // more use.
    const int gone = int(ReaderError::DeviceGone);
    QTest::newRow("pcscd not running") << qint64(SCARD_E_NO_SERVICE) << gone;
    QTest::newRow("service stopped") << qint64(SCARD_E_SERVICE_STOPPED) << gone;
    QTest::newRow("pcscd went during the call") << qint64(SCARD_F_COMM_ERROR) << gone;
    QTest::newRow("reader unplugged") << qint64(SCARD_E_READER_UNAVAILABLE) << gone;
    QTest::newRow("reader unknown") << qint64(SCARD_E_UNKNOWN_READER) << gone;
    QTest::newRow("no reader left") << qint64(SCARD_E_NO_READERS_AVAILABLE) << gone;
    QTest::newRow("handle from before a restart") << qint64(SCARD_E_INVALID_HANDLE) << gone;
    QTest::newRow("access refused") << qint64(SCARD_E_NO_ACCESS) << int(ReaderError::AccessDenied);
    // The card's troubles end no session: the station waits for the next card.
    QTest::newRow("success") << qint64(SCARD_S_SUCCESS) << kNoError;
    QTest::newRow("card taken away") << qint64(SCARD_W_REMOVED_CARD) << kNoError;
    QTest::newRow("no card") << qint64(SCARD_E_NO_SMARTCARD) << kNoError;
    QTest::newRow("card reset by another program") << qint64(SCARD_W_RESET_CARD) << kNoError;
    QTest::newRow("exchange with the card failed") << qint64(SCARD_E_NOT_TRANSACTED) << kNoError;
    QTest::newRow("card held by another program") << qint64(SCARD_E_SHARING_VIOLATION) << kNoError;
}

void TestPcscOffline::sessionErrors()
{
    QFETCH(qint64, result);
    QFETCH(int, error);
    const std::optional<ReaderError> ended = PcscReader::sessionError(long(result));
    // Whether there is an error is compared first. The value is read only when there is one, since
    // an empty optional must not be dereferenced.
    QCOMPARE(ended.has_value(), error != kNoError);
    if (ended)
        QCOMPARE(int(*ended), error);
}

void TestPcscOffline::withoutServiceNothingOpens()
{
    PcscReader reader;
    QElapsedTimer clock;
    clock.start();
    // readerNames() has to give an empty list when the service is missing, and open() has to
    // return false both for a named reader and for an empty name. The time limit below covers
    // these calls together.
    QCOMPARE(PcscReader::readerNames(), QStringList());
    QVERIFY(!reader.open(QStringLiteral("Station Simulated Reader 00 00")));
    QVERIFY(!reader.open(QString()));
    QVERIFY(!reader.isPortOpen());
    // The port box lists readers on the GUI thread: it must not wait for a service that is not there.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

// Requests made without an open reader must be dropped in silence: no reply with a failure status,
// and no readerError either.
void TestPcscOffline::requestsWhileClosedAnswerNothing()
{
    PcscReader reader;
    QSignalSpy find(&reader, &ReaderBackend::M1_FindCardFinish);
    QSignalSpy serial(&reader, &ReaderBackend::M1_ReadSerialIdFinish);
    QSignalSpy verify(&reader, &ReaderBackend::M1_VerifyKeyAFinish);
    QSignalSpy read(&reader, &ReaderBackend::M1_ReadSectorFinish);
    QSignalSpy write(&reader, &ReaderBackend::M1_WriteSectorFinish);
    QSignalSpy errors(&reader, &ReaderBackend::readerError);
    // The worker has to run, otherwise the requests would go unanswered for the wrong reason.
    reader.start();
    const quint8 block[16] = {};
    reader.M1_FindCard();
    reader.M1_ReadSerialId();
    reader.M1_VerifyKeyA(kKey, 6);
    reader.M1_ReadSector(6, 0);
    reader.M1_WriteSector(block, 6, 1);
    reader.closePort();
    // Gives the worker time to take up the requests, and processes events meanwhile, before the
    // missing signals are counted.
    QTest::qWait(100);
    for (const QSignalSpy *spy : {&find, &serial, &verify, &read, &write, &errors})
        QCOMPARE(spy->count(), 0);
    reader.stopWorker();
    // The limit turns a worker that does not end into a failed test instead of a hang.
    QVERIFY(reader.wait(10000));
}

// The second row stops the thread before it is started. The stop request has to be kept until
// run() begins, or the thread would then wait for requests for ever.
void TestPcscOffline::stopWorkerEndsIdleThread_data()
{
    QTest::addColumn<bool>("startFirst");
    QTest::newRow("thread waiting for requests") << true;
    QTest::newRow("stopped before it starts") << false;
}

void TestPcscOffline::stopWorkerEndsIdleThread()
{
    QFETCH(bool, startFirst);
    PcscReader idle;
    if (startFirst)
        idle.start();
    idle.stopWorker();
    if (!startFirst)
        idle.start();
    QVERIFY(idle.wait(10000));
    // wait() also returns true for a thread that was not started, so isFinished() is needed to
    // prove that it ran and ended.
    QVERIFY(idle.isFinished());
}

// Provides a QCoreApplication, and so an event loop for qWait(), without needing a display.
QTEST_GUILESS_MAIN(TestPcscOffline)
#include "tst_pcscoffline.moc"
