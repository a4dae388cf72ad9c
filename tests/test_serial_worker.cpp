// ctest-labels: threads
// Jobs run in the order posted, and waitIdle() returns only once every one
// has run, whether the jobs come faster than the thread looks for them
// (it finds them spinning) or slower (it has gone to sleep): on one
// processor, where neither side spins, and on several.
#include "install/SerialWorker.h"
#include "tests/support/OneProcessor.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

void postInOrderAndWait(std::chrono::microseconds gap, std::chrono::microseconds jobTime)
{
    std::vector<int> ran;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        SerialWorker worker(2);
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 25; ++i) {
                const int id = round * 25 + i;
                worker.post([&, id] {
                    overlapped = overlapped || running.fetch_add(1) != 0;
                    std::this_thread::sleep_for(jobTime);
                    ran.push_back(id);
                    running.fetch_sub(1);
                });
                std::this_thread::sleep_for(gap);
            }
            worker.waitIdle();
            // Read on this thread after waitIdle: every job so far is done.
            ASSERT_EQ(ran.size(), size_t((round + 1) * 25));
        }
        // Posted and not waited for: the destructor still runs them.
        worker.post([&] { ran.push_back(100); });
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), 101u);
    for (int i = 0; i < 101; ++i)
        EXPECT_EQ(ran[size_t(i)], i);
}

TEST(SerialWorker, RunsEveryJobInOrderBeforeWaitIdleReturns)
{
    using std::chrono::microseconds;
    struct Case
    {
        const char *name;
        microseconds gap;     // between two posts
        microseconds jobTime; // of each job
    };
    // Back to back; jobs longer than a spin (the poster sleeps in
    // waitIdle); posts further apart than a spin (the thread sleeps).
    const Case cases[] = {
        {"back to back", microseconds(0), microseconds(0)},
        {"long jobs", microseconds(0), microseconds(300)},
        {"far apart", microseconds(300), microseconds(0)},
    };
    for (const bool one : {false, true}) {
        std::optional<OneProcessor> pinned;
        if (one) {
            pinned.emplace();
            ASSERT_TRUE(pinned->isValid());
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (one ? ", one processor" : ", as the machine has them"));
            postInOrderAndWait(c.gap, c.jobTime);
        }
    }
}

} // namespace
