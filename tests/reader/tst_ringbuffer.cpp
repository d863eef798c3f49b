/*
 * Checks a byte ring that takes a chunk whole or refuses it whole with -1, and hands bytes back
 * one at a time in order. The tests fill it with append, drain it through takeAll and compare with
 * pattern, whose consecutive values expose a lost or swapped byte. A ring of capacity n holds n -
 * 1 bytes, so the default 256 holds 255.
 */
#include "ringbuffer.h"

#include <QtTest>

namespace {

QByteArray takeAll(RingBuffer &ring)
{
    QByteArray out;
    quint8 byte = 0;
    while (ring.takeByte(&byte))
        out.append(char(byte));
    return out;
}

// Values wrap in the cast to char: 200 bytes from 'A' (65) run up to 264, which becomes 8, and
// still no value repeats.
QByteArray pattern(int size, char first)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(first + i);
    return bytes;
}

} // namespace

class TestRingBuffer : public QObject
{
    Q_OBJECT

private slots:
    void holdsOneLessThanCapacity_data();
    void holdsOneLessThanCapacity();
    void refusedChunkLeavesContentIntact();
    void wrapsAround();
    void emptyRingGivesNothing();
};

void TestRingBuffer::holdsOneLessThanCapacity_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("result");

    QTest::newRow("255 fit") << 255 << 0;
    QTest::newRow("256 refused") << 256 << -1;
    QTest::newRow("empty chunk") << 0 << 0;
}

void TestRingBuffer::holdsOneLessThanCapacity()
{
    QFETCH(int, size);
    QFETCH(int, result);
    RingBuffer ring;
    QCOMPARE(ring.capacity(), 256);
    QCOMPARE(ring.append(QByteArray(size, 'a')), result);
    QCOMPARE(ring.bytesHeld(), result == 0 ? size : 0);
}

void TestRingBuffer::refusedChunkLeavesContentIntact()
{
    RingBuffer ring;
    const QByteArray first = pattern(200, 'A');
    QCOMPARE(ring.append(first), 0);
    // With 200 held, 55 more fit and 56 are one too many.
    QCOMPARE(ring.append(QByteArray(56, 'z')), -1);
    QCOMPARE(ring.bytesHeld(), 200);
    QCOMPARE(ring.append(pattern(55, 'a')), 0);
    QCOMPARE(takeAll(ring), first + pattern(55, 'a'));
}

void TestRingBuffer::wrapsAround()
{
    RingBuffer ring(8);
    QCOMPARE(ring.append(pattern(5, '0')), 0);
    QCOMPARE(takeAll(ring), pattern(5, '0'));
    // Positions now sit at 5: this chunk runs past the end and continues at 0.
    QCOMPARE(ring.append(pattern(7, 'a')), 0);
    QCOMPARE(ring.bytesHeld(), 7);
    // Seven bytes fill a ring of 8, wrapped or not.
    QCOMPARE(ring.append(QByteArray(1, 'x')), -1);
    QCOMPARE(takeAll(ring), pattern(7, 'a'));
    QVERIFY(ring.isEmpty());
}

void TestRingBuffer::emptyRingGivesNothing()
{
    RingBuffer ring;
    quint8 byte = 0x5a;
    QVERIFY(!ring.takeByte(&byte));
    // A failed take leaves the caller's byte as it was.
    QCOMPARE(byte, quint8(0x5a));
    QCOMPARE(ring.append(nullptr, -1), -1);
}

QTEST_APPLESS_MAIN(TestRingBuffer)
#include "tst_ringbuffer.moc"
