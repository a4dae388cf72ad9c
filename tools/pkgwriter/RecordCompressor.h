#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Compresses blocks into zlib record bodies on a fixed set of worker
// threads and hands the bodies back in the order the blocks came in, so the
// output does not depend on the thread count. Each worker keeps one
// compressor for all its blocks. At most capacity() blocks are held at a
// time, which bounds the memory whatever the source's size.
class RecordCompressor
{
public:
    explicit RecordCompressor(int threads);
    ~RecordCompressor();

    RecordCompressor(const RecordCompressor &) = delete;
    RecordCompressor &operator=(const RecordCompressor &) = delete;

    int capacity() const { return m_capacity; }
    int pending() const;

    // Only while pending() < capacity().
    void submit(const QByteArray &block);
    // The oldest block's record body; waits for it. Only while pending() > 0.
    QByteArray takeNext();

private:
    struct Slot
    {
        QByteArray block;
        QByteArray record;
        bool claimed = false;
        bool done = false;
    };

    void work();

    const int m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_finished;
    // Oldest first; a slot leaves when takeNext() returns its record.
    std::deque<std::shared_ptr<Slot>> m_slots;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};
