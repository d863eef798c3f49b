#ifndef STORESQL_H
#define STORESQL_H

// What the record store's classes share: SQL texts, row readers and the advisory locks' keys. Only
// the records library's own sources include it.

#include "cardimage.h"
#include "operationrecord.h"
#include "recorddatabase.h"
#include "writejournal.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace StoreSql {

// Advisory locks every station takes on a shared PostgreSQL store. The schema's is a one-key lock;
// a card number's is a two-key lock, this constant and a hash of the number, so the two never meet.
inline constexpr qint64 kSchemaLock = 0x4361726453746f72; // "CardStor"
inline constexpr int kCardNumberLockSpace = 0x43617264;   // "Card"
// One entry's key, also a two-key lock, in a space of its own.
inline constexpr int kEntryKeyLockClass = 0x4b657973; // "Keys"

inline const QString kStateOpen = QStringLiteral("open");
inline const QString kStateUnresolved = QStringLiteral("unresolved");

inline constexpr char kInsertRecord[] =
    R"(insert into "Record"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",)"
    R"("usePaswd","paswd","optType","pararm","optTime","station","account","optStamp","entryKey","recovered"))"
    R"( values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))";

inline constexpr char kInsertEntry[] =
    R"(insert into "PendingWrite"("phyId","cardId","userName","CardType","money","CreateTime","phone","idNum",)"
    R"("usePaswd","optType","pararm","optTime","started","state","reason","before","after","station",)"
    R"("account","optStamp","entryKey") values(?,?,?,?,?,?,?,?,?,?,?,?,?,'open','',?,?,?,?,?,?))";

inline constexpr char kSelectEntries[] =
    R"(select "id","phyId","cardId","userName","CardType","money","CreateTime","phone","idNum","usePaswd",)"
    R"("optType","pararm","optTime","started","state","reason","before","after","station","account",)"
    R"("optStamp","entryKey" from "PendingWrite" )";

// Cards whose numbers are unique among live cards and count towards the next proposed number.
inline const QString kNumberedTypes = QStringLiteral("(%1, %2)").arg(int(WalletCard)).arg(int(AuthCard));

// The same on every counter and every run (FNV-1a over the key's UTF-8): a counter locks the number
// that another counter checks. Two numbers that share a hash merely wait on each other.
qint32 cardNumberLockHash(const QString &key);

QVariant textOrNull(const QString &text);
QVariant stampOrNull(qint64 stamp);
QString startedText(const QDateTime &started);
JournalEntry entryFrom(const QSqlQuery &query);
// A row of "select * from Record" as the browser shows it.
RecordRow rowFrom(const QSqlQuery &query);
bool isUniqueViolation(const QSqlError &error, bool postgres);
// A trace's kind as table EntryTrace spells it.
const char *traceKindName(RecordDatabase::Trace kind);
// A record as a shared store's functions take a caller's copy of one (jsonb).
QJsonObject recordJson(const OperationRecord &record);
QString jsonText(const QJsonObject &object);

} // namespace StoreSql

#endif // STORESQL_H
