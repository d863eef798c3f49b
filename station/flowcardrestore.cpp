/*
 * Passes restore requests on to the card flow and turns the flow's signals into those of
 * CardRestore. The restoring flag marks a write that was started here, so that its end is reported
 * as a restore.
 */
#include "flowcardrestore.h"

#include "cardflow.h"

FlowCardRestore::FlowCardRestore(CardFlow *flow, QObject *parent) : CardRestore(parent), flow(flow)
{
    for (const auto signal : {&CardFlow::newCardRead, &CardFlow::issuedCardRead, &CardFlow::cardNotRecognised,
                              &CardFlow::cardGone})
        connect(flow, signal, this, &CardRestore::cardChanged);
    connect(flow, &CardFlow::restoreRefused, this, &CardRestore::restoreRefused);
    connect(flow, &CardFlow::writeFinished, this, [this](bool ok) {
        // Clears the flag before emitting, and keeps restoreFinished silent for writes started
        // elsewhere.
        if (std::exchange(restoring, false))
            emit restoreFinished(ok);
        emit cardChanged();
    });
}

QString FlowCardRestore::refusedCardSerial() const
{
    // Only a concluded read that ended in something other than ResultOk yields a serial.
    if (flow->isWriting() || !flow->isReadConcluded() || flow->result() == CardSession::ResultOk)
        return QString();
    return flow->serialText().toUpper();
}

bool FlowCardRestore::restoreToFactory(const QString &serial, const JournalEntry &voided, const QString &note)
{
    restoring = flow->restoreToFactory(QByteArray::fromHex(serial.toLatin1()), voided, note);
    return restoring;
}

void FlowCardRestore::readAgain()
{
    flow->readAgain();
}
