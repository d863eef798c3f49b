/*
 * Translates between the store's SQL values and the program's records, with no state of its own.
 * textOrNull, stampOrNull and startedText prepare values for binding, and entryFrom and rowFrom
 * turn the current row of a query back into structs. Both readers go by column position, so a
 * select feeding them must keep its column order. The rest derives a lock number from a key,
 * classifies driver errors, names trace kinds and renders records as JSON.
 */
#include "storesql.h"

#include <QJsonDocument>

namespace StoreSql {

// 32-bit FNV-1a over the key's UTF-8 bytes. The unsigned product wraps by design, and the last
// cast only reinterprets the bits, so results can be negative: an empty key gives 2166136261,
// returned as -2128831035. Clients must compute it identically to meet on the same number.
qint32 cardNumberLockHash(const QString &key)
{
    quint32 hash = 2166136261u;
    for (const char byte : key.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return qint32(hash);
}

// Null and empty strings both become a typed SQL NULL, which toString() reads back as empty.
QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

// Zero means no stamp. It is bound as NULL, and toLongLong() in entryFrom turns NULL back into 0.
QVariant stampOrNull(qint64 stamp)
{
    return stamp != 0 ? QVariant(stamp) : QVariant(QVariant::LongLong);
}

// An invalid time is replaced by the current one. The text is UTC with milliseconds, so 10:00 at
// +02:00 becomes 08:00:00.000Z, the format entryFrom parses.
QString startedText(const QDateTime &started)
{
    const QDateTime when = started.isValid() ? started : QDateTime::currentDateTimeUtc();
    return when.toUTC().toString(Qt::ISODateWithMs);
}

JournalEntry entryFrom(const QSqlQuery &query)
{
    JournalEntry entry;
    entry.id = query.value(0).toLongLong();
    OperationRecord &record = entry.record;
    record.phyId = query.value(1).toString();
    record.cardId = query.value(2).toString();
    record.userName = query.value(3).toString();
    record.CardType = quint8(query.value(4).toUInt());
    record.money = query.value(5).toUInt();
    record.CreateTime = query.value(6).toString();
    record.phone = query.value(7).toString();
    record.idNum = query.value(8).toString();
    record.usePaswd = quint8(query.value(9).toUInt());
    record.optType = quint8(query.value(10).toUInt());
    record.pararm = query.value(11).toString();
    record.optTime = query.value(12).toString();
    entry.started = QDateTime::fromString(query.value(13).toString(), Qt::ISODateWithMs).toUTC();
    // Any text other than kStateOpen, NULL included, reads as Unresolved.
    entry.state = query.value(14).toString() == kStateOpen ? JournalEntry::Open : JournalEntry::Unresolved;
    entry.reason = query.value(15).toString();
    entry.before = query.value(16).toByteArray();
    entry.after = query.value(17).toByteArray();
    record.station = query.value(18).toString();
    record.account = query.value(19).toString();
    record.optStamp = query.value(20).toLongLong();
    entry.key = query.value(21).toString();
    return entry;
}

RecordRow rowFrom(const QSqlQuery &query)
{
    RecordRow row;
    row.id = query.value(0).toInt();
    row.phyId = query.value(1).toString();
    row.cardId = query.value(2).toString();
    row.userName = query.value(3).toString();
    row.CardType = recordCardTypeName(query.value(4).toInt());
    row.money = formatAmountText(query.value(5).toString());
    row.CreateTime = query.value(6).toString();
    row.phone = query.value(7).toString();
    row.idNum = query.value(8).toString();
    // Columns 9 and 10 are skipped: the operation type is at 11 here but at 10 in entryFrom, so
    // the two selects are not interchangeable.
    const int optType = query.value(11).toInt();
    row.optType = operationTypeName(optType);
    // For other operations pararm stays empty, whatever the column holds.
    if (operationShowsAmount(optType))
        row.pararm = formatAmountText(query.value(12).toString());
    row.optTime = query.value(13).toString();
    return row;
}

bool isUniqueViolation(const QSqlError &error, bool postgres)
{
    // The code is compared as text. SQLite's 2067 is the extended form, 19 + 8 * 256.
    const QString code = error.nativeErrorCode();
    // SQLite's plain SQLITE_CONSTRAINT (19) is any constraint or a trigger's refusal: only its
    // unique variant says another entry came first, and SQLite serialises writers, so a lost race
    // cannot happen there anyway.
    return postgres ? code == QLatin1String("23505") : code == QLatin1String("2067");
}

const char *traceKindName(RecordDatabase::Trace kind)
{
    switch (kind) {
    case RecordDatabase::Trace::Dropped:
        return "dropped";
    case RecordDatabase::Trace::PasswordChanged:
        return "password";
    case RecordDatabase::Trace::Reset:
        return "reset";
    case RecordDatabase::Trace::Restored:
        return "restored";
    }
    // Reached only by a value outside the enumerators.
    return "dropped";
}

QJsonObject recordJson(const OperationRecord &record)
{
    // money is widened to qint64 because an unsigned amount such as 3000000000 would not fit an
    // int.
    QJsonObject copy{{QStringLiteral("phyId"), record.phyId.toUpper()},
                     {QStringLiteral("cardId"), record.cardId},
                     {QStringLiteral("userName"), record.userName},
                     {QStringLiteral("CardType"), int(record.CardType)},
                     {QStringLiteral("money"), qint64(record.money)},
                     {QStringLiteral("CreateTime"), record.CreateTime},
                     {QStringLiteral("phone"), record.phone},
                     {QStringLiteral("idNum"), record.idNum},
                     {QStringLiteral("usePaswd"), int(record.usePaswd)},
                     {QStringLiteral("optType"), int(record.optType)},
                     {QStringLiteral("pararm"), record.pararm},
                     {QStringLiteral("optTime"), record.optTime}};
    // Unset values leave their key out altogether, so a reader must accept its absence.
    if (!record.station.isEmpty())
        copy.insert(QStringLiteral("station"), record.station);
    if (!record.account.isEmpty())
        copy.insert(QStringLiteral("account"), record.account);
    if (record.optStamp != 0)
        copy.insert(QStringLiteral("optStamp"), record.optStamp);
    return copy;
}

// Compact output has no added whitespace, and QJsonObject keeps its keys sorted, so insertion
// order does not affect the text.
QString jsonText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace StoreSql
