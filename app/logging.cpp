#include "logging.h"

#include "stationpaths.h"

#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug:");
    case QtWarningMsg:
        return QStringLiteral("Warning:");
    case QtCriticalMsg:
        return QStringLiteral("Critical:");
    case QtFatalMsg:
        return QStringLiteral("Fatal:");
    case QtInfoMsg:
        break;
    }
    return QString();
}

// Qt sends messages raised inside a handler to stderr by itself; this guard keeps a
// re-entry from waiting on the lock its own thread holds should that ever change.
thread_local bool insideHandler = false;

} // namespace

QMutex &logMutex()
{
    static QMutex mutex;
    return mutex;
}

QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString location = QStringLiteral("File:(%1) Line:(%2)")
                                 .arg(context.file ? QString::fromUtf8(context.file) : QString())
                                 .arg(context.line);
    const QString time = QStringLiteral("(%1)").arg(
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    return QStringLiteral("%1 %2 %3 %4").arg(time, levelWord(type), location, text);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (insideHandler) {
        std::fputs(qPrintable(text), stderr);
        std::fputc('\n', stderr);
        return;
    }
    insideHandler = true;
    {
        QMutexLocker locker(&logMutex());
        const QString line = formatLogLine(type, context, text);
        QFile file(StationPaths::active().logFile());
        // A log that cannot be opened loses the message without a word: there is nowhere to report it.
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            if (file.size() > kLogSizeLimit - 1)
                file.resize(0);
            QTextStream stream(&file);
            stream << line << "\r\n";
            stream.flush();
            file.flush();
            file.close();
        }
    }
    insideHandler = false;
}
