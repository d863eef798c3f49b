/*
 * Builds the store's schema as a numbered list of migrations, each with statements for SQLite,
 * statements for PostgreSQL and sometimes a function to run on the connection. Later steps lean on
 * earlier ones: they add columns to existing tables, and on SQLite they drop and remake the
 * triggers that name those columns. The history tables' triggers refuse every update but the
 * filling of an empty optStamp, which is the update fillOptStamps makes. SqlDialect supplies the
 * SQL fragments the two databases write differently. The card-number key exists both as SQL and as
 * the C++ function cardNumberKey, and the two must give the same text for the same number.
 */
#include "recordschema.h"

#include "cardcheck.h"
#include "cardimage.h"
#include "optstamp.h"
#include "storefunctions.h"
#include "writejournal.h"

#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace RecordSchema {

const char kCreateVersionTable[] =
    R"(create table if not exists "SchemaVersion" ("version" integer not null primary key, "applied" text not null))";

namespace {

// 1: the tables as every station before the shared store made them. On SQLite the statements are
// those stations' own, so an existing database.db is left exactly as it is.
Migration stationTables()
{
    // The SQLite list comes first, the PostgreSQL list second. The quoting is not interchangeable:
    // SQLite takes 'phyId' in single quotes as a column name here, while PostgreSQL needs double
    // quotes to keep the capitals. The partial unique index lets a card have one open entry at a
    // time; its unresolved entries fall outside the index, so any number of them may stay beside
    // it.
    return {
        1,
        {
            QStringLiteral(
                "create table if not exists Record ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
                "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
                "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
                "'paswd' TEXT,'optType' char,'pararm' TEXT,'optTime' TEXT)"),
            QStringLiteral(
                "create table if not exists PendingWrite ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
                "UNIQUE,"
                "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
                "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
                "'optType' char,'pararm' TEXT,'optTime' TEXT,'started' TEXT NOT NULL,"
                "'state' TEXT NOT NULL CHECK (state in ('open','unresolved')),'reason' TEXT,"
                "'before' BLOB NOT NULL,'after' BLOB NOT NULL)"),
            QStringLiteral("create unique index if not exists PendingWriteOpenCard on PendingWrite(phyId) "
                           "where state = 'open'"),
        },
        // SQLite does not hold varchar lengths to their word; text keeps every row an old file may carry.
        // Balances reach 4294967295, beyond integer.
        {
            QStringLiteral(R"(create table if not exists "Record" (
            "id" bigint generated always as identity primary key,
            "phyId" text not null, "cardId" text, "userName" text, "CardType" smallint, "money" bigint,
            "CreateTime" text, "phone" text, "idNum" text, "usePaswd" smallint, "paswd" text,
            "optType" smallint, "pararm" text, "optTime" text))"),
            QStringLiteral(R"(create table if not exists "PendingWrite" (
            "id" bigint generated always as identity primary key,
            "phyId" text not null, "cardId" text, "userName" text, "CardType" smallint, "money" bigint,
            "CreateTime" text, "phone" text, "idNum" text, "usePaswd" smallint,
            "optType" smallint, "pararm" text, "optTime" text, "started" text not null,
            "state" text not null check ("state" in ('open', 'unresolved')), "reason" text,
            "before" bytea not null, "after" bytea not null))"),
            QStringLiteral(
                R"(create unique index if not exists "PendingWriteOpenCard" on "PendingWrite"("phyId")
            where "state" = 'open')"),
        }};
}

// 2: who made each operation and when, appended so Record's first 14 columns keep their places.
Migration operationOrigin()
{
    // SQLite adds one column per statement, PostgreSQL takes several in one. None of these
    // statements tolerates a column that is already there, so the step can run once per database.
    // The columns are nullable: rows written earlier hold null in them, and fillOptStamps later
    // derives their optStamp.
    return {
        2,
        {
            QStringLiteral(R"(alter table "Record" add column "station" TEXT)"),
            QStringLiteral(R"(alter table "Record" add column "account" TEXT)"),
            QStringLiteral(R"(alter table "Record" add column "optStamp" INTEGER)"),
            QStringLiteral(R"(alter table "PendingWrite" add column "station" TEXT)"),
            QStringLiteral(R"(alter table "PendingWrite" add column "account" TEXT)"),
            QStringLiteral(R"(alter table "PendingWrite" add column "optStamp" INTEGER)"),
        },
        {
            QStringLiteral(R"(alter table "Record" add column "station" text, add column "account" text,
            add column "optStamp" bigint)"),
            QStringLiteral(R"(alter table "PendingWrite" add column "station" text, add column "account" text,
            add column "optStamp" bigint)"),
        }};
}

// 3: what the card-number rule looks up at every issue, and the map that keeps stationdb copy from
// copying a row twice.
const char kCreateCopyMap[] = R"(create table if not exists "CopyMap" ("station" text not null,
    "source" text not null, "sourceId" bigint not null, "targetId" bigint not null,
    primary key ("station", "source", "sourceId")))";

