/*
 * Holds the PostgreSQL side of the store as SQL templates and decides who may use it. create()
 * expands the templates and installs columns, trigger functions, ledger functions and the audit
 * view; grant() then hands the functions to the roles. The functions carry an entry along one
 * path: it opens in PendingWrite, closes into Record or EntryTrace, or turns unresolved and waits
 * until the supervisor settles it in Resolution. Most of them answer with an outcome word and
 * raise only on input that breaks a rule. Both entry points need the caller's transaction around
 * them.
 */
#include "storefunctions.h"

#include "cardcheck.h"
#include "cardimage.h"
#include "operationrecord.h"
#include "recordschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <optional>

namespace StoreFunctions {

namespace {

// The same two-key lock space as the station's own card-number lock, and the entry keys' space.
constexpr int kCardNumberLockSpace = 0x43617264; // "Card"
// The first of the two lock keys; the second is the hash of the entry key. With a space of its
// own, an entry key never waits for a card number that happens to have the same hash. Two entry
// keys sharing a hash merely wait for each other.
constexpr int kEntryKeyLockSpace = 0x4b657973;   // "Keys"

// Every function runs as the owner with this path: pg_catalog first, so no object a counter made can
// stand in for a built-in, and pg_temp last, where it cannot shadow a table.
const char kDefiner[] = R"(language plpgsql security definer set search_path = pg_catalog, @S@, pg_temp)";
// The helpers run inside those functions; called on their own, they have only the caller's rights.
const char kPinned[] = R"(language plpgsql set search_path = pg_catalog, @S@, pg_temp)";

// Every statement can be repeated on a store that already has the columns. entryClose and
// receiptWriteBack do not name "serverTime" when they insert a trace: they rely on the default set
// here. "recovered" on PendingWrite stays null for an ordinary entry and is 1 for one reopened
// from a receipt, which is what the audit view looks for. In "Counter" the primary key and the
// unique station together allow one role per station and one station per role.
const char kColumns[] = R"(
alter table @S@."Record" add column if not exists "dbRole" text;
alter table @S@."Resolution" add column if not exists "dbRole" text,
    add column if not exists "resolvedStation" text;
alter table @S@."EntryTrace" add column if not exists "dbRole" text,
    add column if not exists "serverTime" timestamptz;
-- After the column: the traces already there keep it empty rather than this moment.
alter table @S@."EntryTrace" alter column "serverTime" set default pg_catalog.now();
alter table @S@."PendingWrite" add column if not exists "dbRole" text,
    add column if not exists "recovered" smallint;
create table if not exists @S@."Counter" ("role" text primary key, "station" text not null unique,
    "added" timestamptz not null default pg_catalog.now())
)";

// The ledger's triggers again, every name qualified and the path pinned: the owner's own statements
// (the optStamp fill) fire them, so a function planted in a schema on its path would run as the owner.
const char kTriggers[] = R"(
create or replace function @S@."historyStampFillOnly"() returns trigger
    language plpgsql set search_path = pg_catalog, pg_temp as $$
begin
    if old."optStamp" is null and new."optStamp" is not null
       and pg_catalog.to_jsonb(new) - 'optStamp' = pg_catalog.to_jsonb(old) - 'optStamp' then
        return null;
    end if;
    raise exception '% rows are never changed, but for an empty optStamp', tg_table_name
        using errcode = 'insufficient_privilege';
end $$;
create or replace function @S@."historyKeepsRows"() returns trigger
    language plpgsql set search_path = pg_catalog, pg_temp as $$
begin
    raise exception '% rows are never removed (%)', tg_table_name, tg_op using errcode = 'insufficient_privilege';
end $$;
create or replace function @S@."pendingWriteStates"() returns trigger
    language plpgsql set search_path = pg_catalog, pg_temp as $$
begin
    if tg_op = 'INSERT' then
        if new."state" = 'open' then
            return new;
        end if;
    elsif old."state" = 'open' and new."state" = 'unresolved'
          and pg_catalog.to_jsonb(new) - 'state' - 'reason' = pg_catalog.to_jsonb(old) - 'state' - 'reason' then
        return new;
    elsif old."optStamp" is null and new."optStamp" is not null
          and pg_catalog.to_jsonb(new) - 'optStamp' = pg_catalog.to_jsonb(old) - 'optStamp' then
        return new;
    end if;
    raise exception 'PendingWrite: an entry opens as open and may only turn unresolved'
        using errcode = 'insufficient_privilege';
end $$
)";

// A counter mapped to a station writes only under that station's name.
const char kHelpers[] = R"(
create or replace function @S@."counterStation"(p_station text) returns text
    @PINNED@ as $$
declare
    v_station text;
begin
    select c."station" into v_station from @S@."Counter" c where c."role" = session_user;
    if found and v_station is distinct from p_station then
        raise exception 'role % writes for counter %, not for %', session_user, v_station, p_station
            using errcode = 'insufficient_privilege';
    end if;
    return p_station;
end $$;
create or replace function @S@."numberHeld"(p_number text, p_serial text) returns boolean
    @PINNED@ stable as $$
