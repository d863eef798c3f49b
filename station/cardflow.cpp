#include "cardflow.h"

#include "blockdigester.h"
#include "cardinput.h"
#include "cardkeys.h"
#include "fieldcodecs.h"
#include "readerbackend.h"
#include "settledecision.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <chrono>

namespace {

// Key order of a card read: a new card opens with the first, an issued one with the second.
enum ReadKey
{
    ReadFactoryKey = 0,
    ReadCardKey = 1
};
// Key order of a settling read: a cut-off write most often left the card's own key.
enum SettleKey
{
    SettleCardKey = 0,
    SettleFactoryKey = 1
};

QString unfinishedText()
{
    return QStringLiteral("写卡未完成，请将卡片放回读卡器核对.");
}

QString recordFailedText()
{
    return QStringLiteral("操作记录写入数据库失败.");
}

QString journalUnusableText()
{
    return QStringLiteral("操作记录无法写入数据库，未写卡.");
}

QString openEntryText()
{
    return QStringLiteral("该卡有未核对的写卡记录，请先放回读卡器核对.");
}

QString unresolvedEntryText()
{
    return QStringLiteral("该卡有未核对的写卡记录，请联系管理员核对.");
}

// Another station settled the entry first (its trace says so), or the row of a vanished entry was
// written again: the card's change is recorded all the same.
bool closed(RecordDatabase::CloseResult result)
{
    return result == RecordDatabase::CloseResult::Closed ||
           result == RecordDatabase::CloseResult::AlreadyClosed ||
           result == RecordDatabase::CloseResult::Recovered;
}

QString closeText(RecordDatabase::CloseResult result, const QString &done)
{
    if (closed(result))
        return done;
    return result == RecordDatabase::CloseResult::NotRecorded ? unresolvedEntryText() : recordFailedText();
}

// What the store needs to close an entry: its id and key, and the station's copy of its record.
JournalEntry heldEntry(qint64 id, const QString &key, const OperationRecord &record)
{
    JournalEntry entry;
    entry.id = id;
    entry.key = key;
    entry.record = record;
    return entry;
}

} // namespace

CardFlow::CardFlow(ReaderBackend *reader, RecordStore *store, const StationSettings &settings, bool seedKeyConfigured,
                   bool anyOperator, const QString &account, QObject *parent)
    : QObject(parent), settings(settings), seedKeyConfigured(seedKeyConfigured), anyOperator(anyOperator),
      account(account), store(store), exchange(reader), probe(&exchange), scan(&exchange), executor(&exchange),
      pollTimer(new QTimer(this)), journalDeadline(new QTimer(this)), autoCardNumber(8, '\0')
{
    pollTimer->setSingleShot(true);
    connect(pollTimer, &QTimer::timeout, this, &CardFlow::poll);
    journalDeadline->setSingleShot(true);
    connect(journalDeadline, &QTimer::timeout, this, &CardFlow::onJournalDeadline);
    connect(store, &RecordStore::stateChanged, this, &CardFlow::onStoreState);
    // One receiver for every reply, handing it to whichever part of the flow has the line.
    connect(&exchange, &ReaderExchange::replied, this, &CardFlow::onReply);
    connect(&executor, &PlanExecutor::finished, this, &CardFlow::onPlanFinished);
}

CardFlow::~CardFlow() = default;

void CardFlow::setReader(ReaderBackend *reader)
{
    exchange.setReader(reader);
}

QString CardFlow::serialText() const
{
    return cardSerialText(session.serial);
}

qint64 CardFlow::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool CardFlow::isIdle() const
{
    return !exchange.isBusy() && !executor.isRunning() &&
           (activity == Activity::Waiting || activity == Activity::Stopped);
}

void CardFlow::start()
{
    stop();
    lastFindMs = 0;
    activity = Activity::Waiting;
    poll();
}

void CardFlow::stop()
{
    // The port may open again on another card, or on this one changed elsewhere: a write must not
    // resume on it, and it is read afresh.
    const Activity was = activity;
    activity = Activity::Stopped;
    ++readToken;
    if (was == Activity::Checking)
        emit writeFinished(false);
    if (was == Activity::Writing || was == Activity::Repairing || was == Activity::Restoring) {
        executor.abort();
        if (was == Activity::Writing)
            concludeWrite(PlanExecutor::Result::CardAway);
        else if (was == Activity::Repairing)
            concludeRepair(PlanExecutor::Result::CardAway);
        else
            concludeRestore(PlanExecutor::Result::CardAway);
    }
    // What the store answers for a write or a read of before the stop only goes to the log: its
    // entry, if committed, is settled when the card is read again.
    ++writeToken;
    journalDeadline->stop();
    exchange.cancel();
    pollTimer->stop();
    cardMode = ModeRead;
    session = CardSession();
    findRounds = 0;
}

