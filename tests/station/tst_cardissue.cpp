// Issuing cards end to end: the bytes each card type gets, the record, the refusals.

#include "journalcuts.h"

#include <QCheckBox>
#include <QRadioButton>

namespace {

// Serial for tests that do not compare card bytes with fixed data. Tests that need a second card
// use 2B3C4D5E, so the two never share a serial.
const QByteArray kNewSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

// Each row runs against a station of its own: init() builds the fixture and opens the port,
// cleanup() destroys it. The tests act through the form's widgets, then compare the simulated
// card, the stored records and the messages with what is expected. Card work goes on after a click
// returns, so results are read only after a wait on the log or on a message box.
class TestCardIssue : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void issuedCardHoldsExactBytes_data();
    void issuedCardHoldsExactBytes();
    void refusedIssueLeavesCardNew_data();
    void refusedIssueLeavesCardNew();
    void autoNumberProposesNextNumber();
    void numberOfALiveCardIsRefused_data();
    void numberOfALiveCardIsRefused();

private:
    // Sets every input of the issue form but does not press the button. A null password means a
    // card without one; an empty but non-null password means the option is ticked and the field
    // left blank.
    void fillForm(const QString &radio, const QString &name, const QString &phone, const QString &idNumber,
                  const QString &cardNumber, const QString &amount, const QString &password);

    // Owned here and replaced for each row, so log counts and stored records start afresh and
    // tests can compare them with absolute numbers.
    std::unique_ptr<StationFixture> fx;
};

