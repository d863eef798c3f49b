/*
 * Works through a write plan as a state machine with one reader request on the line at a time.
 * run() starts an attempt, and take() reads each reply by the current stage and sends the request
 * that follows. An attempt probes the card, then takes each sector through key check, serial and
 * writes. A failed step pauses on the timer and starts over at the first sector, so blocks already
 * written are written again. finish() reports the end, while abort() stops without a signal.
 */
#include "planexecutor.h"

#include "fieldcodecs.h"
#include "readerexchange.h"

#include <QDebug>
#include <QTimer>

PlanExecutor::PlanExecutor(ReaderExchange *exchange, QObject *parent)
    : QObject(parent), exchange(exchange), probe(exchange), pause(new QTimer(this))
{
    pause->setSingleShot(true);
    connect(pause, &QTimer::timeout, this, &PlanExecutor::startAttempt);
}

void PlanExecutor::run(const WritePlan &newPlan, const QByteArray &serial)
{
    plan = newPlan;
    boundSerial = serial;
    attempt = 0;
    // This and trailerSent last for the whole run. startAttempt() leaves them alone, because a
    // retry must still know what earlier attempts sent.
    writesSent = false;
    trailerSent = QList<bool>();
    for (int i = 0; i < plan.sectors.size(); ++i)
        trailerSent << false;
    startAttempt();
}

void PlanExecutor::abort()
{
    if (stage == Stage::Idle)
        return;
    pause->stop();
    // During a pause no request is on the line, so stopping the timer is enough.
    if (stage != Stage::Pausing)
        exchange->cancel();
    stage = Stage::Idle;
}

QByteArray PlanExecutor::openedWith(int index) const
{
    return opened.value(index);
}

void PlanExecutor::startAttempt()
{
    // Attempts are counted as they start. After the third fails, one more pause runs, and this
    // call then finds 3 >= 3 and ends the run.
    if (attempt >= kAttempts) {
        finish(Result::CardAway);
        return;
    }
    ++attempt;
    qDebug("writeCard..");
    opened = QList<QByteArray>();
    for (int i = 0; i < plan.sectors.size(); ++i)
        opened << QByteArray();
    sectorIndex = 0;
    stage = Stage::Probing;
    probe.start();
}

void PlanExecutor::failAttempt()
{
    stage = Stage::Pausing;
    pause->start(kRetryPauseMs);
}

void PlanExecutor::openSector(int index)
{
    keyIndex = index;
    stage = Stage::Opening;
    exchange->verify(current().sector, current().keys.at(keyIndex).key);
}

// Sends the next write of the sector, or opens the next sector, or ends the run.
void PlanExecutor::writeNext()
{
    const SectorWrite &sector = current();
    // The key that opened the sector decides whether its trailer still has to be written, so a
    // retry can differ from the first attempt.
    const SectorKey openedKey = sector.keys.at(keyIndex);
    const bool trailer = sector.needsTrailer(openedKey);
    if (stage == Stage::Opening) {
        blockIndex = 0;
        if (trailer && sector.trailerFirst) {
            stage = Stage::WritingTrailerFirst;
            qDebug("change pswd,sector=%d", sector.sector);
            // Both marks are set before the request goes out: if the reply is lost, the card may
            // have taken the write all the same.
            writesSent = true;
            trailerSent[sectorIndex] = true;
            exchange->write(sector.sector, CardImage::kTrailerBlock, sector.trailer);
            return;
        }
        stage = Stage::WritingBlocks;
    } else if (stage == Stage::WritingTrailerFirst) {
        stage = Stage::WritingBlocks;
    } else if (stage == Stage::WritingBlocks) {
        ++blockIndex;
    }
    if (stage == Stage::WritingBlocks) {
        // With two blocks, blockIndex 0 and 1 are sent, and at 2 control falls through to the
        // trailer or the next sector. A sector without blocks falls through at once.
        if (blockIndex < sector.blocks.size()) {
            const BlockWrite &block = sector.blocks.at(blockIndex);
            writesSent = true;
            exchange->write(sector.sector, block.block, block.data);
            return;
        }
        if (trailer && !sector.trailerFirst) {
            stage = Stage::WritingTrailerLast;
            qDebug("change pswd,sector=%d", sector.sector);
            writesSent = true;
            trailerSent[sectorIndex] = true;
            exchange->write(sector.sector, CardImage::kTrailerBlock, sector.trailer);
            return;
        }
    }
    // The sector is done.
    if (++sectorIndex >= plan.sectors.size()) {
        finish(Result::Written);
        return;
    }
    openSector(0);
}

void PlanExecutor::take(const ExchangeReply &reply)
{
    switch (stage) {
    case Stage::Idle:
    case Stage::Pausing:
        return;
    case Stage::Probing:
        switch (probe.take(reply)) {
        case CardProbe::Pending:
            return;
        case CardProbe::NoCard:
        case CardProbe::Failed:
            failAttempt();
            return;
        case CardProbe::Found:
            // When otherCard() returns true it has already ended the run, so nothing more may be
            // sent here.
            if (!otherCard(probe.serial()))
                openSector(0);
            return;
        }
        return;
    case Stage::Opening:
        if (reply.succeeded()) {
            stage = Stage::Confirming;
            // An accepted key does not yet prove whose sector it opened, so the serial is asked
            // for before any write.
            exchange->readSerial();
        } else if (reply.outcome == ExchangeReply::Answered && keyIndex + 1 < current().keys.size() &&
                   mayOpenWith(keyIndex + 1)) {
            // An earlier attempt may have rekeyed the sector before its reply was lost.
            openSector(keyIndex + 1);
        } else {
            qDebug("扇区%d密码认证失败.", current().sector);
            failAttempt();
        }
        return;
    case Stage::Confirming:
        if (!reply.succeeded()) {
            failAttempt();
        } else if (!otherCard(reply.data)) {
            opened[sectorIndex] = current().keys.at(keyIndex).key;
            // writeNext() takes Opening to mean a sector just opened and starts it at block 0.
            // Left at Confirming, it would skip the sector's writes.
            stage = Stage::Opening;
            writeNext();
        }
        return;
    case Stage::WritingTrailerFirst:
    case Stage::WritingBlocks:
    case Stage::WritingTrailerLast:
        if (!reply.succeeded()) {
            qDebug("写数据失败.");
            failAttempt();
            return;
        }
        writeNext();
        return;
    }
}

// Ends the write when serial is not the card's it was meant for.
bool PlanExecutor::otherCard(const QByteArray &serial)
{
    if (serial == boundSerial)
        return false;
    qDebug("card %s on the field instead of %s: write ended", qPrintable(cardSerialText(serial)),
           qPrintable(cardSerialText(boundSerial)));
    finish(Result::OtherCard);
    return true;
}

// The key the sector's trailer sets opens it only where the card may hold it already, or where
// this run's trailer went out: otherwise the card is not the one the plan was made for.
bool PlanExecutor::mayOpenWith(int index) const
{
    // Say a sector lists key A, then its trailer key B. If the card cannot hold B yet, B is tried
    // only once this run has sent that trailer, in practice from the second attempt on.
    const SectorWrite &sector = current();
    return sector.mayHoldTrailerKey || trailerSent.at(sectorIndex) ||
           sector.keys.at(index).key != sector.trailerKey.key;
}

void PlanExecutor::finish(Result result)
{
    // Idle comes before the signal, so a slot that calls run() at once finds the executor free and
    // its new stage is not overwritten.
    stage = Stage::Idle;
    emit finished(result);
}
