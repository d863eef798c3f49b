#ifndef CARDFLOW_H
#define CARDFLOW_H

#include "cardcheck.h"
#include "cardimage.h"
#include "cardprobe.h"
#include "operationrecord.h"
#include "planexecutor.h"
#include "readerexchange.h"
#include "recordstore.h"
#include "sectorscan.h"
#include "stationsettings.h"
#include "writejournal.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTimer;
class ReaderBackend;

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

// The card on the reader as the last read found it. Made afresh for every card read and replaced
// whole, so nothing of one card outlives its read.
struct CardSession
{
    enum Kind : quint8
    {
        KindNone = 0,
        KindNew = 1,
        KindIssued = 2
    };
    enum Result : quint8
    {
        ResultOk = 0,
        ResultFailed = 1,
        ResultTooManyRounds = 3
    };

    QByteArray serial; // 4 bytes; empty while no card was found
    // The read of this card has ended, shown or refused: the poll only checks it is still there.
    bool concluded = false;
    Result result = ResultOk;
    Kind kind = KindNone;
    CardImage image;        // the three sectors as read (a new card's under the factory key)
    OperationRecord record; // the card as read, the base of the next operation's record
    // The journal's entry that keeps this card from being written: open while its write is not
    // settled, unresolved once an administrator must look at it.
    std::optional<JournalEntry> entry;
    // The journal did not answer for this card: it is asked again at every poll, and no write
    // starts meanwhile.
    bool journalUnknown = false;
    int settleReadsAgain = 0;
    int repairFailures = 0;
    // The store's check of an issued card against its ledger and sightings; Failed until answered.
    CardCheckResult check;

    bool hasOpenEntry() const { return entry && entry->state == JournalEntry::Open; }
    bool hasUnresolvedEntry() const { return entry && entry->state == JournalEntry::Unresolved; }
};

// The card read chain and the writes on one reader: finds the card on the field, reads its three
// data sectors, settles a write the journal says was cut off, and runs each operation's write plan
// on the card it was meant for. The journal and the records live in the record store, whose answers
// come back later: the flow waits for them where a card change depends on them, never by blocking.
class CardFlow : public QObject
{
    Q_OBJECT

public:
    enum CardMode : quint8
    {
        ModeRead = 0,
        ModeWrite = 1
    };
    using CardKind = CardSession::Kind;
    static constexpr CardKind KindNone = CardSession::KindNone;
    static constexpr CardKind KindNew = CardSession::KindNew;
    static constexpr CardKind KindIssued = CardSession::KindIssued;
    using CardResult = CardSession::Result;

    static constexpr int kReplyTimeoutMs = ReaderExchange::kReplyTimeoutMs;
    static constexpr int kReadReplyTimeoutMs = ReaderExchange::kReadReplyTimeoutMs;
    static constexpr int kDrainMs = ReaderExchange::kDrainMs;
    static constexpr int kFindIntervalMs = 500;
    static constexpr int kMaxFindRounds = 2; // a third round without conclusion gives up
    static constexpr int kWriteAttempts = PlanExecutor::kAttempts;
    static constexpr int kRetryPauseMs = PlanExecutor::kRetryPauseMs;
    static constexpr int kSettleReadsAgain = 1;  // before a sector counts as opening with neither key
    static constexpr int kMaxRepairFailures = 2; // repairs in a row before the card must be put back
    // How long a write waits for its journal entry to be committed before it is refused, and a read
    // for the journal's answer before it reads the card without it.
    static constexpr int kJournalDeadlineMs = 3000;

    // anyOperator: cards of every operator code may be read (root's login). account: the name of
    // the account that logged in, for the records.
    CardFlow(ReaderBackend *reader, RecordStore *store, const StationSettings &settings,
             bool seedKeyConfigured, bool anyOperator, const QString &account, QObject *parent = nullptr);
    ~CardFlow() override;

    // Another reader takes over; only while the flow is stopped.
    void setReader(ReaderBackend *reader);
    // The port has opened: look for a card from scratch.
    void start();
    // The port is closing: a running write ends as failed, and the flow stops where it stands.
    void stop();

