#ifndef LINEFAULTS_H
#define LINEFAULTS_H

// Faults on the line between station and reader, armed in the middle of a card chain: replies
// lost, late, in pieces or spoilt.

#include "stationfixture.h"

#include <QTest>

#include <functional>
#include <memory>

enum LineFault
{
    DropOne,
    DropTwo,
    AllSlow,
    OneLate,
    Split,
    BadBcc,
    BadEtx
};

// Later than the longest reply time-out, so the station has given up on it when it comes.
constexpr int kLateReplyMs = CardFlow::kReadReplyTimeoutMs + 300;
// Well inside every reply time-out.
constexpr int kSlowReplyMs = 100;

inline void addLineFaultRows()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("one reply dropped") << int(DropOne);
    QTest::newRow("two replies dropped") << int(DropTwo);
    QTest::newRow("every reply slow") << int(AllSlow);
    QTest::newRow("one reply after its time-out") << int(OneLate);
    QTest::newRow("replies byte by byte") << int(Split);
    QTest::newRow("bad BCC") << int(BadBcc);
    QTest::newRow("bad ETX") << int(BadEtx);
}

// Arms fault on the first request the simulator handles for which trigger holds; the reply to
// the request after that one is the first to suffer.
inline void armLineFault(StationFixture &fx, int fault, std::function<bool(quint8)> trigger)
{
    // 0: waiting for the trigger, 1: armed, 2: done
    auto state = std::make_shared<int>(0);
    ReaderSimulator *simulator = &fx.simulator;
    QObject::connect(simulator, &ReaderSimulator::requestHandled, fx.window.get(),
                     [simulator, fault, trigger, state](quint8 cmd) {
                         if (*state == 1 && fault == OneLate) {
                             simulator->setReplyDelay(0); // that request's reply is already queued late
                             *state = 2;
                         }
                         if (*state != 0 || !trigger(cmd))
                             return;
                         *state = 1;
                         switch (fault) {
                         case DropOne:
                             simulator->dropReplies(1);
                             break;
                         case DropTwo:
                             simulator->dropReplies(2);
                             break;
                         case AllSlow:
                             simulator->setReplyDelay(kSlowReplyMs);
                             break;
                         case OneLate:
                             simulator->setReplyDelay(kLateReplyMs);
                             break;
                         case Split:
                             simulator->setSplitReplies(true);
                             break;
                         case BadBcc:
                             simulator->corruptNextReply(ReaderSimulator::CorruptBcc);
                             break;
                         case BadEtx:
                             simulator->corruptNextReply(ReaderSimulator::CorruptEtx);
                             break;
                         }
                     });
}

// Ends slow and split replies, so what follows runs at full speed.
inline void calmLine(StationFixture &fx)
{
    fx.simulator.setReplyDelay(0);
    fx.simulator.setSplitReplies(false);
}

#endif // LINEFAULTS_H
