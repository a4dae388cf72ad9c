// ctest-labels: run root
// Mounting and free space on real file systems: ext3 images loop-mounted at
// the simulated instrument's mount points and listed in an fstab named by
// LIBMOUNT_FSTAB, so that the system's own mount, umount and df act on them.
// Needs root and loop devices; skips with the reason elsewhere.
#include "tests/support/InstallerRun.h"
#include "tests/support/RealPartitions.h"
#include "tests/support/SysFileChunk.h"
#include "tests/support/UserScripts.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include "app/Log.h"
#include "install/PartitionMount.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

enum class StartState { NotMounted, ReadOnly, ReadWrite };

// The link the content tests install next to their tool, owned by 55:66.
LinkPayloadFields toolLink()
{
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/opt/app/tool.link");
    link.target = QStringLiteral("tool");
    link.uid = 55;
    link.gid = 66;
    link.check = 1;
    return link;
}

class RealPartitionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString obstacle = loopMountObstacle();
        if (!obstacle.isEmpty())
            GTEST_SKIP() << "real-partition tests skipped: " << obstacle.toStdString();
        device = std::make_unique<SimulatedDevice>();
        Paths::initForSysroot(device->root());
        fstab = device->path(QStringLiteral("/etc/fstab.sim"));
        hadFstab = qEnvironmentVariableIsSet("LIBMOUNT_FSTAB");
        oldFstab = qgetenv("LIBMOUNT_FSTAB");
        qputenv("LIBMOUNT_FSTAB", QFile::encodeName(fstab));
    }

    void TearDown() override
    {
        cleanup.release();
        if (hadFstab)
            qputenv("LIBMOUNT_FSTAB", oldFstab);
        else
            qunsetenv("LIBMOUNT_FSTAB");
    }

    // Gives the partition NAME an ext3 image of its own, listed in the fstab
    // for its mount point, and mounts it as asked.
    void addPartition(int id, StartState state)
    {
        const QString point = PartitionMountPoint(id);
        const QString image = device->path(QStringLiteral("/images")) + PartitionName(id) + QStringLiteral(".img");
        QString error;
        ASSERT_TRUE(addExt3Partition(cleanup, image, point, fstab, QStringLiteral("8M"), false, &error))
            << error.toStdString();

        if (state != StartState::NotMounted) {
            const Command c = runSystemTool(QStringLiteral("mount"), {state == StartState::ReadWrite ? QStringLiteral("-w")
                                                                                              : QStringLiteral("-r"),
                                                              point});
            ASSERT_EQ(c.status, 0) << c.output.toStdString();
            ASSERT_TRUE(mountState(point).mounted);
        }
    }

    // Runs the installer on the package with the system's own mount
    // commands, which take the partitions from this test's fstab.
    RunResult runWithSystemCommands(const QString &pkg) const
    {
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg};
        options.useStubCommands = false;
        options.extraEnv.insert(QStringLiteral("LIBMOUNT_FSTAB"), fstab);
        return runInstaller(*device, options);
    }

    // Writes the package to the memory card as `name` and installs it with
    // the system's own commands; the run is to end as a success.
    void installSuccessfully(const PackageWriter &writer, const QString &name)
    {
        const QString pkg = device->path(QStringLiteral("/media/") + name);
        ASSERT_TRUE(QDir().mkpath(device->path(QStringLiteral("/media"))));
        ASSERT_TRUE(writer.write(pkg));

        const RunResult r = runWithSystemCommands(pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
            << device->logMessages(QStringLiteral("001_success.log")).join(QLatin1Char('\n')).toStdString();
    }

    // lstat of an entry of the simulated instrument; lstat's own result.
    int lstatOnDevice(const QString &devicePath, struct stat &st) const
    {
        return lstat(QFile::encodeName(device->path(devicePath)).constData(), &st);
    }

    static bool writeFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("on the partition\n") > 0;
    }

    std::unique_ptr<SimulatedDevice> device;
    RealPartitionCleanup cleanup;
    QString fstab;
    bool hadFstab = false;
    QByteArray oldFstab;
};

