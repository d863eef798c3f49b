/*
 * Keeps bytes in a fixed ring under one mutex, where equal read and write positions mean empty and
 * a chunk is stored whole or refused.
 */
#include "ringbuffer.h"

#include <QMutexLocker>

RingBuffer::RingBuffer(int capacity) : m_capacity(qMax(capacity, 1))
{
    m_buffer = new quint8[m_capacity];
}

RingBuffer::~RingBuffer()
{
    delete[] m_buffer;
}

int RingBuffer::append(const char *data, int count)
{
    if (count < 0 || (count > 0 && !data))
        return -1;
    QMutexLocker locker(&m_lock);
    // Adding the capacity keeps the difference positive after a wrap: with 8 slots, write 2 and
    // read 6, (8 + 2 - 6) % 8 = 4.
    const int held = (m_capacity + m_writePos - m_readPos) % m_capacity;
    if (held + count > m_capacity - 1)
        return -1;
    for (int i = 0; i < count; ++i) {
        m_buffer[m_writePos] = quint8(data[i]);
        m_writePos = (m_writePos + 1) % m_capacity;
    }
    return 0;
}

bool RingBuffer::takeByte(quint8 *byte)
{
    QMutexLocker locker(&m_lock);
    if (m_readPos == m_writePos)
        return false;
    if (byte)
        *byte = m_buffer[m_readPos];
    m_readPos = (m_readPos + 1) % m_capacity;
    return true;
}

int RingBuffer::bytesHeld() const
{
    QMutexLocker locker(&m_lock);
    return (m_capacity + m_writePos - m_readPos) % m_capacity;
}
