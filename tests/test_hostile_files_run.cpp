// ctest-labels: run threads
// Runs of the real installer on packages that put something other than a
// regular file where the installer reads: package volumes, the list files
// of an archive and what md5sum is to check are pipes or lead to a device.
// Each run must end with its failure line in time, name the file, and write
// nothing outside the mount root. And links left at the temporary name of a
// system file: the new file is never written through them.
#include "chunks/TarChunk.h"
#include "tests/support/FaultRun.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileEntry.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/ScriptFields.h"
#include "tests/support/SysFileChunk.h"
#include "tests/support/TarFixture.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace {

// A hostile package must fail long before this; a hang fails the test.
constexpr int runLimitMs = 40000;

bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

bool isFifo(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A user package: its three scripts (post.sh running `postBody`) and the
// directory /rootfs/opt.
PackageWriter userPackage(const QByteArray &postBody = "exit 0")
{
    PackageWriter writer;
    HeaderFields header;
    header.packageType = 2;
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ChunkPayload payload;
        const QByteArray body = qstrcmp(name, "post.sh") == 0 ? postBody : QByteArray("exit 0");
        EXPECT_TRUE(script(QLatin1String(name), ScriptPayloadFields::ordinaryScript, shellScript(body))
                        .payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    DirPayloadFields dir;
    dir.path = QStringLiteral("/rootfs/opt");
    writer.addChunk(16, dir.payload());
    return writer;
}

const QString archiveDestination = QStringLiteral("/rootfs/opt/app.tar");

// The tree of an archive for /rootfs/opt/app.tar: one file and its
// inventory; `spoil` then changes the tree as the case needs.
struct TarCase
{
    const char *name;
    std::function<bool(const QString &tree)> spoil;
    // The file the log must name, relative to the device root ("" for the
    // simulated /tmp of the list files).
    const char *namedFile;
    // What the archive made that must be there still ("" for nothing).
    const char *createdFifo;
};

bool replaceWithFifo(const QString &path)
{
    return QFile::remove(path) && makeFifo(path);
}

bool replaceWithLink(const QString &path, const QString &target)
{
    return QFile::remove(path) && QFile::link(target, path);
}

bool appendCheckLine(const QString &md5List, const QByteArray &line)
{
    QFile file(md5List);
    return file.open(QIODevice::Append) && file.write(line) == line.size();
}

const TarCase tarCases[] = {
    {"ListingIsAPipe", [](const QString &tree) { return replaceWithFifo(tree + QStringLiteral("/app_tart")); },
     "/tmp/app_tart", ""},
    {"ListingLinksToADevice",
     [](const QString &tree) { return replaceWithLink(tree + QStringLiteral("/app_tart"), QStringLiteral("/dev/zero")); },
     "/tmp/app_tart", ""},
    {"DigestListIsAPipe", [](const QString &tree) { return replaceWithFifo(tree + QStringLiteral("/app_md5")); },
     "/emmc/rootfs/opt/app_md5", ""},
    {"DigestListNamesAPipe",
     [](const QString &tree) {
         return makeFifo(tree + QStringLiteral("/pipe"))
             && appendCheckLine(tree + QStringLiteral("/app_md5"), "d41d8cd98f00b204e9800998ecf8427e  ./pipe\n");
     },
     "/emmc/rootfs/opt/./pipe", "/emmc/rootfs/opt/pipe"},
    // The usual line's other reading: the name with the space before it,
    // here below a directory called " .".
    {"DigestListNamesAPipeBelowASpaceDotDirectory",
     [](const QString &tree) {
         return QDir().mkpath(tree + QStringLiteral("/ .")) && makeFifo(tree + QStringLiteral("/ ./pipe"))
             && appendCheckLine(tree + QStringLiteral("/app_md5"), "d41d8cd98f00b204e9800998ecf8427e  ./pipe\n");
     },
     "/emmc/rootfs/opt/ ./pipe", "/emmc/rootfs/opt/ ./pipe"},
    // md5sum -c also takes the tagged form and escaped names.
    {"DigestListNamesAPipeInTheTaggedForm",
     [](const QString &tree) {
         return makeFifo(tree + QStringLiteral("/pipe"))
             && appendCheckLine(tree + QStringLiteral("/app_md5"), "MD5 (pipe) = d41d8cd98f00b204e9800998ecf8427e\n");
     },
     "/emmc/rootfs/opt/pipe", "/emmc/rootfs/opt/pipe"},
    {"DigestListNamesAPipeByAnEscapedName",
     [](const QString &tree) {
         return makeFifo(tree + QStringLiteral("/p\\q"))
             && appendCheckLine(tree + QStringLiteral("/app_md5"), "\\d41d8cd98f00b204e9800998ecf8427e  p\\\\q\n");
     },
     "/emmc/rootfs/opt/p\\q", "/emmc/rootfs/opt/p\\q"},
    {"DigestListNamesALinkToADevice",
     [](const QString &tree) {
         return QFile::link(QStringLiteral("/dev/zero"), tree + QStringLiteral("/zero"))
             && appendCheckLine(tree + QStringLiteral("/app_md5"), "d41d8cd98f00b204e9800998ecf8427e *zero\n");
     },
     "/emmc/rootfs/opt/zero", ""},
};

class HostileTar : public testing::TestWithParam<TarCase>
{
};

TEST_P(HostileTar, FailsNamingTheFileWithoutReadingIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "content entries get owners: run as root or under fakeroot";
    const TarCase &c = GetParam();
    QTemporaryDir scratch;
    const QString tree = scratch.path() + QStringLiteral("/tree");
    QString error;
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("bin/tool"), "tool\n"));
    ASSERT_TRUE(TarFixture::addInventory(tree, TarChunk::baseName(archiveDestination), &error)) << error.toStdString();
    ASSERT_TRUE(c.spoil(tree));
    TarPayloadFields tar;
    tar.archiveFile = scratch.path() + QStringLiteral("/app.tar");
    tar.destination = archiveDestination;
    ASSERT_TRUE(TarFixture::makeArchive(tree, tar.archiveFile, TarFixture::Compression::None, &error))
        << error.toStdString();
    ChunkPayload payload;
    ASSERT_TRUE(tar.payload(payload, &error)) << error.toStdString();
    PackageWriter writer = userPackage();
    writer.addChunk(TarPayloadFields::chunkType, payload);

    SimulatedDevice device;
    RunOptions options;
    options.timeoutMs = runLimitMs;
    const FaultOutcome outcome = runFault(device, putOnMemoryCard(device, writer), options);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.failed()) << outcome.describe();
    const QString named = QStringLiteral("        not a regular file: '") + device.path(QLatin1String(c.namedFile))
                          + QStringLiteral("'");
    EXPECT_GE(indexOfLine(outcome.log, named), 0) << named.toStdString() << "\n" << outcome.describe();
    // Members of every kind are still made as the archive says.
    if (*c.createdFifo) {
        EXPECT_TRUE(isFifo(device.path(QLatin1String(c.createdFifo))));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileTar, testing::ValuesIn(tarCases),
                         [](const testing::TestParamInfo<TarCase> &info) { return std::string(info.param.name); });