TEST_F(RealPartitionTest, ReadOnlyPartitionIsMadeWritableAndThenReadOnlyAgain)
{
    addPartition(RootfsPartition, StartState::ReadOnly);
    const QString point = PartitionMountPoint(RootfsPartition);
    ASSERT_FALSE(mountState(point).readWrite);
    ASSERT_FALSE(writeFile(point + QStringLiteral("/before")));

    PartitionMount handle(point);
    ASSERT_TRUE(handle.Mount(true));
    EXPECT_TRUE(mountState(point).mounted);
    EXPECT_TRUE(mountState(point).readWrite);
    EXPECT_TRUE(writeFile(point + QStringLiteral("/installed")));

    ASSERT_TRUE(handle.Unmount());
    const MountState after = mountState(point);
    EXPECT_TRUE(after.mounted);
    EXPECT_FALSE(after.readWrite);
    EXPECT_TRUE(QFile::exists(point + QStringLiteral("/installed")));
    EXPECT_FALSE(writeFile(point + QStringLiteral("/after")));
}

TEST_F(RealPartitionTest, PartitionNotMountedIsMountedWritableAndThenOnlyUnmounted)
{
    addPartition(UpdatePartition, StartState::NotMounted);
    const QString point = PartitionMountPoint(UpdatePartition);

    PartitionMount handle(point);
    ASSERT_TRUE(handle.Mount(true));
    ASSERT_TRUE(mountState(point).readWrite);
    ASSERT_TRUE(writeFile(point + QStringLiteral("/installed")));

    ASSERT_TRUE(handle.Unmount());
    EXPECT_FALSE(mountState(point).mounted);
    // The file went to the image, not to the directory beneath.
    EXPECT_FALSE(QFile::exists(point + QStringLiteral("/installed")));
    const Command c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("-r"), point});
    ASSERT_EQ(c.status, 0) << c.output.toStdString();
    EXPECT_TRUE(QFile::exists(point + QStringLiteral("/installed")));
}

TEST_F(RealPartitionTest, WritablePartitionIsNeitherRemountedNorUnmounted)
{
    addPartition(BootPartition, StartState::ReadWrite);
    const QString point = PartitionMountPoint(BootPartition);
    const MountState before = mountState(point);

    {
        PartitionMount handle(point);
        ASSERT_TRUE(handle.Mount(true));
        EXPECT_EQ(mountState(point).mountId, before.mountId);
        ASSERT_TRUE(handle.Unmount());
    }
    const MountState after = mountState(point);
    EXPECT_TRUE(after.mounted);
    EXPECT_TRUE(after.readWrite);
    EXPECT_EQ(after.mountId, before.mountId);
}

TEST_F(RealPartitionTest, HandleGoingAwayRestoresTheStateItFound)
{
    addPartition(KernelPartition, StartState::ReadOnly);
    const QString point = PartitionMountPoint(KernelPartition);
    {
        PartitionMount handle(point);
        ASSERT_TRUE(handle.Mount(true));
        ASSERT_TRUE(mountState(point).readWrite);
    }
    EXPECT_TRUE(mountState(point).mounted);
    EXPECT_FALSE(mountState(point).readWrite);
}

