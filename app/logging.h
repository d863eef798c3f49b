#ifndef LOGGING_H
#define LOGGING_H

#include <QMutex>
#include <QString>
#include <QtGlobal>

// Every diagnostic message of the station and of Qt ends up as one line of log.txt.

// Kept in the station's state folder, beside userconfig.ini (StationPaths::logFile).
inline constexpr char kLogFileName[] = "log.txt";
// A file that has reached this size is emptied before the next line is written.
inline constexpr qint64 kLogSizeLimit = 10 * 1024 * 1024;

// The process-wide lock held for the whole handling of one message.
QMutex &logMutex();

// Builds one line without its CR LF, e.g. "(2019-08-14 09:30:05) Debug: File:() Line:(0) application exit".
QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &text);

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);

#endif // LOGGING_H
