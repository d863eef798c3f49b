#include "cardflow.h"

#include "cardinput.h"
#include "cardkeys.h"
#include "cardreader.h"
#include "databasehelper.h"
#include "fieldcodecs.h"
#include "frame.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <chrono>

namespace {

constexpr int kDataSectorCount = 3;
// More steps than any chain takes between two requests; a loop past it is a fault.
constexpr int kMaxStepsPerTurn = 64;

const quint8 *bytes(const QByteArray &array)
{
    return reinterpret_cast<const quint8 *>(array.constData());
}

} // namespace

bool CardFlow::PendingRequest::answeredBy(const M1CardResponse &reply) const
{
    switch (kind) {
    case None:
        return false;
    case Find:
        return reply.cmd == CmdFindCard;
    case Serial:
        return reply.cmd == CmdReadSerialId;
    case VerifyTransport:
    case VerifyCardKey:
        return reply.cmd == CmdVerifyKeyA && reply.sector == sector;
    case ReadBlock:
        return reply.cmd == CmdReadSector && reply.sector == sector && reply.block == block;
    case Trailer:
    case DataBlock:
        return reply.cmd == CmdWriteSector && reply.sector == sector && reply.block == block;
    }
    return false;
}

CardFlow::Step CardFlow::PendingRequest::replyStep() const
{
    switch (kind) {
    case Find:
        return Step::FindReply;
    case Serial:
        return Step::SerialReply;
    case VerifyTransport:
        return Step::TransportReply;
    case VerifyCardKey:
        return Step::CardKeyReply;
    case Trailer:
        return Step::TrailerReply;
    case ReadBlock:
        return Step::ReadBlockReply;
    case DataBlock:
        return Step::WriteBlockReply;
    case None:
        break;
    }
    return Step::Start;
}

CardFlow::CardFlow(CardReader *reader, const StationSettings &settings, bool seedKeyConfigured, bool anyOperator,
                   QObject *parent)
    : QObject(parent), reader(reader), settings(settings), seedKeyConfigured(seedKeyConfigured),
      anyOperator(anyOperator), cardSerial(kCardSerialSize, '\0'), cardKey(kCardKeySize, '\0'),
      autoCardNumber(8, '\0'), trailerBlock(kTrailerSize, '\0'), cardTimer(new QTimer(this)),
      waitTimer(new QTimer(this))
{
    cardTimer->setSingleShot(true);
    waitTimer->setSingleShot(true);
    connect(cardTimer, &QTimer::timeout, this, &CardFlow::onCardTimeout);
    connect(waitTimer, &QTimer::timeout, this, &CardFlow::onWaitTimeout);
    connect(reader, &CardReader::M1_FindCardFinish, this, &CardFlow::slots_M1_FindCardFinish);
    connect(reader, &CardReader::M1_ReadSerialIdFinish, this, &CardFlow::slots_M1_ReadSerialIdFinish);
    connect(reader, &CardReader::M1_VerifyKeyAFinish, this, &CardFlow::slots_M1_VerifyKeyAFinish);
    connect(reader, &CardReader::M1_ReadSectorFinish, this, &CardFlow::slots_M1_ReadSectorFinish);
    connect(reader, &CardReader::M1_WriteSectorFinish, this, &CardFlow::slots_M1_WriteSectorFinish);
}

CardFlow::~CardFlow() = default;

QString CardFlow::serialText() const
{
    return cardSerialText(cardSerial);
}

qint64 CardFlow::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CardFlow::start()
{
    resetChains();
    lastFindMs = 0;
    advance();
}

void CardFlow::stop()
{
    // The port may open again on another card, or on this one changed elsewhere: a write must
    // not resume on it (trailers keyed to this serial would lock that card), and it is read afresh.
    const bool writing = cardMode == ModeWrite;
    resetChains();
    if (writing) {
        cardResult = ResultFailed;
        cardMode = ModeWrite;
        concludeWrite();
    }
}

