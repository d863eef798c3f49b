#include "cardflow.h"

#include "blockdigester.h"
#include "cardinput.h"
#include "cardkeys.h"
#include "readerbackend.h"
#include "databasehelper.h"
#include "fieldcodecs.h"
#include "frame.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <chrono>

namespace {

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
    case Verify:
        return reply.cmd == CmdVerifyKeyA && reply.sector == sector;
    case Read:
        return reply.cmd == CmdReadSector && reply.sector == sector && reply.block == block;
    case Write:
        return reply.cmd == CmdWriteSector && reply.sector == sector && reply.block == block;
    }
    return false;
}

CardFlow::CardFlow(ReaderBackend *reader, const StationSettings &settings, bool seedKeyConfigured, bool anyOperator,
                   QObject *parent)
    : QObject(parent), settings(settings), seedKeyConfigured(seedKeyConfigured),
      anyOperator(anyOperator), cardSerial(kCardSerialSize, '\0'), cardKey(kCardKeySize, '\0'),
      autoCardNumber(8, '\0'), trailerBlock(kTrailerSize, '\0'), cardTimer(new QTimer(this)),
      waitTimer(new QTimer(this))
{
    cardTimer->setSingleShot(true);
    waitTimer->setSingleShot(true);
    connect(cardTimer, &QTimer::timeout, this, &CardFlow::onCardTimeout);
    connect(waitTimer, &QTimer::timeout, this, &CardFlow::onWaitTimeout);
    setReader(reader);
}

void CardFlow::setReader(ReaderBackend *newReader)
{
    if (reader)
        disconnect(reader, nullptr, this, nullptr);
    reader = newReader;
    connect(reader, &ReaderBackend::M1_FindCardFinish, this, &CardFlow::slots_M1_FindCardFinish);
    connect(reader, &ReaderBackend::M1_ReadSerialIdFinish, this, &CardFlow::slots_M1_ReadSerialIdFinish);
    connect(reader, &ReaderBackend::M1_VerifyKeyAFinish, this, &CardFlow::slots_M1_VerifyKeyAFinish);
    connect(reader, &ReaderBackend::M1_ReadSectorFinish, this, &CardFlow::slots_M1_ReadSectorFinish);
    connect(reader, &ReaderBackend::M1_WriteSectorFinish, this, &CardFlow::slots_M1_WriteSectorFinish);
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
    if (cardMode == ModeWrite) {
        cardResult = ResultFailed;
        if (repairing)
            concludeRepair();
        else
            concludeWrite();
    }
    resetChains();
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
    settleRetries = 0;
    repairing = false;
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
    qDebug("card flow: no reply in time, awaited step %d", int(pendingRequest.replyStep));
    // The module answers in order: a late reply to this request would come before the reply to
    // the next one and could pass for it. Give it a moment to arrive and be dropped.
    pendingRequest.stale = true;
    cardStep = Step::Start;
    retryPaused = true;
    cardTimer->start(kDrainMs);
}

void CardFlow::awaitReply(PendingRequest::Kind kind, int sector, int block, Step replyStep, int timeoutMs)
{
    pendingRequest = PendingRequest();
    pendingRequest.kind = kind;
    pendingRequest.sector = sector;
    pendingRequest.block = block;
    pendingRequest.replyStep = replyStep;
    cardStep = Step::Waiting;
    waitTimer->start(timeoutMs);
}

void CardFlow::sendFind()
{
    lastFindMs = nowMs();
    awaitReply(PendingRequest::Find, -1, -1, Step::FindReply, kReplyTimeoutMs);
    reader->M1_FindCard();
}

void CardFlow::sendSerial()
{
    awaitReply(PendingRequest::Serial, -1, -1, Step::SerialReply, kReadReplyTimeoutMs);
    reader->M1_ReadSerialId();
}

