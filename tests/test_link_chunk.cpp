// Link chunks called pass by pass, and the link check that tar chunks
// share: the content and expected target of each kind of target, the two
// check codes, what is replaced and refused, owners and time stamps.
#include "chunks/LinkCheck.h"
#include "install/Partitions.h"
#include "pkg/Chunk.h"
#include "steps/LinkChunk.h"
#include "tests/support/ChunkFixture.h"

#include "tools/pkgwriter/LinkPayload.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Fixture for link chunks. openLink() hands one payload to openChunk(); a test then runs a single
// pass of the chunk object on pkg and ctx. Outcomes are judged by the link found under device(),
// by the stream position and progress.total, and by the log lines that newLines() returns.
class LinkChunkTest : public ChunkFixture
{
protected:
    void SetUp() override
    {
        ChunkFixture::SetUp();
        ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/usr/lib"))));
        ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/usr/bin"))));
        // Mode 2 sets no time stamp, so extract() logs no date line. The exact line lists in the
        // tests below depend on this; the time stamp test overrides the mode for itself.
        ctx.dateTimeMode = 2;
    }

    bool openLink(const LinkPayloadFields &f) { return openChunk(Chunk::LINK, f.payload()); }

    // The default is the lenient check: with ExistenceCheck a link whose target is missing still
    // counts as created. Cases that need the target to exist pass ConnectivityCheck themselves.
    static LinkPayloadFields link(const char *path, const char *target, quint8 check = LinkChunk::ExistenceCheck)
    {
        LinkPayloadFields f;
        f.path = QLatin1String(path);
        f.target = QLatin1String(target);
        f.check = check;
        return f;
    }

    // Reads the text stored in the link without following it, so dangling links can be compared
    // too. readlink() adds no terminating zero, hence the explicit length n. On failure n is -1
    // and a null string comes back, which equals none of the expected contents.
    static QString contentOf(const QString &path)
    {
        char buffer[4096];
        const ssize_t n = readlink(QFile::encodeName(path).constData(), buffer, sizeof(buffer));
        return n < 0 ? QString() : QString::fromLatin1(buffer, int(n));
    }

    // One object serves all the cases of a test, so the loops also show that nothing from one link
    // carries over into the next.
    LinkChunk chunk{&progress};
};

