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
#include <utility>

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

CardFlow::CardFlow(ReaderBackend *reader, RecordStore *store, const StationSettings &settings,
                   bool seedKeyConfigured, bool anyOperator, const QString &account, QObject *parent)
    : QObject(parent), settings(settings), seedKeyConfigured(seedKeyConfigured), anyOperator(anyOperator),
      account(account), store(store), exchange(reader), probe(&exchange), scan(&exchange),
      executor(&exchange), pollTimer(new QTimer(this)), journalDeadline(new QTimer(this)),
      autoCardNumber(8, '\0')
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
    return !exchange.isBusy() && !executor.isRunning() && !write &&
           (readStep == ReadStep::Waiting || readStep == ReadStep::Stopped);
}

void CardFlow::start()
{
    stop();
    lastFindMs = 0;
    readStep = ReadStep::Waiting;
    poll();
}

void CardFlow::stop()
{
    // The port may open again on another card, or on this one changed elsewhere: a write must not
    // resume on it, and it is read afresh.
    readStep = ReadStep::Stopped;
    moveOn();
    if (write && write->step == RunningWrite::Step::Writing) {
        executor.abort();
        onPlanFinished(PlanExecutor::Result::CardAway);
    } else if (write && write->step == RunningWrite::Step::Checking) {
        emit writeFinished(false);
    }
    // What the store answers for a write or a read of before the stop only goes to the log: its
    // entry, if committed, is settled when the card is read again.
    moveOn();
    write.reset();
    repaired = false;
    journalDeadline->stop();
    exchange.cancel();
    pollTimer->stop();
    session = CardSession();
    findRounds = 0;
}

void CardFlow::onStoreState(RecordStore::State state)
{
    // A card read while the journal could not tell may have a write to settle: read it again,
    // also when the store comes back while the card's presence is being checked.
    if (state == RecordStore::State::Ready && readStep != ReadStep::Stopped && session.concluded)
        session.concluded = false;
}

// ---- The read chain ------------------------------------------------------------------------------

void CardFlow::onReply(const ExchangeReply &reply)
{
    if (write && write->step == RunningWrite::Step::Checking) {
        onRestoreChecked(scan.take(reply));
        return;
    }
    if (write) {
        executor.take(reply);
        return;
    }
    switch (readStep) {
    case ReadStep::Stopped:
    case ReadStep::Waiting:
    case ReadStep::LookingUp:
    case ReadStep::Proposing:
    case ReadStep::Deciding:
    case ReadStep::Checking:
        return;
    case ReadStep::Probing:
        onProbed(probe.take(reply));
        return;
    case ReadStep::Reading:
    case ReadStep::Settling:
        switch (scan.take(reply)) {
        case SectorScan::Pending:
            return;
        case SectorScan::Interrupted:
            pollAgain(ReadAgain::Paced);
            return;
        case SectorScan::OtherCard:
            // Another card lies on the field now: it is found and read as a card of its own.
            pollAgain(ReadAgain::AtOnce);
            return;
        case SectorScan::Done:
            if (readStep == ReadStep::Reading)
                onRead();
            else
                onSettleRead();
            return;
        }
        return;
    }
}

void CardFlow::pollAgain(ReadAgain when)
{
    if (readStep == ReadStep::Stopped)
        return;
    readStep = ReadStep::Waiting;
    if (when == ReadAgain::AtOnce)
        lastFindMs = 0;
    poll();
}

// Either a request is on the line, or pollTimer brings the next find: the chain cannot stall.
void CardFlow::poll()
{
    if (write || readStep != ReadStep::Waiting || exchange.isBusy() || !exchange.isLinkOpen() ||
        !canUseCards())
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
    readStep = ReadStep::Probing;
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
        if (session.journalUnknown)
            lookUp();
        else
            pollAgain(ReadAgain::Paced);
        return;
    }
    if (serial != session.serial) {
        session = CardSession();
        session.serial = serial;
    }
    qDebug("phyId=%s", qPrintable(bytesToHex(serial)));
    session.concluded = false;

    lookUp();
}