void CardFlow::sendVerify(int sector, const QByteArray &key, Step replyStep)
{
    awaitReply(PendingRequest::Verify, sector, -1, replyStep, kReplyTimeoutMs);
    reader->M1_VerifyKeyA(bytes(key), quint8(sector));
}

void CardFlow::sendRead(int sector, int block, Step replyStep)
{
    awaitReply(PendingRequest::Read, sector, block, replyStep, kReadReplyTimeoutMs);
    reader->M1_ReadSector(quint8(sector), quint8(block));
}

void CardFlow::sendWrite(int sector, int block, const QByteArray &data16, Step replyStep)
{
    writesSent = true;
    awaitReply(PendingRequest::Write, sector, block, replyStep, kReplyTimeoutMs);
    reader->M1_WriteSector(bytes(data16), quint8(sector), quint8(block));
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
    cardStep = pendingRequest.replyStep;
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
    const int lastDataSector = baseSector + CardImage::kSectorCount - 1;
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
        sendFind();
        break;
    }
    case Step::ReadSerial:
        sendSerial();
        break;
    case Step::VerifyTransport:
        sendVerify(curSector, transportKey(), Step::TransportReply);
        break;
    case Step::VerifyCardKey:
        sendVerify(curSector, cardKey, Step::CardKeyReply);
        break;
    case Step::ReadBlock:
        sendRead(curSector, curBlock, Step::ReadBlockReply);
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
            settleRetries = 0;
            repairFailures = 0;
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
        if (serial != cardSerial) {
            settleRetries = 0;
            repairFailures = 0;
        }
        cardSerial = serial;
        qDebug("phyId=%s", qPrintable(bytesToHex(cardSerial)));
        cardPresent = false;
        curSector = quint8(baseSector);
        cardStep = Step::VerifyTransport;
        bool ok = false;
        const std::optional<JournalEntry> entry = WriteJournal(DatabaseHelper::instance()).openEntryFor(serialText(), &ok);
        if (entry) {
            settleEntry = *entry;
            settleImage.clear();
            cardKey = deriveCardKey(settings.seedKey, cardSerial);
            cardStep = Step::SettleVerifyDerived;
        }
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
    case Step::SettleVerifyDerived:
    case Step::SettleDerivedReply:
    case Step::SettleVerifyTransport:
    case Step::SettleTransportReply:
    case Step::SettleReadBlock:
    case Step::SettleReadReply:
    case Step::Settle:
        runSettleStep();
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
        imageAsRead.clear();
        emit logLine(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
        emit newCardRead();
        return;
    }
    qDebug("已经初始化的卡");
    qDebug("cardflag=%x money=%u \r\n", cardImage.cardType(), cardImage.balance());
    imageAsRead = cardImage;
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
    const int lastDataSector = settings.baseSector + CardImage::kSectorCount - 1;
    if (repairing && cardStep != Step::Start && cardStep != Step::Conclude) {
        runRepairStep();
        return;
    }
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
            cardStep = repairing ? Step::RepairVerifyDerived : Step::VerifyCardKey;
        }
        break;
    }
    case Step::VerifyCardKey:
        sendVerify(curSector, verifyWithNewKey ? newSectorKey() : cardKey, Step::CardKeyReply);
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
        sendWrite(curSector, CardImage::kTrailerBlock, trailerBlock, Step::TrailerReply);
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
        sendWrite(curSector, curBlock, cardImage.block(curSector - settings.baseSector, curBlock),
                  Step::WriteBlockReply);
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
        if (repairing)
            concludeRepair();
        else
            concludeWrite();
        break;
    default:
        // A read step cannot be due in write mode: the attempt starts over.
        cardStep = Step::Start;
        break;
    }
}

void CardFlow::returnToReading()
{
    cardMode = ModeRead;
    cardStep = Step::Start;
    writeAttempts = 0;
    verifyWithNewKey = false;
    retryPaused = false;
    repairing = false;
    pendingRequest = PendingRequest();
    waitTimer->stop();
}