begin
    return exists (select 1 from @S@."Record" r where @RKEY@ = p_number and r."cardId" <> ''
                   and pg_catalog.upper(r."phyId") <> p_serial and r."CardType" in @NUMBERED@
                   and r."optType" <> @CANCEL@
                   and not exists (select 1 from @S@."Record" later
                                   where later."phyId" = r."phyId" and later."id" > r."id"));
end $$;
create or replace function @S@."recordFromCopy"(p_key text, p_copy jsonb) returns bigint
    @PINNED@ as $$
declare
    v_id bigint;
begin
    insert into @S@."Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",
        "usePaswd","paswd","optType","pararm","optTime","station","account","optStamp","entryKey","recovered",
        "serverTime","dbRole")
    values (pg_catalog.upper(p_copy->>'phyId'), p_copy->>'cardId', p_copy->>'userName',
        (p_copy->>'CardType')::smallint, (p_copy->>'money')::bigint, p_copy->>'CreateTime', p_copy->>'phone',
        p_copy->>'idNum', (p_copy->>'usePaswd')::smallint, '', (p_copy->>'optType')::smallint,
        p_copy->>'pararm', p_copy->>'optTime', p_copy->>'station', p_copy->>'account',
        (p_copy->>'optStamp')::bigint, p_key, 1, pg_catalog.now(), session_user)
    returning "id" into v_id;
    return v_id;
end $$;
create or replace function @S@."traceFits"(p_kind text, p_optType smallint, p_phyId text, p_voided bigint)
    returns boolean @PINNED@ stable as $$
begin
    return case p_kind
        when 'dropped' then true
        when 'password' then p_optType = @PASSWORD@
        when 'reset' then p_optType = @ISSUE@
        when 'restored' then exists (select 1 from @S@."Resolution" v where v."entryId" = p_voided
                                     and v."kind" = 'voided' and v."phyId" = p_phyId)
        else false end;
end $$
)";

// Opens an entry, or says why not: "open-entry" or "unresolved-entry" when the card has one
// pending, "number-taken" when another card holds the number. Only "opened" comes with an id. The
// number's lock is taken before the checks, so that they see what a competing counter committed.
// For the comparison a number loses outer blanks, case and leading zeros: " 00A12 " becomes "a12".
// A number of zeros only becomes an empty text, which still counts as a number, since only null
// skips the check. The insert's "on conflict" catches an entry for the same card that arrived
// after the first look.
const char kOpen[] = R"(
create or replace function @S@."entryOpen"(p_key text, p_phyId text, p_cardId text, p_userName text,
    p_CardType smallint, p_money bigint, p_CreateTime text, p_phone text, p_idNum text, p_usePaswd smallint,
    p_optType smallint, p_pararm text, p_optTime text, p_started text, p_before bytea, p_after bytea,
    p_station text, p_account text, p_optStamp bigint)
    returns table("outcome" text, "entryId" bigint) @DEFINER@ as $$
declare
    v_serial text := pg_catalog.upper(p_phyId);
    v_number text;
    v_state text;
    v_id bigint;
begin
    if p_key is null or p_key !~ '^[0-9a-f]{32}$' then
        raise exception 'an entry key is 32 hexadecimal digits' using errcode = 'invalid_parameter_value';
    end if;
    if v_serial is null or v_serial = '' or pg_catalog.octet_length(p_before) <> @DIGEST@
       or pg_catalog.octet_length(p_after) <> @DIGEST@ then
        raise exception 'journal entry incomplete' using errcode = 'invalid_parameter_value';
    end if;
    perform @S@."counterStation"(p_station);
    if p_optType = @ISSUE@ and p_CardType in @NUMBERED@ and pg_catalog.btrim(coalesce(p_cardId, '')) <> '' then
        v_number := pg_catalog.ltrim(pg_catalog.lower(pg_catalog.btrim(p_cardId) collate "C"), '0');
        -- Two counters issuing one number at once: the second waits here, then sees the first's entry.
        perform pg_catalog.pg_advisory_xact_lock(@NUMBERSPACE@, pg_catalog.hashtext(v_number));
    end if;
    select w."state" into v_state from @S@."PendingWrite" w where w."phyId" = v_serial
        order by case when w."state" = 'open' then 0 else 1 end limit 1;
    if found then
        return query select case when v_state = 'open' then 'open-entry' else 'unresolved-entry' end, null::bigint;
        return;
    end if;
    if v_number is not null and (@S@."numberHeld"(v_number, v_serial)
        or exists (select 1 from @S@."PendingWrite" p where @PKEY@ = v_number and p."cardId" <> ''
                   and p."phyId" <> v_serial and p."optType" = @ISSUE@ and p."CardType" in @NUMBERED@)) then
        return query select 'number-taken'::text, null::bigint;
        return;
    end if;
    insert into @S@."PendingWrite"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",
        "usePaswd","optType","pararm","optTime","started","state","reason","before","after","station",
        "account","optStamp","entryKey","dbRole")
    values (v_serial, p_cardId, p_userName, p_CardType, p_money, p_CreateTime, p_phone, p_idNum, p_usePaswd,
        p_optType, p_pararm, p_optTime, p_started, 'open', '', p_before, p_after, p_station, p_account,
        p_optStamp, p_key, session_user)
    on conflict do nothing
    returning "id" into v_id;
    -- Another counter's entry for this card came first.
    if v_id is null then
        return query select 'open-entry'::text, null::bigint;
        return;
    end if;
    return query select 'opened'::text, v_id;