// Also for a card shown while the journal could not tell: then only the answer is awaited, and
// the card is read again only to settle an entry the answer names.
void CardFlow::lookUp()
{
    readStep = ReadStep::LookingUp;
    moveOn();
    journalDeadline->start(kJournalDeadlineMs);
    whenAnswered<EntryLookup>(store->blockingEntryFor(serialText()),
                              [this](const EntryLookup &lookup, bool stale) {
                                  if (!stale)
                                      onLookedUp(lookup);
                              });
}

void CardFlow::onLookedUp(const EntryLookup &lookup)
{
    journalDeadline->stop();
    if (!lookup.ok) {
        journalSilent();
        return;
    }
    const bool shown = session.concluded;
    session.journalUnknown = false;
    session.entry = lookup.entry;
    if (session.hasOpenEntry()) {
        session.concluded = false;
        startScan(true);
    } else if (!shown) {
        startScan(false);
    } else {
        if (session.hasUnresolvedEntry())
            emit logLine(unresolvedEntryText());
        pollAgain(ReadAgain::Paced);
    }
}

// Without the journal's answer the card is read all the same; a write it may hold is settled once
// the journal answers, and no new write starts meanwhile.
void CardFlow::journalSilent()
{
    session.journalUnknown = true;
    if (session.concluded)
        pollAgain(ReadAgain::Paced);
    else
        startScan(false);
}

void CardFlow::startScan(bool settling)
{
    if (settling) {
        readStep = ReadStep::Settling;
        // Every sector is tried with the factory key too, so another card laid down meanwhile
        // could pass for a partly written one: each sector's serial is confirmed.
        scan.start(settings.baseSector, {cardSectorKey(settings.seedKey, session.serial), factorySectorKey()},
                   SectorScan::EveryKey, session.serial);
        return;
    }
    // A module that selects a newly laid card by itself would let its sectors pass for this card's.
    readStep = ReadStep::Reading;
    scan.start(settings.baseSector, {factorySectorKey(), cardSectorKey(settings.seedKey, session.serial)},
               SectorScan::FollowFirstKey, session.serial);
}

void CardFlow::showNewCard()
{
    journalDeadline->stop();
    readStep = ReadStep::Waiting;
    session.concluded = true;
    emit logLine(QStringLiteral("读卡完成，该卡是新卡，请先发卡"));
    emit newCardRead();
    if (session.hasUnresolvedEntry())
        emit logLine(unresolvedEntryText());
    poll();
}

void CardFlow::onJournalDeadline()
{
    if (write && write->step == RunningWrite::Step::Journaling) {
        moveOn();
        refuseWrite(journalUnusableText());
    } else if (readStep == ReadStep::Proposing) {
        qWarning("card flow: no card number from the store in time");
        showNewCard();
    } else if (readStep == ReadStep::Checking) {
        qWarning("card flow: no card check from the store in time, no write until the card is read again");
        moveOn();
        showIssuedCard();
    } else if (readStep == ReadStep::LookingUp) {
        qWarning("card flow: no journal answer in time, the card is read without it");
        moveOn();
        journalSilent();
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
    qDebug("寻卡完成,result=%d", result);
    readStep = ReadStep::Waiting;
    session.concluded = true;
    session.result = result;
    session.kind = kind;
    findRounds = 0;
    if (result == CardSession::ResultOk)
        session.image = scan.image();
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
        readStep = ReadStep::Proposing;
        journalDeadline->start(kJournalDeadlineMs);
        whenAnswered<QByteArray>(store->nextCardNumber(), [this](const QByteArray &number, bool stale) {
            if (stale || readStep != ReadStep::Proposing)
                return;
            if (number.size() == autoCardNumber.size())
                autoCardNumber = number;
            showNewCard();
        });
        return;
    }
    // A card whose entry is not settled waits for it, and a write stays refused meanwhile.
    if (!session.entry && !session.journalUnknown) {
        checkCard();
        return;
    }
    showIssuedCard();
}

