#ifndef CARDCHECK_H
#define CARDCHECK_H

// Every read of an issued card against what the store knows of it: the ledger's balance and the
// card's earlier sightings. Only the store's own stations credit a card and piles only take money
// off it, so a card above its ledger, whose charge time went back, or whose balance rose with no
// credit was not made so here. Each sign is kept once as a flag until root decides.

#include "recordschema.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

class StoreConnection;

// One completed read of an issued card, as the card holds it.
struct CardSighting
{
    QString phyId;
    QString cardId;
    quint8 cardType = 0;
    quint32 balance = 0; // hundredths; on a manager card the charging fee
    quint8 cardStatus = 0;
    QString lastPileNumber;
    quint32 lastChargeTime = 0; // Unix seconds, 0 when none
    QString station;
    QString account;
    qint64 stamp = 0; // the station's instant, seconds since the epoch
};

enum class CardSign : quint8
{
    AboveLedger = 1,
    ChargeTimeBack = 2,
    RoseWithoutCredit = 3
};

// What the store knows of the card's history, from its newest issue row on, before this sighting.
struct CardHistory
{
    qint64 ledger = 0; // L: the money of the history's newest row
    bool cancelled = false;
    std::optional<quint32> latestChargeTime; // the latest of the earlier sightings'
    // The lowest balance seen unlocked since the newest credit; a locked card (a pile holding money
    // back mid-charge) sets no floor.
    std::optional<quint32> floor;
};

// The signs a sighting shows against its history, in ascending order.
QList<CardSign> cardSigns(const CardHistory &history, const CardSighting &sighting);

// The operator's words for a sign, and for a refused operation on a flagged card.
QString cardSignText(CardSign sign);
QString flaggedCardRefusalText();

// Root's decision on a flagged card.
enum class CardDecisionKind
{
    Restore, // the balance back to at most L, written at the card's next read
    Freeze,  // cardStatus 2, written at the card's next read
    Accept   // the card's balance becomes L, in an audited row
};

struct CardCheckResult
{
    enum class Outcome
    {
        Passed,
        Flagged,
        NoIssueRow, // issued elsewhere or before this store: logged only
        Off,        // [cards] check = false
        Decided,    // root's restore or freeze waits for its write: the station makes it now
        Failed
    };
    Outcome outcome = Outcome::Failed;
    QList<CardSign> signs; // every sign still flagged for the card, new or earlier
    qint64 ledger = -1;
    qint64 issueId = -1;
    qint64 sightingId = -1;
    // Decided: what root chose, and for a restore the balance to write.
    CardDecisionKind decision = CardDecisionKind::Accept;
    quint32 decidedBalance = 0;

    bool flagged() const { return outcome == Outcome::Flagged; }
};

class CardCheck
{
public:
    explicit CardCheck(StoreConnection &store);

    // Appends the sighting and the flags of new signs, in one transaction.
    CardCheckResult check(const CardSighting &sighting);
    // As root (the supervisor role on PostgreSQL): a keyed decision on the card history that
    // issueId begins. balance: the restored balance (at most L), or the accepted one. False with
    // *error when the store refuses it.
    bool decide(qint64 issueId, CardDecisionKind kind, quint32 balance, const QString &note,
                const QString &resolver, qint64 stamp, QString *error);

private:
    struct Decision
    {
        qint64 flagHorizon = 0;
        qint64 sightingHorizon = 0;
        std::optional<CardDecisionKind> awaitingWrite; // a restore or freeze without its row yet
        quint32 balance = 0;
    };
    std::optional<Decision> newestDecision(const QString &serial, qint64 issueId);
    std::optional<CardHistory> history(const CardSighting &sighting, qint64 issueId, qint64 *ledgerId,
                                       const Decision &decision);
    qint64 addSighting(const CardSighting &sighting, qint64 issueId, qint64 ledgerId);
    bool addFlag(qint64 sightingId, CardSign sign, qint64 ledger, qint64 issueId, qint64 flagHorizon);

    StoreConnection &m_store;
};

namespace CardCheckSchema {

// 9: the sightings, the flags and root's decisions.
Migration migration();
// The functions a counter may execute, and root's.
QStringList counterFunctions();
QStringList supervisorFunctions();
// Read rights of the counters' group.
const QList<RecordSchema::TableGrant> &counterGrants();

} // namespace CardCheckSchema

#endif // CARDCHECK_H
