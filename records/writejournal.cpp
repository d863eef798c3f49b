#include "writejournal.h"

#include "blockdigester.h"
#include "databasehelper.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Record's columns without paswd: a card password has no place here.
const char kCreateTable[] =
    "create table if not exists PendingWrite ('id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
    "'phyId' varchar(8) NOT NULL,'cardId' varchar(16),'userName' varchar(16),'CardType' char,"
    "'money' INTEGER,'CreateTime' TEXT,'phone' varchar(12),'idNum' varchar(22),'usePaswd' char,"
    "'optType' char,'pararm' TEXT,'optTime' TEXT,'started' TEXT NOT NULL,"
    "'state' TEXT NOT NULL CHECK (state in ('open','unresolved')),'reason' TEXT,"
    "'before' BLOB NOT NULL,'after' BLOB NOT NULL)";

// One open entry per card, enforced by the database itself.
const char kCreateOpenIndex[] =
    "create unique index if not exists PendingWriteOpenCard on PendingWrite(phyId) where state = 'open'";

const char kInsert[] =
    "insert into PendingWrite(phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,usePaswd,"
    "optType,pararm,optTime,started,state,reason,\"before\",\"after\") "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'open','',?,?)";

const char kSelectColumns[] = "select id,phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,"
                              "usePaswd,optType,pararm,optTime,started,state,reason,\"before\",\"after\" "
                              "from PendingWrite ";

const char kStateOpen[] = "open";
const char kStateUnresolved[] = "unresolved";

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
    entry.state = query.value(14).toString() == QLatin1String(kStateOpen) ? JournalEntry::Open
                                                                          : JournalEntry::Unresolved;
    entry.reason = query.value(15).toString();
    entry.before = query.value(16).toByteArray();
    entry.after = query.value(17).toByteArray();
    return entry;
}

void logFailure(const char *what, const QSqlQuery &query)
{
    qDebug() << what << query.lastError().text();
}

} // namespace

bool WriteJournal::createTable(QSqlDatabase db)
{
    QSqlQuery query(db);
    if (!query.exec(QString::fromLatin1(kCreateTable))) {
        qDebug() << "create table PendingWrite error.";
        return false;
    }
    if (!query.exec(QString::fromLatin1(kCreateOpenIndex))) {
        qDebug() << "create index PendingWriteOpenCard error.";
        return false;
    }
    return true;
}

WriteJournal::WriteJournal(DatabaseHelper *store) : store(store) {}

qint64 WriteJournal::open(const JournalEntry &entry)
{
    if (entry.before.size() != BlockDigester::kImageDigestSize ||
        entry.after.size() != BlockDigester::kImageDigestSize || entry.record.phyId.isEmpty()) {
        qDebug() << "journal entry incomplete, not stored.";
        return -1;
    }
    const OperationRecord &record = entry.record;
    QSqlQuery query(store->connection());
    if (!query.prepare(QString::fromLatin1(kInsert))) {
        logFailure("journal prepare error.", query);
        return -1;
    }
    query.addBindValue(record.phyId.toUpper());
    query.addBindValue(record.cardId);
    query.addBindValue(record.userName);
    query.addBindValue(int(record.CardType));
    query.addBindValue(uint(record.money));
    query.addBindValue(record.CreateTime);
    query.addBindValue(record.phone);
    query.addBindValue(record.idNum);
    query.addBindValue(int(record.usePaswd));
    query.addBindValue(int(record.optType));
    query.addBindValue(record.pararm);
    query.addBindValue(record.optTime);
    query.addBindValue(startedText(entry.started));
    query.addBindValue(entry.before);
    query.addBindValue(entry.after);
    if (!query.exec()) {
        logFailure("journal insert error.", query);
        return -1;
    }
    const qint64 id = query.lastInsertId().toLongLong();
    qDebug() << "写卡日志[ open id" << id << "pid:" << record.phyId << "optype" << int(record.optType) << "]";
    return id;
}

