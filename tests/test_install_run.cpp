// ctest-labels: run
// These wait out the installer's real ten-second package wait.
// ctest-slow: InstallRun.MissingPackageFailsAfterTenSecondsWithTheStartLinesInOrder
// ctest-slow: InstallRun.SigtermEndsTheIdleInstallerWithStatusZero
// ctest-waits: InstallRun.MissingPackageFailsAfterTenSecondsWithTheStartLinesInOrder
// ctest-waits: InstallRun.SigtermEndsTheIdleInstallerWithStatusZero

#include "tests/support/InstallerRun.h"

#include "install/InstallProgressNotifier.h"
#include "install/InstallThread.h"
#include "install/Paths.h"
#include "install/ProgressCoalescer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaMethod>

#include <gtest/gtest.h>

namespace {

const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

TEST(InstallRun, MissingPackageFailsAfterTenSecondsWithTheStartLinesInOrder)
{
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/media/missing.pkg"));
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    options.timeoutMs = 40000;
    const RunResult r = runInstaller(device, options);
    ASSERT_FALSE(r.timedOut) << r.out.toStdString();
    const QStringList expected = {
        QStringLiteral("starting the installer!"),
        QStringLiteral("First SD install:"),
        QStringLiteral("Installing ") + pkg,
        QStringLiteral("Log file is: 001_error.log"),
        QStringLiteral("Install flags = 0"),
        QStringLiteral("UPDATING THE OPERATING SYSTEM"),
        QStringLiteral("Please do not turn the instrument off"),
        failureText,
    };
    // Lines of the configuration reader may stand between; the order holds.
    EXPECT_TRUE(containsInOrder(r.lines, expected)) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), failureText);
    // The four start lines come straight after the start line.
    EXPECT_EQ(r.lines.mid(0, 5), expected.mid(0, 5));
    // About 10 s of waiting for the package, plus the 250 ms start delay.
    EXPECT_GE(r.finalLineMs, 9500);
    EXPECT_LE(r.finalLineMs, 20000);
    // Standard output keeps its lines; standard error names the file that
    // never came.
    EXPECT_TRUE(r.err.contains(QStringLiteral("Package file not found after waiting 10 s: '") + pkg
                               + QStringLiteral("'")))
        << r.err.toStdString();
    EXPECT_TRUE(r.exitedNormally);
    EXPECT_EQ(r.exitCode, 0);
}

TEST(InstallRun, PackageAppearingAfterThreeSecondsIsFoundAtTheNextCheck)
{
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/late.pkg"));
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    options.timeoutMs = 40000;
    bool created = false;
    options.onTick = [&](qint64 ms) {
        if (!created && ms >= 3000) {
            QFile f(pkg);
            created = f.open(QIODevice::WriteOnly);
        }
    };
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(created);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    // The wait ends soon after the file appears, well before the 10 s limit
    // (the empty file itself is not a package and the run fails).
    EXPECT_GE(r.finalLineMs, 3000);
    EXPECT_LT(r.finalLineMs, 8000);
}

TEST(InstallRun, SigtermEndsTheIdleInstallerWithStatusZero)
{
    SimulatedDevice device;
    RunOptions options;
    options.args = {QStringLiteral("-p"), device.path(QStringLiteral("/none.pkg"))};
    options.finalLines = {QStringLiteral("Please do not turn the instrument off")};
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine);
    EXPECT_TRUE(r.exitedNormally);
    EXPECT_EQ(r.exitCode, 0);
}

TEST(InstallThread, ProgressReportsAreSummed)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    SimulatedDevice device;
    Paths::initForSysroot(device.root());
    InstallThread thread;
    QList<qint64> reported;
    QObject::connect(&thread, &InstallThread::InstallProgressed,
                     [&reported](qint64 n) { reported << n; });
    thread.OnPkgBytesProcessed(100);
    thread.OnPkgBytesProcessed(250);
    thread.OnPkgBytesProcessed(50);
    EXPECT_EQ(reported, (QList<qint64>{100, 350, 400}));
}

// The sums a coalescer lets through for `reports` against `total`, the
// flushed one last.
QList<qint64> coalescedSums(qint64 total, const QList<qint64> &reports)
{
    ProgressCoalescer progress;
    progress.setTotal(total);
    QList<qint64> sent;
    for (qint64 n : reports) {
        if (progress.add(n))
            sent << progress.sum();
    }
    if (progress.flush())
        sent << progress.sum();
    return sent;
}

TEST(ProgressCoalescer, SendsWhenTheShownPercentChangesAndTheExactSumAtTheEnd)
{
    struct Case
    {
        const char *what;
        qint64 total;
        QList<qint64> reports;
        QList<qint64> sent;
    };
    const Case cases[] = {
        {"every report moves a whole percent", 400, {100, 250, 50}, {100, 350, 400}},
        {"reports within one percent are held back", 1000, {3, 3, 3, 3, 3}, {3, 12, 15}},
        {"no total: every report goes", 0, {100, 250, 50}, {100, 350, 400}},
        {"the end of a short run is flushed", 100000, {10, 10, 10}, {10, 30}},
        {"more than the total still ends exact", 200, {150, 100, 1}, {150, 250, 251}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(coalescedSums(c.total, c.reports), c.sent) << c.what;
}

TEST(ProgressCoalescer, AFewKibPackageShowsEveryPercentOnceAndEndsAtItsTotal)
{
    // 3,000 bytes in reports of 7 and a last one of 4.
    QList<qint64> reports(3000 / 7, 7);
    reports << 3000 % 7;
    const QList<qint64> sent = coalescedSums(3000, reports);
    QList<qint64> percents;
    for (qint64 sum : sent)
        percents << sum * 100 / 3000;
    QList<qint64> everyPercent;
    for (int p = 0; p <= 100; ++p)
        everyPercent << p;
    EXPECT_EQ(percents, everyPercent);
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.last(), 3000);
}

TEST(InstallRun, StartRemovesTheInstallerLeftOnTheUpdatePartition)
{
    SimulatedDevice device;
    const QString leftOver = device.path(QStringLiteral("/emmc/update/ozm-pkg-install"));
    QFile stale(leftOver);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    // An empty file stands in for the package: the run fails at once.
    const QString pkg = device.path(QStringLiteral("/media/empty.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    QFile pkgFile(pkg);
    ASSERT_TRUE(pkgFile.open(QIODevice::WriteOnly));
    pkgFile.close();

    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    options.timeoutMs = 30000;
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(leftOver));
    EXPECT_TRUE(QFile::exists(pkg));
}

// Names of the methods a class declares itself, in index order.
std::vector<std::string> ownMethods(const QMetaObject &meta)
{
    std::vector<std::string> names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        names.push_back(meta.method(i).name().toStdString());
    return names;
}

TEST(InstallThread, SignalsAndSlotKeepTheirDeclaredIndexes)
{
    EXPECT_EQ(ownMethods(InstallThread::staticMetaObject),
              (std::vector<std::string>{"NewActivityStarted", "Done", "BytesToProcessCalculated",
                                        "InstallProgressed", "scriptStarted", "OnPkgBytesProcessed"}));
    EXPECT_EQ(ownMethods(InstallProgressNotifier::staticMetaObject),
              std::vector<std::string>{"bytesProcessed"});
}

} // namespace
