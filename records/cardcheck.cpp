/*
 * Compares a card as it was just read with the history the store holds for it, and keeps a record
 * of both the reading and any contradiction. check() runs in one transaction: it finds the newest
 * issue row, reads the newest decision, derives the history, stores the sighting and raises a flag
 * for each sign found. decide() settles what was raised by storing the newest flag and sighting
 * ids as horizons, and later checks look only past them. PostgreSQL writes go through server
 * functions, SQLite writes through plain statements here.
 */
#include "cardcheck.h"

#include "cardimage.h"
#include "operationrecord.h"
#include "storeconnection.h"
#include "storefunctions.h"
#include "writejournal.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The rows that put money on a card: a floor seen before them no longer holds.
const QString kCredits = QStringLiteral("(%1, %2, %3, %4)")
                             .arg(int(Issue))
                             .arg(int(Recharge))
                             .arg(int(RestoreBalance))
                             .arg(int(AcceptBalance));

// One lock per card history, so two counters reading one card raise each sign once.
constexpr int kCardHistoryLockSpace = 0x43686b73; // "Chks"

// The SQLite insert in addSighting() binds its values in this order. A column added or moved here
// needs the same change in the bound list and in the number of placeholders, or values land in the
// wrong columns.
const char kSightingColumns[] =
    R"("sightingKey","phyId","cardId","CardType","balance","cardStatus","lastPileNumber","lastChargeTime",)"
    R"("station","account","stamp","issueId","ledgerId")";

// ---- Migration ------------------------------------------------------------------------------------

const char kSightingSqlite[] =
    R"(create table if not exists "CardSighting" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
    R"("sightingKey" TEXT NOT NULL UNIQUE,"phyId" TEXT NOT NULL,"cardId" TEXT,"CardType" INTEGER NOT NULL,)"
    R"("balance" INTEGER NOT NULL,"cardStatus" INTEGER NOT NULL,"lastPileNumber" TEXT,)"
    R"("lastChargeTime" INTEGER NOT NULL,"station" TEXT,"account" TEXT,"stamp" INTEGER NOT NULL,)"
    R"("issueId" INTEGER,"ledgerId" INTEGER))";
// Has two columns more than the SQLite table. The functions fill them with now() and session_user;
// the latter still names the role that logged in, although the function itself runs with its
// owner's rights.
const char kSightingPostgres[] = R"(create table if not exists "CardSighting" (
    "id" bigint generated always as identity primary key, "sightingKey" text not null unique,
    "phyId" text not null, "cardId" text, "CardType" smallint not null, "balance" bigint not null,
    "cardStatus" smallint not null, "lastPileNumber" text, "lastChargeTime" bigint not null, "station" text,
    "account" text, "stamp" bigint not null, "issueId" bigint, "ledgerId" bigint,
    "serverTime" timestamptz not null default now(), "dbRole" text))";

// A sign is stored as its enum number and cast back when check() reads the flags, so renumbering
// the enum would change the meaning of rows already kept. The constraint refuses any number
// outside 1 to 3, so a further sign needs a wider constraint too.
const char kFlagSqlite[] =
    R"(create table if not exists "CardFlag" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
    R"("flagKey" TEXT NOT NULL UNIQUE,"phyId" TEXT NOT NULL,"issueId" INTEGER NOT NULL,)"
    R"("sign" INTEGER NOT NULL CHECK ("sign" in (1, 2, 3)),)"
    R"("sightingId" INTEGER NOT NULL REFERENCES "CardSighting"("id"),"ledger" INTEGER,)"
    R"("station" TEXT,"account" TEXT,"stamp" INTEGER NOT NULL))";
const char kFlagPostgres[] = R"(create table if not exists "CardFlag" (
    "id" bigint generated always as identity primary key, "flagKey" text not null unique,
    "phyId" text not null, "issueId" bigint not null, "sign" smallint not null check ("sign" in (1, 2, 3)),
    "sightingId" bigint not null references "CardSighting"("id"), "ledger" bigint, "station" text,
    "account" text, "stamp" bigint not null, "serverTime" timestamptz not null default now(), "dbRole" text))";

// flagHorizon and sightingHorizon: the newest flag and sighting of the history when root decided;
// what came before is settled. ledgerId: the history's newest row then, so the write a restore or
// a freeze asks for is known done by a row of its code after it.
const char kDecisionSqlite[] =
    R"(create table if not exists "CardDecision" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
    R"("decisionKey" TEXT NOT NULL UNIQUE,"phyId" TEXT NOT NULL,"issueId" INTEGER NOT NULL,)"
    R"("kind" TEXT NOT NULL CHECK ("kind" in ('restore','freeze','accept')),"balance" INTEGER,)"
    R"("flagHorizon" INTEGER NOT NULL,"sightingHorizon" INTEGER NOT NULL,"ledgerId" INTEGER NOT NULL,)"
    R"("recordId" INTEGER,"note" TEXT NOT NULL,"resolver" TEXT NOT NULL,"stamp" INTEGER NOT NULL))";
