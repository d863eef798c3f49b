// The simulator's PC/SC side without pcscd: the reader firmware's answers to the storage-card
// APDUs, and the simulator served over vpcd's socket protocol by a test playing the driver.

#include "pcscapdu.h"
#include "pcscdialect.h"
#include "pcscfirmware.h"
#include "readersimulator.h"
#include "rununtil.h"
#include "vpcdlink.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

constexpr int kWaitMs = 5000;
const QByteArray kSerial = QByteArray::fromHex("A1B2C3D4");
// The status word for a card command that gets nothing from a card, whether the field is empty,
// the card is halted or the key is refused.
const QByteArray kNoAnswer = QByteArray::fromHex("6300");
const QByteArray kSuccess = QByteArray::fromHex("9000");

QByteArray hex(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// The pointer is borrowed from the array, so the array must outlive its use and stay unchanged
// meanwhile.
const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

// A control code is a message of a single byte, and that length is what sets it apart from a
// command APDU.
QByteArray control(VpcdLink::Control code)
{
    return QByteArray(1, char(code));
}

// Plays vpcd: connects to one of the simulator's readers and exchanges length-prefixed messages.
class Driver
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return runUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }
    void send(const QByteArray &message)
    {
        // The length goes first in two bytes, high byte first. The five bytes FFCA000000 travel as
        // 00 05 FF CA 00 00 00.
        m_socket.write(QByteArray(1, char(message.size() >> 8)) + char(message.size() & 0xFF) + message);
    }
    // The next answer, or "none" when it does not come.
    QByteArray exchange(const QByteArray &message)
    {
        send(message);
        return nextAnswer();
    }
    // Hands out the oldest answer not yet taken. An answer that should not have come is therefore
    // returned in place of the next expected one and fails that comparison. The word "none"
    // matches no status word, so a time-out fails there as well.
    QByteArray nextAnswer()
    {
        if (!runUntil([this] { return takeAnswer(); }, kWaitMs))
            return QByteArrayLiteral("none");
        return m_answers.takeFirst();
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    // TCP keeps no message borders: one read may bring half an answer or several. Complete
    // messages are cut off the front of the buffer and queued without their length, and a partial
    // one stays for the next call. The result is true as well when an earlier answer is still
    // queued.
    bool takeAnswer()
    {
        m_buffer += m_socket.readAll();
        while (m_buffer.size() >= 2) {
            // The casts keep a byte of 0x80 or more from turning negative before the shift and the
            // OR. A block read gives 00 12, which is 18: sixteen data bytes and the status word.
            const int length = quint8(m_buffer.at(0)) << 8 | quint8(m_buffer.at(1));
            if (m_buffer.size() < 2 + length)
                break;
            m_answers << m_buffer.mid(2, length);
            m_buffer.remove(0, 2 + length);
        }
        return !m_answers.isEmpty();
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_answers;
};

} // namespace

// QtTest runs init and cleanup around each data row as well as each plain test, so every row gets
// a fresh simulator, card and connection. An armed fault, a loaded key or a halted card cannot
// leak into the next one. The two tests that drive a PcscFirmware directly do not use this pair.
class TestPcscSimulator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firmwareAnswers_data();
    void firmwareAnswers();
    void dialectAnswers_data();
    void dialectAnswers();
    void probeFormsTakenByTheirDialectOnly();

    void readersAnswerTheDriver_data();
    void readersAnswerTheDriver();
    void resetWakesAHaltedCard();
    void longUidCardsAnswerTheirWholeUid();
    void cardsAtrAnswersTheDriver();
    void onlyTheFieldWakesADialectsCard_data();
    void onlyTheFieldWakesADialectsCard();
    void latencyAndLateHoldTheAnswer();
    void pullAfterCountsCommandApdus();
    void lineFaultsRefused_data();
    void lineFaultsRefused();
    void driverConnectingAgainRestartsTheReader();
    void listensOnLoopbackOnly();
    void takenPortRefused();

private:
    ReaderSimulator *m_sim = nullptr;
    Driver *m_driver = nullptr;
};

void TestPcscSimulator::init()
{
    m_sim = new ReaderSimulator;
    QString error;
    // Port 0 leaves the choice to the system, so runs side by side do not collide. The port in use
    // is read back with pcscPort().
    QVERIFY2(m_sim->startPcsc(0, &error), qPrintable(error));
    QVERIFY(m_sim->isPcsc());
    m_sim->placeCard(kSerial);
    m_driver = new Driver;
    QVERIFY(m_driver->connectTo(m_sim->pcscPort()));
    // The system may complete a TCP connection before the server has accepted it. Waiting for the
    // simulator's own view makes sure that it serves this driver before a test sends anything.
    QVERIFY(runUntil([this] { return m_sim->isPcscLinked(); }, kWaitMs));
}

void TestPcscSimulator::cleanup()
{
    // The driver goes first, so its connection closes while the simulator still exists. Its
    // pointer may be null after a test that has deleted it, and delete then does nothing.
    delete m_driver;
    delete m_sim;
}

