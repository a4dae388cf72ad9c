/*
 * Copies stored bytes unchanged into the caller's buffer, at most m_bufferSize per call; a failed
 * read leaves remaining as it was.
 */
#include "pkg/ProcessingStrategy.h"

#include "pkg/ProcessingStrategyReader.h"

ReadingStrategy::ReadingStrategy(qint64 bufferSize)
    : m_bufferSize(bufferSize)
{
}

qint64 ReadingStrategy::process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer)
{
    if (remaining <= 0)
        return 0;
    const qint64 got = reader.read(reinterpret_cast<char *>(buffer), qMin(remaining, m_bufferSize));
    if (got < 0)
        return -1;
    remaining -= got;
    return got;
}
