// Administration of the station's record store. `stationdb migrate --user ROLE` creates or upgrades
// the store's schema as its owner and grants the counters' role what a counter needs.
// `stationdb copy --from PATH` moves an existing station onto the store its userconfig.ini names:
// the records and journal entries of the old SQLite file go in once, however often it runs.
// `backup`, `verify` and `restore` keep checked copies of an SQLite store.
#include "backupcommands.h"
#include "checkcommand.h"
#include "ownerconnection.h"
#include "recordcopy.h"
#include "recorddatabase.h"
#include "recordschema.h"
#include "stationpaths.h"
#include "storefunctions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTextStream>

#include <termios.h>
#include <unistd.h>

namespace {

// Returns 1 so that a caller can write return fail(...) and end the program with a failing exit
// code. The temporary stream flushes when the statement ends, and stderr keeps the message out of
// a redirected report.
int fail(const QString &message)
{
    QTextStream(stderr) << "stationdb: " << message << '\n';
    return 1;
}

// Asked on the terminal without echo; empty when there is no terminal.
QString promptPassword(const QString &role)
{
    // The controlling terminal is opened directly, so the prompt still works when stdin or stdout
    // is redirected.
    QFile tty(QStringLiteral("/dev/tty"));
    if (!tty.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return QString();
    tty.write(QStringLiteral("Password for %1: ").arg(role).toUtf8());
    termios saved{};
    // The result decides both tcsetattr calls: settings that could not be read are neither changed
    // nor written back.
    const bool terminal = tcgetattr(tty.handle(), &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only echo is switched off. The terminal stays in line mode, so readLine() returns at
        // Enter and Backspace still edits. The cast makes the complement happen in the flags' own
        // unsigned type.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH lets the prompt go out first and drops unread input, so keys typed before echo
        // went off do not end up in the password.
        tcsetattr(tty.handle(), TCSAFLUSH, &quiet);
    }
    // The line arrives with its newline, which would otherwise count as part of the password.
    // Enter alone gives an empty string, which openAsOwner() treats as no answer.
    const QString password = QString::fromUtf8(tty.readLine()).remove(QLatin1Char('\n'));
    if (terminal)
        tcsetattr(tty.handle(), TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the cursor still stands behind the prompt.
    tty.write("\n");
    return password;
}

// Opens the store as the owner role. libpq finds the password on its own (PGPASSFILE, a service);
// only when it has none is it asked for, and it never stays in the configuration.
bool openAsOwner(RecordDatabase &store, QString *error)
{
    // The first attempt passes no password, so an SQLite store, or a server that libpq can already
    // log in to, opens without a question.
    if (store.open())
        return true;
    *error = store.lastError();
    // Only libpq's complaint about a missing password leads to the prompt. A wrong password, an
    // unreachable host or any SQLite error goes straight back to the caller.
    if (!store.config().isPostgres() || !error->contains(QLatin1String("no password supplied")))
        return false;
    const QString password = promptPassword(store.config().user);
    // Without an answer, *error keeps the message of the first attempt, which is what main()
    // prints.
    if (password.isEmpty())
        return false;
    // There is one retry only; if it fails too, its message replaces the first one.
    if (store.open(password))
        return true;
    *error = store.lastError();
    return false;
}

// Prints the outcome of migrate from the report the store holds once it is open; nothing is
// changed here.
void report(QTextStream &out, const RecordDatabase::MigrateReport &done, const QString &storeIdentity)
{
    // Equal versions mean there was no upgrade step. A store taken from 3 to 5 prints "schema:
    // version 3 -> 5".
    if (done.from == done.to)
        out << "schema: version " << done.to << ", up to date\n";
    else
        out << "schema: version " << done.from << " -> " << done.to << '\n';
    // With no group role in the report, the whole section on roles and grants is left out, the
    // list of changes included.
    if (!done.counterGroup.isEmpty()) {
        out << "counters' group role " << done.counterGroup << ":";
        // The grants come from the same list the program declares, not from a query of the
        // server's catalogue. Each entry starts with its own line break, so the block is closed by
        // a single newline after the functions.
        for (const RecordSchema::TableGrant &grant : RecordSchema::counterGrants())
            out << "\n  " << grant.table << ": " << grant.statements;
        out << "\n  every other table: nothing";
        for (const QString &function : StoreFunctions::counterFunctions())
            out << "\n  execute " << function;
        out << '\n';
        if (!done.counterRole.isEmpty())
            out << "counters' role " << done.counterRole << ": a member of " << done.counterGroup << '\n';
        out << "supervisor role " << done.supervisorRole << ": select on every table and the audit, the "
            << "counters' functions";
        for (const QString &function : StoreFunctions::supervisorFunctions())
            out << ", execute " << function;
        out << '\n';
        for (const QString &change : done.changes)
            out << "changed: " << change << '\n';
    }
    out << "optStamp: " << done.stampsFilled << " filled, " << done.stampsUnreadable
        << " left empty (optTime unreadable)\n";
    out << "amounts that are not whole numbers: " << done.oddAmounts.count << '\n';
    // The examples may be fewer than the count: with a count of 12 and 5 examples, five lines are
    // printed and then "..." to show that there are more.
    for (const QString &example : done.oddAmounts.examples)
        out << "  Record " << example << '\n';
    if (done.oddAmounts.count > done.oddAmounts.examples.size())
        out << "  ...\n";
    // The counters' receipts name it: a standby or a restored dump keeps it, a new store has its own.
    out << "store identity: " << storeIdentity << '\n';
}

} // namespace

// Runs one command and returns its exit code. The commands that BackupCommands or CheckCommand
// handle leave early with just the settings path. For migrate, copy and counter add, the
// configuration is built in steps: from the file or the environment, then the options, then the
// owner's role, then harden(). Only the finished configuration is given to RecordDatabase, so a
// new setting has to be applied before that point.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("stationdb"));
    // The store's own diagnostics go to the station's log; here only the outcome is of interest.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // The same rule as the station: run in place beside its installation.ini, or installed.
    const StationPaths paths = StationPaths::active();
    // Called before any command is chosen, so it applies to all of them.
    paths.applyCreationMask();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "migrate --user ROLE: creates or upgrades the record store's schema as its owner ROLE, grants the\n"
        "counters' role (user in [records]) what a counter needs, and fills what older rows lack. Run it\n"
        "after each upgrade of the program, before the counters start.\n"
        "copy --from PATH --user ROLE: copies the records and the write journal of a station's old SQLite\n"
        "file (db/database.db) into the record store that the station's userconfig.ini names in [records].\n"
        "Rows copied before are recognised and not copied again.\n"
        "On PostgreSQL, ROLE's password comes from libpq (PGPASSFILE, a service) or a prompt, never from\n"
        "password_file. The server is named by --config FILE, which only root may change, or by --service\n"
        "NAME or the environment (PGHOST, PGSERVICE) without a file; over TCP it must prove its name\n"
        "(sslmode=verify-full, channel_binding=require), on a Unix socket its system user (requirepeer).\n"
        "counter add NAME [--station COUNTER]: a login role NAME of its own for one counter, a member of "
        "the\n"
        "counters' group role, that writes only under the counter's name (default NAME). Set its password\n"
        "afterwards; it runs as the owner, like migrate.\n"
        "backup [--to DIR]: a checked copy of the station's SQLite store.\n"
        "verify FILE: checks a copy.\n"
        "restore FILE: puts a copy in place of the SQLite store (the station must be closed); the replaced\n"
        "file is kept."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("migrate, copy, counter add, backup, verify or restore"));
    const QCommandLineOption fromOption(
        QStringLiteral("from"), QStringLiteral("The old database.db to copy."), QStringLiteral("path"));
    // The default makes value() return the station's file when the option is absent, while isSet()
    // stays false. The choice between file and environment further down relies on that difference.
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
    const QCommandLineOption userOption(QStringLiteral("user"),
                                        QStringLiteral("The role that owns the store's schema (PostgreSQL)."),
                                        QStringLiteral("role"));
    const QCommandLineOption serviceOption(
        QStringLiteral("service"),
        QStringLiteral(
            "migrate, copy: the pg_service.conf entry naming the store, instead of a settings file."),
        QStringLiteral("name"));
    const QCommandLineOption countersOption(
        QStringLiteral("counters"),
        QStringLiteral(
            "migrate: the counters' role to grant what a counter needs (default: user in [records])."),
        QStringLiteral("role"));
    const QCommandLineOption serverUserOption(
        QStringLiteral("server-user"),
        QStringLiteral("migrate, copy over a Unix socket: the system user the PostgreSQL server runs as."),
        QStringLiteral("name"), OwnerConnection::kServerUser);
    parser.addOption(userOption);
    parser.addOption(serviceOption);
    parser.addOption(countersOption);
    parser.addOption(serverUserOption);
    parser.addOption(fromOption);
    parser.addOption(configOption);
    parser.addOption(stationOption);
    // These go into the same parser, so they must be added before process(), which ends the
    // program on an option it does not know.
    BackupCommands::addOptions(parser);
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    // value(0) gives an empty string when no command was typed, where at(0) would be out of range.
    if (CheckCommand::handles(args.value(0))) {
        QTextStream out(stdout);
        return CheckCommand::run(parser.value(configOption), out);
    }
    if (BackupCommands::handles(args.value(0))) {
        QTextStream out(stdout);
        QTextStream err(stderr);
        return BackupCommands::run(parser, args, parser.value(configOption), out, err);
    }
    // The whole list is compared, so "migrate" followed by another word is not accepted as
    // migrate.
    const bool migrate = args == QStringList{QStringLiteral("migrate")};
    // Exactly three words are needed, as in "counter add till3"; the third becomes the login role.
    const bool addCounter = args.size() == 3 && args.at(0) == QLatin1String("counter") &&
                            args.at(1) == QLatin1String("add") && !args.at(2).isEmpty();
    if (!migrate && !addCounter && args != QStringList{QStringLiteral("copy")})
        return fail(QStringLiteral(
            "name the command: migrate, copy, counter add NAME, backup, verify or restore (see --help)"));
    if (!migrate && !addCounter && !parser.isSet(fromOption))
        return fail(QStringLiteral("name the old database with --from PATH"));

