#include "install/SerialWorker.h"

#include "install/Processors.h"

#include <chrono>
#include <utility>

namespace {

// How long either side looks for the other before it sleeps. A tar's small
// files come a few tens of microseconds apart: putting the thread to sleep
// and waking it again for each costs more than the wait.
constexpr std::chrono::microseconds spinTime(50);

// Looks at `done` until it holds or the spin time is over; true when it held.
template <typename Done>
bool spinUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (int round = 0;; ++round) {
        if (done())
            return true;
        // The clock is read now and then, not on every look.
        if ((round & 63) == 63 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace

SerialWorker::SerialWorker(size_t maxWaiting)
    : m_maxWaiting(maxWaiting)
    // On one processor the other side cannot run while one spins.
    , m_spin(usableProcessors() > 1)
    , m_thread([this] { run(); })
{
}

SerialWorker::~SerialWorker()
{
    waitIdle();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SerialWorker::post(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_waiting.size() < m_maxWaiting; });
    m_waiting.push_back(std::move(job));
    m_posted.store(m_posted.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_changed.notify_all();
}

void SerialWorker::waitIdle()
{
    const auto idle = [this] {
        return m_finished.load(std::memory_order_acquire) == m_posted.load(std::memory_order_acquire);
    };
    if (m_spin && spinUntil(idle)) {
        // What the jobs left is published by the lock, as after a wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_waiting.empty() && !m_running; });
}

void SerialWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_waiting.empty() && !m_quit && m_spin) {
            const quint64 seen = m_posted.load(std::memory_order_relaxed);
            lock.unlock();
            spinUntil([&] { return m_posted.load(std::memory_order_acquire) != seen; });
            lock.lock();
        }
        m_changed.wait(lock, [this] { return !m_waiting.empty() || m_quit; });
        if (m_waiting.empty())
            return;
        const std::function<void()> job = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running = true;
        m_changed.notify_all();
        lock.unlock();
        job();
        lock.lock();
        m_running = false;
        m_finished.store(m_finished.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        m_changed.notify_all();
    }
}