void CardFlow::checkCard()
{
    const CardImage &image = session.image;
    CardSighting sighting;
    sighting.phyId = serialText();
    sighting.cardId = image.cardNumber();
    sighting.cardType = image.cardType();
    sighting.balance = image.balance();
    sighting.cardStatus = image.cardStatus();
    sighting.lastPileNumber = image.lastPileNumber();
    sighting.lastChargeTime = image.lastChargeTime();
    sighting.station = store->config().station;
    sighting.account = account;
    sighting.stamp = QDateTime::currentSecsSinceEpoch();
    session.concluded = false;
    readStep = ReadStep::Checking;
    journalDeadline->start(kJournalDeadlineMs);
    whenAnswered<CardCheckResult>(
        store->run<CardCheckResult>(
            [sighting](RecordDatabase &db) { return CardCheck(db.storeConnection()).check(sighting); },
            CardCheckResult()),
        [this](const CardCheckResult &result, bool stale) {
            if (stale || readStep != ReadStep::Checking)
                return;
            journalDeadline->stop();
            session.check = result;
            if (result.outcome == CardCheckResult::Outcome::Failed)
                qWarning("card flow: the store could not check the card, no write until it is read again");
            showIssuedCard();
            if (result.outcome == CardCheckResult::Outcome::Decided)
                writeDecision(result);
            if (result.flagged()) {
                QStringList texts;
                for (const CardSign sign : result.signs)
                    texts << cardSignText(sign);
                for (const QString &text : texts)
                    emit logLine(text);
                emit alert(texts.join(QLatin1Char('\n')));
            }
        });
}

void CardFlow::showIssuedCard()
{
    readStep = ReadStep::Waiting;
    session.concluded = true;
    const CardImage &image = session.image;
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
    emit issuedCardRead();
    emit logLine(QStringLiteral("自动读卡完成."));
    if (session.hasUnresolvedEntry())
        emit logLine(unresolvedEntryText());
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
    const JournalEntry &entry = *session.entry;
    SettleFacts facts;
    facts.operation = entry.record.optType;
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
        const QByteArray digest = digester.digest(address.sectorIndex, address.block,
                                                  scan.image().block(address.sectorIndex, address.block));
        if (digest.isEmpty())
            continue;
        facts.matchesBefore[i] = digest == digestAt(entry.before, i);
        facts.matchesAfter[i] = digest == digestAt(entry.after, i);
    }
    const SettleDecision decision = decideSettlement(facts);
    session.settleReadsAgain = 0;

    readStep = ReadStep::Deciding;
    switch (decision.outcome) {
    case SettleOutcome::Record:
        if (entry.record.optType == ChangePassword) {
            bool complete = true;
            for (bool after : facts.matchesAfter)
                complete = complete && after;
            closeSettled(store->closeWithoutRecord(entry, RecordDatabase::Trace::PasswordChanged),
                         complete ? QStringLiteral("上次修改密码已完成.")
                                  : QStringLiteral("上次修改密码未完成，请重新修改密码."));
        } else {
            closeSettled(store->recordAndClose(entry, entry.record),
                         QStringLiteral("上次写卡已完成，操作记录已补记."));
        }
        return;
    case SettleOutcome::Drop:
        closeSettled(store->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped),
                     QStringLiteral("上次写卡未写入卡片，已作废."));
        return;
    case SettleOutcome::Unresolved:
        stepJournal<bool>(
            store->markUnresolved(entry.id, decision.reason), [](bool ok) { return ok; },
            QStringLiteral("该卡数据与未完成的写卡记录不符，请联系管理员核对."), EntryLeft::Unresolved);
        return;
    case SettleOutcome::Reset:
    case SettleOutcome::FinishCancel:
        startRepair();
        return;
    }
}

template <class T>
void CardFlow::stepJournal(const QFuture<T> &step, std::function<bool(const T &)> done,
                           const QString &doneText, EntryLeft left)
{
    whenAnswered<T>(step, [this, done, doneText, left](const T &answer, bool stale) {
        if (stale)
            return;
        const bool ok = done(answer);
        // A step the database refused leaves the entry open: the card waits until it is read again.
        concludeSettle(ok ? doneText : recordFailedText(), ok ? left : EntryLeft::Open);
    });
}

void CardFlow::closeSettled(const QFuture<RecordDatabase::CloseResult> &close, const QString &doneText)
{
    whenAnswered<RecordDatabase::CloseResult>(
        close, [this, doneText](RecordDatabase::CloseResult r, bool stale) {
            if (stale)
                return;
            // An entry root or another station turned unresolved meanwhile is not recorded: the card
            // waits for root.
            if (closed(r))
                concludeSettle(doneText, EntryLeft::Closed);
            else if (r == RecordDatabase::CloseResult::NotRecorded)
                concludeSettle(unresolvedEntryText(), EntryLeft::Unresolved);
            else
                concludeSettle(recordFailedText(), EntryLeft::Open);
        });
}