void CardFlow::onStoreState(RecordStore::State state)
{
    // A card read while the journal could not tell may have a write to settle: read it again,
    // also when the store comes back while the card's presence is being checked.
    if (state == RecordStore::State::Ready && activity != Activity::Stopped && session.concluded)
        session.concluded = false;
}

// ---- The read chain ------------------------------------------------------------------------------

void CardFlow::onReply(const ExchangeReply &reply)
{
    switch (activity) {
    case Activity::Stopped:
    case Activity::Waiting:
    case Activity::LookingUp:
    case Activity::Proposing:
    case Activity::Deciding:
    case Activity::Journaling:
    case Activity::Recording:
        return;
    case Activity::Probing:
        onProbed(probe.take(reply));
        return;
    case Activity::Reading:
    case Activity::Settling:
    case Activity::Checking:
        switch (const SectorScan::Result scanned = scan.take(reply)) {
        case SectorScan::Pending:
            return;
        case SectorScan::Interrupted:
        case SectorScan::OtherCard:
            if (activity == Activity::Checking) {
                refuseRestore(unfinishedText());
                return;
            }
            // Another card lies on the field now: it is found and read as a card of its own.
            pollAgain(scanned == SectorScan::OtherCard ? ReadAgain::AtOnce : ReadAgain::Paced);
            return;
        case SectorScan::Done:
            if (activity == Activity::Reading)
                onRead();
            else if (activity == Activity::Settling)
                onSettleRead();
            else
                onRestoreCheckRead();
            return;
        }
        return;
    case Activity::Writing:
    case Activity::Repairing:
    case Activity::Restoring:
        executor.take(reply);
        return;
    }
}

void CardFlow::pollAgain(ReadAgain when)
{
    if (activity == Activity::Stopped)
        return;
    activity = Activity::Waiting;
    if (when == ReadAgain::AtOnce)
        lastFindMs = 0;
    poll();
}

// Either a request is on the line, or pollTimer brings the next find: the chain cannot stall.
void CardFlow::poll()
{
    if (activity != Activity::Waiting || exchange.isBusy() || !exchange.isLinkOpen() || !canUseCards())
        return;
    if (findRounds > kMaxFindRounds) {
        concludeRead(CardSession::ResultTooManyRounds, CardSession::KindNone);
        return;
    }
    const qint64 since = nowMs() - lastFindMs;
    if (since >= 0 && since < kFindIntervalMs) {
        pollTimer->start(int(kFindIntervalMs - since));
        return;
    }
    lastFindMs = nowMs();
    activity = Activity::Probing;
    probe.start();
}

void CardFlow::onProbed(CardProbe::Result result)
{
    switch (result) {
    case CardProbe::Pending:
        return;
    case CardProbe::Failed:
        if (probe.sawCard())
            ++findRounds;
        pollAgain(ReadAgain::Paced);
        return;
    case CardProbe::NoCard:
        session = CardSession();
        findRounds = 0;
        emit cardGone();
        pollAgain(ReadAgain::Paced);
        return;
    case CardProbe::Found:
        break;
    }
    ++findRounds;
    const QByteArray serial = probe.serial();
    if (session.concluded && serial == session.serial) {
        findRounds = 0;
        pollAgain(ReadAgain::Paced);
        return;
    }
    if (serial != session.serial) {
        session = CardSession();
        session.serial = serial;
    }
    qDebug("phyId=%s", qPrintable(bytesToHex(serial)));
    session.concluded = false;

    // Without the journal's answer in time the card is read all the same; a write it may hold is
    // settled when the store answers again, and no new write starts meanwhile.
    activity = Activity::LookingUp;
    const quint64 token = ++readToken;
    journalDeadline->start(kJournalDeadlineMs);
    whenDone<EntryLookup>(store->blockingEntryFor(serialText()), &readToken, [this, token](const EntryLookup &lookup) {
        if (token != readToken || activity != Activity::LookingUp)
            return;
        journalDeadline->stop();
        const bool unresolved = lookup.entry && lookup.entry->state == JournalEntry::Unresolved;
        session.openEntry = false;
        session.unresolvedEntry = unresolved;
        startScan(unresolved ? std::nullopt : lookup.entry);
    });
}

