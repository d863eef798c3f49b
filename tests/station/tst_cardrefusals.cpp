// Operations refused before they touch the card: the wrong card on the reader, or an operator who
// cancels the input dialog. Neither the card, the form nor the record store may change.

#include "stationfixture.h"

namespace {

// Checks operations that must end without effect, in two groups. In the first, the card on the
// reader does not suit the button, so a message appears and no input dialog opens. In the second,
// the card is right but the operator leaves the input dialog by its cancel button, its close icon
// or Escape. Both groups record the state before the click, let the polling timer run afterwards
// and compare again, because a write started by mistake could show up late.
const QByteArray kSerial = QByteArray::fromHex("1A2B3C4D");

} // namespace

class TestCardRefusals : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void wrongCardIsRefused_data();
    void wrongCardIsRefused();
    void cancelledInputChangesNothing_data();
    void cancelledInputChangesNothing();

private:
    std::unique_ptr<StationFixture> fx;
};

void TestCardRefusals::init()
{
    // A new fixture for each row means an empty record store, which the final checks rely on.
    fx = std::make_unique<StationFixture>();
    QVERIFY(fx->isReady());
    QVERIFY(fx->openPort());
}

void TestCardRefusals::cleanup()
{
    // Must run before the reset destroys what is scanned.
    const QStringList leaks = fx->leakedSecrets();
    fx.reset();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

void TestCardRefusals::wrongCardIsRefused_data()
{
    QTest::addColumn<int>("cardType"); // 0: a new card, -1: no card at all
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("message");

    // Shared by the rows where the card's type rules the operation out; a new card counts as a
    // wrong type for recharge and deduct.
    const QString wrongType = QStringLiteral("卡类型不对.");
    QTest::newRow("deduct on a manager card") << int(ManagerCard) << "pushButton_deduct" << wrongType;
    QTest::newRow("deduct on an authentication card") << int(AuthCard) << "pushButton_deduct" << wrongType;
    QTest::newRow("recharge on an authentication card") << int(AuthCard) << "pushButton_charger" << wrongType;
    QTest::newRow("recharge on a new card") << 0 << "pushButton_charger" << wrongType;
    QTest::newRow("deduct on a new card") << 0 << "pushButton_deduct" << wrongType;
    // Unlock and password change answer a new card differently: they ask for it to be issued
    // first.
    QTest::newRow("unlock on a new card") << 0 << "pushButton_unlock"
                                          << "请先发卡.";
    QTest::newRow("password on a new card") << 0 << "pushButton_password"
                                            << "请先发卡.";
    QTest::newRow("cancel on a new card") << 0 << "pushButton_clear"
                                          << "该卡是新卡.";
    QTest::newRow("issue on an issued card") << int(WalletCard) << "pushButton_sendcard"
                                             << "该卡已经发过.";
    // With no card the read failure is reported, not a wrong type.
    QTest::newRow("recharge on an empty reader") << -1 << "pushButton_charger"
                                                 << "读卡失败.";
    QTest::newRow("cancel on an empty reader") << -1 << "pushButton_clear"
                                               << "读卡失败.";
}

void TestCardRefusals::wrongCardIsRefused()
{
    QFETCH(int, cardType);
    QFETCH(QString, button);
    QFETCH(QString, message);

    // Positive values are real card types and get an issued card with a balance of 5000; 0 and -1
    // are markers, not types to be written.
    if (cardType > 0)
        QVERIFY(fx->placeIssuedCard(kSerial, cardImageOfType(quint8(cardType), 5000)));
    else if (cardType == 0)
        QVERIFY(fx->placeNewCard(kSerial));
    else
        QTest::qWait(2 * CardFlow::kFindIntervalMs); // a few failed polls
    // A raw dump, taken after the card is placed and before the click, so trailers are compared as
    // well as data.
    const QByteArray before = fx->simulator.cardDump(kSerial);

    // The temporary byte array lives until the call ends, so the pointer stays valid for it.
    QCOMPARE(fx->messageFrom(button.toLatin1().constData()), message);
    // The refusal must come before the operator is asked for an amount or password.
    QVERIFY(findVisibleDialog<InputDialog>() == nullptr);
    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    // A write begun by the click would need time to reach the card, so the dump is compared after
    // one interval.
    QTest::qWait(CardFlow::kFindIntervalMs);
    QCOMPARE(fx->simulator.cardDump(kSerial), before);
    QVERIFY(fx->storedRecords().isEmpty());
}

void TestCardRefusals::cancelledInputChangesNothing_data()
{
    QTest::addColumn<int>("cardType");
    QTest::addColumn<QString>("button");
    // The ways of leaving the dialog are spread over the operations, not tried in all
    // combinations.
    QTest::addColumn<int>("answer");
    QTest::newRow("recharge, cancel button") << int(WalletCard) << "pushButton_charger" << int(AnswerCancel);
    QTest::newRow("charging fee, close icon")
        << int(ManagerCard) << "pushButton_charger" << int(AnswerCloseIcon);
    QTest::newRow("deduct, Escape") << int(WalletCard) << "pushButton_deduct" << int(AnswerEscape);
    QTest::newRow("password, cancel button") << int(WalletCard) << "pushButton_password" << int(AnswerCancel);
}

void TestCardRefusals::cancelledInputChangesNothing()
{
    QFETCH(int, cardType);
    QFETCH(QString, button);
    QFETCH(int, answer);

    const CardImage image = cardImageOfType(quint8(cardType), 1234);
    QVERIFY(fx->placeIssuedCard(kSerial, image));
    const QString moneyShown = fx->edit("lineEdit_cur_money")->text();
    const QString numberShown = fx->edit("lineEdit_cardID")->text();
    // A copy, so that later changes to the flow's record cannot alter it.
    const OperationRecord recordBefore = fx->flow()->record();
    // Marks where the log stood, so that only lines added after this point are examined below.
    const int linesBefore = fx->logLines().size();

    // Text is entered before the dialog is dismissed. If dismissal were taken for acceptance, the
    // operation would have an input to work with; an empty field could hide the mistake.
    whenDialogShown<InputDialog>([answer](InputDialog *dialog) {
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(QStringLiteral("20"));
        pressDialogAnswer(dialog, answer);
    });
    fx->button(button.toLatin1().constData())->click();

    QCOMPARE(int(fx->flow()->mode()), int(CardFlow::ModeRead));
    // The flow's own image is checked as well as the card: a changed image in memory could be
    // written later.
    QCOMPARE(dataBlocks(fx->flow()->image()), dataBlocks(image));
    // The record prepared in memory must also stay as it was, since a half-filled one could end up
    // with a later operation.
    QCOMPARE(fx->flow()->record().optType, recordBefore.optType);
    QCOMPARE(fx->flow()->record().money, recordBefore.money);
    QCOMPARE(fx->flow()->record().pararm, recordBefore.pararm);
    // Two intervals let polling go on, so the form and log checks cover what happens after the
    // click as well.
    QTest::qWait(2 * CardFlow::kFindIntervalMs);
    QCOMPARE(fx->edit("lineEdit_cur_money")->text(), moneyShown);
    QCOMPARE(fx->edit("lineEdit_cardID")->text(), numberShown);
    // Neither the dismissed dialog nor the continued polling may add a log line.
    QCOMPARE(fx->logTexts(linesBefore), QStringList());
    QCOMPARE(dataBlocks(fx->cardOnField()), dataBlocks(image));
    QVERIFY(fx->storedRecords().isEmpty());
}

QTEST_MAIN(TestCardRefusals)
#include "tst_cardrefusals.moc"
