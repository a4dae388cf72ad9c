// Write requests and the space check of the package object: the flags the
// chunk kinds set, the answers about them, and the free space each
// partition needs, measured through a stub df.
#include "tests/support/StepsFixture.h"
#include "tests/support/StubDf.h"
#include "tests/support/SysFileChunk.h"

#include "app/Log.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/Pkg.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The texts below are compared with the log word for word, so a message changed in the package
// code has to be changed here in the same spelling.
const QString ok = QStringLiteral("OK.");
const QString failed = QStringLiteral("FAILED.");
const QString requestTitle = QStringLiteral("Determine if partitions have write request ...");
const QString spaceTitle = QStringLiteral("Calculating required memory space...");
const QString checkTitle = QStringLiteral("Calcolating required memory for any partition...");

// A package of a header and system files of the given codes.
PackageWriter systemFiles(const QList<quint32> &codes)
{
    PackageWriter writer;
    writer.addHeader();
    for (quint32 code : codes)
        writer.addChunk(code, sysFilePayload("file of code " + QByteArray::number(code)));
    return writer;
}

QString flagLine(int id, bool requested)
{
    return QStringLiteral("Partition '") + PartitionName(id)
           + (requested ? QStringLiteral("' has at least one write request.") : QStringLiteral("' has no write request."));
}

// The answers for every partition, as the log shows them.
QStringList flagLines(const std::vector<bool> &flags)
{
    QStringList lines;
    for (int id = 0; id < PartitionCount; ++id)
        lines << flagLine(id, flags[id]) << ok;
    return lines;
}

// Returns the answers of hasWriteRequest by partition id. The flag starts as the opposite of the
// table entry, so a call that returns true without setting it spoils the result: with
// writeRequested[KernelPartition] true, the flag starts false and has to come back true. Each call
// also logs two lines, which a caller has to expect when it reads the log afterwards.
std::vector<bool> askEveryPartition(Pkg &pkg)
{
    std::vector<bool> flags;
    for (int id = 0; id < PartitionCount; ++id) {
        bool flag = !writeRequested[id];
        EXPECT_TRUE(pkg.hasWriteRequest(id, flag)) << id;
        flags.push_back(flag);
    }
    return flags;
}

TEST_F(StepsTest, OnlyTheUserKernelMarksItsPartition)
{
    struct Case
    {
        const char *what;
        QList<quint32> codes;
        std::vector<bool> flags;
    };
    const std::vector<bool> none(PartitionCount, false);
    std::vector<bool> kernel = none;
    kernel[KernelPartition] = true;
    // Codes 12, 13 and 25 are in the first list and again in the lists that mark nothing, so the
    // kernel mark of the first case has to come from one of its other codes. The first list also
    // shows that the remaining system files add no mark of their own.
    const Case cases[] = {
        {"every system file", {6, 7, 8, 9, 10, 11, 12, 13, 14, 25}, kernel},
        {"boot loaders and update files", {12, 13, 2, 5}, none},
        {"nothing but unknown chunks", {25, 40}, none},
    };
    for (const Case &c : cases) {
        // The tables are shared by all packages. Without clearing them the kernel mark of the
        // first case would still be set in the second, which expects none.
        ClearPartitionTables();
        Pkg pkg(1, nullptr);
        open(pkg, systemFiles(c.codes));
        // A second walk changes nothing.
        EXPECT_TRUE(pkg.determineWriteRequests(Paths::get().kernelMountPoint)) << c.what;
        EXPECT_TRUE(pkg.determineWriteRequests(Paths::get().kernelMountPoint)) << c.what;
        EXPECT_EQ(askEveryPartition(pkg), c.flags) << c.what;
        // The log is read once, after both walks and all the questions, so the expected text holds
        // two title and OK pairs before the two lines for each partition.
        const QStringList expected = QStringList{requestTitle, ok, requestTitle, ok} + flagLines(c.flags);
        EXPECT_EQ(joinLines(newLines()), joinLines(expected)) << c.what;
        EXPECT_EQ(TakeErrorText(), QString()) << c.what;
        closeAndForget(pkg);
    }
}

TEST_F(StepsTest, KernelDirectoryOutsideEveryPartitionFailsTheWriteRequests)
{
    Pkg pkg(1, nullptr);
    open(pkg, systemFiles({12, 14}));
    // No partition is mounted at this directory, so the kernel chunk cannot be matched to one. The
    // walk then has to log the reason and end with FAILED in place of OK.
    EXPECT_FALSE(pkg.determineWriteRequests(root.path() + QStringLiteral("/elsewhere")));
    EXPECT_EQ(joinLines(newLines()),
              joinLines({requestTitle, QStringLiteral("\t\tunknown destination partition for kernel sysfile."),
                         failed}));
    EXPECT_EQ(TakeErrorText(),
              QStringLiteral("Error [421]: error occured setting required partitions table for user-kernel\n"));
    // The failed walk must leave no mark behind, not even for the kernel partition.
    EXPECT_EQ(askEveryPartition(pkg), std::vector<bool>(PartitionCount, false));
}

