// Fault soak: the real station on the simulated reader runs many card operations on a few cards
// while the line drops, delays, splits and corrupts replies and cards leave the field mid-write,
// some of them for good until they are picked again, sometimes after a restart of the station.
// A write that was cut is settled on the card's next read. Once settled, the card holds the
// operation's result exactly when table Record holds its row, no journal entry is left open, and
// every wallet card holds its first balance plus the amounts recorded since.
//
// SOAK_SEED replays the "random" row with a given seed; SOAK_OPERATIONS sets the count per row.

#include "hardeningfixture.h"
#include "sqlitefile.h"

#include "fieldcodecs.h"

#include <QCheckBox>
#include <QLoggingCategory>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <map>

namespace {

constexpr quint64 kFixedSeed = 20240611;
constexpr int kDefaultOperations = 36; // about 100 s per row here
constexpr int kCardCount = 4;
constexpr int kReadAttempts = 4;
constexpr int kIssueRequests = 13;  // 3 verifications, 3 trailers, 7 data blocks
constexpr int kUpdateRequests = 10; // 3 verifications, 7 data blocks
constexpr int kReadRequests = 18;   // find, serial, 4 verifications, 12 block reads

constexpr int kSettleAttempts = 6; // puts back a card whose repair was cut again

const QString kWriteFailed = QStringLiteral("写卡失败，请重新尝试.");
const QString kWriteUnfinished = QStringLiteral("写卡未完成，请将卡片放回读卡器核对.");
const QString kRecordStored = QStringLiteral("操作记录写入数据库成功.");
const QString kRecordFailed = QStringLiteral("操作记录写入数据库失败.");
const QString kPasswordChanged = QStringLiteral("修改密码成功.");
const QStringList kConclusions = {kWriteFailed, kWriteUnfinished, kRecordStored, kRecordFailed, kPasswordChanged};

const QString kSettledRecorded = QStringLiteral("上次写卡已完成，操作记录已补记.");
const QString kSettledVoid = QStringLiteral("上次写卡未写入卡片，已作废.");
const QString kSettledMismatch = QStringLiteral("该卡数据与未完成的写卡记录不符，请联系管理员核对.");
const QString kIssueReset = QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡.");
const QString kCancelFinished = QStringLiteral("上次注销未完成，已完成注销，操作记录已补记.");
const QString kPasswordSettled = QStringLiteral("上次修改密码已完成.");
const QString kPasswordPartly = QStringLiteral("上次修改密码未完成，请重新修改密码.");
// The database refusing the settlement ends a settle too; here it is a fault.
const QStringList kSettleTexts = {kSettledRecorded, kSettledVoid,     kSettledMismatch, kIssueReset,
                                  kCancelFinished,  kPasswordSettled, kPasswordPartly,  kRecordFailed};
const QString kOpenAtStart = QStringLiteral("有%1笔写卡操作未核对，请将相应卡片放到读卡器上核对.");

enum class Op
{
    Issue,
    Recharge,
    Deduct,
    ChargingFee,
    Unlock,
    Password,
    Cancel,
    RefusedAmount, // recharge, charging fee or issue with amount 0
    RefusedDeduct, // deduct from an empty wallet
    RefusedType,
};

const char *opName(Op op)
{
    switch (op) {
    case Op::Issue:
        return "issue";
    case Op::Recharge:
        return "recharge";
    case Op::Deduct:
        return "deduct";
    case Op::ChargingFee:
        return "charging fee";
    case Op::Unlock:
        return "unlock";
    case Op::Password:
        return "password";
    case Op::Cancel:
        return "cancel";
    case Op::RefusedAmount:
        return "refused amount";
    case Op::RefusedDeduct:
        return "refused deduct";
    case Op::RefusedType:
        return "refused card type";
    }
    return "?";
}

enum class Fault
{
    None,
    Drop,
    ShortDelay, // within the reply time-out
    LongDelay,  // beyond it: the reply arrives after the station has given up on it
    Split,
    CorruptBcc,
    CorruptEtx,
    PullAndReturn,
};

const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Drop:
        return "dropped reply";
    case Fault::ShortDelay:
        return "short delay";
    case Fault::LongDelay:
        return "delay past time-out";
    case Fault::Split:
        return "split replies";
    case Fault::CorruptBcc:
        return "bad BCC";
    case Fault::CorruptEtx:
        return "bad ETX";
    case Fault::PullAndReturn:
        return "card pulled and put back";
    }
    return "?";
}

struct Row
{
    int id = 0;
    QString phyId;
    int cardType = 0;
    qint64 money = 0;
    int optType = 0;
    QString pararm;
};

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

QString amountText(qint64 hundredths)
{
    const qint64 size = qAbs(hundredths);
    return QStringLiteral("%1%2.%3")
        .arg(hundredths < 0 ? QStringLiteral("-") : QString())
        .arg(size / 100)
        .arg(size % 100, 2, 10, QLatin1Char('0'));
}

// Bytes of the seven blocks the write chain puts on a card, in image order.
QByteArray dataBlocks(const CardImage &image)
{
    QByteArray bytes;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kTrailerBlock; ++block) {
            if (CardImage::isDataBlock(sector, block))
                bytes += image.block(sector, block);
        }
    }
    return bytes;
}

} // namespace

// One soak run: the station, the simulator's deck of cards, the fault plan and the tallies.
class SoakRun
{
public:
    SoakRun(quint64 seed, int operations) : rng(seed), operations(operations) {}

    // False at the first mismatch that the card flows could have avoided; problems says which.
    bool run();
    void printSummary() const;
    QStringList problems;

private:
    struct Plan
    {
        Op op = Op::Issue;
        const char *button = "pushButton_sendcard";
        bool usesDialog = false;
        QString input;       // dialog text, or the issue's amount
        qint64 amount = 0;   // hundredths
        QByteArray password; // card password to set
        int cardType = WalletCard;
        QString cardNumber;
        QString holderName;
        QString phone;
        QString idNumber;
        QString refusal; // the message a refused operation shows
    };