void CardFlow::concludeSettle(const QString &text, EntryLeft left)
{
    emit logLine(text);
    if (left == EntryLeft::Closed)
        session.entry.reset();
    else if (left == EntryLeft::Unresolved)
        session.entry->state = JournalEntry::Unresolved;
    if (std::exchange(repaired, false)) {
        emit writeFinished(true);
        // Answered writes are no proof of what the card holds: it is read again, so that the next
        // operation's "before" describes it. An entry the store kept open still blocks it.
        startScan(false);
    } else if (scan.allOpenedWith(SettleCardKey)) {
        concludeRead(CardSession::ResultOk, CardSession::KindIssued);
    } else if (scan.allOpenedWith(SettleFactoryKey)) {
        concludeRead(CardSession::ResultOk, CardSession::KindNew);
    } else {
        concludeRead(CardSession::ResultFailed, CardSession::KindNone);
    }
}

// ---- Repairs -------------------------------------------------------------------------------------

void CardFlow::startRepair()
{
    RunningWrite repair;
    repair.kind = RunningWrite::Kind::Repair;
    write = repair;
    executor.run(factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                 session.serial);
}

void CardFlow::concludeRepair(PlanExecutor::Result result)
{
    write.reset();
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
    repaired = true;
    const JournalEntry &entry = *session.entry;
    if (entry.record.optType == Cancel)
        closeSettled(store->recordAndClose(entry, entry.record),
                     QStringLiteral("上次注销未完成，已完成注销，操作记录已补记."));
    else
        closeSettled(store->closeWithoutRecord(entry, RecordDatabase::Trace::Reset),
                     QStringLiteral("上次发卡未完成，已恢复为新卡，请重新发卡."));
}

// ---- Writes --------------------------------------------------------------------------------------

void CardFlow::onPlanFinished(PlanExecutor::Result result)
{
    switch (write->kind) {
    case RunningWrite::Kind::Restore:
        concludeRestore(result);
        return;
    case RunningWrite::Kind::Repair:
        concludeRepair(result);
        return;
    case RunningWrite::Kind::Operation:
        concludeWrite(result);
        return;
    }
}

void CardFlow::readAgain()
{
    if (!write && readStep != ReadStep::Stopped)
        session.concluded = false;
}

bool CardFlow::restoreToFactory(const QByteArray &serial, const JournalEntry &voided, const QString &note)
{
    // Only for a card that was read and refused as it is: a half-keyed card reads that way.
    if (!anyOperator || write || readStep == ReadStep::Stopped || !session.concluded ||
        session.serial != serial || session.result == CardSession::ResultOk || session.entry ||
        session.journalUnknown || voided.record.phyId.compare(serialText(), Qt::CaseInsensitive) != 0)
        return false;
    pollTimer->stop();
    exchange.cancel();
    RunningWrite restore;
    restore.kind = RunningWrite::Kind::Restore;
    restore.step = RunningWrite::Step::Checking;
    restore.voided = voided;
    restore.note = note;
    write = restore;
    // Every sector with both keys, so the card can be compared with the voided entry's digests.
    scan.start(settings.baseSector, {cardSectorKey(settings.seedKey, session.serial), factorySectorKey()},
               SectorScan::EveryKey, session.serial);
    return true;
}

void CardFlow::refuseRestore(const QString &text, bool notHalfWritten)
{
    write.reset();
    emit logLine(text);
    if (notHalfWritten)
        emit restoreRefused();
    emit writeFinished(false);
    session.concluded = false;
    pollAgain(ReadAgain::AtOnce);
}

