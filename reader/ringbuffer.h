#ifndef RINGBUFFER_H
#define RINGBUFFER_H

#include <QByteArray>
#include <QMutex>
#include <QtGlobal>

// Byte ring shared by the thread that receives chunks and the thread that parses them.
// One slot always stays free, so a ring of capacity N holds N - 1 bytes.
class RingBuffer
{
public:
    static constexpr int kDefaultCapacity = 256;

    explicit RingBuffer(int capacity = kDefaultCapacity);
    ~RingBuffer();
    RingBuffer(const RingBuffer &) = delete;
    RingBuffer &operator=(const RingBuffer &) = delete;

    // Stores the whole chunk and returns 0, or stores nothing and returns -1 when it does not fit.
    int append(const char *data, int count);
    int append(const QByteArray &chunk) { return append(chunk.constData(), chunk.size()); }

    // Takes the oldest byte; false when the ring is empty.
    bool takeByte(quint8 *byte);

    int bytesHeld() const;
    bool isEmpty() const { return bytesHeld() == 0; }
    int capacity() const { return m_capacity; }

private:
    quint8 *m_buffer;
    int m_capacity;
    int m_readPos = 0;
    int m_writePos = 0;
    mutable QMutex m_lock;
};

#endif // RINGBUFFER_H
