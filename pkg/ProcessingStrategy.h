#pragma once

#include <QtGlobal>

class ProcessingStrategyReader;

// Turns the stored bytes of an entry into the bytes to write out, one buffer
// at a time. The caller supplies a buffer of bufferSize() bytes and calls
// process() while stored bytes remain.
class ProcessingStrategy
{
public:
    virtual ~ProcessingStrategy() = default;

    // Consumes stored bytes from the reader (never more than remaining), puts
    // the resulting bytes at the start of buffer and lowers remaining by the
    // stored bytes consumed. Returns the bytes produced, or -1 on failure.
    virtual qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer) = 0;

    virtual qint64 bufferSize() const = 0;

    // True when the stored bytes are the bytes to write, unchanged.
    virtual bool passesThrough() const { return false; }
};

// Passes stored bytes through unchanged.
class ReadingStrategy : public ProcessingStrategy
{
public:
    // Extraction reads 64 KiB at a time; the package writer asks for more.
    static constexpr qint64 extractionBufferSize = 65536;

    explicit ReadingStrategy(qint64 bufferSize = extractionBufferSize);

    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer) override;
    qint64 bufferSize() const override { return m_bufferSize; }
    bool passesThrough() const override { return true; }

private:
    qint64 m_bufferSize;
};