// The card-number index stores the computed key, not the column, so "00A1" and "a1" both lie under
// "a1". A query can use it only by writing the same expression, which is why the text comes from
// SqlDialect. It is not unique, since one card's number recurs on many history rows. In CopyMap
// the primary key does the work: a second entry for the same station, source and row id is
// refused.
Migration lookupsAndCopyMap()
{
    return {3,
            {
                QStringLiteral(R"(create index if not exists "RecordCard" on "Record"("phyId"))"),
                QStringLiteral(R"(create index if not exists "RecordCardNumber" on "Record"(%1))")
                    .arg(SqlDialect(false).cardNumberKey(QStringLiteral("\"cardId\""))),
                QString::fromLatin1(kCreateCopyMap),
            },
            {
                QStringLiteral(R"(create index if not exists "RecordCard" on "Record"("phyId"))"),
                QStringLiteral(R"(create index if not exists "RecordCardNumber" on "Record"((%1)))")
                    .arg(SqlDialect(true).cardNumberKey(QStringLiteral("\"cardId\""))),
                QString::fromLatin1(kCreateCopyMap),
            }};
}

// 4: the cash desk's day ranges on an index, older rows' instants from their optTime, and who
// resolved an unresolved journal entry how. A resolution keeps the entry's columns, since the entry
// itself leaves PendingWrite.
Migration cashDesk()
{
    // The unique entryId lets a journal entry be resolved once. These statements make only
    // structure; the older rows' instants are filled by fillOptStamps, because reading optTime
    // needs a time zone and is done in C++.
    return {
        4,
        {
            QStringLiteral(R"(create index if not exists "RecordStamp" on "Record"("optStamp"))"),
            QStringLiteral(
                R"(create table if not exists "Resolution" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
                R"("entryId" INTEGER NOT NULL UNIQUE,"kind" TEXT NOT NULL CHECK ("kind" in ('recorded','voided')),)"
                R"("note" TEXT NOT NULL,"resolver" TEXT NOT NULL,"resolvedStamp" INTEGER NOT NULL,"recordId" INTEGER,)"
                R"("phyId" TEXT NOT NULL,"cardId" TEXT,"userName" TEXT,"CardType" INTEGER,"money" INTEGER,)"
                R"("optType" INTEGER,"pararm" TEXT,"optTime" TEXT,"started" TEXT,"reason" TEXT,)"
                R"("station" TEXT,"account" TEXT,"optStamp" INTEGER))"),
        },
        {
            QStringLiteral(R"(create index if not exists "RecordStamp" on "Record"("optStamp"))"),
            QStringLiteral(R"(create table if not exists "Resolution" (
            "id" bigint generated always as identity primary key, "entryId" bigint not null unique,
            "kind" text not null check ("kind" in ('recorded', 'voided')), "note" text not null,
            "resolver" text not null, "resolvedStamp" bigint not null, "recordId" bigint,
            "phyId" text not null, "cardId" text, "userName" text, "CardType" smallint, "money" bigint,
            "optType" smallint, "pararm" text, "optTime" text, "started" text, "reason" text,
            "station" text, "account" text, "optStamp" bigint))"),
        },
    };
}

// Columns a history row keeps as inserted; optStamp may be filled once, and generated ones follow
// their source.
const QStringList kRecordColumns = {
    QStringLiteral("id"),         QStringLiteral("phyId"),    QStringLiteral("cardId"),
    QStringLiteral("userName"),   QStringLiteral("CardType"), QStringLiteral("money"),
    QStringLiteral("CreateTime"), QStringLiteral("phone"),    QStringLiteral("idNum"),
    QStringLiteral("usePaswd"),   QStringLiteral("paswd"),    QStringLiteral("optType"),
    QStringLiteral("pararm"),     QStringLiteral("optTime"),  QStringLiteral("station"),
    QStringLiteral("account")};
// optStamp is left out because sqliteStampFillOnly tests it by name. A column missing from this
// list could be changed unnoticed by the same update that fills optStamp; an update that leaves
// optStamp alone is refused whatever the list holds.
const QStringList kResolutionColumns = {
    QStringLiteral("id"),       QStringLiteral("entryId"),  QStringLiteral("kind"),
    QStringLiteral("note"),     QStringLiteral("resolver"), QStringLiteral("resolvedStamp"),
    QStringLiteral("recordId"), QStringLiteral("phyId"),    QStringLiteral("cardId"),
    QStringLiteral("userName"), QStringLiteral("CardType"), QStringLiteral("money"),
    QStringLiteral("optType"),  QStringLiteral("pararm"),   QStringLiteral("optTime"),
    QStringLiteral("started"),  QStringLiteral("reason"),   QStringLiteral("station"),
    QStringLiteral("account")};