void CardFlow::startScan(const std::optional<JournalEntry> &entry)
{
    if (entry) {
        settleEntry = *entry;
        activity = Activity::Settling;
        // Every sector is tried with the factory key too, so another card laid down meanwhile
        // could pass for a partly written one: each sector's serial is confirmed.
        scan.start(settings.baseSector, {cardSectorKey(settings.seedKey, session.serial), factorySectorKey()},
                   SectorScan::EveryKey, session.serial);
        return;
    }
    activity = Activity::Reading;
    scan.start(settings.baseSector, {factorySectorKey(), cardSectorKey(settings.seedKey, session.serial)},
               SectorScan::FollowFirstKey);
}

void CardFlow::showNewCard()
{
    journalDeadline->stop();
    activity = Activity::Waiting;
    session.concluded = true;
    emit logLine(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
    emit newCardRead();
    if (session.unresolvedEntry)
        emit logLine(unresolvedEntryText());
    poll();
}

void CardFlow::onJournalDeadline()
{
    if (activity == Activity::Proposing) {
        qWarning("card flow: no card number from the store in time");
        showNewCard();
    } else if (activity == Activity::LookingUp) {
        qWarning("card flow: no journal answer in time, the card is read without it");
        ++readToken;
        startScan(std::nullopt);
    } else if (activity == Activity::Journaling) {
        ++writeToken;
        refuseWrite(journalUnusableText());
    }
}

void CardFlow::onRead()
{
    if (scan.allOpenedWith(ReadFactoryKey)) {
        concludeRead(CardSession::ResultOk, CardSession::KindNew);
    } else if (scan.allOpenedWith(ReadCardKey)) {
        concludeRead(CardSession::ResultOk, CardSession::KindIssued);
    } else if (scan.opened(0) == ReadFactoryKey) {
        // The first sectors still take the factory key and a later one not: read it again at once,
        // until the rounds run out.
        qDebug("扇区0 AES 密码认证失败");
        pollAgain(ReadAgain::AtOnce);
    } else {
        concludeRead(CardSession::ResultFailed, CardSession::KindNone);
    }
}

void CardFlow::concludeRead(CardResult result, CardKind kind)
{
    concludeRead(result, kind, scan.image());
}

void CardFlow::concludeRead(CardResult result, CardKind kind, const CardImage &read)
{
    qDebug("寻卡完成,result=%d", result);
    activity = Activity::Waiting;
    session.concluded = true;
    session.result = result;
    session.kind = kind;
    findRounds = 0;
    if (result == CardSession::ResultOk)
        session.image = read;
    const CardImage &image = session.image;
    if (result == CardSession::ResultOk && kind == CardSession::KindIssued && !anyOperator &&
        image.hasOperatorCode() && !image.operatorCodeMatches(settings.operatorId)) {
        session.result = CardSession::ResultFailed;
        emit logLine(QStringLiteral("运营商代码验证失败."));
        poll();
        return;
    }
    if (session.result != CardSession::ResultOk) {
        emit logLine(QStringLiteral("不识别该卡."));
        emit cardNotRecognised();
        poll();
        return;
    }
    if (kind == CardSession::KindNew) {
        // Shown, and done with, once the store has proposed its number: the largest in use plus one.
        // Without an answer in time, the number after this station's last issue.
        session.concluded = false;
        activity = Activity::Proposing;
        journalDeadline->start(kJournalDeadlineMs);
        whenDone<QByteArray>(store->nextCardNumber(), &readToken, [this](const QByteArray &number) {
            if (activity != Activity::Proposing)
                return;
            if (number.size() == autoCardNumber.size())
                autoCardNumber = number;
            showNewCard();
        });
        return;
    } else {
        qDebug("已经初始化的卡");
        qDebug("cardflag=%x money=%u \r\n", image.cardType(), image.balance());
        // Only what was read: no issue time or amount of an earlier operation is carried over.
        OperationRecord &record = session.record;
        record = OperationRecord();
        record.CardType = image.cardType();
        record.money = image.balance();
        record.usePaswd = image.usePassword() ? 1 : 0;
        record.phyId = serialText();
        record.cardId = image.cardNumber();
        record.idNum = image.idNumber();
        record.phone = image.phone();
        record.userName = image.holderName();
        currentRecord = record;
        emit issuedCardRead();
        emit logLine(QStringLiteral("自动读卡完成."));
        if (session.unresolvedEntry)
            emit logLine(unresolvedEntryText());
    }
    poll();
}

// ---- Settling a card with an open journal entry ----------------------------------------------------

void CardFlow::onSettleRead()
{
    bool unopened = false;
    for (int i = 0; i < CardImage::kSectorCount; ++i)
        unopened = unopened || scan.opened(i) < 0;
    if (unopened && session.settleReadsAgain < kSettleReadsAgain) {
        // A card lifted off the field refuses every key too: read it from the start once more
        // before a sector counts as opening with neither key.
        ++session.settleReadsAgain;
        pollAgain(ReadAgain::Paced);
        return;
    }
    settle();
}

void CardFlow::settle()
{
    SettleFacts facts;
    facts.operation = settleEntry.record.optType;
    facts.baseSector = settings.baseSector;
    for (int i = 0; i < CardImage::kSectorCount; ++i) {
        const int key = scan.opened(i);
        facts.sectors[i] = key == SettleCardKey      ? SectorOpened::CardKey
                           : key == SettleFactoryKey ? SectorOpened::FactoryKey
                                                     : SectorOpened::Neither;
    }
    const BlockDigester digester(settings.seedKey, session.serial);
    const auto digestAt = [](const QByteArray &digests, int index) {
        return digests.size() == BlockDigester::kImageDigestSize
                   ? digests.mid(index * BlockDigester::kDigestSize, BlockDigester::kDigestSize)
                   : QByteArray();
    };
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        const CardImage::BlockAddress &address = CardImage::kDataBlocks[i];
        if (scan.opened(address.sectorIndex) < 0)
            continue;
        const QByteArray digest =
            digester.digest(address.sectorIndex, address.block, scan.image().block(address.sectorIndex, address.block));
        if (digest.isEmpty())
            continue;
        facts.matchesBefore[i] = digest == digestAt(settleEntry.before, i);
        facts.matchesAfter[i] = digest == digestAt(settleEntry.after, i);
    }
    const SettleDecision decision = decideSettlement(facts);
    session.settleReadsAgain = 0;

    const bool passwordChange = settleEntry.record.optType == ChangePassword;
    // A step the database refused leaves the entry open: the card waits until it is read again.
    const auto thenConclude = [this](const QString &text, bool stepDone, bool nowUnresolved = false) {
        if (activity != Activity::Deciding)
            return;
        session.openEntry = !stepDone;
        session.unresolvedEntry = nowUnresolved;
        emit logLine(text);
        concludeSettledRead();
    };
    activity = Activity::Deciding;
    switch (decision.outcome) {
    case SettleOutcome::Record:
        if (passwordChange) {
            bool complete = true;
            for (bool after : facts.matchesAfter)
                complete = complete && after;
            const QString text = complete ? QStringLiteral("上次修改密码已完成.")
                                          : QStringLiteral("上次修改密码未完成，请重新修改密码.");
            whenDone<RecordDatabase::CloseResult>(
                store->closeWithoutRecord(settleEntry, RecordDatabase::Trace::PasswordChanged), &readToken,
                [thenConclude, text](RecordDatabase::CloseResult r) {
                    thenConclude(closeText(r, text), closed(r));
                });
        } else {
            whenDone<RecordDatabase::CloseResult>(
                store->recordAndClose(settleEntry, settleEntry.record), &readToken,
                [thenConclude](RecordDatabase::CloseResult r) {
                    thenConclude(closeText(r, QStringLiteral("上次写卡已完成，操作记录已补记.")), closed(r));
                });
        }
        return;
    case SettleOutcome::Drop:
        whenDone<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(settleEntry, RecordDatabase::Trace::Dropped), &readToken,
            [thenConclude](RecordDatabase::CloseResult r) {
                thenConclude(closeText(r, QStringLiteral("上次写卡未写入卡片，已作废.")), closed(r));
            });
        return;
    case SettleOutcome::Unresolved:
        whenDone<bool>(store->markUnresolved(settleEntry.id, decision.reason), &readToken, [thenConclude](bool ok) {
            thenConclude(ok ? QStringLiteral("该卡数据与未完成的写卡记录不符，请联系管理员核对.") : recordFailedText(), false, ok);
        });
        return;
    case SettleOutcome::Reset:
    case SettleOutcome::FinishCancel:
        startRepair();
        return;
    }
}