bool CardFlow::allSectorsOn(SectorKey key) const
{
    for (SectorKey k : sectorKeys) {
        if (k != key)
            return false;
    }
    return true;
}

void CardFlow::concludeWrite()
{
    const bool ok = cardResult == ResultOk;
    returnToReading();
    cardPresent = false;
    WriteJournal journal(DatabaseHelper::instance());
    const qint64 entry = journalId;
    journalId = -1;
    if (!ok) {
        // Blocks that went out may have reached the card: the entry stays for its next read.
        if (entry >= 0 && writesSent) {
            emit logLine(QStringLiteral("写卡未完成，请将卡片放回读卡器核对."));
        } else {
            if (entry >= 0)
                journal.remove(entry);
            emit logLine(QStringLiteral("写卡失败，请重新尝试."));
        }
    } else {
        emit logLine(QStringLiteral("写卡完成.正在写数据库."));
        if (optType == ChangePassword)
            emit logLine(QStringLiteral("修改密码成功."));
        else if (journal.recordAndClose(entry, currentRecord))
            emit logLine(QStringLiteral("操作记录写入数据库成功."));
        else
            emit logLine(QStringLiteral("操作记录写入数据库失败."));
    }
    emit writeFinished(ok);
}

bool CardFlow::startWriteChain(quint8 operation, const QString &startText)
{
    optType = operation;
    writesSent = false;
    journalId = -1;
    // Journal first: no block goes out before the entry that explains it is stored. The password
    // change keeps no record, so it needs none.
    if (operation != ChangePassword) {
        const BlockDigester digester(settings.seedKey, cardSerial);
        JournalEntry entry;
        entry.record = currentRecord;
        entry.before = digester.digestImage(imageAsRead);
        entry.after = digester.digestImage(cardImage);
        journalId = WriteJournal(DatabaseHelper::instance()).open(entry);
        if (journalId < 0) {
            // cardImage holds the operation's change now; only a fresh read may be used again.
            cardPresent = false;
            emit alert(QStringLiteral("操作记录无法写入数据库，未写卡."));
            return false;
        }
    }
    emit logLine(startText);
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
    return true;
}

// ---- Settling a card with an open journal entry ------------------------------------------------

void CardFlow::runSettleStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int index = curSector - settings.baseSector;
    const auto nextSector = [this, index] {
        if (index + 1 >= CardImage::kSectorCount) {
            cardStep = Step::Settle;
        } else {
            ++curSector;
            cardStep = Step::SettleVerifyDerived;
        }
    };
    switch (cardStep) {
    case Step::SettleVerifyDerived:
        sendVerify(curSector, cardKey, Step::SettleDerivedReply);
        break;
    case Step::SettleDerivedReply:
    case Step::SettleTransportReply:
        if (ok) {
            sectorKeys[index] = cardStep == Step::SettleDerivedReply ? KeyDerived : KeyTransport;
            curBlock = 0;
            cardStep = Step::SettleReadBlock;
        } else if (cardStep == Step::SettleDerivedReply) {
            cardStep = Step::SettleVerifyTransport;
        } else if (settleRetries < kMaxSettleRetries) {
            // A card lifted off the field fails every verify too: read it from the start once
            // more before taking the sector for one that opens with neither key.
            ++settleRetries;
            cardStep = Step::Start;
        } else {
            sectorKeys[index] = KeyNone;
            nextSector();
        }
        break;
    case Step::SettleVerifyTransport:
        sendVerify(curSector, transportKey(), Step::SettleTransportReply);
        break;
    case Step::SettleReadBlock:
        sendRead(curSector, curBlock, Step::SettleReadReply);
        break;
    case Step::SettleReadReply:
        if (!ok) {
            cardStep = Step::Start;
            break;
        }
        settleImage.setBlock(index, curBlock, lastResponse.data);
        if (curBlock != CardImage::kTrailerBlock) {
            ++curBlock;
            cardStep = Step::SettleReadBlock;
        } else {
            nextSector();
        }
        break;
    case Step::Settle:
        settle();
        break;
    default:
        cardStep = Step::Start;
        break;
    }
}

