#ifndef PLANEXECUTOR_H
#define PLANEXECUTOR_H

#include "cardprobe.h"
#include "writeplan.h"

#include <QByteArray>
#include <QObject>

class QTimer;
class ReaderExchange;

// Runs one write plan on the card with one serial. Every attempt starts with a find and the
// serial, and every sector's key check is followed by the serial before the sector is written:
// some modules check a key on whatever card lies on their field, so only the serial tells whose
// sector was opened. Another card ends the whole write before a single write reaches it; no card,
// a refusal or a time-out ends only that attempt.
class PlanExecutor : public QObject
{
    Q_OBJECT

public:
    enum class Result
    {
        Written,
        CardAway, // every attempt failed: the card left the field or refused
        OtherCard // another card lay on the field
    };
    Q_ENUM(Result)

    static constexpr int kAttempts = 3;
    // A card that slipped off the field needs a moment to come back; retrying at once would spend
    // every attempt while it is away.
    static constexpr int kRetryPauseMs = 100;

    explicit PlanExecutor(ReaderExchange *exchange, QObject *parent = nullptr);

    void run(const WritePlan &plan, const QByteArray &serial);
    // The reply to the run's request on the line; the owner hands on every reply while running.
    void take(const ExchangeReply &reply);
    // Ends the run without finished(); the request on the line, if any, is given up.
    void abort();

    bool isRunning() const { return stage != Stage::Idle; }
    // A block or trailer write of this run went out: the card may hold part of the plan.
    bool blocksSent() const { return writesSent; }
    // Attempts started so far in this run.
    int attempts() const { return attempt; }
    // The key that opened each sector in the last attempt; empty until it opened.
    QByteArray openedWith(int sectorIndex) const;

signals:
    void finished(PlanExecutor::Result result);

private:
    enum class Stage
    {
        Idle,
        Pausing,
        Probing,
        Opening,
        Confirming, // the serial after the sector opened
        WritingTrailerFirst,
        WritingBlocks,
        WritingTrailerLast
    };

    void startAttempt();
    void failAttempt();
    void openSector(int keyIndex);
    void writeNext();
    void finish(Result result);
    bool otherCard(const QByteArray &serial);
    bool mayOpenWith(int keyIndex) const;
    const SectorWrite &current() const { return plan.sectors.at(sectorIndex); }

    ReaderExchange *exchange;
    CardProbe probe;
    QTimer *pause;
    WritePlan plan;
    QByteArray boundSerial;
    Stage stage = Stage::Idle;
    int attempt = 0;
    int sectorIndex = 0;
    int keyIndex = 0;
    int blockIndex = 0;
    bool writesSent = false;
    QList<QByteArray> opened;
    QList<bool> trailerSent; // per sector, in any attempt of this run
};

#endif // PLANEXECUTOR_H