void CardFlow::resetChains()
{
    waitTimer->stop();
    cardTimer->stop();
    // A reply to the request in flight may still come; it must not move the chains.
    pendingRequest = PendingRequest();
    cardStep = Step::Start;
    cardMode = ModeRead;
    cardPresent = false;
    findRounds = 0;
    writeAttempts = 0;
    verifyWithNewKey = false;
    retryPaused = false;
}

// Runs steps until the chain waits: either a request is on the line with waitTimer running,
// or cardTimer brings the next step (the next find, the end of a retry pause, or the end of the
// wait for a late reply after a time-out). Every path through the steps ends in one of the two,
// so the chains cannot stall.
void CardFlow::advance()
{
    if (!reader->isPortOpen() || !canUseCards())
        return;
    for (int i = 0; i < kMaxStepsPerTurn; ++i) {
        if (cardStep == Step::Waiting || cardTimer->isActive())
            return;
        if (cardMode == ModeRead)
            runReadStep();
        else
            runWriteStep();
    }
    qWarning("card flow: no request after %d steps at step %d", kMaxStepsPerTurn, int(cardStep));
    resetChains();
    cardTimer->start(kFindIntervalMs);
}

void CardFlow::onCardTimeout()
{
    if (pendingRequest.stale)
        pendingRequest = PendingRequest();
    advance();
}

void CardFlow::onWaitTimeout()
{
    qDebug("card flow: no reply in time at step %d", int(pendingRequest.replyStep()));
    // The module answers in order: a late reply to this request would come before the reply to
    // the next one and could pass for it. Give it a moment to arrive and be dropped.
    pendingRequest.stale = true;
    cardStep = Step::Start;
    retryPaused = true;
    cardTimer->start(kDrainMs);
}

void CardFlow::send(PendingRequest::Kind kind, int sector, int block)
{
    pendingRequest = PendingRequest();
    pendingRequest.kind = kind;
    pendingRequest.sector = sector;
    pendingRequest.block = block;
    cardStep = Step::Waiting;
    int timeoutMs = kReplyTimeoutMs;
    switch (kind) {
    case PendingRequest::Find:
        lastFindMs = nowMs();
        reader->M1_FindCard();
        break;
    case PendingRequest::Serial:
        reader->M1_ReadSerialId();
        timeoutMs = kReadReplyTimeoutMs;
        break;
    case PendingRequest::VerifyTransport:
        reader->M1_VerifyKeyA(bytes(transportKey()), quint8(sector));
        break;
    case PendingRequest::VerifyCardKey:
        reader->M1_VerifyKeyA(bytes(verifyWithNewKey ? newSectorKey() : cardKey), quint8(sector));
        break;
    case PendingRequest::ReadBlock:
        reader->M1_ReadSector(quint8(sector), quint8(block));
        timeoutMs = kReadReplyTimeoutMs;
        break;
    case PendingRequest::Trailer:
        reader->M1_WriteSector(bytes(trailerBlock), quint8(sector), quint8(block));
        break;
    case PendingRequest::DataBlock:
        reader->M1_WriteSector(cardImage.blockData(sector - settings.baseSector, block), quint8(sector),
                               quint8(block));
        break;
    case PendingRequest::None:
        break;
    }
    waitTimer->start(timeoutMs);
}

void CardFlow::takeReply(const M1CardResponse &response)
{
    if (pendingRequest.stale && pendingRequest.answeredBy(response)) {
        qDebug("card flow: late reply 0x%02x dropped", response.cmd);
        pendingRequest = PendingRequest();
        cardTimer->stop();
        advance();
        return;
    }
    if (pendingRequest.stale || !pendingRequest.answeredBy(response)) {
        qDebug("card flow: reply 0x%02x for sector %d block %d dropped, it answers no request on the line",
               response.cmd, response.sector, response.block);
        return;
    }
    waitTimer->stop();
    lastResponse = response;
    cardStep = pendingRequest.replyStep();
    pendingRequest = PendingRequest();
    advance();
}

