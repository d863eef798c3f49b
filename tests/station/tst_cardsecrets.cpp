// Sector keys, trailers and card passwords stay out of log.txt, the log pane and the database.
// Every end-to-end test file scans after each test; this one proves the scan can see a leak and
// runs a whole card life with passwords through it.

#include "stationfixture.h"

#include "frame.h"

#include <QCheckBox>
#include <QRadioButton>

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

class TestCardSecrets : public QObject
{
    Q_OBJECT

private slots:
    void scanSeesWhatLeaks_data();
    void scanSeesWhatLeaks();
    void cardLifeLeavesNoSecret();
};

void TestCardSecrets::scanSeesWhatLeaks_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("log.txt") << "log.txt";
    QTest::newRow("log pane") << "log pane";
}

void TestCardSecrets::scanSeesWhatLeaks()
{
    QFETCH(QString, place);
    StationFixture fx;
    QVERIFY(fx.isReady());
    QVERIFY(fx.openPort());
    QVERIFY(fx.placeNewCard(kSerial));
    QVERIFY(fx.leakedSecrets().isEmpty());
    // The station's own diagnostics do reach the scanned log.txt.
    QCOMPARE(fx.logFileCount("phyId=1a2b3c4d"), 1);

    const QByteArray key = deriveCardKey(fx.config.operatorKey, kSerial);
    const QString planted = QStringLiteral("key %1").arg(QString::fromLatin1(key.toHex().toUpper()));
    if (place == QLatin1String("log.txt"))
        qDebug("%s", qPrintable(planted));
    else
        fx.window->appendLog(planted);
    const QStringList leaks = fx.leakedSecrets();
    QCOMPARE(leaks.size(), 1);
    QVERIFY(leaks[0].contains(place));
}

void TestCardSecrets::cardLifeLeavesNoSecret()
{
    StationFixture fx;
    QVERIFY(fx.isReady());
    QVERIFY(fx.openPort());
    const QByteArray firstPassword = QByteArrayLiteral("739146");
    const QByteArray secondPassword = QByteArrayLiteral("582604");
    fx.rememberSecret(firstPassword);
    fx.rememberSecret(secondPassword);

    QVERIFY(fx.placeNewCard(kSerial));
    fx.edit("lineEdit_name")->setText(QStringLiteral("张三"));
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("100"));
    fx.widget<QCheckBox>("checkBox_usepaswd")->setChecked(true);
    fx.edit("lineEdit_paswd")->setText(QString::fromLatin1(firstPassword));
    fx.button("pushButton_sendcard")->click();
    QVERIFY(fx.waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx.waitForLog(readDoneText(), 1));

    answerInputDialog(QStringLiteral("50"), true);
    fx.button("pushButton_charger")->click();
    QVERIFY(fx.waitForLog(recordStoredText(), 2, kCardWriteTimeoutMs));
    QVERIFY(fx.waitForLog(readDoneText(), 2));

    answerInputDialog(QString::fromLatin1(secondPassword), true);
    fx.button("pushButton_password")->click();
    QVERIFY(fx.waitForLog(QStringLiteral("修改密码成功."), 1, kCardWriteTimeoutMs));
    QVERIFY(fx.waitForLog(readDoneText(), 3));

    // A write that fails on every attempt goes through the retry diagnostics too.
    fx.simulator.dropReplies(1000);
    answerInputDialog(QStringLiteral("5"), true);
    fx.button("pushButton_deduct")->click();
    QVERIFY(fx.waitForLog(writeFailedText(), 1, kCardWriteTimeoutMs));
    fx.simulator.dropReplies(0);
    QVERIFY(fx.waitForLog(readDoneText(), 4));

    fx.button("pushButton_clear")->click();
    QVERIFY(fx.waitForLog(recordStoredText(), 3, kCardWriteTimeoutMs));
    QVERIFY(fx.waitForLog(newCardText(), 2));
    QCOMPARE(fx.storedRecords().size(), 3);

    const QStringList leaks = fx.leakedSecrets();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestCardSecrets)
#include "tst_cardsecrets.moc"