void TestCardIssue::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestCardIssue::cleanup()
{
    // The leaks have to be collected while the fixture still exists. The check itself comes after
    // the reset because QVERIFY2 returns on failure, which would otherwise skip the teardown at
    // this point.
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestCardIssue::fillForm(const QString &radio, const QString &name, const QString &phone,
                             const QString &idNumber, const QString &cardNumber, const QString &amount,
                             const QString &password)
{
    // The card type is chosen before the password box is asked whether it is enabled, so the
    // answer belongs to the chosen type.
    fx->window->findChild<QRadioButton *>(radio)->setChecked(true);
    fx->edit("lineEdit_name")->setText(name);
    fx->edit("lineEdit_phone")->setText(phone);
    fx->edit("lineEdit_identyNum")->setText(idNumber);
    fx->edit("lineEdit_cardID")->setText(cardNumber);
    fx->edit("lineEdit_cur_money")->setText(amount);
    auto *usePassword = fx->widget<QCheckBox>("checkBox_usepaswd");
    // setChecked() also works on a disabled box, so without this test the form could reach a state
    // that a user cannot produce.
    if (usePassword->isEnabled())
        usePassword->setChecked(!password.isNull());
    fx->edit("lineEdit_paswd")->setText(password);
}

// One row per card type, with the typed values, the exact bytes expected on the card and what the
// form shows after reading it back. The expected bytes are written out by hand so that an error
// shared by the station's writing and reading code still shows up.
void TestCardIssue::issuedCardHoldsExactBytes_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("idNumber");
    QTest::addColumn<QString>("cardNumber");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("password");  // null: no password
    // Three sectors of four 16-byte blocks make 192 bytes. The balance is stored low byte first:
    // 1234 is 0x04D2, so the wallet card holds D2 04 00 00. The checksum that ends the block is
    // the low byte of the sum of the bytes before it, here D2 + 04 = D6. The last block of each
    // sector carries the card key twice, around FF078069, and so differs with the serial.
    QTest::addColumn<QByteArray>("golden"); // sectors 6, 7 and 8 as the card holds them
    QTest::addColumn<int>("cardType");
    // In hundredths, so 12.34 is 1234. It is 0 for the authentication card although 55 is typed.
    QTest::addColumn<int>("money");
    // The number as read back from the card: lower case and without leading zeros, so 00ABCDEF
    // comes back as abcdef.
    QTest::addColumn<QString>("shownNumber");
    QTest::addColumn<QString>("shownMoney"); // null: not checked

    // Card keys: AES-128 of the serial plus 12 zero bytes under the seed key "station-test-key",
    // first six bytes (taken with the openssl command line, not with the station's code).
    QTest::newRow("wallet") << QByteArray::fromHex("1A2B3C4D") << "radioButton_wallet"
                            << "张 三"
                            << "13800138000"
                            << "110101199003071234"
                            << "1234ABCD"
                            << "12.34"
                            << "123456"
                            << QByteArray::fromHex(
                                   // sector 6: password in block 1
                                   "00000000000000000000000000000000"
                                   "31323334353600000000000000000000"
                                   "00000000000000000000000000000000"
                                   "6659B3329ED7FF0780696659B3329ED7"
                                   // sector 7: name (GBK), operator code and phone, ID number
                                   "D5C5C8FD000000000000000000000000"
                                   "4F503031323334353637013800138000"
                                   "01000000000000110101199003071234"
                                   "6659B3329ED7FF0780696659B3329ED7"
                                   // sector 8: status, pile, balance 1234, time, checksum /
                                   // type, number, fixed time, password flag, checksum
                                   "00000000000000D204000000000000D6"
                                   "11000000001234ABCD0000D2989401CE"
                                   "00000000000000000000000000000000"
                                   "6659B3329ED7FF0780696659B3329ED7")
                            << int(WalletCard) << 1234 << "1234abcd"
                            << "12.34";
    // An authentication card ignores the amount field: balance 0, amount 0.
    QTest::newRow("authentication") << QByteArray::fromHex("2B3C4D5E") << "radioButton_author"
                                    << "王五"
                                    << "15912345678"
                                    << "320102198512120012"
                                    << "00ABCDEF"
                                    << "55"
                                    << "739146"
                                    << QByteArray::fromHex("00000000000000000000000000000000"
                                                           "37333931343600000000000000000000"
                                                           "00000000000000000000000000000000"
                                                           "FBD2EF98BFD6FF078069FBD2EF98BFD6"
                                                           "CDF5CEE5000000000000000000000000"
                                                           "4F503031323334353637015912345678"
                                                           "01000000000000320102198512120012"
                                                           "FBD2EF98BFD6FF078069FBD2EF98BFD6"
                                                           "00000000000000000000000000000000"
                                                           "120000000000ABCDEF0000D298940178"
                                                           "00000000000000000000000000000000"
                                                           "FBD2EF98BFD6FF078069FBD2EF98BFD6")
                                    << int(AuthCard) << 0 << "abcdef" << QString();
    // A manager card: fee 1.15 (exactly 115 hundredths), a 6-digit segment, no phone, no ID,
    // no password.
    QTest::newRow("manager") << QByteArray::fromHex("3C4D5E6F") << "radioButton_manager"
                             << "赵六"
                             << ""
                             << ""
                             << "12AB34"
                             << "1.15" << QString()
                             << QByteArray::fromHex("00000000000000000000000000000000"
                                                    "00000000000000000000000000000000"
                                                    "00000000000000000000000000000000"
                                                    "8CA7B6CEFD63FF0780698CA7B6CEFD63"
                                                    "D5D4C1F9000000000000000000000000"
                                                    "4F503031323334353637000000000000"
                                                    "01000000000000000000000000000000"
                                                    "8CA7B6CEFD63FF0780698CA7B6CEFD63"
                                                    "00000000000000730000000000000073"
                                                    "13000000000012AB340000D298940002"
                                                    "00000000000000000000000000000000"
                                                    "8CA7B6CEFD63FF0780698CA7B6CEFD63")
                             << int(ManagerCard) << 115 << "12ab34"
                             << "1.15";
}