// The columns the entry keys added to the history tables.
const QStringList kRecordKeyColumns = {QStringLiteral("entryKey"), QStringLiteral("recovered")};
// Kept apart from the lists above because ledger() builds its triggers from those before these
// columns exist. entryKeys() joins both parts once it has added the columns.
const QStringList kResolutionKeyColumns = {QStringLiteral("entryKey"), QStringLiteral("before"),
                                           QStringLiteral("after")};
// state, reason and optStamp are absent because they are what an entry may change;
// sqlitePendingWriteStates sets their conditions itself.
const QStringList kEntryColumns = {
    QStringLiteral("id"),         QStringLiteral("phyId"),    QStringLiteral("cardId"),
    QStringLiteral("userName"),   QStringLiteral("CardType"), QStringLiteral("money"),
    QStringLiteral("CreateTime"), QStringLiteral("phone"),    QStringLiteral("idNum"),
    QStringLiteral("usePaswd"),   QStringLiteral("optType"),  QStringLiteral("pararm"),
    QStringLiteral("optTime"),    QStringLiteral("started"),  QStringLiteral("before"),
    QStringLiteral("after"),      QStringLiteral("station"),  QStringLiteral("account")};

// SQLite: every listed column unchanged by the update.
QString unchanged(const QStringList &columns)
{
    // The comparison is "is", not "=", because of nulls. With "=", one null column would make the
    // whole condition null, "when not (null)" would not fire the trigger, and a forbidden change
    // would pass.
    QStringList same;
    for (const QString &column : columns)
        same << QStringLiteral(R"(new."%1" is old."%1")").arg(column);
    return same.join(QStringLiteral(" and "));
}

QString sqliteStampFillOnly(const QStringList &columns)
{
    return QStringLiteral(R"(old."optStamp" is null and new."optStamp" is not null and %1)")
        .arg(unchanged(columns));
}

// The order of the two statements matters: entryKeys() and storeIdentity() take the last one,
// KeepsValues, to remake it over more columns, while KeepsRows names no columns and stays as first
// made. Both arguments of the second statement go into one arg() call, so nothing in the inserted
// condition is taken for a placeholder.
QStringList sqliteAppendOnly(const QString &table, const QStringList &columns)
{
    return {
        QStringLiteral(R"(create trigger if not exists "%1KeepsRows" before delete on "%1" )"
                       R"(begin select raise(abort, '%1 rows are never removed'); end)")
            .arg(table),
        QStringLiteral(
            R"(create trigger if not exists "%1KeepsValues" before update on "%1" when not (%2) )"
            R"(begin select raise(abort, '%1 rows are never changed, but for an empty optStamp'); end)")
            .arg(table, sqliteStampFillOnly(columns)),
    };
}

// PostgreSQL compares whole rows, so columns added later are covered without a new trigger.
const char kPgStampFillOnly[] = R"(create or replace function "historyStampFillOnly"() returns trigger
    language plpgsql as $$
begin
    if old."optStamp" is null and new."optStamp" is not null
       and to_jsonb(new) - 'optStamp' = to_jsonb(old) - 'optStamp' then
        return null;
    end if;
    raise exception '% rows are never changed, but for an empty optStamp', tg_table_name
        using errcode = 'insufficient_privilege';
end $$)";

// Used in statement-level triggers, so it raises even when the statement would touch no row. It
// refuses whatever operation the trigger is declared for: delete and truncate on the history
// tables, updates as well on EntryTrace and StoreIdentity.
const char kPgKeepsRows[] = R"(create or replace function "historyKeepsRows"() returns trigger
    language plpgsql as $$
begin
    raise exception '% rows are never removed (%)', tg_table_name, tg_op using errcode = 'insufficient_privilege';
end $$)";

// A before trigger must return the new row to let it through; a path that returns nothing earlier
// falls to the exception. Turning unresolved may change state and reason, filling the stamp may
// change optStamp, and an update doing both at once is refused, since each comparison leaves out
// only its own columns. Deletes are not covered, because a closed entry leaves the table.
const char kPgEntryStates[] = R"(create or replace function "pendingWriteStates"() returns trigger
    language plpgsql as $$
begin
    if tg_op = 'INSERT' then
        if new."state" = 'open' then
            return new;
        end if;
    elsif old."state" = 'open' and new."state" = 'unresolved'
          and to_jsonb(new) - 'state' - 'reason' = to_jsonb(old) - 'state' - 'reason' then
        return new;
    elsif old."optStamp" is null and new."optStamp" is not null
          and to_jsonb(new) - 'optStamp' = to_jsonb(old) - 'optStamp' then
        return new;
    end if;
    raise exception 'PendingWrite: an entry opens as open and may only turn unresolved'
        using errcode = 'insufficient_privilege';
end $$)";