TEST_F(RealPartitionTest, AvailableSpaceIsTheFileSystemsFreeSpace)
{
    addPartition(VornaUsrPartition, StartState::ReadWrite);
    const QString point = PartitionMountPoint(VornaUsrPartition);

    auto freeBytes = [&point] {
        struct statvfs info;
        EXPECT_EQ(::statvfs(QFile::encodeName(point).constData(), &info), 0);
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    };
    qint64 bytes = -1;
    ASSERT_TRUE(AvailableSpace(point, bytes));
    EXPECT_EQ(bytes, freeBytes());
    EXPECT_GT(bytes, 4 * 1024 * 1024);

    QFile file(point + QStringLiteral("/fill"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(1024 * 1024, 'x')), 1024 * 1024);
    file.close();
    ::sync();
    qint64 afterWrite = -1;
    ASSERT_TRUE(AvailableSpace(point, afterWrite));
    EXPECT_EQ(afterWrite, freeBytes());
    EXPECT_LE(afterWrite, bytes - 1024 * 1024);
}

// The space check on a real partition: what fits with its margin passes,
// a package needing exactly the free space does not, and the figures in
// the lines are the file system's own.
TEST_F(RealPartitionTest, SpaceCheckRefusesWhatTheRealPartitionCannotHold)
{
    addPartition(VornaUsrPartition, StartState::ReadWrite);
    const QString point = PartitionMountPoint(VornaUsrPartition);
    struct statvfs info;
    ASSERT_EQ(::statvfs(QFile::encodeName(point).constData(), &info), 0);
    const qint64 free = qint64(info.f_bavail) * qint64(info.f_frsize);
    ASSERT_GT(free, 1024 * 1024);

    const QString logName = QStringLiteral("001_error.log");
    ASSERT_TRUE(OpenLog(logName));
    TakeErrorText();
    ClearPartitionTables();
    Pkg pkg(1, nullptr);
    const auto zeroLines = [](int from, int to) {
        QStringList lines;
        for (int id = from; id <= to; ++id)
            lines << QStringLiteral("    '%1' required: 0 bytes.").arg(PartitionName(id));
        return lines;
    };

    requiredBytes[VornaUsrPartition] = free / 2;
    EXPECT_TRUE(pkg.checkPartitionSpace());
    requiredBytes[VornaUsrPartition] = free;
    EXPECT_FALSE(pkg.checkPartitionSpace());
    CloseLog(LogPause);

    const qint64 requested = qint64(double(free) * 1.1);
    const QString refusal = QStringLiteral("Not enough memory on partition '/vorna_usr'. Required: %1(%2), available: %1")
                                .arg(free)
                                .arg(requested);
    const QString title = QStringLiteral("Calcolating required memory for any partition...");
    const QStringList expected =
        QStringList{title} + zeroLines(0, 5)
        + QStringList{QStringLiteral("    '/vorna_usr' required: %1 bytes.").arg(free / 2),
                      QStringLiteral("        FileSize : %1 request Size (fileSize * 1.1 , available: %2")
                          .arg(free / 2)
                          .arg(free),
                      QStringLiteral("        '/vorna_usr' available: %1 bytes.").arg(free)}
        + zeroLines(7, 8) + QStringList{QStringLiteral("OK."), title} + zeroLines(0, 5)
        + QStringList{QStringLiteral("    '/vorna_usr' required: %1 bytes.").arg(free),
                      QStringLiteral("        FileSize : %1 request Size (fileSize * 1.1 , available: %1").arg(free),
                      QStringLiteral("        ") + refusal};
    EXPECT_EQ(logMessagesOf(Paths::get().logDir + QLatin1Char('/') + logName).join(QLatin1Char('\n')).toStdString(),
              expected.join(QLatin1Char('\n')).toStdString());
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [416]: ") + refusal + QLatin1Char('\n'));
}

