/*
 * Keeps a local SQLite copy of what happened to each journal entry and uses it to repair the
 * record store. keep() saves the parts of an entry as JSON rows, one for each kind; recent() puts
 * those rows together again by entry key; check() compares them with the store's own state and
 * hands lost entries to writeBack(). Rows belong to a store identity, so receipts of one store are
 * not written into another. Database access goes through ready(), which opens the file on demand,
 * and several failures clear m_ready so that the next call opens it afresh.
 */
#include "receiptbook.h"

#include "stationpaths.h"

#include <QAtomicInteger>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

constexpr qint64 kSecondsPerDay = 24 * 3600;

// The unique triple allows one row of each kind for an entry in a store, which "insert or ignore"
// in keep() depends on. The kinds listed here must match those rowBodies() writes and takeRow()
// reads, or the insert is dropped. The growing id gives recent() its order.
const char kCreateReceipts[] =
    R"(create table if not exists "Receipt" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,)"
    R"("storeId" TEXT NOT NULL,"entryKey" TEXT NOT NULL,)"
    R"("kind" TEXT NOT NULL CHECK ("kind" in ('opened','recorded','traced','resolved')),)"
    R"("kept" INTEGER NOT NULL,"body" TEXT NOT NULL,UNIQUE ("storeId","entryKey","kind")))";
const char kCreateKeptIndex[] = R"(create index if not exists "ReceiptKept" on "Receipt"("kept"))";

// The file may hold any number: one the field cannot hold (or no number) reads as 0, a fraction as
// its whole part, as before.
template <typename T> T wholeValue(const QJsonValue &value)
{
    // The range is tested on the double, since casting one that does not fit is undefined. For
    // quint32 the end is 2^32: 4294967295 is kept, 4294967296 and -1 give 0, and 12.9 gives 12.
    // The end is exclusive because the largest qint64 has no exact double, while 2^63 has.
    const double number = std::trunc(value.toDouble());
    const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double first = std::numeric_limits<T>::is_signed ? -end : 0.0;
    return number >= first && number < end ? T(number) : T(0);
}

// ---- The rows as JSON, by the store's column names ----------------------------------------------

QJsonObject recordJson(const OperationRecord &r)
{
    // These names are the file format: recordFrom() looks up the same ones, and a renamed key
    // would make older receipts read back as default values. The balance is widened to qint64
    // because an int cannot hold the upper half of quint32.
    return {{"phyId", r.phyId},
            {"cardId", r.cardId},
            {"userName", r.userName},
            {"CardType", int(r.CardType)},
            {"money", qint64(r.money)},
            {"CreateTime", r.CreateTime},
            {"phone", r.phone},
            {"idNum", r.idNum},
            {"usePaswd", int(r.usePaswd)},
            {"optType", int(r.optType)},
            {"pararm", r.pararm},
            {"optTime", r.optTime},
            {"station", r.station},
            {"account", r.account},
            {"optStamp", r.optStamp}};
}

OperationRecord recordFrom(const QJsonObject &o)
{
    // A key missing from the body gives an empty text or 0, so receipts written before a field was
    // added can still be read.
    OperationRecord r;
    r.phyId = o.value("phyId").toString();
    r.cardId = o.value("cardId").toString();
    r.userName = o.value("userName").toString();
    r.CardType = quint8(o.value("CardType").toInt());
    r.money = wholeValue<quint32>(o.value("money"));
    r.CreateTime = o.value("CreateTime").toString();
    r.phone = o.value("phone").toString();
    r.idNum = o.value("idNum").toString();
    r.usePaswd = quint8(o.value("usePaswd").toInt());
    r.optType = quint8(o.value("optType").toInt());
    r.pararm = o.value("pararm").toString();
    r.optTime = o.value("optTime").toString();
    r.station = o.value("station").toString();
    r.account = o.value("account").toString();
    r.optStamp = wholeValue<qint64>(o.value("optStamp"));
    return r;
}

