#include "pkg/OverlappedWriter.h"

#include "pkg/FdWriting.h"

OverlappedWriter::OverlappedWriter(int fd)
    : fd(fd)
    , thread(&OverlappedWriter::run, this)
{
}

OverlappedWriter::~OverlappedWriter()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !busy; });
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void OverlappedWriter::start(const char *block, qint64 blockSize)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        data = block;
        size = blockSize;
        busy = true;
    }
    changed.notify_all();
}

bool OverlappedWriter::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !busy; });
    return ok;
}

void OverlappedWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return busy || stopping; });
        if (!busy)
            return;
        const char *const at = data;
        const qint64 left = size;
        lock.unlock();
        const bool written = writeFully(fd, at, left);
        lock.lock();
        ok = ok && written;
        busy = false;
        changed.notify_all();
    }
}