void CardFlow::concludeSettledRead()
{
    if (scan.allOpenedWith(SettleCardKey))
        concludeRead(CardSession::ResultOk, CardSession::KindIssued);
    else if (scan.allOpenedWith(SettleFactoryKey))
        concludeRead(CardSession::ResultOk, CardSession::KindNew);
    else
        concludeRead(CardSession::ResultFailed, CardSession::KindNone);
}

// ---- Repairs -------------------------------------------------------------------------------------

void CardFlow::startRepair()
{
    activity = Activity::Repairing;
    cardMode = ModeWrite;
    written = CardImage();
    executor.run(factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                 session.serial);
}

void CardFlow::concludeRepair(PlanExecutor::Result result)
{
    cardMode = ModeRead;
    if (result != PlanExecutor::Result::Written) {
        // A card that only slipped is read and repaired again at once; one that keeps failing is
        // left until it is put back, or the repair would start again at every find.
        session.concluded = ++session.repairFailures >= kMaxRepairFailures;
        session.result = CardSession::ResultFailed;
        emit logLine(unfinishedText());
        emit writeFinished(false);
        pollAgain(ReadAgain::AtOnce);
        return;
    }
    session.repairFailures = 0;
    activity = Activity::Deciding;
    const auto thenConclude = [this](const QString &text, bool stepDone) {
        emit logLine(text);
        emit writeFinished(true);
        if (activity != Activity::Deciding)
            return;
        session.openEntry = !stepDone;
        // Every write of the reset was answered: the card is in factory state now.
        concludeRead(CardSession::ResultOk, CardSession::KindNew, CardImage());
    };
    if (settleEntry.record.optType == Cancel)
        whenDone<RecordDatabase::CloseResult>(
            store->recordAndClose(settleEntry, settleEntry.record), nullptr,
            [thenConclude](RecordDatabase::CloseResult r) {
                thenConclude(closeText(r, QStringLiteral("上次注销未完成，已完成注销，操作记录已补记.")),
                             closed(r));
            });
    else
        whenDone<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(settleEntry, RecordDatabase::Trace::Reset), nullptr,
            [thenConclude](RecordDatabase::CloseResult r) {
                thenConclude(closeText(r, QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡.")),
                             closed(r));
            });
}

