// ctest-labels: threads
// Times set behind: in the order asked for, all of them by finish(), on one
// processor or several.
#include "install/StampsBehind.h"
#include "tests/support/OneProcessor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

time_t modificationTime(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mtime : -1;
}

// More stamps than wait at a time, the same file stamped again and again:
// after finish() every file has the last time asked for it.
void stampManyAndCheck()
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr int files = 50;
    for (int i = 0; i < files; ++i) {
        QFile file(dir.filePath(QString::number(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const time_t base = 1000000000;
    StampsBehind stamps;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < files; ++i)
            stamps.add(QFile::encodeName(dir.filePath(QString::number(i))), base + round * 100 + i);
    }
    stamps.finish();
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(modificationTime(dir.filePath(QString::number(i))), base + 199 * 100 + i) << i;

    // A stamp on a missing file is left out without holding up the rest.
    stamps.add(QFile::encodeName(dir.filePath(QStringLiteral("missing"))), base);
    stamps.add(QFile::encodeName(dir.filePath(QStringLiteral("0"))), base + 7);
    stamps.finish();
    EXPECT_EQ(modificationTime(dir.filePath(QStringLiteral("0"))), base + 7);
}

TEST(StampsBehind, EveryFileHasItsLastStampAfterFinish)
{
    stampManyAndCheck();
}

TEST(StampsBehind, OneProcessorSetsTheSameAtOnce)
{
    const OneProcessor pinned;
    ASSERT_TRUE(pinned.isValid());
    stampManyAndCheck();
}

} // namespace