// The kind is kept as text and must match the strings that decide() sends. recordId stays null
// unless the decision itself added a ledger row, which only an accept does.
const char kDecisionPostgres[] = R"(create table if not exists "CardDecision" (
    "id" bigint generated always as identity primary key, "decisionKey" text not null unique,
    "phyId" text not null, "issueId" bigint not null,
    "kind" text not null check ("kind" in ('restore', 'freeze', 'accept')), "balance" bigint,
    "flagHorizon" bigint not null, "sightingHorizon" bigint not null, "ledgerId" bigint not null,
    "recordId" bigint, "note" text not null, "resolver" text not null, "stamp" bigint not null,
    "serverTime" timestamptz not null default now(), "dbRole" text))";

// An update or delete aborts, so the tables only grow. That is why a decision is a row of its own
// with horizons, instead of a mark set on the flags it settles, and why the newest decision is
// found by the highest id.
QStringList sqliteKeepsRows(const QString &table)
{
    return {QStringLiteral(R"(create trigger if not exists "%1KeepsRows" before delete on "%1" )"
                           R"(begin select raise(abort, '%1 rows are never removed'); end)")
                .arg(table),
            QStringLiteral(R"(create trigger if not exists "%1KeepsValues" before update on "%1" )"
                           R"(begin select raise(abort, '%1 rows are never changed'); end)")
                .arg(table)};
}

// One trigger covers update, delete and truncate. It fires per statement, as PostgreSQL requires
// for truncate, so even an update that matches no row is refused. The function it executes must
// exist before the trigger is created.
QString pgKeepsRows(const QString &table)
{
    return QStringLiteral(R"(create trigger "%1KeepsRows" before update or delete or truncate on "%1" )"
                          R"(for each statement execute function "historyKeepsRows"())")
        .arg(table);
}

// The check reads a card's sightings and flags by its history, newest first.
const QStringList kIndexes = {
    QStringLiteral(R"(create index if not exists "CardSightingHistory" on "CardSighting"("issueId", "id", )"
                   R"("ledgerId", "cardStatus", "balance", "lastChargeTime"))"),
    QStringLiteral(R"(create index if not exists "CardSightingCard" on "CardSighting"("phyId", "id"))"),
    QStringLiteral(R"(create index if not exists "CardFlagHistory" on "CardFlag"("issueId", "id"))"),
    QStringLiteral(R"(create index if not exists "CardDecisionHistory" on "CardDecision"("issueId", "id"))"),
    QStringLiteral(R"(create index if not exists "RecordCardRow" on "Record"("phyId", "optType", "id"))"),
};

// Each function runs as the owner with its path pinned and every name qualified, as the store's
// other functions do.
const char kDefiner[] = R"(language plpgsql security definer set search_path = pg_catalog, @S@, pg_temp)";

// cardSighted stores the serial in upper case, refuses an issue row of another card, and answers a
// repeated key with the id already stored. cardFlagged locks the history until the transaction
// ends, so looking for an open flag of the same sign and inserting one cannot interleave with
// another counter. Two histories whose hashes collide merely wait for each other. cardDecide takes
// the same lock, so no flag is being added while it reads the flag horizon. An accept adds its
// ledger row first, because the decision stores that row's id.
const char kFunctions[] = R"(
create or replace function @S@."cardSighted"(p_key text, p_phyId text, p_cardId text, p_CardType smallint,
    p_balance bigint, p_cardStatus smallint, p_lastPileNumber text, p_lastChargeTime bigint, p_station text,
    p_account text, p_stamp bigint, p_issueId bigint, p_ledgerId bigint)
    returns bigint @DEFINER@ as $$
declare
    v_serial text := pg_catalog.upper(p_phyId);
    v_id bigint;
begin
    if p_key is null or p_key !~ '^[0-9a-f]{32}$' then
        raise exception 'a sighting key is 32 hexadecimal digits' using errcode = 'invalid_parameter_value';
    end if;
    perform @S@."counterStation"(p_station);
    if p_issueId is not null and not exists (select 1 from @S@."Record" r where r."id" = p_issueId
                                             and r."phyId" = v_serial and r."optType" = @ISSUE@) then
        raise exception 'row % is no issue of card %', p_issueId, v_serial using errcode = 'invalid_parameter_value';
    end if;
    insert into @S@."CardSighting"("sightingKey","phyId","cardId","CardType","balance","cardStatus",
        "lastPileNumber","lastChargeTime","station","account","stamp","issueId","ledgerId","serverTime","dbRole")
    values (p_key, v_serial, p_cardId, p_CardType, p_balance, p_cardStatus, p_lastPileNumber, p_lastChargeTime,
        p_station, p_account, p_stamp, p_issueId, p_ledgerId, pg_catalog.now(), session_user)
    on conflict ("sightingKey") do nothing
    returning "id" into v_id;
    if v_id is null then
        select s."id" into v_id from @S@."CardSighting" s where s."sightingKey" = p_key;
    end if;
    return v_id;
end $$;
create or replace function @S@."cardFlagged"(p_key text, p_sightingId bigint, p_sign smallint, p_ledger bigint)
    returns bigint @DEFINER@ as $$
declare
    s @S@."CardSighting"%rowtype;
    v_horizon bigint;
    v_id bigint;