void CardFlow::onRestoreChecked(SectorScan::Result result)
{
    if (result == SectorScan::Pending)
        return;
    if (result != SectorScan::Done) {
        refuseRestore(unfinishedText());
        return;
    }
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
    const RestoreVerdict verdict = decideRestore(digests, cardKey && factoryKey, write->voided);
    if (verdict != RestoreVerdict::Allowed) {
        qWarning("card flow: restore of card %s refused (%d): not a half-written card of entry %lld",
                 qPrintable(serialText()), int(verdict), write->voided.id);
        refuseRestore(QStringLiteral("该卡现在不能恢复为新卡."), true);
        return;
    }
    // Journaled like any write: a cut restore settles as a cut cancel does.
    OperationRecord row;
    stampOperation(row, Cancel);
    row.phyId = serialText();
    row.cardId = write->voided.record.cardId;
    row.CardType = write->voided.record.CardType;
    write->operation = Cancel;
    write->row = row;
    write->image = CardImage();
    JournalEntry entry;
    entry.record = row;
    entry.before = digester.digestImage(scan.image());
    entry.after = digester.digestImage(CardImage());
    write->step = RunningWrite::Step::Journaling;
    moveOn();
    whenAnswered<OpenEntryReply>(store->openEntry(entry), [this, row](const OpenEntryReply &reply,
                                                                      bool stale) {
        if (stale) {
            if (reply.result == RecordDatabase::OpenEntryResult::Opened)
                store->closeWithoutRecord(heldEntry(reply.id, reply.key, row),
                                          RecordDatabase::Trace::Dropped);
            return;
        }
        if (reply.result != RecordDatabase::OpenEntryResult::Opened) {
            refuseRestore(journalUnusableText());
            return;
        }
        write->entryId = reply.id;
        write->entryKey = reply.key;
        write->step = RunningWrite::Step::Writing;
        emit logLine(QStringLiteral("正在恢复为新卡，请勿移动卡片."));
        executor.run(factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial)),
                     session.serial);
    });
}

void CardFlow::concludeRestore(PlanExecutor::Result result)
{
    const JournalEntry entry = heldEntry(write->entryId, write->entryKey, write->row);
    if (result != PlanExecutor::Result::Written) {
        // Blocks that went out may have reached the card: the entry stays for its next read.
        if (!executor.blocksSent())
            store->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped);
        emit logLine(unfinishedText());
        finishWrite(false);
        return;
    }
    const qint64 voided = write->voided.id;
    const QString note = write->note;
    write->step = RunningWrite::Step::Recording;
    whenAnswered<RecordDatabase::CloseResult>(
        store->run<RecordDatabase::CloseResult>(
            [entry, voided, note](RecordDatabase &db) { return db.closeRestore(entry, voided, note); },
            RecordDatabase::CloseResult::Failed),
        [this](RecordDatabase::CloseResult r, bool stale) {
            emit logLine(closeText(r, QStringLiteral("已恢复为新卡.")));
            if (!stale)
                finishWrite(true);
        });
}

