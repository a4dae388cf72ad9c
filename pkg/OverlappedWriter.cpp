#include "pkg/OverlappedWriter.h"

#include "pkg/FdWriting.h"

OverlappedWriter::OverlappedWriter(int fd)
    : m_fd(fd)
    , m_worker(1)
{
}

void OverlappedWriter::start(const char *block, qint64 blockSize)
{
    m_worker.post([this, block, blockSize] { m_ok = writeFully(m_fd, block, blockSize) && m_ok; });
}

bool OverlappedWriter::wait()
{
    m_worker.waitIdle();
    return m_ok;
}