end $$
)";

// p_kind: 'record' for a close that records the entry's own row, else the trace's kind. p_copy is the
// caller's copy of the entry, used only when the entry is gone without the close it asks for: then
// it is written marked recovered, for root.
const char kClose[] = R"(
create or replace function @S@."entryClose"(p_key text, p_id bigint, p_kind text, p_note text, p_voided bigint,
    p_copy jsonb)
    returns table("outcome" text, "entryId" bigint) @DEFINER@ as $$
declare
    e @S@."PendingWrite"%rowtype;
    v_keyed boolean := coalesce(p_key, '') <> '';
begin
    if p_kind not in ('record', 'dropped', 'password', 'reset', 'restored') then
        raise exception 'no close of kind %', p_kind using errcode = 'invalid_parameter_value';
    end if;
    -- Deleted first: of two counters closing one entry at once, the second waits on the row, then
    -- finds it gone.
    if v_keyed then
        delete from @S@."PendingWrite" w where w."entryKey" = p_key and w."state" = 'open' returning w.* into e;
    else
        -- A caller that does not know the key, such as one of an entry from before keys.
        delete from @S@."PendingWrite" w where w."id" = p_id and w."state" = 'open' returning w.* into e;
    end if;
    if found then
        if p_kind = 'record' and e."optType" = @PASSWORD@
           or p_kind <> 'record' and not @S@."traceFits"(p_kind, e."optType", e."phyId", p_voided) then
            raise exception 'a close of kind % does not fit operation %', p_kind, e."optType"
                using errcode = 'insufficient_privilege';
        end if;
        if p_kind = 'record' then
            insert into @S@."Record"("phyId","cardId","userName","CardType","money","CreateTime","phone",
                "idNum","usePaswd","paswd","optType","pararm","optTime","station","account","optStamp",
                "entryKey","serverTime","dbRole")
            values (e."phyId", e."cardId", e."userName", e."CardType", e."money", e."CreateTime", e."phone",
                e."idNum", e."usePaswd", '', e."optType", e."pararm", e."optTime", e."station", e."account",
                e."optStamp", e."entryKey", pg_catalog.now(), session_user);
        elsif e."entryKey" is not null then
            insert into @S@."EntryTrace"("entryKey","entryId","kind","phyId","optType","station","account",
                "note","voidedEntryId","stamp","recovered","dbRole")
            values (e."entryKey", e."id", p_kind, e."phyId", e."optType", e."station", e."account", p_note,
                p_voided, pg_catalog.floor(pg_catalog.date_part('epoch', pg_catalog.now()))::bigint, 0,
                session_user);
        end if;
        return query select 'closed'::text, e."id";
        return;
    end if;
    if not v_keyed then
        if exists (select 1 from @S@."PendingWrite" w where w."id" = p_id) then
            return query select 'unresolved'::text, p_id;
        else
            return query select 'already'::text, p_id;
        end if;
        return;
    end if;
    perform pg_catalog.pg_advisory_xact_lock(@KEYSPACE@, pg_catalog.hashtext(p_key));
    if exists (select 1 from @S@."PendingWrite" w where w."entryKey" = p_key) then
        return query select 'unresolved'::text, p_id;
        return;
    end if;
    if exists (select 1 from @S@."Resolution" v where v."entryKey" = p_key and v."kind" = 'voided') then
        return query select 'voided'::text, p_id;
        return;
    end if;
    if p_kind = 'record' then
        if exists (select 1 from @S@."Record" r where r."entryKey" = p_key)
           or exists (select 1 from @S@."Resolution" v where v."entryKey" = p_key) then
            return query select 'already'::text, p_id;
            return;
        end if;
        if p_copy is null then
            return query select 'conflict'::text, p_id;
            return;
        end if;
        perform @S@."recordFromCopy"(p_key, p_copy);
        return query select 'recovered'::text, p_id;
        return;
    end if;
    if exists (select 1 from @S@."EntryTrace" t where t."entryKey" = p_key and t."kind" = p_kind) then
        return query select 'already'::text, p_id;
        return;
    end if;
    -- A trace of another kind holds the key, or no copy to write: nothing of ours can stand beside it.
    if exists (select 1 from @S@."EntryTrace" t where t."entryKey" = p_key) or p_copy is null then
        return query select 'conflict'::text, p_id;
        return;
    end if;
    if not @S@."traceFits"(p_kind, (p_copy->>'optType')::smallint, pg_catalog.upper(p_copy->>'phyId'), p_voided) then
        raise exception 'a close of kind % does not fit operation %', p_kind, p_copy->>'optType'
            using errcode = 'insufficient_privilege';
    end if;
    insert into @S@."EntryTrace"("entryKey","entryId","kind","phyId","optType","station","account","note",
        "voidedEntryId","stamp","recovered","dbRole")
    values (p_key, p_id, p_kind, pg_catalog.upper(p_copy->>'phyId'), (p_copy->>'optType')::smallint,
        p_copy->>'station', p_copy->>'account', p_note, p_voided,
        pg_catalog.floor(pg_catalog.date_part('epoch', pg_catalog.now()))::bigint, 1, session_user);
    return query select 'recovered'::text, p_id;
