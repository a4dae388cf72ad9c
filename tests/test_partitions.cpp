#include "app/Log.h"
#include "install/Partitions.h"
#include "install/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// ---- partition names and mappings

TEST(PartitionName, PrefixesInIdOrderAndNothingOutsideTheTable)
{
    // The position in the list is the partition id, so the order matters as much as the names.
    const QStringList expected = {"/boot",      "/service",   "/update",  "/kernel",  "/rootfs",
                                  "/vorna_sys", "/vorna_usr", "/zel_pcm", "/bkp_pcm"};
    for (int id = 0; id < PartitionCount; ++id)
        EXPECT_EQ(PartitionName(id), expected.at(id)) << id;
    for (int id : {-1, 9, 10, 11})
        EXPECT_TRUE(PartitionName(id).isEmpty()) << id;
}

// The two results differ for a path below /emmc: PartitionOfPath takes the path as it stands,
// PartitionOfDevicePath also looks behind the mount root.
struct MappingCase
{
    const char *path;
    int ofPath;
    int ofDevicePath;
};

class PartitionMappingOnDevice : public ::testing::TestWithParam<MappingCase>
{
protected:
    // An earlier test may have left the root of its own tree in Paths; the empty string brings
    // back the device's own /emmc.
    void SetUp() override { Paths::initForSysroot(QString()); }
};

TEST_P(PartitionMappingOnDevice, PrefixDecides)
{
    const QString path = QString::fromLatin1(GetParam().path);
    EXPECT_EQ(PartitionOfPath(path), GetParam().ofPath);
    EXPECT_EQ(PartitionOfDevicePath(path), GetParam().ofDevicePath);
}

// The comparison is of leading text, not of whole names, so "/bootloader" belongs to "/boot".
// Upper and lower case differ, and the leading slash is required. 10 is the result for a path in
// no partition, which includes the mount root "/emmc" itself and the empty path.
INSTANTIATE_TEST_SUITE_P(Cases, PartitionMappingOnDevice,
                         ::testing::Values(MappingCase{"/rootfs/etc/passwd", 4, 4},
                                           MappingCase{"/emmc/rootfs/etc", 10, 4},
                                           MappingCase{"/bootloader", 0, 0},
                                           MappingCase{"/data/x", 10, 10},
                                           MappingCase{"/boot", 0, 0},
                                           MappingCase{"/emmc/kernel/uImage", 10, 3},
                                           MappingCase{"/emmc/bkp_pcm", 10, 8},
                                           MappingCase{"/vorna_usr/x", 6, 6},
                                           MappingCase{"/Rootfs/x", 10, 10},
                                           MappingCase{"rootfs/x", 10, 10},
                                           MappingCase{"/emmc", 10, 10},
                                           MappingCase{"", 10, 10}));

TEST(PartitionMappingInSysroot, MountRootInForceAndDeviceRootBothMap)
{
    Paths::initForSysroot(QStringLiteral("/srv/sim"));
    EXPECT_EQ(PartitionOfDevicePath(QStringLiteral("/srv/sim/emmc/rootfs/etc")), 4);
    EXPECT_EQ(PartitionOfDevicePath(QStringLiteral("/srv/sim/emmc/kernel/uImage")), 3);
    EXPECT_EQ(PartitionOfDevicePath(QStringLiteral("/emmc/rootfs/etc")), 4);
    EXPECT_EQ(PartitionOfDevicePath(QStringLiteral("/srv/sim/data")), 10);
    EXPECT_EQ(PartitionOfPath(QStringLiteral("/rootfs/etc")), 4);
    EXPECT_EQ(PartitionMountPoint(RootfsPartition), QStringLiteral("/srv/sim/emmc/rootfs"));
    EXPECT_EQ(PartitionMountPoint(UpdatePartition), Paths::get().updateMountPoint);
    EXPECT_TRUE(PartitionMountPoint(NoPartition).isEmpty());
    // Mount points follow the root in force at the time of the call. This also leaves the default
    // root for later tests.
    Paths::initForSysroot(QString());
    EXPECT_EQ(PartitionMountPoint(BootPartition), QStringLiteral("/emmc/boot"));
}

