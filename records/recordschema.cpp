#include "recordschema.h"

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

} // namespace

const QList<Migration> &migrations()
{
    static const QList<Migration> list = {stationTables(), operationOrigin(), lookupsAndCopyMap()};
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