    // A write the station started, with what the card held before and must hold after it.
    struct Write
    {
        QString what;
        Plan plan;
        QByteArray serial;
        QByteArray beforeSectors;
        QByteArray afterSectors;
        int lastId = 0;            // of table Record when the write started
        bool cardLeftField = false;
        QString conclusion;        // pane text that ended the write chain
    };

    bool setUp();
    bool runOne(int index);
    bool readCard(const QByteArray &serial, bool allowFault, bool reportFailure = true);
    bool returnCard(const QByteArray &serial);
    bool replaceCard(const QByteArray &serial, const QByteArray &sectors);
    bool restartStation();
    bool checkStation(const QByteArray &serial);
    QString settleCard(const QByteArray &serial, int unfinishedShown);
    bool checkWrite(const Write &write, const QString &settled);
    bool checkJournal(const QString &when);
    bool checkLedger(const QString &when, bool print = false);
    Plan choosePlan();
    QString press(const Plan &plan);
    bool expectedImage(const Plan &plan, const CardImage &before, CardImage *expected, QString *why) const;
    QByteArray afterSectors(const Plan &plan, const QByteArray &before, const CardImage &written) const;
    bool checkRow(const Plan &plan, const Row &row, const QByteArray &serial, const CardImage &before,
                  const CardImage &after, QString *why) const;
    QSqlDatabase database() const;
    bool rowsAfter(int id, const QByteArray &serial, QList<Row> *rows) const;
    int lastRowId() const;
    QString shownOf(const QStringList &texts) const;

    Fault chooseFault();
    void armFault(Fault fault, int requestCount);
    void applyFault();
    void onRequestHandled();
    void disarmFaults();

    void fail(const QString &what);

    QRandomGenerator rng;
    int operations;
    HardeningStation fx;
    QList<QByteArray> serials;

    // fault plan: armed fault hits the reply to request armedAt + 1 after arming (-1: the next reply)
    Fault armed = Fault::None;
    int armedAt = 0;
    int seenSinceArm = 0;
    bool undelayNext = false;
    bool awaitingReturn = false;
    bool cardLeftField = false; // during the current write
    QByteArray leftOff;         // pulled during the current write and left off the reader
    // Cards left off the reader after a write, until they are picked again.
    std::map<QByteArray, Write> away;

    // tallies
    int operationsDone = 0;
    std::map<QString, int> opCounts;
    std::map<QString, int> faultCounts;
    std::map<QString, int> conclusionCounts;
    std::map<QString, int> settleCounts;
    int rowsStored = 0;
    int readRetries = 0;
    int repairsCut = 0;    // repairs cut off and resumed by putting the card back
    int restarts = 0;
    int unrecorded = 0;    // card changes without their row, or rows without their change
    QStringList passwordNotReported; // password changes on the card that the pane called failed
    QStringList givenUp;             // failed writes that left the card as it was
};

bool SoakRun::setUp()
{
    if (!fx.startDefault() || !fx.openPort()) {
        fail(QStringLiteral("the station did not start on the simulator"));
        return false;
    }
    QObject::connect(&fx.simulator, &ReaderSimulator::requestHandled, [this](quint8) { onRequestHandled(); });
    while (serials.size() < kCardCount) {
        const quint32 value = rng.generate();
        QByteArray serial(4, '\0');
        for (int b = 0; b < 4; ++b)
            serial[b] = char(value >> (8 * (3 - b)));
        if (!serials.contains(serial))
            serials.append(serial);
    }
    return true;
}

void SoakRun::fail(const QString &what)
{
    problems << what;
}

// ---- faults ------------------------------------------------------------------------------------

Fault SoakRun::chooseFault()
{
    const int roll = int(rng.bounded(100));
    if (roll < 30)
        return Fault::None;
    if (roll < 42)
        return Fault::Drop;
    if (roll < 50)
        return Fault::ShortDelay;
    if (roll < 60)
        return Fault::LongDelay;
    if (roll < 67)
        return Fault::Split;
    if (roll < 75)
        return Fault::CorruptBcc;
    if (roll < 80)
        return Fault::CorruptEtx;
    return Fault::PullAndReturn;
}

void SoakRun::armFault(Fault fault, int requestCount)
{
    faultCounts[QString::fromLatin1(faultName(fault))]++;
    if (fault == Fault::None)
        return;
    armed = fault;
    armedAt = int(rng.bounded(quint32(requestCount))) - 1;
    seenSinceArm = 0;
    if (armedAt < 0)
        applyFault();
}

void SoakRun::onRequestHandled()
{
    if (undelayNext) {
        fx.simulator.setReplyDelay(0);
        undelayNext = false;
    }
    if (armed != Fault::None && seenSinceArm++ == armedAt)
        applyFault();
}

// Faults set here hit the reply to the next request.
void SoakRun::applyFault()
{
    switch (armed) {
    case Fault::Drop:
        fx.simulator.dropReplies(1 + int(rng.bounded(2)));
        break;
    case Fault::ShortDelay:
        fx.simulator.setReplyDelay(50 + int(rng.bounded(300)));
        undelayNext = true;
        break;
    case Fault::LongDelay:
        fx.simulator.setReplyDelay(CardFlow::kReadReplyTimeoutMs + 50 + int(rng.bounded(400)));
        undelayNext = true;
        break;
    case Fault::Split:
        fx.simulator.setSplitReplies(true);
        break;
    case Fault::CorruptBcc:
        fx.simulator.corruptNextReply(ReaderSimulator::CorruptBcc);
        break;
    case Fault::CorruptEtx:
        fx.simulator.corruptNextReply(ReaderSimulator::CorruptEtx);
        break;
    case Fault::PullAndReturn: {
        const QByteArray serial = fx.simulator.fieldSerial();
        fx.simulator.removeCard();
        cardLeftField = true;
        // Now and then the operator walks away with the card: its write is settled when it is
        // picked again, perhaps by a station started afresh.
        if (!serial.isEmpty() && rng.bounded(4) == 0) {
            faultCounts[QString::fromLatin1(faultName(Fault::PullAndReturn))]--;
            faultCounts[QStringLiteral("card pulled and left off")]++;
            leftOff = serial;
            break;
        }
        awaitingReturn = true;
        QTimer::singleShot(100 + int(rng.bounded(2500)), [this, serial] {
            if (!serial.isEmpty())
                fx.simulator.placeCard(serial);
            awaitingReturn = false;
        });
        break;
    }
    case Fault::None:
        break;
    }
    armed = Fault::None;
}

