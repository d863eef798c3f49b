// An unresolved journal entry left by a real cut write, resolved by root in the cash desk: recorded,
// the row goes in as journaled and the card takes operations again; voided, no row goes in and a
// card left with mixed keys is restored to factory state from the desk and issued again.

#include "journalcuts.h"

#include "recorddialog.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTableWidget>

namespace {

const QByteArray kSerial = QByteArray::fromHex("3C4D5E6F");
constexpr quint32 kStartBalance = 5000;
// Recharge: balance and status live in purse block 0, the fifth write. Issue: the fourth, in the
// holder sector, while the purse sector still has its factory key.
constexpr int kRechargeChangingWrite = 5;
constexpr int kIssueChangingWrite = 4;

QString restoredText()
{
    return QStringLiteral("已恢复为新卡.");
}

// The first column of every row of a statement on the station's database, read-only.
QVariantList queryFileColumn(const StationFixture &fx, const QString &sql)
{
    QVariantList values;
    onSqliteFile(fx.dbFile(), QStringLiteral("resolve-test-readback"), true, [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        if (!query.exec(sql))
            qWarning() << sql << query.lastError().text();
        while (query.next())
            values << query.value(0);
    });
    return values;
}

RecordDialog *openCashDesk(StationFixture &fx)
{
    fx.action("actionreadRecord")->trigger();
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *desk = qobject_cast<RecordDialog *>(window))
            return desk;
    }
    return nullptr;
}

// Rewrites one data block of the card on the simulator while it is away, as a pile or a tool would.
void changeBlockMeanwhile(StationFixture &fx, int sector, int block, char byte)
{
    QByteArray dump = fx.simulator.cardDump(kSerial);
    const int offset = 16 * (4 * (StationFixture::kBaseSector + sector) + block);
    dump[offset] = byte;
    QVERIFY(fx.simulator.placeDump(dump));
    fx.simulator.removeCard();
}

QVariantList restoreTraces(const StationFixture &fx)
{
    return queryFileColumn(fx,
                           QStringLiteral("select account || '|' || note || '|' || voidedEntryId || '|' || "
                                          "(station <> '') from EntryTrace where kind = 'restored'"));
}

QVariantList resolutions(const StationFixture &fx)
{
    return queryFileColumn(fx,
                           QStringLiteral("select resolver || '|' || kind || '|' || note from Resolution"));
}

} // namespace

class TestResolveWrites : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordedEntryWritesItsRow();
    void voidedEntryThenRestoreAndIssue();
    void restoreRefusesACardOfAnotherEntry();

private:
    // Resolves the desk's one unresolved entry with the button named button.
    void resolveInDesk(RecordDialog *desk, const char *button);
    // An issue cut with the purse sector still on its factory key, the purse changed meanwhile, and
    // voided by root in the desk returned.
    RecordDialog *voidCutIssue();

    std::unique_ptr<StationFixture> fx;
};

void TestResolveWrites::init()
{
    StationConfig config;
    config.account = AccountRoot;
    fx = std::make_unique<StationFixture>(config);
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestResolveWrites::cleanup()
{
    if (!fx)
        return;
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestResolveWrites::resolveInDesk(RecordDialog *desk, const char *button)
{
    QVERIFY(desk);
    QVERIFY(runUntil([&] { return !desk->isBusy(); }, kCardReadTimeoutMs));
    auto *pending = desk->findChild<QTableWidget *>(QStringLiteral("tableWidget_pending"));
    QCOMPARE(pending->rowCount(), 1);
    QCOMPARE(pending->item(0, 2)->text(), QStringLiteral("3C4D5E6F"));
    pending->selectRow(0);
    desk->findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("与持卡人核对"));
    QSignalSpy resolved(desk, &RecordDialog::resolveFinished);
    desk->findChild<QPushButton *>(QLatin1String(button))->click();
    QVERIFY(resolved.wait(kCardReadTimeoutMs));
    QCOMPARE(resolved.at(0).at(0).toBool(), true);
    QVERIFY(runUntil([&] { return !desk->isBusy(); }, kCardReadTimeoutMs));
    QCOMPARE(pending->rowCount(), 0);
    QVERIFY(journalRows(*fx).isEmpty());
}

// The recharge reached the card before a pile charged it: root records it, and the card is free.
void TestResolveWrites::recordedEntryWritesItsRow()
{
    QVERIFY(fx->placeIssuedCard(kSerial, walletCardImage(kStartBalance)));
    {
        CardCut cutter(*fx);
        cutter.afterRequest(CmdWriteSector, kRechargeChangingWrite, false);
        answerInputDialog(QStringLiteral("1.00"), true);
        fx->button("pushButton_charger")->click();
        QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
    }
    changeBlockMeanwhile(*fx, CardImage::PurseSector, 0, '\x11');
    fx->simulator.placeCard(kSerial);
    QVERIFY(fx->waitForLog(mismatchText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(unresolvedBlockedText()));
    QCOMPARE(journalRows(*fx).value(0).state, QStringLiteral("unresolved"));

    const int reads = fx->logCount(readDoneText());
    resolveInDesk(openCashDesk(*fx), "pushButton_recorded");
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Recharge));
    QCOMPARE(rows[0].pararm, QStringLiteral("100"));
    QCOMPARE(queryFileColumn(*fx, QStringLiteral("select account from Record")), QVariantList{"root"});
    QCOMPARE(resolutions(*fx), QVariantList{QStringLiteral("root|recorded|与持卡人核对")});

    // Read again at once: the card takes an operation.
    QVERIFY(fx->waitForLog(readDoneText(), reads + 1));
    answerInputDialog(QStringLiteral("1.00"), true);
    fx->button("pushButton_charger")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QCOMPARE(fx->storedRecords().size(), 2);
}