// A user package whose file is bigger than the real root file system: the
// installer's own df -k measures it and the run stops at the space check
// with the exact refusal, before the kernel or the file is written.
TEST_F(RealPartitionTest, InstallerRefusesAPackageTheRealPartitionCannotHold)
{
    for (int id : {UpdatePartition, KernelPartition, RootfsPartition, VornaUsrPartition})
        addPartition(id, StartState::ReadWrite);
    const QString kernelImage = PartitionMountPoint(KernelPartition) + QStringLiteral("/uImage");
    ASSERT_TRUE(writeFile(kernelImage));
    const QByteArray oldKernel = device->readFile(QStringLiteral("/emmc/kernel/uImage"));

    const QString media = device->path(QStringLiteral("/media"));
    ASSERT_TRUE(QDir().mkpath(media));
    const qint64 fileSize = 8 * 1024 * 1024;
    {
        QFile big(media + QStringLiteral("/big.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(fileSize));
    }
    PackageWriter writer;
    writer.addHeader(); // a user package
    ASSERT_TRUE(addQuietUserScripts(writer));
    writer.addChunk(14, sysFilePayload("new kernel"));
    FilePayloadFields file;
    file.source = media + QStringLiteral("/big.bin");
    file.destination = QStringLiteral("/rootfs/big.bin");
    ChunkPayload filePayload;
    ASSERT_TRUE(file.payload(filePayload));
    writer.addChunk(17, filePayload);
    const QString pkg = media + QStringLiteral("/update.pkg");
    ASSERT_TRUE(writer.write(pkg));

    struct statvfs info;
    ASSERT_EQ(::statvfs(QFile::encodeName(PartitionMountPoint(RootfsPartition)).constData(), &info), 0);
    const qint64 free = qint64(info.f_bavail) * qint64(info.f_frsize);
    const qint64 requested = qint64(double(fileSize) * 1.1);
    ASSERT_GT(requested, free);

    const RunResult r = runWithSystemCommands(pkg);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.lines.last(), QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off"));

    const QStringList log = device->logMessages(QStringLiteral("001_error.log"));
    const QString refusal = QStringLiteral("Not enough memory on partition '/rootfs'. Required: %1(%2), available: %3")
                                .arg(fileSize)
                                .arg(requested)
                                .arg(free);
    EXPECT_EQ(log.value(log.size() - 1).toStdString(), (QStringLiteral("        ") + refusal).toStdString())
        << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(device->readFile(QStringLiteral("/emmc/kernel/uImage")), oldKernel);
    EXPECT_FALSE(QFile::exists(PartitionMountPoint(RootfsPartition) + QStringLiteral("/big.bin")));
}

// The installer binary on a tree of real partitions, with the system's own
// commands: what it did not mount stays as it was.
TEST_F(RealPartitionTest, InstallerRunLeavesPartitionsItFoundMountedAsTheyWere)
{
    addPartition(UpdatePartition, StartState::ReadOnly);
    addPartition(RootfsPartition, StartState::ReadWrite);
    const QString pkg = device->path(QStringLiteral("/media/upd.pkg"));
    ASSERT_TRUE(QDir().mkpath(device->path(QStringLiteral("/media"))));
    ASSERT_TRUE(writeFile(pkg));
    const MountState rootfsBefore = mountState(PartitionMountPoint(RootfsPartition));

    const RunResult r = runWithSystemCommands(pkg);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();

    const MountState updateAfter = mountState(PartitionMountPoint(UpdatePartition));
    EXPECT_TRUE(updateAfter.mounted);
    EXPECT_FALSE(updateAfter.readWrite);
    const MountState rootfsAfter = mountState(PartitionMountPoint(RootfsPartition));
    EXPECT_TRUE(rootfsAfter.readWrite);
    EXPECT_EQ(rootfsAfter.mountId, rootfsBefore.mountId);
}

// A service package through the installer's own mount and unmount: the boot
// and service images, not mounted before, receive every system file byte
// for byte and are left unmounted as they were found.
TEST_F(RealPartitionTest, ServicePackageInstallsOntoTheImagesItMounts)
{
    addPartition(BootPartition, StartState::NotMounted);
    addPartition(ServicePartition, StartState::NotMounted);
    struct Target
    {
        quint32 code;
        int partition;
        const char *name;
    };
    const Target targets[] = {
        {12, BootPartition, "/MLO"}, {13, BootPartition, "/u-boot.bin"},
        {6, ServicePartition, "/uImage"}, {7, ServicePartition, "/ramdisk.gz"},
        {8, ServicePartition, "/ozm-service"}, {9, ServicePartition, "/ozm-service.xml"},
        {10, ServicePartition, "/ozm-pkg-launcher"}, {11, ServicePartition, "/ozm-pkg-launcher.xml"},
    };
    // Content of its own for each file, about 64 KiB long.
    auto contentOf = [](quint32 code) {
        QByteArray bytes;
        quint32 x = code * 2654435761u;
        for (int i = 0; i < 64 * 1024 + int(code); ++i) {
            x = x * 1103515245u + 12345u;
            bytes.append(char(x >> 24));
        }
        return bytes;
    };
    HeaderFields header;
    header.packageType = 1;
    PackageWriter writer;
    writer.addHeader(header);
    for (const Target &target : targets)
        writer.addChunk(target.code, sysFilePayload(contentOf(target.code)));
    ASSERT_NO_FATAL_FAILURE(installSuccessfully(writer, QStringLiteral("service.pkg")));

    for (int partition : {BootPartition, ServicePartition}) {
        const QString point = PartitionMountPoint(partition);
        EXPECT_FALSE(mountState(point).mounted) << point.toStdString();
        // Nothing went to the directory beneath the mount point.
        EXPECT_TRUE(QDir(point).isEmpty()) << point.toStdString();
        const Command c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("-r"), point});
        ASSERT_EQ(c.status, 0) << c.output.toStdString();
    }
    for (const Target &target : targets) {
        QFile file(PartitionMountPoint(target.partition) + QLatin1String(target.name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << target.name;
        EXPECT_TRUE(file.readAll() == contentOf(target.code)) << target.name;
        EXPECT_FALSE(QFile::exists(file.fileName() + QStringLiteral(".tmp"))) << target.name;
    }
}

// A maintenance package on real partitions: the service partition is
// unmounted again before the user part begins, the user partitions are
// mounted for it, and at the end every partition is as the run found it.
TEST_F(RealPartitionTest, MaintenancePackageMountsEachPartForItsOwnPart)
{
    for (int partition : {BootPartition, ServicePartition, KernelPartition, RootfsPartition, VornaUsrPartition})
        addPartition(partition, StartState::NotMounted);
    // pre.sh notes which partitions are mounted while it runs.
    ScriptPayloadFields pre;
    pre.name = QStringLiteral("pre.sh");
    pre.script = "#!/bin/sh\n"
                 "for p in boot service kernel rootfs vorna_usr; do\n"
                 "  if grep -q \" $OZM_SYSROOT/emmc/$p \" /proc/self/mounts; then echo \"$p mounted\"; "
                 "else echo \"$p not mounted\"; fi\n"
                 "done >\"$OZM_SYSROOT/pre-mounts.txt\"\n";
    ChunkPayload prePayload;
    ASSERT_TRUE(pre.payload(prePayload));
    HeaderFields header;
    header.packageType = 3;
    PackageWriter writer;
    writer.addHeader(header);
    writer.addChunk(12, sysFilePayload("new MLO"));
    writer.addChunk(14, sysFilePayload("new user kernel"));
    writer.addChunk(ScriptPayloadFields::chunkType, prePayload);
    ASSERT_NO_FATAL_FAILURE(installSuccessfully(writer, QStringLiteral("maintenance.pkg")));

    // The service part has unmounted boot and service; the user part has
    // not yet mounted its own partitions when pre.sh runs.
    EXPECT_EQ(QString::fromLocal8Bit(device->readFile(QStringLiteral("/pre-mounts.txt"))).toStdString(),
              "boot not mounted\nservice not mounted\nkernel not mounted\nrootfs not mounted\n"
              "vorna_usr not mounted\n");
    for (int partition : {BootPartition, ServicePartition, KernelPartition, RootfsPartition, VornaUsrPartition})
        EXPECT_FALSE(mountState(PartitionMountPoint(partition)).mounted) << PartitionName(partition).toStdString();

    for (int partition : {BootPartition, KernelPartition}) {
        const Command c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("-r"), PartitionMountPoint(partition)});
        ASSERT_EQ(c.status, 0) << c.output.toStdString();
    }
    EXPECT_EQ(device->readFile(QStringLiteral("/emmc/boot/MLO")), QByteArray("new MLO"));
    EXPECT_EQ(device->readFile(QStringLiteral("/emmc/kernel/uImage")), QByteArray("new user kernel"));
}