// The steps of a row run on one firmware and one card, so each response depends on the steps
// before it. A reset adds no response, which makes the second list shorter in the rows that have
// one.
void TestPcscSimulator::firmwareAnswers_data()
{
    QTest::addColumn<bool>("cardOnField");
    QTest::addColumn<QStringList>("steps");     // command APDUs in hex, or "reset"
    QTest::addColumn<QStringList>("responses"); // one per APDU

    // FF 82, then P1 and P2, the length 06 and the six key bytes. This only fills a slot in the
    // reader; the card sees the key with the authenticate command.
    const QString transportKey = QStringLiteral("FF82000006FFFFFFFFFFFF");
    const QString otherKey = QStringLiteral("FF820000063C5A7E119D42");
    const QString authSector6 = QStringLiteral("FF860000050100186000"); // block 24, key A, slot 0
    const QString zeros = QString(32, QLatin1Char('0'));
    const QString data = QStringLiteral("11000000000004D2000000000000ABCD");

    QTest::newRow("serial") << true << QStringList{"FFCA000000"} << QStringList{"A1B2C3D49000"};
    // Block 0x19 is 25 and lies in sector 6, blocks 24 to 27, which the authentication of block 24
    // opened. The second read proves that the write reached the card's memory and was not merely
    // acknowledged.
    QTest::newRow("transport key opens a data block")
        << true << QStringList{transportKey, authSector6, "FFB0001910", "FFD6001910" + data, "FFB0001910"}
        << QStringList{"9000", "9000", zeros + "9000", "9000", data + "9000"};
    // Block 0x1B is 27, the last of sector 6. Its first six bytes are key A, given as zeros
    // although the key is six FF bytes. The access bytes FF078069 and key B come as they are
    // stored.
    QTest::newRow("trailer reads key A as zeros")
        << true << QStringList{transportKey, authSector6, "FFB0001B10"}
        << QStringList{"9000", "9000", "000000000000FF078069FFFFFFFFFFFF9000"};
    // Loading a key concerns the reader alone and succeeds over an empty field. The other three
    // need a card and get 6300.
    QTest::newRow("no card: only load key works")
        << false << QStringList{"FFCA000000", transportKey, authSector6, "FFB0001810"}
        << QStringList{"6300", "9000", "6300", "6300"};
    QTest::newRow("read without authentication") << true << QStringList{"FFB0001810"} << QStringList{"6982"};
    // Get UID answers from the UID the reader kept, halted card or not: only a card command tells.
    QTest::newRow("refused read halts the card until reset")
        << true << QStringList{"FFB0001810", "FFCA000000", transportKey, authSector6, "reset", authSector6}
        << QStringList{"6982", "A1B2C3D49000", "9000", "6300", "9000"};
    // Block 0 belongs to sector 0 while sector 6 is open. The refusal costs the card its session:
    // the right key no longer helps until the reset. After it the same authenticate succeeds
    // without a new load, so the key slot outlives the reset.
    QTest::newRow("refused write halts the card until reset")
        << true << QStringList{transportKey, authSector6, "FFD6000010" + data, "FFCA000000",
                               authSector6,  "reset",     authSector6}
        << QStringList{"9000", "9000", "6982", "A1B2C3D49000", "6300", "9000"};
    // Block 0x1C is 28, the first of sector 7, one past the open sector.
    QTest::newRow("read outside the authenticated sector")
        << true << QStringList{transportKey, authSector6, "FFB0001C10"}
        << QStringList{"9000", "9000", "6982"};
    // Sector 0 is opened with the right key first, so the refusal comes from the block itself and
    // not from a lacking authentication.
    QTest::newRow("block 0 is never written")
        << true << QStringList{transportKey, "FF860000050100006000", "FFD6000010" + data}
        << QStringList{"9000", "9000", "6982"};
    // The key type 61 selects key B. The authentication itself answers 9000, and only the read
    // after it shows that no access came with it.
    QTest::newRow("key B readable under transport conditions opens nothing")
        << true << QStringList{transportKey, "FF860000050100186100", "FFB0001810"}
        << QStringList{"9000", "9000", "6982"};
    // The right key is loaded while the card is halted, which works because the slot is the
    // reader's. Authenticate and read stay without an answer until the reset, and then that same
    // loaded key opens the sector.
    QTest::newRow("refused key halts the card until reset")
        << true << QStringList{otherKey,     authSector6, "FFCA000000", transportKey, authSector6,
                               "FFB0001810", "reset",     "FFCA000000", authSector6,  "FFB0001810"}
        << QStringList{"9000", "6300",         "A1B2C3D49000", "9000",        "6300",
                       "6300", "A1B2C3D49000", "9000",         zeros + "9000"};
    QTest::newRow("authenticate with a slot never loaded")
        << true << QStringList{authSector6} << QStringList{"6986"};
    // Block 0x40 is 64, and a 1K card ends at 63.
    QTest::newRow("block past the card") << true << QStringList{"FFB0004010"} << QStringList{"6A82"};
    QTest::newRow("unknown class") << true << QStringList{"00CA000000"} << QStringList{"6E00"};
    QTest::newRow("unknown instruction") << true << QStringList{"FFA4000000"} << QStringList{"6D00"};
    QTest::newRow("shorter than a header") << true << QStringList{"FFCA00"} << QStringList{"6700"};
    // The length byte 10 announces sixteen data bytes, and only AA BB follow.
    QTest::newRow("Lc past the data") << true << QStringList{"FFD6001910AABB"} << QStringList{"6700"};
    QTest::newRow("read of 15 bytes") << true << QStringList{"FFB000190F"} << QStringList{"6700"};
    QTest::newRow("get UID of the ATS") << true << QStringList{"FFCA010000"} << QStringList{"6B00"};
    QTest::newRow("load key into slot 2")
        << true << QStringList{"FF82000206FFFFFFFFFFFF"} << QStringList{"6B00"};
    QTest::newRow("load key of 5 bytes")
        << true << QStringList{"FF82000005FFFFFFFFFF"} << QStringList{"6700"};
}