TEST_F(StepsTest, WriteRequestOfAnIdOutsideThePartitions)
{
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    // With every real entry true, a bad id that was wrongly mapped to an existing partition would
    // turn a false flag into true and be noticed below.
    writeRequested.fill(true);
    Pkg pkg(1, nullptr);
    // Valid ids run from 0 to 8, so 9 is the first one past the end, 10 lies further out and -1 is
    // below the range.
    for (int id : {9, -1, 10}) {
        // Both starting values are needed to show that the flag is left alone: with false alone, a
        // call that wrongly set it to false would still pass.
        for (bool before : {true, false}) {
            bool flag = before;
            EXPECT_FALSE(pkg.hasWriteRequest(id, flag)) << id;
            EXPECT_EQ(flag, before) << id;
            EXPECT_EQ(TakeErrorText(),
                      QStringLiteral("Error [412]: Error launching process for evaluating if '' partition is required.\n"))
                << id;
        }
    }
    // The refusal is reported through the error text only; neither the question nor an OK or
    // FAILED line may reach the log.
    EXPECT_EQ(newLines(), QStringList());
}

// A user kernel and files side by side, each kind handed the size of its own
// chunk: the kernel's partition and the file's are marked, the file's bytes
// are added to its partition; a file whose condition is false counts
// nowhere.
TEST_F(StepsTest, WriteRequestsAndSpaceOfAKernelAndFiles)
{
    const QString source = root.path() + QStringLiteral("/source");
    {
        // The enclosing block closes the file, which writes out its 3000 bytes before a payload is
        // made from it.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(QByteArray(3000, 'c')), 3000);
    }
    const auto file = [&](const QString &destination, qint16 condition) {
        FilePayloadFields fields;
        fields.source = source;
        fields.destination = destination;
        fields.attributes.conditionId = condition;
        ChunkPayload payload;
        QString error;
        // This has to be an EXPECT, since an ASSERT returns without a value and cannot be used in
        // a lambda that returns the payload.
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        return payload;
    };
    // The result is stored outside the package object, so it can be set before pkg exists. It has
    // to be there before the two walks below ask about the file that depends on condition 77.
    Chunk::setConditionResult(77, false);
    PackageWriter writer;
    writer.addHeader();
    writer.addChunk(Chunk::USER_KERNEL, sysFilePayload("kernel"));
    writer.addChunk(Chunk::FILE, file(QStringLiteral("/rootfs/etc/config"), -1));
    writer.addChunk(Chunk::BOOT_MLO, sysFilePayload("MLO"));
    writer.addChunk(Chunk::FILE, file(QStringLiteral("/vorna_usr/sounds/skipped"), 77));
    Pkg pkg(1, nullptr);
    open(pkg, writer);

    ASSERT_TRUE(pkg.determineWriteRequests(Paths::get().kernelMountPoint)) << joinLines(newLines());
    ASSERT_TRUE(pkg.computeRequiredSpace(dir)) << joinLines(newLines());
    std::vector<bool> flags(PartitionCount, false);
    flags[KernelPartition] = true;
    flags[RootfsPartition] = true;
    EXPECT_EQ(askEveryPartition(pkg), flags);
    std::array<qint64, PartitionCount> required = {};
    // The 3000 bytes come from the one file under /rootfs. The kernel partition is marked but
    // still needs 0 bytes, because system files add nothing to the counters, and the skipped file
    // leaves its partition at 0 and unmarked.
    required[RootfsPartition] = 3000;
    EXPECT_EQ(requiredBytes, required);
    EXPECT_EQ(TakeErrorText(), QString());
}

// The steps a user package runs before it installs, on a package of system
// files only: nothing to mark but the kernel, nothing to add, nothing to
// measure.
TEST_F(StepsTest, SpaceStepsOnAPackageOfSystemFiles)
{
    Pkg pkg(1, nullptr);
    open(pkg, systemFiles({6, 12, 14}));
    StubDf df;
    EXPECT_TRUE(pkg.determineWriteRequests(Paths::get().kernelMountPoint));
    EXPECT_TRUE(pkg.computeRequiredSpace(dir));
    EXPECT_TRUE(pkg.checkPartitionSpace());
    QStringList expected = {requestTitle, ok, spaceTitle, ok, checkTitle};
    for (int id = 0; id < PartitionCount; ++id)
        expected << QStringLiteral("    '%1' required: 0 bytes.").arg(PartitionName(id));
    expected << ok;
    EXPECT_EQ(joinLines(newLines()), joinLines(expected));
    EXPECT_EQ(TakeErrorText(), QString());
    // A partition that needs 0 bytes is not measured, so df must not have been called at all.
    EXPECT_EQ(df.calls(), QStringList());
}