// An exception raised after the row still undoes the whole statement, so checking late loses
// nothing. Removal is checked per statement because PostgreSQL allows no row-level trigger on
// truncate.
QStringList pgAppendOnly(const QString &table)
{
    // After the row: a stored generated column is computed in NEW only by then.
    return {
        QStringLiteral(R"(create trigger "%1KeepsValues" after update on "%1" for each row )"
                       R"(execute function "historyStampFillOnly"())")
            .arg(table),
        QStringLiteral(R"(create trigger "%1KeepsRows" before delete or truncate on "%1" for each statement )"
                       R"(execute function "historyKeepsRows"())")
            .arg(table),
    };
}

// SQLite names the columns an open entry keeps when it turns unresolved: a migration that adds
// columns to PendingWrite makes this trigger again.
QString sqlitePendingWriteStates(const QStringList &columns)
{
    // There are two permitted updates. The first turns open into unresolved with the listed
    // columns and optStamp unchanged; reason is free there. The second fills optStamp, and for it
    // state and reason join the unchanged columns, so a stamp fill cannot also move an entry to
    // another state.
    return QStringLiteral(
               R"(create trigger if not exists "PendingWriteStates" before update on "PendingWrite" when not )"
               R"(((old."state" = 'open' and new."state" = 'unresolved' and new."optStamp" is old."optStamp" )"
               R"(and %1) or (%2)) )"
               R"(begin select raise(abort, 'PendingWrite: an open entry may only turn unresolved'); end)")
        .arg(unchanged(columns),
             sqliteStampFillOnly(columns + QStringList{QStringLiteral("state"), QStringLiteral("reason")}));
}

// 5: the ledger. History rows are appended and never changed (but for filling an empty optStamp),
// journal entries change only as their states allow, amounts are read once by the database into
// whole hundredths, and PostgreSQL stamps each new history row with its own clock.
Migration ledger()
{
    // The column is virtual because SQLite's alter table cannot add a stored generated column. It
    // is computed from pararm at each read, so rows already present get an amount without being
    // updated.
    QStringList sqlite = {
        QStringLiteral(R"(alter table "Record" add column "amount" INTEGER generated always as (%1) virtual)")
            .arg(wholeAmountSql(false, QStringLiteral("\"pararm\""))),
    };
    sqlite << sqliteAppendOnly(QStringLiteral("Record"), kRecordColumns)
           << sqliteAppendOnly(QStringLiteral("Resolution"), kResolutionColumns)
           << QStringLiteral(
                  R"(create trigger if not exists "PendingWriteOpens" before insert on "PendingWrite" )"
                  R"(when new."state" is not 'open' )"
                  R"(begin select raise(abort, 'PendingWrite: an entry opens as open'); end)")
           << sqlitePendingWriteStates(kEntryColumns);
    // The functions stand before the triggers that name them, since PostgreSQL looks a function up
    // when the trigger is created. The default now() is the start of the transaction, so all rows
    // inserted in one transaction carry the same serverTime.
    QStringList postgres = {
        QStringLiteral(R"(alter table "Record" add column "amount" bigint generated always as (%1) stored)")
            .arg(wholeAmountSql(true, QStringLiteral("\"pararm\""))),
        // Added without a default first, so the rows already there keep it empty.
        QStringLiteral(R"(alter table "Record" add column "serverTime" timestamptz)"),
        QStringLiteral(R"(alter table "Record" alter column "serverTime" set default now())"),
        QStringLiteral(R"(alter table "Resolution" add column "serverTime" timestamptz)"),
        QStringLiteral(R"(alter table "Resolution" alter column "serverTime" set default now())"),
        QString::fromLatin1(kPgStampFillOnly),
        QString::fromLatin1(kPgKeepsRows),
        QString::fromLatin1(kPgEntryStates),
        QStringLiteral(R"(create trigger "PendingWriteStates" before insert or update on "PendingWrite" )"
                       R"(for each row execute function "pendingWriteStates"())"),
    };
    postgres << pgAppendOnly(QStringLiteral("Record")) << pgAppendOnly(QStringLiteral("Resolution"));
    return {5, sqlite, postgres};
}

// 6: every journal entry's random key, and the keyed traces its close leaves: the row it records
// (Record, Resolution), or a trace of its own for a close without a row. A voided entry keeps its
// digests, so a card can be checked against it later. The number proposal reads an index of the
// numbered cards' keys, largest first.
const char kCreateEntryTraceSqlite[] =
    R"(create table if not exists "EntryTrace" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
    R"("entryKey" TEXT NOT NULL UNIQUE,"entryId" INTEGER,)"
    R"("kind" TEXT NOT NULL CHECK ("kind" in ('dropped','password','reset','restored')),)"
    R"("phyId" TEXT NOT NULL,"optType" INTEGER,"station" TEXT,"account" TEXT,"note" TEXT,)"
    R"("voidedEntryId" INTEGER,"stamp" INTEGER NOT NULL,"recovered" INTEGER NOT NULL DEFAULT 0))";