// Directories, files and links installed by the package object's steps
// onto a real ext3 root file system: owners, groups and permission bits as
// the entries carry them, the link's owner on the link itself.
TEST_F(RealPartitionTest, ContentEntriesGetTheirOwnersAndModesOnExt3)
{
    addPartition(RootfsPartition, StartState::ReadWrite);
    const QString media = device->path(QStringLiteral("/media"));
    ASSERT_TRUE(QDir().mkpath(media));

    const auto block = [](quint16 mode, quint16 uid, quint16 gid) {
        AttributeBlock b;
        b.mode = mode;
        b.uid = uid;
        b.gid = gid;
        return b;
    };
    struct Entry
    {
        const char *path;
        bool isDir;
        AttributeBlock attributes;
        mode_t expectedBits;
    };
    const Entry entries[] = {
        {"/rootfs/opt/app", true, block(0750, 1000, 1001), 0750},
        {"/rootfs/opt/app/tool", false, block(04755, 12, 34), 04755},
        {"/rootfs/opt/app/locked", false, block(0, 5, 6), 0},
        // Whatever the file was created with stays.
        {"/rootfs/opt/app/kept", false, block(AttributeBlock::keepMode, 7, 8), 0},
    };
    PackageWriter writer;
    writer.addHeader();
    QFile source(media + QStringLiteral("/source"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("content\n");
    source.close();
    for (const Entry &e : entries) {
        if (e.isDir) {
            DirPayloadFields d;
            d.path = QLatin1String(e.path);
            d.attributes = e.attributes;
            writer.addChunk(16, d.payload());
        } else {
            FilePayloadFields f;
            f.destination = QLatin1String(e.path);
            f.attributes = e.attributes;
            f.source = source.fileName();
            ChunkPayload p;
            ASSERT_TRUE(f.payload(p));
            writer.addChunk(17, p);
        }
    }
    writer.addChunk(18, toolLink().payload());
    const QString pkgPath = media + QStringLiteral("/content.pkg");
    ASSERT_TRUE(writer.write(pkgPath));

    DoNothingVerifier verifier;
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(pkgPath, QStringLiteral("001_error.log"), verifier, true));
    const QString tmp = Paths::get().tmpDir;
    EXPECT_TRUE(pkg.extractDirs());
    EXPECT_TRUE(pkg.extractFiles(tmp));
    EXPECT_TRUE(pkg.extractLinks(tmp));
    pkg.close(LogPause);
    const QString log = logMessagesOf(Paths::get().logDir + QStringLiteral("/001_error.log")).join(QLatin1Char('\n'));

    // The kept file was created with the process's umask applied to 0666.
    const mode_t mask = umask(0);
    umask(mask);
    for (const Entry &e : entries) {
        struct stat st = {};
        ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc") + QLatin1String(e.path), st), 0) << e.path << "\n" << log.toStdString();
        const mode_t expected = e.attributes.mode == AttributeBlock::keepMode ? (0666 & ~mask) : e.expectedBits;
        EXPECT_EQ(st.st_mode & 07777, expected) << e.path;
        EXPECT_EQ(st.st_uid, e.attributes.uid) << e.path;
        EXPECT_EQ(st.st_gid, e.attributes.gid) << e.path;
    }
    struct stat link = {};
    ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc/rootfs/opt/app/tool.link"), link), 0) << log.toStdString();
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, 55u);
    EXPECT_EQ(link.st_gid, 66u);
    // On the loop-mounted image, not on the tree around it.
    struct stat emmc = {};
    ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc"), emmc), 0);
    EXPECT_NE(link.st_dev, emmc.st_dev);
    // The parent made on the way keeps the file system's defaults.
    struct stat opt = {};
    ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc/rootfs/opt"), opt), 0);
    EXPECT_EQ(opt.st_uid, 0u);
}