void TestPcscSimulator::firmwareAnswers()
{
    QFETCH(bool, cardOnField);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, responses);

    // Card and firmware live outside the loop, since the halted state, the open sector and the
    // loaded key have to carry over from step to step.
    SimCard card = SimCard::blank(kSerial);
    PcscFirmware firmware;
    QStringList answered;
    for (const QString &step : qAsConst(steps)) {
        // A null card stands for an empty field.
        SimCard *field = cardOnField ? &card : nullptr;
        // The word means more here than in the dialect table: this one reselects the card and so
        // wakes it, while there "reset" is a warm reset and "field" does the reselecting.
        if (step == QLatin1String("reset"))
            firmware.reselect(field);
        else
            answered << QString::fromLatin1(firmware.transmit(hex(step), field).toHex().toUpper());
    }
    QCOMPARE(answered, responses);
}

// Each dialect is tried with its own way of naming a key slot and with forms that belong to
// others. The last column tells a load into volatile memory from one that wears the EEPROM, as
// both answer 9000.
void TestPcscSimulator::dialectAnswers_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QStringList>("steps"); // command APDUs in hex, "reset" (warm) or "field" (off and on)
    QTest::addColumn<QStringList>("responses"); // one per APDU
    QTest::addColumn<int>("eepromWrites");

    // The length byte 06 is part of this string, so a row only puts FF82, P1 and P2 in front of
    // it: "FF820060" + key names P1 00 and P2 60.
    const QString key = QStringLiteral("06FFFFFFFFFFFF");
    const QString getUid = QStringLiteral("FFCA000000");
    const QString serial = QStringLiteral("A1B2C3D49000");
    const QString zeros = QString(32, QLatin1Char('0')) + QStringLiteral("9000");
    // Completes an authenticate for block 24 with key A by the slot to use. With "01" it ends in
    // 18 60 01.
    const auto auth = [](const char *keyNumber) { return QStringLiteral("FF8600000501001860") + keyNumber; };
    const QString read = QStringLiteral("FFB0001810");

    QTest::newRow("PN532 family: slot 00, key 00")
        << "acs-pn532" << QStringList{"FF820000" + key, auth("00"), read}
        << QStringList{"9000", "9000", zeros} << 0;
    QTest::newRow("PN532 family refuses the key type in P2")
        << "acs-pn532" << QStringList{"FF820060" + key} << QStringList{"6300"} << 0;
    QTest::newRow("Identiv: key type in P2, key 01")
        << "identiv" << QStringList{"FF820060" + key, auth("01"), read} << QStringList{"9000", "9000", zeros}
        << 0;
    // The load looks the same as in the row above, and only the authenticate tells the two apart:
    // number 01 gets 6988 and 00 works. The wrong number does not halt the card, or the next
    // authenticate would fail.
    QTest::newRow("Identiv as the SCL01x samples: key type in P2, key 00")
        << "identiv-key00" << QStringList{"FF820060" + key, auth("01"), auth("00"), read}
        << QStringList{"9000", "6988", "9000", zeros} << 0;
    // The load is refused, so slot 00 stays empty and the authenticate naming it gets the same
    // status word.
    QTest::newRow("Identiv refuses slot 00 with 69 88")
        << "identiv" << QStringList{"FF820000" + key, auth("00")} << QStringList{"6988", "6988"} << 0;
    QTest::newRow("ACR128x: volatile slot 20")
        << "acs-acr128" << QStringList{"FF820020" + key, auth("20"), read}
        << QStringList{"9000", "9000", zeros} << 0;
    // The key is usable, and nothing in the answers betrays the EEPROM write. Only the counter
    // does.
    QTest::newRow("ACR128x: slot 00 is EEPROM")
        << "acs-acr128" << QStringList{"FF820000" + key, auth("00")} << QStringList{"9000", "9000"} << 1;
    QTest::newRow("ACR128x refuses the key type in P2")
        << "acs-acr128" << QStringList{"FF820060" + key} << QStringList{"6300"} << 0;
    QTest::newRow("OMNIKEY: volatile with P1 00")
        << "omnikey" << QStringList{"FF820000" + key, auth("00"), read} << QStringList{"9000", "9000", zeros}
        << 0;
    QTest::newRow("OMNIKEY: P1 20 writes the EEPROM")
        << "omnikey" << QStringList{"FF822000" + key, auth("00")} << QStringList{"9000", "9000"} << 1;
    // The refusal here is 6986, where the PN532 and ACR128x rows give 6300 and the Identiv rows
    // 6988.
    QTest::newRow("OMNIKEY refuses another form with its own status word")
        << "omnikey" << QStringList{"FF820020" + key, "FF820060" + key} << QStringList{"6986", "6986"} << 0;
    QTest::newRow("refused load key leaves the card awake")
        << "identiv" << QStringList{"FF820000" + key, getUid} << QStringList{"6988", serial} << 0;
    // The wrong key halts the card. The warm reset leaves it halted, so even the right key gets
    // 6300 after it. Once the field has been off and on, the same authenticate succeeds with the
    // key still in its slot. Eight steps give six responses, since "reset" and "field" have none.
    QTest::newRow("warm reset leaves a halted card silent, the field wakes it")
        << "acs-pn532" << QStringList{"FF82000006112233445566", auth("00"), getUid,  "reset",
                                      "FF820000" + key,         auth("00"), "field", auth("00")}
        << QStringList{"9000", "6300", serial, "9000", "6300", "9000"} << 0;
    // The first two Manage Session commands come outside a session and are refused inside the
    // response data with 6A81, so the card stays halted and the right key gets 6300. The next two
    // open the session with the field going off, then bring it on and close the session. Each of
    // their two parts reports 9000 before the final status word, and the card answers again.
    QTest::newRow("Manage Session switches the field inside a transparent session only")
        << "acs-pn532" << QStringList{"FF82000006112233445566", auth("00"),           "FFC20000028300",
                                      "FFC200000484008200",     "FF820000" + key,     auth("00"),
                                      "FFC200000481008300",     "FFC200000484008200", auth("00")}
        << QStringList{"9000", "6300", "C003016A816A81",           "C003016A816A81",
                       "9000", "6300", "C003009000C0030090009000", "C003009000C0030090009000",
                       "9000"}
        << 0;
    // The halt comes from a read without authentication this time, not from a wrong key. The warm
    // reset does not lift it either.
    QTest::newRow("refused read: silent until the field is switched")
        << "acs-acr128"
        << QStringList{read, getUid, "reset", "FF820020" + key, auth("20"), "field", auth("20")}
        << QStringList{"6982", serial, "9000", "6300", "9000"} << 0;
}

