#include "pkg/OverlappedWriter.h"

#include "pkg/FdWriting.h"

OverlappedWriter::OverlappedWriter(int fd)
    : m_fd(fd)
    , m_thread(&OverlappedWriter::run, this)
{
}

OverlappedWriter::~OverlappedWriter()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void OverlappedWriter::start(const char *block, qint64 blockSize)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data = block;
        m_size = blockSize;
        m_busy = true;
    }
    m_changed.notify_all();
}

bool OverlappedWriter::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
    return m_ok;
}

void OverlappedWriter::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_busy || m_stopping; });
        if (!m_busy)
            return;
        const char *const at = m_data;
        const qint64 left = m_size;
        lock.unlock();
        const bool written = writeFully(m_fd, at, left);
        lock.lock();
        m_ok = m_ok && written;
        m_busy = false;
        m_changed.notify_all();
    }
}
