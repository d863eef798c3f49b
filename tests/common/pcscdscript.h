#ifndef PCSCDSCRIPT_H
#define PCSCDSCRIPT_H

#include "rununtil.h"

#include <QProcess>
#include <QString>

// Runs tools/pcscd-test.sh with one command (stop-pcscd, start-pcscd). With the event loop running:
// a pcscd that starts asks the simulated reader for its card, and that reader may be this process.
inline bool runPcscdScript(const QString &script, const QString &command, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("bash"), {script, command});
    return runUntil([&process] { return process.state() == QProcess::NotRunning; }, timeoutMs) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

#endif // PCSCDSCRIPT_H
