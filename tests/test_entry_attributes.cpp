// The attributes of content entries: the block as packages store it, the
// ext3 and VFAT branches of applying it, the condition gate, the skipped-
// entry line and the check that keeps destinations inside their partition.
#include "chunks/EntryAttributes.h"
#include "install/FileNames.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/PayloadReader.h"
#include "tests/support/ChunkFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class EntryAttributesTest : public ChunkFixture
{
protected:
    struct stat lstatOf(const QString &path)
    {
        struct stat st = {};
        EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }

    // The FAT word a simulated instrument keeps for path; -1 for none.
    static long fatWord(const QString &path)
    {
        char value[32] = {};
        const ssize_t n = getxattr(QFile::encodeName(path).constData(), "user.fat.attributes", value,
                                   sizeof(value) - 1);
        return n < 0 ? -1 : QByteArray(value, int(n)).toLong();
    }
};

TEST_F(EntryAttributesTest, BlockIsReadAsStoredAndItsFatFlagsMapToTheFatWord)
{
    // uid 0x0201, gid 0x0403, mode 0x3000, condition -7; then the default
    // block, which must read as "no condition".
    ASSERT_TRUE(openChunk(Chunk::DIR, QByteArray::fromHex("0102030400 30 F9FF 0000000000 00FFFF"
                                                          "").replace(' ', "")));
    PayloadReader reader(pkg, ctx.size);
    AttributeBlock block;
    ASSERT_TRUE(block.read(reader));
    EXPECT_EQ(block.uid, 0x0201);
    EXPECT_EQ(block.gid, 0x0403);
    EXPECT_EQ(block.mode, 0x3000);
    EXPECT_EQ(block.conditionId, -7);
    AttributeBlock defaults;
    ASSERT_TRUE(defaults.read(reader));
    EXPECT_EQ(defaults.mode, 0);
    EXPECT_EQ(defaults.conditionId, -1);
    // Nothing is left: a further block fails instead of reading the next chunk.
    EXPECT_FALSE(AttributeBlock().read(reader));

    struct Case
    {
        quint16 mode;
        quint32 word;
    };
    const Case cases[] = {
        {0x0000, 0x00},
        {0x1000, 0x20}, // archive
        {0x2000, 0x01}, // read-only
        {0x4000, 0x04}, // system
        {0x8000, 0x02}, // hidden
        {0x3000, 0x21},
        {0xF000, 0x27},
        // Bits 0 to 3 of the high byte and the whole low byte mean nothing.
        {0x0FFF, 0x00},
        {0x3FFF, 0x21},
    };
    for (const Case &c : cases) {
        AttributeBlock b;
        b.mode = c.mode;
        EXPECT_EQ(b.fatAttributes(), c.word) << std::hex << c.mode;
    }
}