void CardFlow::slots_M1_FindCardFinish(M1CardResponse response)
{
    takeReply(response);
}

void CardFlow::slots_M1_ReadSerialIdFinish(M1CardResponse response)
{
    takeReply(response);
}

void CardFlow::slots_M1_VerifyKeyAFinish(M1CardResponse response)
{
    takeReply(response);
}

void CardFlow::slots_M1_ReadSectorFinish(M1CardResponse response)
{
    // Anything but a whole block is no block: stored, it would be written back zero-filled.
    if (response.status == kStatusOk && response.dataLen != kBlockSize) {
        qDebug("card flow: read reply with %d data bytes taken as failed", response.dataLen);
        response.status = 0;
    }
    takeReply(response);
}

void CardFlow::slots_M1_WriteSectorFinish(M1CardResponse response)
{
    takeReply(response);
}

void CardFlow::runReadStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int baseSector = settings.baseSector;
    const int lastDataSector = baseSector + kDataSectorCount - 1;
    switch (cardStep) {
    case Step::Start: {
        if (findRounds > kMaxFindRounds) {
            cardResult = ResultTooManyRounds;
            cardStep = Step::Conclude;
            break;
        }
        const qint64 since = nowMs() - lastFindMs;
        if (since >= 0 && since < kFindIntervalMs) {
            cardTimer->start(int(kFindIntervalMs - since));
            break;
        }
        send(PendingRequest::Find);
        break;
    }
    case Step::ReadSerial:
        send(PendingRequest::Serial);
        break;
    case Step::VerifyTransport:
        send(PendingRequest::VerifyTransport, curSector);
        break;
    case Step::VerifyCardKey:
        send(PendingRequest::VerifyCardKey, curSector);
        break;
    case Step::ReadBlock:
        send(PendingRequest::ReadBlock, curSector, curBlock);
        break;
    case Step::FindReply:
        ++findRounds;
        if (ok) {
            curSector = quint8(baseSector);
            curBlock = 0;
            cardStep = Step::ReadSerial;
        } else {
            cardPresent = false;
            cardStep = Step::Start;
            findRounds = 0;
            emit cardGone();
        }
        break;
    case Step::SerialReply: {
        if (!ok) {
            cardStep = Step::Start;
            break;
        }
        const QByteArray serial(reinterpret_cast<const char *>(lastResponse.data), kCardSerialSize);
        if (cardPresent && serial == cardSerial) {
            findRounds = 0;
            cardStep = Step::Start;
            break;
        }
        cardSerial = serial;
        qDebug("phyId=%s", qPrintable(bytesToHex(cardSerial)));
        cardStep = Step::VerifyTransport;
        cardPresent = false;
        curSector = quint8(baseSector);
        break;
    }
    case Step::TransportReply:
        if (ok) {
            qDebug("默认密码认证成功 %d", curSector);
            if (curSector == lastDataSector) {
                cardResult = ResultOk;
                cardKind = KindNew;
                cardStep = Step::Conclude;
            } else {
                ++curSector;
                cardStep = Step::VerifyTransport;
            }
        } else {
            qDebug("默认密码认证失败 %d", curSector);
            if (curSector == baseSector) {
                cardKey = deriveCardKey(settings.seedKey, cardSerial);
                cardStep = Step::VerifyCardKey;
            } else {
                cardResult = ResultFailed;
                lastFindMs = 0;
                cardStep = Step::Start;
                qDebug("扇区0 AES 密码认证失败");
            }
        }
        break;
    case Step::CardKeyReply:
        if (ok) {
            qDebug("AES密码认证成功,sector=%d", curSector);
            curBlock = 0;
            cardStep = Step::ReadBlock;
        } else {
            qDebug("AES密码认证失败,sector=%d", curSector);
            cardResult = ResultFailed;
            cardStep = Step::Conclude;
        }
        break;
    case Step::ReadBlockReply:
        if (!ok) {
            cardStep = Step::Start;
            break;
        }
        cardImage.setBlock(curSector - baseSector, curBlock, lastResponse.data);
        if (curBlock != CardImage::kTrailerBlock) {
            ++curBlock;
            cardStep = Step::ReadBlock;
        } else if (curSector == lastDataSector) {
            cardResult = ResultOk;
            cardKind = KindIssued;
            cardStep = Step::Conclude;
        } else {
            ++curSector;
            curBlock = 0;
            cardStep = Step::VerifyCardKey;
        }
        break;
    case Step::Conclude:
        concludeRead();
        break;
    default:
        // A write step cannot be due in read mode; start over rather than stand still.
        cardStep = Step::Start;
        break;
    }
}