void CardFlow::settle()
{
    enum class Outcome
    {
        Record,
        Discard,
        Unresolved,
        Repair
    };
    const BlockDigester digester(settings.seedKey, cardSerial);
    const QByteArray read = digester.digestImage(settleImage);
    const auto sameBlocks = [&](std::initializer_list<int> indexes) {
        for (int i : indexes) {
            const int at = i * BlockDigester::kDigestSize;
            if (read.mid(at, BlockDigester::kDigestSize) != settleEntry.after.mid(at, BlockDigester::kDigestSize))
                return false;
        }
        return true;
    };
    const quint8 operation = settleEntry.record.optType;

    Outcome outcome = Outcome::Unresolved;
    QString reason = QStringLiteral("卡片数据与写卡前后均不符");
    bool anyUnopened = false;
    for (int i = 0; i < CardImage::kSectorCount; ++i) {
        if (sectorKeys[i] == KeyNone) {
            anyUnopened = true;
            reason = QStringLiteral("扇区%1无法用派生密钥或出厂密钥认证").arg(settings.baseSector + i);
        }
    }
    if (anyUnopened) {
        outcome = Outcome::Unresolved;
    } else if (operation == Issue) {
        if (allSectorsOn(KeyTransport))
            outcome = Outcome::Discard;
        else if (allSectorsOn(KeyDerived) && sameBlocks({1, 2, 3, 5})) // purse block 0 may have changed at a pile
            outcome = Outcome::Record;
        else
            outcome = Outcome::Repair;
    } else if (operation == Cancel) {
        // The cancel's first write is the password sector's trailer.
        if (sectorKeys[0] == KeyDerived)
            outcome = Outcome::Discard;
        else if (allSectorsOn(KeyTransport) && read == settleEntry.after)
            outcome = Outcome::Record;
        else
            outcome = Outcome::Repair;
    } else if (allSectorsOn(KeyDerived) && read == settleEntry.after) {
        outcome = Outcome::Record;
    } else if (allSectorsOn(KeyDerived) && read == settleEntry.before) {
        outcome = Outcome::Discard;
    }

    WriteJournal journal(DatabaseHelper::instance());
    switch (outcome) {
    case Outcome::Record:
        emit logLine(journal.recordAndClose(settleEntry.id, settleEntry.record)
                         ? QStringLiteral("上次写卡已完成，操作记录已补记.")
                         : QStringLiteral("操作记录写入数据库失败."));
        break;
    case Outcome::Discard:
        emit logLine(journal.remove(settleEntry.id) ? QStringLiteral("上次写卡未写入卡片，已作废.")
                                                    : QStringLiteral("操作记录写入数据库失败."));
        break;
    case Outcome::Unresolved:
        emit logLine(journal.markUnresolved(settleEntry.id, reason)
                         ? QStringLiteral("该卡数据与未完成的写卡记录不符，请联系管理员核对.")
                         : QStringLiteral("操作记录写入数据库失败."));
        break;
    case Outcome::Repair:
        startRepair();
        return;
    }
    concludeSettledRead();
}

void CardFlow::concludeSettledRead()
{
    settleRetries = 0;
    if (allSectorsOn(KeyDerived)) {
        cardImage = settleImage;
        cardResult = ResultOk;
        cardKind = KindIssued;
    } else if (allSectorsOn(KeyTransport)) {
        cardResult = ResultOk;
        cardKind = KindNew;
    } else {
        cardResult = ResultFailed;
    }
    concludeRead();
}

// ---- Repairs ---------------------------------------------------------------------------------