void SoakRun::disarmFaults()
{
    armed = Fault::None;
    undelayNext = false;
    fx.simulator.dropReplies(0);
    fx.simulator.setReplyDelay(0);
    fx.simulator.setSplitReplies(false);
    fx.simulator.corruptNextReply(ReaderSimulator::CorruptNone);
}

// ---- cards -------------------------------------------------------------------------------------

// Puts the card on the field and waits for a clean read. The first read may be faulted; a read
// that fails is retried with the card taken off and put back, as an operator would.
bool SoakRun::readCard(const QByteArray &serial, bool allowFault, bool reportFailure)
{
    if (away.count(serial) > 0)
        return returnCard(serial);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (attempt > 0) {
            ++readRetries;
            fx.simulator.removeCard();
            if (!fx.waitForEmptyField()) {
                fail(QStringLiteral("the station did not notice the empty field"));
                return false;
            }
        }
        if (fx.simulator.fieldSerial() != serial) {
            if (allowFault && attempt == 0 && rng.bounded(100) < 30) {
                const Fault fault = chooseFault();
                if (fault != Fault::PullAndReturn)
                    armFault(fault, kReadRequests);
            }
            fx.simulator.placeCard(serial);
        }
        const bool concluded = fx.waitForRead(serial);
        disarmFaults();
        if (concluded && fx.flow()->result() == 0)
            return true;
    }
    if (reportFailure)
        fail(QStringLiteral("card %1 could not be read in %2 attempts").arg(hex(serial)).arg(kReadAttempts));
    return false;
}

// Brings back a card left off the reader after a write, sometimes to a station started afresh,
// lets the station settle it and checks the write as for any other.
bool SoakRun::returnCard(const QByteArray &serial)
{
    const Write write = away.at(serial);
    away.erase(serial);
    if (write.conclusion != kWriteUnfinished)
        return readCard(serial, true);
    if (rng.bounded(2) == 0 && !restartStation())
        return false;
    // Only what the settle shows may be on the pane.
    fx.button("pushButton_2")->click();
    if (rng.bounded(100) < 30) {
        const Fault fault = chooseFault();
        if (fault != Fault::PullAndReturn)
            armFault(fault, kReadRequests);
    }
    const QString settled = settleCard(serial, 0);
    return !settled.isEmpty() && checkWrite(write, settled) && readCard(serial, false);
}

// Closes the window as the operator does and starts a new one on the same folder; it must name
// the writes that wait for their cards.
bool SoakRun::restartStation()
{
    ++restarts;
    fx.window->close();
    fx.window.reset();
    if (!fx.startWindow() || !fx.openPort()) {
        fail(QStringLiteral("the station did not start again"));
        return false;
    }
    int open = 0;
    for (const auto &a : away)
        open += a.second.conclusion == kWriteUnfinished ? 1 : 0;
    const QString notice = kOpenAtStart.arg(open + 1); // the card being brought back is out of away
    // The store counts on its own thread; its answer comes a moment after the start.
    if (!QTest::qWaitFor([&] { return fx.paneContains(notice); }, kReadWaitMs)) {
        fail(QStringLiteral("after a restart the pane does not say \"%1\": %2").arg(notice, fx.paneText()));
        return false;
    }
    return true;
}

// Waits until the station has settled the open entry of the card, putting the card back each time
// a repair is cut; returns the pane text that settled it, empty after a fault. Sometimes the card
// leaves the field during the settle or its repair, for up to a few seconds.
QString SoakRun::settleCard(const QByteArray &serial, int unfinishedShown)
{
    for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
        if (fx.simulator.fieldSerial() != serial)
            fx.simulator.placeCard(serial);
        if (attempt == 0 && rng.bounded(100) < 35) {
            faultCounts[QStringLiteral("card pulled while settling")]++;
            fx.simulator.pullCardAfter(1 + int(rng.bounded(quint32(kReadRequests + kIssueRequests))));
        }
        QString settled;
        const bool ended = QTest::qWaitFor(
            [&] {
                if (fx.simulator.fieldSerial().isEmpty() && !awaitingReturn) {
                    awaitingReturn = true;
                    QTimer::singleShot(100 + int(rng.bounded(2500)), [this, serial] {
                        fx.simulator.placeCard(serial);
                        awaitingReturn = false;
                    });
                }
                settled = shownOf(kSettleTexts);
                return !settled.isEmpty() || fx.logCount(kWriteUnfinished) > unfinishedShown;
            },
            kWriteWaitMs);
        fx.simulator.pullCardAfter(-1);
        const bool returned = QTest::qWaitFor([&] { return !awaitingReturn; }, kReadWaitMs);
        disarmFaults();
        if (!ended || !returned) {
            fail(QStringLiteral("card %1: the station did not settle its open entry").arg(hex(serial)));
            return {};
        }
        if (!settled.isEmpty()) {
            settleCounts[settled]++;
            return settled;
        }
        // A cut repair waits for the card to be taken away and put back.
        ++repairsCut;
        unfinishedShown = fx.logCount(kWriteUnfinished);
        fx.simulator.removeCard();
        if (!fx.waitForEmptyField()) {
            fail(QStringLiteral("the station did not notice the empty field"));
            return {};
        }
    }
    fail(QStringLiteral("card %1: its repair was cut %2 times in a row").arg(hex(serial)).arg(kSettleAttempts));
    return {};
}

