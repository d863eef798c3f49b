#ifndef CARDFLOW_H
#define CARDFLOW_H

#include "cardimage.h"
#include "m1cardresponse.h"
#include "operationrecord.h"
#include "stationsettings.h"
#include "writejournal.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ReaderBackend;
class QTimer;

// What the operator typed for an issue, already checked by the window.
struct IssueInput
{
    quint8 cardType = 0;
    QString name;
    QString phone;
    QString cardNumber;
    QString idNumber;
    quint32 amount = 0; // hundredths; 0 for an authentication card
    bool usePassword = false;
    QString password;
};

// The card read chain and write chain on one reader: finds the card on the field, reads its
// three data sectors, and writes the image an operation made back to the card. Each request
// waits for the reply that answers it; the next step runs as soon as that reply is in.
class CardFlow : public QObject
{
    Q_OBJECT

public:
    // Steps of the read and write chains; both share the numbers.
    enum class Step
    {
        Start = 0,
        ReadSerial = 1,
        VerifyTransport = 2,
        VerifyCardKey = 3,
        WriteTrailer = 4,
        ReadBlock = 5,
        WriteBlock = 6,
        FindReply = 7,
        SerialReply = 8,
        TransportReply = 9,
        CardKeyReply = 10,
        TrailerReply = 11,
        ReadBlockReply = 12,
        WriteBlockReply = 13,
        Waiting = 14,
        Conclude = 15,
        // Settling a card with an open journal entry: each sector opened with the derived or
        // the transport key and its blocks read, then the entry decided.
        SettleVerifyDerived = 16,
        SettleDerivedReply = 17,
        SettleVerifyTransport = 18,
        SettleTransportReply = 19,
        SettleReadBlock = 20,
        SettleReadReply = 21,
        Settle = 22,
        // Putting a card back to factory state: each sector opened with either key, its data
        // blocks zeroed, then its trailer set to the transport key.
        RepairVerifyDerived = 23,
        RepairDerivedReply = 24,
        RepairVerifyTransport = 25,
        RepairTransportReply = 26,
        RepairWriteBlock = 27,
        RepairBlockReply = 28,
        RepairWriteTrailer = 29,
        RepairTrailerReply = 30
    };
    Q_ENUM(Step)

    enum CardMode : quint8
    {
        ModeRead = 0,
        ModeWrite = 1
    };
    enum CardKind : quint8
    {
        KindNone = 0,
        KindNew = 1,
        KindIssued = 2
    };
    enum CardResult : quint8
    {
        ResultOk = 0,
        ResultFailed = 1,
        ResultTooManyRounds = 3
    };

    static constexpr int kReplyTimeoutMs = 500;
    static constexpr int kReadReplyTimeoutMs = 800; // read-serial and read-block requests
    static constexpr int kFindIntervalMs = 500;
    static constexpr int kMaxFindRounds = 2;    // a third round without conclusion gives up
    static constexpr int kMaxWriteAttempts = 2; // attempts 0..2, the fourth one gives up
    static constexpr int kRetryPauseMs = 100;   // before a write attempt after a failure reply
    static constexpr int kDrainMs = 700;        // after a time-out, for the late reply to pass
    static constexpr int kMaxSettleRetries = 1; // reads again before a sector counts as unopenable
    static constexpr int kMaxRepairFailures = 2; // repairs in a row before the card must be put back

    // anyOperator: cards of every operator code may be read (root's login).
    CardFlow(ReaderBackend *reader, const StationSettings &settings, bool seedKeyConfigured, bool anyOperator,
             QObject *parent = nullptr);
    ~CardFlow() override;

    // Another reader takes over; only while the flow is stopped.
    void setReader(ReaderBackend *reader);
    // The port has opened: look for a card from scratch.
    void start();
    // The port is closing: a running write ends as failed, and the flow goes back to its start.
    void stop();

    Step step() const { return cardStep; }
    CardMode mode() const { return cardMode; }
    bool isWriting() const { return cardMode == ModeWrite; }
    // A card lies on the field and was read completely.
    bool isCardRead() const { return cardPresent && cardResult == ResultOk; }
    bool isCardPresent() const { return cardPresent; }
    CardResult result() const { return cardResult; }
    CardKind kind() const { return cardKind; }
    quint8 operation() const { return optType; }
    const CardImage &image() const { return cardImage; }
    const OperationRecord &record() const { return currentRecord; }
    QByteArray serial() const { return cardSerial; }
    QString serialText() const;
    // The number an issue suggests for the next new card (8 bytes, big-endian).
    QByteArray nextCardNumber() const { return autoCardNumber; }
    int attempts() const { return writeAttempts; }
    const StationSettings &stationSettings() const { return settings; }
    bool hasSeedKey() const { return seedKeyConfigured; }
    bool hasUsableSectors() const { return settings.sectorsUsable(); }
    int configuredBaseSector() const { return settings.configuredBaseSector; }
    // Without a seed key or usable sectors no request is ever sent.
    bool canUseCards() const { return seedKeyConfigured && hasUsableSectors(); }