// ---- Writes --------------------------------------------------------------------------------------

void CardFlow::onPlanFinished(PlanExecutor::Result result)
{
    if (activity == Activity::Restoring)
        concludeRestore(result);
    else if (activity == Activity::Repairing)
        concludeRepair(result);
    else
        concludeWrite(result);
}

void CardFlow::readAgain()
{
    if (!isWriting() && activity != Activity::Stopped)
        session.concluded = false;
}

bool CardFlow::restoreToFactory(const QByteArray &serial, const JournalEntry &voided, const QString &note)
{
    // Only for a card that was read and refused as it is: a half-keyed card reads that way.
    if (!anyOperator || isWriting() || activity == Activity::Stopped || !session.concluded ||
        session.serial != serial || session.result == CardSession::ResultOk || session.openEntry ||
        session.unresolvedEntry || voided.record.phyId.compare(serialText(), Qt::CaseInsensitive) != 0)
        return false;
    pollTimer->stop();
    exchange.cancel();
    restoreVoided = voided;
    restoreNote = note;
    activity = Activity::Checking;
    cardMode = ModeWrite;
    written = CardImage();
    // Every sector with both keys, so the card can be compared with the voided entry's digests.
    scan.start(settings.baseSector, {cardSectorKey(settings.seedKey, session.serial), factorySectorKey()},
               SectorScan::EveryKey, session.serial);
    return true;
}

void CardFlow::refuseRestore(const QString &text, bool notHalfWritten)
{
    cardMode = ModeRead;
    activity = Activity::Waiting;
    emit logLine(text);
    if (notHalfWritten)
        emit restoreRefused();
    emit writeFinished(false);
    session.concluded = false;
    pollAgain(ReadAgain::AtOnce);
}

