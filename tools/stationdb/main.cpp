// Administration of the station's record store. `stationdb copy --from PATH` moves an existing
// station onto the store its userconfig.ini names: the records and journal entries of the old
// SQLite file go in once, however often it runs.
#include "backupcommands.h"
#include "recordcopy.h"
#include "recorddatabase.h"
#include "stationpaths.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

namespace {

int fail(const QString &message)
{
    QTextStream(stderr) << "stationdb: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("stationdb"));
    // The store's own diagnostics go to the station's log; here only the outcome is of interest.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // The same rule as the station: run in place beside its installation.ini, or installed.
    const StationPaths paths = StationPaths::active();
    paths.applyCreationMask();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "copy --from PATH: copies the records and the write journal of a station's old SQLite file\n"
        "(db/database.db) into the record store that the station's userconfig.ini names in [records].\n"
        "Rows copied before are recognised and not copied again.\n"
        "backup [--to DIR]: a checked copy of the station's SQLite store.\n"
        "verify FILE: checks a copy.\n"
        "restore FILE: puts a copy in place of the SQLite store (the station must be closed); the replaced\n"
        "file is kept."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("copy, backup, verify or restore"));
    const QCommandLineOption fromOption(
        QStringLiteral("from"), QStringLiteral("The old database.db to copy."), QStringLiteral("path"));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("The userconfig.ini naming the store (default: the station's); an SQLite store is the "
                       "db/database.db beside it."),
        QStringLiteral("path"), paths.userConfigFile());
    const QCommandLineOption stationOption(
        QStringLiteral("station"),
        QStringLiteral(
            "The counter the file belongs to (default: station in [records], else the host name)."),
        QStringLiteral("name"));
    parser.addOption(fromOption);
    parser.addOption(configOption);
    parser.addOption(stationOption);
    BackupCommands::addOptions(parser);
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (BackupCommands::handles(args.value(0))) {
        QTextStream out(stdout);
        QTextStream err(stderr);
        return BackupCommands::run(parser, args, parser.value(configOption), out, err);
    }
    if (args != QStringList{QStringLiteral("copy")})
        return fail(QStringLiteral("name the command: copy (see --help)"));
    if (!parser.isSet(fromOption))
        return fail(QStringLiteral("name the old database with --from PATH"));

    const QString configPath = parser.value(configOption);
    const QString defaultFile =
        QFileInfo(configPath).absoluteDir().filePath(QStringLiteral("db/database.db"));
    QString problem;
    StoreConfig config = StoreConfig::read(configPath, defaultFile, &problem);
    if (!problem.isEmpty())
        return fail(problem);
    if (parser.isSet(stationOption))
        config.station = parser.value(stationOption);

    RecordDatabase store(config, QStringLiteral("stationdb"));
    if (!store.open())
        return fail(store.lastError());
    RecordCopy copy(&store, config.station);
    CopyCounts counts;
    const bool copied = copy.copyFrom(parser.value(fromOption), &counts);
    QTextStream out(stdout);
    out << "records: " << counts.records << " copied, " << counts.recordsAlreadyThere << " already there\n"
        << "journal entries: " << counts.entries << " copied, " << counts.entriesAlreadyThere
        << " already there";
    if (counts.entriesRefused > 0)
        out << ", " << counts.entriesRefused << " refused (the store holds an open entry for the card)";
    out << '\n';
    out.flush();
    return copied ? 0 : fail(copy.lastError());
}