TEST(PartitionTables, StartAtZeroAndClearBackToZero)
{
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_FALSE(writeRequested[id]);
        EXPECT_EQ(requiredBytes[id], 0);
    }
    writeRequested[RootfsPartition] = true;
    // A negative entry has to be cleared just like a positive one.
    requiredBytes[UpdatePartition] = -4096;
    ClearPartitionTables();
    EXPECT_FALSE(writeRequested[RootfsPartition]);
    EXPECT_EQ(requiredBytes[UpdatePartition], 0);
}

// ---- free space, with a stub df first on PATH

class AvailableSpaceTest : public ::testing::Test
{
protected:
    // Paths comes before OpenLog because the log is written below its logDir. PATH is changed
    // last, when the stub is complete and executable.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Paths::initForSysroot(dir.path());
        ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
        bin = dir.path() + QStringLiteral("/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        // Prints df.out, df.err to standard error, records its arguments
        // one per line and exits with df.status.
        writeFile(bin + QStringLiteral("/df"),
                  "#!/bin/sh\n"
                  "d=$(dirname \"$0\")\n"
                  "for a in \"$@\"; do echo \"[$a]\"; done > \"$d/df.args\"\n"
                  "[ -f \"$d/df.out\" ] && cat \"$d/df.out\"\n"
                  "[ -f \"$d/df.err\" ] && cat \"$d/df.err\" >&2\n"
                  "exit $(cat \"$d/df.status\" 2>/dev/null || echo 0)\n");
        QFile::setPermissions(bin + QStringLiteral("/df"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + oldPath);
    }

    void TearDown() override
    {
        qputenv("PATH", oldPath);
        CloseLog(LogPause);
    }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // The log is closed while its file is read and opened again afterwards, so that the test can
    // go on logging and TearDown has a log to close.
    QString logText()
    {
        CloseLog(LogPause);
        QFile file(Paths::get().logDir + QStringLiteral("/001_error.log"));
        file.open(QIODevice::ReadOnly);
        const QString text = QString::fromLatin1(file.readAll());
        ReopenLog();
        return text;
    }

    QTemporaryDir dir;
    QString bin;
    QByteArray oldPath;
};

TEST_F(AvailableSpaceTest, FourthFieldOfSecondLineIsFreeKibibytes)
{
    // The columns are separated by runs of blanks, which count as one separator. 800 KiB * 1024 =
    // 819200 bytes.
    writeFile(bin + QStringLiteral("/df.out"),
              "Filesystem     1K-blocks  Used Available Use% Mounted on\n"
              "/dev/mmcblk0p5       900   100       800  12% /emmc/rootfs\n");
    qint64 bytes = -1;
    ASSERT_TRUE(AvailableSpace(QStringLiteral("/emmc/rootfs"), bytes));
    EXPECT_EQ(bytes, 819200);
}

TEST_F(AvailableSpaceTest, LargePartitionDoesNotOverflow)
{
    writeFile(bin + QStringLiteral("/df.out"),
              "Filesystem 1K-blocks Used Available Use% Mounted on\n"
              "/dev/sda1 9000000000 1 8000000000 1% /big\n");
    qint64 bytes = -1;
    ASSERT_TRUE(AvailableSpace(QStringLiteral("/big"), bytes));
    // The number of kibibytes alone is already beyond 32 bits, so both the parsing and the
    // multiplication need 64.
    EXPECT_EQ(bytes, Q_INT64_C(8000000000) * 1024);
}

struct BadReport
{
    const char *name;
    QByteArray out;
};

class AvailableSpaceBadReport : public AvailableSpaceTest, public ::testing::WithParamInterface<BadReport>
{
};

TEST_P(AvailableSpaceBadReport, IsRefusedAndBytesStayAsTheyWere)
{
    writeFile(bin + QStringLiteral("/df.out"), GetParam().out);
    // Any value that the reports could not produce would do; it must still be there after the
    // refusal.
    qint64 bytes = 42;
    EXPECT_FALSE(AvailableSpace(QStringLiteral("/emmc/rootfs"), bytes));
    EXPECT_EQ(bytes, 42);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AvailableSpaceBadReport,
    ::testing::Values(
        BadReport{"WrappedDeviceName",
                  "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
                  "/dev/disk/by-id/a-very-long-device-name-part5\n"
                  "                           900       100       800  12% /emmc/rootfs\n"},
        BadReport{"HeadingOnly", "Filesystem 1K-blocks Used Available Use% Mounted on\n"},
        BadReport{"Nothing", ""},
        BadReport{"TooFewFields", "h\n/dev/x 900 100\n"},
        BadReport{"NotANumber", "h\n/dev/x 900 100 lots 12% /emmc/rootfs\n"}),
    [](const ::testing::TestParamInfo<BadReport> &row) { return std::string(row.param.name); });

TEST_F(AvailableSpaceTest, FailingDfIsRefusedWithItsErrorLogged)
{
    // No df.out is written, so the exit status and the error text are all there is.
    writeFile(bin + QStringLiteral("/df.status"), "1\n");
    writeFile(bin + QStringLiteral("/df.err"), "df: /emmc/nowhere: No such file or directory\n");
    qint64 bytes = 0;
    EXPECT_FALSE(AvailableSpace(QStringLiteral("/emmc/nowhere"), bytes));
    const QString log = logText();
    // The heading is indented by 12 blanks and the text of the process by 16, and the log ends its
    // lines with \r\n.
    EXPECT_TRUE(log.contains(QStringLiteral(" - ") + QString(12, QLatin1Char(' '))
                             + QStringLiteral("process stderr:\r\n")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral(" - ") + QString(16, QLatin1Char(' '))
                             + QStringLiteral("df: /emmc/nowhere: No such file or directory\r\n")))
        << log.toStdString();
}

TEST_F(AvailableSpaceTest, PathReachesDfAsOneArgument)
{
    writeFile(bin + QStringLiteral("/df.out"), "h\n/dev/x 900 100 800 12% /m\n");
    qint64 bytes = 0;
    // The blank, the quotes and the trailing -h must all stay inside one argument; split off, -h
    // would be an option for df.
    const QString path = QStringLiteral("/emmc/a b\"c' -h");
    ASSERT_TRUE(AvailableSpace(path, bytes));
    QFile args(bin + QStringLiteral("/df.args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(args.readAll()), QStringLiteral("[-k]\n[") + path + QStringLiteral("]\n"));
}

// ---- directory clearing

TEST(ClearDirectory, RemovesFilesAndLinksAndKeepsSubdirectories)
{
    QTemporaryDir dir;
    const QString d = dir.path() + QStringLiteral("/script");
    ASSERT_TRUE(QDir().mkpath(d + QStringLiteral("/sub")));
    // One ordinary and one hidden file to be removed, and one file in the subdirectory that has to
    // survive.
    for (const char *name : {"/pre.sh", "/.hidden", "/sub/inner"}) {
        QFile file(d + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Two links that are easily missed: the first has no target, and the second looks like a
    // directory when the link is followed. The link itself must go, but not what is in its target.
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/nowhere"), d + QStringLiteral("/dangling")));
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/sub"), d + QStringLiteral("/dirlink")));

    ClearDirectory(d);

    // Hidden and System are needed for the check itself: without them a remaining hidden file or
    // dangling link would not be listed, and the test would pass wrongly.
    EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("sub")});
    EXPECT_TRUE(QFile::exists(d + QStringLiteral("/sub/inner")));
}

TEST(ClearDirectory, MissingDirectoryIsLeftMissing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.path() + QStringLiteral("/script");
    ClearDirectory(missing);
    EXPECT_FALSE(QFileInfo::exists(missing));
    // The parent is still empty, so nothing was created beside the missing directory either.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

} // namespace