void CardFlow::startRepair()
{
    repairing = true;
    writesSent = false;
    cardResult = ResultOk;
    trailerBlock = buildTrailer(transportKey());
    cardMode = ModeWrite;
    cardStep = Step::Start;
    writeAttempts = 0;
    retryPaused = false;
}

int CardFlow::nextDataBlock(int sectorIndex, int block)
{
    for (int b = qMax(block, 0); b < CardImage::kTrailerBlock; ++b)
        if (CardImage::isDataBlock(sectorIndex, b))
            return b;
    return -1;
}

// Data blocks are zeroed before the trailer goes back to the transport key, so a repair cut off
// anywhere never leaves data readable with the factory key; run again, it ends the same way.
void CardFlow::runRepairStep()
{
    const bool ok = lastResponse.status == kStatusOk;
    const int index = curSector - settings.baseSector;
    const auto nextSector = [this, index] {
        if (index + 1 >= CardImage::kSectorCount) {
            cardResult = ResultOk;
            cardStep = Step::Conclude;
        } else {
            ++curSector;
            cardStep = Step::RepairVerifyDerived;
        }
    };
    switch (cardStep) {
    case Step::RepairVerifyDerived:
        sendVerify(curSector, deriveCardKey(settings.seedKey, cardSerial), Step::RepairDerivedReply);
        break;
    case Step::RepairDerivedReply:
    case Step::RepairTransportReply:
        if (ok) {
            sectorKeys[index] = cardStep == Step::RepairDerivedReply ? KeyDerived : KeyTransport;
            curBlock = quint8(nextDataBlock(index, 0));
            cardStep = Step::RepairWriteBlock;
        } else if (cardStep == Step::RepairDerivedReply) {
            cardStep = Step::RepairVerifyTransport;
        } else {
            cardStep = Step::Start; // opens with neither key now: the next attempt
        }
        break;
    case Step::RepairVerifyTransport:
        sendVerify(curSector, transportKey(), Step::RepairTransportReply);
        break;
    case Step::RepairWriteBlock:
        sendWrite(curSector, curBlock, QByteArray(kBlockSize, '\0'), Step::RepairBlockReply);
        break;
    case Step::RepairBlockReply: {
        if (!ok) {
            cardStep = Step::Start;
            break;
        }
        const int next = nextDataBlock(index, curBlock + 1);
        if (next >= 0) {
            curBlock = quint8(next);
            cardStep = Step::RepairWriteBlock;
        } else if (sectorKeys[index] == KeyDerived) {
            cardStep = Step::RepairWriteTrailer;
        } else {
            nextSector();
        }
        break;
    }
    case Step::RepairWriteTrailer:
        sendWrite(curSector, CardImage::kTrailerBlock, trailerBlock, Step::RepairTrailerReply);
        break;
    case Step::RepairTrailerReply:
        if (ok)
            nextSector();
        else
            cardStep = Step::Start;
        break;
    default:
        cardStep = Step::Start;
        break;
    }
}

void CardFlow::concludeRepair()
{
    const bool ok = cardResult == ResultOk;
    returnToReading();
    if (!ok) {
        // A card that only slipped is read and repaired again at once; one that keeps failing
        // is left until it is put back, or the repair would start again at every find.
        cardPresent = ++repairFailures >= kMaxRepairFailures;
        cardResult = ResultFailed;
        emit logLine(QStringLiteral("写卡未完成，请将卡片放回读卡器核对."));
        emit writeFinished(false);
        return;
    }
    repairFailures = 0;
    WriteJournal journal(DatabaseHelper::instance());
    if (settleEntry.record.optType == Cancel)
        emit logLine(journal.recordAndClose(settleEntry.id, settleEntry.record)
                         ? QStringLiteral("上次注销未完成，已完成注销，操作记录已补记.")
                         : QStringLiteral("操作记录写入数据库失败."));
    else
        emit logLine(journal.remove(settleEntry.id) ? QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡.")
                                                    : QStringLiteral("操作记录写入数据库失败."));
    // The card is in factory state now.
    for (SectorKey &key : sectorKeys)
        key = KeyTransport;
    cardImage.clear();
    emit writeFinished(true);
    concludeSettledRead();
}