void CardFlow::onRestoreCheckRead()
{
    const BlockDigester digester(settings.seedKey, session.serial);
    QList<QByteArray> digests;
    for (int i = 0; i < CardImage::kDataBlockCount; ++i) {
        const CardImage::BlockAddress &address = CardImage::kDataBlocks[i];
        digests << (scan.opened(address.sectorIndex) < 0
                        ? QByteArray()
                        : digester.digest(address.sectorIndex, address.block,
                                          scan.image().block(address.sectorIndex, address.block)));
    }
    bool cardKey = false;
    bool factoryKey = false;
    for (int i = 0; i < CardImage::kSectorCount; ++i) {
        cardKey = cardKey || scan.opened(i) == SettleCardKey;
        factoryKey = factoryKey || scan.opened(i) == SettleFactoryKey;
    }
    const RestoreVerdict verdict = decideRestore(digests, cardKey && factoryKey, restoreVoided);
    if (verdict != RestoreVerdict::Allowed) {
        qWarning("card flow: restore of card %s refused (%d): not a half-written card of entry %lld",
                 qPrintable(serialText()), int(verdict), restoreVoided.id);
        refuseRestore(QStringLiteral("该卡现在不能恢复为新卡."), true);
        return;
    }
    // Journaled like any write: a cut restore settles as a cut cancel does.
    currentRecord = OperationRecord();
    stampOperation(Cancel);
    currentRecord.phyId = serialText();
    currentRecord.cardId = restoreVoided.record.cardId;
    currentRecord.CardType = restoreVoided.record.CardType;
    JournalEntry entry;
    entry.record = currentRecord;
    entry.before = digester.digestImage(scan.image());
    entry.after = digester.digestImage(CardImage());
    activity = Activity::Journaling;
    const quint64 token = ++writeToken;
    whenDone<OpenEntryReply>(
        store->openEntry(entry), nullptr, [this, token, entry](const OpenEntryReply &reply) {
            if (token != writeToken) {
                if (reply.result == RecordDatabase::OpenEntryResult::Opened)
                    store->closeWithoutRecord(heldEntry(reply.id, reply.key, entry.record),
                                              RecordDatabase::Trace::Dropped);
                return;
            }
            if (reply.result != RecordDatabase::OpenEntryResult::Opened) {
                refuseRestore(journalUnusableText());
                return;
            }
            journalId = reply.id;
            journalKey = reply.key;
            activity = Activity::Restoring;
            emit logLine(QStringLiteral("正在恢复为新卡，请勿移动卡片."));
            executor.run(
                factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                session.serial);
        });
}

void CardFlow::concludeRestore(PlanExecutor::Result result)
{
    const JournalEntry entry = heldEntry(journalId, journalKey, currentRecord);
    journalId = -1;
    const bool ok = result == PlanExecutor::Result::Written;
    if (!ok) {
        // Blocks that went out may have reached the card: the entry stays for its next read.
        if (!executor.blocksSent())
            store->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped);
        emit logLine(unfinishedText());
        finishWrite(false);
        return;
    }
    const qint64 voided = restoreVoided.id;
    const QString note = restoreNote;
    if (activity != Activity::Stopped)
        activity = Activity::Recording;
    const quint64 token = writeToken;
    whenDone<RecordDatabase::CloseResult>(
        store->run<RecordDatabase::CloseResult>(
            [entry, voided, note](RecordDatabase &db) { return db.closeRestore(entry, voided, note); },
            RecordDatabase::CloseResult::Failed),
        nullptr, [this, token](RecordDatabase::CloseResult r) {
            emit logLine(closeText(r, QStringLiteral("已恢复为新卡.")));
            if (token == writeToken)
                finishWrite(true);
        });
}

