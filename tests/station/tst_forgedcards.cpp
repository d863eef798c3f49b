// Forged and replayed cards at the counter, end to end: the card is read and shown as it is, the
// pane and a message box say why, and every operation that moves money or lets it charge is refused.

#include "stationfixture.h"

#include "cardcheck.h"
#include "recorddatabase.h"

#include <QTimer>

// Drives a whole station against a simulated reader, with cards whose contents may contradict what
// the store recorded. Each test seeds the store with an issue row where it needs one, then lays
// one or more card images on the reader in turn. It then compares the form, the log, the message
// boxes, the stored records and the card itself. The seeding has to come before the first read,
// because the read is what judges the card against the ledger. A fresh station and a poller that
// answers message boxes surround every data row, so counts of boxes and log lines start from zero.
Q_DECLARE_METATYPE(QList<int>)

namespace {

const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

// "2000 0", "1000 600 locked": a placement's balance and lastChargeTime, and whether a pile holds it.
CardImage placement(quint8 cardType, const QString &words)
{
    // A missing second word reads as time 0, and "locked" counts wherever it stands: "1000 600
    // locked" gives balance 1000, last charge time 600 and a locked status.
    const QStringList parts = words.split(QLatin1Char(' '));
    CardImage image = cardImageOfType(cardType, parts.value(0).toUInt());
    image.setLastChargeTime(parts.value(1).toUInt());
    image.setCardStatus(parts.contains(QStringLiteral("locked")) ? StatusLocked : StatusNormal);
    // Comes after the last field is set, so a raised balance still carries matching checksums and
    // only the ledger or the card's earlier readings can give it away.
    image.updateChecksums();
    return image;
}

// The store's issue row of the card, as a station of this store would have written it.
bool seedIssue(const StationFixture &fx, quint8 cardType, quint32 money)
{
    // Opens a second connection on the fixture's own database file, so the row is there for the
    // running station to find.
    StoreConfig config;
    config.sqliteFile = fx.dbFile();
    config.station = QStringLiteral("counter-1");
    RecordDatabase store(config, QStringLiteral("seed"));
    if (!store.open())
        return false;
    OperationRecord row;
    row.phyId = QString::fromLatin1(kSerial.toHex().toUpper());
    // Taken from the same image builder as the placements, so the row and the card agree on the
    // number and only the money can differ.
    row.cardId = cardImageOfType(cardType).cardNumber();
    row.CardType = cardType;
    row.money = money;
    row.optType = Issue;
    // The amount goes in twice, as money and as text; the text is what the decision test later
    // reads back as "1 2000".
    row.pararm = QString::number(money);
    return store.insertRecord(row);
}

// Answers every message box as it shows, keeping its text: the station's boxes come from the
// read as well as from the buttons.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        timer.setInterval(kDialogPollMs);
        // The timer goes on firing inside the nested event loop of a modal dialog, so a box can be
        // answered while the code that opened it is still waiting.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (MyMessageBox *box = findVisibleDialog<MyMessageBox>()) {
                texts << box->text();
                pressDialogAnswer(box, AnswerOk);
            }
        });
        timer.start();
    }
    QStringList texts;

private:
    // Declared after the texts and so destroyed before them: the callback cannot append to a list
    // that is already gone.
    QTimer timer;
};

// Keeps the order of the signs, which matters because the test joins the texts and compares them
// with the text of a single box.
QStringList textsOf(const QList<int> &signs)
{
    QStringList texts;
    for (const int sign : signs)
        texts << cardSignText(CardSign(sign));
    return texts;
}

} // namespace

class TestForgedCards : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flaggedCardIsShownAndSaid_data();
    void flaggedCardIsShownAndSaid();
    void moneyOperationsRefused_data();
    void moneyOperationsRefused();
    void rootsDecisionAtTheNextRead_data();
    void rootsDecisionAtTheNextRead();

private:
    // Places each card in turn; false when one is not read.
    bool placeInTurn(quint8 cardType, const QStringList &placements);

    std::unique_ptr<StationFixture> fx;
    std::unique_ptr<BoxAnswerer> boxes;
};

void TestForgedCards::init()
{
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
    boxes = std::make_unique<BoxAnswerer>();
}