// Issues one card through the form and checks it three times: the bytes on the card, the stored
// record, and the form after the station has read the card again.
void TestCardIssue::issuedCardHoldsExactBytes()
{
    QFETCH(QByteArray, serial);
    QFETCH(QString, radio);
    QFETCH(QString, name);
    QFETCH(QString, phone);
    QFETCH(QString, idNumber);
    QFETCH(QString, cardNumber);
    QFETCH(QString, amount);
    QFETCH(QString, password);
    QFETCH(QByteArray, golden);
    QFETCH(int, cardType);
    QFETCH(int, money);
    QFETCH(QString, shownNumber);
    QFETCH(QString, shownMoney);

    QVERIFY(fx->placeNewCard(serial));
    fillForm(radio, name, phone, idNumber, cardNumber, amount, password);
    fx->button("pushButton_sendcard")->click();
    // The dump is taken only once the log reports the stored record. Straight after the click the
    // write may still be under way.
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(hexLines(StationFixture::dataSectors(fx->simulator.cardDump())), hexLines(golden));

    const QList<StoredRecord> rows = fx->storedRecords();
    // QCOMPARE leaves the function on a mismatch, so rows[0] is not reached with an empty list.
    QCOMPARE(rows.size(), 1);
    const StoredRecord &row = rows[0];
    QCOMPARE(row.optType, int(Issue));
    QCOMPARE(row.phyId, QString::fromLatin1(serial.toHex().toUpper()));
    // The record keeps the number as it was typed, with its case and leading zeros, unlike the
    // form after the read.
    QCOMPARE(row.cardId, cardNumber);
    // Blanks inside the name are dropped: the wallet row types one between the two characters, and
    // neither the record nor the card has it.
    QCOMPARE(row.userName, QString(name).remove(QLatin1Char(' ')));
    QCOMPARE(row.cardType, cardType);
    QCOMPARE(row.money, qint64(money));
    // For an issue this field repeats the amount as decimal text in hundredths, "1234" for 12.34.
    QCOMPARE(row.pararm, QString::number(money));
    QCOMPARE(row.phone, phone);
    QCOMPARE(row.idNum, idNumber);
    // The record tells whether the card has a password but must not hold the password itself, even
    // when one was set.
    QCOMPARE(row.usePaswd, password.isNull() ? 0 : 1);
    QVERIFY(row.paswd.isEmpty());
    QVERIFY(!row.createTime.isEmpty());
    // Issuing is the first operation on the card, so both times have to be equal.
    QCOMPARE(row.optTime, row.createTime);

    // The station reads the card it has just written and shows it.
    QVERIFY(fx->waitForLog(readDoneText()));
    QCOMPARE(int(fx->flow()->kind()), int(CardFlow::KindIssued));
    QCOMPARE(fx->edit("lineEdit_name")->text(), QString(name).remove(QLatin1Char(' ')));
    QCOMPARE(fx->edit("lineEdit_phone")->text(), phone);
    QCOMPARE(fx->edit("lineEdit_identyNum")->text(), idNumber);
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), shownNumber);
    // The authentication row leaves this null, which skips the comparison.
    if (!shownMoney.isNull())
        QCOMPARE(fx->edit("lineEdit_cur_money")->text(), shownMoney);
    QCOMPARE(fx->edit("lineEdit_cardStatus")->text(), QStringLiteral("正常"));
    QVERIFY(fx->window->findChild<QRadioButton *>(radio)->isChecked());
    QCOMPARE(fx->widget<QCheckBox>("checkBox_usepaswd")->isChecked(), !password.isNull());
}

