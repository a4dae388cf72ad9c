#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// An MD5 taken on a thread of its own, so that a writer's digest and its
// writes overlap. Pieces are copied in; at most maxQueued bytes wait, which
// bounds the memory whatever is written.
class BackgroundDigest
{
public:
    BackgroundDigest();
    ~BackgroundDigest();

    BackgroundDigest(const BackgroundDigest &) = delete;
    BackgroundDigest &operator=(const BackgroundDigest &) = delete;

    void add(const char *data, qint64 n);
    // The digest of everything added; nothing may be added after.
    QByteArray result();

    static constexpr qint64 maxQueued = 8 * 1024 * 1024;

private:
    void work();

    QCryptographicHash m_md5{QCryptographicHash::Md5};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0;
    bool m_closed = false;
    std::thread m_thread;
};