// An archive makes a pipe where a later file entry installs: the file
// replaces the pipe instead of waiting on it.
TEST(HostileTarThenFile, FileReplacesAPipeTheArchiveMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "content entries get owners: run as root or under fakeroot";
    QTemporaryDir scratch;
    const QString tree = scratch.path() + QStringLiteral("/tree");
    QString error;
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("bin/tool"), "tool\n"));
    ASSERT_TRUE(TarFixture::addInventory(tree, TarChunk::baseName(archiveDestination), &error)) << error.toStdString();
    ASSERT_TRUE(makeFifo(tree + QStringLiteral("/x")));
    TarPayloadFields tar;
    tar.archiveFile = scratch.path() + QStringLiteral("/app.tar");
    tar.destination = archiveDestination;
    ASSERT_TRUE(TarFixture::makeArchive(tree, tar.archiveFile, TarFixture::Compression::None, &error))
        << error.toStdString();
    ChunkPayload payload;
    ASSERT_TRUE(tar.payload(payload, &error)) << error.toStdString();
    PackageWriter writer = userPackage();
    writer.addChunk(TarPayloadFields::chunkType, payload);
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/opt/x");
    ASSERT_TRUE(fileEntryPayload(file, "file content\n", scratch.path() + QStringLiteral("/x"), payload, &error))
        << error.toStdString();
    writer.addChunk(17, payload);

    SimulatedDevice device;
    RunOptions options;
    options.timeoutMs = runLimitMs;
    const FaultOutcome outcome = runFault(device, putOnMemoryCard(device, writer), options);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    EXPECT_EQ(readAll(device.path(QStringLiteral("/emmc/rootfs/opt/x"))), QByteArray("file content\n"));
}