QByteArray CardFlow::newSectorKey() const
{
    return cardKind == KindNew ? deriveCardKey(settings.seedKey, cardSerial) : transportKey();
}

bool CardFlow::canOperate() const
{
    return !isWriting() && isCardRead();
}

bool CardFlow::journalAllowsWrite()
{
    bool ok = false;
    if (!WriteJournal(DatabaseHelper::instance()).openEntryFor(serialText(), &ok))
        return true; // a database that cannot answer refuses the entry itself
    emit alert(QStringLiteral("该卡有未核对的写卡记录，请先放回读卡器核对."));
    return false;
}

void CardFlow::stampOperation(quint8 operation)
{
    currentRecord.optTime = formatCardTime(QDateTime::currentSecsSinceEpoch());
    currentRecord.optType = operation;
}

// ---- Operations ------------------------------------------------------------------------------

bool CardFlow::issue(const IssueInput &input)
{
    if (!canOperate() || cardKind != KindNew || !journalAllowsWrite())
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

    return startWriteChain(Issue, QStringLiteral("正在发卡，请勿移动卡片."));
}

bool CardFlow::recharge(quint32 amount)
{
    quint32 newBalance = 0;
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != WalletCard ||
        !addToBalance(cardImage.balance(), amount, &newBalance) || !journalAllowsWrite())
        return false;
    currentRecord.pararm = QString::number(amount);
    cardImage.setBalance(newBalance);
    stampOperation(Recharge);
    currentRecord.money = cardImage.balance();
    return startWriteChain(Recharge, QStringLiteral("正在充值，请勿移动卡片."));
}

bool CardFlow::setChargingFee(quint32 fee)
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != ManagerCard || !journalAllowsWrite())
        return false;
    currentRecord.pararm = QString::number(fee);
    cardImage.setBalance(fee);
    stampOperation(ChangeChargingFee);
    currentRecord.money = cardImage.balance();
    return startWriteChain(ChangeChargingFee, QStringLiteral("正在充值，请勿移动卡片."));
}

bool CardFlow::deduct(quint32 amount)
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardType() != WalletCard || amount == 0 ||
        amount > cardImage.balance() || !journalAllowsWrite())
        return false;
    currentRecord.pararm = QString::number(-qint64(amount));
    cardImage.setBalance(cardImage.balance() - amount);
    stampOperation(Deduct);
    currentRecord.money = cardImage.balance();
    return startWriteChain(Deduct, QStringLiteral("正在扣款，请勿移动卡片."));
}

bool CardFlow::unlock()
{
    if (!canOperate() || cardKind != KindIssued || cardImage.cardStatus() != StatusLocked || !journalAllowsWrite())
        return false;
    cardImage.setCardStatus(StatusNormal);
    stampOperation(Unlock);
    currentRecord.money = cardImage.balance();
    return startWriteChain(Unlock, QStringLiteral("正在解锁，请勿移动卡片."));
}

bool CardFlow::cancel()
{
    if (!canOperate() || cardKind != KindIssued || !journalAllowsWrite())
        return false;
    cardImage.clear();
    stampOperation(Cancel);
    return startWriteChain(Cancel, QStringLiteral("正在注销，请勿移动卡片."));
}

bool CardFlow::changePassword(const QByteArray &password)
{
    if (!canOperate() || cardKind != KindIssued || !journalAllowsWrite())
        return false;
    if (password.isEmpty()) {
        cardImage.setUsePassword(false);
    } else {
        cardImage.setUsePassword(true);
        cardImage.setCardPasswordBytes(password.left(CardImage::kCardPasswordSize));
    }
    return startWriteChain(ChangePassword, QStringLiteral("正在修改密码，请勿移动卡片."));
}