// The installer binary installing a user package onto real ext3 kernel,
// root file system and update partitions with the system's own commands:
// the entries on the root file system's image carry their owners and modes.
TEST_F(RealPartitionTest, UserPackageRunGivesEntriesOnExt3TheirOwnersAndModes)
{
    addPartition(UpdatePartition, StartState::ReadWrite);
    addPartition(KernelPartition, StartState::ReadWrite);
    addPartition(RootfsPartition, StartState::ReadWrite);
    ASSERT_TRUE(QDir().mkpath(Paths::get().logDir));
    const QString media = device->path(QStringLiteral("/media"));
    ASSERT_TRUE(QDir().mkpath(media));

    PackageWriter writer;
    HeaderFields header;
    header.packageType = 2;
    writer.addHeader(header);
    ASSERT_TRUE(addQuietUserScripts(writer));
    DirPayloadFields dir;
    dir.path = QStringLiteral("/rootfs/opt/app");
    dir.attributes.mode = 0750;
    dir.attributes.uid = 1000;
    dir.attributes.gid = 1001;
    writer.addChunk(16, dir.payload());
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/opt/app/tool");
    file.attributes.mode = 04755;
    file.attributes.uid = 12;
    file.attributes.gid = 34;
    file.source = media + QStringLiteral("/tool");
    QFile source(file.source);
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("#!/bin/sh\n");
    source.close();
    ChunkPayload filePayload;
    ASSERT_TRUE(file.payload(filePayload));
    writer.addChunk(17, filePayload);
    writer.addChunk(18, toolLink().payload());
    const QString pkgPath = media + QStringLiteral("/user.pkg");
    ASSERT_TRUE(writer.write(pkgPath));

    const RunResult r = runWithSystemCommands(pkgPath);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();
    const QString log = logMessagesOf(Paths::get().logDir + QStringLiteral("/001_success.log")).join(QLatin1Char('\n'));
    ASSERT_EQ(r.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << r.out.toStdString() << logMessagesOf(Paths::get().logDir + QStringLiteral("/001_error.log")).join(QLatin1Char('\n')).toStdString();

    struct Expected
    {
        const char *path;
        mode_t type;
        mode_t bits; // of anything but the link
        uid_t uid;
        gid_t gid;
    };
    const Expected entries[] = {
        {"/rootfs/opt/app", S_IFDIR, 0750, 1000, 1001},
        {"/rootfs/opt/app/tool", S_IFREG, 04755, 12, 34},
        {"/rootfs/opt/app/tool.link", S_IFLNK, 0, 55, 66},
    };
    struct stat emmc = {};
    ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc"), emmc), 0);
    for (const Expected &e : entries) {
        struct stat st = {};
        ASSERT_EQ(lstatOnDevice(QStringLiteral("/emmc") + QLatin1String(e.path), st), 0) << e.path << "\n" << log.toStdString();
        EXPECT_EQ(st.st_mode & S_IFMT, e.type) << e.path;
        if (e.type != S_IFLNK) {
            EXPECT_EQ(st.st_mode & 07777, e.bits) << e.path;
        }
        EXPECT_EQ(st.st_uid, e.uid) << e.path;
        EXPECT_EQ(st.st_gid, e.gid) << e.path;
        EXPECT_NE(st.st_dev, emmc.st_dev) << e.path;
    }
}

// The package object's steps installing directories and files with FAT
// flags onto a loop-mounted VFAT partition: the real FAT driver holds the
// attribute words (read back with its own ioctl), nothing falls back to the
// extended attribute of the simulated instrument.
TEST_F(RealPartitionTest, FatFlagsLandInTheRealFatDriver)
{
    const QString vfat = vfatLoopObstacle();
    if (!vfat.isEmpty())
        GTEST_SKIP() << "VFAT loop-mount test skipped: " << vfat.toStdString();
    const QString point = PartitionMountPoint(VornaSysPartition);
    const QString image = device->path(QStringLiteral("/images/vorna_sys.img"));
    QString error;
    ASSERT_TRUE(addVfatPartition(cleanup, image, point, fstab, QStringLiteral("16M"), true, &error))
        << error.toStdString();

    const QString media = device->path(QStringLiteral("/media"));
    ASSERT_TRUE(QDir().mkpath(media));
    QFile source(media + QStringLiteral("/source"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("content\n");
    source.close();
    const auto fatBlock = [](quint8 flags) {
        AttributeBlock b;
        b.mode = quint16(flags) << 8;
        return b;
    };
    struct Entry
    {
        const char *path;
        bool isDir;
        quint8 flags;  // byte 5 of the block: A 0x10, R 0x20, S 0x40, H 0x80
        quint32 word;  // what the driver reports, the directory bit included
    };
    const Entry entries[] = {
        {"/vorna_sys/conf", true, 0x40, ATTR_DIR | ATTR_SYS},
        {"/vorna_sys/conf/none", false, 0x00, 0},
        {"/vorna_sys/conf/archive", false, 0x10, ATTR_ARCH},
        {"/vorna_sys/conf/read-only", false, 0x20, ATTR_RO},
        {"/vorna_sys/conf/hidden", false, 0x80, ATTR_HIDDEN},
        {"/vorna_sys/conf/all", false, 0xF0, ATTR_ARCH | ATTR_RO | ATTR_SYS | ATTR_HIDDEN},
    };
    PackageWriter writer;
    writer.addHeader();
    for (const Entry &e : entries) {
        if (e.isDir) {
            DirPayloadFields d;
            d.path = QLatin1String(e.path);
            d.attributes = fatBlock(e.flags);
            writer.addChunk(16, d.payload());
        } else {
            FilePayloadFields f;
            f.destination = QLatin1String(e.path);
            f.attributes = fatBlock(e.flags);
            f.source = source.fileName();
            ChunkPayload p;
            ASSERT_TRUE(f.payload(p));
            writer.addChunk(17, p);
        }
    }
    const QString pkgPath = media + QStringLiteral("/fat.pkg");
    ASSERT_TRUE(writer.write(pkgPath));

    DoNothingVerifier verifier;
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(pkgPath, QStringLiteral("001_error.log"), verifier, true));
    EXPECT_TRUE(pkg.extractDirs());
    EXPECT_TRUE(pkg.extractFiles(Paths::get().tmpDir));
    pkg.close(LogPause);
    const QString log = logMessagesOf(Paths::get().logDir + QStringLiteral("/001_error.log")).join(QLatin1Char('\n'));

    for (const Entry &e : entries) {
        const QByteArray path = QFile::encodeName(device->path(QStringLiteral("/emmc") + QLatin1String(e.path)));
        const int fd = ::open(path.constData(), O_RDONLY);
        ASSERT_GE(fd, 0) << e.path << "\n" << log.toStdString();
        quint32 word = 0xFFFFFFFF;
        EXPECT_EQ(::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &word), 0) << e.path;
        ::close(fd);
        EXPECT_EQ(word, e.word) << e.path;
        EXPECT_LT(::lgetxattr(path.constData(), "user.fat.attributes", nullptr, 0), 0) << e.path;
    }
}

} // namespace
