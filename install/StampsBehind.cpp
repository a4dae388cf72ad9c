#include "install/StampsBehind.h"

#include "install/Processors.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <utime.h>

namespace {

void setTimes(const QByteArray &nativePath, time_t instant)
{
    struct utimbuf times;
    times.actime = instant;
    times.modtime = instant;
    // The listing check does not look at the result.
    [[maybe_unused]] const int result = utime(nativePath.constData(), &times);
}

} // namespace

class StampsBehind::Thread
{
public:
    // Stamps waiting at the most: a few kilobytes each.
    static constexpr size_t maxWaiting = 4096;

    Thread()
        : worker([this] { run(); })
    {
    }

    ~Thread()
    {
        finish();
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        changed.notify_all();
        worker.join();
    }

    void add(const QByteArray &nativePath, time_t instant)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return waiting.size() < maxWaiting; });
        waiting.emplace_back(nativePath, instant);
        changed.notify_all();
    }

    void finish()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return waiting.empty() && !setting; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !waiting.empty() || quit; });
            if (waiting.empty())
                return;
            const std::pair<QByteArray, time_t> stamp = std::move(waiting.front());
            waiting.pop_front();
            setting = true;
            changed.notify_all();
            lock.unlock();
            setTimes(stamp.first, stamp.second);
            lock.lock();
            setting = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<QByteArray, time_t>> waiting;
    bool setting = false;
    bool quit = false;
    std::thread worker;
};

StampsBehind::StampsBehind()
{
    if (usableProcessors() > 1)
        thread = std::make_unique<Thread>();
}

StampsBehind::~StampsBehind() = default;

void StampsBehind::add(const QByteArray &nativePath, time_t instant)
{
    if (thread)
        thread->add(nativePath, instant);
    else
        setTimes(nativePath, instant);
}

void StampsBehind::finish()
{
    if (thread)
        thread->finish();
}