const char kCreateEntryTracePostgres[] = R"(create table if not exists "EntryTrace" (
    "id" bigint generated always as identity primary key, "entryKey" text not null unique,
    "entryId" bigint, "kind" text not null check ("kind" in ('dropped', 'password', 'reset', 'restored')),
    "phyId" text not null, "optType" smallint, "station" text, "account" text, "note" text,
    "voidedEntryId" bigint, "stamp" bigint not null, "recovered" smallint not null default 0))";

// Orders card numbers by value without converting them. With leading zeros gone, a longer hex key
// is the larger number, and keys of equal length compare digit by digit in byte order: "ff" comes
// before "100" by length, and "9f" before "a0" because '9' sorts below 'a'. This holds for
// lower-case hex alone, so the index is limited to the rows numberedCard() accepts, and a query
// must repeat these expressions and that condition to use it.
QString numberOrderIndex(bool postgres)
{
    const SqlDialect dialect(postgres);
    const QString key = dialect.cardNumberKey(QStringLiteral("\"cardId\""));
    return QStringLiteral(R"(create index if not exists "RecordNumberOrder" on "Record"(length(%1), %2) )"
                          R"(where %3)")
        .arg(key, dialect.byteOrder(postgres ? QStringLiteral("(%1)").arg(key) : key),
             dialect.numberedCard());
}

Migration entryKeys()
{
    // The unique indexes go onto columns that are null in every older row; both databases let
    // nulls repeat in a unique index, so those rows do not collide. On SQLite each old trigger
    // must be dropped before it is made again: the new statement says "if not exists", so with the
    // old one in place it would silently do nothing and leave the new columns unguarded.
    // PostgreSQL's triggers compare whole rows and need no remaking.
    return {
        6,
        {
            QStringLiteral(R"(alter table "PendingWrite" add column "entryKey" TEXT)"),
            QStringLiteral(R"(alter table "Record" add column "entryKey" TEXT)"),
            QStringLiteral(R"(alter table "Record" add column "recovered" INTEGER)"),
            QStringLiteral(R"(alter table "Resolution" add column "entryKey" TEXT)"),
            QStringLiteral(R"(alter table "Resolution" add column "before" BLOB)"),
            QStringLiteral(R"(alter table "Resolution" add column "after" BLOB)"),
            QStringLiteral(
                R"(create unique index if not exists "PendingWriteKey" on "PendingWrite"("entryKey"))"),
            QStringLiteral(R"(create unique index if not exists "RecordEntryKey" on "Record"("entryKey"))"),
            QStringLiteral(
                R"(create unique index if not exists "ResolutionEntryKey" on "Resolution"("entryKey"))"),
            QString::fromLatin1(kCreateEntryTraceSqlite),
            numberOrderIndex(false),
            // SQLite's guards name their columns: they are made again over the new ones.
            QStringLiteral(R"(drop trigger "RecordKeepsValues")"),
            sqliteAppendOnly(QStringLiteral("Record"), kRecordColumns + kRecordKeyColumns).constLast(),
            QStringLiteral(R"(drop trigger "ResolutionKeepsValues")"),
            sqliteAppendOnly(QStringLiteral("Resolution"), kResolutionColumns + kResolutionKeyColumns)
                .constLast(),
            QStringLiteral(R"(drop trigger "PendingWriteStates")"),
            sqlitePendingWriteStates(kEntryColumns + QStringList{QStringLiteral("entryKey")}),
            QStringLiteral(R"(create trigger "EntryTraceKeepsRows" before delete on "EntryTrace" )"
                           R"(begin select raise(abort, 'EntryTrace rows are never removed'); end)"),
            QStringLiteral(R"(create trigger "EntryTraceKeepsValues" before update on "EntryTrace" )"
                           R"(begin select raise(abort, 'EntryTrace rows are never changed'); end)"),
        },
        {
            QStringLiteral(R"(alter table "PendingWrite" add column "entryKey" text)"),
            QStringLiteral(
                R"(alter table "Record" add column "entryKey" text, add column "recovered" smallint)"),
            QStringLiteral(R"(alter table "Resolution" add column "entryKey" text, add column "before" bytea,
            add column "after" bytea)"),
            QStringLiteral(
                R"(create unique index if not exists "PendingWriteKey" on "PendingWrite"("entryKey"))"),
            QStringLiteral(R"(create unique index if not exists "RecordEntryKey" on "Record"("entryKey"))"),
            QStringLiteral(
                R"(create unique index if not exists "ResolutionEntryKey" on "Resolution"("entryKey"))"),
            QString::fromLatin1(kCreateEntryTracePostgres),
            numberOrderIndex(true),
            QStringLiteral(R"(create trigger "EntryTraceKeepsRows" before update or delete or truncate )"
                           R"(on "EntryTrace" for each statement execute function "historyKeepsRows"())"),
        }};
}