    // Operations on the card that was read; each changes the image and starts the write chain.
    // False (and nothing changed) while writing or without a suitable card.
    bool issue(const IssueInput &input);
    bool recharge(quint32 amount);
    bool setChargingFee(quint32 fee);
    bool deduct(quint32 amount);
    bool unlock();
    bool cancel();
    // An empty password turns the password off; the old password bytes stay on the card.
    bool changePassword(const QByteArray &password);
    // False after an alert when the card read last has a write that is not settled yet.
    bool journalAllowsWrite();

signals:
    void newCardRead();
    void issuedCardRead();
    void cardNotRecognised();
    // The card left the field.
    void cardGone();
    void writeFinished(bool ok);
    void logLine(const QString &text);
    // An operation was refused or could not start; the text is for a message box.
    void alert(const QString &text);

private slots:
    void onCardTimeout();
    void onWaitTimeout();
    void slots_M1_FindCardFinish(M1CardResponse response);
    void slots_M1_ReadSerialIdFinish(M1CardResponse response);
    void slots_M1_VerifyKeyAFinish(M1CardResponse response);
    void slots_M1_ReadSectorFinish(M1CardResponse response);
    void slots_M1_WriteSectorFinish(M1CardResponse response);

private:
    // The request on the line and the reply that answers it.
    struct PendingRequest
    {
        enum Kind
        {
            None,
            Find,
            Serial,
            Verify,
            Read,
            Write
        };
        Kind kind = None;
        int sector = -1;
        int block = -1;
        Step replyStep = Step::Start; // where its reply leads
        bool stale = false;           // timed out; its reply may still come

        bool answeredBy(const M1CardResponse &reply) const;
    };
    enum SectorKey : quint8
    {
        KeyNone,
        KeyDerived,
        KeyTransport
    };

    void advance();
    void runReadStep();
    void runSettleStep();
    void runWriteStep();
    void runRepairStep();
    void concludeRead();
    void concludeWrite();
    void concludeRepair();
    // Leaves write mode; the request in flight, if any, is given up.
    void returnToReading();
    bool allSectorsOn(SectorKey key) const;
    void settle();
    // Ends settling: the card is shown as its keys and blocks say.
    void concludeSettledRead();
    bool startWriteChain(quint8 operation, const QString &startText);
    void startRepair();
    void sendFind();
    void sendSerial();
    void sendVerify(int sector, const QByteArray &key, Step replyStep);
    void sendRead(int sector, int block, Step replyStep);
    void sendWrite(int sector, int block, const QByteArray &data16, Step replyStep);
    void awaitReply(PendingRequest::Kind kind, int sector, int block, Step replyStep, int timeoutMs);
    void takeReply(const M1CardResponse &response);
    void resetChains();
    bool canOperate() const;
    void stampOperation(quint8 operation);
    // The next data block of the sector at or after block; -1 past the last.
    static int nextDataBlock(int sectorIndex, int block);
    // The key A that issue and cancel put into the trailers.
    QByteArray newSectorKey() const;
    qint64 nowMs() const;

    ReaderBackend *reader = nullptr;
    const StationSettings settings;
    const bool seedKeyConfigured;
    const bool anyOperator;

    Step cardStep = Step::Start;
    CardMode cardMode = ModeRead;
    quint8 optType = 0;
    PendingRequest pendingRequest;
    CardResult cardResult = ResultOk;
    CardKind cardKind = KindNone;
    bool cardPresent = false;
    QByteArray cardSerial; // 4 bytes
    QByteArray cardKey;    // 6 bytes, key A of the data sectors
    quint8 curSector = 0;
    quint8 curBlock = 0;
    qint64 lastFindMs = 0; // steady clock
    M1CardResponse lastResponse;
    CardImage cardImage;
    QByteArray autoCardNumber; // 8 bytes, big-endian
    QByteArray trailerBlock;   // 16 bytes
    OperationRecord currentRecord;
    CardImage imageAsRead;  // the card's data before the operation changed cardImage
    qint64 journalId = -1;  // the open entry of the running write
    bool writesSent = false; // a write request of the running chain went out
    // Settling and repairs.
    int settleRetries = 0;
    int repairFailures = 0;
    bool repairing = false;
    JournalEntry settleEntry;
    SectorKey sectorKeys[CardImage::kSectorCount] = {};
    CardImage settleImage;
    int findRounds = 0;
    int writeAttempts = 0;
    // Issue and cancel: this sector is being verified with the key its trailer is being changed
    // to, because an earlier attempt may have written that trailer before its reply was lost.
    bool verifyWithNewKey = false;
    bool retryPaused = false;
    QTimer *cardTimer;
    QTimer *waitTimer;
};

#endif // CARDFLOW_H
