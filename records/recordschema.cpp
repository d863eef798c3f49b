#include "recordschema.h"

#include "cardimage.h"
#include "optstamp.h"

#include <QDebug>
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
        [](QSqlDatabase db, QString *error) {
            qint64 filled = 0;
            qint64 unparsed = 0;
            if (!fillOptStamps(db, QTimeZone::systemTimeZone(), &filled, &unparsed, error))
                return false;
            qInfo("record store: optStamp filled from optTime in %lld rows, %lld could not be read", filled,
                  unparsed);
            return true;
        }};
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
        }};
}

} // namespace

bool fillOptStamps(QSqlDatabase db, const QTimeZone &zone, qint64 *filled, qint64 *unparsed, QString *error)
{
    *filled = 0;
    *unparsed = 0;
    for (const char *table : {"Record", "PendingWrite"}) {
        QSqlQuery select(db);
        QSqlQuery update(db);
        select.setForwardOnly(true);
        // Keyed on the id, so a row that cannot be read is passed once and never read again.
        if (!select.prepare(QStringLiteral(R"(select "id", "optTime" from "%1" where "optStamp" is null )"
                                           R"(and "id" > ? order by "id" limit ?)")
                                .arg(QLatin1String(table))) ||
            !update.prepare(QStringLiteral(R"(update "%1" set "optStamp" = ? where "id" = ?)")
                                .arg(QLatin1String(table)))) {
            *error = select.lastError().isValid() ? select.lastError().text() : update.lastError().text();
            return false;
        }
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
                after = select.value(0).toLongLong();
                const std::optional<qint64> stamp = optStampFromTimeText(select.value(1).toString(), zone);
                if (!stamp) {
                    ++*unparsed;
                    continue;
                }
                stamps << *stamp;
                ids << after;
            }
            select.finish();
            if (!ids.isEmpty()) {
                update.addBindValue(stamps);
                update.addBindValue(ids);
                if (!update.execBatch()) {
                    *error = update.lastError().text();
                    return false;
                }
                *filled += ids.size();
            }
            if (seen < kStampFillBatch)
                break;
        }
    }
    return true;
}

const QList<Migration> &migrations()
{
    static const QList<Migration> list = {stationTables(), operationOrigin(), lookupsAndCopyMap(), cashDesk(),
                                          entryKeys()};
    return list;
}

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

QString SqlDialect::cardNumberKey(const QString &column) const
{
    return QStringLiteral("ltrim(%1, '0')").arg(lowerAscii(column));
}

QString SqlDialect::isHexDigits(const QString &expression) const
{
    return pg ? QStringLiteral("%1 ~ '^[0-9A-Fa-f]+$'").arg(expression)
              : QStringLiteral("(%1 <> '' and %1 not glob '*[^0-9A-Fa-f]*')").arg(expression);
}

QString SqlDialect::byteOrder(const QString &expression) const
{
    return pg ? QStringLiteral("%1 collate \"C\"").arg(expression) : expression;
}

QString SqlDialect::numberedCard() const
{
    return QStringLiteral(R"("CardType" in (%1, %2) and %3)")
        .arg(int(WalletCard))
        .arg(int(AuthCard))
        .arg(isHexDigits(QStringLiteral("\"cardId\"")));
}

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