bool CardFlow::startWrite(quint8 operation, const WritePlan &writePlan, const QString &text)
{
    optType = operation;
    plan = writePlan;
    startText = text;
    const BlockDigester digester(settings.seedKey, session.serial);
    JournalEntry entry;
    entry.record = currentRecord;
    entry.before = digester.digestImage(session.image);
    entry.after = digester.digestImage(written);
    if (!store->isReady()) {
        refuseWrite(journalUnusableText());
        return false;
    }
    // A poll request still on the line is given up; its reply answers nothing the write sends.
    pollTimer->stop();
    exchange.cancel();
    activity = Activity::Journaling;
    cardMode = ModeWrite;
    // Journal first: no block goes out before the entry that explains it is committed.
    const quint64 token = ++writeToken;
    journalDeadline->start(kJournalDeadlineMs);
    whenDone<OpenEntryReply>(
        store->openEntry(entry), nullptr, [this, token, entry](const OpenEntryReply &reply) {
            if (token != writeToken) {
                // Refused at its deadline, or stopped: no block went out, so its entry must not stay.
                if (reply.result == RecordDatabase::OpenEntryResult::Opened)
                    store->closeWithoutRecord(heldEntry(reply.id, reply.key, entry.record),
                                              RecordDatabase::Trace::Dropped);
                return;
            }
            journalDeadline->stop();
            switch (reply.result) {
            case RecordDatabase::OpenEntryResult::Opened:
                journalId = reply.id;
                journalKey = reply.key;
                emit logLine(startText);
                activity = Activity::Writing;
                executor.run(plan, session.serial);
                return;
            case RecordDatabase::OpenEntryResult::CardHasOpenEntry:
                refuseWrite(openEntryText());
                return;
            case RecordDatabase::OpenEntryResult::CardHasUnresolvedEntry:
                refuseWrite(unresolvedEntryText());
                return;
            case RecordDatabase::OpenEntryResult::CardNumberTaken:
                refuseWrite(QStringLiteral("该卡号已被其他卡片使用."));
                return;
            case RecordDatabase::OpenEntryResult::Failed:
                refuseWrite(journalUnusableText());
                return;
            }
        });
    return true;
}

void CardFlow::refuseWrite(const QString &text)
{
    journalDeadline->stop();
    cardMode = ModeRead;
    // Nothing was written; the card is read afresh, so the form shows it as it is.
    session.concluded = false;
    if (activity != Activity::Stopped)
        activity = Activity::Waiting;
    emit alert(text);
    pollAgain(ReadAgain::AtOnce);
}

void CardFlow::concludeWrite(PlanExecutor::Result result)
{
    const JournalEntry entry = heldEntry(journalId, journalKey, currentRecord);
    journalId = -1;
    const bool ok = result == PlanExecutor::Result::Written;
    if (!ok) {
        // Blocks that went out may have reached the card: the entry stays for its next read.
        if (executor.blocksSent()) {
            emit logLine(unfinishedText());
            finishWrite(false);
            return;
        }
        // Left in place when this fails: its next read finds the card unchanged and drops it.
        if (activity != Activity::Stopped)
            activity = Activity::Recording;
        const quint64 token = writeToken;
        whenDone<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped), nullptr,
            [this, token](RecordDatabase::CloseResult) {
                emit logLine(QStringLiteral("写卡失败，请重新尝试."));
                if (token == writeToken)
                    finishWrite(false);
            });
        return;
    }
    emit logLine(QStringLiteral("写卡完成.正在写数据库."));
    if (activity != Activity::Stopped)
        activity = Activity::Recording;
    const quint64 token = writeToken;
    if (optType == ChangePassword) {
        // No row; an entry left open here is closed at the card's next read.
        whenDone<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(entry, RecordDatabase::Trace::PasswordChanged), nullptr,
            [this, token](RecordDatabase::CloseResult) {
                emit logLine(QStringLiteral("修改密码成功."));
                if (token == writeToken)
                    finishWrite(true);
            });
        return;
    }
    whenDone<RecordDatabase::CloseResult>(
        store->recordAndClose(entry, currentRecord), nullptr, [this, token](RecordDatabase::CloseResult r) {
            emit logLine(closeText(r, QStringLiteral("操作记录写入数据库成功.")));
            if (token == writeToken)
                finishWrite(true);
        });
}

void CardFlow::finishWrite(bool ok)
{
    ++writeToken;
    cardMode = ModeRead;
    emit writeFinished(ok);
    // The card just written (or the one now on the field) is read afresh.
    session.concluded = false;
    pollAgain(ReadAgain::AtOnce);
}

bool CardFlow::canOperate() const
{
    return !isWriting() && isCardRead() && activity != Activity::Stopped;
}

bool CardFlow::journalAllowsWrite()
{
    if (!store->isReady()) {
        emit alert(journalUnusableText());
        return false;
    }
    if (session.unresolvedEntry) {
        emit alert(unresolvedEntryText());
        return false;
    }
    if (session.openEntry) {
        emit alert(openEntryText());
        return false;
    }
    return true;
}

void CardFlow::stampOperation(quint8 operation)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    currentRecord.optTime = formatCardTime(now);
    currentRecord.optStamp = now;
    currentRecord.optType = operation;
    currentRecord.station = store->config().station;
    currentRecord.account = account;
}