// 7: the store's identity, a random 128-bit id made once, so a counter's receipts are written back
// only to the store that took them (a standby or a restored dump is the same store); and a
// resolution written back from a receipt is marked recovered, as a row or a trace is.
const char kCreateIdentitySqlite[] =
    R"(create table if not exists "StoreIdentity" ("one" INTEGER NOT NULL PRIMARY KEY CHECK ("one" = 1),)"
    R"("id" TEXT NOT NULL,"created" TEXT NOT NULL))";
const char kCreateIdentityPostgres[] = R"(create table if not exists "StoreIdentity" (
    "one" smallint not null default 1 primary key check ("one" = 1), "id" text not null,
    "created" text not null))";

// Needs the StoreIdentity table, so it has to run after the step's statements. The key "one" is
// fixed at 1, so a second call fails on the primary key and leaves the first identity as it was.
// error is written on failure only and must not be null.
bool makeIdentity(QSqlDatabase db, QString *error)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral(R"(insert into "StoreIdentity"("one","id","created") values(1, ?, ?))"));
    query.addBindValue(JournalEntry::newKey());
    query.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

Migration storeIdentity()
{
    // The full list again, not just the added column: the remade trigger replaces the old one, and
    // a column left out here would lose its guard.
    const QStringList resolutionColumns =
        kResolutionColumns + kResolutionKeyColumns + QStringList{QStringLiteral("recovered")};
    return {
        7,
        {
            QString::fromLatin1(kCreateIdentitySqlite),
            QStringLiteral(R"(create trigger "StoreIdentityKeepsRows" before delete on "StoreIdentity" )"
                           R"(begin select raise(abort, 'StoreIdentity rows are never removed'); end)"),
            QStringLiteral(R"(create trigger "StoreIdentityKeepsValues" before update on "StoreIdentity" )"
                           R"(begin select raise(abort, 'StoreIdentity rows are never changed'); end)"),
            QStringLiteral(R"(alter table "Resolution" add column "recovered" INTEGER)"),
            QStringLiteral(R"(drop trigger "ResolutionKeepsValues")"),
            sqliteAppendOnly(QStringLiteral("Resolution"), resolutionColumns).constLast(),
        },
        {
            QString::fromLatin1(kCreateIdentityPostgres),
            QStringLiteral(R"(create trigger "StoreIdentityKeepsRows" before update or delete or truncate )"
                           R"(on "StoreIdentity" for each statement execute function "historyKeepsRows"())"),
            QStringLiteral(R"(alter table "Resolution" add column "recovered" smallint)"),
        },
        makeIdentity};
}

} // namespace

// Hundredths as a whole number when the text is one (an optional sign, at most 18 digits, blanks
// around), else null: a typed amount neither fails a sum nor loses its decimals.
QString wholeAmountSql(bool postgres, const QString &text)
{
    // Text that fails the pattern, and null text, gives null because the case has no else.
    // Eighteen digits reach 999999999999999999, which fits in a bigint, so the cast cannot
    // overflow; nineteen could.
    if (postgres)
        return QStringLiteral(
                   R"(case when btrim(%1) ~ '^[-+]?[0-9]{1,18}$' then cast(btrim(%1) as bigint) end)")
            .arg(text);
    const QString t = QStringLiteral("trim(%1)").arg(text);
    const QString digits = QStringLiteral("ltrim(%1, '+-')").arg(t);
    // SQLite has no built-in regular expressions, so lengths and glob do the work. For "-250" the
    // digits are "250", the lengths differ by 1 and the result is -250. "--5" leaves "5" with a
    // difference of 2 and gives null, as does "12.50", whose point matches the glob. An empty text
    // has length 0 and gives null too.
    return QStringLiteral("case when length(%1) between 1 and 18 and %1 not glob '*[^0-9]*' "
                          "and length(%2) - length(%1) <= 1 and substr(%2, 2) not glob '*[^0-9]*' "
                          "then cast(%2 as integer) end")
        .arg(digits, t);
}

