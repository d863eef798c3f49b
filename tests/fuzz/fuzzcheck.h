#ifndef FUZZCHECK_H
#define FUZZCHECK_H

// A failed invariant must crash, so libFuzzer saves the input that broke it.

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

// Diagnostic lines ("bbc check error." and the like) are expected by the million while fuzzing;
// printing them would dominate the run. Fatal messages still end the process.
inline void silenceDiagnostics()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "fatal: %s\n", qPrintable(message));
            std::abort();
        }
    });
}

#endif // FUZZCHECK_H