end $$;
create or replace function @S@."entryUnresolve"(p_id bigint, p_reason text) returns boolean @DEFINER@ as $$
begin
    update @S@."PendingWrite" set "state" = 'unresolved', "reason" = p_reason
        where "id" = p_id and "state" = 'open';
    return found;
end $$
)";

// A counter's receipt of what the store once committed for it: whatever the store lost comes back
// marked recovered. Only open entries are closed by it (an unresolved one is root's), and a
// resolution is never taken from a counter.
const char kWriteBack[] = R"(
create or replace function @S@."receiptWriteBack"(p_key text, p_record jsonb, p_trace jsonb, p_opened jsonb,
    p_before bytea, p_after bytea)
    returns table("record" boolean, "trace" boolean, "closed" boolean, "reopened" boolean) @DEFINER@ as $$
declare
    v_pending bigint;
    v_state text;
    v_record boolean := false;
    v_trace boolean := false;
    v_closed boolean := false;
    v_reopened boolean := false;
begin
    if p_key is null or p_key !~ '^[0-9a-f]{32}$' then
        raise exception 'an entry key is 32 hexadecimal digits' using errcode = 'invalid_parameter_value';
    end if;
    -- Two counters writing back one entry, one its open and the other its close: the second sees the first.
    perform pg_catalog.pg_advisory_xact_lock(@KEYSPACE@, pg_catalog.hashtext(p_key));
    select w."id", w."state" into v_pending, v_state from @S@."PendingWrite" w where w."entryKey" = p_key for update;
    if p_record is not null or p_trace is not null then
        if p_record is not null and not exists (select 1 from @S@."Record" r where r."entryKey" = p_key) then
            perform @S@."recordFromCopy"(p_key, p_record);
            v_record := true;
        end if;
        if p_trace is not null and not exists (select 1 from @S@."EntryTrace" t where t."entryKey" = p_key) then
            if not @S@."traceFits"(p_trace->>'kind', (p_trace->>'optType')::smallint,
                                   pg_catalog.upper(p_trace->>'phyId'), (p_trace->>'voidedEntryId')::bigint) then
                raise exception 'a trace of kind % does not fit operation %', p_trace->>'kind', p_trace->>'optType'
                    using errcode = 'insufficient_privilege';
            end if;
            insert into @S@."EntryTrace"("entryKey","entryId","kind","phyId","optType","station","account",
                "note","voidedEntryId","stamp","recovered","dbRole")
            values (p_key, (p_trace->>'entryId')::bigint, p_trace->>'kind', pg_catalog.upper(p_trace->>'phyId'),
                (p_trace->>'optType')::smallint, p_trace->>'station', p_trace->>'account', p_trace->>'note',
                (p_trace->>'voidedEntryId')::bigint, (p_trace->>'stamp')::bigint, 1, session_user);
            v_trace := true;
        end if;
        if v_pending is not null and v_state = 'open' then
            delete from @S@."PendingWrite" where "id" = v_pending;
            v_closed := true;
        end if;
    elsif p_opened is not null and v_pending is null
          and not exists (select 1 from @S@."Record" r where r."entryKey" = p_key)
          and not exists (select 1 from @S@."Resolution" v where v."entryKey" = p_key)
          and not exists (select 1 from @S@."EntryTrace" t where t."entryKey" = p_key) then
        if pg_catalog.octet_length(p_before) <> @DIGEST@ or pg_catalog.octet_length(p_after) <> @DIGEST@ then
            raise exception 'journal entry incomplete' using errcode = 'invalid_parameter_value';
        end if;
        insert into @S@."PendingWrite"("phyId","cardId","userName","CardType","money","CreateTime","phone",
            "idNum","usePaswd","optType","pararm","optTime","started","state","reason","before","after",
            "station","account","optStamp","entryKey","dbRole","recovered")
        values (pg_catalog.upper(p_opened->>'phyId'), p_opened->>'cardId', p_opened->>'userName',
            (p_opened->>'CardType')::smallint, (p_opened->>'money')::bigint, p_opened->>'CreateTime',
            p_opened->>'phone', p_opened->>'idNum', (p_opened->>'usePaswd')::smallint,
            (p_opened->>'optType')::smallint, p_opened->>'pararm', p_opened->>'optTime', p_opened->>'started',
            'open', '', p_before, p_after, p_opened->>'station', p_opened->>'account',
            (p_opened->>'optStamp')::bigint, p_key, session_user, 1)
        on conflict do nothing;
        v_reopened := found;
    end if;
    return query select v_record, v_trace, v_closed, v_reopened;
end $$
)";

// Root's: an unresolved entry settled after its card was checked.
const char kResolve[] = R"(
create or replace function @S@."entryResolve"(p_id bigint, p_kind text, p_note text, p_resolver text,
    p_stamp bigint, p_station text)
    returns text @DEFINER@ as $$