// Gives the card new contents in sectors 6 to 8, as a tool outside the station would, and reads it.
bool SoakRun::replaceCard(const QByteArray &serial, const QByteArray &sectors)
{
    fx.simulator.removeCard();
    if (!fx.waitForEmptyField())
        return false;
    QByteArray dump = fx.simulator.cardDump(serial);
    dump.replace(16 * 4 * 6, CardImage::kSize, sectors);
    return fx.simulator.placeDump(dump) && readCard(serial, false);
}

// The station is back in reading mode, shows what is on the card and answers a click.
bool SoakRun::checkStation(const QByteArray &serial)
{
    if (fx.flow()->mode() != CardFlow::ModeRead || fx.flow()->attempts() != 0) {
        fail(QStringLiteral("station not back in reading mode (mode %1, attempts %2)")
                 .arg(fx.flow()->mode())
                 .arg(fx.flow()->attempts()));
        return false;
    }
    const CardImage onCard = CardImage::fromBytes(fx.sectorsOf(serial));
    if (fx.flow()->kind() == CardFlow::KindIssued &&
        dataBlocks(fx.flow()->image()) != dataBlocks(onCard)) {
        fail(QStringLiteral("card %1 read as %2 but holds %3")
                 .arg(hex(serial), hex(dataBlocks(fx.flow()->image())), hex(dataBlocks(onCard))));
        return false;
    }
    fx.button("pushButton_2")->click();
    QTest::qWait(1);
    if (!fx.paneText().isEmpty()) {
        fail(QStringLiteral("the window did not handle a click on the pane's clear button: \"%1\"")
                 .arg(fx.paneText()));
        return false;
    }
    return true;
}

// ---- operations --------------------------------------------------------------------------------

SoakRun::Plan SoakRun::choosePlan()
{
    Plan plan;
    const CardImage &image = fx.flow()->image();
    if (fx.flow()->kind() == CardFlow::KindNew) {
        plan.op = Op::Issue;
        const int roll = int(rng.bounded(10));
        plan.cardType = roll < 5 ? WalletCard : roll < 7 ? AuthCard : ManagerCard;
        plan.amount = 1 + qint64(rng.bounded(1000000));
        plan.input = amountText(plan.amount);
        if (plan.cardType == AuthCard)
            plan.amount = 0;
        if (plan.cardType != ManagerCard && rng.bounded(2))
            plan.password = QByteArray::number(rng.bounded(1000000)).rightJustified(6, '0');
        const int digits = plan.cardType == ManagerCard ? 6 : 1 + int(rng.bounded(16));
        plan.cardNumber = QLatin1Char("123456789abcdef"[rng.bounded(15)]);
        while (plan.cardNumber.size() < digits)
            plan.cardNumber += QLatin1Char("0123456789abcdef"[rng.bounded(16)]);
        static const QStringList names = {QStringLiteral("张三"), QStringLiteral("李 四"),
                                          QStringLiteral("Ann Lee"), QStringLiteral("欧阳明月清风")};
        plan.holderName = names.at(int(rng.bounded(names.size())));
        if (rng.bounded(3))
            plan.phone = QStringLiteral("139%1").arg(rng.bounded(100000000), 8, 10, QLatin1Char('0'));
        if (rng.bounded(2))
            plan.idNumber =
                QStringLiteral("1101011990%1").arg(rng.bounded(100000000), 8, 10, QLatin1Char('0'));
        if (rng.bounded(12) == 0) {
            plan.op = Op::RefusedAmount;
            plan.cardType = WalletCard;
            plan.input = QStringLiteral("0");
            plan.refusal = QStringLiteral("充值金额不对.");
        }
        return plan;
    }

    const quint8 type = image.cardType();
    QList<QPair<Op, int>> weights;
    if (type == WalletCard)
        weights = {{Op::Recharge, 30}, {Op::Deduct, 25}, {Op::Unlock, 10},
                   {Op::Password, 12}, {Op::Cancel, 10}, {Op::RefusedAmount, 5}};
    else if (type == ManagerCard)
        weights = {{Op::ChargingFee, 35},
                   {Op::Unlock, 10},
                   {Op::Password, 15},
                   {Op::Cancel, 15},
                   {Op::RefusedType, 5}};
    else
        weights = {{Op::Unlock, 15}, {Op::Password, 25}, {Op::Cancel, 25}, {Op::RefusedType, 10}};
    int total = 0;
    for (const auto &w : weights)
        total += w.second;
    int roll = int(rng.bounded(total));
    for (const auto &w : weights) {
        if (roll < w.second) {
            plan.op = w.first;
            break;
        }
        roll -= w.second;
    }
    if (plan.op == Op::Deduct && image.balance() == 0)
        plan.op = Op::RefusedDeduct;

    switch (plan.op) {
    case Op::Recharge:
    case Op::ChargingFee:
        plan.button = "pushButton_charger";
        plan.usesDialog = true;
        plan.amount = 1 + qint64(rng.bounded(99999)); // the dialog takes six characters: "999.99"
        plan.input = amountText(plan.amount);
        break;
    case Op::Deduct:
        plan.button = "pushButton_deduct";
        plan.usesDialog = true;
        plan.amount = 1 + qint64(rng.bounded(qMin<quint32>(image.balance(), 99999)));
        plan.input = amountText(plan.amount);
        break;
    case Op::Unlock:
        plan.button = "pushButton_unlock";
        break;
    case Op::Password:
        plan.button = "pushButton_password";
        plan.usesDialog = true;
        if (rng.bounded(5))
            plan.password = QByteArray::number(rng.bounded(1000000)).left(1 + int(rng.bounded(6)));
        plan.input = QString::fromLatin1(plan.password);
        break;
    case Op::Cancel:
        plan.button = "pushButton_clear";
        break;
    case Op::RefusedAmount:
        plan.button = "pushButton_charger";
        plan.usesDialog = true;
        plan.input = QStringLiteral("0");
        plan.refusal = QStringLiteral("充值金额不对.");
        break;
    case Op::RefusedDeduct:
        plan.button = "pushButton_deduct";
        plan.usesDialog = true;
        plan.input = QStringLiteral("0.01");
        plan.refusal = QStringLiteral("扣款金额不对.");
        break;
    case Op::RefusedType:
        plan.button = type == ManagerCard ? "pushButton_deduct" : "pushButton_charger";
        plan.refusal = QStringLiteral("卡类型不对.");
        break;
    case Op::Issue:
        break;
    }
    return plan;
}

