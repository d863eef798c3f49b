#ifndef RUNUNTIL_H
#define RUNUNTIL_H

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs a real event loop until done() holds or timeoutMs have passed. QTest's waits sleep up to
// 10 ms between event batches; with station and simulator in one thread that sleep would delay
// every hop between them.
inline bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

#endif // RUNUNTIL_H