// Each row breaks one rule and leaves the other fields acceptable, so the expected message can
// only come from that rule.
void TestCardIssue::refusedIssueLeavesCardNew_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("cardNumber");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("password"); // null: password not enabled
    QTest::addColumn<QString>("message");

    const QString wallet = QStringLiteral("radioButton_wallet");
    const QString manager = QStringLiteral("radioButton_manager");
    // Nine characters of two bytes each make 18 bytes, more than the 16-byte block that holds the
    // name on the card.
    QTest::newRow("name of 18 GBK bytes") << wallet << "一二三四五六七八九"
                                          << ""
                                          << ""
                                          << "10" << QString() << "用户名不能太长.";
    // A valid number with a 0 in front. The card stores phones in this padded form, but the form
    // must not accept it as input.
    QTest::newRow("12-digit phone") << wallet << "张三"
                                    << "013800138000"
                                    << ""
                                    << "10" << QString() << "手机号码格式不对.";
    QTest::newRow("manager segment of 5 digits") << manager << "张三"
                                                 << ""
                                                 << "12345"
                                                 << "10" << QString() << "卡号格式不对.";
    QTest::newRow("amount 0") << wallet << "张三"
                              << ""
                              << ""
                              << "0" << QString() << "充值金额不对.";
    // Just above the limit of 10000. The parser itself passes this amount on, so the refusal has
    // to come from the issue check.
    QTest::newRow("amount 10000.1") << wallet << "张三"
                                    << ""
                                    << ""
                                    << "10000.1" << QString() << "充值金额不对.";
    // The third decimal is cut, so 0.001 becomes 0 hundredths and is refused like a zero amount.
    QTest::newRow("manager fee 0.001") << manager << "张三"
                                       << ""
                                       << "123456"
                                       << "0.001" << QString() << "充值金额不对.";
    // The empty string is not null, so fillForm() ticks the password box and leaves the field
    // blank.
    QTest::newRow("password enabled but empty") << wallet << "张三"
                                                << ""
                                                << ""
                                                << "10"
                                                << ""
                                                << "密码不能为空.";
}

// A refusal has to come before anything is written: the message appears, the flow stays in read
// mode, and both card and store remain as they were.
void TestCardIssue::refusedIssueLeavesCardNew()
{
    QFETCH(QString, radio);
    QFETCH(QString, name);
    QFETCH(QString, phone);
    QFETCH(QString, cardNumber);
    QFETCH(QString, amount);
    QFETCH(QString, password);
    QFETCH(QString, message);

    QVERIFY(fx->placeNewCard(kNewSerial));
    // Taken before the form is filled, so that any later change to the card shows up in the
    // comparison.
    const QByteArray before = fx->simulator.cardDump();
    fillForm(radio, name, phone, QString(), cardNumber, amount, password);
    QCOMPARE(fx->messageFrom("pushButton_sendcard"), message);
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    QCOMPARE(fx->logCount(QStringLiteral("正在发卡，请勿移动卡片.")), 0);
    // Gives the station one more search interval, so that a write started late would still be seen
    // in the dump.
    QTest::qWait(CardFlow::kFindIntervalMs);
    QCOMPARE(fx->simulator.cardDump(), before);
    QVERIFY(fx->storedRecords().isEmpty());
}

// With automatic numbering on, a new card is offered the number after the last one issued, or
// nothing if none has been issued.
void TestCardIssue::autoNumberProposesNextNumber()
{
    fx->widget<QCheckBox>("checkBox_autoid")->setChecked(true);
    QVERIFY(fx->placeNewCard(kNewSerial));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), QString()); // nothing issued yet
    // The typed number replaces the empty proposal and becomes the base of the next one. Numbers
    // count in hexadecimal, so FF is followed by 100, shown without its leading zeros.
    fillForm(QStringLiteral("radioButton_wallet"), QStringLiteral("张三"), QString(), QString(),
             QStringLiteral("00000000000000FF"), QStringLiteral("1"), QString());
    fx->button("pushButton_sendcard")->click();
    // The first card must be finished, including the read after the write, before it is taken
    // away.
    QVERIFY(fx->waitForLog(readDoneText(), 1, kCardWriteTimeoutMs));

    fx->simulator.removeCard();
    // A different serial, so the station sees another new card and not the one just issued.
    QVERIFY(fx->placeNewCard(QByteArray::fromHex("2B3C4D5E")));
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), QStringLiteral("100"));
}

