#ifndef BACKUPCOMMANDS_H
#define BACKUPCOMMANDS_H

// stationdb backup [--to DIR], verify FILE and restore FILE: the copies of an SQLite store, by hand.
// A PostgreSQL store is backed up with pg_dump.

#include <QMap>
#include <QString>
#include <QStringList>

class QCommandLineParser;
class QTextStream;

namespace BackupCommands {

bool handles(const QString &command);
void addOptions(QCommandLineParser &parser);
// args: the positional arguments, the command first. Returns the exit code.
int run(const QCommandLineParser &parser, const QStringList &args, const QString &configPath,
        QTextStream &out, QTextStream &err);

// Rows of each table of current that copy lacks (compared on the columns both have); false with
// *problem when either file cannot be read.
bool rowsLacking(const QString &current, const QString &copy, QMap<QString, qint64> *lacking,
                 QString *problem);

} // namespace BackupCommands

#endif // BACKUPCOMMANDS_H