bool CardFlow::startWrite(RunningWrite running)
{
    const BlockDigester digester(settings.seedKey, session.serial);
    JournalEntry entry;
    entry.record = running.row;
    entry.before = digester.digestImage(session.image);
    entry.after = digester.digestImage(running.image);
    if (!store->isReady()) {
        refuseWrite(journalUnusableText());
        return false;
    }
    // A poll request still on the line is given up; its reply answers nothing the write sends.
    pollTimer->stop();
    exchange.cancel();
    running.step = RunningWrite::Step::Journaling;
    write = running;
    // Journal first: no block goes out before the entry that explains it is committed.
    moveOn();
    journalDeadline->start(kJournalDeadlineMs);
    whenAnswered<OpenEntryReply>(
        store->openEntry(entry), [this, entry](const OpenEntryReply &reply, bool stale) {
            if (stale) {
                // Refused at its deadline, or stopped: no block went out, so its entry must not stay.
                if (reply.result == RecordDatabase::OpenEntryResult::Opened)
                    store->closeWithoutRecord(heldEntry(reply.id, reply.key, entry.record),
                                              RecordDatabase::Trace::Dropped);
                return;
            }
            journalDeadline->stop();
            switch (reply.result) {
            case RecordDatabase::OpenEntryResult::Opened:
                write->entryId = reply.id;
                write->entryKey = reply.key;
                write->step = RunningWrite::Step::Writing;
                emit logLine(write->startText);
                executor.run(write->plan, session.serial);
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
    write.reset();
    // Nothing was written; the card is read afresh, so the form shows it as it is.
    session.concluded = false;
    if (readStep != ReadStep::Stopped)
        readStep = ReadStep::Waiting;
    emit alert(text);
    pollAgain(ReadAgain::AtOnce);
}

void CardFlow::concludeWrite(PlanExecutor::Result result)
{
    const JournalEntry entry = heldEntry(write->entryId, write->entryKey, write->row);
    const bool ok = result == PlanExecutor::Result::Written;
    if (!ok) {
        // Blocks that went out may have reached the card: the entry stays for its next read.
        if (executor.blocksSent()) {
            emit logLine(unfinishedText());
            finishWrite(false);
            return;
        }
        // Left in place when this fails: its next read finds the card unchanged and drops it.
        write->step = RunningWrite::Step::Recording;
        whenAnswered<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(entry, RecordDatabase::Trace::Dropped),
            [this](RecordDatabase::CloseResult, bool stale) {
                emit logLine(QStringLiteral("写卡失败，请重新尝试."));
                if (!stale)
                    finishWrite(false);
            });
        return;
    }
    emit logLine(QStringLiteral("写卡完成.正在写数据库."));
    write->step = RunningWrite::Step::Recording;
    if (write->operation == ChangePassword) {
        // No row; an entry left open here is closed at the card's next read.
        whenAnswered<RecordDatabase::CloseResult>(
            store->closeWithoutRecord(entry, RecordDatabase::Trace::PasswordChanged),
            [this](RecordDatabase::CloseResult, bool stale) {
                emit logLine(QStringLiteral("修改密码成功."));
                if (!stale)
                    finishWrite(true);
            });
        return;
    }
    whenAnswered<RecordDatabase::CloseResult>(
        store->recordAndClose(entry, write->row), [this](RecordDatabase::CloseResult r, bool stale) {
            emit logLine(closeText(r, QStringLiteral("操作记录写入数据库成功.")));
            if (!stale)
                finishWrite(true);
        });
}

void CardFlow::finishWrite(bool ok)
{
    moveOn();
    write.reset();
    emit writeFinished(ok);
    // The card just written (or the one now on the field) is read afresh.
    session.concluded = false;
    pollAgain(ReadAgain::AtOnce);
}

bool CardFlow::canOperate() const
{
    return !write && isCardRead() && readStep != ReadStep::Stopped;
}

void CardFlow::writeDecision(const CardCheckResult &decided)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || !journalAllowsWrite())
        return;
    const bool restore = decided.decision == CardDecisionKind::Restore;
    RunningWrite running = restore
                               ? operationOn(RestoreBalance, QStringLiteral("正在恢复余额，请勿移动卡片."))
                               : operationOn(FreezeCard, QStringLiteral("正在冻结，请勿移动卡片."));
    if (restore) {
        running.image.setBalance(decided.decidedBalance);
        running.row.pararm =
            QString::number(qint64(decided.decidedBalance) - qint64(session.image.balance()));
    } else {
        running.image.setCardStatus(StatusFrozen);
    }
    running.row.money = running.image.balance();
    running.plan =
        updatePlan(running.image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    startWrite(running);
}

bool CardFlow::cardCheckAllowsWrite()
{
    if (session.check.flagged() || session.check.outcome == CardCheckResult::Outcome::Decided) {
        emit alert(flaggedCardRefusalText());
        return false;
    }
    // Unchecked: the store did not answer, and a money move waits for one that does.
    if (session.check.outcome == CardCheckResult::Outcome::Failed && !session.entry) {
        emit alert(journalUnusableText());
        return false;
    }
    return true;
}

bool CardFlow::journalAllowsWrite()
{
    if (!store->isReady() || session.journalUnknown) {
        emit alert(journalUnusableText());
        return false;
    }
    if (session.hasUnresolvedEntry()) {
        emit alert(unresolvedEntryText());
        return false;
    }
    if (session.hasOpenEntry()) {
        emit alert(openEntryText());
        return false;
    }
    return true;
}

void CardFlow::stampOperation(OperationRecord &row, quint8 operation) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    row.optTime = formatCardTime(now);
    row.optStamp = now;
    row.optType = operation;
    row.station = store->config().station;
    row.account = account;
}