// Fills the form or answers the dialog and presses the operation's button; returns the text of
// any message box the press raised.
QString SoakRun::press(const Plan &plan)
{
    if (plan.op == Op::Issue || (plan.op == Op::RefusedAmount && !plan.usesDialog)) {
        const char *radio = plan.cardType == WalletCard ? "radioButton_wallet"
                            : plan.cardType == AuthCard ? "radioButton_author"
                                                        : "radioButton_manager";
        fx.widget<QRadioButton>(radio)->setChecked(true);
        fx.edit("lineEdit_name")->setText(plan.holderName);
        fx.edit("lineEdit_phone")->setText(plan.phone);
        fx.edit("lineEdit_identyNum")->setText(plan.idNumber);
        fx.edit("lineEdit_cardID")->setText(plan.cardNumber);
        fx.edit("lineEdit_cur_money")->setText(plan.input);
        fx.widget<QCheckBox>("checkBox_usepaswd")->setChecked(!plan.password.isEmpty());
        fx.edit("lineEdit_paswd")->setText(QString::fromLatin1(plan.password));
    }
    // A box that shows up after the press has returned belongs to nobody here.
    auto seen = std::make_shared<QString>();
    auto pressing = std::make_shared<bool>(true);
    whenDialogShown<MyMessageBox>([seen, pressing](MyMessageBox *box) {
        if (!*pressing)
            return;
        *seen = box->text();
        pressDialogAnswer(box, AnswerOk);
    });
    if (plan.usesDialog)
        whenDialogShown<InputDialog>([pressing, input = plan.input](InputDialog *dialog) {
            if (!*pressing)
                return;
            dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit_money"))->setText(input);
            pressDialogAnswer(dialog, AnswerOk);
        });
    fx.button(plan.button)->click();
    *pressing = false;
    return *seen;
}

// The image the operation must write, worked out from the card as it was read.
bool SoakRun::expectedImage(const Plan &plan, const CardImage &before, CardImage *expected,
                            QString *why) const
{
    CardImage e = before;
    switch (plan.op) {
    case Op::Issue: {
        // The issue builds the image from the form: check the fields it must carry.
        const CardImage &w = fx.flow()->image();
        QString name = plan.holderName;
        name.remove(QLatin1Char(' '));
        const bool ok = w.cardType() == plan.cardType && w.balance() == quint32(plan.amount) &&
                        w.cardNumber() == plan.cardNumber && w.usePassword() == !plan.password.isEmpty() &&
                        w.cardPasswordBytes() == plan.password.leftJustified(16, '\0') &&
                        w.holderName() == name && w.operatorCode() == kTestOperatorId &&
                        w.cardStatus() == StatusNormal && w.phone() == plan.phone &&
                        w.idNumber() == stripLeadingZeros(plan.idNumber);
        if (!ok) {
            *why =
                QStringLiteral("the issue image %1 does not carry the form's fields").arg(hex(w.toBytes()));
            return false;
        }
        e = w;
        break;
    }
    case Op::Recharge:
        e.setBalance(before.balance() + quint32(plan.amount));
        break;
    case Op::ChargingFee:
        e.setBalance(quint32(plan.amount));
        break;
    case Op::Deduct:
        e.setBalance(before.balance() - quint32(plan.amount));
        break;
    case Op::Unlock:
        e.setCardStatus(StatusNormal);
        break;
    case Op::Password:
        e.setUsePassword(!plan.password.isEmpty());
        if (!plan.password.isEmpty())
            e.setCardPasswordBytes(plan.password);
        break;
    case Op::Cancel:
        e.clear();
        break;
    default:
        break;
    }
    *expected = e;
    return true;
}

// Sectors 6 to 8 after a complete write of the image the station holds.
QByteArray SoakRun::afterSectors(const Plan &plan, const QByteArray &before, const CardImage &written) const
{
    QByteArray after = before;
    for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
        for (int block = 0; block < CardImage::kTrailerBlock; ++block) {
            if (CardImage::isDataBlock(sector, block))
                after.replace(CardImage::offset(sector, block), 16, written.block(sector, block));
        }
        const int trailer = CardImage::offset(sector, CardImage::kTrailerBlock);
        if (plan.op == Op::Issue)
            after.replace(trailer, 16, buildTrailer(deriveCardKey(kTestSeedKey, fx.flow()->serial())));
        else if (plan.op == Op::Cancel)
            after.replace(trailer, 16, buildTrailer(transportKey()));
    }
    return after;
}

// ---- records -----------------------------------------------------------------------------------

// The station's database, opened read-only beside the station's own connection.
QSqlDatabase SoakRun::database() const
{
    const QString connection = QStringLiteral("soak-check");
    QSqlDatabase db = QSqlDatabase::contains(connection)
                          ? QSqlDatabase::database(connection)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isOpen()) {
        db.setDatabaseName(fx.path(QStringLiteral("db/database.db")));
        db.setConnectOptions(sqliteSideOptions(true));
        db.open();
    }
    return db;
}

// Rows of table Record after id, of one card or (empty serial) of all; false on a database error.
bool SoakRun::rowsAfter(int id, const QByteArray &serial, QList<Row> *rows) const
{
    rows->clear();
    QSqlQuery query(database());
    query.prepare(QStringLiteral("select id, phyId, CardType, money, optType, pararm from Record where id > ? %1 "
                                 "order by id")
                      .arg(serial.isEmpty() ? QString() : QStringLiteral("and phyId = ?")));
    query.addBindValue(id);
    if (!serial.isEmpty())
        query.addBindValue(hex(serial));
    if (!query.exec())
        return false;
    while (query.next())
        rows->append(Row{query.value(0).toInt(), query.value(1).toString(), query.value(2).toInt(),
                         query.value(3).toLongLong(), query.value(4).toInt(), query.value(5).toString()});
    return true;
}