void TestPcscSimulator::dialectAnswers()
{
    QFETCH(QString, dialect);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, responses);
    QFETCH(int, eepromWrites);

    SimCard card = SimCard::blank(kSerial);
    PcscFirmware firmware;
    QVERIFY(PcscDialects::byId(dialect));
    firmware.setDialect(PcscDialects::byId(dialect));
    QStringList answered;
    for (const QString &step : qAsConst(steps)) {
        // A warm reset and a field switch are separate calls on the firmware, and with a dialect
        // set only the second wakes a halted card.
        if (step == QLatin1String("reset"))
            firmware.warmReset(&card);
        else if (step == QLatin1String("field"))
            firmware.reselect(&card);
        else
            answered << QString::fromLatin1(firmware.transmit(hex(step), &card).toHex().toUpper());
    }
    QCOMPARE(answered, responses);
    QCOMPARE(firmware.eepromWrites(), eepromWrites);
}

// The station tries the volatile forms in a fixed order on a reader it does not know: each form
// before a dialect's own must be refused by it, or that reader would be driven in another slot.
void TestPcscSimulator::probeFormsTakenByTheirDialectOnly()
{
    const QByteArray key = hex(QStringLiteral("FFFFFFFFFFFF"));
    for (const PcscDialect &dialect : PcscDialects::all()) {
        // The probe order holds volatile forms only, as checked below, so a dialect that keeps its
        // keys in EEPROM has no form of its own to be found there.
        if (!dialect.isVolatile)
            continue;
        // A new firmware for each dialect starts with empty slots and an EEPROM counter at zero,
        // so the count at the end belongs to this probe alone.
        PcscFirmware firmware;
        firmware.setDialect(&dialect);
        SimCard card = SimCard::blank(kSerial);
        const PcscDialect *taken = nullptr;
        // The first form answered with 9000 wins and ends the search, so the order decides. The
        // ACR128x also accepts P2 00, but as an EEPROM write: if that form came before P2 20, the
        // wrong slot would be taken.
        for (const PcscDialect *form : PcscDialects::probeOrder()) {
            QVERIFY(form->isVolatile);
            const QByteArray apdu = loadKeyApdu(form->loadP1, form->loadP2, bytes(key));
            if (firmware.transmit(apdu, &card) == kSuccess) {
                taken = form;
                break;
            }
        }
        QVERIFY2(taken, dialect.id);
        // The bytes are compared and not the pointers, because two dialects can share a form. Both
        // Identiv dialects load with P2 60 and differ only in the key number, 01 or 00.
        QCOMPARE(int(taken->loadP1), int(dialect.loadP1));
        QCOMPARE(int(taken->loadP2), int(dialect.loadP2));
        // Where the key number is not settled by the form, the other is tried after it.
        const PcscDialect *other =
            taken->otherKeyNumber ? PcscDialects::byId(taken->otherKeyNumber) : nullptr;
        QVERIFY2(taken->keyNumber == dialect.keyNumber || (other && other->keyNumber == dialect.keyNumber),
                 dialect.id);
        // Neither the refused forms nor the accepted one may have written to the EEPROM, since
        // probing an unknown reader must not wear it.
        QCOMPARE(firmware.eepromWrites(), 0);
    }
}