// ---- the space check

QString requiredLine(int id, qint64 bytes)
{
    return QStringLiteral("    '%1' required: %2 bytes.").arg(PartitionName(id)).arg(bytes);
}

// The factor is passed as text, so the expected line holds exactly 1.1 or 1.05 and does not depend
// on how a floating-point number is printed.
QString sizeLine(qint64 required, const char *factor, qint64 available)
{
    return QStringLiteral("        FileSize : %1 request Size (fileSize * %2 , available: %3")
        .arg(required)
        .arg(QLatin1String(factor))
        .arg(available);
}

QString availableLine(int id, qint64 available)
{
    return QStringLiteral("        '%1' available: %2 bytes.").arg(PartitionName(id)).arg(available);
}

// The number in brackets is the requirement with its margin added, and that is the one compared
// with the free space. The error text and the log line both carry this sentence, the log line with
// an indent in front.
QString notEnough(int id, qint64 required, qint64 requested, qint64 available)
{
    return QStringLiteral("Not enough memory on partition '%1'. Required: %2(%3), available: %4")
        .arg(PartitionName(id))
        .arg(required)
        .arg(requested)
        .arg(available);
}

// The required lines of the partitions from `from` up to `to`, all zero.
QStringList zeroLines(int from, int to)
{
    QStringList lines;
    // The upper id is included, unlike in the loops that stop before PartitionCount: zeroLines(0,
    // 8) covers all nine partitions.
    for (int id = from; id <= to; ++id)
        lines << requiredLine(id, 0);
    return lines;
}

