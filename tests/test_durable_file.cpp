// The durable replacement of a file: the new file takes the name in one
// step or not at all, and on failure both files stay as they were.
#include "tests/support/ChunkFixture.h"
#include "tests/support/FileBytes.h"

#include "install/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks DurableFile on real files in temporary directories. The first test builds a written file
// and a target in a given state, calls replace once, and checks that either the target holds the
// new content and the written name is gone, or both entries are as before. The second test checks
// which kinds of path the two flush calls accept.
TEST(DurableFile, ReplaceTakesTheNameOrLeavesBothFiles)
{
    enum class Target { OldFile, Nothing, NonEmptyDirectory, MissingDirectory };
    struct Case
    {
        const char *what;
        bool writtenExists;
        Target target;
        bool result;
    };
    const Case cases[] = {
        {"over an old file", true, Target::OldFile, true},
        {"under a new name", true, Target::Nothing, true},
        {"nothing written", false, Target::OldFile, false},
        {"name taken by a directory", true, Target::NonEmptyDirectory, false},
        {"into a directory that is not there", true, Target::MissingDirectory, false},
    };
    // Each case gets its own directory, so no leftovers of one can decide the result of the next.
    for (const Case &c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString written = dir.path() + QStringLiteral("/file.tmp");
        QString target = dir.path() + QStringLiteral("/file");
        if (c.writtenExists) {
            ASSERT_TRUE(writeFile(written, "new"));
        }
        switch (c.target) {
        case Target::OldFile: ASSERT_TRUE(writeFile(target, "old")); break;
        case Target::Nothing: break;
        case Target::NonEmptyDirectory: ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/inside"))); break;
        // Only the path changes here; the parent is left uncreated, and replace has to fail rather
        // than make it.
        case Target::MissingDirectory: target = dir.path() + QStringLiteral("/missing/file"); break;
        }

        EXPECT_EQ(DurableFile::replace(written, target), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(readAll(target), QByteArray("new")) << c.what;
            EXPECT_FALSE(QFileInfo::exists(written)) << c.what;
            continue;
        }
        // Comparing with writtenExists covers both failures: an existing written file is kept for
        // the caller, and a missing one is not created.
        EXPECT_EQ(QFileInfo::exists(written), c.writtenExists) << c.what;
        if (c.target == Target::OldFile) {
            EXPECT_EQ(readAll(target), QByteArray("old")) << c.what;
        }
        if (c.target == Target::NonEmptyDirectory) {
            // The inner directory shows that the target was not emptied or removed to make room.
            EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/inside"))) << c.what;
        }
    }
}

TEST(DurableFile, FlushNeedsTheRightKindOfEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + QStringLiteral("/file");
    ASSERT_TRUE(writeFile(file, "data"));
    EXPECT_TRUE(DurableFile::flush(file));
    EXPECT_TRUE(DurableFile::flushDirectory(dir.path()));
    EXPECT_FALSE(DurableFile::flush(dir.path() + QStringLiteral("/missing")));
    // An existing regular file is not enough for flushDirectory, which must report failure for
    // anything but a directory.
    EXPECT_FALSE(DurableFile::flushDirectory(file));
}

} // namespace
