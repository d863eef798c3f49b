/*
 * Checks whether a counter can work with the store its configuration names, and prints one line
 * per finding and a verdict that becomes the exit code. run() reads the configuration and takes
 * the PostgreSQL or the SQLite path; the steps write to one shared Report, which counts failures
 * and warnings. On PostgreSQL the first steps share a single connection, opened with the counter's
 * own settings, and a failed login or an unreadable schema ends the path early, since later steps
 * query that connection and its tables. The trial open at the end runs when nothing has failed so
 * far. On SQLite the file's rights come first, then its contents, its copies and its lock.
 * connectionFailure() turns libpq's messages into a cause with a remedy, and parsePrivileges()
 * reads the grant lists that the rights check compares with the server.
 */
#include "checkcommand.h"

#include "passwordfile.h"
#include "recorddatabase.h"
#include "recordschema.h"
#include "storefunctions.h"
#include "recordstore.h"
#include "storebackup.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTextStream>

#include <libpq-fe.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace CheckCommand {

namespace {

// Several checks use this as their fix and some append to it, such as ": it grants the counters'
// role what a counter needs". It therefore ends without a full stop.
const QString kOwnerFix =
    QStringLiteral("run  stationdb migrate --user OWNER  on one counter (docs/server-guide.md: "
                   "\"Creating the tables\")");
// The privileges a table can carry; a counter should hold only those counterGrants() lists.
const QStringList kTablePrivileges = {QStringLiteral("SELECT"),   QStringLiteral("INSERT"),
                                      QStringLiteral("UPDATE"),   QStringLiteral("DELETE"),
                                      QStringLiteral("TRUNCATE"), QStringLiteral("REFERENCES"),
                                      QStringLiteral("TRIGGER")};

// getpwuid() returns a pointer into storage that its next call may overwrite, so the name is
// copied into a QString at once. A uid with no account entry, as on files brought from another
// machine, is shown as its number.
QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

// Falls back to the number for an unknown gid, as userName() does for a uid.
QString groupName(gid_t gid)
{
    const group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A regular
// file with st_mode 0100640 gives 0640, padded to four octal digits, so the text reads like "0640
// root:cardstation", the form in which the fixes name a mode.
QString modeText(const struct stat &info)
{
    return QStringLiteral("%1 %2:%3")
        .arg(unsigned(info.st_mode & 07777), 4, 8, QLatin1Char('0'))
        .arg(userName(info.st_uid), groupName(info.st_gid));
}

// stat() follows symbolic links, so the mode and owner are those of the target. On false, *info
// holds nothing usable; callers look at it after true.
bool statPath(const QString &path, struct stat *info)
{
    return ::stat(QFile::encodeName(path).constData(), info) == 0;
}

// Doubles the quotes inside the name, so a"b becomes "a""b". Without the quotes PostgreSQL would
// fold a name such as StoreIdentity to lower case and find no such table.
QString quotedName(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

// libpq's messages span lines and repeat "FATAL:" prefixes; one line reads better in a report.
QString oneLine(const QString &text)
{
    // simplified() has to come first: it turns line breaks and runs of blanks into single spaces,
    // and the phrase removed next begins with exactly one space.
    QString line = text.simplified();
    line.remove(QStringLiteral(" QPSQL: Unable to connect"));
    return line;
}

// The report's lines as they come, and the verdict at the end.
class Report
{
public:
    // The report keeps a reference to the stream, so the stream must outlive it.
    explicit Report(QTextStream &out) : m_out(out) {}

    // ok(), warn() and fail() come through here, as do ready-made lines from connectionFailure(),
    // so the two counters agree with what was printed. The flush after each line shows progress
    // while a later step waits for a server.
    void add(const Line &line)
    {
        if (line.verdict == Verdict::Failed)
            ++m_failures;
        else if (line.verdict == Verdict::Warning)
            ++m_warnings;
        m_out << line.format() << '\n';
        m_out.flush();
    }
    // The braces fill Line in the order verdict, topic, text, fix. An empty fix makes format()
    // leave out the "Fix:" part.
    void ok(const QString &topic, const QString &text) { add({Verdict::Ok, topic, text, QString()}); }
    void warn(const QString &topic, const QString &text, const QString &fix)
    {
        add({Verdict::Warning, topic, text, fix});
    }
    void fail(const QString &topic, const QString &text, const QString &fix)
    {
        add({Verdict::Failed, topic, text, fix});
    }
    // Lets checkPostgres() skip its closing trial open once a problem has been reported. Warnings
    // do not count.
    bool failed() const { return m_failures > 0; }

    // Prints the verdict and gives the exit code: 1 with at least one failure, otherwise 0, even
    // with warnings. Failures hide the count of warnings: 1 failure and 3 warnings end in "result:
    // 1 problem: ...".
    int finish()
    {
        if (m_failures > 0)
            m_out << "result: " << m_failures << (m_failures == 1 ? " problem" : " problems")
                  << ": a counter cannot work with this store as it is\n";
        else if (m_warnings > 0)
            m_out << "result: a counter can work with this store; " << m_warnings
                  << (m_warnings == 1 ? " warning" : " warnings") << " to look at\n";
        else
            m_out << "result: a counter can work with this store\n";
        m_out.flush();
        return m_failures > 0 ? 1 : 0;
    }

private:
    QTextStream &m_out;
    int m_failures = 0;
    int m_warnings = 0;
};

// The store's own diagnostics would repeat each line on standard error; the report says it all.
class QuietLog
{
public:
    // The message handler belongs to the whole process, so while this object lives, messages from
    // Qt and its SQL drivers are dropped as well. The previous handler is kept and put back by the
    // destructor, which covers the early returns of run().
    QuietLog() : m_previous(qInstallMessageHandler(&QuietLog::drop)) {}
    ~QuietLog() { qInstallMessageHandler(m_previous); }
    // A copy would put the old handler back a second time, perhaps while another object still
    // relies on silence.
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

private:
    static void drop(QtMsgType, const QMessageLogContext &, const QString &) {}
    QtMessageHandler m_previous;
};

// A connection of the check's own, removed with the object.
class Connection
{
public:
    // The handle addDatabase() returns is dropped on purpose: the connection is found again by its
    // name. Qt replaces an existing connection of the same name, so objects alive at the same time
    // need different names.
    Connection(const QString &driver, const QString &name) : m_name(name)
    {
        QSqlDatabase::addDatabase(driver, m_name);
    }
    // Qt wants no QSqlDatabase or query of a connection left when it is removed. Users of this
    // class therefore declare their handles after the Connection, so that they are destroyed
    // before it. The temporary used for close() is gone by the end of its statement.
    ~Connection()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The false keeps Qt from opening the connection by itself, which would happen before the
    // host, user and options are set.
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// ---- PostgreSQL -----------------------------------------------------------------------------------

// Opens db as RecordDatabase::open() does for a counter; *error gets libpq's message.
bool connectAsCounter(QSqlDatabase db, const StoreConfig &config, QString *error,
                      const QString &extraOptions = QString())
{
    // Connection options take effect at open(), so they are set beforehand. extraOptions is joined
    // on as it is and must bring its own leading semicolon, as ";hostaddr=..." does in
    // checkOtherHosts().
    db.setConnectOptions(config.connectOptions() + extraOptions);
    db.setHostName(config.driverHost());
    db.setPort(config.driverPort());
    db.setDatabaseName(config.database);
    db.setUserName(config.user);
    QString password;
    // The file is read afresh for each connection. When that fails no connection is tried, and the
    // reader's problem text takes the place of libpq's message; connectionFailure() has a branch
    // for texts about the password file.
    if (!config.passwordFile.isEmpty()) {
        QString problem;
        if (!PasswordFile::read(config.passwordFile, &password, &problem)) {
            *error = problem;
            return false;
        }
    }
    db.setPassword(password);
    const bool opened = db.open();
    // The password is needed for open() alone. Clearing it here, on success and on failure, keeps
    // it from staying readable in the connection object.
    db.setPassword(QString());
    if (!opened)
        *error = oneLine(db.lastError().text());
    return opened;
}

// The driver hands out its PGconn pointer inside a QVariant, and the type name is compared before
// the cast because a wrong cast would be undefined behaviour. The driver still owns the
// connection: callers must not finish it, nor use it after db is closed. Null means the driver
// offers no such handle, and callers have to allow for that.
PGconn *libpqHandle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
}

// Asks the live connection for the value in effect, so defaults and environment variables count as
// well as the configuration. PQconninfo() allocates the array, which ends at a null keyword and
// may itself be null. The value is copied before the array is freed. An option that is not set
// gives an empty string.
QString connOption(PGconn *conn, const char *keyword)
{
    QString value;
    PQconninfoOption *options = PQconninfo(conn);
    for (PQconninfoOption *option = options; option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, keyword) == 0 && option->val)
            value = QString::fromLocal8Bit(option->val);
    }
    PQconninfoFree(options);
    return value;
}

// The first row of a query, or an empty list with *error.
QVariantList firstRow(QSqlDatabase db, const QString &sql, QString *error = nullptr,
                      const QVariantList &values = {})
{
    // The values fill the question marks in sql in order. The result is copied into a list, so
    // nothing of the query remains open on the connection when this returns.
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // PostgreSQL prepares no "show".
    bool done = false;
    if (values.isEmpty()) {
        done = query.exec(sql);
    } else {
        query.prepare(sql);
        for (const QVariant &value : values)
            query.addBindValue(value);
        done = query.exec();
    }
    // A failed query and one without rows both give an empty list; in the second case *error may
    // be empty too. Callers often chain value(0) to the result without a test: on an empty list it
    // yields an invalid QVariant, which reads as "", false or null.
    if (!done || !query.next()) {
        if (error)
            *error = oneLine(query.lastError().text());
        return {};
    }
    QVariantList row;
    for (int i = 0; i < query.record().count(); ++i)
        row << query.value(i);
    return row;
}

// A host's own entry in ports wins, then the common port, then 5432, PostgreSQL's default. With
// ports 5432 and 5433, index 1 gives 5433; with no list and port 0, index 1 gives 5432.
int portOfHost(const StoreConfig &config, int index)
{
    if (index < config.ports.size())
        return config.ports.at(index);
    return config.port > 0 ? config.port : 5432;
}

// With a list of hosts the configuration cannot tell which one answered, so libpq is asked; the
// configured values serve when there is no handle.
void checkServer(QSqlDatabase db, PGconn *conn, const StoreConfig &config, Report &report)
{
    const QStringList hosts = config.hosts();
    const QString host = conn ? QString::fromLocal8Bit(PQhost(conn)) : config.host;
    const int port = conn ? QString::fromLatin1(PQport(conn)).toInt() : config.port;
    int index = -1;
    for (int i = 0; i < hosts.size(); ++i) {
        // Host and port must both match, since two servers may share a name and differ in port. In
        // a list db1,db2 a connection to db2 gets index 1 and is reported as "host 2 of 2".
        if (hosts.at(i) == host && portOfHost(config, i) == port)
            index = i;
    }
    const QString version = firstRow(db, QStringLiteral("show server_version")).value(0).toString();
    QString where = QStringLiteral("%1 port %2").arg(host).arg(port);
    if (hosts.size() > 1)
        where += QStringLiteral(", host %1 of %2 (%3)").arg(index + 1).arg(hosts.size()).arg(config.host);
    report.ok(QStringLiteral("server"), where + QStringLiteral(", PostgreSQL ") + version);
}

// Judges the connection as it was made, not as it was configured, because some sslmode values let
// libpq go on without TLS when the server offers none.
void checkTransport(PGconn *conn, const StoreConfig &config, Report &report)
{
    const QString topic = QStringLiteral("tls");
    if (!conn) {
        report.warn(topic, QStringLiteral("cannot tell: the driver gives no libpq connection"), QString());
        return;
    }
    const QString host = QString::fromLocal8Bit(PQhost(conn));
    // For a Unix socket PQhost() gives the socket's folder, which starts with a slash. Nothing
    // crosses a network there, so the line tells which account is at the other end instead of a
    // cipher.
    if (host.startsWith(QLatin1Char('/'))) {
        ucred peer{};
        socklen_t size = sizeof peer;
        const QString socket = QStringLiteral("%1/.s.PGSQL.%2").arg(host, QString::fromLatin1(PQport(conn)));
        // The kernel supplies the user and process of the peer, so this does not rest on what the
        // server says of itself.
        if (::getsockopt(PQsocket(conn), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            report.warn(topic, QStringLiteral("Unix socket %1; its peer cannot be read").arg(socket),
                        QString());
            return;
        }
        const QString required = connOption(conn, "requirepeer");
        report.ok(QStringLiteral("socket"),
                  QStringLiteral("Unix socket %1, no TLS; the server runs as %2 (process %3)%4")
                      .arg(socket, userName(peer.uid))
                      .arg(peer.pid)
                      .arg(required.isEmpty() ? QStringLiteral(", requirepeer not set")
                                              : QStringLiteral(", requirepeer=%1 checked").arg(required)));
        return;
    }
    // Read before the TLS test because the warning for a plain connection quotes it too.
    const QString sslmode = connOption(conn, "sslmode");
    if (!PQsslInUse(conn)) {
        report.warn(
            topic,
            QStringLiteral("none (sslmode=%1): the password exchange and the records cross the network "
                           "in clear")
                .arg(sslmode),
            QStringLiteral("ssl = on on the server, hostssl lines in its pg_hba.conf, and sslmode "
                           "unset (verify-full) with sslrootcert in [records]"));
        return;
    }
    const QString cipher = QStringLiteral("%1 %2").arg(QString::fromLatin1(PQsslAttribute(conn, "protocol")),
                                                       QString::fromLatin1(PQsslAttribute(conn, "cipher")));
    const QString root = connOption(conn, "sslrootcert");
    // Of libpq's modes, verify-full alone checks both the issuing authority and the host name.
    // verify-ca leaves out the name, and the remaining modes that got this far encrypt without a
    // required check of who answers. Hence one ok and two different warnings.
    if (sslmode == QLatin1String("verify-full")) {
        // An empty sslrootcert means libpq used its default place in the home folder of the user
        // running this check, so that path is named.
        report.ok(topic,
                  QStringLiteral("%1, sslmode=verify-full: the server's certificate is from the authority "
                                 "in %2 and is for %3")
                      .arg(cipher, root.isEmpty() ? QStringLiteral("~/.postgresql/root.crt") : root, host));
    } else if (sslmode == QLatin1String("verify-ca")) {
        report.warn(
            topic, QStringLiteral("%1, sslmode=verify-ca: the certificate's name is not checked").arg(cipher),
            QStringLiteral("leave sslmode out of [records] (verify-full), with a certificate for each "
                           "server's name"));
    } else {
        report.warn(
            topic,
            QStringLiteral("%1, sslmode=%2: the server's certificate is not checked, so any machine on "
                           "the way could pose as the store")
                .arg(cipher, sslmode),
            QStringLiteral("leave sslmode out of [records] (verify-full) and name the authority's "
                           "root.crt in sslrootcert"));
    }
    Q_UNUSED(config)
}

// A superuser passes the server's privilege checks, and an owner can grant itself back whatever
// was revoked, so with either the rights listed later protect nothing. It is a warning because the
// counter can still work.
void checkRole(QSqlDatabase db, Report &report)
{
    QString error;
    // One round trip brings the role, its superuser flag and how many relations it owns in the
    // current schema. current_user is what the server took the login for, which holds even if the
    // configuration says something else.
    const QVariantList row = firstRow(
        db,
        QStringLiteral(
            "select current_user, r.rolsuper, (select count(*) from pg_class c where c.relowner = r.oid "
            "and c.relnamespace = (select oid from pg_namespace where nspname = current_schema())) "
            "from pg_roles r where r.rolname = current_user"),
        &error);
    if (row.isEmpty()) {
        report.warn(QStringLiteral("role"), QStringLiteral("cannot be read: %1").arg(error), QString());
        return;
    }
    const QString role = row.value(0).toString();
    const bool superuser = row.value(1).toBool();
    const qint64 owned = row.value(2).toLongLong();
    if (superuser || owned > 0) {
        report.warn(
            QStringLiteral("role"),
            QStringLiteral("%1 %2: whoever reads this counter's password_file may change or delete "
                           "records")
                .arg(role, superuser ? QStringLiteral("is a superuser")
                                     : QStringLiteral("owns %1 of the store's tables").arg(owned)),
            QStringLiteral(
                "let the counters log in with a role that owns nothing (docs/server-guide.md: the two "
                "roles), and migrate as the owner role"));
        return;
    }
    report.ok(QStringLiteral("role"),
              QStringLiteral("%1, owns nothing in the store, not a superuser").arg(role));
}

// The schema's version, or -1 when a counter could not read it (the line says why).
int checkSchema(QSqlDatabase db, const StoreConfig &config, Report &report)
{
    const QString topic = QStringLiteral("schema");
    QSqlQuery query(db);
    const int latest = RecordSchema::latestVersion();
    // coalesce() turns an empty version table into 0, so "no rows" is an old version and not an
    // error. The quoted names keep their capitals.
    if (!query.exec(QStringLiteral(R"(select coalesce(max("version"), 0) from "SchemaVersion")")) ||
        !query.next()) {
        // The SQLSTATE separates the causes without depending on the language of the message:
        // 42P01 is an undefined table, 42501 a missing privilege. The second is reported under
        // "rights", as the tables are there but closed to this role.
        const QString code = query.lastError().nativeErrorCode();
        if (code == QLatin1String("42P01"))
            report.fail(topic, QStringLiteral("the store has no tables: it was never migrated"), kOwnerFix);
        else if (code == QLatin1String("42501"))
            report.fail(
                QStringLiteral("rights"),
                QStringLiteral("role %1 may not read the schema's version: it holds none of a counter's "
                               "rights")
                    .arg(config.user),
                kOwnerFix + QStringLiteral(", with user in [records] naming the counters' role"));
        else
            report.fail(topic, QStringLiteral("cannot be read: %1").arg(oneLine(query.lastError().text())),
                        QString());
        // Makes checkPostgres() stop: the checks after this one would repeat the same cause in
        // other words.
        return -1;
    }
    const int version = query.value(0).toInt();
    // A difference in either direction is a failure, yet the version is still returned and the
    // later checks run. With a store at 3 and a program at 5 the report names both numbers, then
    // goes on to the rights.
    if (version < latest)
        report.fail(topic,
                    QStringLiteral("version %1, the program's %2: the counter reads cards but writes none "
                                   "(\"%3\")")
                        .arg(version)
                        .arg(latest)
                        .arg(RecordDatabase::outdatedText()),
                    kOwnerFix);
    else if (version > latest)
        report.fail(topic,
                    QStringLiteral("version %1, newer than the program's %2: the counter writes nothing")
                        .arg(version)
                        .arg(latest),
                    QStringLiteral("install this program's newer version on the counter"));
    else
        report.ok(topic, QStringLiteral("version %1, the program's %2").arg(version).arg(latest));
    return version;
}

// to_regclass() gives null for an unknown table where a plain cast would raise an error. A query
// that fails ends as null too, so it counts as "does not exist".
bool tableExists(QSqlDatabase db, const QString &table)
{
    return !firstRow(db, QStringLiteral("select to_regclass(?)::text"), nullptr, {quotedName(table)})
                .value(0)
                .isNull();
}

// Asks about the table as a whole, or about one column when it is given. The server says yes for a
// column when the whole table is granted, but not the other way round. A failed query counts as
// not held.
bool holds(QSqlDatabase db, const QString &table, const QString &privilege, const QString &column = QString())
{
    if (column.isEmpty())
        return firstRow(db, QStringLiteral("select has_table_privilege(current_user, ?, ?)"), nullptr,
                        {quotedName(table), privilege})
            .value(0)
            .toBool();
    return firstRow(db, QStringLiteral("select has_column_privilege(current_user, ?, ?, ?)"), nullptr,
                    {quotedName(table), column, privilege})
        .value(0)
        .toBool();
}

// Compares both ways: what the role lacks of counterGrants() and what it holds beyond it. The
// server is asked about effective rights, so those that come through membership in another role
// are included.
void checkRights(QSqlDatabase db, Report &report)
{
    QStringList missing;
    QStringList extra;
    QStringList expected;
    QStringList listed;
    for (const RecordSchema::TableGrant &grant : RecordSchema::counterGrants()) {
        const QString table = QLatin1String(grant.table);
        listed << table;
        expected << QStringLiteral("%1 %2").arg(table, QLatin1String(grant.statements));
        // A table of a later migration than the store's: the schema's line says so already.
        if (!tableExists(db, table))
            continue;
        const QList<Privilege> privileges = parsePrivileges(QLatin1String(grant.statements));
        // Collects the privileges expected on the whole table. The loop over kTablePrivileges
        // needs it to tell an expected right from a surplus one.
        QStringList wholeTable;
        for (const Privilege &privilege : privileges) {
            if (privilege.columns.isEmpty()) {
                wholeTable << privilege.name;
                if (!holds(db, table, privilege.name))
                    missing << QStringLiteral("%1 %2").arg(table, privilege.name.toLower());
                continue;
            }
            // Each column is asked for by itself, so the report names just those that are missing.
            for (const QString &column : privilege.columns) {
                if (!holds(db, table, privilege.name, column))
                    missing << QStringLiteral("%1 %2 (%3)").arg(table, privilege.name.toLower(), column);
            }
        }
        // For a grant of SELECT and UPDATE ("a"), wholeTable holds SELECT alone. A role that may
        // update the whole table passes the column test above and is caught here as having more
        // than it needs; one with the column right alone is not.
        for (const QString &privilege : kTablePrivileges) {
            if (!wholeTable.contains(privilege) && holds(db, table, privilege))
                extra << QStringLiteral("%1 %2").arg(table, privilege.toLower());
        }
    }
    // Looks for rights on tables of the schema that the grants do not mention; a counter needs
    // none there. If this query fails, the surplus on such tables goes unreported and the check
    // carries on.
    QSqlQuery tables(db);
    tables.setForwardOnly(true);
    if (tables.exec(QStringLiteral("select tablename from pg_tables where schemaname = current_schema()"))) {
        // The names are gathered first and the query finished before holds() runs. A forward-only
        // result is still being read from the connection, and another query on the same connection
        // would cut it off.
        QStringList others;
        while (tables.next()) {
            if (!listed.contains(tables.value(0).toString()))
                others << tables.value(0).toString();
        }
        tables.finish();
        for (const QString &table : others) {
            for (const QString &privilege : kTablePrivileges) {
                if (holds(db, table, privilege))
                    extra << QStringLiteral("%1 %2").arg(table, privilege.toLower());
            }
        }
    }
    // Every write of a counter goes through the store's functions.
    for (const QString &function : StoreFunctions::counterFunctions()) {
        // The function is named with its schema and argument types, the form
        // has_function_privilege() takes. quote_ident() quotes the schema's name when it needs it.
        const QString signature = QStringLiteral("%1.%2").arg(
            firstRow(db, QStringLiteral("select quote_ident(current_schema())")).value(0).toString(), function);
        const QVariantList found =
            firstRow(db, QStringLiteral("select has_function_privilege(current_user, ?, 'EXECUTE')"), nullptr,
                     {signature});
        // An unknown function makes the query fail and gives an empty row, so "not there" and "not
        // allowed" both count as lacking. The report keeps the part before the parenthesis:
        // f(text, integer) is shown as f.
        if (found.isEmpty() || !found.value(0).toBool())
            missing << QStringLiteral("execute %1").arg(function.section(QLatin1Char('('), 0, 0));
    }
    const QString topic = QStringLiteral("rights");
    // Missing rights stop the counter's work, so they are reported alone and the surplus is left
    // for the next run. Surplus rights by themselves are a warning.
    if (!missing.isEmpty()) {
        report.fail(
            topic,
            QStringLiteral("the role lacks %1: the counter's writes fail (\"操作记录写入数据库失败.\")")
                .arg(missing.join(QStringLiteral(", "))),
            kOwnerFix + QStringLiteral(": it grants the counters' role what a counter needs"));
        return;
    }
    if (!extra.isEmpty()) {
        report.warn(topic,
                    QStringLiteral("more than a counter needs: %1").arg(extra.join(QStringLiteral(", "))),
                    kOwnerFix + QStringLiteral(": it takes back what a counter does not need"));
        return;
    }
    report.ok(topic, QStringLiteral("as the program expects: %1").arg(expected.join(QStringLiteral("; "))));
}

void checkIdentity(QSqlDatabase db, Report &report)
{
    const QString topic = QStringLiteral("store identity");
    // The table's absence is tested first, so that a store without it gets a warning, while a
    // table that is there but gives no row is a failure.
    if (!tableExists(db, QStringLiteral("StoreIdentity"))) {
        report.warn(topic, QStringLiteral("none yet: the counters keep no receipts for this store"),
                    kOwnerFix);
        return;
    }
    QString error;
    const QVariantList row = firstRow(db, QStringLiteral(R"(select "id" from "StoreIdentity")"), &error);
    if (row.isEmpty())
        report.fail(topic, QStringLiteral("cannot be read: %1").arg(error), kOwnerFix);
    else
        report.ok(topic, row.value(0).toString());
}

// Whether the server takes writes; on a primary, its standbys as far as the role may see them.
void checkReplication(QSqlDatabase db, const StoreConfig &config, Report &report)
{
    const QVariantList row =
        firstRow(db, QStringLiteral("select pg_is_in_recovery(), current_setting('transaction_read_only'), "
                                    "current_setting('synchronous_standby_names')"));
    if (row.isEmpty()) {
        report.fail(QStringLiteral("writes"), QStringLiteral("cannot tell whether the server takes writes"),
                    QString());
        return;
    }
    // The order of these two tests matters: a standby in recovery also reports
    // transaction_read_only as on. Tested second, it would be sent to a setting that cannot be
    // changed there.
    if (row.value(0).toBool()) {
        report.fail(QStringLiteral("writes"),
                    QStringLiteral("a standby: it answers reads and refuses every write"),
                    QStringLiteral("name the primary in host (several servers: host=db1,db2 and "
                                   "target_session_attrs=read-write), or, when the primary is lost, promote "
                                   "this server (docs/server-guide.md: \"Promoting the standby\")"));
        return;
    }
    // Since recovery is ruled out, "on" now comes from a default set for the server, the database
    // or the role; the fix names all three places.
    if (row.value(1).toString() == QLatin1String("on")) {
        report.fail(QStringLiteral("writes"),
                    QStringLiteral("the server takes no writes: default_transaction_read_only is on for this "
                                   "database or role"),
                    QStringLiteral("on the server: alter database %1 reset default_transaction_read_only "
                                   "(or the role's or postgresql.conf's setting), then reload")
                        .arg(config.database));
        return;
    }
    report.ok(QStringLiteral("writes"), QStringLiteral("a primary: it takes writes"));

    const QString syncNames = row.value(2).toString();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The view has a row for each standby connected at this moment, so one that is down is simply
    // absent. Ordering by name keeps reports comparable between runs.
    if (!query.exec(QStringLiteral("select application_name, state, sync_state, replay_lag::text, "
                                   "pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)::bigint "
                                   "from pg_stat_replication order by application_name"))) {
        report.warn(QStringLiteral("standbys"),
                    QStringLiteral("cannot be read: %1").arg(oneLine(query.lastError().text())), QString());
        return;
    }
    QStringList standbys;
    bool syncSeen = false;
    bool hidden = false;
    while (query.next()) {
        const QString name = query.value(0).toString();
        // The server shows the name but blanks the other columns for a role without the right to
        // see them. hidden remembers this, because the standby's synchronous state is then
        // unknown.
        if (query.value(1).isNull()) {
            hidden = true;
            standbys << QStringLiteral("%1 (its state needs pg_read_all_stats)").arg(name);
            continue;
        }
        const QString syncState = query.value(2).toString();
        // "sync" and "quorum" mark standbys whose answer a commit may wait for. "async" and
        // "potential" do not count.
        syncSeen = syncSeen || syncState == QLatin1String("sync") || syncState == QLatin1String("quorum");
        QString text = QStringLiteral("%1 %2 %3").arg(name, query.value(1).toString(), syncState);
        // The byte distance and the lag are null until the standby has reported its position, and
        // the server may leave the lag empty when it is idle. They are added when present.
        if (!query.value(4).isNull())
            text += QStringLiteral(", %1 bytes behind").arg(query.value(4).toLongLong());
        if (!query.value(3).isNull())
            text += QStringLiteral(", replay lag %1").arg(query.value(3).toString());
        standbys << text;
    }
    const QString topic = QStringLiteral("standbys");
    // With synchronous names set and no standby in that role, commits wait without end. hidden
    // holds the failure back, because a standby with an invisible state may be the one awaited.
    // With 'db2' configured and db2 streaming as async, this branch reports the failure.
    if (!syncNames.isEmpty() && !syncSeen && !hidden) {
        report.fail(topic,
                    QStringLiteral("synchronous_standby_names = '%1' but no such standby streams%2: every "
                                   "commit waits for it and the counters' writes fail")
                        .arg(syncNames, standbys.isEmpty() ? QString()
                                                           : QStringLiteral(" (%1)").arg(
                                                                 standbys.join(QStringLiteral("; ")))),
                    QStringLiteral("on this server: synchronous_standby_names = '' in postgresql.conf and "
                                   "systemctl reload postgresql, until the standby streams again"));
        return;
    }
    // No standby is normal for a single host, but with several hosts configured a fail-over would
    // have nowhere to go.
    if (standbys.isEmpty()) {
        if (config.hosts().size() > 1)
            report.warn(topic,
                        QStringLiteral("none streams from this server, although [records] names %1 hosts")
                            .arg(config.hosts().size()),
                        QStringLiteral("start the standby, or make it again (docs/server-guide.md: \"A "
                                       "primary and a standby\")"));
        else
            report.ok(topic, QStringLiteral("none"));
        return;
    }
    report.ok(topic, standbys.join(QStringLiteral("; ")) +
                         (syncNames.isEmpty()
                              ? QString()
                              : QStringLiteral(" (synchronous_standby_names = '%1')").arg(syncNames)));
}

// The other servers of a host list, each on a connection of its own: a fail-over goes there.
void checkOtherHosts(PGconn *conn, const StoreConfig &config, Report &report)
{
    // A host list connects to one server and says nothing of the rest, so they are tried one by
    // one. Without a libpq handle the server already reached cannot be told from the others, and
    // the check is left out.
    const QStringList hosts = config.hosts();
    if (hosts.size() < 2 || !conn)
        return;
    const QString reachedHost = QString::fromLocal8Bit(PQhost(conn));
    const int reachedPort = QString::fromLatin1(PQport(conn)).toInt();
    for (int i = 0; i < hosts.size(); ++i) {
        if (hosts.at(i) == reachedHost && portOfHost(config, i) == reachedPort)
            continue;
        // The copy is narrowed to one server while user, password file and TLS settings stay the
        // counter's. Session attributes become "any" because a demand for read-write would turn
        // away a standby, which is the expected answer here.
        StoreConfig one = config;
        one.host = hosts.at(i);
        one.port = portOfHost(config, i);
        one.ports.clear();
        one.targetSessionAttrs = QStringLiteral("any");
        const QString topic = QStringLiteral("host %1").arg(i + 1);
        const QString name = QStringLiteral("%1 port %2").arg(one.host).arg(one.port);
        // The index in the name keeps this connection apart from the main one, which is still
        // open.
        Connection other(QStringLiteral("QPSQL"), QStringLiteral("stationdb-check-host-%1").arg(i));
        // libpq's PGHOSTADDR gives one address per host of the list; this connection has one host.
        const QStringList addresses = qEnvironmentVariable("PGHOSTADDR").split(QLatin1Char(','));
        // The address is used when the list has as many entries as there are hosts; the size test
        // also guards at(i). The pattern admits digits, hexadecimal letters, dots and colons, so
        // an entry cannot smuggle a semicolon and a further option into the connection string. An
        // unset variable splits into one empty entry and never equals two or more hosts.
        const bool plain =
            addresses.size() == hosts.size() && QRegularExpression(QStringLiteral("^[0-9A-Fa-f:.]+$"))
                                                    .match(addresses.at(i).trimmed())
                                                    .hasMatch();
        const QString address =
            plain ? QStringLiteral(";hostaddr=%1").arg(addresses.at(i).trimmed()) : QString();
        QString error;
        // An unreachable second server does not hinder the counter now, so only the text and fix
        // of connectionFailure() are taken and its Failed verdict becomes a warning.
        if (!connectAsCounter(other.db(), one, &error, address)) {
            const Line why = connectionFailure(error, one.user, one.passwordFile, one.sslRootCert);
            report.warn(topic, QStringLiteral("%1 not reached: %2").arg(name, why.text),
                        QStringLiteral("a fail-over to it would fail: ") + why.fix);
            continue;
        }
        // The second column is the age of the last commit replayed, null when there is none. It
        // also grows while the primary is quiet, so a large number alone does not mean that the
        // standby lags.
        const QVariantList row =
            firstRow(other.db(), QStringLiteral("select pg_is_in_recovery(), extract(epoch from now() - "
                                                "pg_last_xact_replay_timestamp())::bigint"));
        if (row.isEmpty()) {
            report.warn(topic, QStringLiteral("%1 reached, but its state cannot be read").arg(name),
                        QString());
        } else if (!row.value(0).toBool()) {
            report.fail(
                topic,
                QStringLiteral("%1 takes writes as well: two primaries split the records between them")
                    .arg(name),
                QStringLiteral("stop one of them at once and bring it back as a standby with pg_rewind "
                               "(docs/server-guide.md: \"A primary and a standby\")"));
        } else {
            report.ok(topic, QStringLiteral("%1, a standby%2")
                                 .arg(name, row.value(1).isNull()
                                                ? QString()
                                                : QStringLiteral(", its last replayed commit %1 s old")
                                                      .arg(row.value(1).toLongLong())));
        }
    }
}

// The server's time is compared with the middle of the moments before and after the query, which
// cancels the travel time when both ways take equally long. With 1000 and 1200 ms here and 4100 ms
// there, the middle is 1100 and the server is 3 s ahead.
void checkClock(QSqlDatabase db, Report &report)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // clock_timestamp() is the real time of the call, while now() would be the start of the
    // transaction. It is brought to whole milliseconds to match Qt's value.
    const QVariantList row = firstRow(
        db, QStringLiteral("select cast(round(extract(epoch from clock_timestamp()) * 1000) as bigint)"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    if (row.isEmpty()) {
        report.warn(QStringLiteral("clock"), QStringLiteral("the server's clock cannot be read"), QString());
        return;
    }
    // Positive means that the server is ahead. The sign is kept for clockSkewText(), while the
    // printed line uses the absolute value and a word.
    const qint64 skew = qRound64(double(row.value(0).toLongLong() - (before + after) / 2) / 1000.0);
    const QString text = QStringLiteral("the server's clock is %1 s %2 this machine's")
                             .arg(qAbs(skew))
                             .arg(skew >= 0 ? QStringLiteral("ahead of") : QStringLiteral("behind"));
    // The limit itself is still accepted; the warning begins one second beyond it.
    if (qAbs(skew) > RecordStore::kClockSkewLimitSeconds)
        report.warn(QStringLiteral("clock"),
                    text + QStringLiteral(": the station says \"%1\"").arg(clockSkewText(skew)),
                    QStringLiteral("let both machines keep time from the same source (systemd-timesyncd or "
                                   "chrony)"));
    else
        report.ok(
            QStringLiteral("clock"),
            text +
                QStringLiteral(" (the station warns beyond %1 s)").arg(RecordStore::kClockSkewLimitSeconds));
}

void checkPostgres(const StoreConfig &config, Report &report)
{
    // Shows the mode and owner before the login is tried, so that they stand above a password
    // failure. A file that cannot be looked at gets no line here; reading it for the connection
    // brings up the problem.
    if (!config.passwordFile.isEmpty()) {
        // The word struct is required, since the function stat() hides the type of the same name.
        struct stat info
        {
        };
        if (statPath(config.passwordFile, &info))
            report.ok(QStringLiteral("password file"),
                      QStringLiteral("%1, %2").arg(config.passwordFile, modeText(info)));
    }
    // connection is declared before db, so db is released first and the connection can then be
    // removed cleanly.
    Connection connection(QStringLiteral("QPSQL"), QStringLiteral("stationdb-check"));
    QSqlDatabase db = connection.db();
    QString error;
    if (!connectAsCounter(db, config, &error)) {
        report.add(connectionFailure(error, config.user, config.passwordFile, config.sslRootCert));
        return;
    }
    // Borrowed from db and valid while it stays open, which is until this function returns. It may
    // be null.
    PGconn *conn = libpqHandle(db);
    checkServer(db, conn, config, report);
    checkTransport(conn, config, report);
    checkRole(db, report);
    const int version = checkSchema(db, config, report);
    if (version < 0)
        return;
    checkRights(db, report);
    checkIdentity(db, report);
    checkReplication(db, config, report);
    checkOtherHosts(conn, config, report);
    checkClock(db, report);
    // A trial open after a known failure would just report its consequence under another name.
    if (report.failed())
        return;
    // Whatever the lines above missed: the station's own open, as at its start.
    RecordDatabase store(config, QStringLiteral("stationdb-check-open"));
    // This uses the station's own class and a third connection name, so it goes through the
    // station's real steps instead of this tool's imitation of them.
    if (store.open())
        report.ok(QStringLiteral("open"), QStringLiteral("the station opens the store as this counter"));
    else
        report.fail(QStringLiteral("open"),
                    QStringLiteral("the station's own open fails: %1").arg(store.lastError()), QString());
}

// ---- SQLite ---------------------------------------------------------------------------------------

void checkSqliteFile(const StoreConfig &config, Report &report)
{
    const QString file = config.sqliteFile;
    const QString folder = QFileInfo(file).absolutePath();
    struct stat fileInfo
    {
    };
    struct stat folderInfo
    {
    };
    // The folder is examined first: without it the file cannot exist, and the remedy is a
    // different one.
    if (!statPath(folder, &folderInfo)) {
        report.fail(QStringLiteral("file"), QStringLiteral("the folder %1 does not exist").arg(folder),
                    QStringLiteral("check --config, or start the station once: it makes the folder"));
        return;
    }
    // A new counter has no file yet, so this is a warning. run() looks for the file again and
    // skips the checks that need its contents.
    if (!statPath(file, &fileInfo)) {
        report.warn(QStringLiteral("file"),
                    QStringLiteral("%1 does not exist yet (folder %2)").arg(file, modeText(folderInfo)),
                    QStringLiteral("the station creates it at its first start"));
        return;
    }
    report.ok(QStringLiteral("file"), QStringLiteral("%1, %2, %3 bytes, folder %4")
                                          .arg(file, modeText(fileInfo))
                                          .arg(qint64(fileInfo.st_size))
                                          .arg(modeText(folderInfo)));
    // A folder the group may write is shared by the group's users: each one's station writes the file.
    if ((folderInfo.st_mode & S_IWGRP) && ((fileInfo.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) ||
                                           fileInfo.st_gid != folderInfo.st_gid)) {
        // Reached when the folder is writable by its group but the file is not readable and
        // writable by that same group. A folder of 2770 with a file of 0600 fails; with 0660 and
        // the same group it passes. A folder closed to its group is taken as private and not
        // tested.
        const QString groupOfFolder = groupName(folderInfo.st_gid);
        report.fail(
            QStringLiteral("file"),
            QStringLiteral("the station's group %1 cannot write %2 (%3): a station started by another "
                           "user of the group cannot store its records")
                .arg(groupOfFolder, file, modeText(fileInfo)),
            QStringLiteral("chgrp %1 %2 && chmod 0660 %2").arg(groupOfFolder, file));
    }
    // SQLite creates its journal beside the database, so write and search rights on the folder are
    // needed as well as read and write on the file. This follows the group test without a return,
    // because a file may fail both.
    if (::access(QFile::encodeName(file).constData(), R_OK | W_OK) != 0 ||
        ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        report.fail(
            QStringLiteral("file"),
            QStringLiteral("this user (%1) cannot write %2 and its folder").arg(userName(::geteuid()), file),
            QStringLiteral("run the station as a user of its group (usermod -aG %1 USER, then log in "
                           "again)")
                .arg(groupName(folderInfo.st_gid)));
    // Any one of the three bits for others is enough: 0664 leaves 4 and warns, 0660 leaves 0.
    if (fileInfo.st_mode & S_IRWXO)
        report.warn(QStringLiteral("file"),
                    QStringLiteral("other users may read %1: names, phone and ID numbers").arg(file),
                    QStringLiteral("chmod o= %1 (the station narrows it at its next start)").arg(file));
}

void checkSqliteContents(const StoreConfig &config, Report &report)
{
    Connection connection(QStringLiteral("QSQLITE"), QStringLiteral("stationdb-check"));
    QSqlDatabase db = connection.db();
    db.setDatabaseName(config.sqliteFile);
    // Read-only keeps the check from changing the store or creating an empty file. The timeout
    // lets it wait up to 5000 ms when a running station holds the file locked.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        report.fail(
            QStringLiteral("schema"),
            QStringLiteral("cannot open %1: %2").arg(config.sqliteFile, oneLine(db.lastError().text())),
            QStringLiteral("stationdb restore the newest good copy"));
        return;
    }
    const QString check = firstRow(db, QStringLiteral("pragma quick_check")).value(0).toString();
    if (check != QLatin1String("ok")) {
        report.fail(QStringLiteral("integrity"), QStringLiteral("the file is damaged: %1").arg(check),
                    QStringLiteral("close the station, then  stationdb restore  the newest good copy"));
        // Stops here, as version and identity read from a damaged file would prove nothing.
        return;
    }
    report.ok(QStringLiteral("integrity"), QStringLiteral("ok"));
    const int latest = RecordSchema::latestVersion();
    const QVariantList row =
        firstRow(db, QStringLiteral(R"(select coalesce(max("version"), 0) from "SchemaVersion")"));
    // A file without a version table counts as version 0. Unlike on PostgreSQL, an older version
    // is fine here, because the station itself upgrades the file.
    const int version = row.isEmpty() ? 0 : row.value(0).toInt();
    if (version > latest)
        report.fail(QStringLiteral("schema"),
                    QStringLiteral("version %1, newer than the program's %2").arg(version).arg(latest),
                    QStringLiteral("install this program's newer version on the counter"));
    else if (version < latest)
        report.ok(QStringLiteral("schema"),
                  QStringLiteral("version %1, the program's %2: the station upgrades "
                                 "it at its next start")
                      .arg(version)
                      .arg(latest));
    else
        report.ok(QStringLiteral("schema"),
                  QStringLiteral("version %1, the program's %2").arg(version).arg(latest));
    // A store without an identity, or without the table for it, gets no line at all.
    const QVariantList identity = firstRow(db, QStringLiteral(R"(select "id" from "StoreIdentity")"));
    if (!identity.isEmpty())
        report.ok(QStringLiteral("store identity"), identity.value(0).toString());
}

void checkBackups(const StoreConfig &config, Report &report)
{
    const QString folder = StoreBackup::folderFor(config);
    const QList<QDate> days = StoreBackup::copyDays(config.sqliteFile, folder);
    const QString topic = QStringLiteral("backup");
    // Walks from the end of the list, which relies on copyDays() giving the oldest day first. A
    // bad copy gets its own warning and the search goes on: if the 3rd fails and the 2nd is good,
    // the report has a warning for the 3rd and the age of the 2nd.
    for (auto day = days.crbegin(); day != days.crend(); ++day) {
        const QString copy = QDir(folder).filePath(StoreBackup::copyName(config.sqliteFile, *day));
        const BackupCheck checked = StoreBackup::verify(copy);
        if (!checked.ok) {
            report.warn(topic, QStringLiteral("the copy %1 fails its check: %2").arg(copy, checked.problem),
                        QStringLiteral("remove it; the station makes a new one at its next start"));
            continue;
        }
        // A copy dated in the future, after the clock was set back, would have a negative age; it
        // counts as 0 days.
        const qint64 age = qMax<qint64>(0, day->daysTo(QDate::currentDate()));
        const QString text = QStringLiteral("newest good copy %1, %2 day(s) old").arg(copy).arg(age);
        if (age > StoreBackup::kStaleAfterDays)
            report.warn(
                topic,
                text + QStringLiteral(": the station says \"%1\"").arg(StoreBackup::ageWarning(int(age))),
                QStringLiteral("stationdb backup, and check the folder %1 (a stick unplugged, a full "
                               "disk)")
                    .arg(folder));
        else
            report.ok(topic, text);
        // The first good copy ends the search, so older copies are neither verified nor reported.
        return;
    }
    // Reached when the folder holds no copies or when none of them passed.
    report.warn(topic, QStringLiteral("no good copy in %1").arg(folder),
                QStringLiteral("stationdb backup (the station makes one at its first start of a day)"));
}

// Reads who holds the lock without trying to take it, so a station starting at the same moment is
// not disturbed. A held lock and a left one are both normal, hence no warnings here.
void checkLock(const StoreConfig &config, Report &report)
{
    QLockFile lock(StoreBackup::lockFileFor(config.sqliteFile));
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application)) {
        report.ok(QStringLiteral("lock"), QStringLiteral("free: no station runs on this file"));
        return;
    }
    const bool here = host == QSysInfo::machineHostName();
    // A process number means something only on its own machine, so the host is compared before
    // kill() is called. Signal 0 delivers nothing and just tests for the process; EPERM means that
    // it exists but belongs to another user.
    const bool alive = here && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
    if (alive)
        report.ok(QStringLiteral("lock"),
                  QStringLiteral("held by %1 (process %2): a station runs on this file")
                      .arg(application.isEmpty() ? QStringLiteral("a program") : application)
                      .arg(pid));
    else
        report.ok(QStringLiteral("lock"),
                  QStringLiteral("left by process %1 on %2, which has ended: the next "
                                 "station takes it over")
                      .arg(pid)
                      .arg(host));
}

} // namespace