// Makes the one kind of update that the triggers allow on all three tables: optStamp from null to
// a value, with nothing else touched. The tables are walked in batches by rising id. It opens no
// transaction, so after a failure the batches already written stay unless the caller rolls them
// back. Rows whose optTime cannot be read are counted in unparsed and keep a null stamp; a later
// run tries them again.
bool fillOptStamps(QSqlDatabase db, const QTimeZone &zone, qint64 *filled, qint64 *unparsed, QString *error)
{
    *filled = 0;
    *unparsed = 0;
    for (const char *table : {"Record", "Resolution", "PendingWrite"}) {
        QSqlQuery select(db);
        QSqlQuery update(db);
        select.setForwardOnly(true);
        // Keyed on the id, so a row that cannot be read is passed once and never read again.
        if (!select.prepare(QStringLiteral(R"(select "id", "optTime" from "%1" where "optStamp" is null )"
                                           R"(and "id" > ? order by "id" limit ?)")
                                .arg(QLatin1String(table))) ||
            // Still empty: another fill may have come first, and a filled stamp is never changed.
            !update.prepare(
                QStringLiteral(R"(update "%1" set "optStamp" = ? where "id" = ? and "optStamp" is null)")
                    .arg(QLatin1String(table)))) {
            *error = select.lastError().isValid() ? select.lastError().text() : update.lastError().text();
            return false;
        }
        // Generated ids start at 1, so 0 lies before the first row. With ids 3, 7 and 9 and a
        // batch of two, the first pass reads 3 and 7, and the second asks for ids above 7 and
        // reads 9 alone, which ends the loop.
        qint64 after = 0;
        for (;;) {
            select.addBindValue(after);
            select.addBindValue(kStampFillBatch);
            if (!select.exec()) {
                *error = select.lastError().text();
                return false;
            }
            QVariantList stamps;
            QVariantList ids;
            int seen = 0;
            while (select.next()) {
                ++seen;
                // Moved on before the time is parsed, so an unreadable row is passed as well.
                // Otherwise a batch made up of such rows would be selected again without end.
                after = select.value(0).toLongLong();
                const std::optional<qint64> stamp = optStampFromTimeText(select.value(1).toString(), zone);
                if (!stamp) {
                    ++*unparsed;
                    continue;
                }
                stamps << *stamp;
                ids << after;
            }
            // Ends the read before the same table is written, and frees the prepared query for the
            // next batch's values.
            select.finish();
            // A batch can consist of unreadable times alone; then there is nothing to write, but
            // later batches may still hold good ones.
            if (!ids.isEmpty()) {
                update.addBindValue(stamps);
                update.addBindValue(ids);
                if (!update.execBatch()) {
                    *error = update.lastError().text();
                    return false;
                }
                *filled += ids.size();
            }
            // Counts the rows read, not those stamped: a full batch with one unreadable time must
            // not end the walk. When the last batch is exactly full, one more query finds nothing
            // and ends it.
            if (seen < kStampFillBatch)
                break;
        }
    }
    return true;
}

const QList<TableGrant> &counterGrants()
{
    // A counter reads; it writes only through the store's functions. CopyMap is for stationdb
    // copy, which runs as the owner.
    static const QList<TableGrant> grants = {
        {"SchemaVersion", "select"}, {"Record", "select"},        {"Resolution", "select"},
        {"EntryTrace", "select"},    {"StoreIdentity", "select"}, {"PendingWrite", "select"},
        {"Counter", "select"},
    };
    // Static, so the returned reference stays valid after the call. The list is put together once,
    // with the card check's own grants at the end.
    static const QList<TableGrant> all = grants + CardCheckSchema::counterGrants();
    return all;
}

