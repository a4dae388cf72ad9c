// ctest-labels: run root
// The installer killed with SIGKILL at points spread over a real install of
// a package with every kind (a power cut): a second run of the same package
// on the same instrument then succeeds and leaves the tree a clean install
// leaves, entry by entry.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FaultRun.h"
#include "tests/support/RealPartitions.h"
#include "tests/support/TreeListing.h"

#include "install/Partitions.h"
#include "install/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// Entries of one listing missing from the other, for failure messages.
std::string difference(const QStringList &actual, const QStringList &expected)
{
    QString text;
    for (const QString &entry : actual) {
        if (!expected.contains(entry))
            text += QStringLiteral("+ ") + entry + QLatin1Char('\n');
    }
    for (const QString &entry : expected) {
        if (!actual.contains(entry))
            text += QStringLiteral("- ") + entry + QLatin1Char('\n');
    }
    return text.toStdString();
}

// The logs differ from run to run; everything else must not. Absolute links
// point into the device's own tree, named R here.
QStringList deviceTree(const SimulatedDevice &device)
{
    QStringList tree = treeListing(device.path(QStringLiteral("/emmc")), {QStringLiteral("update/LOG")});
    for (QString &entry : tree)
        entry.replace(device.root(), QStringLiteral("R"));
    return tree;
}

QString writePackage(const SimulatedDevice &device)
{
    EveryKindPackage package(device.root());
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    EXPECT_FALSE(pkg.isEmpty()) << error.toStdString();
    return pkg;
}

// An instrument to install on and the run options it needs.
struct Instrument
{
    std::unique_ptr<SimulatedDevice> device;
    // After the device: it unmounts real partitions before the tree goes.
    RealPartitionCleanup cleanup;
    RunOptions options;
};
// Makes a fresh instrument (its tree, its partitions); false when it could
// not.
using InstrumentMaker = std::function<bool(Instrument &)>;

bool plainInstrument(Instrument &instrument)
{
    instrument.device = std::make_unique<SimulatedDevice>(EveryKindPackage::deviceOptions());
    return true;
}

// The partitions the every-kind package writes to as ext3 images, mounted
// read-write, with the system's own mount, umount and df; the others stay
// directories of the tree.
bool ext3Instrument(Instrument &instrument)
{
    instrument.device = std::make_unique<SimulatedDevice>(EveryKindPackage::deviceOptions());
    const SimulatedDevice &device = *instrument.device;
    Paths::initForSysroot(device.root());
    const QString fstab = device.path(QStringLiteral("/etc/fstab.sim"));
    for (const int id : {int(UpdatePartition), int(KernelPartition), int(RootfsPartition), int(VornaUsrPartition)}) {
        const QString image = device.path(QStringLiteral("/images/")) + PartitionName(id).mid(1) + QStringLiteral(".img");
        QString error;
        if (!addExt3Partition(instrument.cleanup, image, PartitionMountPoint(id), fstab, QStringLiteral("8M"), true,
                              &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
    }
    instrument.options.useStubCommands = false;
    instrument.options.extraEnv.insert(QStringLiteral("LIBMOUNT_FSTAB"), fstab);
    return QDir().mkpath(Paths::get().logDir);
}

// Kills runs of the every-kind package at `points` of the points spread
// evenly over a run (by the number of lines its log holds: opening,
// counting, scripts, space check, every kind's step, post.sh), and checks
// that a second run on the same instrument installs the tree of a clean
// install.
void killAndInstallAgain(const InstrumentMaker &make, int pointCount, const QList<int> &points)
{
    Instrument clean;
    ASSERT_TRUE(make(clean));
    const FaultOutcome reference = runFault(*clean.device, writePackage(*clean.device), clean.options);
    ASSERT_TRUE(reference.succeeded()) << reference.describe();
    const QStringList cleanTree = deviceTree(*clean.device);
    for (const QString &path : EveryKindPackage::installedPaths()) {
        const QFileInfo installed(clean.device->path(QStringLiteral("/emmc") + path));
        ASSERT_TRUE(installed.exists() || installed.isSymLink()) << path.toStdString() << "\n" << reference.describe();
    }
    // Up to the kernel commit, the end of the work: the few milliseconds
    // after it, until the log takes its success name, are too short to aim
    // a kill at.
    const int lastLine = reference.log.indexOf(QStringLiteral("Committing user kernel..."));
    ASSERT_GT(lastLine, 40) << reference.describe();

    for (const int point : points) {
        const int killAtLine = point * lastLine / (pointCount + 1);
        const std::string where = "killed at log line " + std::to_string(killAtLine);
        // The log is polled every few milliseconds; on a busy machine the
        // run can pass a point near its end before the kill lands. Such a
        // run is done again on a fresh instrument.
        std::unique_ptr<Instrument> instrument;
        QString pkg;
        FaultOutcome killed;
        for (int attempt = 0; attempt < 4 && !killed.result.killed; ++attempt) {
            instrument.reset();
            instrument = std::make_unique<Instrument>();
            ASSERT_TRUE(make(*instrument));
            const SimulatedDevice &target = *instrument->device;
            pkg = writePackage(target);
            RunOptions killing = instrument->options;
            killing.killWhen = [&](qint64, const QStringList &lines) {
                // "Log file is: NNN_error.log" names the file being written.
                for (const QString &line : lines) {
                    if (line.startsWith(QLatin1String("Log file is: ")))
                        return target.logMessages(line.mid(13)).size() >= killAtLine;
                }
                return false;
            };
            killed = runFault(target, pkg, killing);
            if (!killed.result.killed) {
                EXPECT_TRUE(killed.succeeded()) << where << ", not killed\n" << killed.describe();
            }
        }
        ASSERT_TRUE(killed.result.killed) << where << ": the kill never landed\n" << killed.describe();
        EXPECT_FALSE(killed.successTag) << where;
        EXPECT_EQ(killed.outsideAfter, killed.outsideBefore) << where;

        const FaultOutcome second = runFault(*instrument->device, pkg, instrument->options);
        ASSERT_TRUE(second.succeeded()) << where << "\n" << second.describe();
        EXPECT_TRUE(second.successTag) << where;
        const QStringList tree = deviceTree(*instrument->device);
        EXPECT_TRUE(tree == cleanTree) << where << "\n" << difference(tree, cleanTree);
    }
}

const char needsRoot[] = "the package's entries get owners: run as root or under fakeroot";

// Two halves of 20 kill points (every other one), so that each stays well
// inside the time limit of slower builds.
class FaultsKill : public ::testing::TestWithParam<int>
{
};

TEST_P(FaultsKill, KilledAnywhereTheSecondRunInstallsTheCleanTree)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    QList<int> points;
    for (int point = 1 + GetParam(); point <= 20; point += 2)
        points << point;
    killAndInstallAgain(plainInstrument, 20, points);
}

INSTANTIATE_TEST_SUITE_P(Halves, FaultsKill, ::testing::Values(0, 1));

// On real ext3 partitions a killed run also leaves them mounted as it had
// them: the second run must cope with that too. Fewer points: each one
// makes four images.
TEST(FaultsKillExt3, KilledOnRealPartitionsTheSecondRunInstallsTheCleanTree)
{
    const QString obstacle = loopMountObstacle();
    if (!obstacle.isEmpty())
        GTEST_SKIP() << "real partitions unavailable: " << obstacle.toStdString();
    killAndInstallAgain(ext3Instrument, 6, {1, 2, 3, 4, 5, 6});
}

} // namespace
