// ctest-labels: run threads
// Runs of the real installer on packages whose declared sizes lie: a file
// that produces more than its size field says stops as soon as it does and
// leaves nothing installed; listing sizes that would wrap a sum, or are
// negative, never let the space check pass.
#include "install/Paths.h"
#include "tests/support/FaultRun.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileEntry.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/Samples.h"
#include "tests/support/ScriptFields.h"
#include "tests/support/TarFixture.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int runLimitMs = 60000;
const char ownersNeedRoot[] = "content entries get owners: run as root or under fakeroot";

PackageWriter userPackage()
{
    PackageWriter writer;
    HeaderFields header;
    header.packageType = 2;
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ChunkPayload payload;
        EXPECT_TRUE(script(QLatin1String(name), ScriptPayloadFields::ordinaryScript, shellScript("exit 0"))
                        .payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    DirPayloadFields dir;
    dir.path = QStringLiteral("/rootfs/opt");
    writer.addChunk(16, dir.payload());
    return writer;
}

FaultOutcome install(const SimulatedDevice &device, const PackageWriter &writer)
{
    RunOptions options;
    options.timeoutMs = runLimitMs;
    return runFault(device, putOnMemoryCard(device, writer), options);
}

// A file entry declaring 10 bytes whose stored data give far more, with the
// digest of all of it, so that only the size can stop it.
struct OversizedCase
{
    const char *name;
    quint8 compression;
    quint8 encryption;
    QByteArray content;
};

// Small packages that unpack to far more: three 1 MiB records of zeros.
const OversizedCase oversizedCases[] = {
    {"Plain", 0, 0, compressiblePattern(5'000, 1)},
    {"Blowfish", 0, 1, compressiblePattern(70'000, 2)},
    {"ZlibRecords", 1, 0, QByteArray(3 * 1024 * 1024, '\0')},
    {"Flac", 2, 0, QByteArray(2 * 200'000, '\0')},
};

class OversizedFile : public testing::TestWithParam<OversizedCase>
{
};

TEST_P(OversizedFile, StopsAtItsDeclaredSizeAndLeavesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    const OversizedCase &c = GetParam();
    Sim::Options sim;
    sim.cipherKey = "0123456789ABCDEF";
    SimulatedDevice device(sim);
    QTemporaryDir scratch;
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/opt/big.bin");
    file.compression = c.compression;
    file.encryption = c.encryption;
    file.size = 10;
    ChunkPayload payload;
    QString error;
    // The writer encrypts with the device's key.
    Paths::initForSysroot(device.root());
    ASSERT_TRUE(fileEntryPayload(file, c.content, scratch.path() + QStringLiteral("/src"), payload, &error))
        << error.toStdString();
    PackageWriter writer = userPackage();
    writer.addChunk(17, payload);

    const FaultOutcome outcome = install(device, writer);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.failed()) << outcome.describe();
    const QString path = device.path(QStringLiteral("/emmc/rootfs/opt/big.bin"));
    EXPECT_TRUE(containsInOrder(outcome.log,
                                {QStringLiteral("    More data than the declared size of 10 bytes for file: '") + path
                                     + QStringLiteral("'"),
                                 QStringLiteral("        File extraction failed on file: '") + path
                                     + QStringLiteral("'")}))
        << outcome.describe();
    EXPECT_FALSE(QFileInfo::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Forms, OversizedFile, testing::ValuesIn(oversizedCases),
                         [](const testing::TestParamInfo<OversizedCase> &info) { return std::string(info.param.name); });

// Listing sizes that do not fit a sum, or are below zero: the archive is
// never unpacked, and what the log says it requires is never small.
struct ListingSizeCase
{
    const char *name;
    const char *sizeA;
    const char *sizeB;
    // The line the run must log (after the simulated root), or the
    // required total of /rootfs.
    const char *expectedLine;
};

const ListingSizeCase listingSizeCases[] = {
    {"TwoLargestSizesSaturate", "9223372036854775807", "9223372036854775807",
     "    '/rootfs' required: 9223372036854775807 bytes."},
    {"SizeBeyondAnyNumberSaturates", "99999999999999999999", "1",
     "    '/rootfs' required: 9223372036854775807 bytes."},
    {"NegativeSizeIsRefused", "-5", "3", "   invalid size in '%1/tmp/app_tart': "
                                         "-rw-r--r-- root/root -5 2001-01-01 10:00 ./a"},
};

class ListingSizes : public testing::TestWithParam<ListingSizeCase>
{
};

TEST_P(ListingSizes, NeverPassTheSpaceCheck)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    const ListingSizeCase &c = GetParam();
    QTemporaryDir scratch;
    const QString tree = scratch.path() + QStringLiteral("/tree");
    QString error;
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("a"), "a\n"));
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("b"), "b\n"));
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app"), &error)) << error.toStdString();
    const QByteArray listing = QByteArray("drwxr-xr-x root/root 0 2001-01-01 10:00 ./\n")
                               + "-rw-r--r-- root/root " + c.sizeA + " 2001-01-01 10:00 ./a\n"
                               + "-rw-r--r-- root/root " + c.sizeB + " 2001-01-01 10:00 ./b\n";
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/app_tart"), listing));
    TarPayloadFields tar;
    tar.archiveFile = scratch.path() + QStringLiteral("/app.tar");
    tar.destination = QStringLiteral("/rootfs/opt/app.tar");
    ASSERT_TRUE(TarFixture::makeArchive(tree, tar.archiveFile, TarFixture::Compression::None, &error))
        << error.toStdString();
    ChunkPayload payload;
    ASSERT_TRUE(tar.payload(payload, &error)) << error.toStdString();
    PackageWriter writer = userPackage();
    writer.addChunk(TarPayloadFields::chunkType, payload);

    SimulatedDevice device;
    const FaultOutcome outcome = install(device, writer);
    EXPECT_EQ(outcome.contractProblems().toStdString(), "") << outcome.describe();
    EXPECT_TRUE(outcome.failed()) << outcome.describe();
    const QString expected = QString::fromLatin1(c.expectedLine).arg(device.root());
    EXPECT_GE(indexOfLine(outcome.log, expected), 0) << expected.toStdString() << "\n" << outcome.describe();
    EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/opt/a"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingSizes, testing::ValuesIn(listingSizeCases),
                         [](const testing::TestParamInfo<ListingSizeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
