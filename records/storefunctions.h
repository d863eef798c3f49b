#ifndef STOREFUNCTIONS_H
#define STOREFUNCTIONS_H

// A shared PostgreSQL store's own rules. Counters write only through security definer functions that
// the owner owns, each with its search_path pinned and every name qualified, so a counter holding its
// password can neither forge a history row nor hide one: a function checks what it can (a live entry
// of that key, a trace that fits the entry's operation, the counter's own name) and stamps each row
// with the server's time and the role that made it. Root's decisions run as a supervisor role.

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace StoreFunctions {

// The migration that brought them.
inline constexpr int kVersion = 8;

// The tables' new columns, the counters' map, the functions and the audit view, made in schema
// (a plain name, quoted here) of db; false with *error on the first statement that fails.
bool create(QSqlDatabase db, QString *error);

// The roles a shared store serves. group holds the counters' rights; each counter logs in with a
// role of its own that is a member (counter, from a counter's settings, is made one). supervisor is
// root's: it resolves entries and reads the audit.
struct Roles
{
    QString group;
    QString supervisor;
    QString counter;
};
inline const QString kDefaultGroup = QStringLiteral("cardstation_counters");
inline const QString kDefaultSupervisor = QStringLiteral("cardstation_supervisor");

// As the owner, in the caller's transaction: the roles' rights exactly as listed, nothing for PUBLIC
// (no CREATE on the schema or the database, no EXECUTE on a function). *changes gets a line for each
// thing that was not so before. Roles that do not exist are made (NOLOGIN) where the owner may.
bool grant(QSqlDatabase db, const Roles &roles, QStringList *changes, QString *error);

// As the owner: a login role of its own for counter station, a member of group, mapped to station
// so that it writes under no other name. It has no password yet.
bool addCounter(QSqlDatabase db, const QString &role, const QString &station, const QString &group,
                QString *error);

// What a counter's group role may execute; the supervisor role gets these and its own.
QStringList counterFunctions();
QStringList supervisorFunctions();

// One function's call: "select * from schema.fn(?, ...)" with count placeholders.
QString call(const QString &function, int count);

// What each of the functions answers as its outcome.
namespace Outcome {
inline const QString opened = QStringLiteral("opened");
inline const QString openEntry = QStringLiteral("open-entry");
inline const QString unresolvedEntry = QStringLiteral("unresolved-entry");
inline const QString numberTaken = QStringLiteral("number-taken");
inline const QString closed = QStringLiteral("closed");
inline const QString already = QStringLiteral("already");
inline const QString unresolved = QStringLiteral("unresolved");
inline const QString voided = QStringLiteral("voided");
inline const QString recovered = QStringLiteral("recovered");
inline const QString conflict = QStringLiteral("conflict");
inline const QString resolved = QStringLiteral("resolved");
inline const QString notUnresolved = QStringLiteral("not-unresolved");
} // namespace Outcome

} // namespace StoreFunctions

#endif // STOREFUNCTIONS_H