void CardFlow::concludeRead()
{
    qDebug("寻卡完成,result=%d", cardResult);
    cardPresent = true;
    findRounds = 0;
    cardStep = Step::Start;
    if (cardResult == ResultOk && cardKind == KindIssued && !anyOperator && cardImage.hasOperatorCode() &&
        !cardImage.operatorCodeMatches(settings.operatorId)) {
        cardResult = ResultFailed;
        emit logLine(QStringLiteral("运营商代码验证失败."));
        return;
    }
    if (cardResult != ResultOk) {
        emit logLine(QStringLiteral("不识别该卡."));
        emit cardNotRecognised();
        return;
    }
    if (cardKind == KindNew) {
        cardKey = transportKey();
        emit logLine(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
        emit newCardRead();
        return;
    }
    qDebug("已经初始化的卡");
    qDebug("cardflag=%x money=%u \r\n", cardImage.cardType(), cardImage.balance());
    // Only what was read: no issue time or amount of an earlier operation is carried over.
    currentRecord = OperationRecord();
    currentRecord.CardType = cardImage.cardType();
    currentRecord.money = cardImage.balance();
    currentRecord.usePaswd = cardImage.usePassword() ? 1 : 0;
    currentRecord.phyId = serialText();
    currentRecord.cardId = cardImage.cardNumber();
    currentRecord.idNum = cardImage.idNumber();
    currentRecord.phone = cardImage.phone();
    currentRecord.userName = cardImage.holderName();
    emit issuedCardRead();
    emit logLine(QStringLiteral("自动读卡完成."));
}

void CardFlow::runWriteStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int lastDataSector = settings.baseSector + kDataSectorCount - 1;
    switch (cardStep) {
    case Step::Start: {
        // A card that slipped off the field needs a moment to come back; retrying at once would
        // spend every attempt while it is away.
        if (writeAttempts > 0 && !retryPaused) {
            retryPaused = true;
            cardTimer->start(kRetryPauseMs);
            break;
        }
        retryPaused = false;
        qDebug("writeCard..");
        const int attempt = writeAttempts++;
        if (attempt > kMaxWriteAttempts) {
            cardResult = ResultFailed;
            cardStep = Step::Conclude;
        } else {
            curSector = quint8(settings.baseSector);
            verifyWithNewKey = false;
            cardStep = Step::VerifyCardKey;
        }
        break;
    }
    case Step::VerifyCardKey:
        send(PendingRequest::VerifyCardKey, curSector);
        break;
    case Step::CardKeyReply: {
        const bool rekeying = cardKind == KindNew || optType == Cancel;
        if (!ok && rekeying && !verifyWithNewKey) {
            // A lost trailer reply must not leave the card half keyed: the sector may carry the
            // new key already, and writing the same trailer again is harmless.
            verifyWithNewKey = true;
            cardStep = Step::VerifyCardKey;
            break;
        }
        verifyWithNewKey = false;
        if (!ok) {
            qDebug("扇区0密码认证失败.");
            cardStep = Step::Start;
            break;
        }
        qDebug("密码验证成功.");
        if (cardKind == KindNew) {
            trailerBlock = buildTrailer(deriveCardKey(settings.seedKey, cardSerial));
            cardStep = Step::WriteTrailer;
        } else if (optType == Cancel) {
            trailerBlock = buildTrailer(transportKey());
            qDebug("设置默认密码.");
            cardStep = Step::WriteTrailer;
        } else {
            curBlock = 0;
            cardStep = Step::WriteBlock;
        }
        break;
    }
    case Step::WriteTrailer:
        qDebug("change pswd,sector=%d", curSector);
        send(PendingRequest::Trailer, curSector, CardImage::kTrailerBlock);
        break;
    case Step::TrailerReply:
        if (ok) {
            qDebug("密码修改成功.\r\n");
            curBlock = 0;
            cardStep = Step::WriteBlock;
        } else {
            qDebug("密码修改失败.\r\n");
            cardStep = Step::Start;
        }
        break;
    case Step::WriteBlock:
        if (curSector == settings.passwordSector)
            curBlock = 1;
        send(PendingRequest::DataBlock, curSector, curBlock);
        break;
    case Step::WriteBlockReply:
        if (!ok) {
            qDebug("写数据失败.");
            cardStep = Step::Start;
        } else if (curSector == settings.passwordSector) {
            ++curSector;
            curBlock = 0;
            cardStep = Step::VerifyCardKey;
        } else if (curBlock == 2 && curSector == lastDataSector) {
            cardResult = ResultOk;
            cardStep = Step::Conclude;
        } else if (curBlock == 2 && curSector == settings.holderSector) {
            ++curSector;
            curBlock = 0;
            cardStep = Step::VerifyCardKey;
        } else {
            ++curBlock;
            cardStep = Step::WriteBlock;
        }
        break;
    case Step::Conclude:
        concludeWrite();
        break;
    default:
        // A read step cannot be due in write mode: the attempt starts over.
        cardStep = Step::Start;
        break;
    }
}