begin
    if p_key is null or p_key !~ '^[0-9a-f]{32}$' then
        raise exception 'a flag key is 32 hexadecimal digits' using errcode = 'invalid_parameter_value';
    end if;
    select * into s from @S@."CardSighting" where "id" = p_sightingId;
    if not found or s."issueId" is null then
        raise exception 'no checked sighting %', p_sightingId using errcode = 'invalid_parameter_value';
    end if;
    perform @S@."counterStation"(s."station");
    perform pg_catalog.pg_advisory_xact_lock(@LOCKSPACE@, pg_catalog.hashtext(s."issueId"::text));
    v_horizon := coalesce((select d."flagHorizon" from @S@."CardDecision" d where d."issueId" = s."issueId"
                           order by d."id" desc limit 1), 0);
    select f."id" into v_id from @S@."CardFlag" f where f."issueId" = s."issueId" and f."id" > v_horizon
        and f."sign" = p_sign limit 1;
    if found then
        return v_id;
    end if;
    insert into @S@."CardFlag"("flagKey","phyId","issueId","sign","sightingId","ledger","station","account",
        "stamp","serverTime","dbRole")
    values (p_key, s."phyId", s."issueId", p_sign, s."id", p_ledger, s."station", s."account", s."stamp",
        pg_catalog.now(), session_user)
    on conflict ("flagKey") do nothing
    returning "id" into v_id;
    return v_id;
end $$;
create or replace function @S@."cardDecide"(p_key text, p_issueId bigint, p_kind text, p_balance bigint,
    p_note text, p_resolver text, p_stamp bigint, p_station text)
    returns bigint @DEFINER@ as $$
declare
    i @S@."Record"%rowtype;
    l @S@."Record"%rowtype;
    v_record bigint;
    v_id bigint;
begin
    if p_key is null or p_key !~ '^[0-9a-f]{32}$' then
        raise exception 'a decision key is 32 hexadecimal digits' using errcode = 'invalid_parameter_value';
    end if;
    if p_kind not in ('restore', 'freeze', 'accept') or pg_catalog.btrim(coalesce(p_note, '')) = '' then
        raise exception 'a decision is restore, freeze or accept, with a note' using errcode = 'invalid_parameter_value';
    end if;
    select * into i from @S@."Record" where "id" = p_issueId and "optType" = @ISSUE@;
    if not found then
        raise exception 'row % is no issue', p_issueId using errcode = 'invalid_parameter_value';
    end if;
    perform pg_catalog.pg_advisory_xact_lock(@LOCKSPACE@, pg_catalog.hashtext(p_issueId::text));
    if exists (select 1 from @S@."CardDecision" d where d."decisionKey" = p_key) then
        return (select d."id" from @S@."CardDecision" d where d."decisionKey" = p_key);
    end if;
    select * into l from @S@."Record" r where r."phyId" = i."phyId" and r."id" >= i."id"
        and r."optType" <> @PASSWORD@ order by r."id" desc limit 1;
    if p_kind = 'restore' and (p_balance is null or p_balance < 0 or p_balance > l."money") then
        raise exception 'a restored balance lies between 0 and the ledger''s %', l."money"
            using errcode = 'invalid_parameter_value';
    end if;
    if p_kind = 'accept' then
        if p_balance is null or p_balance < 0 then
            raise exception 'an accepted balance is not negative' using errcode = 'invalid_parameter_value';
        end if;
        insert into @S@."Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",
            "usePaswd","paswd","optType","pararm","optTime","station","account","optStamp","entryKey",
            "serverTime","dbRole")
        values (i."phyId", i."cardId", i."userName", i."CardType", p_balance, i."CreateTime", i."phone",
            i."idNum", i."usePaswd", '', @ACCEPT@, (p_balance - l."money")::text, '', p_station, p_resolver,
            p_stamp, p_key, pg_catalog.now(), session_user)
        returning "id" into v_record;
    end if;
    insert into @S@."CardDecision"("decisionKey","phyId","issueId","kind","balance","flagHorizon",
        "sightingHorizon","ledgerId","recordId","note","resolver","stamp","serverTime","dbRole")
    values (p_key, i."phyId", p_issueId, p_kind, p_balance,
        coalesce((select pg_catalog.max(f."id") from @S@."CardFlag" f where f."issueId" = p_issueId), 0),
        coalesce((select pg_catalog.max(s."id") from @S@."CardSighting" s where s."issueId" = p_issueId), 0),
        coalesce(v_record, l."id"), v_record, p_note, p_resolver, p_stamp, pg_catalog.now(), session_user)
    returning "id" into v_id;
    return v_id;
end $$
)";

