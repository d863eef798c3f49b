#ifndef FLOWCARDRESTORE_H
#define FLOWCARDRESTORE_H

// The cash desk's view of the card on the reader, through the window's card flow.

#include "cardrestore.h"

class CardFlow;

class FlowCardRestore : public CardRestore
{
    Q_OBJECT

public:
    // The flow must outlive this object.
    explicit FlowCardRestore(CardFlow *flow, QObject *parent = nullptr);

    QString refusedCardSerial() const override;
    bool restoreToFactory(const QString &serial, const JournalEntry &voided, const QString &note) override;
    void readAgain() override;

private:
    CardFlow *flow;
    bool restoring = false;
};

#endif // FLOWCARDRESTORE_H