void CardFlow::concludeWrite()
{
    const bool ok = cardResult == ResultOk;
    cardMode = ModeRead;
    cardStep = Step::Start;
    cardPresent = false;
    writeAttempts = 0;
    verifyWithNewKey = false;
    retryPaused = false;
    pendingRequest = PendingRequest();
    waitTimer->stop();
    if (!ok) {
        emit logLine(QStringLiteral("写卡失败，请重新尝试."));
    } else {
        emit logLine(QStringLiteral("写卡完成.正在写数据库."));
        if (optType == ChangePassword)
            emit logLine(QStringLiteral("修改密码成功."));
        else if (DatabaseHelper::instance()->insertRecord(currentRecord))
            emit logLine(QStringLiteral("操作记录写入数据库成功."));
        else
            emit logLine(QStringLiteral("操作记录写入数据库失败."));
    }
    emit writeFinished(ok);
}

void CardFlow::startWriteChain(quint8 operation)
{
    optType = operation;
    cardResult = ResultOk;
    // A read request still on the line is given up; its reply answers nothing the write sends.
    waitTimer->stop();
    cardTimer->stop();
    pendingRequest = PendingRequest();
    cardMode = ModeWrite;
    cardStep = Step::Start;
    writeAttempts = 0;
    retryPaused = false;
    advance();
}

QByteArray CardFlow::newSectorKey() const
{
    return cardKind == KindNew ? deriveCardKey(settings.seedKey, cardSerial) : transportKey();
}

bool CardFlow::canOperate() const
{
    return !isWriting() && isCardRead();
}

void CardFlow::stampOperation(quint8 operation)
{
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = operation;
}

// ---- Operations ------------------------------------------------------------------------------

