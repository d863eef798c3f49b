// Unlock, cancel and password change end to end.

#include "stationfixture.h"

#include "fieldcodecs.h"

#include <QRadioButton>

namespace {

// Drives unlock, cancel and password change through the station form's buttons and checks what
// they leave on the simulated card, in the log and in the stored records. A test places an issued
// card, clicks a button, waits for a log line that marks the end of the work, and only then reads
// the card and the records. The fixture is rebuilt around each test row, so no card, log or record
// carries over. Cleanup also scans for leaked secrets, so a row can fail there after its own
// checks passed.
const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

// Qt Test runs the private slots as tests, pairs a slot with the one of the same name ending in
// _data, and calls init and cleanup around each data row.
class TestCardMaintenance : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unlockOnlyLockedCards_data();
    void unlockOnlyLockedCards();
    void cancelledCardCanBeIssuedAgain();
    void passwordChange_data();
    void passwordChange();

private:
    // Held by pointer so that it can be destroyed and built anew between rows.
    std::unique_ptr<StationFixture> fx;
};

// A failed check here makes Qt Test skip the test body, so the tests can rely on a ready fixture
// with an open port.
void TestCardMaintenance::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestCardMaintenance::cleanup()
{
    // The scan needs the live fixture, so it comes before the reset. The check comes last because
    // QVERIFY2 returns on failure, which would leave the old fixture alive while the next init
    // builds a new one.
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestCardMaintenance::unlockOnlyLockedCards_data()
{
    QTest::addColumn<int>("status");
    // The cast matches the int column; QFETCH must later name the same type.
    QTest::newRow("locked") << int(StatusLocked);
    QTest::newRow("normal") << int(StatusNormal);
    QTest::newRow("frozen") << int(StatusFrozen);
}

void TestCardMaintenance::unlockOnlyLockedCards()
{
    QFETCH(int, status);
    CardImage image = walletCardImage(5000);
    image.setCardStatus(quint8(status));
    QVERIFY(fx->placeIssuedCard(kSerial, image));

    // Cards that are not locked get only a message. The wait of one find interval gives a write
    // started by mistake time to show before the card is compared.
    if (status != StatusLocked) {
        QCOMPARE(fx->messageFrom("pushButton_unlock"), QStringLiteral("卡状态正常."));
        QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
        QTest::qWait(CardFlow::kFindIntervalMs);
        QCOMPARE(fx->cardOnField().block(CardImage::PurseSector, 0), image.block(CardImage::PurseSector, 0));
        QVERIFY(fx->storedRecords().isEmpty());
        return;
    }
    fx->button("pushButton_unlock")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("正在解锁，请勿移动卡片.")), 1);

    // Status 1 -> 0 and the checksum one lower: nothing else in the block moves.
    QByteArray expectedBlock = image.block(CardImage::PurseSector, 0);
    // Byte 0 holds the status and byte 15 the checksum. The quint8 cast lets the checksum wrap:
    // 0x00 becomes 0xFF.
    expectedBlock[0] = char(StatusNormal);
    expectedBlock[15] = char(quint8(expectedBlock.at(15)) - 1);
    QCOMPARE(fx->cardOnField().block(CardImage::PurseSector, 0).toHex(' '), expectedBlock.toHex(' '));

    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Unlock));
    // The record carries the unchanged balance, since unlocking moves no money.
    QCOMPARE(rows[0].money, qint64(5000));
    // The status field is checked only after a second completed read, when the form shows the card
    // as it is after the write.
    QVERIFY(fx->waitForLog(readDoneText(), 2));
    QCOMPARE(fx->edit("lineEdit_cardStatus")->text(), QStringLiteral("正常"));
}

