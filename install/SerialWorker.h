#pragma once

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs jobs one after another, in the order they were posted, on a thread of
// its own while the poster goes on. Where there is more than one processor,
// the thread and a waiting poster look for each other for a moment before
// they sleep. What a job leaves for the poster is safe to read after
// waitIdle().
class SerialWorker
{
public:
    // At most maxWaiting jobs wait: post blocks until there is room.
    explicit SerialWorker(size_t maxWaiting);
    // Runs what was posted, then ends the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void post(std::function<void()> job);
    // Returns once every job posted so far has run.
    void waitIdle();

private:
    void run();

    const size_t m_maxWaiting;
    // Whether each side looks for the other a moment before it sleeps.
    const bool m_spin;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_waiting;
    bool m_running = false;
    bool m_quit = false;
    // Jobs posted and jobs run so far, written under the mutex, read by a
    // spinning side without it.
    std::atomic<quint64> m_posted{0};
    std::atomic<quint64> m_finished{0};
    std::thread m_thread;
};
