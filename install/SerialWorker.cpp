#include "install/SerialWorker.h"

#include <utility>

SerialWorker::SerialWorker(size_t maxWaiting)
    : maxWaiting(maxWaiting)
    , thread([this] { run(); })
{
}

SerialWorker::~SerialWorker()
{
    waitIdle();
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    changed.notify_all();
    thread.join();
}

void SerialWorker::post(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return waiting.size() < maxWaiting; });
    waiting.push_back(std::move(job));
    changed.notify_all();
}

void SerialWorker::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return waiting.empty() && !running; });
}

void SerialWorker::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !waiting.empty() || quit; });
        if (waiting.empty())
            return;
        const std::function<void()> job = std::move(waiting.front());
        waiting.pop_front();
        running = true;
        changed.notify_all();
        lock.unlock();
        job();
        lock.lock();
        running = false;
        changed.notify_all();
    }
}
