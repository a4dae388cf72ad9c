// Directory chunks called pass by pass: progress by payload size, every
// missing level created, attributes and time stamp on the last level only,
// the read position at the next chunk header whatever the outcome.
#include "chunks/DirChunk.h"
#include "chunks/EntryAttributes.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "tests/support/ChunkFixture.h"

#include "tools/pkgwriter/DirPayload.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs the passes of one DirChunk (extract, countBytes, markWriteRequest) over directory chunks
// that openDir writes into a package. Each case opens a fresh chunk, sets the context, calls the
// pass under test and then compares the read position, the counters, the log lines and, after
// extraction, the directory on disk. The chunk object and its progress counter are shared by the
// cases of a test, so totals are reset or compared as differences. openDir has to come before a
// pass, because it supplies the payload and the ctx.size that the pass works with.
class DirChunkTest : public ChunkFixture
{
protected:
    bool openDir(const QString &path, const AttributeBlock &block = DirPayloadFields::defaultAttributes())
    {
        DirPayloadFields f;
        f.path = path;
        f.attributes = block;
        return openChunk(Chunk::DIR, f.payload());
    }

    static struct stat statOf(const QString &path)
    {
        struct stat st = {};
        EXPECT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }

    // The counter comes from the base fixture, so it is already constructed when its address is
    // taken here.
    DirChunk chunk{&progress};
};

TEST_F(DirChunkTest, CreatesEveryLevelAttributesAndTimeOnTheLastOnly)
{
    // Only mode 1 uses this package date; the other two modes must ignore it.
    setPackageDateTime(QStringLiteral("07/08/2018"), QStringLiteral("09:10"));
    struct Case
    {
        const char *path;
        int dateTimeMode;
    };
    // The second case meets the directory the first one made.
    const Case cases[] = {
        {"/rootfs/a/b/c", 0},
        {"/rootfs/a/b/c", 1},
        {"/rootfs/x/y", 2},
    };
    // The sticky bit and the non-root owner mark the last level, so a parent that also received
    // the attributes would be noticed.
    AttributeBlock block;
    block.mode = 01770;
    block.uid = 21;
    block.gid = 22;
    for (const Case &c : cases) {
        const QString stored = QLatin1String(c.path);
        const QString path = device(stored);
        const QString parent = QFileInfo(path).path();
        ASSERT_TRUE(openDir(stored, block));
        ctx.dateTimeMode = c.dateTimeMode;
        progress.total = 0;
        // These two readings bracket the call, because modes 0 and 2 yield times that can only be
        // checked as a range.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(chunk.extract(pkg, ctx)) << c.path;
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(progress.total, ctx.size);
        // The payload is the 8-byte attribute block, the path and one more byte: "/rootfs/a/b/c"
        // has 13 characters, so 22 bytes.
        EXPECT_EQ(ctx.size, 8 + stored.size() + 1);

        const struct stat st = statOf(path);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01770u) << c.path;
        const struct stat up = statOf(parent);
        EXPECT_NE(up.st_mode & 07777, 01770u);
        EXPECT_EQ(st.st_uid, 21u);
        EXPECT_EQ(st.st_gid, 22u);
        EXPECT_EQ(up.st_uid, 0u);

        QStringList lines = {QStringLiteral("    creating dir ") + stored + QStringLiteral("...")};
        switch (c.dateTimeMode) {
        case 0: {
            // The current minute, seconds 0.
            EXPECT_EQ(qint64(st.st_mtime) % 60, 0);
            // Dropping the seconds can put the stamp earlier than the start of the call, so the
            // lower bound is rounded down too: a start at second 125 allows 120.
            EXPECT_GE(qint64(st.st_mtime), before - before % 60);
            EXPECT_LE(qint64(st.st_mtime), after);
            const QString when = QDateTime::fromSecsSinceEpoch(st.st_mtime).toString(QStringLiteral("MM/dd/yyyy - hh:mm"));
            lines << QStringLiteral("            setting date time: %1 to: '%2'.").arg(when, path);
            break;
        }
        case 1:
            EXPECT_EQ(qint64(st.st_mtime), localSeconds(QStringLiteral("07/08/2018"), QStringLiteral("09:10")));
            lines << QStringLiteral("            setting date time: 07/08/2018 - 09:10 to: '%1'.").arg(path);
            break;
        // This case needs a path of its own: "/rootfs/a/b/c" would still carry the 2018 stamp that
        // mode 1 gave it.
        case 2:
            // What the file system gave it when it was made.
            EXPECT_GE(qint64(st.st_mtime), before);
            EXPECT_LE(qint64(st.st_mtime), after);
            break;
        }
        lines << QStringLiteral("    completed successfully.");
        EXPECT_EQ(newLines(), lines) << c.path;
    }
}