// The reader column selects the port, 0 for the first reader and 1 for the one on the next port.
// Both show an ATR with or without a card, so what tells an empty field from a card is the answer
// to a command APDU.
void TestPcscSimulator::readersAnswerTheDriver_data()
{
    QTest::addColumn<int>("reader");
    QTest::addColumn<bool>("cardOnField");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("answer"); // empty: none, the next message is answered first

    const QByteArray atr = PcscFirmware::mifare1kAtr();
    const QByteArray getUid = hex(QStringLiteral("FFCA000000"));
    // vpcd cannot live with a reader that shows no card, so every reader always shows one.
    QTest::newRow("ATR, card on the field") << 0 << true << control(VpcdLink::AtrRequest) << atr;
    QTest::newRow("ATR, empty field") << 0 << false << control(VpcdLink::AtrRequest) << atr;
    QTest::newRow("ATR, second reader") << 1 << false << control(VpcdLink::AtrRequest) << atr;
    QTest::newRow("card answers") << 0 << true << getUid << kSerial + kSuccess;
    QTest::newRow("empty field answers nothing") << 0 << false << getUid << kNoAnswer;
    // The card is laid on the first reader. The second shows the same ATR, yet its command APDUs
    // get 6300.
    QTest::newRow("second reader's card never answers") << 1 << true << getUid << kNoAnswer;
    QTest::newRow("power on") << 0 << true << control(VpcdLink::PowerOn) << QByteArray();
    QTest::newRow("power off") << 0 << true << control(VpcdLink::PowerOff) << QByteArray();
    QTest::newRow("unknown control code") << 0 << true << QByteArray(1, '\x07') << QByteArray();
}

void TestPcscSimulator::readersAnswerTheDriver()
{
    QFETCH(int, reader);
    QFETCH(bool, cardOnField);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, answer);

    // init() has already laid a card down, so an empty field has to be made.
    if (!cardOnField)
        m_sim->removeCard();
    Driver second;
    Driver *driver = m_driver;
    if (reader == 1) {
        QVERIFY(second.connectTo(m_sim->pcscPort() + 1));
        driver = &second;
    }
    // The message is sent without waiting because it may have no answer. An unexpected one would
    // be taken for the ATR in the branch below and fail the comparison.
    driver->send(message);
    if (answer.isEmpty()) {
        // A control code without an answer: the next message's answer is the first to come.
        QCOMPARE(driver->exchange(control(VpcdLink::AtrRequest)).toHex(),
                 PcscFirmware::mifare1kAtr().toHex());
    } else {
        QCOMPARE(driver->nextAnswer().toHex(), answer.toHex());
    }
}

// No dialect is set here, and vpcd's reset alone wakes the card. With a dialect chosen it does
// not, which onlyTheFieldWakesADialectsCard checks.
void TestPcscSimulator::resetWakesAHaltedCard()
{
    const QByteArray getUid = hex(QStringLiteral("FFCA000000"));
    const QByteArray authenticate = hex(QStringLiteral("FF860000050100186000"));
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF820000063C5A7E119D42"))), kSuccess);
    QCOMPARE(m_driver->exchange(authenticate), kNoAnswer);
    // The reader's kept UID, not the card.
    QCOMPARE(m_driver->exchange(getUid).toHex(), (kSerial + kSuccess).toHex());
    // The right key is loaded before the reset, so the next refusal can only come from the halted
    // card, and the success after the reset needs no further load.
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF82000006FFFFFFFFFFFF"))), kSuccess);
    QCOMPARE(m_driver->exchange(authenticate), kNoAnswer);
    // A reset has no answer of its own, so it is only sent. The next answer then belongs to the
    // authenticate.
    m_driver->send(control(VpcdLink::Reset));
    QCOMPARE(m_driver->exchange(authenticate), kSuccess);
}