void TestForgedCards::cleanup()
{
    // The poller goes first, so it presses nothing while the station is torn down. The leaks are
    // collected while the fixture still exists, and the check comes last because a failing
    // QVERIFY2 returns at once and would leave the old station alive.
    boxes.reset();
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

bool TestForgedCards::placeInTurn(quint8 cardType, const QStringList &placements)
{
    for (const QString &words : placements) {
        if (!fx->placeIssuedCard(kSerial, placement(cardType, words)))
            return false;
        fx->simulator.removeCard();
        // The flow must notice the empty field before the next image is laid down, or the new
        // placement would pass for a card that never moved. The last card is lifted too, so the
        // reader is empty on return.
        if (!runUntil([this] { return !fx->flow()->isReadConcluded(); }, kCardReadTimeoutMs))
            return false;
    }
    return true;
}

void TestForgedCards::flaggedCardIsShownAndSaid_data()
{
    QTest::addColumn<int>("cardType");
    QTest::addColumn<qint64>("ledger"); // -1: no issue row in this store
    QTest::addColumn<QStringList>("placements");
    QTest::addColumn<QList<int>>("signs");

    const int wallet = WalletCard;
    QTest::newRow("balance raised with a valid checksum")
        << wallet << qint64(2000) << QStringList{"9000 0"} << QList<int>{int(CardSign::AboveLedger)};
    QTest::newRow("manager fee changed on the card")
        << int(ManagerCard) << qint64(150) << QStringList{"9999 0"} << QList<int>{int(CardSign::AboveLedger)};
    // The time falls from 500 to 0 and the balance rises from 1400 to 2000 with no credit
    // recorded, hence two signs. The final 2000 equals the ledger, so AboveLedger is not among
    // them.
    QTest::newRow("dump written back after a pile charge")
        << wallet << qint64(2000) << QStringList{"2000 0", "1400 500", "2000 0"}
        << QList<int>{int(CardSign::ChargeTimeBack), int(CardSign::RoseWithoutCredit)};
    // The rise from 1000 to 1700 follows a locked reading, keeps the time at 600 and stays under
    // the issued 2000, so it is no sign of forgery.
    QTest::newRow("a pile's hold and give-back")
        << wallet << qint64(2000) << QStringList{"2000 0", "1000 600 locked", "1700 600"} << QList<int>{};
    // With no issue row there is no ledger to exceed, so even 9000 passes without a sign.
    QTest::newRow("issued in another store") << wallet << qint64(-1) << QStringList{"9000 0"} << QList<int>{};
}

void TestForgedCards::flaggedCardIsShownAndSaid()
{
    QFETCH(int, cardType);
    QFETCH(qint64, ledger);
    QFETCH(QStringList, placements);
    QFETCH(QList<int>, signs);

    if (ledger >= 0)
        QVERIFY(seedIssue(*fx, quint8(cardType), quint32(ledger)));
    QVERIFY(placeInTurn(quint8(cardType), placements));
    const QStringList texts = textsOf(signs);
    // Several signs found in one read share one box, one per line, while the log gets a separate
    // entry for each.
    if (!texts.isEmpty())
        QTRY_COMPARE(boxes->texts, QStringList{texts.join(QLatin1Char('\n'))});
    for (const QString &text : texts)
        QCOMPARE(fx->logCount(text), 1);

    // Shown as the card holds it, once more on the reader.
    const CardImage last = placement(quint8(cardType), placements.constLast());
    QVERIFY(fx->placeIssuedCard(kSerial, last));
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), last.balanceText());
    QCOMPARE(fx->flow()->image().balance(), last.balance());
    // Leaves time for a late box. For a card without signs, the count below is the only check that
    // none appeared; a flagged card has two, one from the placements and one from this second
    // reading.
    QTest::qWait(CardFlow::kFindIntervalMs);
    QCOMPARE(boxes->texts.size(), texts.isEmpty() ? 0 : 2);
}

void TestForgedCards::moneyOperationsRefused_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("cardType");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("input"); // null: no amount asked

    QTest::newRow("recharge") << QStringLiteral("pushButton_charger") << int(WalletCard)
                              << QStringLiteral("9000 0") << QStringLiteral("50");
    QTest::newRow("charging fee") << QStringLiteral("pushButton_charger") << int(ManagerCard)
                                  << QStringLiteral("9999 0") << QStringLiteral("1.5");
    QTest::newRow("deduct") << QStringLiteral("pushButton_deduct") << int(WalletCard)
                            << QStringLiteral("9000 0") << QStringLiteral("1");
    // The card is locked, so the refusal is not just for want of something to unlock.
    QTest::newRow("unlock") << QStringLiteral("pushButton_unlock") << int(WalletCard)
                            << QStringLiteral("9000 0 locked") << QString();
    QTest::newRow("cancel") << QStringLiteral("pushButton_clear") << int(WalletCard)
                            << QStringLiteral("9000 0") << QString();
}