    CardMode mode() const { return isWriting() ? ModeWrite : ModeRead; }
    bool isWriting() const { return write.has_value(); }
    // Nothing on the line and no write running: the flow waits for its next poll (or is stopped).
    bool isIdle() const;
    // A card lies on the field and was read completely.
    bool isCardRead() const { return session.concluded && session.result == CardSession::ResultOk; }
    // The read of the card on the field has ended, whatever it found.
    bool isReadConcluded() const { return session.concluded; }
    CardResult result() const { return session.result; }
    CardKind kind() const { return session.kind; }
    // The operation being written; 0 while none runs.
    quint8 operation() const { return write ? write->operation : 0; }
    // The image being written while a write runs, else the card as read.
    const CardImage &image() const { return write ? write->image : session.image; }
    // The row being written while a write runs, else the card as read.
    const OperationRecord &record() const { return write ? write->row : session.record; }
    QByteArray serial() const { return session.serial; }
    QString serialText() const;
    // The number an issue suggests for the next new card (8 bytes, big-endian).
    QByteArray nextCardNumber() const { return autoCardNumber; }
    // Attempts of the running write so far; 0 while reading.
    int attempts() const { return executor.isRunning() ? executor.attempts() : 0; }
    const StationSettings &stationSettings() const { return settings; }
    bool hasSeedKey() const { return seedKeyConfigured; }
    bool hasUsableSectors() const { return settings.sectorsUsable(); }
    int configuredBaseSector() const { return settings.configuredBaseSector; }
    // Without a seed key or usable sectors no request is ever sent.
    bool canUseCards() const { return seedKeyConfigured && hasUsableSectors(); }

    // Operations on the card that was read; each builds its image and plan and starts the write.
    // False (and nothing changed) while writing, without a suitable card, or after an alert.
    bool issue(const IssueInput &input);
    bool recharge(quint32 amount);
    bool setChargingFee(quint32 fee);
    bool deduct(quint32 amount);
    bool unlock();
    bool cancel();
    // An empty password turns the password off; the old password bytes stay on the card.
    bool changePassword(const QByteArray &password);
    // False after an alert when the card read last has an unsettled write, or the journal could
    // not tell: a write is refused rather than risked.
    bool journalAllowsWrite();
    // Root puts the card with this serial, read and refused as it lies (mixed keys after a cut
    // write whose entry was resolved as not written), back to factory state; false when it may not
    // start. The card is first read with both keys and checked against the voided entry's digests:
    // only a half-written card of that entry is restored, journaled, and audited with root's note.
    // Ends with writeFinished().
    bool restoreToFactory(const QByteArray &serial, const JournalEntry &voided, const QString &note);
    // The card on the reader is read afresh at the next poll (after its journal entry changed
    // elsewhere, say).
    void readAgain();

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
    // The card on the reader is not a half-written card of the voided entry: nothing was written.
    void restoreRefused();

private:
    // The read chain, the settle of a card with an open entry included. While a write runs it
    // stands where the write left it.
    enum class ReadStep
    {
        Stopped,
        Waiting,   // for the next poll
        Probing,   // find and serial
        LookingUp, // the journal's entry for the card found
        Reading,   // the card's sectors
        Proposing, // the store's number for the new card just read
        Settling,  // the sectors of a card with an open journal entry
        Deciding,  // the journal step of a settled (or repaired) card
        Checking   // the store's check of the issued card just read
    };
    enum class ReadAgain
    {
        Paced, // at the next find interval
        AtOnce
    };
    // What the journal holds for the settled entry once its step is answered.
    enum class EntryLeft
    {
        Closed,
        Open, // the store refused the step: the card waits until it is read again
        Unresolved
    };

    // The write on the line, from its journal entry to its row.
    struct RunningWrite
    {
        enum class Kind
        {
            Operation,
            Repair, // a cut-off issue or cancel back to factory state
            Restore // root's restore of a card whose entry was resolved as not written
        };
        enum class Step
        {
            Checking,   // a restore's read of the card, against the voided entry
            Journaling, // its entry, before the first block
            Writing,
            Recording // its row
        };