// The package itself, or a later volume of it, is a pipe: opening it would
// wait for a writer that never comes.
TEST(HostileVolumes, PipeAsFirstOrLaterVolumeFailsNamingIt)
{
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "later volume" : "first volume");
        SimulatedDevice device;
        const QString package = device.path(QStringLiteral("/media/update.pkg"));
        QString pipe = package;
        if (later) {
            ASSERT_EQ(putOnMemoryCard(device, userPackage()), package);
            pipe = package + QStringLiteral(".002");
        } else {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(package).path()));
        }
        ASSERT_TRUE(makeFifo(pipe));
        RunOptions options;
        options.timeoutMs = runLimitMs;
        const FaultOutcome outcome = runFault(device, package, options);
        EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
        EXPECT_TRUE(outcome.failed()) << outcome.describe();
        EXPECT_TRUE(outcome.result.err.contains(QStringLiteral("Package volume is not a regular file: '") + pipe
                                                + QStringLiteral("'")))
            << outcome.result.err.toStdString();
        EXPECT_TRUE(isFifo(pipe));
    }
}

// A script leaves pipes where it reports its status: the panel's polling
// from two seconds into the script on reads neither, and the run goes on.
TEST(HostileStatusFiles, PipesAreNotRead)
{
    SimulatedDevice device;
    PackageWriter writer = userPackage("mkfifo \"$OZM_SYSROOT/tmp/message\" \"$OZM_SYSROOT/tmp/progress\""
                                       " && sleep 2.5");
    RunOptions options;
    options.timeoutMs = runLimitMs;
    const FaultOutcome outcome = runFault(device, putOnMemoryCard(device, writer), options);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    EXPECT_TRUE(isFifo(device.path(QStringLiteral("/tmp/message"))));
}

// A link already at a system file's temporary name, pointing out of the
// mount root: the new file must not be written through it, and the file
// under the final name must be the new file itself, not the link.
struct TemporaryLinkCase
{
    const char *name;
    quint32 code;
    quint16 packageType;
    const char *devicePath;
};

const TemporaryLinkCase temporaryLinkCases[] = {
    {"UserKernel", 14, 2, "/emmc/kernel/uImage"},
    {"ServiceApp", 8, 1, "/emmc/service/ozm-service"},
};

class TemporaryLink : public testing::TestWithParam<TemporaryLinkCase>
{
};

TEST_P(TemporaryLink, IsReplacedNotWrittenThrough)
{
    const TemporaryLinkCase &c = GetParam();
    SimulatedDevice device;
    const QString finalPath = device.path(QLatin1String(c.devicePath));
    const QString outside = device.path(QStringLiteral("/outside.txt"));
    ASSERT_TRUE(writeFile(outside, "keep me"));
    ASSERT_TRUE(QFile::link(outside, finalPath + QStringLiteral(".tmp")));

    // A user package runs its scripts; a service package has none.
    PackageWriter writer;
    if (c.packageType == 2) {
        writer = userPackage();
    } else {
        HeaderFields header;
        header.packageType = c.packageType;
        writer.addHeader(header);
    }
    writer.addChunk(c.code, sysFilePayload("new system file"));
    RunOptions options;
    options.timeoutMs = runLimitMs;
    const FaultOutcome outcome = runFault(device, putOnMemoryCard(device, writer), options);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    EXPECT_EQ(readAll(outside), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo(finalPath).isSymLink());
    EXPECT_EQ(readAll(finalPath), QByteArray("new system file"));
    EXPECT_FALSE(QFileInfo::exists(finalPath + QStringLiteral(".tmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryLink, testing::ValuesIn(temporaryLinkCases),
                         [](const testing::TestParamInfo<TemporaryLinkCase> &info) {
                             return std::string(info.param.name);
                         });

// Something replaces the extracted user kernel at its temporary name by a
// link before the commit (post.sh, the last step before it, here): the
// commit refuses it, so the link never becomes the kernel.
TEST(TemporaryLinkAtCommit, IsNotMadeTheKernel)
{
    SimulatedDevice device;
    const QString kernel = device.path(QStringLiteral("/emmc/kernel/uImage"));
    ASSERT_TRUE(writeFile(kernel, "old kernel"));
    ASSERT_TRUE(writeFile(device.path(QStringLiteral("/outside.txt")), "keep me"));
    PackageWriter writer = userPackage("cd \"$OZM_SYSROOT/emmc/kernel\" && rm uImage.tmp"
                                       " && ln -s \"$OZM_SYSROOT/outside.txt\" uImage.tmp");
    writer.addChunk(14, sysFilePayload("new kernel"));
    RunOptions options;
    options.timeoutMs = runLimitMs;
    const FaultOutcome outcome = runFault(device, putOnMemoryCard(device, writer), options);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.failed()) << outcome.describe();
    EXPECT_GE(indexOfLine(outcome.log, QStringLiteral("        not a regular file: '") + kernel + QStringLiteral(".tmp'")),
              0)
        << outcome.describe();
    EXPECT_FALSE(QFileInfo(kernel).isSymLink());
    EXPECT_EQ(readAll(device.path(QStringLiteral("/outside.txt"))), QByteArray("keep me"));
}

} // namespace
