// A station on a shared store whose receipts cannot be written: the operator is told, and the
// store's row stands.

#include "journalcuts.h"
#include "receiptbook.h"
#include "recordstore.h"
#include "storefixture.h"

#include <QRadioButton>
#include <QSettings>
#include <QStatusBar>

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

class TestStationReceipts : public QObject
{
    Q_OBJECT

private slots:
    void receiptThatCannotBeWrittenIsSaid();
};

void TestStationReceipts::receiptThatCannotBeWrittenIsSaid()
{
    TestStore store(kPostgres);
    QVERIFY2(store.isReady(), qPrintable(store.problem()));
    const StoreConfig pg = store.config();
    StationConfig config;
    config.beforeWindow = [pg](StationFixture &) {
        QSettings ini(QStringLiteral("userconfig.ini"), QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("records"));
        ini.setValue(QStringLiteral("driver"), QStringLiteral("QPSQL"));
        ini.setValue(QStringLiteral("host"), pg.host);
        ini.setValue(QStringLiteral("port"), pg.port);
        ini.setValue(QStringLiteral("database"), pg.database);
        ini.setValue(QStringLiteral("user"), pg.user);
        ini.setValue(QStringLiteral("password_file"), pg.passwordFile);
        ini.setValue(QStringLiteral("station"), QStringLiteral("counter-1"));
        // A folder where the receipts file belongs: it cannot be opened.
        QDir().mkpath(QString::fromLatin1(ReceiptBook::kFileName));
    };
    StationFixture fx(config);
    QVERIFY(fx.isReady());
    QVERIFY(fx.openPort());
    auto *records = fx.window->findChild<RecordStore *>();
    QVERIFY(runUntil([records] { return records->isReady(); }, kCardReadTimeoutMs));

    QVERIFY(fx.placeNewCard(kSerial));
    fx.window->findChild<QRadioButton *>(QStringLiteral("radioButton_wallet"))->setChecked(true);
    fx.edit("lineEdit_name")->setText(QStringLiteral("王五"));
    fx.edit("lineEdit_cur_money")->setText(QStringLiteral("12.34"));
    const int from = fx.logLines().size();
    fx.button("pushButton_sendcard")->click();
    QVERIFY(fx.waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));

    // The entry's receipt and its row's: each said before the operator goes on.
    const QStringList texts = fx.logTexts(from);
    QCOMPARE(texts.count(ReceiptBook::failedText()), 2);
    QVERIFY(texts.indexOf(ReceiptBook::failedText()) < texts.indexOf(recordStoredText()));
    QCOMPARE(fx.window->statusBar()->currentMessage(), ReceiptBook::failedText());
    QCOMPARE(fx.logFileBytes().count("cannot keep entry"), 2);

    RawConnection raw(pg);
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "Record" where "phyId" = '1A2B3C4D')"))
                 .value(0)
                 .toInt(),
             1);
    QCOMPARE(raw.column(QStringLiteral(R"(select count(*) from "PendingWrite")")).value(0).toInt(), 0);
}

QTEST_MAIN(TestStationReceipts)
#include "tst_stationreceipts.moc"
