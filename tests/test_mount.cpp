/*
 * Checks which commands PartitionMount and MountPartition run, using shell scripts in place of
 * mount and umount, so that no real partition is touched. A test prepares the listing and the exit
 * codes, calls Mount, Unmount or the destructor, and compares the recorded commands in their
 * order. Taking the calls also empties the record, so an expectation covers just the commands
 * since the previous look. PATH belongs to the whole process: SetUp changes it before the first
 * command and TearDown puts it back.
 */
#include "install/PartitionMount.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Stub mount and umount first on PATH. Each records its call as
// "name [arg] [arg]..." in calls; mount without arguments prints the listing
// file; with arguments each exits with NAME.status (0 when missing).
class MountTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        bin = dir.path() + QStringLiteral("/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        // One script serves both names: the base name of $0 gives the recorded name and the status
        // file, its directory the place of the other files. The call is recorded before the exit,
        // so a failing command shows up too. The listing exits with 0 whatever mount.status holds,
        // so failWith("mount", ...) affects only real mounts.
        const QByteArray stub = "#!/bin/sh\n"
                                "d=$(dirname \"$0\")\n"
                                "n=$(basename \"$0\")\n"
                                "{ printf '%s' \"$n\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; }"
                                " >> \"$d/calls\"\n"
                                "if [ $# -eq 0 ]; then cat \"$d/listing\" 2>/dev/null; exit 0; fi\n"
                                "exit $(cat \"$d/$n.status\" 2>/dev/null || echo 0)\n";
        for (const char *name : {"mount", "umount"}) {
            const QString path = bin + QLatin1Char('/') + QLatin1String(name);
            writeFile(path, stub);
            // The search along PATH passes over a file without execute permission and would go on
            // to the system's own command.
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        oldPath = qgetenv("PATH");
        // The old PATH stays behind the stubs because the script itself needs sh tools such as
        // dirname, basename and cat.
        qputenv("PATH", QFile::encodeName(bin) + ':' + oldPath);
        // This directory is not created: the stubs only record its path.
        mountPoint = dir.path() + QStringLiteral("/emmc/rootfs");
    }

    void TearDown() override { qputenv("PATH", oldPath); }

    // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failure here.
    // Truncating lets a later call replace an earlier listing or status completely.
    void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // The root line is writable in each listing, so a test with "ro" passes only if the options
    // are taken from the partition's own line.
    void list(const QString &mountPointShown, const char *options)
    {
        writeFile(bin + QStringLiteral("/listing"),
                  "/dev/root on / type ext4 (rw,relatime)\n/dev/mmcblk0p5 on " + mountPointShown.toUtf8()
                      + " type ext3 (" + options + ")\n");
    }

    // The status stays in force until it is written again; 0 makes the command succeed once more.
    void failWith(const char *command, int status)
    {
        writeFile(bin + QLatin1Char('/') + QLatin1String(command) + QStringLiteral(".status"),
                  QByteArray::number(status));
    }

    // The calls recorded since the last look.
    QStringList takeCalls()
    {
        QFile file(bin + QStringLiteral("/calls"));
        // No file means that no stub has run since the last look, which is an empty list and no
        // error.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList calls = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The stub appends with >>, which creates the file again at the next call.
        file.remove();
        return calls;
    }

    // Builds the same text as the stub's printf: "mount" with -w and /x gives "mount [-w] [/x]".
    QString call(const QString &command, const QStringList &arguments) const
    {
        QString text = command;
        for (const QString &a : arguments)
            text += QStringLiteral(" [") + a + QLatin1Char(']');
        return text;
    }
    QString listing() const { return QStringLiteral("mount"); }
    QString umount() const { return call(QStringLiteral("umount"), {mountPoint}); }
    QString mountRw() const { return call(QStringLiteral("mount"), {QStringLiteral("-w"), mountPoint}); }
    QString mountRo() const { return call(QStringLiteral("mount"), {QStringLiteral("-r"), mountPoint}); }

    QTemporaryDir dir;
    QString bin;
    QByteArray oldPath;
    QString mountPoint;
};

TEST_F(MountTest, ListedReadWriteIsLeftAloneAndUnmountRunsNothing)
{
    list(mountPoint, "rw,relatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    EXPECT_EQ(takeCalls(), QStringList{listing()});
    // The handle changed nothing, so there is nothing to undo and success is reported without a
    // command.
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), QStringList());
}

TEST_F(MountTest, ListedReadOnlyIsRemountedWritableAndRestored)
{
    list(mountPoint, "ro,relatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    // Changing the mode takes two commands, umount and then a new mount; undoing it takes the same
    // two with -r.
    EXPECT_EQ(takeCalls(), (QStringList{listing(), umount(), mountRw()}));
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), (QStringList{umount(), mountRo()}));
    // Nothing left to undo.
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), QStringList());
}