declare
    e @S@."PendingWrite"%rowtype;
    v_number text;
    v_record bigint;
begin
    if p_kind not in ('recorded', 'voided') then
        raise exception 'no resolution of kind %', p_kind using errcode = 'invalid_parameter_value';
    end if;
    -- A second administrator resolving the same entry waits here, then finds it gone.
    select * into e from @S@."PendingWrite" w where w."id" = p_id and w."state" = 'unresolved' for update;
    if not found then
        return 'not-unresolved';
    end if;
    if p_kind = 'recorded' and e."optType" = @ISSUE@ and e."CardType" in @NUMBERED@
       and pg_catalog.btrim(coalesce(e."cardId", '')) <> '' then
        v_number := pg_catalog.ltrim(pg_catalog.lower(pg_catalog.btrim(e."cardId") collate "C"), '0');
        perform pg_catalog.pg_advisory_xact_lock(@NUMBERSPACE@, pg_catalog.hashtext(v_number));
        if @S@."numberHeld"(v_number, pg_catalog.upper(e."phyId")) then
            return 'number-taken';
        end if;
    end if;
    if p_kind = 'recorded' and e."optType" <> @PASSWORD@ then
        insert into @S@."Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",
            "usePaswd","paswd","optType","pararm","optTime","station","account","optStamp","entryKey",
            "serverTime","dbRole")
        values (e."phyId", e."cardId", e."userName", e."CardType", e."money", e."CreateTime", e."phone",
            e."idNum", e."usePaswd", '', e."optType", e."pararm", e."optTime", e."station", e."account",
            e."optStamp", e."entryKey", pg_catalog.now(), session_user)
        returning "id" into v_record;
    end if;
    insert into @S@."Resolution"("entryId","kind","note","resolver","resolvedStamp","recordId","phyId","cardId",
        "userName","CardType","money","optType","pararm","optTime","started","reason","station","account",
        "optStamp","entryKey","before","after","serverTime","dbRole","resolvedStation")
    values (e."id", p_kind, p_note, p_resolver, p_stamp, v_record, e."phyId", e."cardId", e."userName",
        e."CardType", e."money", e."optType", e."pararm", e."optTime", e."started", e."reason", e."station",
        e."account", e."optStamp", e."entryKey", e."before", e."after", pg_catalog.now(), session_user,
        p_station);
    delete from @S@."PendingWrite" where "id" = p_id and "state" = 'unresolved';
    return 'resolved';
end $$
)";

// Root's audit: every exception to the ordinary run of an entry, with who made it, where and when
// ("at": seconds since the epoch). SQLite has no roles, so its "dbRole" is empty.
const char kAudit[] = R"(
create or replace view @S@."Audit" as
    select 'record'::text as "item", r."entryKey", r."phyId", r."optType", r."station", r."account",
        r."dbRole", pg_catalog.floor(pg_catalog.date_part('epoch', r."serverTime"))::bigint as "at", 'recovered'::text as "kind", r."pararm" as "note"
    from @S@."Record" r where r."recovered" = 1
    union all
    select 'trace', t."entryKey", t."phyId", t."optType", t."station", t."account", t."dbRole",
        coalesce(pg_catalog.floor(pg_catalog.date_part('epoch', t."serverTime"))::bigint, t."stamp"),
        t."kind" || case when t."recovered" = 1 then ', recovered' else '' end, t."note"
    from @S@."EntryTrace" t where t."kind" <> 'password' or t."recovered" = 1
    union all
    select 'resolution', v."entryKey", v."phyId", v."optType", coalesce(v."resolvedStation", v."station"),
        v."resolver", v."dbRole", coalesce(pg_catalog.floor(pg_catalog.date_part('epoch', v."serverTime"))::bigint, v."resolvedStamp"),
        v."kind" || case when v."recovered" = 1 then ', recovered' else '' end, v."note"
    from @S@."Resolution" v
    union all
    select 'entry', p."entryKey", p."phyId", p."optType", p."station", p."account", p."dbRole", null::bigint,
        'reopened', p."reason"
    from @S@."PendingWrite" p where p."recovered" = 1
)";

