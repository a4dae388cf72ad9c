// The helper-thread switch (install/Processors.h): by the processors, or
// forced either way, and the helpers that ask it follow it.
// ctest-labels: threads
#include "chunks/Md5ListCheck.h"
#include "install/Processors.h"
#include "install/StampsBehind.h"
#include "pkg/RecordWindow.h"
#include "tests/support/OneProcessor.h"

#include <QDeadlineTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>

#include <optional>

#include <gtest/gtest.h>

namespace {

int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A joined thread may still be listed for a moment while the kernel
// finishes it: the count once it has not changed for 10 ms (at most 1 s).
int settledThreads()
{
    QDeadlineTimer deadline(1000);
    int count = threadsOfThisProcess();
    for (;;) {
        QThread::msleep(10);
        const int now = threadsOfThisProcess();
        if (now == count || deadline.hasExpired())
            return now;
        count = now;
    }
}

TEST(HelperThreads, TheSwitchDecidesAndTheHelpersFollowIt)
{
    struct Case
    {
        const char *name;
        HelperThreads mode;
        bool oneProcessor;
        bool expected;
    };
    const bool several = usableProcessors() > 1;
    const Case cases[] = {
        {"by the processors, on one", HelperThreads::ByProcessors, true, false},
        {"by the processors, as this machine has them", HelperThreads::ByProcessors, false, several},
        {"never, whatever the processors", HelperThreads::Never, false, false},
        {"always, even on one processor", HelperThreads::Always, true, true},
    };
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    time_t stamp = 1000000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stamp += 60;
        std::optional<OneProcessor> pinned;
        if (c.oneProcessor) {
            pinned.emplace();
            ASSERT_TRUE(pinned->isValid());
        }
        setHelperThreads(c.mode);
        EXPECT_EQ(useHelperThreads(), c.expected);
        EXPECT_EQ(Md5ListCheck::partCount() > 1, c.expected);
        EXPECT_EQ(RecordWindow::slotsForProcessors() > 1, c.expected);
        // A thread of its own; a sanitizer's runtime may add one of its own
        // with the first thread of the process.
        const int before = settledThreads();
        {
            StampsBehind stamps;
            if (c.expected)
                EXPECT_GT(threadsOfThisProcess(), before);
            else
                EXPECT_LE(threadsOfThisProcess(), before);
            // In turn, a stamp is set before add() returns.
            stamps.add(QFile::encodeName(file.fileName()), stamp);
            if (!c.expected)
                EXPECT_EQ(QFileInfo(file.fileName()).lastModified().toSecsSinceEpoch(), stamp);
            stamps.finish();
            EXPECT_EQ(QFileInfo(file.fileName()).lastModified().toSecsSinceEpoch(), stamp);
        }
        setHelperThreads(HelperThreads::ByProcessors);
    }
}

} // namespace
