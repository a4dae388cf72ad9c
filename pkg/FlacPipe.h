#pragma once

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

#include <memory>

// The pipeline shared by the three threads of one FLAC extraction: the
// install thread feeds stored FLAC bytes into an input ring, the decode
// thread takes them and fills sample buffers, the write thread writes the
// full buffers out and hands them back.
//
// The input ring has its own mutex with two conditions (data available, space
// available); the two sample rings share a second mutex with two conditions
// (full buffer available, free buffer available). Every wait re-checks its
// ring under the mutex, so no wake-up is lost, and every wait also ends when
// the pipe fails: fail() wakes all four conditions.
class FlacPipe
{
public:
    // The decoder is far slower than the reads that feed it, so the ring is
    // always full after the first few MiB of a stream: every byte of it is
    // resident for any stream longer than the ring. A small ring keeps the
    // peak the same for a small and a large package; the feeder still stays
    // well ahead of the decoder.
    static constexpr quint32 inputRingSize = 2 * 1024 * 1024;
    static constexpr int sampleBufferCount = 32;
    // FLAC frames hold at most 65,535 samples per channel: one frame fits.
    static constexpr quint32 samplesPerBuffer = 65536;
    // A waiting party is woken only once this much work has piled up for it
    // (or when the other side ends): a wake-up per frame or per decoder read
    // would cost more than the decoding itself.
    static constexpr quint32 inputWakeSpace = inputRingSize / 4;
    static constexpr quint32 fullBuffersToWake = 8;

    enum DecodeState { DecodeNotStarted = 0, DecodeRunning = 1, DecodeFinished = 2 };
    enum State { Failed = -1, Running = 1, Done = 2 };

    // One frame of channel 0, as signed 16-bit little-endian values.
    struct SampleBuffer
    {
        quint32 count = 0;
        quint16 samples[samplesPerBuffer];
    };

    FlacPipe();
    ~FlacPipe();

    FlacPipe(const FlacPipe &) = delete;
    FlacPipe &operator=(const FlacPipe &) = delete;

    // --- Input side: the install thread feeds, the decoder takes -----------
    // Copies all n bytes into the ring, waiting for space. False when the pipe
    // has failed, or the decoder has finished and takes nothing more.
    bool feed(const char *data, qint64 n);
    // No more stored bytes will come (all delivered, or given up).
    void closeInput();
    // Up to n bytes for the decoder, waiting while the ring is empty and the
    // input still open: the count (> 0), 0 at the end of the input, -1 when
    // the pipe has failed.
    qint64 take(char *data, qint64 n);

    // --- Sample side: the decoder fills, the write thread empties -----------
    // A free buffer, waiting while none is free; null when the pipe fails.
    SampleBuffer *takeFree();
    void putFull(SampleBuffer *buffer);
    // The next full buffer, waiting while none is full and decoding goes on;
    // null when no further buffer will come (decoding finished and all
    // written, or the pipe failed).
    SampleBuffer *takeFull();
    void putFree(SampleBuffer *buffer);

    void setDecodeState(DecodeState decodeState);
    DecodeState decodeState() const;

    // Stops all three threads: state failed, input closed, every waiter woken.
    void fail();
    bool failed() const;
    // The outcome once all threads are joined: done unless the pipe failed.
    State finish();

private:
    // Input ring: counters run modulo 2^32, positions modulo the ring size.
    std::unique_ptr<char[]> m_input;
    quint32 m_inputWritten = 0;
    quint32 m_inputRead = 0;
    bool m_inputOpen = true;

    std::unique_ptr<SampleBuffer[]> m_buffers;
    // Both rings hold buffer pointers; counters are used modulo 32.
    SampleBuffer *m_freeRing[sampleBufferCount];
    SampleBuffer *m_fullRing[sampleBufferCount];
    quint32 m_freeWritten = 0;
    quint32 m_freeRead = 0;
    quint32 m_fullWritten = 0;
    quint32 m_fullRead = 0;

    // Who waits, so that the other side wakes it only when it must.
    bool m_feederWaiting = false;
    bool m_decoderWaitingForData = false;
    bool m_decoderWaitingForBuffer = false;
    bool m_writerWaiting = false;

    // Written under the sample mutex (the write thread waits on it), read
    // under either mutex.
    DecodeState m_decodeState = DecodeNotStarted;
    State m_state = Running;

    mutable QMutex m_inputMutex;
    mutable QMutex m_sampleMutex;
    QWaitCondition m_inputDataAvailable;
    QWaitCondition m_inputSpaceAvailable;
    QWaitCondition m_fullBufferAvailable;
    QWaitCondition m_freeBufferAvailable;
};