// The marks are padded to five characters, so the topics line up below each other. The fix is
// joined with ". Fix: ", which is why the texts come without a final full stop: "FAIL  server: no
// such database: .... Fix: check database ...".
QString Line::format() const
{
    const char *mark = verdict == Verdict::Ok ? "ok   " : verdict == Verdict::Warning ? "warn " : "FAIL ";
    QString line = QLatin1String(mark) + QLatin1Char(' ') + topic + QStringLiteral(": ") + text;
    if (!fix.isEmpty())
        line += QStringLiteral(". Fix: ") + fix;
    return line;
}

// Sorts a message by phrases found in it; the first match wins and the original text is quoted in
// the line. With several hosts libpq joins the messages of its attempts, so the order of these
// tests decides which cause is named.
Line connectionFailure(const QString &message, const QString &role, const QString &passwordFile,
                       const QString &sslRootCert)
{
    const auto has = [&message](const char *text) {
        return message.contains(QLatin1String(text), Qt::CaseInsensitive);
    };
    // The default is libpq's own place for the authority's certificate, so the advice names a path
    // even when the configuration has none.
    const QString root = sslRootCert.isEmpty() ? QStringLiteral("~/.postgresql/root.crt") : sslRootCert;
    if (has("password authentication failed"))
        return {
            Verdict::Failed, QStringLiteral("password"),
            QStringLiteral("the server refused role %1's password: %2").arg(role, message),
            QStringLiteral("write role %1's password, one line, into %2 (0640 root:cardstation), or set it "
                           "anew on the server: alter role %1 password '...'")
                .arg(role, passwordFile.isEmpty() ? QStringLiteral("password_file") : passwordFile)};
    if (has("no password supplied"))
        return {
            Verdict::Failed, QStringLiteral("password"),
            QStringLiteral("no password for role %1: %2").arg(role, message),
            QStringLiteral("name a file holding it in password_file in [records] (0640 root:cardstation)")};
    if (has("does not match host name"))
        return {Verdict::Failed, QStringLiteral("tls"),
                QStringLiteral("the server's certificate is for another name: %1").arg(message),
                QStringLiteral("write in host the name the server's certificate was made for, or make the "
                               "server a certificate for that name from the same authority "
                               "(subjectAltName=DNS:name)")};
    if (has("root certificate file"))
        return {Verdict::Failed, QStringLiteral("tls"),
                QStringLiteral("no authority to check the server with: %1").arg(message),
                QStringLiteral("copy the authority's root.crt to %1 (0644), or name it in sslrootcert")
                    .arg(root)};
    if (has("certificate verify failed") || has("self-signed certificate") ||
        has("unable to get local issuer"))
        return {
            Verdict::Failed, QStringLiteral("tls"),
            QStringLiteral("the server's certificate is not from the authority in %1: %2").arg(root, message),
            QStringLiteral("give every server a certificate from the one authority whose root.crt the "
                           "counters hold, or copy that authority's root.crt to %1")
                .arg(root)};
    if (has("server does not support SSL"))
        return {Verdict::Failed, QStringLiteral("tls"),
                QStringLiteral("the server offers no TLS: %1").arg(message),
                QStringLiteral("ssl = on with its certificate and key in the server's postgresql.conf, then "
                               "systemctl restart postgresql")};
    if (has("no pg_hba.conf entry") || has("pg_hba.conf rejects"))
        return {Verdict::Failed, QStringLiteral("server"),
                QStringLiteral("the server's pg_hba.conf lets this counter in nowhere: %1").arg(message),
                QStringLiteral("add  hostssl DATABASE %1 COUNTERS-NETWORK scram-sha-256  before the reject "
                               "lines, then systemctl reload postgresql")
                    .arg(role)};
    // Both parts are needed: "does not exist" also occurs for roles and for certificate files,
    // which have their own branches. A message saying that role "x" does not exist fails this test
    // and is caught by the next one.
    if (has("database \"") && has("does not exist"))
        return {Verdict::Failed, QStringLiteral("server"),
                QStringLiteral("no such database: %1").arg(message),
                QStringLiteral("check database in [records], or create it: createdb --owner=OWNER NAME")};
    if (has("role \"") && has("does not exist"))
        return {
            Verdict::Failed, QStringLiteral("role"), QStringLiteral("no such role: %1").arg(message),
            QStringLiteral("check user in [records], or create the counters' role: createuser --pwprompt %1")
                .arg(role)};
    // This text comes from reading the password file, before libpq was asked, and already explains
    // itself, so it is passed on without an introduction.
    if (has("数据库密码文件"))
        return {Verdict::Failed, QStringLiteral("password"), message,
                QStringLiteral("run the check as a user of the station's group, and keep %1 0640 "
                               "root:cardstation")
                    .arg(passwordFile)};
    // The fallback for whatever matched nothing above, such as a refused connection, a timeout or
    // an unknown host name.
    return {Verdict::Failed, QStringLiteral("server"), QStringLiteral("no server answered: %1").arg(message),
            QStringLiteral("check host and port in [records], that the server runs and listens on the "
                           "network (listen_addresses), and that nothing between blocks the port")};
}