// A directory's path reaches the file system as the package's bytes, one a
// character, at every level it makes, for its attributes and for its time
// stamp; a path that is not clean is made as its clean form, and logged as
// stored.
TEST_F(DirChunkTest, NamesReachTheDiskAsTheirLatin1BytesCleanOrNot)
{
    setPackageDateTime(QStringLiteral("07/08/2018"), QStringLiteral("09:10"));
    const struct
    {
        const char *stored;
        const char *made; // as bytes below the mount root
    } cases[] = {
        {"/rootfs/caf\xe9/d\xe9j\xe0", "/rootfs/caf\xe9/d\xe9j\xe0"},
        {"/rootfs/n\xe9//x/", "/rootfs/n\xe9/x"},
        {"/rootfs/./p\xfc/./q", "/rootfs/p\xfc/q"},
    };
    AttributeBlock block;
    block.mode = 0750;
    block.uid = 31;
    block.gid = 32;
    for (const auto &c : cases) {
        const QString stored = QString::fromLatin1(c.stored);
        ASSERT_TRUE(openDir(stored, block)) << c.stored;
        ctx.dateTimeMode = 1;
        ASSERT_TRUE(chunk.extract(pkg, ctx)) << c.stored;
        const QByteArray made = QFile::encodeName(Paths::get().mountRoot) + c.made;
        struct stat st = {};
        ASSERT_EQ(stat(made.constData(), &st), 0) << c.stored;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u) << c.stored;
        EXPECT_EQ(st.st_uid, 31u);
        EXPECT_EQ(st.st_gid, 32u);
        EXPECT_EQ(qint64(st.st_mtime), localSeconds(QStringLiteral("07/08/2018"), QStringLiteral("09:10")));
        // The log holds its text as UTF-8, which newLines() reads a byte a
        // character.
        const auto logged = [](const QString &text) { return QString::fromLatin1(text.toUtf8()); };
        const QStringList lines = {
            logged(QStringLiteral("    creating dir ") + stored + QStringLiteral("...")),
            logged(QStringLiteral("            setting date time: 07/08/2018 - 09:10 to: '%1'.").arg(device(stored))),
            QStringLiteral("    completed successfully."),
        };
        EXPECT_EQ(newLines(), lines) << c.stored;
    }
}

TEST_F(DirChunkTest, VfatDirectoryGetsItsFlags)
{
    AttributeBlock block;
    // The path does not start with "/rootfs", so the mode word is taken as FAT flags and not as
    // permission bits. Hidden, 0x8000, becomes FAT word 0x02, which the simulated attribute holds
    // as the decimal text "2".
    block.mode = 0x8000; // hidden
    ASSERT_TRUE(openDir(QStringLiteral("/service/d"), block));
    ctx.dateTimeMode = 2;
    ASSERT_TRUE(chunk.extract(pkg, ctx));
    // The buffer is zeroed and at most 15 of its 16 bytes are filled, so the value is terminated
    // for the string comparison.
    char value[16] = {};
    ASSERT_GT(getxattr(QFile::encodeName(device(QStringLiteral("/service/d"))).constData(), "user.fat.attributes",
                       value, 15),
              0);
    EXPECT_STREQ(value, "2");
}