std::optional<JournalEntry> WriteJournal::firstEntry(const QString &where, const QString &serial, bool *ok)
{
    if (ok)
        *ok = false;
    QSqlQuery query(store->connection());
    if (!query.prepare(QString::fromLatin1(kSelectColumns) + where)) {
        logFailure("journal prepare error.", query);
        return std::nullopt;
    }
    query.addBindValue(serial.toUpper());
    if (!query.exec()) {
        logFailure("journal select error.", query);
        return std::nullopt;
    }
    if (ok)
        *ok = true;
    if (!query.next())
        return std::nullopt;
    return entryFrom(query);
}

std::optional<JournalEntry> WriteJournal::openEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(QStringLiteral("where phyId = ? and state = 'open'"), serial, ok);
}

std::optional<JournalEntry> WriteJournal::blockingEntryFor(const QString &serial, bool *ok)
{
    return firstEntry(QStringLiteral("where phyId = ? order by case when state = 'open' then 0 else 1 end, id limit 1"),
                      serial, ok);
}

bool WriteJournal::remove(qint64 id)
{
    QSqlQuery query(store->connection());
    if (!query.prepare(QStringLiteral("delete from PendingWrite where id = ?")))
        return false;
    query.addBindValue(id);
    if (!query.exec()) {
        logFailure("journal delete error.", query);
        return false;
    }
    if (query.numRowsAffected() != 1)
        return false;
    qDebug() << "写卡日志[ remove id" << id << "]";
    return true;
}

bool WriteJournal::recordAndClose(qint64 id, const OperationRecord &record)
{
    QSqlDatabase db = store->connection();
    if (!db.transaction()) {
        qDebug() << "journal transaction error." << db.lastError().text();
        return false;
    }
    bool done = store->insertRecord(record);
    if (done) {
        QSqlQuery query(db);
        done = query.prepare(QStringLiteral("delete from PendingWrite where id = ? and state = ?"));
        if (done) {
            query.addBindValue(id);
            query.addBindValue(QLatin1String(kStateOpen));
            done = query.exec() && query.numRowsAffected() == 1;
        }
        if (!done)
            logFailure("journal close error.", query);
    }
    if (done)
        done = db.commit();
    if (!done) {
        db.rollback();
        qDebug() << "写卡日志[ not closed id" << id << "]";
        return false;
    }
    qDebug() << "写卡日志[ closed id" << id << "]";
    return true;
}

bool WriteJournal::markUnresolved(qint64 id, const QString &reason)
{
    QSqlQuery query(store->connection());
    if (!query.prepare(
            QStringLiteral("update PendingWrite set state = ?, reason = ? where id = ? and state = ?")))
        return false;
    query.addBindValue(QLatin1String(kStateUnresolved));
    query.addBindValue(reason);
    query.addBindValue(id);
    query.addBindValue(QLatin1String(kStateOpen));
    if (!query.exec()) {
        logFailure("journal update error.", query);
        return false;
    }
    if (query.numRowsAffected() != 1)
        return false;
    qDebug() << "写卡日志[ unresolved id" << id << "]";
    return true;
}

int WriteJournal::countInState(const char *state, bool *ok)
{
    if (ok)
        *ok = false;
    QSqlQuery query(store->connection());
    if (!query.prepare(QStringLiteral("select count(*) from PendingWrite where state = ?")))
        return -1;
    query.addBindValue(QLatin1String(state));
    if (!query.exec() || !query.next()) {
        logFailure("journal count error.", query);
        return -1;
    }
    if (ok)
        *ok = true;
    return query.value(0).toInt();
}

int WriteJournal::openCount(bool *ok)
{
    return countInState(kStateOpen, ok);
}

int WriteJournal::unresolvedCount(bool *ok)
{
    return countInState(kStateUnresolved, ok);
}

QList<JournalEntry> WriteJournal::unresolved(bool *ok)
{
    if (ok)
        *ok = false;
    QList<JournalEntry> entries;
    QSqlQuery query(store->connection());
    if (!query.prepare(QString::fromLatin1(kSelectColumns) + QStringLiteral("where state = ? order by id")))
        return entries;
    query.addBindValue(QLatin1String(kStateUnresolved));
    if (!query.exec()) {
        logFailure("journal select error.", query);
        return entries;
    }
    while (query.next())
        entries.append(entryFrom(query));
    if (ok)
        *ok = true;
    return entries;
}