// Each row issues two cards in turn. The columns give their numbers, whether the first card is
// cancelled in between, and whether the second must be refused.
void TestCardIssue::numberOfALiveCardIsRefused_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("firstNumber");
    QTest::addColumn<QString>("secondNumber");
    QTest::addColumn<bool>("firstCancelled");
    QTest::addColumn<bool>("refused");

    QTest::newRow("same number") << "radioButton_wallet" << "100300" << "100300" << false << true;
    // Numbers are compared by value, not as text: ab12 and 00AB12 are the same number.
    QTest::newRow("leading zeros and case") << "radioButton_author" << "ab12" << "00AB12" << false << true;
    QTest::newRow("the first card cancelled") << "radioButton_wallet" << "100300" << "100300" << true << false;
    QTest::newRow("another number") << "radioButton_wallet" << "100300" << "100301" << false << false;
    // Manager cards carry a six-digit segment instead of a number of their own, so two of them may
    // share it.
    QTest::newRow("manager segments are exempt") << "radioButton_manager" << "123456" << "123456" << false
                                                 << false;
}

// Two cards never carry the same number while both are in use; a cancelled card gives its up.
void TestCardIssue::numberOfALiveCardIsRefused()
{
    QFETCH(QString, radio);
    QFETCH(QString, firstNumber);
    QFETCH(QString, secondNumber);
    QFETCH(bool, firstCancelled);
    QFETCH(bool, refused);

    QVERIFY(fx->placeNewCard(kNewSerial));
    fillForm(radio, QStringLiteral("张三"), QString(), QString(), firstNumber, QStringLiteral("1"), QString());
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText(), 1, kCardWriteTimeoutMs));
    if (firstCancelled) {
        // Cancelling adds a second stored record and turns the card back into a new one. The issue
        // has already logged one stored record, so waiting for a count of 1 would return at once,
        // before the cancellation is done.
        fx->button("pushButton_clear")->click();
        QVERIFY(fx->waitForLog(recordStoredText(), 2, kCardWriteTimeoutMs));
        QVERIFY(fx->waitForLog(newCardText(), 2, kCardWriteTimeoutMs));
    }
    fx->simulator.removeCard();

    const QByteArray second = QByteArray::fromHex("2B3C4D5E");
    QVERIFY(fx->placeNewCard(second));
    // The simulator keeps both cards, so the dump is asked for by serial.
    const QByteArray before = fx->simulator.cardDump(second);
    // The starting count is 1, or 2 after a cancellation. Only a rise above it means that the
    // second card was recorded.
    const int stored = fx->logCount(recordStoredText());
    fillForm(radio, QStringLiteral("李四"), QString(), QString(), secondNumber, QStringLiteral("1"), QString());
    // The store answers when it has checked the number, inside the transaction of the entry.
    const auto shown = watchMessageBox();
    fx->button("pushButton_sendcard")->click();
    // Waits for whichever outcome comes first, a message or a new record. Waiting for just one
    // would run into the timeout in the rows that expect the other.
    QVERIFY(runUntil([&] { return !shown->isEmpty() || fx->logCount(recordStoredText()) > stored; },
                     kCardWriteTimeoutMs));
    if (refused) {
        QCOMPARE(*shown, numberTakenText());
        QTest::qWait(CardFlow::kFindIntervalMs);
        QCOMPARE(fx->simulator.cardDump(second), before);
        // The one entry belongs to the first card, so writing to the second card must not even
        // have begun.
        QCOMPARE(fx->logCount(QStringLiteral("正在发卡，请勿移动卡片.")), 1);
        QCOMPARE(fx->storedRecords().size(), 1);
    } else {
        QCOMPARE(*shown, QString());
        // Three records are issue, cancellation and issue; without the cancellation there are two
        // issues.
        QCOMPARE(fx->storedRecords().size(), firstCancelled ? 3 : 2);
    }
}

// The tests work with real widgets, so they need the full application object that QTEST_MAIN
// creates, not the guiless variant.
QTEST_MAIN(TestCardIssue)
#include "tst_cardissue.moc"