// A 7-byte UID card gives all seven bytes to get UID, and its memory as a blank card's.
void TestPcscSimulator::longUidCardsAnswerTheirWholeUid()
{
    const QByteArray getUid = hex(QStringLiteral("FFCA000000"));
    QCOMPARE(m_sim->command(QStringLiteral("place 04A1B2C3D4E5F6")), QStringLiteral("ok 04A1B2C3D4E5F6"));
    QCOMPARE(m_driver->exchange(getUid).toHex(), (hex(QStringLiteral("04A1B2C3D4E5F6")) + kSuccess).toHex());
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF82000006FFFFFFFFFFFF"))).toHex(), kSuccess.toHex());
    // Block 4 opens sector 1, and the read below takes the same block: sixteen zeros, as on a
    // blank card.
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF860000050100046000"))).toHex(), kSuccess.toHex());
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFB0000410"))).toHex(),
             (QByteArray(16, '\0') + kSuccess).toHex());
    // Six bytes are neither of the two UID lengths used here, 4 and 7, and the command refuses
    // them.
    QVERIFY(m_sim->command(QStringLiteral("place 04A1B2C3D4E5")).startsWith(QStringLiteral("error:")));

    // A 4-byte card laid down after it answers its serial again.
    QVERIFY(m_sim->command(QStringLiteral("place ") + QString::fromLatin1(kSerial.toHex())).startsWith("ok"));
    QCOMPARE(m_driver->exchange(getUid).toHex(), (kSerial + kSuccess).toHex());
}

// The card on the field may be of another kind, which only its ATR tells; another card has its own.
void TestPcscSimulator::cardsAtrAnswersTheDriver()
{
    // The command repeats the ATR in lower case whatever the case it was given in, and the driver
    // gets those bytes in place of the usual ones.
    QCOMPARE(m_sim->command(QStringLiteral("atr 3B8180018080")), QStringLiteral("ok atr 3b8180018080"));
    QCOMPARE(m_driver->exchange(control(VpcdLink::AtrRequest)).toHex(), QByteArray("3b8180018080"));
    // Five hex digits do not make whole bytes.
    QVERIFY(m_sim->command(QStringLiteral("atr 3B818")).startsWith(QLatin1String("error:")));
    // 68 digits are 34 bytes, one more than the 33 an ATR may have.
    QVERIFY(m_sim->command(QStringLiteral("atr ") + QString(68, QLatin1Char('3')))
                .startsWith(QLatin1String("error:")));
    QCOMPARE(m_sim->command(QStringLiteral("atr 1k")), QStringLiteral("ok atr 1k"));
    QCOMPARE(m_driver->exchange(control(VpcdLink::AtrRequest)).toHex(), PcscFirmware::mifare1kAtr().toHex());
    // The special ATR is set once more so that the next step can show it going away: it belongs to
    // the card, and laying down another card brings back the usual one.
    QCOMPARE(m_sim->command(QStringLiteral("atr 3B8180018080")), QStringLiteral("ok atr 3b8180018080"));
    QVERIFY(m_sim->command(QStringLiteral("place 11223344")).startsWith("ok"));
    QCOMPARE(m_driver->exchange(control(VpcdLink::AtrRequest)).toHex(), PcscFirmware::mifare1kAtr().toHex());
    m_sim->removeCard();
    // With the field empty there is no card for the ATR to belong to, so even the usual one is
    // refused.
    QVERIFY(m_sim->command(QStringLiteral("atr 1k")).startsWith(QLatin1String("error:")));
}

void TestPcscSimulator::onlyTheFieldWakesADialectsCard_data()
{
    QTest::addColumn<QString>("dialect");
    // The rows come from the dialect list itself, so a dialect added there is tested without a
    // change here.
    for (const PcscDialect &dialect : PcscDialects::all())
        QTest::newRow(dialect.id) << QString::fromLatin1(dialect.id);
}