void TestCardMaintenance::cancelledCardCanBeIssuedAgain()
{
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(1000)));
    fx->button("pushButton_clear")->click(); // no question asked
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("正在注销，请勿移动卡片.")), 1);
    QVERIFY(fx->waitForLog(newCardText()));

    const QByteArray dump = fx->simulator.cardDump();
    const QByteArray factoryTrailer = buildTrailer(transportKey());
    // The dump is flat, with 16 bytes a block and 4 blocks a sector. The trailer of sector 6 is
    // block 27, at offset 432, and its first data block is block 24, at offset 384.
    for (int sector = 6; sector <= 8; ++sector) {
        QCOMPARE(dump.mid(16 * (4 * sector + 3), 16).toHex(), factoryTrailer.toHex());
        for (int block = 0; block < 3; ++block)
            QCOMPARE(dump.mid(16 * (4 * sector + block), 16), QByteArray(16, '\0'));
    }
    QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Cancel));
    QCOMPARE(rows[0].money, qint64(1000)); // the balance read before cancelling
    QCOMPARE(rows[0].phyId, QStringLiteral("1A2B3C4D"));

    // Back on factory keys, the card takes a new issue like any blank one.
    fx->window->findChild<QRadioButton *>(QStringLiteral("radioButton_author"))->setChecked(true);
    fx->edit("lineEdit_name")->setText(QStringLiteral("王五"));
    fx->button("pushButton_sendcard")->click();
    // The count is 2 because the cancel already logged one stored record.
    QVERIFY(fx->waitForLog(recordStoredText(), 2, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText()));
    QCOMPARE(int(fx->cardOnField().cardType()), int(AuthCard));
    rows = fx->storedRecords();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[1].optType, int(Issue));
}

void TestCardMaintenance::passwordChange_data()
{
    QTest::addColumn<QString>("oldPassword"); // null: the card has none
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<bool>("usePassword");
    QTest::addColumn<QByteArray>("passwordBlock");

    // The padding shows that the old password is fully overwritten: replacing just two bytes would
    // leave "124321".
    QTest::newRow("6 characters to 2") << "654321"
                                       << "12" << true << QByteArray("12").leftJustified(16, '\0');
    QTest::newRow("first password") << QString() << "4321" << true
                                    << QByteArray("4321").leftJustified(16, '\0');
    // Switching the password off keeps its bytes on the card: only the flag changes.
    QTest::newRow("empty switches it off") << "654321"
                                           << "" << false << QByteArray("654321").leftJustified(16, '\0');
}

void TestCardMaintenance::passwordChange()
{
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(bool, usePassword);
    QFETCH(QByteArray, passwordBlock);

    CardImage image = walletCardImage(1000);
    // Null and empty differ here: a null old password means the card starts without one.
    if (!oldPassword.isNull()) {
        image.setUsePassword(true);
        image.setCardPassword(oldPassword);
        // Registers the old password for the scan in cleanup.
        fx->rememberSecret(oldPassword.toLatin1());
    }
    QVERIFY(fx->placeIssuedCard(kSerial, image));

    answerInputDialog(newPassword, true);
    fx->button("pushButton_password")->click();
    // Waits for the password message, as this operation stores no record and the usual line would
    // never come.
    QVERIFY(fx->waitForLog(QStringLiteral("修改密码成功."), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->logCount(QStringLiteral("正在修改密码，请勿移动卡片.")), 1);
    QCOMPARE(fx->logCount(QStringLiteral("写卡完成.正在写数据库.")), 1);
    QCOMPARE(fx->logCount(recordStoredText()), 0);

    const CardImage onCard = fx->cardOnField();
    QCOMPARE(onCard.cardPasswordBytes().toHex(' '), passwordBlock.toHex(' '));
    QCOMPARE(onCard.usePassword(), usePassword);
    // Recomputes the checksum from the bytes now on the card, so a changed block with a stale
    // checksum fails.
    QCOMPARE(onCard.purseChecksum(1), blockChecksum(onCard.block(CardImage::PurseSector, 1)));
    QVERIFY(fx->storedRecords().isEmpty());
}

// The generated main creates the application object that the widgets need.
QTEST_MAIN(TestCardMaintenance)
#include "tst_cardmaintenance.moc"
