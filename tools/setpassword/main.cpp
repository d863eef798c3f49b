// Installation tool: sets the initial admin or guest login password of a station by writing
// its digest to userconfig.ini, or root's by writing its digest to installation.ini. The station
// itself can only change a password once logged in.
#include "accounts.h"
#include "installation.h"
#include "rootpassword.h"
#include "stationpaths.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>

#include <cstdio>
#include <string>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Reads up to a newline or the end of input and leaves the newline out. No input at all gives an
// empty string, which main() refuses as an empty password. The bytes are decoded with the locale's
// 8-bit encoding.
QString readLine()
{
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    // Input with CR LF line ends would otherwise carry the CR into the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
}

bool stdinIsTerminal()
{
#ifdef Q_OS_UNIX
    return isatty(STDIN_FILENO);
#else
    // Without a Unix terminal main() takes the path that reads a single line, with no prompt and
    // no repeat.
    return false;
#endif
}

// Prompts on stderr and reads one line without echoing it.
QString readHidden(const char *prompt)
{
    // Prompts go to stderr, which leaves stdout to the final result line.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
#ifdef Q_OS_UNIX
    termios saved;
    tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    // Only the echo bit is cleared; line editing such as backspace works as it did before.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards terminal input not yet read, so keys typed ahead of the prompt do
    // not slip into the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    const QString line = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::fputc('\n', stderr);
    return line;
#else
    return readLine();
#endif
}

int fail(const QString &message)
{
    QTextStream(stderr) << "setpassword: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("setpassword"));
    // The same rule as the station: run in place beside its installation.ini, or installed.
    const StationPaths paths = StationPaths::active();
    // Runs before either ini file is written, since a creation mask affects only files created
    // after it.
    paths.applyCreationMask();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sets the login password of the admin or guest account in the station's userconfig.ini, or of\n"
        "root in installation.ini (as its owner; the public default password is refused).\n"
        "The password is read without echo from the terminal, or as one line from standard input."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("account"), QStringLiteral("admin, guest or root"));
    const QCommandLineOption configOption(
        QStringLiteral("config"), QStringLiteral("The userconfig.ini to write (default: the station's)."),
        QStringLiteral("path"), paths.userConfigFile());
    const QCommandLineOption installationOption(
        QStringLiteral("installation"),
        QStringLiteral("The installation.ini to take the mix value from, or root's to write (default: the "
                       "station's)."),
        QStringLiteral("path"), Installation::defaultPath());
    parser.addOption(configOption);
    parser.addOption(installationOption);
    // process() ends the program itself on --help or an unknown option, so the code below sees
    // only options that parsed.
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QStringList accounts = {QStringLiteral("admin"), QStringLiteral("guest"), QStringLiteral("root")};
    if (args.size() != 1 || !accounts.contains(args[0]))
        return fail(QStringLiteral("name the account: admin, guest or root (see --help)"));
    const QString name = args[0];
    // Guest is the case where both flags are false.
    const bool admin = name == QLatin1String("admin");
    const bool root = name == QLatin1String("root");

    // Root needs a valid installation file too, although only the admin and guest digests use its
    // mix values.
    const Installation installation = Installation::load(parser.value(installationOption));
    if (!installation.isValid())
        return fail(QStringLiteral("no valid installation file at %1")
                        .arg(QDir::toNativeSeparators(parser.value(installationOption))));

    QString password;
    if (stdinIsTerminal()) {
        // The repeat is asked for only after a non-empty first entry; an empty one goes straight
        // on to the refusal below. Both entries are trimmed before they are compared, so "abc "
        // and "abc" count as the same.
        password = readHidden("New password: ").trimmed();
        if (!password.isEmpty() && readHidden("Repeat it: ").trimmed() != password)
            return fail(QStringLiteral("the two entries differ; nothing stored"));
    } else {
        password = readLine().trimmed();
    }
    // The login trims what is typed, so blanks at the ends could never be entered there.
    if (password.isEmpty())
        return fail(QStringLiteral("the password is empty; nothing stored"));

    // Root's digest goes to the installation file alone. This branch returns before userconfig.ini
    // is touched, so --config has no effect for root.
    if (root) {
        if (password == RootPassword::publicDefault())
            return fail(QStringLiteral("that is the public default password, which an installed station "
                                       "refuses; nothing stored"));
        const QString installationPath = parser.value(installationOption);
        QString problem;
        if (!RootPassword::store(installationPath, password, &problem))
            return fail(problem + QStringLiteral("; nothing stored"));
        QTextStream(stdout) << "stored root's password digest in "
                            << QDir::toNativeSeparators(QFileInfo(installationPath).absoluteFilePath())
                            << '\n';
        return 0;
    }

    const QString configPath = parser.value(configOption);
    const QString key = admin ? QStringLiteral("admin_key") : QStringLiteral("guest_key");
    {
        // The inner block ends the settings object's life before narrow() runs, so none of its
        // writes can follow that call. Setting one key leaves the file's other entries in place.
        QSettings config(configPath, QSettings::IniFormat);
        config.setIniCodec("UTF-8");
        // The digest is computed from the account name, the password and that account's own mix
        // value, so --installation has to name the file the station itself uses.
        config.setValue(
            key, accountDigest(name, password, admin ? installation.adminMix() : installation.guestMix()));
        // Writes the file now. Without it a write error would come up only when the object is
        // destroyed, after status() had been asked.
        config.sync();
        if (config.status() != QSettings::NoError)
            return fail(QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(configPath)));
    }
    paths.narrow(configPath);
    QTextStream(stdout) << "stored " << key << " for account " << name << " in "
                        << QDir::toNativeSeparators(QFileInfo(configPath).absoluteFilePath()) << '\n';
    return 0;
}
