#include "install/SerialWorker.h"

#include <utility>

SerialWorker::SerialWorker(size_t maxWaiting)
    : m_maxWaiting(maxWaiting)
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
    m_changed.notify_all();
}

void SerialWorker::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_waiting.empty() && !m_running; });
}

void SerialWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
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
        m_changed.notify_all();
    }
}