    // Read once, and used both to choose the source of the settings and by harden() below.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a file, the server is the one a service or the environment names, as libpq finds it.
    const bool withoutFile =
        !parser.isSet(configOption) &&
        (parser.isSet(serviceOption) || environment.contains(QStringLiteral("PGSERVICE")) ||
         environment.contains(QStringLiteral("PGHOST")));
    StoreConfig config;
    if (withoutFile) {
        config.driver = QStringLiteral("QPSQL");
        // No file can name the station here, so the host name stands in unless --station replaces
        // it.
        config.station = QSysInfo::machineHostName();
    } else {
        const QString configPath = parser.value(configOption);
        // Checked before it is read: a file that passes cannot be swapped for another meanwhile.
        const QString unsafe = OwnerConnection::fileRefusal(configPath);
        // Taken from the settings file's own directory, not the working directory:
        // /srv/a/userconfig.ini gives /srv/a/db/database.db.
        const QString defaultFile =
            QFileInfo(configPath).absoluteDir().filePath(QStringLiteral("db/database.db"));
        QString problem;
        config = StoreConfig::read(configPath, defaultFile, &problem);
        if (!problem.isEmpty())
            return fail(problem);
        // The refusal is held back until the file has been read, because only then is the driver
        // known. It stops PostgreSQL stores; an SQLite store goes on.
        if (config.isPostgres() && !unsafe.isEmpty())
            return fail(unsafe);
    }
    // Applies on top of a settings file too, when both --config and --service are given.
    if (parser.isSet(serviceOption))
        config.service = parser.value(serviceOption);
    if (parser.isSet(stationOption))
        config.station = parser.value(stationOption);
    if (addCounter && !config.isPostgres())
        return fail(QStringLiteral("counters have roles of their own only on a PostgreSQL store"));
    config.owner = true;
    if (config.isPostgres()) {
        if (parser.value(userOption).isEmpty())
            return fail(QStringLiteral("name the role that owns the store with --user ROLE"));
        // Must come before the next line, which overwrites user. With user=till in the file and
        // --user boss, counterRole becomes till and user becomes boss.
        config.counterRole = parser.isSet(countersOption) ? parser.value(countersOption) : config.user;
        config.user = parser.value(userOption);
        // The counters' password file is theirs; the owner's password never goes into the configuration.
        config.passwordFile.clear();
        QString refusal;
        // Comes after the role, service and password file are settled, since it judges the
        // configuration as it will be used. An empty result carries its reason in refusal;
        // otherwise the returned configuration replaces this one entirely.
        const std::optional<StoreConfig> proven =
            OwnerConnection::harden(config, parser.value(serverUserOption), environment, &refusal);
        if (!proven)
            return fail(refusal);
        config = *proven;
    }