// Finds rows whose pararm holds text that the generated amount column could not read, such as
// "12.50"; a null or blank pararm is not counted. It needs the amount column, so ledger() must
// have been applied. count covers every such row, while examples stops at kOddAmountExamples,
// lowest ids first, each written like "41: 12.50".
bool findOddAmounts(QSqlDatabase db, OddAmounts *odd, QString *error)
{
    *odd = OddAmounts();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const QString where = QStringLiteral(R"(from "Record" where "amount" is null and "pararm" is not null )"
                                         R"(and trim("pararm") <> '')");
    if (!query.exec(QStringLiteral("select count(*) ") + where) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    odd->count = query.value(0).toLongLong();
    query.finish();
    if (odd->count == 0)
        return true;
    if (!query.exec(QStringLiteral(R"(select "id", "pararm" %1 order by "id" limit %2)")
                        .arg(where)
                        .arg(kOddAmountExamples))) {
        *error = query.lastError().text();
        return false;
    }
    while (query.next())
        odd->examples
            << QStringLiteral("%1: %2").arg(query.value(0).toLongLong()).arg(query.value(1).toString());
    return true;
}

// The same pattern as in wholeAmountSql, for text not yet in the database: "+250" passes, "2.50"
// and "" do not. Change the two together, or text accepted here could get a null amount there.
bool isWholeAmount(const QString &text)
{
    static const QRegularExpression whole(QStringLiteral("^[-+]?[0-9]{1,18}$"));
    return whole.match(text.trimmed()).hasMatch();
}

// 8: a shared store's own rules (StoreFunctions); SQLite keeps its triggers, since every member of
// the station's group may write its file anyway.
static Migration storeRules()
{
    // The first select names the view's columns; the other two are matched to it by position, so
    // all three must keep the same number and order. Tests are written "= 1" because recovered is
    // null on rows from before that column, and null then counts as not recovered. Password traces
    // are left out unless recovered. For a resolution, the account column shows who resolved it. A
    // recovered trace of kind dropped reads "dropped, recovered".
    const QStringList sqlite = {QStringLiteral(
        R"(create view if not exists "Audit" as select 'record' as "item", r."entryKey", r."phyId", r."optType", )"
        R"(r."station", r."account", null as "dbRole", r."optStamp" as "at", 'recovered' as "kind", )"
        R"(r."pararm" as "note" from "Record" r where r."recovered" = 1 )"
        R"(union all select 'trace', t."entryKey", t."phyId", t."optType", t."station", t."account", null, )"
        R"(t."stamp", t."kind" || case when t."recovered" = 1 then ', recovered' else '' end, t."note" )"
        R"(from "EntryTrace" t where t."kind" <> 'password' or t."recovered" = 1 )"
        R"(union all select 'resolution', v."entryKey", v."phyId", v."optType", v."station", v."resolver", null, )"
        R"(v."resolvedStamp", v."kind" || case when v."recovered" = 1 then ', recovered' else '' end, v."note" )"
        R"(from "Resolution" v)")};
    // The PostgreSQL statement list is empty because its rules are created by this function. On
    // SQLite the first test is already true, so create() is not called.
    return {StoreFunctions::kVersion, sqlite, {}, [](QSqlDatabase db, QString *error) {
                return db.driverName() != QLatin1String("QPSQL") || StoreFunctions::create(db, error);
            }};
}

// In rising version order, and a new step goes at the end. The helpers are shared between steps,
// so editing one also changes what an older step builds in a new database, while a database past
// that step keeps what it has; such a change needs a step of its own. Do not call this while
// another file's static objects are being initialised: the column lists above may still be empty
// then.
const QList<Migration> &migrations()
{
    static const QList<Migration> list = {stationTables(), operationOrigin(), lookupsAndCopyMap(),
                                          cashDesk(),      ledger(),          entryKeys(),
                                          storeIdentity(), storeRules(),     CardCheckSchema::migration()};
    return list;
}

// Takes the last step's number without searching, so the last step must carry the highest version.
int latestVersion()
{
    return migrations().constLast().version;
}

} // namespace RecordSchema

QString SqlDialect::lowerAscii(const QString &expression) const
{
    // PostgreSQL's lower() follows the database locale; under "C" it changes ASCII letters only.
    return pg ? QStringLiteral("lower(%1 collate \"C\")").arg(expression)
              : QStringLiteral("lower(%1)").arg(expression);
}

// Lowers first, then strips zeros: "00AB10" becomes "ab10", with its inner and trailing zeros
// kept. A number of zeros alone becomes an empty key, and null stays null. Indexes are built on
// this text, so changing it leaves existing indexes out of use for new queries.
QString SqlDialect::cardNumberKey(const QString &column) const
{
    return QStringLiteral("ltrim(%1, '0')").arg(lowerAscii(column));
}

// The SQLite form tests for the empty string separately, since "not glob" is true when there is no
// character to object to; the plus sign in the PostgreSQL pattern already asks for at least one
// digit.
QString SqlDialect::isHexDigits(const QString &expression) const
{
    return pg ? QStringLiteral("%1 ~ '^[0-9A-Fa-f]+$'").arg(expression)
              : QStringLiteral("(%1 <> '' and %1 not glob '*[^0-9A-Fa-f]*')").arg(expression);
}

// PostgreSQL would otherwise sort by the database's locale, where digits and letters need not
// follow byte order. SQLite compares text by bytes unless a column declares another collation, and
// cardId declares none.
QString SqlDialect::byteOrder(const QString &expression) const
{
    return pg ? QStringLiteral("%1 collate \"C\"").arg(expression) : expression;
}

// The card types go in as plain numbers, so they become part of the index made by
// numberOrderIndex. Renumbering either enum value would leave that index describing other rows
// than the queries ask for.
QString SqlDialect::numberedCard() const
{
    return QStringLiteral(R"("CardType" in (%1, %2) and %3)")
        .arg(int(WalletCard))
        .arg(int(AuthCard))
        .arg(isHexDigits(QStringLiteral("\"cardId\"")));
}

// The C++ twin of SqlDialect::cardNumberKey. Letters are lowered by hand, A to Z only, because
// toLower() would also change letters outside ASCII, which the SQL leaves alone. "00Ab10" is
// lowered to "00ab10", two zeros are counted and "ab10" is returned. A number of zeros alone gives
// an empty key, as in SQL.
QString cardNumberKey(const QString &number)
{
    QString key;
    key.reserve(number.size());
    for (const QChar c : number)
        key += (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ? QChar(c.unicode() + ('a' - 'A')) : c;
    int zeros = 0;
    while (zeros < key.size() && key.at(zeros) == QLatin1Char('0'))
        ++zeros;
    return key.mid(zeros);
}