// Splits a grant list into privileges with their columns. SELECT, UPDATE ("a", "b") gives SELECT
// without columns, meaning the whole table, and UPDATE with a and b.
QList<Privilege> parsePrivileges(const QString &statements)
{
    QList<Privilege> privileges;
    // A word, then an optional list in parentheses, then a comma or the end of the text. Taking
    // the parentheses as one piece keeps the commas between columns from splitting the privilege.
    const QRegularExpression item(QStringLiteral(R"(\s*(\w+)\s*(?:\(([^)]*)\))?\s*(?:,|$))"));
    for (auto match = item.globalMatch(statements); match.hasNext();) {
        const auto found = match.next();
        if (found.captured(1).isEmpty())
            continue;
        Privilege privilege;
        // Upper case makes the name comparable with kTablePrivileges, whichever way the grant was
        // written.
        privilege.name = found.captured(1).toUpper();
        // Without parentheses the capture is empty and skipping empty parts leaves no columns.
        // checkRights() reads that as a right on the whole table.
        for (QString column : found.captured(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            column = column.trimmed();
            // Takes off the outer quotes and halves the doubled ones, the reverse of quotedName():
            // "a""b" becomes a"b. The size test keeps a lone quote from counting as both ends.
            if (column.startsWith(QLatin1Char('"')) && column.endsWith(QLatin1Char('"')) &&
                column.size() >= 2)
                column =
                    column.mid(1, column.size() - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
            privilege.columns << column;
        }
        privileges << privilege;
    }
    return privileges;
}

bool handles(const QString &command)
{
    return command == QLatin1String("check");
}

int run(const QString &configPath, QTextStream &out)
{
    // Set up before the configuration is read and kept until the return, so the report is not
    // mixed with log lines from there on.
    QuietLog quiet;
    Report report(out);
    if (!QFileInfo(configPath).isFile()) {
        report.fail(QStringLiteral("config"), QStringLiteral("%1 does not exist").arg(configPath),
                    QStringLiteral("name the counter's userconfig.ini with --config FILE"));
        return report.finish();
    }
    // The default database lies in db/ beside the configuration file, not in the working folder,
    // so the result is the same wherever the command is started.
    const QString defaultFile =
        QFileInfo(configPath).absoluteDir().filePath(QStringLiteral("db/database.db"));
    QString problem;
    const StoreConfig config = StoreConfig::read(configPath, defaultFile, &problem);
    if (!problem.isEmpty()) {
        // The longer phrase is tested first because it contains the shorter one. The other way
        // round, a file that others may read would get the advice for one that lacks a password.
        if (problem.contains(QStringLiteral("数据库密码文件其他用户可读")))
            report.fail(QStringLiteral("password file"), problem,
                        QStringLiteral("chgrp cardstation %1 && chmod 0640 %1").arg(config.passwordFile));
        else if (problem.contains(QStringLiteral("数据库密码文件")))
            report.fail(QStringLiteral("password file"), problem,
                        QStringLiteral("write the role's password, one line, into %1 (0640 root:cardstation)")
                            .arg(config.passwordFile));
        else
            report.fail(QStringLiteral("config"), problem,
                        QStringLiteral("correct [records] in %1 (docs/server-guide.md)").arg(configPath));
        return report.finish();
    }
    if (config.isPostgres()) {
        report.ok(QStringLiteral("config"), QStringLiteral("%1: PostgreSQL, database %2, role %3, host %4")
                                                .arg(configPath, config.database, config.user, config.host));
        checkPostgres(config, report);
    } else {
        report.ok(QStringLiteral("config"),
                  QStringLiteral("%1: SQLite, %2").arg(configPath, config.sqliteFile));
        checkSqliteFile(config, report);
        // Asked again because checkSqliteFile() returns nothing; a missing file has already been
        // reported there.
        if (QFileInfo::exists(config.sqliteFile)) {
            checkSqliteContents(config, report);
            checkBackups(config, report);
            checkLock(config, report);
        }
    }
    return report.finish();
}

} // namespace CheckCommand