// Makes an SQL identifier: inner quotes are doubled and the whole is wrapped, so a"b becomes
// "a""b".
QString quoted(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

// Does nothing on SQLite, which has no stored functions; addSighting(), addFlag() and decide()
// carry their own statements for it. On PostgreSQL the functions go into the current schema, and
// its name is written into every table reference, since they run with a pinned search path.
bool createFunctions(QSqlDatabase db, QString *error)
{
    if (db.driverName() != QLatin1String("QPSQL"))
        return true;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select current_schema()")) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    const QString schema = quoted(query.value(0).toString());
    query.finish();
    // @DEFINER@ is replaced before @S@ because its text contains @S@ itself; the other way round,
    // a raw marker would be left in the SQL. The row codes come from the enums, so the functions
    // and the C++ code agree on them.
    const QString text = QString::fromLatin1(kFunctions)
                             .replace(QStringLiteral("@DEFINER@"), QString::fromLatin1(kDefiner))
                             .replace(QStringLiteral("@S@"), schema)
                             .replace(QStringLiteral("@ISSUE@"), QString::number(int(Issue)))
                             .replace(QStringLiteral("@PASSWORD@"), QString::number(int(ChangePassword)))
                             .replace(QStringLiteral("@ACCEPT@"), QString::number(int(AcceptBalance)))
                             .replace(QStringLiteral("@LOCKSPACE@"), QString::number(kCardHistoryLockSpace));
    // The text holds several statements and is therefore executed directly, not prepared.
    // PostgreSQL lets every role execute a new function by default; the revoke takes that away, so
    // a role needs its own grant. It covers all functions in the schema, but leaves grants made to
    // named roles in place.
    for (const QString &sql :
         {text, QStringLiteral("revoke all on all functions in schema %1 from public").arg(schema)}) {
        if (!query.exec(sql)) {
            *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

// The PostgreSQL functions refuse a key that is not 32 lower-case hexadecimal digits, so the
// journal's key must keep that form.
QString newKey()
{
    return JournalEntry::newKey();
}

} // namespace

// ---- The signs ------------------------------------------------------------------------------------

QList<CardSign> cardSigns(const CardHistory &history, const CardSighting &sighting)
{
    // The tests are independent, so one card can show several signs. With a ledger of 5000, a
    // latest charge time of 900 and a floor of 3000, a wallet card showing a balance of 6000 and a
    // charge time of 800 raises all three.
    QList<CardSign> signs;
    const qint64 balance = sighting.balance;
    // A cancelled card was put back to factory state: any balance it shows again is not ours.
    const qint64 ledger = history.cancelled ? 0 : history.ledger;
    // A wallet card may hold less than the ledger, but a manager card must match it exactly. With
    // a ledger of 5000, a balance of 4000 raises nothing on a wallet card and raises the sign on a
    // manager card. For a cancelled wallet card the ledger counts as 0, so any positive balance
    // raises it.
    if ((sighting.cardType == WalletCard && balance > ledger) ||
        (sighting.cardType == ManagerCard && balance != ledger))
        signs << CardSign::AboveLedger;
    // An equal time is no sign, since a card read twice without charging in between shows the same
    // one. Without an earlier sighting past the horizon there is nothing to compare with.
    if (history.latestChargeTime && sighting.lastChargeTime < *history.latestChargeTime)
        signs << CardSign::ChargeTimeBack;
    // Catches a rise that stays below the ledger. If the card was seen at 3000 and then at 2500
    // with no credit since, the floor is 2500, and a balance of 2800 raises the sign even with a
    // ledger of 5000.
    if (sighting.cardType == WalletCard && history.floor && sighting.balance > *history.floor)
        signs << CardSign::RoseWithoutCredit;
    return signs;
}

QString cardSignText(CardSign sign)
{
    switch (sign) {
    case CardSign::AboveLedger:
        return QStringLiteral("该卡余额高于发卡记录，可能被篡改，请联系管理员.");
    case CardSign::ChargeTimeBack:
        return QStringLiteral("该卡充电时间早于上次读卡，可能被复制恢复，请联系管理员.");
    case CardSign::RoseWithoutCredit:
        return QStringLiteral("该卡余额无故增加，可能被篡改，请联系管理员.");
    }
    return QString();
}

QString flaggedCardRefusalText()
{
    return QStringLiteral("该卡余额异常，已禁止操作，请联系管理员.");
}

// ---- The check ------------------------------------------------------------------------------------

CardCheck::CardCheck(StoreConnection &store) : m_store(store) {}

namespace {

// The first column of the first row of a reused statement, values bound in order; null when no
// row, nullopt on an error.
std::optional<QVariant> scalar(StoreConnection &store, const QString &sql, const QVariantList &values)
{
    Reused reused(store.statement(sql));
    if (!reused.prepared())
        return std::nullopt;
    QSqlQuery &query = *reused;
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        // The error is reported to the store here, so callers only need to pass the nullopt on.
        store.fail(QStringLiteral("card check"), query.lastError());
        return std::nullopt;
    }
    // A max() or min() over no rows still yields one row, holding null, so callers see the same
    // null as for no row at all. An insert yields no row either and comes back as null, which is
    // success, not an error.
    return query.next() ? query.value(0) : QVariant();
}

} // namespace

// Reads the newest decision of the history, then asks the ledger whether the card write it calls
// for has been done. Older decisions no longer count, because the newest one's horizons cover what
// they settled. nullopt means that a query failed, not that there is no decision.
std::optional<CardCheck::Decision> CardCheck::newestDecision(const QString &serial, qint64 issueId)
{
    Decision decision;
    qint64 ledgerId = 0;
    QString kind;
    {
        Reused reused(m_store.statement(QStringLiteral(
            R"(select "flagHorizon", "sightingHorizon", "kind", "balance", "ledgerId" from "CardDecision" )"
            R"(where "issueId" = ? order by "id" desc limit 1)")));
        if (!reused.prepared())
            return std::nullopt;
        QSqlQuery &query = *reused;
        query.addBindValue(issueId);
        if (!query.exec()) {
            m_store.fail(QStringLiteral("card check: decisions"), query.lastError());
            return std::nullopt;
        }
        // No decision yet is a normal case: the default one is returned, and it awaits no write.
        if (!query.next())
            return decision;
        decision.flagHorizon = query.value(0).toLongLong();
        decision.sightingHorizon = query.value(1).toLongLong();
        kind = query.value(2).toString();
        decision.balance = quint32(query.value(3).toLongLong());
        ledgerId = query.value(4).toLongLong();
    }
    // An accept leaves the card as it is. Its ledger row was added together with the decision, so
    // there is no write to wait for.
    if (kind == QLatin1String("accept"))
        return decision;
    // The table's constraint allows three kinds and accept has returned above, so anything but
    // restore is a freeze.
    const CardDecisionKind awaited =
        kind == QLatin1String("restore") ? CardDecisionKind::Restore : CardDecisionKind::Freeze;
    // The write counts as done once the ledger has a row of the matching code after the decision's
    // ledgerId. For a restore decided at row 40, a RestoreBalance row 43 settles it, while a
    // recharge row 41 does not. Nothing is updated in the decision itself.
    const std::optional<QVariant> written = scalar(
        m_store,
        QStringLiteral(R"(select count(*) from "Record" where "phyId" = ? and "id" > ? and "optType" = ?)"),
        {serial, ledgerId, int(awaited == CardDecisionKind::Restore ? RestoreBalance : FreezeCard)});
    if (!written)
        return std::nullopt;
    if (written->toLongLong() == 0)
        decision.awaitingWrite = awaited;
    return decision;
}

// Gathers what cardSigns() compares against. The ledger queries start at the issue row and the
// sighting queries match its id, so an earlier issue of the same physical card has no influence.
// The id of the newest ledger row goes out through ledgerId, because the new sighting has to store
// it.
std::optional<CardHistory> CardCheck::history(const CardSighting &sighting, qint64 issueId, qint64 *ledgerId,
                                              const Decision &decision)
{
    CardHistory history;
    const QString serial = sighting.phyId.toUpper();
    {
        // The newest row holds the balance the store expects. Password changes are skipped, so
        // their money value is never taken for the ledger.
        Reused reused(m_store.statement(QStringLiteral(
            R"(select "id", "money", "optType" from "Record" where "phyId" = ? and "id" >= ? and "optType" <> ? )"
            R"(order by "id" desc limit 1)")));
        if (!reused.prepared())
            return std::nullopt;
        QSqlQuery &query = *reused;
        query.addBindValue(serial);
        query.addBindValue(issueId);
        query.addBindValue(int(ChangePassword));
        // No row is a failure here, not an empty history: the issue row itself matches the query,
        // so at least one must be found.
        if (!query.exec() || !query.next()) {
            m_store.fail(QStringLiteral("card check: the ledger"), query.lastError());
            return std::nullopt;
        }
        *ledgerId = query.value(0).toLongLong();
        history.ledger = query.value(1).toLongLong();
        history.cancelled = query.value(2).toInt() == Cancel;
    }
    // Finds the newest row that put money on the card. An issue is among the credit codes, so the
    // issue row is the answer when nothing was credited later. With issue row 10 and recharge row
    // 25 the result is 25.
    const std::optional<QVariant> credit =
        scalar(m_store,
               QStringLiteral(
                   R"(select max("id") from "Record" where "phyId" = ? and "id" >= ? and "optType" in %1)")
                   .arg(kCredits),
               {serial, issueId});
    if (!credit)
        return std::nullopt;
    const qint64 sightingHorizon = decision.sightingHorizon;
    // Takes every sighting past the horizon, whatever its status or the credits in between, since
    // a credit gives no reason for the charge time to go back.
    const std::optional<QVariant> latest =
        scalar(m_store,
               QStringLiteral(
                   R"(select max("lastChargeTime") from "CardSighting" where "issueId" = ? and "id" > ?)"),
               {issueId, sightingHorizon});
    // Counts only sightings made when the ledger had already reached the newest credit. Say a card
    // was seen at 2000 on ledger row 20, recharged in row 25, then seen at 5000 on row 25 and at
    // 4200 on row 30: the floor is 4200. Had the 2000 been counted, the recharge would look like
    // an unexplained rise. Sightings with StatusLocked are left out.
    const std::optional<QVariant> floor =
        scalar(m_store,
               QStringLiteral(R"(select min("balance") from "CardSighting" where "issueId" = ? and "id" > ? )"
                              R"(and "ledgerId" >= ? and "cardStatus" <> ?)"),
               {issueId, sightingHorizon, credit->toLongLong(), int(StatusLocked)});
    if (!latest || !floor)
        return std::nullopt;
    // Null means no sighting matched. The field then stays unset and cardSigns() skips its test; a
    // 0 would be taken for a real value.
    if (!latest->isNull())
        history.latestChargeTime = quint32(latest->toLongLong());
    if (!floor->isNull())
        history.floor = quint32(floor->toLongLong());
    return history;
}

// Returns the new row's id, or -1 on failure. An issueId or ledgerId that is not positive is
// stored as null, which is how a card without an issue row is kept.
qint64 CardCheck::addSighting(const CardSighting &sighting, qint64 issueId, qint64 ledgerId)
{
    const QString sql =
        m_store.isPostgres()
            ? StoreFunctions::call(QStringLiteral("cardSighted"), 13)
            : QStringLiteral(R"(insert into "CardSighting"(%1) values(?,?,?,?,?,?,?,?,?,?,?,?,?))")
                  .arg(QLatin1String(kSightingColumns));
    Reused reused(m_store.statement(sql));
    if (!reused.prepared())
        return -1;
    QSqlQuery &query = *reused;
    // A null with a type, so the parameter is still bound as a 64-bit integer.
    const QVariant noId(QVariant::LongLong);
    for (const QVariant &value :
         QVariantList{newKey(), sighting.phyId.toUpper(), sighting.cardId, int(sighting.cardType),
                      qint64(sighting.balance), int(sighting.cardStatus), sighting.lastPileNumber,
                      qint64(sighting.lastChargeTime), sighting.station, sighting.account, sighting.stamp,
                      issueId > 0 ? QVariant(issueId) : noId, ledgerId > 0 ? QVariant(ledgerId) : noId})
        query.addBindValue(value);
    if (!query.exec()) {
        m_store.fail(QStringLiteral("cannot add the card's sighting"), query.lastError());
        return -1;
    }
    // The PostgreSQL function hands back the id as its result row; SQLite's is the id of the last
    // insert.
    if (m_store.isPostgres())
        return query.next() ? query.value(0).toLongLong() : -1;
    return query.lastInsertId().toLongLong();
}

// Ensures that an open flag of this sign exists; true covers both a new flag and one raised
// earlier. Only flags past the horizon are open. With a horizon of 12, flag 9 is settled and the
// sign is raised again as, say, flag 13, which the following checks then find and do not repeat.
bool CardCheck::addFlag(qint64 sightingId, CardSign sign, qint64 ledger, qint64 issueId, qint64 flagHorizon)
{
    if (m_store.isPostgres()) {
        // The issue and horizon are not passed: the function reads the issue from the sighting and
        // looks up the horizon under its own lock, so a decision made since newestDecision() ran
        // is taken into account. A null id means no flag was stored.
        const std::optional<QVariant> id =
            scalar(m_store, StoreFunctions::call(QStringLiteral("cardFlagged"), 4),
                   {newKey(), sightingId, int(sign), ledger});
        return id && !id->isNull();
    }
    // SQLite holds its write lock for the whole check: no other counter raises it meanwhile.
    const std::optional<QVariant> raised = scalar(
        m_store,
        QStringLiteral(R"(select count(*) from "CardFlag" where "issueId" = ? and "id" > ? and "sign" = ?)"),
        {issueId, flagHorizon, int(sign)});
    if (!raised)
        return false;
    if (raised->toLongLong() > 0)
        return true;
    // Copies serial, issue, station, account and stamp from the stored sighting, so a flag cannot
    // disagree with the sighting it points to.
    const std::optional<QVariant> inserted = scalar(
        m_store,
        QStringLiteral(
            R"(insert into "CardFlag"("flagKey","phyId","issueId","sign","sightingId","ledger","station",)"
            R"("account","stamp") select ?, s."phyId", s."issueId", ?, s."id", ?, s."station", s."account", )"
            R"(s."stamp" from "CardSighting" s where s."id" = ?)"),
        {newKey(), int(sign), ledger, sightingId});
    return inserted.has_value();
}

// A return that leaves outcome unset means the check was not completed. The issue and sighting ids
// may already be filled in by then, although nothing was committed, so outcome is the field to go
// by.
CardCheckResult CardCheck::check(const CardSighting &sighting)
{
    CardCheckResult result;
    // With the check switched off, not even the sighting is stored.
    if (!m_store.config().cardCheck) {
        result.outcome = CardCheckResult::Outcome::Off;
        return result;
    }
    if (m_store.refuseOutdated())
        return result;
    Transaction transaction(m_store.database(), m_store.isPostgres());
    if (!transaction.begun()) {
        m_store.fail(QStringLiteral("card check"), transaction.error());
        return result;
    }
    // The highest issue id begins the card's current history. The serial is put in upper case, the
    // form cardSighted stores and compares.
    const std::optional<QVariant> issue = scalar(
        m_store, QStringLiteral(R"(select max("id") from "Record" where "phyId" = ? and "optType" = ?)"),
        {sighting.phyId.toUpper(), int(Issue)});
    if (!issue)
        return result;
    // Without an issue there is no ledger to compare with and no history a flag could belong to.
    // The sighting is still kept, with null ids.
    if (issue->isNull()) {
        result.sightingId = addSighting(sighting, -1, -1);
        if (result.sightingId < 0 || !transaction.commit())
            return result;
        qInfo("card %s: no issue row in this store, not checked", qPrintable(sighting.phyId));
        result.outcome = CardCheckResult::Outcome::NoIssueRow;
        return result;
    }
    result.issueId = issue->toLongLong();
    qint64 ledgerId = -1;
    // The decision comes before the history, because its sighting horizon limits which sightings
    // the history may use.
    const std::optional<Decision> decision = newestDecision(sighting.phyId.toUpper(), result.issueId);
    if (!decision)
        return result;
    const qint64 flagHorizon = decision->flagHorizon;
    const std::optional<CardHistory> known = history(sighting, result.issueId, &ledgerId, *decision);
    if (!known)
        return result;
    result.ledger = known->ledger;
    // Needs the ledger id that history() has just set, and must come before the flags, since a
    // flag refers to its sighting's row.
    result.sightingId = addSighting(sighting, result.issueId, ledgerId);
    if (result.sightingId < 0)
        return result;
    // Root has decided: the card is written as decided before anything else, and raises nothing.
    if (decision->awaitingWrite) {
        // Commits the sighting, but raises no flags. Further checks of the card end here in the
        // same way until the awaited row appears in the ledger.
        if (!transaction.commit()) {
            m_store.fail(QStringLiteral("card check"), transaction.error());
            return result;
        }
        result.outcome = CardCheckResult::Outcome::Decided;
        result.decision = *decision->awaitingWrite;
        result.decidedBalance = decision->balance;
        return result;
    }
    const QList<CardSign> signs = cardSigns(*known, sighting);
    for (const CardSign sign : signs) {
        // Leaves before the commit, so a sighting is not kept with only part of its flags.
        if (!addFlag(result.sightingId, sign, known->ledger, result.issueId, flagHorizon))
            return result;
    }
    {
        // Reads all open flags of the history, not just those of this sighting. A card flagged
        // once therefore stays flagged even when it shows no sign now, until a decision moves the
        // horizon past its flags. The flags added above are seen too, as they belong to the same
        // transaction.
        Reused reused(m_store.statement(QStringLiteral(
            R"(select distinct "sign" from "CardFlag" where "issueId" = ? and "id" > ? order by "sign")")));
        if (!reused.prepared())
            return result;
        QSqlQuery &query = *reused;
        query.addBindValue(result.issueId);
        query.addBindValue(flagHorizon);
        if (!query.exec()) {
            m_store.fail(QStringLiteral("card check: flags"), query.lastError());
            return result;
        }
        while (query.next())
            result.signs << CardSign(query.value(0).toInt());
    }
    if (!transaction.commit()) {
        m_store.fail(QStringLiteral("card check"), transaction.error());
        return result;
    }
    result.outcome =
        result.signs.isEmpty() ? CardCheckResult::Outcome::Passed : CardCheckResult::Outcome::Flagged;
    return result;
}

// Records a decision on one card history over the supervisor's connection, not the one that
// check() uses. Both databases demand a note and an existing issue row, and limit a restored
// balance to the ledger. On false, error holds the text, so it must not be null. Nothing is
// written to the card here: for a restore or a freeze, the next check() reports what is awaited.
bool CardCheck::decide(qint64 issueId, CardDecisionKind kind, quint32 balance, const QString &note,
                       const QString &resolver, qint64 stamp, QString *error)
{
    // Indexed by the enum's number, so the order must follow CardDecisionKind.
    static const char *const kinds[] = {"restore", "freeze", "accept"};
    const QString kindText = QLatin1String(kinds[int(kind)]);
    // The same key goes into the decision and into the ledger row an accept adds, which ties the
    // two together.
    const QString key = newKey();
    QSqlDatabase db = m_store.supervisorDatabase();
    QSqlQuery query(db);
    if (m_store.isPostgres()) {
        // The function makes its checks and its inserts within one statement, so the ledger row of
        // an accept and the decision are stored together or not at all.
        query.prepare(StoreFunctions::call(QStringLiteral("cardDecide"), 8));
        for (const QVariant &value : QVariantList{key, issueId, kindText, qint64(balance), note, resolver,
                                                  stamp, m_store.config().station})
            query.addBindValue(value);
        if (query.exec() && query.next() && !query.value(0).isNull())
            return true;
        *error = query.lastError().text();
        return false;
    }
    // SQLite: the same checks as the function's, in one write transaction.
    Transaction transaction(db, false);
    const auto failed = [&](const QString &text) {
        *error = text;
        return false;
    };
    if (!transaction.begun())
        return failed(transaction.error().text());
    if (note.trimmed().isEmpty())
        return failed(QStringLiteral("a decision needs a note"));
    // Confirms that the row is an issue and takes the holder's details from it, which an accept
    // copies into its ledger row. The password is not read; that row gets an empty one.
    query.prepare(
        QStringLiteral(R"(select "phyId", "cardId", "userName", "CardType", "CreateTime", "phone", )"
                       R"("idNum", "usePaswd" from "Record" where "id" = ? and "optType" = ?)"));
    query.addBindValue(issueId);
    query.addBindValue(int(Issue));
    if (!query.exec() || !query.next())
        return failed(QStringLiteral("row %1 is no issue").arg(issueId));
    OperationRecord row;
    row.phyId = query.value(0).toString();
    row.cardId = query.value(1).toString();
    row.userName = query.value(2).toString();
    row.CardType = quint8(query.value(3).toInt());
    row.CreateTime = query.value(4).toString();
    row.phone = query.value(5).toString();
    row.idNum = query.value(6).toString();
    row.usePaswd = quint8(query.value(7).toInt());
    query.finish();
    // Picks the ledger row by the same rule as history(): the newest since the issue, password
    // changes skipped. The two must agree, or a decision would be measured against another ledger
    // than the check.
    query.prepare(QStringLiteral(R"(select "id", "money" from "Record" where "phyId" = ? and "id" >= ? and )"
                                 R"("optType" <> ? order by "id" desc limit 1)"));
    query.addBindValue(row.phyId);
    query.addBindValue(issueId);
    query.addBindValue(int(ChangePassword));
    if (!query.exec() || !query.next())
        return failed(query.lastError().text());
    qint64 ledgerId = query.value(0).toLongLong();
    const qint64 ledger = query.value(1).toLongLong();
    query.finish();
    // Only the upper limit needs a test, since an unsigned balance cannot be negative. With a
    // ledger of 3000, 3000 is accepted and 3001 refused.
    if (kind == CardDecisionKind::Restore && balance > ledger)
        return failed(QStringLiteral("a restored balance lies between 0 and the ledger's %1").arg(ledger));
    // Stays null unless an accept adds a ledger row below.
    QVariant recordId(QVariant::LongLong);
    if (kind == CardDecisionKind::Accept) {
        row.money = balance;
        row.optType = AcceptBalance;
        // The correction as a signed number: accepting 4200 against a ledger of 5000 gives -800.
        // The subtraction is done in 64 bits, since unsigned arithmetic would wrap.
        row.pararm = QString::number(qint64(balance) - ledger);
        row.station = m_store.config().station;
        row.account = resolver;
        row.optStamp = stamp;
        query.prepare(QStringLiteral(
            R"(insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",)"
            R"("usePaswd","paswd","optType","pararm","optTime","station","account","optStamp","entryKey") )"
            R"(values(?,?,?,?,?,?,?,?,?,'',?,?,'',?,?,?,?))"));
        for (const QVariant &value :
             QVariantList{row.phyId, row.cardId, row.userName, int(row.CardType), qint64(row.money),
                          row.CreateTime, row.phone, row.idNum, int(row.usePaswd), int(row.optType),
                          row.pararm, row.station, row.account, row.optStamp, key})
            query.addBindValue(value);
        if (!query.exec())
            return failed(query.lastError().text());
        // The accept's own row is now the newest in the ledger, so the decision refers to it and
        // not to the row read before. Later checks take the accepted balance as the ledger, and as
        // a credit the row also starts a new floor.
        ledgerId = query.lastInsertId().toLongLong();
        recordId = ledgerId;
        query.finish();
    }
    // The horizons are read inside the insert. If the history's newest flag is 12 and its newest
    // sighting 340, later checks look at flags from 13 and sightings from 341 on. A history
    // without any gets 0, which settles nothing.
    query.prepare(QStringLiteral(
        R"(insert into "CardDecision"("decisionKey","phyId","issueId","kind","balance","flagHorizon",)"
        R"("sightingHorizon","ledgerId","recordId","note","resolver","stamp") values(?,?,?,?,?,)"
        R"((select coalesce(max("id"), 0) from "CardFlag" where "issueId" = ?),)"
        R"((select coalesce(max("id"), 0) from "CardSighting" where "issueId" = ?),?,?,?,?,?))"));
    for (const QVariant &value : QVariantList{key, row.phyId, issueId, kindText, qint64(balance), issueId,
                                              issueId, ledgerId, recordId, note, resolver, stamp})
        query.addBindValue(value);
    if (!query.exec())
        return failed(query.lastError().text());
    if (!transaction.commit())
        return failed(transaction.error().text());
    return true;
}

// ---- Schema ---------------------------------------------------------------------------------------

namespace CardCheckSchema {

Migration migration()
{
    // CardSighting comes before CardFlag, whose foreign key refers to it; PostgreSQL refuses a
    // reference to a table that does not exist yet.
    QStringList sqlite = {QString::fromLatin1(kSightingSqlite), QString::fromLatin1(kFlagSqlite),
                          QString::fromLatin1(kDecisionSqlite)};
    QStringList postgres = {QString::fromLatin1(kSightingPostgres), QString::fromLatin1(kFlagPostgres),
                            QString::fromLatin1(kDecisionPostgres)};
    for (const QString &table :
         {QStringLiteral("CardSighting"), QStringLiteral("CardFlag"), QStringLiteral("CardDecision")}) {
        // The triggers are added after the table statements, since a trigger can only be created
        // on an existing table.
        sqlite << sqliteKeepsRows(table);
        postgres << pgKeepsRows(table);
    }
    // The index statements use syntax that both databases accept, so one list serves both.
    sqlite << kIndexes;
    postgres << kIndexes;
    return {9, sqlite, postgres, createFunctions};
}

// PostgreSQL identifies a function by its name and argument types, so these lists must follow the
// parameters in kFunctions exactly. A parameter changed there and not here would name a function
// that does not exist.
QStringList counterFunctions()
{
    return {
        QStringLiteral(R"("cardSighted"(text, text, text, smallint, bigint, smallint, text, bigint, text, )"
                       R"(text, bigint, bigint, bigint))"),
        QStringLiteral(R"("cardFlagged"(text, bigint, smallint, bigint))")};
}

// Kept apart from the counters' functions, in line with decide(), which calls this one over the
// supervisor's connection.
QStringList supervisorFunctions()
{
    return {QStringLiteral(R"("cardDecide"(text, bigint, text, bigint, text, text, bigint, text))")};
}

// Reading is enough for the counters' queries here. Their inserts go through functions that run
// with the owner's rights, so no insert right on the tables is needed.
const QList<RecordSchema::TableGrant> &counterGrants()
{
    static const QList<RecordSchema::TableGrant> grants = {
        {"CardSighting", "select"}, {"CardFlag", "select"}, {"CardDecision", "select"}};
    return grants;
}

} // namespace CardCheckSchema