int SoakRun::lastRowId() const
{
    QSqlQuery query(database());
    return query.exec(QStringLiteral("select coalesce(max(id), 0) from Record")) && query.next()
               ? query.value(0).toInt()
               : -1;
}

bool SoakRun::checkRow(const Plan &plan, const Row &row, const QByteArray &serial, const CardImage &before,
                       const CardImage &after, QString *why) const
{
    static const std::map<Op, int> codes = {{Op::Issue, Issue},   {Op::Recharge, Recharge},
                                            {Op::Deduct, Deduct}, {Op::ChargingFee, ChangeChargingFee},
                                            {Op::Unlock, Unlock}, {Op::Cancel, Cancel}};
    qint64 money = after.balance();
    QString pararm;
    switch (plan.op) {
    case Op::Issue:
    case Op::Recharge:
    case Op::ChargingFee:
        pararm = QString::number(plan.amount);
        break;
    case Op::Deduct:
        pararm = QString::number(-plan.amount);
        break;
    case Op::Cancel:
        money = before.balance();
        break;
    default:
        break;
    }
    const int type = plan.op == Op::Issue ? plan.cardType : int(before.cardType());
    const auto code = codes.find(plan.op);
    if (code != codes.end() && row.optType == code->second && row.money == money &&
        row.phyId == hex(serial) && (pararm.isEmpty() || row.pararm == pararm) &&
        row.cardType == type)
        return true;
    *why = QStringLiteral("row {optType %1, money %2, pararm %3, phyId %4, type %5} does not match the %6 "
                          "(money %7, pararm %8, type %9)")
               .arg(row.optType)
               .arg(row.money)
               .arg(row.pararm, row.phyId)
               .arg(row.cardType)
               .arg(QString::fromLatin1(opName(plan.op)))
               .arg(money)
               .arg(pararm)
               .arg(type);
    return false;
}

// ---- one operation -----------------------------------------------------------------------------

QString SoakRun::shownOf(const QStringList &texts) const
{
    for (const QString &text : texts) {
        if (fx.logCount(text) > 0)
            return text;
    }
    return {};
}

bool SoakRun::runOne(int index)
{

    const QByteArray serial = serials.at(int(rng.bounded(serials.size())));
    if (!readCard(serial, true) || !checkStation(serial))
        return false;

    Plan plan = choosePlan();
    if (plan.op == Op::Unlock && fx.flow()->image().cardStatus() != StatusLocked) {
        // A charging pile locks the card.
        CardImage locked = CardImage::fromBytes(fx.sectorsOf(serial));
        locked.setCardStatus(StatusLocked);
        QByteArray sectors = fx.sectorsOf(serial);
        sectors.replace(CardImage::offset(CardImage::PurseSector, 0), 16,
                        locked.block(CardImage::PurseSector, 0));
        if (!replaceCard(serial, sectors) || !checkStation(serial))
            return false;
    }
    const QString what =
        QStringLiteral("#%1 %2 on %3").arg(index).arg(QString::fromLatin1(opName(plan.op)), hex(serial));
    opCounts[QString::fromLatin1(opName(plan.op))]++;
    ++operationsDone;

    const QByteArray beforeSectors = fx.sectorsOf(serial);
    const CardImage before = CardImage::fromBytes(beforeSectors);
    const int lastId = lastRowId();
    if (lastId < 0) {
        fail(QStringLiteral("%1: table Record cannot be read").arg(what));
        return false;
    }

    const QString shown = press(plan);
    if (!plan.refusal.isEmpty()) {
        if (shown != plan.refusal || fx.flow()->mode() != CardFlow::ModeRead ||
            fx.sectorsOf(serial) != beforeSectors || lastRowId() != lastId) {
            fail(
                QStringLiteral("%1: expected the refusal \"%2\", saw \"%3\"").arg(what, plan.refusal, shown));
            return false;
        }
        return checkStation(serial);
    }
    if (fx.flow()->mode() != CardFlow::ModeWrite) {
        fail(QStringLiteral("%1: the station did not start writing (message \"%2\")").arg(what, shown));
        return false;
    }

    CardImage expected;
    QString why;
    if (!expectedImage(plan, before, &expected, &why)) {
        fail(QStringLiteral("%1: %2").arg(what, why));
        return false;
    }
    const CardImage written = fx.flow()->image();
    if (dataBlocks(written) != dataBlocks(expected)) {
        fail(QStringLiteral("%1: the station is writing %2 instead of %3")
                 .arg(what, hex(dataBlocks(written)), hex(dataBlocks(expected))));
        return false;
    }
    const QByteArray after = afterSectors(plan, beforeSectors, written);

    const Fault fault = chooseFault();
    cardLeftField = false;
    leftOff.clear();
    armFault(fault, plan.op == Op::Issue || plan.op == Op::Cancel ? kIssueRequests : kUpdateRequests);
    const QString withFault = QStringLiteral("%1 with %2").arg(what, QString::fromLatin1(faultName(fault)));

    QString conclusion;
    const bool concluded = QTest::qWaitFor(
        [&] {
            conclusion = shownOf(kConclusions);
            return !conclusion.isEmpty();
        },
        kWriteWaitMs);
    armed = Fault::None;
    const bool returned = QTest::qWaitFor([&] { return !awaitingReturn; }, kReadWaitMs);
    disarmFaults();
    if (!returned) {
        fail(QStringLiteral("%1: the pulled card was never put back").arg(withFault));
        return false;
    }
    if (!concluded) {
        fail(QStringLiteral("%1: the write chain never concluded").arg(withFault));
        return false;
    }
    conclusionCounts[conclusion]++;
    if (conclusion == kRecordFailed) {
        fail(QStringLiteral("%1: the record store refused a row").arg(withFault));
        return false;
    }

    const Write write{withFault, plan, serial, beforeSectors, after, lastId, cardLeftField, conclusion};
    if (!leftOff.isEmpty()) {
        // Only a write that ended for good can be checked while its card is away.
        if (conclusion != kWriteUnfinished && !checkWrite(write, {}))
            return false;
        away[serial] = write;
        return checkJournal(withFault) && checkLedger(withFault);
    }
    QString settled;
    if (conclusion == kWriteUnfinished) {
        settled = settleCard(serial, 1);
        if (settled.isEmpty())
            return false;
    }
    if (!checkWrite(write, settled))
        return false;
    // The station reads the card again by itself.
    if (!(fx.waitForRead(serial) && fx.flow()->result() == 0) && !readCard(serial, false))
        return false;
    return checkStation(serial) && checkJournal(withFault) && checkLedger(withFault);
}

