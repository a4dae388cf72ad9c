#include "tools/pkgwriter/BackgroundDigest.h"

BackgroundDigest::BackgroundDigest()
    : m_thread([this] { work(); })
{
}

BackgroundDigest::~BackgroundDigest()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void BackgroundDigest::add(const char *data, qint64 n)
{
    if (n <= 0)
        return;
    QByteArray piece(data, n);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A piece larger than the bound waits for an empty queue.
    m_changed.wait(lock, [&] { return m_queued == 0 || m_queued + n <= maxQueued; });
    m_queued += n;
    m_queue.push_back(std::move(piece));
    lock.unlock();
    m_changed.notify_all();
}

QByteArray BackgroundDigest::result()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    return m_md5.result();
}

void BackgroundDigest::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_closed || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        const QByteArray piece = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        m_md5.addData(piece);
        lock.lock();
        m_queued -= piece.size();
        m_changed.notify_all();
    }
}
