// The installer killed with SIGKILL at points spread over a real install of
// a package with every kind (a power cut): a second run of the same package
// on the same instrument then succeeds and leaves the tree a clean install
// leaves, entry by entry.
#include "support/EveryKindPackage.h"
#include "support/FaultRun.h"
#include "support/TreeListing.h"

#include <gtest/gtest.h>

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

// Two halves of the kill points (every other one), so that each stays well
// inside the time limit of slower builds.
class FaultsKill : public ::testing::TestWithParam<int>
{
};

TEST_P(FaultsKill, KilledAnywhereTheSecondRunInstallsTheCleanTree)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the package's entries get owners: run as root or under fakeroot";

    SimulatedDevice clean(EveryKindPackage::deviceOptions());
    const FaultOutcome reference = runFault(clean, writePackage(clean));
    ASSERT_TRUE(reference.succeeded()) << reference.describe();
    const QStringList cleanTree = deviceTree(clean);
    for (const QString &path : EveryKindPackage::installedPaths())
        ASSERT_TRUE(QFileInfo(clean.path(QStringLiteral("/emmc") + path)).exists()
                    || QFileInfo(clean.path(QStringLiteral("/emmc") + path)).isSymLink())
            << path.toStdString() << "\n" << reference.describe();
    // Up to the kernel commit, the end of the work: the few milliseconds
    // after it, until the log takes its success name, are too short to aim
    // a kill at.
    const int lastLine = reference.log.indexOf(QStringLiteral("Committing user kernel..."));
    ASSERT_GT(lastLine, 40) << reference.describe();

    // Kill points by the number of lines the run's log holds, spread evenly
    // over the whole of a run: opening, counting, scripts, space check,
    // every kind's step, post.sh, the end.
    constexpr int killPoints = 20;
    for (int point = 1 + GetParam(); point <= killPoints; point += 2) {
        const int killAtLine = point * lastLine / (killPoints + 1);
        const std::string where = "killed at log line " + std::to_string(killAtLine);
        // The log is polled every few milliseconds; on a busy machine the
        // run can pass a point near its end before the kill lands. Such a
        // run is done again on a fresh instrument.
        std::unique_ptr<SimulatedDevice> device;
        QString pkg;
        FaultOutcome killed;
        for (int attempt = 0; attempt < 4 && !killed.result.killed; ++attempt) {
            device = std::make_unique<SimulatedDevice>(EveryKindPackage::deviceOptions());
            pkg = writePackage(*device);
            RunOptions killing;
            const SimulatedDevice &target = *device;
            killing.killWhen = [&](qint64, const QStringList &lines) {
                // "Log file is: NNN_error.log" names the file being written.
                for (const QString &line : lines) {
                    if (line.startsWith(QLatin1String("Log file is: ")))
                        return target.logMessages(line.mid(13)).size() >= killAtLine;
                }
                return false;
            };
            killed = runFault(*device, pkg, killing);
            if (!killed.result.killed)
                EXPECT_TRUE(killed.succeeded()) << where << ", not killed\n" << killed.describe();
        }
        ASSERT_TRUE(killed.result.killed) << where << ": the kill never landed\n" << killed.describe();
        EXPECT_FALSE(killed.successTag) << where;
        EXPECT_EQ(killed.outsideAfter, killed.outsideBefore) << where;

        const FaultOutcome second = runFault(*device, pkg);
        ASSERT_TRUE(second.succeeded()) << where << "\n" << second.describe();
        EXPECT_TRUE(second.successTag) << where;
        const QStringList tree = deviceTree(*device);
        EXPECT_TRUE(tree == cleanTree) << where << "\n" << difference(tree, cleanTree);
    }
}

INSTANTIATE_TEST_SUITE_P(Halves, FaultsKill, ::testing::Values(0, 1));

} // namespace
