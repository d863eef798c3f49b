/*
 * Checks the free functions behind the card form: text to hundredths, verdicts on phone and card
 * numbers, the successor of a card number and the sum of a balance and an amount. Qt Test runs a
 * slot once per row of the slot whose name adds _data, and QFETCH finds columns by the names
 * declared there, so a renamed column must change in both places. The rows share no state, so
 * their order does not matter.
 */
#include "cardinput.h"

#include <QTest>

#include <limits>

class TestCardInput : public QObject
{
    Q_OBJECT

private slots:
    void parseAmount_data();
    void parseAmount();
    void phone_data();
    void phone();
    void cardNumber_data();
    void cardNumber();
    void incrementCardNumber_data();
    void incrementCardNumber();
    void addToBalance_data();
    void addToBalance();
};

void TestCardInput::parseAmount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("hundredths");

    // Amounts that single precision gets wrong must come out exact.
    QTest::newRow("0.29") << "0.29" << qint64(29);
    QTest::newRow("1.15") << "1.15" << qint64(115);
    QTest::newRow("12.34") << "12.34" << qint64(1234);
    QTest::newRow("whole") << "50" << qint64(5000);
    QTest::newRow("upper limit") << "10000" << qint64(1000000);
    // The parser applies no upper limit: 10000.1 comes back as 1000010, and refusing it is left to
    // the caller.
    QTest::newRow("above limit") << "10000.1" << qint64(1000010);
    QTest::newRow("one decimal") << "1.5" << qint64(150);
    // Digits after the second decimal are dropped, not rounded. Rounding would turn 0.019999 in
    // the next row into 2 instead of 1.
    QTest::newRow("third decimal cut") << "12.345" << qint64(1234);
    QTest::newRow("many decimals cut") << "0.019999" << qint64(1);
    QTest::newRow("trailing dot") << "5." << qint64(500);
    QTest::newRow("leading dot") << ".5" << qint64(50);
    QTest::newRow("leading zeros") << "007.01" << qint64(701);
    QTest::newRow("zero") << "0" << qint64(0);
    // The sign survives, so a caller that wants a positive amount has to test for it.
    QTest::newRow("negative") << "-5" << qint64(-500);
    // Malformed text yields 0, just like a real zero, so the result alone does not tell the two
    // apart.
    QTest::newRow("letters") << "abc" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("lone dot") << "." << qint64(0);
    QTest::newRow("two dots") << "1.2.3" << qint64(0);
    QTest::newRow("exponent") << "1e3" << qint64(0);
    QTest::newRow("inner blank") << "1 0" << qint64(0);
    QTest::newRow("beyond 64 bits saturates")
        << "99999999999999999999999" << std::numeric_limits<qint64>::max();
}

void TestCardInput::parseAmount()
{
    QFETCH(QString, text);
    QFETCH(qint64, hundredths);
    // The :: is needed because the slot of the same name hides the free function inside the class.
    QCOMPARE(::parseAmount(text), hundredths);
}

void TestCardInput::phone_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("138") << "13800138000" << true;
    QTest::newRow("145") << "14512345678" << true;
    QTest::newRow("166") << "16612345678" << true;
    QTest::newRow("175") << "17512345678" << true;
    QTest::newRow("199") << "19912345678" << true;
    QTest::newRow("146 not a prefix") << "14612345678" << false;
    QTest::newRow("174 not a prefix") << "17412345678" << false;
    QTest::newRow("197 not a prefix") << "19712345678" << false;
    QTest::newRow("ten digits") << "1380013800" << false;
    // A valid number with a 0 in front, and in the next row one with a 1 behind: a match on part
    // of the text must not count.
    QTest::newRow("twelve digits with leading zero") << "013800138000" << false;
    QTest::newRow("trailing digit") << "138001380001" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCardInput::phone()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isValidPhone(text), valid);
}

void TestCardInput::cardNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("manager");
    QTest::addColumn<bool>("valid");

    // An empty number passes for an ordinary card but not for a manager card, which needs exactly
    // six hex digits.
    QTest::newRow("empty wallet number") << "" << false << true;
    QTest::newRow("16 hex digits") << "0123456789abcDEF" << false << true;
    QTest::newRow("17 digits") << "01234567890123456" << false << false;
    QTest::newRow("non-hex letter") << "12G4" << false << false;
    QTest::newRow("manager 6 digits") << "A1B2C3" << true << true;
    QTest::newRow("manager 5 digits") << "12345" << true << false;
    QTest::newRow("manager 7 digits") << "1234567" << true << false;
    QTest::newRow("manager empty") << "" << true << false;
    QTest::newRow("manager non-hex") << "12345x" << true << false;
}

void TestCardInput::cardNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, manager);
    QFETCH(bool, valid);
    QCOMPARE(isValidCardNumber(text, manager), valid);
}

void TestCardInput::incrementCardNumber_data()
{
    QTest::addColumn<QByteArray>("number");
    QTest::addColumn<QByteArray>("next");

    QTest::newRow("FF carries") << QByteArray::fromHex("00000000000000FF")
                                << QByteArray::fromHex("0000000000000100");
    QTest::newRow("zero") << QByteArray::fromHex("0000000000000000")
                          << QByteArray::fromHex("0000000000000001");
    // The largest number rolls over to zero, and nothing in the returned bytes signals it.
    QTest::newRow("all FF wraps") << QByteArray::fromHex("FFFFFFFFFFFFFFFF")
                                  << QByteArray::fromHex("0000000000000000");
    // Counting starts at the last byte: four FF bytes turn to 00 and the carry makes 56 into 57.
    QTest::newRow("carry through bytes")
        << QByteArray::fromHex("00123456FFFFFFFF") << QByteArray::fromHex("0012345700000000");
}

void TestCardInput::incrementCardNumber()
{
    QFETCH(QByteArray, number);
    QFETCH(QByteArray, next);
    QCOMPARE(::incrementCardNumber(number), next);
}

void TestCardInput::addToBalance_data()
{
    QTest::addColumn<quint32>("balance");
    QTest::addColumn<qint64>("amount");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint32>("result");

    constexpr quint32 kTop = std::numeric_limits<quint32>::max();
    QTest::newRow("50 onto 12.34") << quint32(1234) << qint64(5000) << true << quint32(6234);
    QTest::newRow("up to the top") << kTop - 100 << qint64(100) << true << kTop;
    QTest::newRow("one past the top") << kTop - 100 << qint64(101) << false << quint32(0);
    QTest::newRow("negative amount") << quint32(1000) << qint64(-1) << false << quint32(0);
    // The low 32 bits of this amount are all ones, the same as kTop, so narrowing it to quint32
    // before the range check would let it pass.
    QTest::newRow("huge amount") << quint32(0) << std::numeric_limits<qint64>::max() << false << quint32(0);
}

void TestCardInput::addToBalance()
{
    QFETCH(quint32, balance);
    QFETCH(qint64, amount);
    QFETCH(bool, accepted);
    QFETCH(quint32, result);

    // Refused rows expect 0 here, so a refusal must not leave a partial or wrapped sum behind.
    quint32 sum = 0;
    QCOMPARE(::addToBalance(balance, amount, &sum), accepted);
    QCOMPARE(sum, result);
}

QTEST_GUILESS_MAIN(TestCardInput)
#include "tst_cardinput.moc"