// pcscd turns SCARD_RESET_CARD into vpcd's reset, and SCARD_UNPOWER_CARD into power off and on. A
// dialect whose readers switch the field with Manage Session is woken by that alone: the power off
// and on does not touch the field of a CCID contactless reader.
void TestPcscSimulator::onlyTheFieldWakesADialectsCard()
{
    QFETCH(QString, dialect);
    m_sim->setPcscDialect(PcscDialects::byId(dialect));
    const PcscDialect *form = PcscDialects::byId(dialect);
    const QByteArray key = hex(QStringLiteral("FFFFFFFFFFFF"));
    // Block 24 with the dialect's own key number. Another number could be refused for its empty
    // slot, and the test would then say nothing about the card.
    const QByteArray authenticate = authenticateKeyAApdu(24, form->keyNumber);
    QCOMPARE(m_driver->exchange(loadKeyApdu(form->loadP1, form->loadP2, bytes(key))), kSuccess);
    // A read without authentication is refused and halts the card. The key is already loaded, so
    // from here on the same authenticate shows whether the card is awake.
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFB0001810"))), hex(QStringLiteral("6982")));
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFCA000000"))).toHex(), (kSerial + kSuccess).toHex());
    m_driver->send(control(VpcdLink::Reset));
    QCOMPARE(m_driver->exchange(authenticate), kNoAnswer);
    const QByteArray refused = hex(QStringLiteral("6D00"));
    // Both branches must leave the card awake for the last check. Here powering off and on changes
    // nothing and the two field commands do the work. In the other branch those commands are
    // unknown, 6D00, and the power does it.
    if (form->fieldSwitch == PcscFieldSwitch::ManageSession) {
        m_driver->send(control(VpcdLink::PowerOff));
        m_driver->send(control(VpcdLink::PowerOn));
        QCOMPARE(m_driver->exchange(authenticate), kNoAnswer);
        // One C0 object for each of the two parts of the command, both with 9000, and then the
        // status word of the whole.
        QCOMPARE(m_driver->exchange(fieldOffApdu()).toHex(), QByteArray("c003009000c0030090009000"));
        // A halted card still has its UID kept by the reader, as seen above. With the field off
        // that UID is gone too.
        QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFCA000000"))), kNoAnswer); // no card while off
        QCOMPARE(m_driver->exchange(fieldOnApdu()).toHex(), QByteArray("c003009000c0030090009000"));
    } else {
        QCOMPARE(m_driver->exchange(fieldOffApdu()), refused);
        m_driver->send(control(VpcdLink::PowerOff));
        m_driver->send(control(VpcdLink::PowerOn));
    }
    // Nothing has loaded a key since the beginning, so this success also shows that the slot has
    // kept it through reset and power or field switch.
    QCOMPARE(m_driver->exchange(authenticate), kSuccess);
}

void TestPcscSimulator::latencyAndLateHoldTheAnswer()
{
    constexpr int kLatencyMs = 20;
    constexpr int kLateMs = 400;
    QVERIFY(m_sim->command(QStringLiteral("latency %1").arg(kLatencyMs)).startsWith(QLatin1String("ok")));
    // Only the next answer is late, by 400 ms on top of the latency of 20. The second request then
    // shows the latency alone.
    QVERIFY(m_sim->command(QStringLiteral("late 1 %1").arg(kLateMs)).startsWith(QLatin1String("ok")));
    QSignalSpy received(m_sim, &ReaderSimulator::requestReceived);
    QSignalSpy started(m_sim, &ReaderSimulator::requestStarted);
    QSignalSpy handled(m_sim, &ReaderSimulator::requestHandled);
    const QByteArray getUid = hex(QStringLiteral("FFCA000000"));

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_driver->exchange(getUid).toHex(), (kSerial + kSuccess).toHex());
    // The two delays add up: at least 420 ms for the first answer.
    QVERIFY2(clock.elapsed() >= kLatencyMs + kLateMs, qPrintable(QString::number(clock.elapsed())));
    clock.restart();
    QCOMPARE(m_driver->exchange(getUid).toHex(), (kSerial + kSuccess).toHex());
    // The upper limit is the lateness itself. An answer faster than 400 ms cannot have been held
    // back by it a second time.
    QVERIFY2(clock.elapsed() >= kLatencyMs && clock.elapsed() < kLateMs,
             qPrintable(QString::number(clock.elapsed())));
    // ATR requests are the driver's polling, not requests: they take no time and raise no signal.
    constexpr int kLongLatencyMs = 2000;
    // The latency is raised to two seconds so that an ATR request wrongly subject to it would
    // stand out clearly from normal running time.
    m_sim->setLatency(kLongLatencyMs);
    clock.restart();
    QCOMPARE(m_driver->exchange(control(VpcdLink::AtrRequest)), PcscFirmware::mifare1kAtr());
    QVERIFY2(clock.elapsed() < kLongLatencyMs, qPrintable(QString::number(clock.elapsed())));

    // Two requests and not three, although three messages were answered: the ATR request is
    // missing from the count.
    QCOMPARE(received.size(), 2);
    QCOMPARE(handled.size(), 2);
    QCOMPARE(received.at(0).at(0).value<quint8>(), quint8(0xCA)); // the instruction byte
    // The second argument is the time the request will be held: 420 for the late one, then 20.
    QCOMPARE(started.at(0).at(1).toInt(), kLatencyMs + kLateMs);
    QCOMPARE(started.at(1).at(1).toInt(), kLatencyMs);
}

// The count of 3 is used up by load key, authenticate and read. The ATR request in between does
// not count; if it did, the card would be gone one command earlier and the read would fail.
void TestPcscSimulator::pullAfterCountsCommandApdus()
{
    QVERIFY(m_sim->command(QStringLiteral("pull-after 3")).startsWith(QLatin1String("ok")));
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF82000006FFFFFFFFFFFF"))), kSuccess);
    QCOMPARE(m_driver->exchange(control(VpcdLink::AtrRequest)), PcscFirmware::mifare1kAtr());
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF860000050100186000"))), kSuccess);
    QVERIFY(!m_sim->fieldSerial().isEmpty());
    // The third command is still answered in full, sixteen bytes and the status word, and the card
    // is pulled only after it.
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFB0001810"))).size(), 18);
    QVERIFY(m_sim->fieldSerial().isEmpty());
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFB0001810"))), kNoAnswer);
    // The pull was for once. A card laid down again stays and answers.
    m_sim->placeCard(kSerial);
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FFCA000000"))).toHex(), (kSerial + kSuccess).toHex());
}