TEST_F(DirChunkTest, FailuresAndSkipsStillEndAtTheNextChunk)
{
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    // A fixed 0755 makes the later check meaningful: the mode can only be 0700 if extraction
    // followed the link.
    ASSERT_EQ(chmod(QFile::encodeName(outside).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(outside, device(QStringLiteral("/rootfs/escape"))));
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/plain")), "x"));
    // Condition 5 is recorded as false, while 6 is never recorded; both must skip the entry.
    Chunk::setConditionResult(5, false);

    struct Case
    {
        const char *path;
        qint16 condition;
        bool result;
        QStringList lines;
    };
    const auto creating = [](const char *p) { return QStringLiteral("    creating dir %1...").arg(QLatin1String(p)); };
    const auto error = [](const char *p) {
        return QStringLiteral("        error occured creating dir: '%1'.").arg(QLatin1String(p));
    };
    const auto refused = [](const char *p) {
        return QStringLiteral("        refused destination outside its partition: '%1'").arg(QLatin1String(p));
    };
    // A skipped entry counts as success and logs one line. A refused one logs the creation line
    // first, then the refusal and the error. The link itself is refused as well as paths below it,
    // since an existing directory would be used and given the entry's mode.
    const Case cases[] = {
        {"/rootfs/skipped", 5, true,
         {QStringLiteral("        condition [5] not satisfied for dir creation: '/rootfs/skipped'.")}},
        {"/rootfs/never", 6, true,
         {QStringLiteral("        condition [6] not satisfied for dir creation: '/rootfs/never'.")}},
        // A file is in the way.
        {"/rootfs/plain/d", -1, false, {creating("/rootfs/plain/d"), error("/rootfs/plain/d")}},
        {"/rootfs/escape", -1, false, {creating("/rootfs/escape"), refused("/rootfs/escape"), error("/rootfs/escape")}},
        {"/rootfs/escape/d", -1, false,
         {creating("/rootfs/escape/d"), refused("/rootfs/escape/d"), error("/rootfs/escape/d")}},
        {"/rootfs/../../d", -1, false, {creating("/rootfs/../../d"), refused("/rootfs/../../d"), error("/rootfs/../../d")}},
    };
    for (const Case &c : cases) {
        AttributeBlock block;
        block.mode = 0700;
        block.conditionId = c.condition;
        ASSERT_TRUE(openDir(QLatin1String(c.path), block));
        progress.total = 0;
        EXPECT_EQ(chunk.extract(pkg, ctx), c.result) << c.path;
        EXPECT_EQ(pkg.pos(), nextChunkOffset()) << c.path;
        // A skip still reports the whole payload, in step with countBytes, which adds it whatever
        // the condition. A failure reports nothing.
        EXPECT_EQ(progress.total, c.result ? ctx.size : 0) << c.path;
        EXPECT_EQ(newLines(), c.lines) << c.path;
    }
    EXPECT_FALSE(QFileInfo::exists(device(QStringLiteral("/rootfs/skipped"))));
    EXPECT_TRUE(QDir(outside).isEmpty());
    // The refused directory's mode never reached what the link points to.
    EXPECT_NE(statOf(outside).st_mode & 07777, 0700u);
    // Two steps up from the rootfs directory is where "/rootfs/../../d" would have landed.
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/d")));
}

TEST_F(DirChunkTest, CountingAndWriteRequests)
{
    Chunk::setConditionResult(5, false);
    struct Case
    {
        const char *path;
        qint16 condition;
        bool result;
        int partition; // marked, or NoPartition
        QStringList lines;
    };
    // An unmet condition leaves the partition unmarked and, unlike in extraction, logs nothing.
    // The last path begins with a known partition but resolves to "/boot", so it is refused on its
    // text alone.
    const Case cases[] = {
        {"/vorna_sys/d", -1, true, VornaSysPartition, {}},
        {"/vorna_sys/d", 5, true, NoPartition, {}},
        {"/elsewhere/d", -1, false, NoPartition, {QStringLiteral("\t\tunknown destination partition for dir /elsewhere/d")}},
        {"/rootfs/a/../../boot", -1, false, NoPartition,
         {QStringLiteral("        refused destination outside its partition: '/rootfs/a/../../boot'")}},
    };
    for (const Case &c : cases) {
        // Without this, the mark set by the first case would still be there in the second, which
        // expects none.
        ClearPartitionTables();
        AttributeBlock block;
        block.conditionId = c.condition;
        ASSERT_TRUE(openDir(QLatin1String(c.path), block));
        // The byte total is static and keeps growing over the cases, so only the increase is
        // compared.
        const qint64 total = Chunk::bytesToProcess();
        // Counting reads nothing, whatever the condition.
        EXPECT_TRUE(chunk.countBytes(pkg, ctx));
        EXPECT_EQ(Chunk::bytesToProcess(), total + ctx.size);
        // The position must still be at the payload, because markWriteRequest reads the same chunk
        // next.
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_EQ(chunk.markWriteRequest(pkg, ctx), c.result) << c.path;
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        // Checking each partition also catches a mark on the wrong one; with NoPartition, all
        // flags must be clear.
        for (int id = 0; id < PartitionCount; ++id)
            EXPECT_EQ(writeRequested[id], id == c.partition) << c.path << " " << id;
        EXPECT_EQ(newLines(), c.lines) << c.path;
    }
}

} // namespace