TEST_F(LinkChunkTest, TargetsBecomeTheirContentAndAreVerified)
{
    // These two files are what the ConnectivityCheck cases for libx.so and /rootfs/tool must
    // reach. Without them the same links would fail verification, as the first case of the next
    // test shows.
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/usr/bin/tool")), "t"));
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/usr/lib/libx.so.1")), "l"));
    // A regular file in the way is replaced.
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/usr/bin/old")), "o"));

    // The mount root as a plain prefix. Absolute targets are stored with it in front, so they
    // resolve inside the temporary tree and not on the machine running the tests.
    const QString e = device(QString());
    struct Case
    {
        LinkPayloadFields fields;
        QString content;
    };
    // Relative targets are stored unchanged. An absolute target that names no partition gets the
    // link's own: /usr/bin/tool in a link under /rootfs becomes /rootfs/usr/bin/tool. One that
    // already starts with /rootfs gains just the mount root, and /emmc/boot/MLO loses its /emmc
    // part. The links to libmissing.so.2, /rootfs/bin/sh and MLO dangle, which the default check
    // accepts.
    const Case cases[] = {
        {link("/rootfs/usr/lib/libx.so", "libx.so.1", LinkChunk::ConnectivityCheck), QStringLiteral("libx.so.1")},
        {link("/rootfs/usr/lib/liby.so", "libmissing.so.2"), QStringLiteral("libmissing.so.2")},
        {link("/rootfs/tool", "/usr/bin/tool", LinkChunk::ConnectivityCheck), e + QStringLiteral("/rootfs/usr/bin/tool")},
        {link("/rootfs/sh", "/rootfs/bin/sh"), e + QStringLiteral("/rootfs/bin/sh")},
        {link("/rootfs/mlo", "/emmc/boot/MLO"), e + QStringLiteral("/boot/MLO")},
        // A trailing slash: the directory reached, without a last component.
        {link("/rootfs/usr/bin/libs", "../lib/", LinkChunk::ConnectivityCheck), QStringLiteral("../lib/")},
        {link("/rootfs/usr/bin/old", "tool"), QStringLiteral("tool")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(openLink(c.fields));
        // The total is reset before extract(), so that the comparison below measures this chunk
        // alone: a created link reports its full payload size.
        progress.total = 0;
        EXPECT_TRUE(chunk.extract(pkg, ctx)) << c.fields.path.toStdString();
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(progress.total, ctx.size);
        // The payload is both strings plus nine bytes. For /rootfs/sh with target /rootfs/bin/sh
        // that is 10 + 14 + 9 = 33.
        EXPECT_EQ(ctx.size, c.fields.path.size() + c.fields.target.size() + 9);
        const QString path = device(c.fields.path);
        // isSymLink() looks at the entry itself, so it holds for the dangling cases as well. For
        // usr/bin/old it also proves that the regular file is gone.
        EXPECT_TRUE(QFileInfo(path).isSymLink()) << path.toStdString();
        EXPECT_EQ(contentOf(path), c.content);
        EXPECT_EQ(newLines(), (QStringList{QStringLiteral("        creating link %1 --> %2").arg(c.fields.path, c.fields.target),
                                           QStringLiteral("        completed successfully.")}));
    }
}

// Failed links share one contract: extract() returns false, reports no progress, yet leaves the
// stream at the next chunk. The log begins with the creating line, goes on with the lines specific
// to the cause and ends with the error line.
TEST_F(LinkChunkTest, FailuresOfTheLinkItself)
{
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/usr/lib/adir"))));
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    // A link inside the partition that leads out of it. /rootfs/escape/l holds no ".." and looks
    // harmless as text; it is refused because of where its directory really lies.
    ASSERT_TRUE(QFile::link(outside, device(QStringLiteral("/rootfs/escape"))));

    struct Case
    {
        LinkPayloadFields fields;
        QStringList lines; // before the error-creating line
    };
    // The first two links fail in the check made after creation. adir is a directory in the way:
    // unlike a regular file it isn't replaced, and no line of its own explains the failure. The
    // remaining cases are a missing parent directory and two destinations that leave the
    // partition, one by ".." and one through the escape link.
    const Case cases[] = {
        {link("/rootfs/usr/lib/libx.so", "libx.so.1", LinkChunk::ConnectivityCheck),
         {QStringLiteral("            ERROR: link '%1'  target file doesn't exist.").arg(device(QStringLiteral("/rootfs/usr/lib/libx.so"))),
          QStringLiteral("        error occured verifiying link.")}},
        // The directory named by the target does not exist: expected is the
        // link's own directory, which the link does not resolve to.
        {link("/rootfs/usr/lib/l2", "../nolib/"),
         {QStringLiteral("            ERROR: link '%1': target file '%2' differs from required '%3'.")
              .arg(device(QStringLiteral("/rootfs/usr/lib/l2")), device(QStringLiteral("/rootfs/usr/nolib")),
                   device(QStringLiteral("/rootfs/usr/lib"))),
          QStringLiteral("        error occured verifiying link.")}},
        {link("/rootfs/usr/lib/adir", "x"), {}},
        {link("/rootfs/no/dir/l", "x"),
         {QStringLiteral("        invalid destination directory for link: '%1'").arg(device(QStringLiteral("/rootfs/no/dir/l")))}},
        {link("/rootfs/../outside/l", "x"),
         {QStringLiteral("        refused destination outside its partition: '/rootfs/../outside/l'")}},
        {link("/rootfs/escape/l", "x"), {QStringLiteral("        refused destination outside its partition: '/rootfs/escape/l'")}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(openLink(c.fields));
        progress.total = 0;
        EXPECT_FALSE(chunk.extract(pkg, ctx)) << c.fields.path.toStdString();
        // A failure must not leave the stream in the middle of the payload, or the next chunk
        // would be read from the wrong offset.
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(progress.total, 0);
        QStringList expected = {QStringLiteral("        creating link %1 --> %2").arg(c.fields.path, c.fields.target)};
        expected << c.lines << QStringLiteral("        error creating link %1->%2").arg(c.fields.path, c.fields.target);
        EXPECT_EQ(newLines(), expected) << c.fields.path.toStdString();
    }
    EXPECT_TRUE(QFileInfo(device(QStringLiteral("/rootfs/usr/lib/adir"))).isDir());
    EXPECT_TRUE(QDir(outside).isEmpty());
}

// Separates two reasons for creating no link. An unmet condition is a success and counts the whole
// chunk as progress; a link in a partition that isn't ext3 is a failure and counts nothing.
TEST_F(LinkChunkTest, SkippedAndNotExt3Links)
{
    // Condition 2 is set to false on purpose, while 9 is not set in this test: an id without a
    // result is treated as not satisfied.
    Chunk::setConditionResult(2, false);
    LinkPayloadFields skipped = link("/rootfs/usr/lib/s", "t");
    skipped.conditionId = 2;
    // The path lies in /boot, where creating a link would fail. The expected success shows that
    // the condition is tested before the partition type.
    LinkPayloadFields unknown = link("/boot/s", "t");
    unknown.conditionId = 9;
    struct Case
    {
        LinkPayloadFields fields;
        bool result;
        QString line;
    };
    const Case cases[] = {
        {skipped, true, QStringLiteral("        condition [2] not satisfied for link creation: /rootfs/usr/lib/s")},
        {unknown, true, QStringLiteral("        condition [9] not satisfied for link creation: /boot/s")},
        {link("/boot/x", "MLO"), false, QStringLiteral("        can't create link /boot/x in partition not ext3.")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(openLink(c.fields));
        progress.total = 0;
        EXPECT_EQ(chunk.extract(pkg, ctx), c.result);
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(progress.total, c.result ? ctx.size : 0);
        // Both outcomes log a single line. The creating line is absent, because the decision falls
        // before any work on the link.
        EXPECT_EQ(newLines(), QStringList{c.line});
        EXPECT_FALSE(QFileInfo(device(c.fields.path)).isSymLink());
    }
}

TEST_F(LinkChunkTest, CountingAndWriteRequests)
{
    Chunk::setConditionResult(2, false);
    LinkPayloadFields skippedBoot = link("/boot/x", "t");
    skippedBoot.conditionId = 2;
    struct Case
    {
        LinkPayloadFields fields;
        bool result;
        bool marksRootfs;
        QStringList lines;
    };
    const Case cases[] = {
        {link("/rootfs/usr/lib/l", "t"), true, true, {}},
        // Beside the partitions, not in one.
        {link("/rootfs2/l", "t"), false, false,
         {QStringLiteral("        refused destination outside its partition: '/rootfs2/l'")}},
        {skippedBoot, true, false, {}},
        {link("/boot/x", "t"), false, false,
         {QStringLiteral("\t\tcan't determine if there is write requests for link /boot/x in partition not ext3.")}},
        {link("/rootfs/../boot/x", "t"), false, false,
         {QStringLiteral("        refused destination outside its partition: '/rootfs/../boot/x'")}},
    };
    for (const Case &c : cases) {
        ClearPartitionTables();
        ASSERT_TRUE(openLink(c.fields));
        const qint64 total = Chunk::bytesToProcess();
        EXPECT_TRUE(chunk.countBytes(pkg, ctx));
        EXPECT_EQ(Chunk::bytesToProcess(), total + ctx.size);
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_EQ(chunk.markWriteRequest(pkg, ctx), c.result) << c.fields.path.toStdString();
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        for (int id = 0; id < PartitionCount; ++id)
            EXPECT_EQ(writeRequested[id], c.marksRootfs && id == RootfsPartition) << id;
        EXPECT_EQ(newLines(), c.lines);
        EXPECT_FALSE(QFileInfo(device(c.fields.path)).isSymLink());
    }
}

TEST_F(LinkChunkTest, VerifyLinkOnItsOwn)
{
    const QString dir = device(QStringLiteral("/rootfs/usr/lib"));
    ASSERT_TRUE(QFile::link(QStringLiteral("gone"), dir + QStringLiteral("/dangling")));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/plain"), "p"));
    ASSERT_TRUE(QFile::link(QStringLiteral("plain"), dir + QStringLiteral("/good")));
    struct Case
    {
        const char *name;
        QString expected;
        int check;
        bool result;
        QString lastLine; // empty: none
    };
    const QString linkLine = QStringLiteral("            ERROR: link '") + dir;
    const Case cases[] = {
        {"dangling", QString(), 0, true, QString()},
        {"dangling", dir + QStringLiteral("/gone"), 0, true, QString()},
        {"dangling", dir + QStringLiteral("/gone"), 1, false, linkLine + QStringLiteral("/dangling'  target file doesn't exist.")},
        {"good", dir + QStringLiteral("/plain"), 1, true, QString()},
        {"good", dir + QStringLiteral("/other"), 0, false,
         linkLine + QStringLiteral("/good': target file '") + dir + QStringLiteral("/plain' differs from required '") + dir
             + QStringLiteral("/other'.")},
        {"plain", QString(), 0, false, linkLine + QStringLiteral("/plain' isn't a valid link file.")},
        {"missing", QString(), 0, false, linkLine + QStringLiteral("/missing' doesn't exist.")},
    };
    for (const Case &c : cases) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(verifyLink(path, c.expected, c.check == LinkChunk::ConnectivityCheck), c.result) << c.name;
        const QStringList lines = newLines();
        if (c.lastLine.isEmpty())
            EXPECT_TRUE(lines.isEmpty()) << c.name;
        else
            EXPECT_EQ(lines, QStringList{c.lastLine}) << c.name;
    }

    // The listing cannot be made where the directory is missing.
    EXPECT_FALSE(verifyLink(device(QStringLiteral("/rootfs/nodir/l")), QString(), false));
    const QStringList lines = newLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("            process stderr:"));
    EXPECT_EQ(lines.last(), QStringLiteral("            ERROR: link '%1' doesn't exist.").arg(device(QStringLiteral("/rootfs/nodir/l"))));
}

// Needs to run as user 0: the link is given to owner 31:32, and the target, created by the test
// itself, is expected to belong to uid 0.
TEST_F(LinkChunkTest, OwnerOnTheLinkTimeOnItsTargetInsideTheMountRootOnly)
{
    const QString target = device(QStringLiteral("/rootfs/usr/lib/libz.so.1"));
    const QString outsideFile = root.path() + QStringLiteral("/outside-file");
    ASSERT_TRUE(writeFile(target, "z"));
    ASSERT_TRUE(writeFile(outsideFile, "o"));
    // A stamp far in the past makes a change of the modification time unmistakable, and its
    // absence too.
    const qint64 old = localSeconds(QStringLiteral("01/01/2001"), QStringLiteral("01:01"));
    for (const QString &f : {target, outsideFile}) {
        struct utimbuf times = {time_t(old), time_t(old)};
        ASSERT_EQ(utime(QFile::encodeName(f).constData(), &times), 0);
    }

    LinkPayloadFields f = link("/rootfs/usr/lib/libz.so", "libz.so.1");
    f.uid = 31;
    f.gid = 32;
    ASSERT_TRUE(openLink(f));
    ctx.dateTimeMode = 0;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(chunk.extract(pkg, ctx));
    const qint64 stamped = modifiedSeconds(target);
    EXPECT_EQ(stamped % 60, 0);
    // Mode 0 stamps the current time cut to the full minute, so the lower bound is cut the same
    // way. If before ends 25 seconds into a minute, the stamp may be up to 25 seconds earlier than
    // before.
    EXPECT_GE(stamped, before - before % 60);
    const QString path = device(f.path);
    const QString when = QDateTime::fromSecsSinceEpoch(stamped).toString(QStringLiteral("MM/dd/yyyy - hh:mm"));
    // The date line names the link, although the file whose time changes is its target.
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("        creating link /rootfs/usr/lib/libz.so --> libz.so.1"),
                                       QStringLiteral("            setting date time: %1 to: '%2'.").arg(when, path),
                                       QStringLiteral("        completed successfully.")}));
    struct stat st = {};
    // lstat() reports the link itself, which carries the new owner. The stat() below asks for the
    // target, whose owner must stay as it was.
    ASSERT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 31u);
    EXPECT_EQ(st.st_gid, 32u);
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Mode 1: the package's date and time, on the target too.
    setPackageDateTime(QStringLiteral("03/04/2015"), QStringLiteral("16:17"));
    ASSERT_TRUE(openLink(link("/rootfs/usr/lib/libz.so.again", "libz.so.1")));
    ctx.dateTimeMode = 1;
    ASSERT_TRUE(chunk.extract(pkg, ctx));
    EXPECT_EQ(modifiedSeconds(target), localSeconds(QStringLiteral("03/04/2015"), QStringLiteral("16:17")));
    // Drains the lines of the mode 1 run; otherwise the first count in the loop below would
    // include them.
    newLines();

    // Mode 2 sets nothing; a target outside the mount root is never touched.
    const QString up = QStringLiteral("../../../../..") + outsideFile.mid(root.path().size());
    for (int mode : {2, 0, 1}) {
        LinkPayloadFields away = link("/rootfs/usr/lib/away", "x");
        away.target = up;
        ASSERT_TRUE(openLink(away));
        ctx.dateTimeMode = mode;
        ASSERT_TRUE(chunk.extract(pkg, ctx)) << mode;
        EXPECT_EQ(modifiedSeconds(outsideFile), old) << mode;
        const QStringList lines = newLines();
        // Mode 2 logs the creating and completed lines. Modes 0 and 1 log a third, even though the
        // outside file keeps its 2001 time.
        EXPECT_EQ(lines.size(), mode == 2 ? 2 : 3) << mode;
    }
}

} // namespace