// Names of roles and schemas cannot be bound as values, so they go into the statement's text as
// quoted identifiers. The quotes also keep capitals, which PostgreSQL would otherwise fold to
// lower case.
QString quoted(const QString &name)
{
    // Works on a copy, since replace() changes its string in place. An inner quote is doubled:
    // my"role becomes "my""role".
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

// The order matters: the texts for @DEFINER@ and @PINNED@ contain @S@ themselves, so they must be
// in place before @S@ is replaced. With schema public, a function's path ends up as pg_catalog,
// "public", pg_temp. Card types and operations are written in as plain numbers taken from the C++
// enums. The database keeps those numbers as they were when create() ran, so a changed enum value
// reaches the functions only when they are created again.
QString expand(const char *text, const QString &schema)
{
    // Its key expressions are compared with v_number in entryOpen and entryResolve, so they must
    // normalise a card number just as those functions do: trimmed, lower case, no leading zeros.
    // If the two differed, a number already in use would go unnoticed.
    const SqlDialect dialect(true);
    return QString::fromLatin1(text)
        .replace(QStringLiteral("@DEFINER@"), QString::fromLatin1(kDefiner))
        .replace(QStringLiteral("@PINNED@"), QString::fromLatin1(kPinned))
        .replace(QStringLiteral("@S@"), quoted(schema))
        .replace(QStringLiteral("@RKEY@"), dialect.cardNumberKey(QStringLiteral("r.\"cardId\"")))
        .replace(QStringLiteral("@PKEY@"), dialect.cardNumberKey(QStringLiteral("p.\"cardId\"")))
        .replace(QStringLiteral("@NUMBERED@"),
                 QStringLiteral("(%1, %2)").arg(int(WalletCard)).arg(int(AuthCard)))
        .replace(QStringLiteral("@ISSUE@"), QString::number(int(Issue)))
        .replace(QStringLiteral("@CANCEL@"), QString::number(int(Cancel)))
        .replace(QStringLiteral("@PASSWORD@"), QString::number(int(ChangePassword)))
        .replace(QStringLiteral("@DIGEST@"), QString::number(56))
        .replace(QStringLiteral("@NUMBERSPACE@"), QString::number(kCardNumberLockSpace))
        .replace(QStringLiteral("@KEYSPACE@"), QString::number(kEntryKeyLockSpace));
}

// Writes *error only on failure, so error must point to a string, and a success leaves its former
// text in place.
bool exec(QSqlQuery &query, const QString &sql, QString *error)
{
    if (query.exec(sql))
        return true;
    *error = QStringLiteral("%1: %2").arg(sql.simplified().left(120), query.lastError().text());
    // The message above starts with the statement, its white space collapsed and cut to 120
    // characters, so a failed grant can be told from the others without printing a whole function
    // body.
    return false;
}

// Three answers: true, false, or empty when the question could not be asked, with *error set. Test
// for the empty one first; reading it as "no" would make grant() try to create a role that may
// exist.
std::optional<bool> yes(QSqlQuery &query, const QString &sql, const QStringList &values, QString *error)
{
    query.prepare(sql);
    for (const QString &value : values)
        query.addBindValue(value);
    // No row counts as a failure too, so the SQL has to yield one in every case, as "select exists
    // (...)" and the privilege functions do.
    if (!query.exec() || !query.next()) {
        *error = QStringLiteral("%1: %2").arg(sql.simplified().left(120), query.lastError().text());
        return std::nullopt;
    }
    // Read before finish(), which discards the result.
    const bool answer = query.value(0).toBool();
    // Frees the query, so that the caller can go on using the same object for its next statement.
    query.finish();
    return answer;
}

} // namespace

// Begins and commits nothing itself. The caller must wrap it in one transaction: otherwise a
// failure halfway would leave some functions new and others old, and the new ones would be open to
// PUBLIC until the revoke at the end. It can run again on a store that already has everything,
// because the texts use "create or replace" and "if not exists".
bool create(QSqlDatabase db, QString *error)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select current_schema()")) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    // The first existing schema on the connection's path is taken as the store's. Its name is then
    // written into every function, so the path of a later caller no longer matters to them.
    const QString schema = query.value(0).toString();
    query.finish();
    // Each text holds several statements; PostgreSQL's simple protocol takes them in one exec.
    for (const char *text : {kColumns, kTriggers, kHelpers, kOpen, kClose, kWriteBack, kResolve, kAudit}) {
        // kColumns has to come first: the view is checked when it is created and names those new
        // columns. Function bodies are checked less strictly; a wrong column inside one shows only
        // when it runs, so a change there needs a call to prove it. kTriggers replaces the trigger
        // functions and makes no trigger. PostgreSQL lets a replaced view gain columns only at its
        // end, so the audit's existing columns must keep their names, types and order.
        if (!query.exec(expand(text, schema))) {
            *error = query.lastError().text();
            return false;
        }
    }
    // Functions are born executable by PUBLIC: not one moment beyond this transaction.
    return exec(query,
                QStringLiteral("revoke all on all functions in schema %1 from public").arg(quoted(schema)),
                error);
}

