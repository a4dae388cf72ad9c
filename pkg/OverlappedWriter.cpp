/*
 * Runs each block's write as a job on the worker; one failed write keeps every later wait() false.
 */
#include "pkg/OverlappedWriter.h"

#include "pkg/FdWriting.h"

OverlappedWriter::OverlappedWriter(int fd)
    : fd(fd)
    , worker(1)
{
}

void OverlappedWriter::start(const char *block, qint64 blockSize)
{
    worker.post([this, block, blockSize] { ok = writeFully(fd, block, blockSize) && ok; });
}

bool OverlappedWriter::wait()
{
    worker.waitIdle();
    return ok;
}
