#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs jobs one after another, in the order they were posted, on a thread of
// its own while the poster goes on. What a job leaves for the poster is
// safe to read after waitIdle().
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_waiting;
    bool m_running = false;
    bool m_quit = false;
    std::thread m_thread;
};