TEST_F(EntryAttributesTest, Ext3IsAPlainTextPrefix)
{
    const std::pair<const char *, bool> cases[] = {
        {"/rootfs/etc/x", true}, {"/rootfsdata/x", true}, {"/rootfs", true},     {"/boot/x", false},
        {"/vorna_usr/x", false}, {"/Rootfs/x", false},    {"rootfs/x", false},   {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isExt3Destination(QLatin1String(c.first)), c.second) << c.first;
}

TEST_F(EntryAttributesTest, ConditionGate)
{
    Chunk::setConditionResult(40, true);
    Chunk::setConditionResult(41, false);
    const std::pair<qint16, bool> cases[] = {{-1, true}, {-7, true}, {40, true}, {41, false}, {0, false}, {42, false}};
    for (const auto &c : cases) {
        AttributeBlock b;
        b.conditionId = c.first;
        EXPECT_EQ(conditionSatisfied(b), c.second) << c.first;
    }
}

TEST_F(EntryAttributesTest, SkippedEntryLineNamesTheStoredDestination)
{
    logSkippedEntry(EntryKind::File, 3, QStringLiteral("/rootfs/a b"));
    logSkippedEntry(EntryKind::Dir, 0, QStringLiteral("/boot/d"));
    logSkippedEntry(EntryKind::Tar, 12, QString());
    EXPECT_EQ(newLines(), (QStringList{
                              QStringLiteral("        condition [3] not satisfied for file creation: '/rootfs/a b'."),
                              QStringLiteral("        condition [0] not satisfied for dir creation: '/boot/d'."),
                              QStringLiteral("        condition [12] not satisfied for tar creation: ''."),
                          }));
}

TEST_F(EntryAttributesTest, Ext3ModeThenOwnerAlways)
{
    const QString file = device(QStringLiteral("/rootfs/f"));
    ASSERT_TRUE(writeFile(file, "x"));
    ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0640), 0);
    ASSERT_EQ(chown(QFile::encodeName(file).constData(), 7, 8), 0);

    struct Case
    {
        quint16 mode;
        quint16 uid;
        quint16 gid;
        mode_t expectedBits;
    };
    const Case cases[] = {
        {AttributeBlock::keepMode, 1000, 100, 0640}, // bits kept, owner still set
        {0, 0, 0, 0},                                // all bits cleared, owner back to root
        {04755, 33, 44, 04755},
        // The defaults still change the owner; a changed owner keeps the
        // set-ID bits the entry asks for or already has.
        {AttributeBlock::keepMode, 0, 0, 04755},
        {02750, 5, 5, 02750},
    };
    for (const Case &c : cases) {
        AttributeBlock b;
        b.mode = c.mode;
        b.uid = c.uid;
        b.gid = c.gid;
        EXPECT_TRUE(applyAttributes(NativePath(file), b, true));
        const struct stat st = lstatOf(file);
        EXPECT_EQ(st.st_mode & 07777, c.expectedBits) << std::oct << c.mode;
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
    EXPECT_TRUE(newLines().isEmpty());

    // On a link: the bits are left, the owner changes on the link itself.
    const QString link = device(QStringLiteral("/rootfs/l"));
    ASSERT_TRUE(QFile::link(QStringLiteral("f"), link));
    AttributeBlock onLink;
    onLink.mode = AttributeBlock::keepMode;
    onLink.uid = 55;
    onLink.gid = 66;
    const uid_t fileOwner = lstatOf(file).st_uid;
    EXPECT_TRUE(applyAttributes(NativePath(link), onLink, true));
    EXPECT_EQ(lstatOf(link).st_uid, 55u);
    EXPECT_EQ(lstatOf(file).st_uid, fileOwner);
}

TEST_F(EntryAttributesTest, FailuresAreLoggedByBranch)
{
    const QString missing = device(QStringLiteral("/rootfs/missing"));
    AttributeBlock b;
    b.mode = 0644;
    EXPECT_FALSE(applyAttributes(NativePath(missing), b, true));
    b.mode = AttributeBlock::keepMode;
    EXPECT_FALSE(applyAttributes(NativePath(missing), b, true));
    // A path that VFAT cannot open fails without a line.
    EXPECT_FALSE(applyAttributes(NativePath(device(QStringLiteral("/boot/missing"))), b, false));
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("            failed setting ext3 attributes."),
                                       QStringLiteral("            failed setting ext3 user and group ID.")}));
}

TEST_F(EntryAttributesTest, VfatWordReplacesTheFlagsThroughTheSimulatedAttribute)
{
    const QString file = device(QStringLiteral("/boot/MLO"));
    const QString dir = device(QStringLiteral("/boot/dir"));
    ASSERT_TRUE(writeFile(file, "x"));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0600), 0);

    AttributeBlock b;
    b.uid = 99;
    b.gid = 99;
    b.mode = 0xF0FF;
    ASSERT_TRUE(applyAttributes(NativePath(file), b, false));
    EXPECT_EQ(fatWord(file), 0x27);
    b.mode = 0x3000;
    ASSERT_TRUE(applyAttributes(NativePath(file), b, false));
    EXPECT_EQ(fatWord(file), 33); // archive + read-only; hidden and system cleared
    ASSERT_TRUE(applyAttributes(NativePath(dir), b, false));
    EXPECT_EQ(fatWord(dir), 33);
    // Owner, group and permission bits are not VFAT's business.
    const struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_uid, 99u);
    EXPECT_TRUE(newLines().isEmpty());

    // On the device itself a file system without FAT attributes is a failure.
    Paths::initForSysroot(QString());
    EXPECT_FALSE(applyAttributes(NativePath(file), b, false));
    Paths::initForSysroot(root.path());
    EXPECT_EQ(newLines(), QStringList{QStringLiteral("            failed setting VFAT attributes.")});
}

