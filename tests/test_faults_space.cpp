// ctest-labels: run root
// A real, small ext3 partition that fills up during a run although the
// space check passed: the check believed what the package said about its
// sizes (a tar listing, a compressed file's installed size), or a script
// filled the partition after the check. The run fails cleanly, naming the
// entry that did not fit; it never reports a success. Needs root and loop
// devices, or root and a size-limited tmpfs; skips with the reason
// elsewhere.
#include "tests/support/FaultRun.h"
#include "tests/support/FileEntry.h"
#include "tests/support/RealPartitions.h"
#include "tests/support/TarFixture.h"

#include "chunks/TarChunk.h"
#include "install/Partitions.h"
#include "install/Paths.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Data that no compression shrinks.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

class FaultsSpace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Real ext3 images where loop devices allow, a size-limited tmpfs
        // where they do not (or when OZM_TEST_FAULTS_TMPFS is set, to try
        // that form).
        const QString loopObstacle = loopMountObstacle();
        const bool useTmpfs = !loopObstacle.isEmpty() || qEnvironmentVariableIsSet("OZM_TEST_FAULTS_TMPFS");
        if (useTmpfs && !tmpfsObstacle().isEmpty())
            GTEST_SKIP() << "no partition that can fill up: " << loopObstacle.toStdString() << "; "
                         << tmpfsObstacle().toStdString();
        device = std::make_unique<SimulatedDevice>();
        Paths::initForSysroot(device->root());
        fstab = device->path(QStringLiteral("/etc/fstab.sim"));
        // The log's partition, and the two the user part must mount; the
        // root file system small enough to fill.
        for (const auto &[id, size] : {std::pair{int(UpdatePartition), "4M"}, std::pair{int(KernelPartition), "4M"},
                                       std::pair{int(RootfsPartition), "8M"}}) {
            const QString image = device->path(QStringLiteral("/images/")) + PartitionName(id).mid(1)
                                  + QStringLiteral(".img");
            QString error;
            ASSERT_TRUE(useTmpfs ? addTmpfsPartition(cleanup, PartitionMountPoint(id), fstab, QLatin1String(size), true,
                                                     &error)
                                 : addExt3Partition(cleanup, image, PartitionMountPoint(id), fstab, QLatin1String(size),
                                                    true, &error))
                << error.toStdString();
        }
        ASSERT_TRUE(QDir().mkpath(Paths::get().logDir));
        ASSERT_TRUE(QDir().mkpath(device->path(QStringLiteral("/media"))));
        writer.addHeader();
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            addScript(QLatin1String(name), "exit 0");
    }

    void TearDown() override { cleanup.release(); }

    void addScript(const QString &name, const QByteArray &body)
    {
        ScriptPayloadFields script;
        script.name = name;
        script.script = "#!/bin/sh\n" + body + "\n";
        ChunkPayload payload;
        ASSERT_TRUE(script.payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }

    void addFile(FilePayloadFields file, const QByteArray &content)
    {
        ChunkPayload payload;
        QString error;
        ASSERT_TRUE(fileEntryPayload(file, content, scratch.path() + QStringLiteral("/source%1").arg(++sources),
                                     payload, &error))
            << error.toStdString();
        writer.addChunk(17, payload);
    }

    // A tar for /rootfs/opt whose listing was made while its files were a
    // few bytes each; the archive holds them at `size` bytes each (0: as
    // listed).
    void addUnderstatedTar(const QStringList &names, int size, const QByteArray &postTar = QByteArray())
    {
        DirPayloadFields dir;
        dir.path = QStringLiteral("/rootfs/opt");
        writer.addChunk(16, dir.payload());
        const QString tree = scratch.path() + QStringLiteral("/tree");
        const QString destination = QStringLiteral("/rootfs/opt/big.tar");
        for (const QString &name : names)
            ASSERT_TRUE(TarFixture::addFile(tree, name, "small\n"));
        QString error;
        ASSERT_TRUE(TarFixture::addInventory(tree, TarChunk::baseName(destination), &error)) << error.toStdString();
        quint32 seed = 0;
        for (const QString &name : names) {
            if (size > 0) {
                ASSERT_TRUE(TarFixture::addFile(tree, name, noise(size, ++seed)));
            }
        }
        if (!postTar.isEmpty()) {
            ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("post_tar.sh"), "#!/bin/sh\n" + postTar + "\n"));
            ASSERT_TRUE(QFile::setPermissions(tree + QStringLiteral("/post_tar.sh"),
                                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        TarPayloadFields tar;
        tar.archiveFile = scratch.path() + QStringLiteral("/big.tar");
        tar.destination = destination;
        ASSERT_TRUE(TarFixture::makeArchive(tree, tar.archiveFile, TarFixture::Compression::None, &error))
            << error.toStdString();
        ChunkPayload payload;
        ASSERT_TRUE(tar.payload(payload, &error)) << error.toStdString();
        writer.addChunk(TarPayloadFields::chunkType, payload);
    }

    FaultOutcome install()
    {
        const QString pkg = device->path(QStringLiteral("/media/update.pkg"));
        QString error;
        EXPECT_TRUE(writer.write(pkg, &error)) << error.toStdString();
        RunOptions options;
        options.useStubCommands = false;
        options.extraEnv.insert(QStringLiteral("LIBMOUNT_FSTAB"), fstab);
        return runFault(*device, pkg, options);
    }

    // The space check passed: the run got as far as the content.
    static void expectSpaceCheckPassed(const FaultOutcome &outcome)
    {
        EXPECT_GE(outcome.log.indexOf(QStringLiteral("Extracting directories chunks...")), 0) << outcome.describe();
    }

    std::unique_ptr<SimulatedDevice> device;
    RealPartitionCleanup cleanup;
    QString fstab;
    QTemporaryDir scratch;
    PackageWriter writer;
    int sources = 0;
};

bool logNames(const QStringList &log, const QString &entry)
{
    for (const QString &line : log) {
        if (line.contains(entry) && (line.contains(QLatin1String("fail"), Qt::CaseInsensitive)
                                     || line.contains(QLatin1String("error"), Qt::CaseInsensitive)))
            return true;
    }
    return false;
}

TEST_F(FaultsSpace, TarWhoseListingUnderstatesItsSizes)
{
    // Two files of 5 MiB on a partition with less than 8 MiB free.
    addUnderstatedTar({QStringLiteral("opt-a/first.bin"), QStringLiteral("opt-b/second.bin")}, 5 * 1024 * 1024);
    const FaultOutcome outcome = install();
    expectSpaceCheckPassed(outcome);
    EXPECT_TRUE(outcome.contractProblems().isEmpty()) << outcome.contractProblems().toStdString();
    EXPECT_TRUE(outcome.failureProblems(7).isEmpty()) << outcome.failureProblems(7).toStdString() << "\n"
                                                      << outcome.describe();
    EXPECT_TRUE(logNames(outcome.log, QStringLiteral("second.bin"))) << outcome.describe();
}

TEST_F(FaultsSpace, CompressedFileWhoseInstalledSizeIsUnderstated)
{
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/big.bin");
    file.compression = 1;
    // Ten times the partition as zeros: a few kilobytes of zlib records.
    file.size = 1000;
    addFile(file, QByteArray(80 * 1024 * 1024, '\0'));
    const FaultOutcome outcome = install();
    expectSpaceCheckPassed(outcome);
    EXPECT_TRUE(outcome.contractProblems().isEmpty()) << outcome.contractProblems().toStdString();
    EXPECT_TRUE(outcome.failureProblems(7).isEmpty()) << outcome.failureProblems(7).toStdString() << "\n"
                                                      << outcome.describe();
    EXPECT_TRUE(logNames(outcome.log, QStringLiteral("/rootfs/big.bin"))) << outcome.describe();
}

TEST_F(FaultsSpace, PartitionFilledByAScriptAfterTheCheck)
{
    // post_tar.sh runs between the tar and the files: it leaves the
    // partition full for the plain file that comes next.
    addUnderstatedTar({QStringLiteral("small.bin")}, 0,
                      "dd if=/dev/zero of=filler bs=1M count=16 2>/dev/null\nexit 0");
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/plain.bin");
    addFile(file, noise(512 * 1024, 7));
    const FaultOutcome outcome = install();
    expectSpaceCheckPassed(outcome);
    EXPECT_TRUE(outcome.contractProblems().isEmpty()) << outcome.contractProblems().toStdString();
    EXPECT_TRUE(outcome.failureProblems(7).isEmpty()) << outcome.failureProblems(7).toStdString() << "\n"
                                                      << outcome.describe();
    EXPECT_TRUE(logNames(outcome.log, QStringLiteral("/rootfs/plain.bin"))) << outcome.describe();
}

} // namespace