        Kind kind = Kind::Operation;
        Step step = Step::Writing;
        quint8 operation = 0;
        WritePlan plan;
        QString startText;
        CardImage image;     // what the plan puts on the card
        OperationRecord row; // what is recorded once it is there
        qint64 entryId = -1;
        QString entryKey;
        JournalEntry voided; // a restore's voided entry, and root's note for its audit row
        QString note;
    };

    // Runs handler with the store's answer on the GUI thread, unless the flow is gone. stale: the
    // flow has moved on since it asked (stopped, another card, another write, a deadline passed).
    template <class T>
    void whenAnswered(const QFuture<T> &future, std::function<void(const T &, bool stale)> handler)
    {
        const quint64 asked = turn;
        ::whenDone<T>(this, future,
                      [this, asked, handler](const T &answer) { handler(answer, asked != turn); });
    }
    // A question asked before this is answered stale.
    void moveOn() { ++turn; }

    void onReply(const ExchangeReply &reply);
    void onProbed(CardProbe::Result result);
    void lookUp();
    void onLookedUp(const EntryLookup &lookup);
    void journalSilent();
    void startScan(bool settling);
    void onStoreState(RecordStore::State state);
    void onJournalDeadline();
    void refuseWrite(const QString &text);
    void finishWrite(bool ok);
    void onRead();
    void onSettleRead();
    void onPlanFinished(PlanExecutor::Result result);
    void poll();
    void pollAgain(ReadAgain when);
    // Ends a read with the sectors the scan read.
    void concludeRead(CardResult result, CardKind kind);
    void settle();
    // The journal step of a settled card; once answered, the read ends as concludeSettle says.
    template <class T>
    void stepJournal(const QFuture<T> &step, std::function<bool(const T &)> done, const QString &doneText,
                     EntryLeft left);
    void concludeSettle(const QString &text, EntryLeft left);
    void showNewCard();
    void concludeWrite(PlanExecutor::Result result);
    void concludeRepair(PlanExecutor::Result result);
    void concludeRestore(PlanExecutor::Result result);
    void onRestoreChecked(SectorScan::Result result);
    // notHalfWritten: the card was read and is not a half-written card of the voided entry.
    void refuseRestore(const QString &text, bool notHalfWritten = false);
    // The close of a settled entry; once answered, the read ends as concludeSettle says.
    void closeSettled(const QFuture<RecordDatabase::CloseResult> &close, const QString &doneText);
    void startRepair();
    bool startWrite(RunningWrite running);
    // An operation on the card as read: its image and row, stamped now.
    RunningWrite operationOn(quint8 operation, const QString &startText) const;
    void stampOperation(OperationRecord &row, quint8 operation) const;
    bool canOperate() const;
    // The issued card just read against the store, then shown.
    void checkCard();
    void showIssuedCard();
    // False, with the refusal said, for a card the store flagged or could not check.
    bool cardCheckAllowsWrite();
    // Root's restore or freeze of the card just read, journaled like any operation.
    void writeDecision(const CardCheckResult &decided);
    qint64 nowMs() const;

    const StationSettings settings;
    const bool seedKeyConfigured;
    const bool anyOperator;
    const QString account;
    RecordStore *store;
    ReaderExchange exchange;
    CardProbe probe;
    SectorScan scan;
    PlanExecutor executor;
    QTimer *pollTimer;
    QTimer *journalDeadline;
    quint64 turn = 0;

    ReadStep readStep = ReadStep::Stopped;
    CardSession session;
    int findRounds = 0;    // finds that saw a card since the last conclusion
    qint64 lastFindMs = 0; // steady clock
    std::optional<RunningWrite> write;
    // A repair has run: the settled card is in factory state now.
    bool repaired = false;
    QByteArray autoCardNumber; // 8 bytes, big-endian
};

#endif // CARDFLOW_H