void TestForgedCards::moneyOperationsRefused()
{
    QFETCH(QString, button);
    QFETCH(int, cardType);
    QFETCH(QString, card);
    QFETCH(QString, input);

    // Both amounts lie below what the forged cards hold, 150 against 9999 and 2000 against 9000,
    // so each row starts from AboveLedger.
    QVERIFY(seedIssue(*fx, quint8(cardType), cardType == ManagerCard ? 150 : 2000));
    const CardImage forged = placement(quint8(cardType), card);
    QVERIFY(fx->placeIssuedCard(kSerial, forged));
    QVERIFY(runUntil([this] { return fx->logCount(cardSignText(CardSign::AboveLedger)) == 1; },
                     kCardReadTimeoutMs));
    QTRY_COMPARE(boxes->texts, QStringList{cardSignText(CardSign::AboveLedger)});

    // Armed before the click, since a modal input dialog would hold the click until it is
    // answered. A null input means that no dialog is expected.
    if (!input.isNull())
        answerInputDialog(input, true);
    fx->button(button.toLatin1().constData())->click();
    QTRY_COMPARE(boxes->texts, (QStringList{cardSignText(CardSign::AboveLedger), flaggedCardRefusalText()}));
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    // Gives a write that started in spite of the refusal time to reach the card before its blocks
    // are compared.
    QTest::qWait(CardFlow::kFindIntervalMs);
    QCOMPARE(hexLines(dataBlocks(fx->cardOnField())), hexLines(dataBlocks(forged)));
    // The one record is the seeded issue; the refused operation added none.
    QCOMPARE(fx->storedRecords().size(), 1);
}

void TestForgedCards::rootsDecisionAtTheNextRead_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("balance");
    QTest::addColumn<uint>("cardBalance"); // as the card holds it at the end
    QTest::addColumn<int>("cardStatus");
    QTest::addColumn<QVariantList>("rows"); // "optType pararm", oldest first

    // The second row holds the change made by the decision: 1500 - 9000 = -7500.
    QTest::newRow("restore") << int(CardDecisionKind::Restore) << 1500u << 1500u << int(StatusNormal)
                             << QVariantList{QStringLiteral("1 2000"), QStringLiteral("8 -7500")};
    // The balance of 0 handed to the decision does not reach the card, which keeps its 9000. The
    // row has no parameter, so its text ends in the separating space.
    QTest::newRow("freeze") << int(CardDecisionKind::Freeze) << 0u << 9000u << int(StatusFrozen)
                            << QVariantList{QStringLiteral("1 2000"), QStringLiteral("9 ")};
    // The card stays as it is and the ledger moves up to it: 9000 - 2000 = 7000.
    QTest::newRow("accept") << int(CardDecisionKind::Accept) << 9000u << 9000u << int(StatusNormal)
                            << QVariantList{QStringLiteral("1 2000"), QStringLiteral("10 7000")};
}

// Root decides in the cash desk; the station writes a restore or a freeze when the card is read
// next, journaled with its own row, and the card reads clean from then on.
void TestForgedCards::rootsDecisionAtTheNextRead()
{
    QFETCH(int, kind);
    QFETCH(uint, balance);
    QFETCH(uint, cardBalance);
    QFETCH(int, cardStatus);
    QFETCH(QVariantList, rows);

    QVERIFY(seedIssue(*fx, WalletCard, 2000));
    QVERIFY(placeInTurn(WalletCard, {QStringLiteral("9000 0")}));
    QTRY_COMPARE(boxes->texts, QStringList{cardSignText(CardSign::AboveLedger)});
    {
        StoreConfig config;
        config.sqliteFile = fx->dbFile();
        config.station = QStringLiteral("counter-1");
        RecordDatabase root(config, QStringLiteral("root"));
        QVERIFY(root.open());
        QString error;
        QVERIFY2(CardCheck(root.storeConnection())
                     .decide(1, CardDecisionKind(kind), balance, QStringLiteral("checked with the holder"),
                             QStringLiteral("root"), QDateTime::currentSecsSinceEpoch(), &error),
                 qPrintable(error));
    }

    const int before = fx->logCount(readDoneText());
    QVERIFY(
        fx->simulator.placeDump(fx->issuedDump(kSerial, placement(WalletCard, QStringLiteral("9000 0")))));
    // A restore or a freeze takes two completed reads, the one that meets the decision and the one
    // after the write. An accept leaves the card alone, so one read is enough.
    const bool writes = kind != int(CardDecisionKind::Accept);
    QVERIFY(fx->waitForLog(readDoneText(), before + (writes ? 2 : 1), kCardWriteTimeoutMs));
    const CardImage card = fx->cardOnField();
    QCOMPARE(card.balance(), quint32(cardBalance));
    QCOMPARE(int(card.cardStatus()), cardStatus);
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), card.balanceText());
    QVariantList stored;
    for (const StoredRecord &row : fx->storedRecords())
        stored << QStringLiteral("%1 %2").arg(row.optType).arg(row.pararm);
    QCOMPARE(stored, rows);
    QTest::qWait(CardFlow::kFindIntervalMs);
    // Still only the box from before the decision: reading the card again raised no new one.
    QCOMPARE(boxes->texts, QStringList{cardSignText(CardSign::AboveLedger)});
}

QTEST_MAIN(TestForgedCards)
#include "tst_forgedcards.moc"