// The refused commands disturb bytes or speed on a serial line, which this side does not have.
// Latency, lateness, pulling the card, the seed and the dump apply here as well and are accepted.
void TestPcscSimulator::lineFaultsRefused_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answerStart");

    const QString refused = QStringLiteral("error: ");
    QTest::newRow("drop") << "drop 1" << refused;
    QTest::newRow("delay") << "delay 10" << refused;
    QTest::newRow("corrupt") << "corrupt bcc" << refused;
    QTest::newRow("repeat") << "repeat 1" << refused;
    QTest::newRow("short") << "short 5" << refused;
    QTest::newRow("split") << "split on" << refused;
    QTest::newRow("baud") << "baud 9600" << refused;
    QTest::newRow("latency") << "latency 2 8"
                             << "ok";
    QTest::newRow("late") << "late 1 100"
                          << "ok";
    QTest::newRow("pull-after") << "pull-after 2"
                                << "ok";
    QTest::newRow("seed") << "seed 7"
                          << "ok";
    // The dump starts with the serial of the card that init() laid down.
    QTest::newRow("dump") << "dump"
                          << "ok A1B2C3D4";
}

void TestPcscSimulator::lineFaultsRefused()
{
    QFETCH(QString, line);
    QFETCH(QString, answerStart);
    const QString answer = m_sim->command(line);
    QVERIFY2(answer.startsWith(answerStart), qPrintable(answer));
    // A refusal has to name PC/SC as its reason. The prefix alone would also fit a mistyped
    // command.
    if (answerStart.startsWith(QLatin1String("error")))
        QVERIFY2(answer.contains(QLatin1String("PC/SC")), qPrintable(answer));
}

void TestPcscSimulator::driverConnectingAgainRestartsTheReader()
{
    // The spy is set up before the second driver connects, or the change could pass unseen and the
    // wait below would run out.
    QSignalSpy linked(m_sim, &ReaderSimulator::pcscLinkChanged);
    const QByteArray getUid = hex(QStringLiteral("FFCA000000"));
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF820000063C5A7E119D42"))), kSuccess);
    QCOMPARE(m_driver->exchange(hex(QStringLiteral("FF860000050100186000"))), kNoAnswer);

    // pcscd started again: a new driver, a reader that knows nothing of the halted card.
    Driver again;
    // The first driver is still connected at this point, so the new connection has to take over
    // the reader from it.
    QVERIFY(again.connectTo(m_sim->pcscPort()));
    QVERIFY(runUntil([&linked] { return !linked.isEmpty(); }, kWaitMs));
    QCOMPARE(again.exchange(getUid).toHex(), (kSerial + kSuccess).toHex());

    delete m_driver;
    // cleanup() deletes this pointer as well, so it must be null by then.
    m_driver = nullptr;
    // The event loop runs for a moment so that the simulator gets to handle the old connection's
    // end. Without it the check below would pass before anything had happened.
    QTest::qWait(50);
    QVERIFY(m_sim->isPcscLinked()); // the old driver leaving takes nothing from the new one
}

void TestPcscSimulator::listensOnLoopbackOnly()
{
    QHostAddress outside;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // An IPv4 address of this machine other than loopback. The connection stays within the
        // machine but arrives at an address on which the simulator must not listen.
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol)
            outside = address;
    }
    if (outside.isNull())
        QSKIP("this machine has no address but loopback to try from");
    QTcpSocket socket;
    socket.connectToHost(outside, m_sim->pcscPort());
    QVERIFY(!socket.waitForConnected(kWaitMs));
    // Refused means that nothing listens at that address and port. A time-out would also fail to
    // connect but would not prove it.
    QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestPcscSimulator::takenPortRefused()
{
    QTcpServer taken;
    // The system chooses a free port and this server holds on to it until the end of the test.
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    // Two readers need two ports in a row. If 40000 is taken, a start at 40000 fails on the first
    // reader and a start at 39999 on the second.
    for (const quint16 port : {taken.serverPort(), quint16(taken.serverPort() - 1)}) {
        ReaderSimulator other;
        QString error;
        QVERIFY(!other.startPcsc(port, &error));
        // The message names the port that was asked for, which in the second case is not the one
        // that is taken.
        QVERIFY2(error.contains(QString::number(port)), qPrintable(error));
        // In the second case the first port may well be free, yet a start that fails on one reader
        // must not leave the simulator running with the other.
        QVERIFY(!other.isStarted());
    }
}

// The sockets and timers need a QCoreApplication with its event loop but no GUI, so the test runs
// without a display.
QTEST_GUILESS_MAIN(TestPcscSimulator)
#include "tst_pcscsimulator.moc"
