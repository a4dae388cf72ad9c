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
    : input(new char[inputRingSize])
    , buffers(new SampleBuffer[sampleBufferCount])
{
    for (int i = 0; i < sampleBufferCount; ++i) {
        buffers[i].count = 0;
        freeRing[i] = &buffers[i];
        fullRing[i] = nullptr;
    }
    freeWritten = sampleBufferCount;
}

FlacPipe::~FlacPipe() = default;

bool FlacPipe::feed(const char *data, qint64 n)
{
    QMutexLocker lock(&inputMutex);
    while (n > 0) {
        // Wait until a good part of the ring is free again, not just a byte.
        const quint32 wanted = quint32(qMin<qint64>(n, inputWakeSpace));
        while (inputRingSize - (inputWritten - inputRead) < wanted && state == Running
               && m_decodeState != DecodeFinished) {
            feederWaiting = true;
            waitOn(inputSpaceAvailable, inputMutex);
            feederWaiting = false;
        }
        if (state != Running || m_decodeState == DecodeFinished)
            return false;
        const quint32 space = inputRingSize - (inputWritten - inputRead);
        const quint32 at = inputWritten % inputRingSize;
        const quint32 count = quint32(qMin<qint64>(n, qMin(space, inputRingSize - at)));
        std::memcpy(input.get() + at, data, count);
        inputWritten += count;
        data += count;
        n -= count;
        if (decoderWaitingForData)
            inputDataAvailable.wakeOne();
    }
    return true;
}

void FlacPipe::closeInput()
{
    QMutexLocker lock(&inputMutex);
    inputOpen = false;
    inputDataAvailable.wakeAll();
}

qint64 FlacPipe::take(char *data, qint64 n)
{
    QMutexLocker lock(&inputMutex);
    while (inputWritten == inputRead && inputOpen && state == Running) {
        decoderWaitingForData = true;
        waitOn(inputDataAvailable, inputMutex);
        decoderWaitingForData = false;
    }
    if (state != Running)
        return -1;
    const quint32 available = inputWritten - inputRead;
    if (available == 0)
        return 0;
    const quint32 at = inputRead % inputRingSize;
    const quint32 count = quint32(qMin<qint64>(n, qMin(available, inputRingSize - at)));
    std::memcpy(data, input.get() + at, count);
    inputRead += count;
    if (feederWaiting && inputRingSize - (inputWritten - inputRead) >= inputWakeSpace)
        inputSpaceAvailable.wakeOne();
    return count;
}

FlacPipe::SampleBuffer *FlacPipe::takeFree()
{
    QMutexLocker lock(&sampleMutex);
    while (freeWritten == freeRead && state == Running) {
        decoderWaitingForBuffer = true;
        waitOn(freeBufferAvailable, sampleMutex);
        decoderWaitingForBuffer = false;
    }
    if (state != Running)
        return nullptr;
    return freeRing[freeRead++ % sampleBufferCount];
}

void FlacPipe::putFull(SampleBuffer *buffer)
{
    QMutexLocker lock(&sampleMutex);
    fullRing[fullWritten++ % sampleBufferCount] = buffer;
    // The decoder may be waiting for this very buffer to come back: when no
    // free buffer is left, the writer must not wait for a whole batch.
    if (writerWaiting && (fullWritten - fullRead >= fullBuffersToWake || freeWritten == freeRead))
        fullBufferAvailable.wakeOne();
}

FlacPipe::SampleBuffer *FlacPipe::takeFull()
{
    QMutexLocker lock(&sampleMutex);
    while (fullWritten == fullRead && m_decodeState != DecodeFinished && state == Running) {
        writerWaiting = true;
        waitOn(fullBufferAvailable, sampleMutex);
        writerWaiting = false;
    }
    if (state == Failed || fullWritten == fullRead)
        return nullptr;
    return fullRing[fullRead++ % sampleBufferCount];
}

void FlacPipe::putFree(SampleBuffer *buffer)
{
    QMutexLocker lock(&sampleMutex);
    buffer->count = 0;
    freeRing[freeWritten++ % sampleBufferCount] = buffer;
    if (decoderWaitingForBuffer)
        freeBufferAvailable.wakeOne();
}

void FlacPipe::setDecodeState(DecodeState decodeState)
{
    QMutexLocker inputLock(&inputMutex);
    QMutexLocker sampleLock(&sampleMutex);
    m_decodeState = decodeState;
    // A finished decoder takes no more input and fills no more buffers.
    if (decodeState == DecodeFinished) {
        inputSpaceAvailable.wakeAll();
        fullBufferAvailable.wakeAll();
    }
}

FlacPipe::DecodeState FlacPipe::decodeState() const
{
    QMutexLocker lock(&sampleMutex);
    return m_decodeState;
}

void FlacPipe::fail()
{
    QMutexLocker inputLock(&inputMutex);
    QMutexLocker sampleLock(&sampleMutex);
    state = Failed;
    inputOpen = false;
    inputDataAvailable.wakeAll();
    inputSpaceAvailable.wakeAll();
    fullBufferAvailable.wakeAll();
    freeBufferAvailable.wakeAll();
}

bool FlacPipe::failed() const
{
    QMutexLocker lock(&sampleMutex);
    return state == Failed;
}

FlacPipe::State FlacPipe::finish()
{
    QMutexLocker inputLock(&inputMutex);
    QMutexLocker sampleLock(&sampleMutex);
    if (state != Failed)
        state = Done;
    return state;
}
