#include "pkg/FlacPipe.h"

#include <cstring>

namespace {

// QWaitCondition unlocks and relocks the mutex inside QtCore. A
// ThreadSanitizer build of this code cannot see that (QtCore is not built
// with it) and would take the mutex as held by the waiter all along; the
// annotations tell it what happens. They compile to nothing otherwise.
void waitOn(QWaitCondition &condition, QMutex &mutex)
{
    QtTsan::mutexPreUnlock(&mutex, 0);
    QtTsan::mutexPostUnlock(&mutex, 0);
    condition.wait(&mutex);
    QtTsan::mutexPreLock(&mutex, 0);
    QtTsan::mutexPostLock(&mutex, 0, 0);
}

} // namespace

// state and decodeState are written with both mutexes held (always the input
// mutex first), so a waiter holding either one sees them change and is woken.

FlacPipe::FlacPipe()
    : m_input(new char[inputRingSize])
    , m_buffers(new SampleBuffer[sampleBufferCount])
{
    for (int i = 0; i < sampleBufferCount; ++i) {
        m_buffers[i].count = 0;
        m_freeRing[i] = &m_buffers[i];
        m_fullRing[i] = nullptr;
    }
    m_freeWritten = sampleBufferCount;
}

FlacPipe::~FlacPipe() = default;

bool FlacPipe::feed(const char *data, qint64 n)
{
    QMutexLocker lock(&m_inputMutex);
    while (n > 0) {
        // Wait until a good part of the ring is free again, not just a byte.
        const quint32 wanted = quint32(qMin<qint64>(n, inputWakeSpace));
        while (inputRingSize - (m_inputWritten - m_inputRead) < wanted && m_state == Running
               && m_decodeState != DecodeFinished) {
            m_feederWaiting = true;
            waitOn(m_inputSpaceAvailable, m_inputMutex);
            m_feederWaiting = false;
        }
        if (m_state != Running || m_decodeState == DecodeFinished)
            return false;
        const quint32 space = inputRingSize - (m_inputWritten - m_inputRead);
        const quint32 at = m_inputWritten % inputRingSize;
        const quint32 count = quint32(qMin<qint64>(n, qMin(space, inputRingSize - at)));
        std::memcpy(m_input.get() + at, data, count);
        m_inputWritten += count;
        data += count;
        n -= count;
        if (m_decoderWaitingForData)
            m_inputDataAvailable.wakeOne();
    }
    return true;
}

void FlacPipe::closeInput()
{
    QMutexLocker lock(&m_inputMutex);
    m_inputOpen = false;
    m_inputDataAvailable.wakeAll();
}

qint64 FlacPipe::take(char *data, qint64 n)
{
    QMutexLocker lock(&m_inputMutex);
    while (m_inputWritten == m_inputRead && m_inputOpen && m_state == Running) {
        m_decoderWaitingForData = true;
        waitOn(m_inputDataAvailable, m_inputMutex);
        m_decoderWaitingForData = false;
    }
    if (m_state != Running)
        return -1;
    const quint32 available = m_inputWritten - m_inputRead;
    if (available == 0)
        return 0;
    const quint32 at = m_inputRead % inputRingSize;
    const quint32 count = quint32(qMin<qint64>(n, qMin(available, inputRingSize - at)));
    std::memcpy(data, m_input.get() + at, count);
    m_inputRead += count;
    if (m_feederWaiting && inputRingSize - (m_inputWritten - m_inputRead) >= inputWakeSpace)
        m_inputSpaceAvailable.wakeOne();
    return count;
}

FlacPipe::SampleBuffer *FlacPipe::takeFree()
{
    QMutexLocker lock(&m_sampleMutex);
    while (m_freeWritten == m_freeRead && m_state == Running) {
        m_decoderWaitingForBuffer = true;
        waitOn(m_freeBufferAvailable, m_sampleMutex);
        m_decoderWaitingForBuffer = false;
    }
    if (m_state != Running)
        return nullptr;
    return m_freeRing[m_freeRead++ % sampleBufferCount];
}

void FlacPipe::putFull(SampleBuffer *buffer)
{
    QMutexLocker lock(&m_sampleMutex);
    m_fullRing[m_fullWritten++ % sampleBufferCount] = buffer;
    // The decoder may be waiting for this very buffer to come back: when no
    // free buffer is left, the writer must not wait for a whole batch.
    if (m_writerWaiting && (m_fullWritten - m_fullRead >= fullBuffersToWake || m_freeWritten == m_freeRead))
        m_fullBufferAvailable.wakeOne();
}

FlacPipe::SampleBuffer *FlacPipe::takeFull()
{
    QMutexLocker lock(&m_sampleMutex);
    while (m_fullWritten == m_fullRead && m_decodeState != DecodeFinished && m_state == Running) {
        m_writerWaiting = true;
        waitOn(m_fullBufferAvailable, m_sampleMutex);
        m_writerWaiting = false;
    }
    if (m_state == Failed || m_fullWritten == m_fullRead)
        return nullptr;
    return m_fullRing[m_fullRead++ % sampleBufferCount];
}

void FlacPipe::putFree(SampleBuffer *buffer)
{
    QMutexLocker lock(&m_sampleMutex);
    buffer->count = 0;
    m_freeRing[m_freeWritten++ % sampleBufferCount] = buffer;
    if (m_decoderWaitingForBuffer)
        m_freeBufferAvailable.wakeOne();
}

void FlacPipe::setDecodeState(DecodeState decodeState)
{
    QMutexLocker inputLock(&m_inputMutex);
    QMutexLocker sampleLock(&m_sampleMutex);
    m_decodeState = decodeState;
    // A finished decoder takes no more input and fills no more buffers.
    if (decodeState == DecodeFinished) {
        m_inputSpaceAvailable.wakeAll();
        m_fullBufferAvailable.wakeAll();
    }
}

FlacPipe::DecodeState FlacPipe::decodeState() const
{
    QMutexLocker lock(&m_sampleMutex);
    return m_decodeState;
}

void FlacPipe::fail()
{
    QMutexLocker inputLock(&m_inputMutex);
    QMutexLocker sampleLock(&m_sampleMutex);
    m_state = Failed;
    m_inputOpen = false;
    m_inputDataAvailable.wakeAll();
    m_inputSpaceAvailable.wakeAll();
    m_fullBufferAvailable.wakeAll();
    m_freeBufferAvailable.wakeAll();
}

bool FlacPipe::failed() const
{
    QMutexLocker lock(&m_sampleMutex);
    return m_state == Failed;
}

FlacPipe::State FlacPipe::finish()
{
    QMutexLocker inputLock(&m_inputMutex);
    QMutexLocker sampleLock(&m_sampleMutex);
    if (m_state != Failed)
        m_state = Done;
    return m_state;
}