QJsonObject entryJson(const JournalEntry &e)
{
    // The entry's own fields go into the same flat object as its record, so a new name here must
    // not repeat one from recordJson(), or insert() would replace that value.
    QJsonObject o = recordJson(e.record);
    o.insert("id", e.id);
    o.insert("entryKey", e.key);
    // Stored in UTC with milliseconds, so the instant does not depend on the time zone of the
    // computer that reads it.
    o.insert("started", e.started.toUTC().toString(Qt::ISODateWithMs));
    o.insert("state", e.state == JournalEntry::Open ? "open" : "unresolved");
    o.insert("reason", e.reason);
    // JSON holds text, not raw bytes, so both byte arrays are written as hex: the bytes 0A FF
    // become "0aff", and entryFrom() turns them back.
    o.insert("before", QString::fromLatin1(e.before.toHex()));
    o.insert("after", QString::fromLatin1(e.after.toHex()));
    return o;
}

JournalEntry entryFrom(const QJsonObject &o)
{
    JournalEntry e;
    e.record = recordFrom(o);
    e.id = wholeValue<qint64>(o.value("id"));
    e.key = o.value("entryKey").toString();
    e.started = QDateTime::fromString(o.value("started").toString(), Qt::ISODateWithMs).toUTC();
    // Any text other than "open", a missing one included, reads as Unresolved.
    e.state =
        o.value("state").toString() == QLatin1String("open") ? JournalEntry::Open : JournalEntry::Unresolved;
    e.reason = o.value("reason").toString();
    e.before = QByteArray::fromHex(o.value("before").toString().toLatin1());
    e.after = QByteArray::fromHex(o.value("after").toString().toLatin1());
    return e;
}

QJsonObject traceJson(const RecordDatabase::TraceRow &t)
{
    // Only four fields of the record go into a trace receipt; after traceFrom() the others hold
    // their defaults, so a trace cannot stand in for a full record.
    return {{"entryKey", t.key},
            {"entryId", t.entryId},
            {"kind", int(t.kind)},
            {"phyId", t.record.phyId},
            {"optType", int(t.record.optType)},
            {"station", t.record.station},
            {"account", t.record.account},
            {"note", t.note},
            {"voidedEntryId", t.voidedEntryId},
            {"stamp", t.stamp}};
}

RecordDatabase::TraceRow traceFrom(const QJsonObject &o)
{
    RecordDatabase::TraceRow t;
    t.key = o.value("entryKey").toString();
    t.entryId = wholeValue<qint64>(o.value("entryId"));
    // The kind is stored as a number, so the values of the Trace enum must not be renumbered while
    // receipts are kept.
    t.kind = RecordDatabase::Trace(o.value("kind").toInt());
    t.record.phyId = o.value("phyId").toString();
    t.record.optType = quint8(o.value("optType").toInt());
    t.record.station = o.value("station").toString();
    t.record.account = o.value("account").toString();
    t.note = o.value("note").toString();
    t.voidedEntryId = wholeValue<qint64>(o.value("voidedEntryId"));
    t.stamp = wholeValue<qint64>(o.value("stamp"));
    return t;
}

QJsonObject resolutionJson(const RecordDatabase::ResolutionRow &r)
{
    // Holds the whole entry beside the decision, so a resolution can be written back without its
    // "opened" receipt. The "kind" inside this body is the decision; the table's "kind" column
    // says which part of the entry the row holds.
    QJsonObject o = entryJson(r.entry);
    o.insert("kind", r.kind == RecordDatabase::Resolution::Recorded ? "recorded" : "voided");
    o.insert("note", r.note);
    o.insert("resolver", r.resolver);
    o.insert("resolvedStamp", r.resolvedStamp);
    return o;
}

RecordDatabase::ResolutionRow resolutionFrom(const QJsonObject &o)
{
    RecordDatabase::ResolutionRow r;
    r.entry = entryFrom(o);
    // Only the exact text "recorded" gives Recorded; anything else is read as Voided.
    r.kind = o.value("kind").toString() == QLatin1String("recorded") ? RecordDatabase::Resolution::Recorded
                                                                     : RecordDatabase::Resolution::Voided;
    r.note = o.value("note").toString();
    r.resolver = o.value("resolver").toString();
    r.resolvedStamp = wholeValue<qint64>(o.value("resolvedStamp"));
    return r;
}