// ---- Operations ----------------------------------------------------------------------------------

bool CardFlow::issue(const IssueInput &input)
{
    if (!canOperate() || session.kind != CardSession::KindNew || !journalAllowsWrite())
        return false;
    CardImage image;
    image.setCardType(input.cardType);
    if (input.cardType == WalletCard || input.cardType == ManagerCard)
        image.setBalance(input.amount);
    image.setUsePassword(input.usePassword);
    if (input.usePassword)
        image.setCardPassword(input.password);
    image.setHolderName(input.name);
    image.setOperatorCode(settings.operatorId);
    image.setPhone(input.phone);
    image.setIdMarker(1);
    image.setIdNumber(input.idNumber);
    image.setCardStatus(StatusNormal);
    image.setCardNumber(input.cardNumber);
    autoCardNumber = incrementCardNumber(image.cardNumberBytes());
    image.setFixedTime(CardImage::kFixedTime);
    image.updateChecksums();
    written = image;

    currentRecord = OperationRecord();
    currentRecord.userName = input.name;
    currentRecord.money = image.balance();
    currentRecord.CardType = image.cardType();
    currentRecord.pararm = QString::number(image.balance());
    currentRecord.usePaswd = image.usePassword() ? 1 : 0;
    currentRecord.phyId = serialText();
    currentRecord.cardId = input.cardNumber;
    currentRecord.idNum = input.idNumber;
    currentRecord.phone = input.phone;
    stampOperation(Issue);
    currentRecord.CreateTime = currentRecord.optTime;

    return startWrite(Issue, issuePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在发卡，请勿移动卡片."));
}

bool CardFlow::recharge(quint32 amount)
{
    quint32 newBalance = 0;
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != WalletCard ||
        !addToBalance(session.image.balance(), amount, &newBalance) || !journalAllowsWrite())
        return false;
    written = session.image;
    written.setBalance(newBalance);
    currentRecord = session.record;
    currentRecord.pararm = QString::number(amount);
    stampOperation(Recharge);
    currentRecord.money = written.balance();
    return startWrite(Recharge, updatePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在充值，请勿移动卡片."));
}

bool CardFlow::setChargingFee(quint32 fee)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != ManagerCard ||
        !journalAllowsWrite())
        return false;
    written = session.image;
    written.setBalance(fee);
    currentRecord = session.record;
    currentRecord.pararm = QString::number(fee);
    stampOperation(ChangeChargingFee);
    currentRecord.money = written.balance();
    return startWrite(ChangeChargingFee,
                      updatePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在充值，请勿移动卡片."));
}

bool CardFlow::deduct(quint32 amount)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != WalletCard ||
        amount == 0 || amount > session.image.balance() || !journalAllowsWrite())
        return false;
    written = session.image;
    written.setBalance(session.image.balance() - amount);
    currentRecord = session.record;
    currentRecord.pararm = QString::number(-qint64(amount));
    stampOperation(Deduct);
    currentRecord.money = written.balance();
    return startWrite(Deduct, updatePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在扣款，请勿移动卡片."));
}

bool CardFlow::unlock()
{
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardStatus() != StatusLocked ||
        !journalAllowsWrite())
        return false;
    written = session.image;
    written.setCardStatus(StatusNormal);
    currentRecord = session.record;
    stampOperation(Unlock);
    currentRecord.money = written.balance();
    return startWrite(Unlock, updatePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在解锁，请勿移动卡片."));
}

bool CardFlow::cancel()
{
    if (!canOperate() || session.kind != CardSession::KindIssued || !journalAllowsWrite())
        return false;
    written = CardImage();
    currentRecord = session.record;
    stampOperation(Cancel);
    return startWrite(Cancel, factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在注销，请勿移动卡片."));
}

bool CardFlow::changePassword(const QByteArray &password)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || !journalAllowsWrite())
        return false;
    written = session.image;
    if (password.isEmpty()) {
        written.setUsePassword(false);
    } else {
        written.setUsePassword(true);
        written.setCardPasswordBytes(password.left(CardImage::kCardPasswordSize));
    }
    currentRecord = session.record;
    stampOperation(ChangePassword);
    return startWrite(ChangePassword,
                      updatePlan(written, settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                      QStringLiteral("正在修改密码，请勿移动卡片."));
}