// An issue cut while the purse sector still had its factory key, the card altered meanwhile: root
// voids it, restores the card from the desk and issues it again.
RecordDialog *TestResolveWrites::voidCutIssue()
{
    [&] {
        QVERIFY(fx->placeNewCard(kSerial));
        {
            CardCut cutter(*fx);
            cutter.afterRequest(CmdWriteSector, kIssueChangingWrite, false);
            fillWalletIssue(*fx);
            fx->button("pushButton_sendcard")->click();
            QVERIFY(fx->waitForLog(unfinishedText(), 1, kCardWriteTimeoutMs));
        }
        changeBlockMeanwhile(*fx, CardImage::PurseSector, 0, '\x22');
        fx->simulator.placeCard(kSerial);
        QVERIFY(fx->waitForLog(mismatchText(), 1, kCardWriteTimeoutMs));
        QCOMPARE(journalRows(*fx).value(0).state, QStringLiteral("unresolved"));
    }();
    if (QTest::currentTestFailed())
        return nullptr;
    RecordDialog *desk = openCashDesk(*fx);
    if (!desk)
        return nullptr;
    auto *restore = desk->findChild<QPushButton *>(QStringLiteral("pushButton_restore"));
    if (restore->isEnabled())
        return nullptr;
    resolveInDesk(desk, "pushButton_voided");
    return QTest::currentTestFailed() ? nullptr : desk;
}

void TestResolveWrites::voidedEntryThenRestoreAndIssue()
{
    RecordDialog *desk = voidCutIssue();
    QVERIFY(desk);
    auto *restore = desk->findChild<QPushButton *>(QStringLiteral("pushButton_restore"));
    QVERIFY(fx->storedRecords().isEmpty());
    QCOMPARE(resolutions(*fx), QVariantList{QStringLiteral("root|voided|与持卡人核对")});

    // Read again without its entry, the card's mixed keys refuse it: root may restore it now, with
    // a note for its audit row.
    QVERIFY(runUntil([&] { return restore->isEnabled(); }, kCardWriteTimeoutMs));
    desk->findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("半写卡恢复"));
    restore->click();
    QVERIFY(fx->waitForLog(restoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(runUntil([&] { return !restoreTraces(*fx).isEmpty(); }, kCardReadTimeoutMs));
    const QVariantList voidedIds = queryFileColumn(*fx, QStringLiteral("select entryId from Resolution"));
    QCOMPARE(restoreTraces(*fx),
             QVariantList{QStringLiteral("root|半写卡恢复|%1|1").arg(voidedIds.value(0).toLongLong())});
    QCOMPARE(pictureOnCard(*fx, kSerial).text(), factoryPicture().text());
    QVERIFY(fx->waitForLog(newCardText(), 2));
    QVERIFY(!restore->isEnabled());

    fillWalletIssue(*fx);
    fx->button("pushButton_sendcard")->click();
    QVERIFY(fx->waitForLog(recordStoredText(), 1, kCardWriteTimeoutMs));
    QVERIFY(fx->waitForLog(readDoneText()));
    const QList<StoredRecord> rows = fx->storedRecords();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].optType, int(Issue));
    QVERIFY(journalRows(*fx).isEmpty());
}

// The voided issue's card was written over with another card's holder since: it is not a
// half-written card of that entry, and the restore leaves it as it is.
void TestResolveWrites::restoreRefusesACardOfAnotherEntry()
{
    RecordDialog *desk = voidCutIssue();
    QVERIFY(desk);
    auto *restore = desk->findChild<QPushButton *>(QStringLiteral("pushButton_restore"));
    QVERIFY(runUntil([&] { return restore->isEnabled(); }, kCardWriteTimeoutMs));
    changeBlockMeanwhile(*fx, CardImage::HolderSector, 0, 'Z');
    const QByteArray altered = fx->simulator.cardDump(kSerial);
    fx->simulator.placeCard(kSerial);
    QVERIFY(runUntil([&] { return restore->isEnabled(); }, kCardWriteTimeoutMs));

    desk->findChild<QLineEdit *>(QStringLiteral("lineEdit_note"))->setText(QStringLiteral("半写卡恢复"));
    restore->click();
    auto *label = desk->findChild<QLabel *>(QStringLiteral("label_pending"));
    QVERIFY(runUntil([&] { return label->text() == QStringLiteral("该卡现在不能恢复为新卡."); },
                     kCardWriteTimeoutMs));
    QCOMPARE(fx->simulator.cardDump(kSerial).toHex(), altered.toHex());
    QVERIFY(restoreTraces(*fx).isEmpty());
    QVERIFY(journalRows(*fx).isEmpty());
}

QTEST_MAIN(TestResolveWrites)
#include "tst_resolvewrites.moc"