// The journal's promise for one write, once its card was read again: the card holds the change
// exactly when its row is stored, and the row is stored once at most. A cut issue is undone and a
// cut cancel finished; a password change keeps no record.
bool SoakRun::checkWrite(const Write &write, const QString &settled)
{
    QList<Row> rows;
    if (!rowsAfter(write.lastId, write.serial, &rows)) {
        fail(QStringLiteral("%1: table Record cannot be read").arg(write.what));
        return false;
    }
    const QByteArray &before = write.beforeSectors;
    const QByteArray &after = write.afterSectors;
    const QByteArray now = fx.sectorsOf(write.serial);
    const QString how = settled.isEmpty() ? write.conclusion : write.conclusion + QStringLiteral(" / ") + settled;
    const auto mismatch = [&](const QString &text) {
        fail(QStringLiteral("%1, pane \"%2\": %3; card before %4, after %5, now %6")
                 .arg(write.what, how, text, hex(before), hex(after), hex(now)));
        return false;
    };

    if (settled != kIssueReset) {
        for (int offset = 0; offset < CardImage::kSize; offset += CardImage::kBlockSize) {
            const QByteArray block = now.mid(offset, CardImage::kBlockSize);
            if (block != before.mid(offset, CardImage::kBlockSize) &&
                block != after.mid(offset, CardImage::kBlockSize))
                return mismatch(QStringLiteral("block at %1 is neither old nor new").arg(offset));
        }
    }

    if (write.plan.op == Op::Password) {
        if (!rows.isEmpty())
            return mismatch(QStringLiteral("a password change stored a row"));
        if (write.conclusion == kPasswordChanged || settled == kPasswordSettled)
            return now == after || mismatch(QStringLiteral("reported written, but the card is not"));
        if (settled == kSettledVoid)
            return now == before || mismatch(QStringLiteral("settled as not written, but the card changed"));
        if (settled == kPasswordPartly)
            return (now != before && now != after) || mismatch(QStringLiteral("settled as partly written, but is not"));
        if (now == before) {
            givenUp << write.what;
            return true;
        }
        // One spoilt reply on a line that works again: a new attempt can always finish the write.
        if (!write.cardLeftField)
            return mismatch(QStringLiteral("reported failed, but the card took the change and never left"));
        passwordNotReported << write.what;
        return true;
    }

    if (rows.size() > 1) {
        ++unrecorded;
        return mismatch(QStringLiteral("%1 rows stored for one write").arg(rows.size()));
    }
    if (settled == kSettledMismatch || settled == kRecordFailed) {
        QSqlQuery query(database());
        query.prepare(QStringLiteral("select reason from PendingWrite where phyId = ? order by id desc"));
        query.addBindValue(hex(write.serial));
        const QString reason = query.exec() && query.next() ? query.value(0).toString() : QString();
        return mismatch(QStringLiteral("the card could not be settled (%1)").arg(reason));
    }
    const bool recorded = rows.size() == 1;
    const bool saysRecorded =
        write.conclusion == kRecordStored || settled == kSettledRecorded || settled == kCancelFinished;
    if (recorded != saysRecorded)
        return mismatch(recorded ? QStringLiteral("a row is stored though the pane says none is")
                                 : QStringLiteral("no row is stored though the pane says one is"));
    if (!write.cardLeftField && write.conclusion == kWriteUnfinished && settled != kSettledVoid)
        return mismatch(QStringLiteral("one spoilt reply cut the write, though the card never left"));

    if (recorded) {
        QString why;
        if (!checkRow(write.plan, rows.constFirst(), write.serial, CardImage::fromBytes(before),
                      CardImage::fromBytes(after), &why))
            return mismatch(why);
        if (now != after) {
            ++unrecorded;
            return mismatch(QStringLiteral("the row is stored, but the card does not hold the change"));
        }
        ++rowsStored;
        return true;
    }
    if (settled == kIssueReset) {
        if (write.plan.op != Op::Issue)
            return mismatch(QStringLiteral("only an issue is undone"));
        for (int sector = 0; sector < CardImage::kSectorCount; ++sector) {
            const QByteArray trailer = now.mid(CardImage::offset(sector, CardImage::kTrailerBlock), 6);
            bool zero = trailer == transportKey();
            for (int block = 0; block < CardImage::kTrailerBlock; ++block)
                zero = zero && (!CardImage::isDataBlock(sector, block) ||
                                now.mid(CardImage::offset(sector, block), 16) == QByteArray(16, '\0'));
            if (!zero) {
                ++unrecorded;
                return mismatch(QStringLiteral("the undone issue left sector %1 unlike a new card").arg(sector));
            }
        }
        return true;
    }
    if (now != before) {
        ++unrecorded;
        return mismatch(QStringLiteral("no row is stored, but the card changed"));
    }
    if (write.conclusion == kWriteFailed)
        givenUp << write.what;
    return true;
}

// No journal entry is left but the open ones of cards left off the reader after a cut write.
bool SoakRun::checkJournal(const QString &when)
{
    QStringList waiting;
    for (const auto &a : away) {
        if (a.second.conclusion == kWriteUnfinished)
            waiting << hex(a.first);
    }
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("select phyId, state, reason from PendingWrite order by id"))) {
        fail(QStringLiteral("%1: table PendingWrite cannot be read").arg(when));
        return false;
    }
    int open = 0;
    while (query.next()) {
        const QString phyId = query.value(0).toString();
        const QString state = query.value(1).toString();
        if (state == QLatin1String("open") && waiting.contains(phyId)) {
            ++open;
            continue;
        }
        fail(QStringLiteral("%1: journal entry left %2 for card %3 (%4)")
                 .arg(when, state, phyId, query.value(2).toString()));
        return false;
    }
    if (open != waiting.size()) {
        fail(QStringLiteral("%1: %2 cards wait to be settled, but %3 entries are open")
                 .arg(when)
                 .arg(waiting.size())
                 .arg(open));
        return false;
    }
    return true;
}