// Partitions are checked in id order. Each one logs its requirement; one above zero is then
// measured with df and gets a size line, followed by an available line if it fits. The first that
// does not fit or cannot be measured ends the check, with no lines for later partitions and no
// FAILED line.
TEST_F(StepsTest, SpaceCheckSequences)
{
    struct Case
    {
        const char *what;
        std::vector<std::pair<int, qint64>> required;
        // KiB that df reports free for a partition's mount point.
        std::vector<std::pair<int, qint64>> freeKib;
        bool result;
        QStringList lines; // after the title
        QString errors;
        // The partitions df has to be asked about, in order. Those after a failure are left out
        // even if they need space.
        QList<int> measured;
    };
    // Below 500,000,000 bytes the margin is 10 %, from there on 5 %, and fractions are cut off. So
    // 499,999,999 asks for 549,999,998 (from 549,999,998.9), while 500,000,000 asks for only
    // 525,000,000. Space equal to the request is enough: 1,024,000 asks for 1,126,400, exactly the
    // 1100 KiB free, but 1,024,001 asks for 1,126,401 and fails. The largest qint64 stays as it is
    // instead of overflowing.
    const Case cases[] = {
        {"nothing required", {}, {}, true, zeroLines(0, 8) + QStringList{ok}, QString(), {}},
        // Neither a negative nor a zero counter is measured; none of these
        // partitions has a mount directory or a df answer.
        {"negative counter",
         {{UpdatePartition, -4096}},
         {},
         true,
         zeroLines(0, 1) + QStringList{requiredLine(UpdatePartition, -4096)} + zeroLines(3, 8) + QStringList{ok},
         QString(),
         {}},
        {"400,000,000 with 10 %, later partitions not examined",
         {{RootfsPartition, 400000000}, {BkpPcmPartition, 1}},
         {{RootfsPartition, 1}, {BkpPcmPartition, 1}},
         false,
         zeroLines(0, 3)
             + QStringList{requiredLine(RootfsPartition, 400000000), sizeLine(400000000, "1.1", 1024),
                           QStringLiteral("        ") + notEnough(RootfsPartition, 400000000, 440000000, 1024)},
         QStringLiteral("Error [416]: ") + notEnough(RootfsPartition, 400000000, 440000000, 1024) + QLatin1Char('\n'),
         {RootfsPartition}},
        {"499,999,999 truncated",
         {{VornaSysPartition, 499999999}},
         {{VornaSysPartition, 2}},
         false,
         zeroLines(0, 4)
             + QStringList{requiredLine(VornaSysPartition, 499999999), sizeLine(499999999, "1.1", 2048),
                           QStringLiteral("        ") + notEnough(VornaSysPartition, 499999999, 549999998, 2048)},
         QStringLiteral("Error [416]: ") + notEnough(VornaSysPartition, 499999999, 549999998, 2048)
             + QLatin1Char('\n'),
         {VornaSysPartition}},
        {"500,000,000 with 5 %",
         {{ZelPcmPartition, 500000000}},
         {{ZelPcmPartition, 3}},
         false,
         zeroLines(0, 6)
             + QStringList{requiredLine(ZelPcmPartition, 500000000), sizeLine(500000000, "1.05", 3072),
                           QStringLiteral("        ") + notEnough(ZelPcmPartition, 500000000, 525000000, 3072)},
         QStringLiteral("Error [416]: ") + notEnough(ZelPcmPartition, 500000000, 525000000, 3072) + QLatin1Char('\n'),
         {ZelPcmPartition}},
        // 1,024,000 bytes need 1,126,400 = 1100 KiB.
        {"free space equal to the request",
         {{ServicePartition, 1000}, {VornaUsrPartition, 1024000}},
         {{ServicePartition, 2}, {VornaUsrPartition, 1100}},
         true,
         zeroLines(0, 0)
             + QStringList{requiredLine(ServicePartition, 1000), sizeLine(1000, "1.1", 2048),
                           availableLine(ServicePartition, 2048)}
             + zeroLines(2, 5)
             + QStringList{requiredLine(VornaUsrPartition, 1024000), sizeLine(1024000, "1.1", 1126400),
                           availableLine(VornaUsrPartition, 1126400)}
             + zeroLines(7, 8) + QStringList{ok},
         QString(),
         {ServicePartition, VornaUsrPartition}},
        {"one byte more than is free",
         {{VornaUsrPartition, 1024001}},
         {{VornaUsrPartition, 1100}},
         false,
         zeroLines(0, 5)
             + QStringList{requiredLine(VornaUsrPartition, 1024001), sizeLine(1024001, "1.1", 1126400),
                           QStringLiteral("        ") + notEnough(VornaUsrPartition, 1024001, 1126401, 1126400)},
         QStringLiteral("Error [416]: ") + notEnough(VornaUsrPartition, 1024001, 1126401, 1126400)
             + QLatin1Char('\n'),
         {VornaUsrPartition}},
        // The margin cannot take the request past the largest count (and
        // round it into a negative one that any partition would hold).
        {"requirement beyond any partition",
         {{BkpPcmPartition, std::numeric_limits<qint64>::max()}},
         {{BkpPcmPartition, 1}},
         false,
         zeroLines(0, 7)
             + QStringList{requiredLine(BkpPcmPartition, std::numeric_limits<qint64>::max()),
                           sizeLine(std::numeric_limits<qint64>::max(), "1.05", 1024),
                           QStringLiteral("        ")
                               + notEnough(BkpPcmPartition, std::numeric_limits<qint64>::max(),
                                           std::numeric_limits<qint64>::max(), 1024)},
         QStringLiteral("Error [416]: ")
             + notEnough(BkpPcmPartition, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), 1024)
             + QLatin1Char('\n'),
         {BkpPcmPartition}},
        // df's own complaint is logged by the free-space query; the step
        // adds no line.
        {"free space not measurable",
         {{BootPartition, 10}, {ServicePartition, 10}},
         {},
         false,
         QStringList{requiredLine(BootPartition, 10), QStringLiteral("            process stderr:"),
                     QStringLiteral("                df: %1: No such file or directory")
                         .arg(PartitionMountPoint(BootPartition))},
         QStringLiteral("Error [412]: error launching process for calculating available size on '/boot'.\n"),
         {BootPartition}},
    };
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    for (const Case &c : cases) {
        // Counters set by an earlier case would otherwise add partitions to be measured in this
        // one.
        ClearPartitionTables();
        StubDf df;
        for (const auto &[id, bytes] : c.required)
            requiredBytes[id] = bytes;
        // The stub takes KiB while the log shows bytes, so a 2 here appears as 2048 in the
        // expected lines. A partition left out of the list has no answer, which makes its
        // measurement fail.
        for (const auto &[id, kib] : c.freeKib)
            df.setFree(PartitionMountPoint(id), kib);
        // No package is opened: the check works on the requiredBytes table alone, so the counters
        // can be written straight into it.
        Pkg pkg(1, nullptr);
        EXPECT_EQ(pkg.checkPartitionSpace(), c.result) << c.what;
        EXPECT_EQ(joinLines(newLines()), joinLines(QStringList{checkTitle} + c.lines)) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errors) << c.what;
        QStringList measured;
        for (int id : c.measured)
            measured << PartitionMountPoint(id);
        // Comparing the whole call list also catches a partition that is measured twice, in the
        // wrong order or without need.
        EXPECT_EQ(df.calls(), measured) << c.what;
    }
}

} // namespace