// Brings the rights to the same state whatever they were before: it makes missing roles, revokes
// everything, then grants what is listed. Between the revoke and the grants the counters have no
// rights, so the caller needs a transaction around the call, as StoreConnection::grantCounter()
// has. Only real changes and warnings go into changes, so a repeated run on a settled store adds
// no line about roles or revoked rights.
bool grant(QSqlDatabase db, const Roles &roles, QStringList *changes, QString *error)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select current_schema(), current_database()")) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    // The quoted form goes into statements; the raw one below is bound as a value to
    // has_schema_privilege() and shown in messages.
    const QString schema = quoted(query.value(0).toString());
    const QString rawSchema = query.value(0).toString();
    const QString database = quoted(query.value(1).toString());
    query.finish();

    // The two roles the grants below cannot do without. roles.counter is not made here: when it is
    // set, it must exist already, or the grants that name it fail.
    for (const QString &role : {roles.group, roles.supervisor}) {
        const std::optional<bool> exists =
            yes(query, QStringLiteral("select exists (select 1 from pg_catalog.pg_roles where rolname = ?)"),
                {role}, error);
        if (!exists)
            return false;
        if (*exists)
            continue;
        // nologin, because the group only carries rights that login roles inherit. It applies to
        // the supervisor as well: a role fresh from here has to be given login before
        // openSupervisor() can connect as it.
        if (!query.exec(QStringLiteral("create role %1 nologin").arg(quoted(role)))) {
            *error =
                QStringLiteral("role %1 does not exist and cannot be made by this role (%2): a superuser "
                               "makes it with  create role %3 nologin")
                    .arg(role, query.lastError().text(), quoted(role));
            // No use in going on: after an error PostgreSQL refuses every further statement of the
            // transaction until it is rolled back.
            return false;
        }
        changes->append(QStringLiteral("role %1 made (nologin)").arg(role));
    }

    // Asked before the revokes. Afterwards the answer would be no either way, and the report could
    // not tell a right just taken away from one that was never there.
    const std::optional<bool> schemaOpen =
        yes(query, QStringLiteral("select pg_catalog.has_schema_privilege('public', ?, 'CREATE')"),
            {rawSchema}, error);
    const std::optional<bool> databaseOpen = yes(
        query,
        QStringLiteral("select pg_catalog.has_database_privilege('public', current_database(), 'CREATE')"),
        {}, error);
    if (!schemaOpen || !databaseOpen)
        return false;
    // PUBLIC is listed beside the roles because a right held through PUBLIC survives a revoke from
    // the role alone.
    QStringList revokeFrom = {QStringLiteral("public"), quoted(roles.group), quoted(roles.supervisor)};
    // The older shared role loses its direct rights too and keeps only what the group gives it.
    // When it is the group itself it is left out, being listed already.
    if (!roles.counter.isEmpty() && roles.counter != roles.group)
        revokeFrom << quoted(roles.counter);
    const QString everyone = revokeFrom.join(QStringLiteral(", "));
    // Revokes come first, since the other way round they would take back the new grants. "All
    // tables" covers views too, which is how the supervisor gets to read the audit. It also covers
    // only what exists now: a table added by a later migration carries no rights until this runs
    // again, which is why open() calls it after migrate().
    QStringList statements = {
        QStringLiteral("revoke create on schema %1 from public").arg(schema),
        QStringLiteral("revoke create on database %1 from public").arg(database),
        QStringLiteral("revoke all on all tables in schema %1 from %2").arg(schema, everyone),
        QStringLiteral("revoke all on all sequences in schema %1 from %2").arg(schema, everyone),
        QStringLiteral("revoke all on all functions in schema %1 from %2").arg(schema, everyone),
        QStringLiteral("grant usage on schema %1 to %2, %3")
            .arg(schema, quoted(roles.group), quoted(roles.supervisor)),
        QStringLiteral("grant select on all tables in schema %1 to %2").arg(schema, quoted(roles.supervisor)),
    };
    // These are the counters' direct rights on tables, one statement for each. The privilege list
    // and the table name come from the program's own list, so the name is put between quotes as it
    // stands.
    for (const RecordSchema::TableGrant &table : RecordSchema::counterGrants())
        statements << QStringLiteral("grant %1 on %2.\"%3\" to %4")
                          .arg(QLatin1String(table.statements), schema, QLatin1String(table.table),
                               quoted(roles.group));
    // The supervisor gets these as well, so root's connection can open and close entries itself.
    // The helper functions are in neither list: once revoked from PUBLIC they work only inside the
    // functions that run as the owner.
    for (const QString &function : counterFunctions())
        statements << QStringLiteral("grant execute on function %1.%2 to %3, %4")
                          .arg(schema, function, quoted(roles.group), quoted(roles.supervisor));
    // For the supervisor alone: a counter may turn an entry unresolved, but settling it stays with
    // root.
    for (const QString &function : supervisorFunctions())
        statements << QStringLiteral("grant execute on function %1.%2 to %3")
                          .arg(schema, function, quoted(roles.supervisor));
    // Membership passes the group's rights on to the older role. PostgreSQL refuses to make a role
    // a member of itself, hence the comparison.
    if (!roles.counter.isEmpty() && roles.counter != roles.group)
        statements << QStringLiteral("grant %1 to %2").arg(quoted(roles.group), quoted(roles.counter));
    // In order, stopping at the first failure; the caller's rollback then brings back the rights
    // that were already revoked.
    for (const QString &statement : statements) {
        if (!exec(query, statement, error))
            return false;
    }
    // Noted only after all statements have succeeded, from the answers taken before them.
    if (*schemaOpen)
        changes->append(QStringLiteral("CREATE on schema %1 revoked from PUBLIC").arg(rawSchema));
    if (*databaseOpen)
        changes->append(QStringLiteral("CREATE on the database revoked from PUBLIC"));

    // Objects in the store's schema that the owner did not make: planted, or left from before.
    query.prepare(QStringLiteral(
        "select c.relname, pg_catalog.pg_get_userbyid(c.relowner) from pg_catalog.pg_class c "
        "where c.relnamespace = ?::regnamespace and c.relowner <> (select nspowner from "
        "pg_catalog.pg_namespace "
        "where oid = ?::regnamespace) and c.relowner <> (select oid from pg_catalog.pg_roles where rolname = "
        "current_user) "
        "union all select p.proname, pg_catalog.pg_get_userbyid(p.proowner) from pg_catalog.pg_proc p "
        "where p.pronamespace = ?::regnamespace and p.proowner <> (select oid from pg_catalog.pg_roles "
        "where rolname = current_user)"));
    // One value for each of the three placeholders. The cast to regnamespace reads its text as an
    // identifier, so the quoted form is needed here: a bare Store would be looked up as store.
    for (int i = 0; i < 3; ++i)
        query.addBindValue(schema);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    // Such objects are reported, not removed, and do not fail the grant. For tables, views,
    // sequences and indexes the schema's owner is accepted beside the current user; for functions
    // only the current user is.
    while (query.next())
        changes->append(QStringLiteral("warning: %1 in the store's schema belongs to %2, not to the owner")
                            .arg(query.value(0).toString(), query.value(1).toString()));
    return true;
}