    RecordDatabase store(config, QStringLiteral("stationdb"));
    QString openError;
    if (!openAsOwner(store, &openError))
        return fail(openError);
    QTextStream out(stdout);
    if (migrate) {
        // There is no separate migration call: the report is already there once the store is open.
        report(out, store.migrateReport(), store.storeIdentity());
        return 0;
    }
    if (addCounter) {
        const QString role = args.at(2);
        // Without --station the role's name serves for both; "counter add till3 --station Till"
        // makes role till3 writing as Till.
        const QString station = parser.isSet(stationOption) ? parser.value(stationOption) : role;
        const QString group = store.migrateReport().counterGroup;
        QSqlQuery query(store.connection());
        QString error;
        // The chain stops at the first failure, so commit is reached only when addCounter()
        // succeeded. All three steps use the same connection, which puts its work inside this
        // transaction.
        const bool added = query.exec(QStringLiteral("begin")) &&
                           StoreFunctions::addCounter(store.connection(), role, station, group, &error) &&
                           query.exec(QStringLiteral("commit"));
        if (!added) {
            query.exec(QStringLiteral("rollback"));
            return fail(QStringLiteral("cannot add counter %1: %2")
                            .arg(role, error.isEmpty() ? query.lastError().text() : error));
        }
        out << "counter " << station << ": login role " << role << ", a member of " << group
            << ", writes under no other counter's name\n"
            << "set its password, as the owner:  psql -d " << config.database << " -c '\\password " << role
            << "'\n"
            << "then, on that counter: user=" << role << " and station=" << station
            << " in [records], and the password in its password_file\n";
        return 0;
    }
    RecordCopy copy(&store, config.station);
    CopyCounts counts;
    // The result is kept until the end, so the counts are printed even when the copy failed.
    const bool copied = copy.copyFrom(parser.value(fromOption), &counts);
    out << "records: " << counts.records << " copied, " << counts.recordsAlreadyThere << " already there\n"
        << "journal entries: " << counts.entries << " copied, " << counts.entriesAlreadyThere
        << " already there";
    // Continues the journal line above, whose newline is written only after this.
    if (counts.entriesRefused > 0)
        out << ", " << counts.entriesRefused << " refused (the store holds an open entry for the card)";
    out << '\n';
    if (counts.oddAmounts > 0) {
        out << "amounts that are not whole numbers: " << counts.oddAmounts << '\n';
        for (const QString &example : counts.oddAmountExamples)
            out << "  Record " << example << " (id in the file)\n";
    }
    // Sends the counts out before fail() writes to stderr, so the error appears below them on a
    // terminal.
    out.flush();
    return copied ? 0 : fail(copy.lastError());
}
