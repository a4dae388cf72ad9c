// ctest-labels: threads
// The end of a thread itself, which QThread::wait() does not await: the
// C library runs a thread's thread-local destructors after wait() has
// returned, and a process that exits meanwhile races them.
#include "install/ThreadExit.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> lastCleanUpDone{false};

// Stands for the clean-up that follows run(): slow enough that wait()
// returns well before it ends.
struct SlowThreadCleanUp
{
    bool armed = false;
    ~SlowThreadCleanUp()
    {
        if (!armed)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lastCleanUpDone = true;
    }
};

thread_local SlowThreadCleanUp cleanUp;

class SlowEndingThread : public QThread
{
public:
    std::atomic<qint64> id{0};

protected:
    void run() override
    {
        cleanUp.armed = true;
        id = ThreadExit::currentThreadId();
    }
};

TEST(ThreadExit, AwaitsTheCleanUpThatFollowsWait)
{
    lastCleanUpDone = false;
    SlowEndingThread thread;
    thread.start();
    ASSERT_TRUE(thread.wait(10000));
    ASSERT_NE(thread.id.load(), 0);
    EXPECT_TRUE(ThreadExit::waitForEnd(thread.id.load(), 10000));
    EXPECT_TRUE(lastCleanUpDone.load());
}

TEST(ThreadExit, ALiveThreadIsNotTakenAsEnded)
{
    EXPECT_FALSE(ThreadExit::waitForEnd(ThreadExit::currentThreadId(), 50));
}

} // namespace