TEST_F(MountTest, NotListedIsMountedWritableAndThenOnlyUnmounted)
{
    // Another partition is listed, so the mount point is not found: no umount comes before the
    // mount, and afterwards there is no earlier state to restore.
    list(dir.path() + QStringLiteral("/emmc/boot"), "rw,relatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    EXPECT_EQ(takeCalls(), (QStringList{listing(), mountRw()}));
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), QStringList{umount()});
}

TEST_F(MountTest, MountPointInsideALongerListedOneCountsAsListed)
{
    // The listed path is the mount point plus "_old". The lookup is not by whole name, so the "rw"
    // of that line counts for the mount point and nothing is mounted.
    list(mountPoint + QStringLiteral("_old"), "rw,noatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    EXPECT_EQ(takeCalls(), QStringList{listing()});
}

TEST_F(MountTest, ReadOnlyRequestOfAWritablePartition)
{
    list(mountPoint, "rw,relatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(false));
    EXPECT_EQ(takeCalls(), (QStringList{listing(), umount(), mountRo()}));
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), (QStringList{umount(), mountRw()}));
}

TEST_F(MountTest, FailedMountLeavesNothingToUndo)
{
    // No listing is written here, so mount prints nothing and the partition counts as not mounted.
    failWith("mount", 32);
    PartitionMount handle(mountPoint);
    EXPECT_FALSE(handle.Mount(true));
    EXPECT_EQ(takeCalls(), (QStringList{listing(), mountRw()}));
    EXPECT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), QStringList());
}

TEST_F(MountTest, FailedUnmountKeepsTheHandleMountedSoItIsTriedAgain)
{
    // Held by pointer so that the destructor can be run in the middle of the test.
    auto handle = std::make_unique<PartitionMount>(mountPoint);
    ASSERT_TRUE(handle->Mount(true));
    takeCalls();
    failWith("umount", 1);
    EXPECT_FALSE(handle->Unmount());
    EXPECT_EQ(takeCalls(), QStringList{umount()});
    failWith("umount", 0);
    handle.reset(); // the destructor unmounts what is still mounted here
    EXPECT_EQ(takeCalls(), QStringList{umount()});
}

TEST_F(MountTest, FailedRestoreIsReportedAndNotRetried)
{
    list(mountPoint, "ro");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    takeCalls();
    // Set only after Mount, whose own mount command has to succeed. In Unmount the umount then
    // works and the mount with -r fails; as the partition is off by then, the second call has
    // nothing left to do.
    failWith("mount", 1);
    EXPECT_FALSE(handle.Unmount());
    EXPECT_EQ(takeCalls(), (QStringList{umount(), mountRo()}));
    EXPECT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), QStringList());
}

TEST_F(MountTest, DestructorUnmountsWhatItMountedAndNothingElse)
{
    list(mountPoint, "rw,relatime");
    {
        PartitionMount found(mountPoint);
        ASSERT_TRUE(found.Mount(true));
    }
    EXPECT_EQ(takeCalls(), QStringList{listing()});
    list(mountPoint, "ro,relatime");
    {
        PartitionMount remounted(mountPoint);
        ASSERT_TRUE(remounted.Mount(true));
    }
    // One look covers all of it: the first three calls come from Mount, the last two from the
    // destructor.
    EXPECT_EQ(takeCalls(), (QStringList{listing(), umount(), mountRw(), umount(), mountRo()}));
}

TEST_F(MountTest, MountPartitionMountsWritableOrUnmounts)
{
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(MountPartition(true, handle));
    EXPECT_EQ(takeCalls(), (QStringList{listing(), mountRw()}));
    ASSERT_TRUE(MountPartition(false, handle));
    EXPECT_EQ(takeCalls(), QStringList{umount()});
}

TEST_F(MountTest, MountPointWithBlanksAndQuotesIsOneArgument)
{
    // Set before the handle is made, and also used by umount(), mountRw() and mountRo(). A path
    // split at its blanks would be recorded as several bracketed arguments and fail the
    // comparison.
    mountPoint = dir.path() + QStringLiteral("/emmc/odd name 'x' \"y\"; reboot");
    list(mountPoint, "ro,relatime");
    PartitionMount handle(mountPoint);
    ASSERT_TRUE(handle.Mount(true));
    ASSERT_TRUE(handle.Unmount());
    EXPECT_EQ(takeCalls(), (QStringList{listing(), umount(), mountRw(), umount(), mountRo()}));
}

} // namespace