// Makes the login role as a member of the group, then ties it to its station. Run it inside a
// transaction, so that a refused mapping takes the new role back too. No password is set here.
// Once the row exists, counterStation() raises an error when this role opens an entry under
// another station's name.
bool addCounter(QSqlDatabase db, const QString &role, const QString &station, const QString &group,
                QString *error)
{
    // An empty station that is not null would pass the column's "not null", so it is turned away
    // here, before a role is made for it.
    if (role.isEmpty() || station.isEmpty()) {
        *error = QStringLiteral("a counter needs a role and a station name");
        return false;
    }
    QSqlQuery query(db);
    // Two roles in one counter's name, or one role for two counters, would undo the map.
    if (!exec(query, QStringLiteral("create role %1 login in role %2").arg(quoted(role), quoted(group)),
              error))
        return false;
    // The table is named without a schema, so the store's schema must be on this connection's
    // path. A station that already has a role fails here on the unique column.
    query.prepare(QStringLiteral(R"(insert into "Counter"("role", "station") values(?, ?))"));
    // The bare name, unlike the quoted one in "create role": counterStation() compares this column
    // with session_user, which carries no quotes.
    query.addBindValue(role);
    query.addBindValue(station);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}

// PostgreSQL tells functions apart by their argument types, so each signature must repeat the
// types of its "create function" text in the same order. If one is changed without the other, the
// grant names a function that does not exist, and grant() fails.
QStringList counterFunctions()
{
    // entryClose finds the entry by key, or by id when the key is empty. A keyed entry no longer
    // open gets one of several answers: "unresolved" while it waits for root, "voided" when root
    // voided it, "already" when this very close stands, "recovered" when it was written from the
    // caller's copy, "conflict" when there is no copy or another trace holds the key.
    // entryUnresolve returns false for an entry that is not open. receiptWriteBack adds only what
    // is absent, so sending one receipt twice changes nothing the second time.
    return QStringList{
        QStringLiteral(R"("entryOpen"(text, text, text, text, smallint, bigint, text, text, text, smallint, )"
                       R"(smallint, text, text, text, bytea, bytea, text, text, bigint))"),
        QStringLiteral(R"("entryClose"(text, bigint, text, text, bigint, jsonb))"),
        QStringLiteral(R"("entryUnresolve"(bigint, text))"),
        QStringLiteral(R"("receiptWriteBack"(text, jsonb, jsonb, jsonb, bytea, bytea))")} +
           CardCheckSchema::counterFunctions();
}

// Kept apart from the counters' list because grant() gives these to the supervisor only. The same
// rule holds: the types must match the definition exactly.
QStringList supervisorFunctions()
{
    // entryResolve takes only unresolved entries. "recorded" writes the Record row, except for a
    // password change, where the resolution alone stands; "voided" writes the resolution only. On
    // "number-taken" it returns before writing anything, so the entry stays unresolved and can
    // still be voided. A later close of kind "restored" depends on that voided resolution:
    // traceFits() looks for one with the same entry id and card.
    return QStringList{QStringLiteral(R"("entryResolve"(bigint, text, text, text, bigint, text))")} +
           CardCheckSchema::supervisorFunctions();
}

// Builds a call with one placeholder per argument: call("entryUnresolve", 2) gives select * from
// "entryUnresolve"(?,?). It wants the bare function name, not a signature from the lists above,
// and puts it between quotes unchanged.
QString call(const QString &function, int count)
{
    QStringList marks;
    // With a count of 0 no mark is added and the parentheses stay empty, which is a valid call.
    // Otherwise the count must equal the function's arguments, since PostgreSQL looks the function
    // up by their number as well.
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    // "select * from" spreads a function's table result into columns, so "outcome" and "entryId"
    // can be read one by one. A function returning a single value gives one row with one column.
    return QStringLiteral(R"(select * from "%1"(%2))").arg(function, marks.join(QLatin1Char(',')));
}

} // namespace StoreFunctions
