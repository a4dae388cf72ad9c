/*
 * Passes blocks from a caller to one writer thread through a single slot, guarded by a mutex and a
 * condition variable. start() fills the slot and sets busy, run() writes the block and clears
 * busy, and wait() blocks until that has happened.
 */
#include "pkg/OverlappedWriter.h"

#include <cerrno>

#include <unistd.h>

// The thread is the last member declared, so the mutex, condition and flags already exist when
// run() first touches them.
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
        const char *at = data;
        qint64 left = size;
        // Unlocked during the write, so that start() and wait() are not held up on the mutex by
        // slow output.
        lock.unlock();
        bool written = true;
        while (left > 0) {
            // write() may take only part of the block: after 3000 of 4096 bytes the loop goes on
            // with the remaining 1096.
            const ssize_t n = ::write(fd, at, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                written = false;
                break;
            }
            at += n;
            left -= n;
        }
        lock.lock();
        // A failure sticks: every later wait() returns false, even if the blocks after it were
        // written.
        ok = ok && written;
        busy = false;
        changed.notify_all();
    }
}
