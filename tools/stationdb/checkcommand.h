#ifndef CHECKCOMMAND_H
#define CHECKCOMMAND_H

// stationdb check [--config FILE]: meets the store as the counter with that userconfig.ini would,
// and prints one line per fact, each failure with what to fix. Nothing in the store is changed.

#include <QString>
#include <QStringList>

class QTextStream;

namespace CheckCommand {

enum class Verdict
{
    Ok,
    Warning, // the counter works, but someone should look
    Failed   // the counter could not work with the store as it is
};

// One line of the report: "ok    topic: text", "warn  topic: ...", "FAIL  topic: ... Fix: ...".
struct Line
{
    Verdict verdict = Verdict::Ok;
    QString topic;
    QString text;
    QString fix;

    QString format() const;
};

// What to fix for a connection libpq refused, from its message: the line's topic, what went wrong
// and how to mend it, in the guide's words.
Line connectionFailure(const QString &message, const QString &role, const QString &passwordFile,
                       const QString &sslRootCert);

// The privileges one entry of RecordSchema::counterGrants() names: "SELECT", "INSERT",
// "UPDATE (state, reason)" split as {"UPDATE", {"state", "reason"}}.
struct Privilege
{
    QString name;
    QStringList columns;
};
QList<Privilege> parsePrivileges(const QString &statements);

bool handles(const QString &command);
// The exit code: 0 when a counter can work with the store (warnings included), 1 when not.
int run(const QString &configPath, QTextStream &out);

} // namespace CheckCommand

#endif // CHECKCOMMAND_H
