// Fault soak: the real station on the simulated reader runs many card operations on a few cards
// while the line drops, delays, splits and corrupts replies and cards leave the field mid-write.
// After every operation the card, the station and table Record must tell the same story.
//
// SOAK_SEED replays the "random" row with a given seed; SOAK_OPERATIONS sets the count per row.

#include "hardeningfixture.h"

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

const QString kWriteFailed = QStringLiteral("写卡失败，请重新尝试.");
const QString kRecordStored = QStringLiteral("操作记录写入数据库成功.");
const QString kRecordFailed = QStringLiteral("操作记录写入数据库失败.");
const QString kPasswordChanged = QStringLiteral("修改密码成功.");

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

// How a finished write compares with the card: the outcomes the flows cannot avoid are counted.
enum class Outcome
{
    Written,     // reported success, card changed, row stored
    NotWritten,  // reported failure, card unchanged, no row
    LostReply,   // reported failure, but every block reached the card
    Interrupted, // reported failure, card holds part of the change
};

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
    return QStringLiteral("%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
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

    bool setUp();
    bool runOne(int index);
    bool readCard(const QByteArray &serial, bool allowFault, bool reportFailure = true);
    bool replaceCard(const QByteArray &serial, const QByteArray &sectors);
    bool checkStation(const QByteArray &serial);
    Plan choosePlan();
    QString press(const Plan &plan);
    bool expectedImage(const Plan &plan, const CardImage &before, CardImage *expected, QString *why) const;
    QByteArray afterSectors(const Plan &plan, const QByteArray &before, const CardImage &written) const;
    bool checkRow(const Plan &plan, const Row &row, const CardImage &before, const CardImage &after,
                  QString *why) const;
    QList<Row> rowsAfter(int id) const;
    int lastRowId() const;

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

    // tallies
    int operationsDone = 0;
    std::map<QString, int> opCounts;
    std::map<QString, int> faultCounts;
    std::map<QString, int> outcomeCounts;
    int rowsStored = 0;
    int readRetries = 0;
    int restored = 0;
    QStringList unavoidable;
    QStringList givenUp; // failed writes that left the card as it was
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
    if (fx.flow()->mode() != CardFlow::ModeRead || fx.flow()->attempts() != 0 ||
        (fx.flow()->step() != CardFlow::Step::Start && fx.flow()->step() != CardFlow::Step::Waiting)) {
        fail(QStringLiteral("station not back in reading mode (mode %1, step %2, attempts %3)")
                 .arg(fx.flow()->mode())
                 .arg(int(fx.flow()->step()))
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
        fail(QStringLiteral("the window did not handle a click on the pane's clear button"));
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

QList<Row> SoakRun::rowsAfter(int id) const
{
    QList<Row> rows;
    const QString connection = QStringLiteral("soak-check");
    QSqlDatabase db = QSqlDatabase::contains(connection)
                          ? QSqlDatabase::database(connection)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isOpen()) {
        db.setDatabaseName(fx.path(QStringLiteral("db/database.db")));
        if (!db.open())
            return rows;
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral("select id, phyId, CardType, money, optType, pararm from Record "
                                 "where id > ? order by id"));
    query.addBindValue(id);
    if (!query.exec())
        return rows;
    while (query.next())
        rows.append(Row{query.value(0).toInt(), query.value(1).toString(), query.value(2).toInt(),
                        query.value(3).toLongLong(), query.value(4).toInt(), query.value(5).toString()});
    return rows;
}

int SoakRun::lastRowId() const
{
    const QList<Row> rows = rowsAfter(0);
    return rows.isEmpty() ? 0 : rows.constLast().id;
}

bool SoakRun::checkRow(const Plan &plan, const Row &row, const CardImage &before, const CardImage &after,
                       QString *why) const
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
        row.phyId == hex(fx.flow()->serial()) && (pararm.isEmpty() || row.pararm == pararm) &&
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
    armFault(fault, plan.op == Op::Issue || plan.op == Op::Cancel ? kIssueRequests : kUpdateRequests);
    const QString withFault = QStringLiteral("%1 with %2").arg(what, QString::fromLatin1(faultName(fault)));

    const bool concluded = QTest::qWaitFor(
        [&] {
            return fx.logCount(kWriteFailed) + fx.logCount(kRecordStored) + fx.logCount(kRecordFailed) +
                       fx.logCount(kPasswordChanged) >
                   0;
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
    if (fx.logCount(kRecordFailed) > 0) {
        fail(QStringLiteral("%1: the record store refused a row").arg(withFault));
        return false;
    }

    const bool reportedOk = fx.logCount(kRecordStored) > 0 || fx.logCount(kPasswordChanged) > 0;
    const QList<Row> rows = rowsAfter(lastId);
    const QByteArray now = fx.sectorsOf(serial);

    for (int offset = 0; offset < CardImage::kSize; offset += CardImage::kBlockSize) {
        const QByteArray block = now.mid(offset, CardImage::kBlockSize);
        if (block != beforeSectors.mid(offset, CardImage::kBlockSize) &&
            block != after.mid(offset, CardImage::kBlockSize)) {
            fail(QStringLiteral("%1: block at %2 holds %3, neither the old %4 nor the new %5")
                     .arg(withFault)
                     .arg(offset)
                     .arg(hex(block), hex(beforeSectors.mid(offset, CardImage::kBlockSize)),
                          hex(after.mid(offset, CardImage::kBlockSize))));
            return false;
        }
    }

    Outcome outcome;
    if (reportedOk) {
        if (now != after) {
            fail(QStringLiteral("%1: reported written, but the card holds %2 instead of %3")
                     .arg(withFault, hex(now), hex(after)));
            return false;
        }
        const int wanted = plan.op == Op::Password ? 0 : 1;
        if (rows.size() != wanted) {
            fail(QStringLiteral("%1: %2 rows stored for one write").arg(withFault).arg(rows.size()));
            return false;
        }
        if (wanted == 1 && !checkRow(plan, rows.constFirst(), before, CardImage::fromBytes(after), &why)) {
            fail(QStringLiteral("%1: %2").arg(withFault, why));
            return false;
        }
        rowsStored += rows.size();
        outcome = Outcome::Written;
    } else if (!rows.isEmpty()) {
        fail(QStringLiteral("%1: a failed write stored a row").arg(withFault));
        return false;
    } else if (now == beforeSectors) {
        outcome = Outcome::NotWritten;
        givenUp << withFault;
    } else if (!cardLeftField) {
        // One spoilt reply on a line that works again: a new attempt can always finish the write.
        fail(QStringLiteral("%1: reported failed, but the card holds %2 of the change: now %3, before %4, "
                            "written %5")
                 .arg(withFault, now == after ? QStringLiteral("all") : QStringLiteral("part"), hex(now),
                      hex(beforeSectors), hex(after)));
        return false;
    } else if (now == after) {
        outcome = Outcome::LostReply;
        unavoidable << QStringLiteral("%1: the blocks that change had all reached the card before it left; "
                                      "the station could not finish the write and reported failure")
                           .arg(withFault);
    } else {
        outcome = Outcome::Interrupted;
        unavoidable << QStringLiteral("%1: the card left the field for longer than the write's attempts; "
                                      "it holds part of the change")
                           .arg(withFault);
    }
    static const char *const outcomeNames[] = {"written", "not written", "lost reply, card changed",
                                               "interrupted, card partly changed"};
    outcomeCounts[QString::fromLatin1(outcomeNames[int(outcome)])]++;

    // The station reads the card again by itself. A card that an interrupted issue or cancel left
    // with mixed keys cannot be read by any station; it is put back as it was before.
    if (fx.waitForRead(serial) && fx.flow()->result() == 0)
        return checkStation(serial);
    if (outcome == Outcome::Interrupted && !readCard(serial, false, false)) {
        ++restored;
        if (!replaceCard(serial, beforeSectors)) {
            fail(QStringLiteral("%1: the card could not be put back as it was").arg(withFault));
            return false;
        }
        return checkStation(serial);
    }
    return readCard(serial, false) && checkStation(serial);
}

bool SoakRun::run()
{
    if (!setUp())
        return false;
    for (int i = 0; i < operations; ++i) {
        if (!runOne(i))
            return false;
    }
    return true;
}

void SoakRun::printSummary() const
{
    int faults = 0;
    for (const auto &f : faultCounts)
        faults += f.first == QLatin1String(faultName(Fault::None)) ? 0 : f.second;
    qInfo("soak: %d operations, %d faults injected, %d rows stored, %d mismatches counted as unavoidable, "
          "%d faults of the station; %d reads retried, %d cards put back after a mixed-key write",
          operationsDone, faults, rowsStored, int(unavoidable.size()), int(problems.size()), readRetries,
          restored);
    for (const auto &o : opCounts)
        qInfo("soak:   operation %-20s %d", qUtf8Printable(o.first), o.second);
    for (const auto &f : faultCounts)
        qInfo("soak:   fault %-26s %d", qUtf8Printable(f.first), f.second);
    for (const auto &o : outcomeCounts)
        qInfo("soak:   write %-34s %d", qUtf8Printable(o.first), o.second);
    for (const QString &u : unavoidable)
        qInfo("soak:   unavoidable: %s", qUtf8Printable(u));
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