CardFlow::RunningWrite CardFlow::operationOn(quint8 operation, const QString &startText) const
{
    RunningWrite running;
    running.operation = operation;
    running.startText = startText;
    running.image = session.image;
    running.row = session.record;
    stampOperation(running.row, operation);
    return running;
}

// ---- Operations ----------------------------------------------------------------------------------

bool CardFlow::issue(const IssueInput &input)
{
    if (!canOperate() || session.kind != CardSession::KindNew || !journalAllowsWrite())
        return false;
    RunningWrite running;
    running.operation = Issue;
    running.startText = QStringLiteral("正在发卡，请勿移动卡片.");
    CardImage &image = running.image;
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

    OperationRecord &row = running.row;
    row.userName = input.name;
    row.money = image.balance();
    row.CardType = image.cardType();
    row.pararm = QString::number(image.balance());
    row.usePaswd = image.usePassword() ? 1 : 0;
    row.phyId = serialText();
    row.cardId = input.cardNumber;
    row.idNum = input.idNumber;
    row.phone = input.phone;
    stampOperation(row, Issue);
    row.CreateTime = row.optTime;
    running.plan = issuePlan(image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::recharge(quint32 amount)
{
    quint32 newBalance = 0;
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != WalletCard ||
        !addToBalance(session.image.balance(), amount, &newBalance) || !journalAllowsWrite() ||
        !cardCheckAllowsWrite())
        return false;
    RunningWrite running = operationOn(Recharge, QStringLiteral("正在充值，请勿移动卡片."));
    running.image.setBalance(newBalance);
    running.row.pararm = QString::number(amount);
    running.row.money = running.image.balance();
    running.plan =
        updatePlan(running.image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::setChargingFee(quint32 fee)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != ManagerCard ||
        !journalAllowsWrite() || !cardCheckAllowsWrite())
        return false;
    RunningWrite running = operationOn(ChangeChargingFee, QStringLiteral("正在充值，请勿移动卡片."));
    running.image.setBalance(fee);
    running.row.pararm = QString::number(fee);
    running.row.money = running.image.balance();
    running.plan =
        updatePlan(running.image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::deduct(quint32 amount)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || session.image.cardType() != WalletCard ||
        amount == 0 || amount > session.image.balance() || !journalAllowsWrite() || !cardCheckAllowsWrite())
        return false;
    RunningWrite running = operationOn(Deduct, QStringLiteral("正在扣款，请勿移动卡片."));
    running.image.setBalance(session.image.balance() - amount);
    running.row.pararm = QString::number(-qint64(amount));
    running.row.money = running.image.balance();
    running.plan =
        updatePlan(running.image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::unlock()
{
    if (!canOperate() || session.kind != CardSession::KindIssued ||
        session.image.cardStatus() != StatusLocked || !journalAllowsWrite() || !cardCheckAllowsWrite())
        return false;
    RunningWrite running = operationOn(Unlock, QStringLiteral("正在解锁，请勿移动卡片."));
    running.image.setCardStatus(StatusNormal);
    running.row.money = running.image.balance();
    running.plan =
        updatePlan(running.image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::cancel()
{
    if (!canOperate() || session.kind != CardSession::KindIssued || !journalAllowsWrite() ||
        !cardCheckAllowsWrite())
        return false;
    RunningWrite running = operationOn(Cancel, QStringLiteral("正在注销，请勿移动卡片."));
    running.image = CardImage();
    running.plan = factoryResetPlan(settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}

bool CardFlow::changePassword(const QByteArray &password)
{
    if (!canOperate() || session.kind != CardSession::KindIssued || !journalAllowsWrite())
        return false;
    RunningWrite running = operationOn(ChangePassword, QStringLiteral("正在修改密码，请勿移动卡片."));
    CardImage &image = running.image;
    if (password.isEmpty()) {
        image.setUsePassword(false);
    } else {
        image.setUsePassword(true);
        image.setCardPasswordBytes(password.left(CardImage::kCardPasswordSize));
    }
    running.plan = updatePlan(image, settings.baseSector, cardSectorKey(settings.seedKey, session.serial));
    return startWrite(running);
}