// Every wallet card holds the first balance recorded for it plus the amounts recorded since; cards
// that have not been settled yet are left out.
bool SoakRun::checkLedger(const QString &when, bool print)
{
    QList<Row> rows;
    if (!rowsAfter(0, {}, &rows)) {
        fail(QStringLiteral("%1: table Record cannot be read").arg(when));
        return false;
    }
    for (const QByteArray &serial : qAsConst(serials)) {
        if (away.count(serial) > 0 && away.at(serial).conclusion == kWriteUnfinished)
            continue;
        bool wallet = false;
        qint64 first = 0;
        qint64 sum = 0;
        int amounts = 0;
        for (const Row &row : qAsConst(rows)) {
            if (row.phyId != hex(serial))
                continue;
            if (row.optType == Issue) {
                wallet = row.cardType == WalletCard;
                first = row.pararm.toLongLong();
                sum = 0;
                amounts = 0;
            } else if (row.optType == Recharge || row.optType == Deduct) {
                sum += row.pararm.toLongLong();
                ++amounts;
            } else if (row.optType == Cancel) {
                wallet = false;
            }
        }
        const QByteArray sectors = fx.sectorsOf(serial);
        const CardImage card = CardImage::fromBytes(sectors);
        const bool issuedWallet =
            !sectors.isEmpty() &&
            sectors.mid(CardImage::offset(CardImage::PurseSector, CardImage::kTrailerBlock), 6) ==
                deriveCardKey(kTestSeedKey, serial) &&
            card.cardType() == WalletCard;
        if (wallet != issuedWallet || (wallet && qint64(card.balance()) != first + sum)) {
            ++unrecorded;
            fail(QStringLiteral("%1: card %2 %3 a wallet card with balance %4, the records say %5 with %6")
                     .arg(when, hex(serial), issuedWallet ? QStringLiteral("is") : QStringLiteral("is not"))
                     .arg(card.balance())
                     .arg(wallet ? QStringLiteral("a wallet card") : QStringLiteral("no wallet card"))
                     .arg(first + sum));
            return false;
        }
        if (print && wallet)
            qInfo("soak:   wallet %s: first balance %s, %d recorded amounts summing to %s, %s on the card",
                  qPrintable(hex(serial)), qPrintable(amountText(first)), amounts, qPrintable(amountText(sum)),
                  qPrintable(amountText(card.balance())));
    }
    return true;
}

bool SoakRun::run()
{
    if (!setUp())
        return false;
    for (int i = 0; i < operations; ++i) {
        if (!runOne(i))
            return false;
    }
    // Cards still away come back for their last read.
    while (!away.empty()) {
        const QByteArray serial = away.begin()->first;
        if (!readCard(serial, false) || !checkStation(serial))
            return false;
    }
    return checkJournal(QStringLiteral("after the last read")) &&
           checkLedger(QStringLiteral("after the last read"), true);
}

void SoakRun::printSummary() const
{
    int faults = 0;
    for (const auto &f : faultCounts)
        faults += f.first == QLatin1String(faultName(Fault::None)) ? 0 : f.second;
    qInfo("soak: %d operations, %d faults injected, %d rows stored, %d unrecorded changes, %d faults of the "
          "station; %d reads retried, %d repairs cut and resumed, %d restarts",
          operationsDone, faults, rowsStored, unrecorded, int(problems.size()), readRetries, repairsCut,
          restarts);
    for (const auto &o : opCounts)
        qInfo("soak:   operation %-20s %d", qUtf8Printable(o.first), o.second);
    for (const auto &f : faultCounts)
        qInfo("soak:   fault %-26s %d", qUtf8Printable(f.first), f.second);
    for (const auto &c : conclusionCounts)
        qInfo("soak:   write ended %-34s %d", qUtf8Printable(c.first), c.second);
    for (const auto &c : settleCounts)
        qInfo("soak:   settled %-38s %d", qUtf8Printable(c.first), c.second);
    for (const QString &p : passwordNotReported)
        qInfo("soak:   password changed though reported failed (no record kept): %s", qUtf8Printable(p));
    for (const QString &g : givenUp)
        qInfo("soak:   not written, card unchanged: %s", qUtf8Printable(g));
    for (const QString &p : problems)
        qInfo("soak:   FAULT: %s", qUtf8Printable(p));
}

class TestFaultSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soak_data();
    void soak();
};

void TestFaultSoak::initTestCase()
{
    // The chains' step-by-step debug lines would bury the soak's own report.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

void TestFaultSoak::soak_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("fixed") << kFixedSeed;
    bool given = false;
    const quint64 replay = qEnvironmentVariable("SOAK_SEED").toULongLong(&given);
    QTest::newRow("random") << (given ? replay : QRandomGenerator::system()->generate64());
}

void TestFaultSoak::soak()
{
    QFETCH(quint64, seed);
    const int operations = qEnvironmentVariableIsSet("SOAK_OPERATIONS")
                               ? qEnvironmentVariableIntValue("SOAK_OPERATIONS")
                               : kDefaultOperations;
    qInfo("soak: seed %llu, %d operations; replay with SOAK_SEED=%llu SOAK_OPERATIONS=%d tst_faultsoak "
          "soak:random",
          static_cast<unsigned long long>(seed), operations, static_cast<unsigned long long>(seed),
          operations);

    SoakRun run(seed, operations);
    const bool clean = run.run();
    run.printSummary();
    QVERIFY2(clean, qPrintable(run.problems.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestFaultSoak)
#include "tst_faultsoak.moc"