QString bodyText(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

QString ReceiptCheck::text() const
{
    // Each arg() fills the lowest marker left, so the calls must follow the order of the numbers
    // in the text.
    return QStringLiteral(
               "receipts of %1 entries checked: %2 rows, %3 traces and %4 resolutions written back, "
               "%5 entries that came back open closed with them, %6 lost open entries opened "
               "again, %7 could not be written back")
        .arg(entries)
        .arg(records)
        .arg(traces)
        .arg(resolutions)
        .arg(closed)
        .arg(reopened)
        .arg(failed);
}

ReceiptBook::ReceiptBook(const QString &file, std::function<QDateTime()> clock, QObject *parent)
    : QObject(parent), m_file(file), m_clock(std::move(clock))
{
    // Qt finds connections by name across the whole program. The counter gives each book its own
    // name, so destroying one does not close another's connection.
    static QAtomicInteger<int> instances;
    m_connection = QStringLiteral("receipts-%1").arg(instances.fetchAndAddRelaxed(1));
}

ReceiptBook::~ReceiptBook()
{
    if (QSqlDatabase::contains(m_connection)) {
        // The handle is a temporary that is gone when this statement ends; removeDatabase()
        // expects no handle of the connection to be in use. The connection exists only if ready()
        // got as far as adding it.
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QString ReceiptBook::failedText()
{
    return QStringLiteral("本机操作回执无法保存，请联系管理员.");
}

bool ReceiptBook::failed(const QString &what, const QString &error)
{
    // Returns false in every case, so a caller can log, store the error and leave in one
    // statement.
    m_lastError = QStringLiteral("%1: %2").arg(what, error);
    qWarning("receipts %s: %s", qUtf8Printable(QDir::toNativeSeparators(m_file)),
             qUtf8Printable(m_lastError));
    return false;
}

QDateTime ReceiptBook::now() const
{
    // The clock handed in sets both the time stamps of receipts and the age limit; without one the
    // system time is used.
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

qint64 ReceiptBook::oldestKept() const
{
    // Reading and pruning share this limit: rows with "kept" equal to it are still read, and only
    // those below it are deleted.
    return now().toSecsSinceEpoch() - kKeepDays * kSecondsPerDay;
}

// Opened at first use, and again after a failure (a folder fixed, a disk emptied meanwhile).
bool ReceiptBook::ready()
{
    if (m_ready)
        return true;
    if (!QSqlDatabase::contains(m_connection))
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // The file name and options take effect at the next open, so a connection left open by an
    // earlier failure is closed first.
    db.close();
    const QFileInfo info(m_file);
    QDir().mkpath(info.absolutePath());
    // Must be asked before open(), because SQLite creates a missing file and the answer would then
    // be yes each time.
    const bool created = !info.exists();
    db.setDatabaseName(m_file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        return failed(QStringLiteral("cannot open"), db.lastError().text());
    // It holds names and numbers as the store does.
    if (created)
        StationPaths::active().setCreatedMode(m_file);
    // The statements run in this order at every open; the table must come before its index, and
    // "if not exists" leaves existing ones alone. If one fails, the file is closed and m_ready
    // stays false, so the next call tries again from the start.
    QSqlQuery query(db);
    for (const char *statement :
         {"pragma journal_mode = wal", "pragma synchronous = full", kCreateReceipts, kCreateKeptIndex}) {
        if (!query.exec(QString::fromLatin1(statement))) {
            db.close();
            return failed(QStringLiteral("cannot set up"), query.lastError().text());
        }
    }
    m_ready = true;
    return true;
}

QList<QPair<QString, QString>> ReceiptBook::rowBodies(const RecordDatabase::KeptEntry &kept)
{
    // Only the parts that are present give a row, so an entry just opened yields one body and an
    // entry with nothing in it yields none.
    QList<QPair<QString, QString>> bodies;
    if (kept.opened)
        bodies.append({QStringLiteral("opened"), bodyText(entryJson(*kept.opened))});
    if (kept.record)
        bodies.append({QStringLiteral("recorded"), bodyText(recordJson(*kept.record))});
    if (kept.trace)
        bodies.append({QStringLiteral("traced"), bodyText(traceJson(*kept.trace))});
    if (kept.resolution)
        bodies.append({QStringLiteral("resolved"), bodyText(resolutionJson(*kept.resolution))});
    return bodies;
}

void ReceiptBook::takeRow(QList<RecordDatabase::KeptEntry> *entries, QHash<QString, int> *at,
                          const QString &key, const QString &kind, const QString &body)
{
    const QJsonObject object = QJsonDocument::fromJson(body.toUtf8()).object();
    // The hash holds positions, not pointers, because appending may move the list's elements. For
    // the same reason the reference below is taken after the append. The first row of a key
    // creates the entry, and later rows of that key fill in its other parts.
    if (!at->contains(key)) {
        at->insert(key, entries->size());
        entries->append(RecordDatabase::KeptEntry());
        entries->last().key = key;
    }
    RecordDatabase::KeptEntry &kept = (*entries)[at->value(key)];
    if (kind == QLatin1String("opened"))
        kept.opened = entryFrom(object);
    else if (kind == QLatin1String("recorded"))
        kept.record = recordFrom(object);
    else if (kind == QLatin1String("traced"))
        kept.trace = traceFrom(object);
    else if (kind == QLatin1String("resolved"))
        kept.resolution = resolutionFrom(object);
}

bool ReceiptBook::keep(const QString &storeIdentity, const RecordDatabase::KeptEntry &kept)
{
    // Returns true only once all rows are committed. An entry without parts commits nothing and
    // still counts as kept.
    const QList<QPair<QString, QString>> bodies = rowBodies(kept);
    bool done = false;
    if (storeIdentity.isEmpty()) {
        failed(QStringLiteral("cannot keep entry %1").arg(kept.key),
               QStringLiteral("the store has no identity"));
    } else if (!ready()) {
        // The stored error becomes part of the new one, so the text reads "cannot keep entry K:
        // cannot open: ..." and still names the cause.
        failed(QStringLiteral("cannot keep entry %1").arg(kept.key), m_lastError);
    } else {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        // One transaction covers all the parts, so a failure at the second leaves no trace of the
        // first.
        done = db.transaction();
        QSqlQuery query(db);
        // A close retried after a lost answer keeps its first receipt.
        query.prepare(
            QStringLiteral(R"(insert or ignore into "Receipt"("storeId","entryKey","kind","kept","body") )"
                           R"(values(?,?,?,?,?))"));
        for (const auto &body : qAsConst(bodies)) {
            if (!done)
                break;
            // Values are bound by position and must follow the column list of the insert.
            query.addBindValue(storeIdentity);
            query.addBindValue(kept.key);
            query.addBindValue(body.first);
            query.addBindValue(now().toSecsSinceEpoch());
            query.addBindValue(body.second);
            done = query.exec();
        }
        done = done && db.commit();
        if (!done) {
            // Read before the rollback, which could replace the connection's last error. A failed
            // commit leaves no error on the query, hence the second source.
            const QString error =
                query.lastError().isValid() ? query.lastError().text() : db.lastError().text();
            db.rollback();
            // Makes the next call reopen the file.
            m_ready = false;
            failed(QStringLiteral("cannot keep entry %1").arg(kept.key), error);
        }
    }
    // Sent for each way of failing, a store without an identity included, so listeners need not
    // watch the return value.
    if (!done)
        emit keepFailed(m_lastError);
    return done;
}

int ReceiptBook::otherStores(const QString &storeIdentity)
{
    // -1 means the count could not be had, which differs from 0, no receipts of other stores.
    if (!ready())
        return -1;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral(R"(select count(*) from "Receipt" where "storeId" <> ? and "kept" >= ?)"));
    query.addBindValue(storeIdentity);
    query.addBindValue(oldestKept());
    if (!query.exec() || !query.next()) {
        failed(QStringLiteral("cannot read"), query.lastError().text());
        return -1;
    }
    return query.value(0).toInt();
}

QString ReceiptBook::mismatchText()
{
    return QStringLiteral("本机操作回执缺失或不符，请联系管理员.");
}

QList<RecordDatabase::KeptEntry> ReceiptBook::recent(const QString &storeIdentity, bool *ok)
{
    *ok = false;
    QList<RecordDatabase::KeptEntry> entries;
    if (!ready())
        return entries;
    // The rows come in the order they were written, so entries are listed by their earliest
    // receipt within the limit. *ok tells an empty book from a failed read, as both can return an
    // empty list.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(R"(select "entryKey","kind","body" from "Receipt" )"
                                 R"(where "storeId" = ? and "kept" >= ? order by "id")"));
    query.addBindValue(storeIdentity);
    query.addBindValue(oldestKept());
    if (!query.exec()) {
        failed(QStringLiteral("cannot read"), query.lastError().text());
        m_ready = false;
        return entries;
    }
    QHash<QString, int> at;
    while (query.next())
        takeRow(&entries, &at, query.value(0).toString(), query.value(1).toString(),
                query.value(2).toString());
    *ok = true;
    return entries;
}

int ReceiptBook::prune()
{
    if (!ready())
        return -1;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral(R"(delete from "Receipt" where "kept" < ?)"));
    query.addBindValue(oldestKept());
    if (!query.exec()) {
        failed(QStringLiteral("cannot remove old receipts"), query.lastError().text());
        m_ready = false;
        return -1;
    }
    // The number of receipts deleted; 0 is a success with nothing old enough, -1 a failure.
    return query.numRowsAffected();
}

ReceiptCheck ReceiptBook::check(RecordDatabase &db)
{
    // The steps build on each other: the identity selects the receipts, their keys select the
    // states to ask for, and the comparison needs both. A return before the end leaves report.ok
    // unset by this method.
    ReceiptCheck report;
    const QString store = db.storeIdentity();
    if (store.isEmpty()) {
        qWarning("receipts: the store has no identity; nothing is written back");
        return report;
    }
    // A failed prune is not a reason to stop: recent() filters by the same age limit itself.
    const int pruned = prune();
    if (pruned > 0)
        qInfo("receipts: %d older than %d days removed", pruned, kKeepDays);
    bool ok = false;
    const QList<RecordDatabase::KeptEntry> kept = recent(store, &ok);
    if (!ok)
        return report;
    QStringList keys;
    for (const RecordDatabase::KeptEntry &entry : kept)
        keys << entry.key;
    const QHash<QString, RecordDatabase::KeyState> states = db.keyStates(keys, &ok);
    if (!ok) {
        qWarning("receipts: the store's entry keys cannot be read: %s", qUtf8Printable(db.lastError()));
        return report;
    }
    report.entries = kept.size();
    if (kept.isEmpty()) {
        // Nothing kept for this store: right for a new counter, wrong where the store holds rows this
        // counter wrote in the days the book covers.
        const int others = otherStores(store);
        // Only counts above 0 raise the mismatch, so the -1 of a failed otherStores() does not.
        // With no receipts elsewhere and 3 rows of this counter in the store, it is raised; with 0
        // and 0 it is not.
        const int written = db.stationRowsSince(db.config().station, oldestKept());
        report.mismatch = others > 0 || written > 0;
        if (report.mismatch)
            qWarning(
                "receipts: the book %s holds no receipt for store %s (%d for other stores) while the store "
                "holds %d rows of counter %s since %s; %s",
                qUtf8Printable(m_file), qPrintable(store), others, written,
                qUtf8Printable(db.config().station),
                qUtf8Printable(QDateTime::fromSecsSinceEpoch(oldestKept()).toString(Qt::ISODate)),
                qUtf8Printable(mismatchText()));
    }
    for (const RecordDatabase::KeptEntry &entry : kept) {
        // A key absent from the states gives a default KeyState. For an entry that closes, one
        // kept part without its row is enough to count as lost, and so is an entry still pending
        // although its record is there. Otherwise the entry counts as lost only if it has an
        // "opened" receipt and the store has it neither pending nor closed.
        const RecordDatabase::KeyState state = states.value(entry.key);
        const bool lost = entry.closes() ? (entry.record && !state.record) || (entry.trace && !state.trace) ||
                                               (entry.resolution && !state.resolution) || state.pending
                                         : entry.opened && !state.pending && !state.closed();
        if (!lost)
            continue;
        const RecordDatabase::WriteBack done = db.writeBack(entry);
        // One entry that cannot be written back is counted and the rest are still tried.
        if (!done.ok) {
            ++report.failed;
            continue;
        }
        // A single write-back can raise several of these counters, so their sum may exceed the
        // number of entries repaired.
        report.records += done.record ? 1 : 0;
        report.traces += done.trace ? 1 : 0;
        report.resolutions += done.resolution ? 1 : 0;
        report.closed += done.closed ? 1 : 0;
        report.reopened += done.reopened ? 1 : 0;
    }
    // Means the comparison ran to its end, not that every write-back worked; the caller has to
    // look at report.failed as well.
    report.ok = true;
    if (report.written() > 0 || report.failed > 0)
        qWarning("receipts: store %s: %s", qPrintable(store), qUtf8Printable(report.text()));
    else
        qInfo("receipts: store %s: %s", qPrintable(store), qUtf8Printable(report.text()));
    return report;
}