TEST_F(EntryAttributesTest, DestinationsStayInsideTheirPartition)
{
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/usr/lib"))));
    ASSERT_TRUE(QFile::link(outside, device(QStringLiteral("/rootfs/escape"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("usr/lib"), device(QStringLiteral("/rootfs/lib"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/nowhere"), device(QStringLiteral("/rootfs/dangling"))));

    struct Case
    {
        const char *destination;
        PathScope scope;
        bool inside;
    };
    const Case cases[] = {
        {"/rootfs/usr/lib/x", PathScope::Entry, true},
        {"/rootfs/new/levels/below", PathScope::Entry, true},
        {"/rootfs/lib/x", PathScope::Parent, true}, // a link that stays inside
        {"/rootfs2/x", PathScope::Entry, false},    // beside the partitions, not in one
        {"/bootx/p", PathScope::Text, false},
        {"/rootfs", PathScope::Entry, true},
        {"/rootfs/../boot/x", PathScope::Text, false},
        {"/rootfs/a/../../x", PathScope::Parent, false},
        {"/rootfs/..", PathScope::Entry, false},
        {"/rootfs/escape/x", PathScope::Parent, false},
        {"/rootfs/escape/new/x", PathScope::Entry, false},
        // The entry itself: a file or link there is replaced, a directory used.
        {"/rootfs/escape", PathScope::Parent, true},
        {"/rootfs/escape", PathScope::Entry, false},
        {"/rootfs/dangling/x", PathScope::Parent, false},
        // Without its leading slash a destination is beside the mount root.
        {"rootfs/x", PathScope::Parent, false},
        // Before the device is looked at, only the text counts.
        {"/rootfs/escape/x", PathScope::Text, true},
    };
    for (const Case &c : cases) {
        const QString destination = QLatin1String(c.destination);
        EXPECT_EQ(destinationStaysInside(destination, c.scope), c.inside) << c.destination;
        const QStringList lines = newLines();
        if (c.inside)
            EXPECT_TRUE(lines.isEmpty()) << c.destination;
        else
            EXPECT_EQ(lines, QStringList{QStringLiteral("        refused destination outside its partition: '")
                                         + destination + QStringLiteral("'")})
                << c.destination;
    }
    EXPECT_TRUE(QDir(outside).isEmpty());
}

TEST_F(EntryAttributesTest, AMountDirectoryThatIsALinkIsFollowed)
{
    // The partition is mounted elsewhere and reached through a link: what
    // lies below the link's target is inside, what leads out of it is not.
    const QString mounted = root.path() + QStringLiteral("/mounted/rootfs");
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(mounted + QStringLiteral("/usr")));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir(device(QStringLiteral("/rootfs"))).removeRecursively());
    ASSERT_TRUE(QFile::link(mounted, device(QStringLiteral("/rootfs"))));
    ASSERT_TRUE(QFile::link(outside, mounted + QStringLiteral("/escape")));

    EXPECT_TRUE(destinationStaysInside(QStringLiteral("/rootfs/usr/x"), PathScope::Parent));
    EXPECT_TRUE(destinationStaysInside(QStringLiteral("/rootfs/new/x"), PathScope::Entry));
    EXPECT_FALSE(destinationStaysInside(QStringLiteral("/rootfs/escape/x"), PathScope::Parent));
    EXPECT_EQ(newLines(), QStringList{QStringLiteral("        refused destination outside its partition: '/rootfs/escape/x'")});
}

TEST_F(EntryAttributesTest, StampsLandInsideByTheCleanPathAndNeverThroughDotDot)
{
    // A listing's text may carry empty and "." components, which the check
    // reads as cleaned; a ".." anywhere is refused, a name of dots is not.
    const QString part = device(QStringLiteral("/rootfs"));
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(part + QStringLiteral("/a/...")));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, part + QStringLiteral("/a/out")));
    struct Case
    {
        const char *below;
        bool inside;
    };
    const Case cases[] = {
        {"/a/f", true},
        {"//a/f", true},
        {"/a/./f", true},
        {"/a/", true},
        {"/a/.../f", true},
        {"/a/b..c", true},
        {"/a/out", false},
        {"/a/out/", false},
        {"/a/./out", false},
        {"/a/../a/f", false},
        {"/a/..", false},
        {"/../rootfs/a/f", false},
    };
    for (const bool noLink : {false, true}) {
        StampCheck check(part);
        for (const Case &c : cases) {
            const QString path = part + QLatin1String(c.below);
            // Only a path lstat found not to be a link is asked without its look.
            if (noLink && isSymLink(QDir::cleanPath(path)))
                continue;
            EXPECT_EQ(noLink ? check.landsInsideNoLink(path) : check.landsInside(path), c.inside)
                << c.below << (noLink ? " (no link)" : "");
        }
    }
}

} // namespace