bool CardFlow::issue(const IssueInput &input)
{
    if (!canOperate() || cardKind != KindNew)
        return false;
    cardImage.clear();
    cardImage.setCardType(input.cardType);
    if (input.cardType == WalletCard || input.cardType == ManagerCard)
        cardImage.setBalance(input.amount);
    cardImage.setUsePassword(input.usePassword);
    if (input.usePassword)
        cardImage.setCardPassword(input.password);
    cardImage.setHolderName(input.name);
    cardImage.setOperatorCode(settings.operatorId);
    cardImage.setPhone(input.phone);
    cardImage.setIdMarker(1);
    cardImage.setIdNumber(input.idNumber);
    cardImage.setCardStatus(StatusNormal);
    cardImage.setCardNumber(input.cardNumber);
    autoCardNumber = incrementCardNumber(cardImage.cardNumberBytes());
    cardImage.setFixedTime(CardImage::kFixedTime);
    cardImage.updateChecksums();

    currentRecord = OperationRecord();
    currentRecord.userName = input.name;
    currentRecord.money = cardImage.balance();
    currentRecord.CardType = cardImage.cardType();
    currentRecord.pararm = QString::number(cardImage.balance());
    currentRecord.usePaswd = cardImage.usePassword() ? 1 : 0;
    currentRecord.phyId = serialText();
    currentRecord.cardId = input.cardNumber;
    currentRecord.idNum = input.idNumber;
    currentRecord.phone = input.phone;
    stampOperation(Issue);
    currentRecord.CreateTime = currentRecord.optTime;

    emit logLine(QStringLiteral("正在发卡，请勿移动卡片."));
    startWriteChain(Issue);
    return true;
}

bool CardFlow::recharge(quint32 amount)
{
    quint32 newBalance = 0;
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != WalletCard ||
        !addToBalance(cardImage.balance(), amount, &newBalance))
        return false;
    currentRecord.pararm = QString::number(amount);
    cardImage.setBalance(newBalance);
    stampOperation(Recharge);
    currentRecord.money = cardImage.balance();
    emit logLine(QStringLiteral("正在充值，请勿移动卡片."));
    startWriteChain(Recharge);
    return true;
}

bool CardFlow::setChargingFee(quint32 fee)
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != ManagerCard)
        return false;
    currentRecord.pararm = QString::number(fee);
    cardImage.setBalance(fee);
    stampOperation(ChangeChargingFee);
    currentRecord.money = cardImage.balance();
    emit logLine(QStringLiteral("正在充值，请勿移动卡片."));
    startWriteChain(ChangeChargingFee);
    return true;
}

bool CardFlow::deduct(quint32 amount)
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != WalletCard || amount == 0 ||
        amount > cardImage.balance())
        return false;
    currentRecord.pararm = QString::number(-qint64(amount));
    cardImage.setBalance(cardImage.balance() - amount);
    stampOperation(Deduct);
    currentRecord.money = cardImage.balance();
    emit logLine(QStringLiteral("正在扣款，请勿移动卡片."));
    startWriteChain(Deduct);
    return true;
}

bool CardFlow::unlock()
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardStatus() != StatusLocked)
        return false;
    cardImage.setCardStatus(StatusNormal);
    stampOperation(Unlock);
    currentRecord.money = cardImage.balance();
    emit logLine(QStringLiteral("正在解锁，请勿移动卡片."));
    startWriteChain(Unlock);
    return true;
}

bool CardFlow::cancel()
{
    if (!canOperate() || cardKind != KindIssued)
        return false;
    cardImage.clear();
    stampOperation(Cancel);
    emit logLine(QStringLiteral("正在注销，请勿移动卡片."));
    startWriteChain(Cancel);
    return true;
}

bool CardFlow::changePassword(const QByteArray &password)
{
    if (!canOperate() || cardKind != KindIssued)
        return false;
    if (password.isEmpty()) {
        cardImage.setUsePassword(false);
    } else {
        cardImage.setUsePassword(true);
        cardImage.setCardPasswordBytes(password.left(CardImage::kCardPasswordSize));
    }
    emit logLine(QStringLiteral("正在修改密码，请勿移动卡片."));
    startWriteChain(ChangePassword);
    return true;
}
