// ctest-labels: run
// Programs that never end under a run of a package with every kind. A
// package script that takes its time is the package's own business: the
// installer waits for it without limit. A mount or df that hangs is the
// instrument's: the run fails once the runner's limit has passed. Each
// waits out a real limit.
// ctest-waits: FaultsHang.*
// ctest-waits: *FaultsHangingCommand.*
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FaultRun.h"

#include "install/ProcessRunner.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const char needsRoot[] = "the package's entries get owners: run as root or under fakeroot";

QString writePackage(EveryKindPackage &package)
{
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    EXPECT_FALSE(pkg.isEmpty()) << error.toStdString();
    return pkg;
}

bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n" + body + "\n") > 0
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(FaultsHang, AScriptThatTakesLongerThanAnyLimitIsWaitedFor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    SimulatedDevice device(EveryKindPackage::deviceOptions());
    EveryKindPackage package(device.root());
    const int seconds = ProcessFinishTimeoutMs / 1000 + 3;
    package.scriptBodies[QStringLiteral("pre.sh")] = "sleep " + QByteArray::number(seconds) + "\nexit 0";
    const QString pkg = writePackage(package);
    RunOptions options;
    options.timeoutMs = (seconds + 30) * 1000;
    const FaultOutcome outcome = runFault(device, pkg, options);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
    EXPECT_GE(outcome.result.finalLineMs, seconds * 1000);
    EXPECT_TRUE(outcome.successTag);
    EXPECT_TRUE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/opt/every/plain.txt"))));
}

struct HangCase
{
    const char *what;
    const char *program;
    // The stub hangs where this shell test holds, else runs the simulated
    // instrument's own command.
    QByteArray hangsWhen;
    int failureCode;
    QStringList logLines;
};

class FaultsHangingCommand : public ::testing::TestWithParam<int>
{
};

TEST_P(FaultsHangingCommand, EndsAfterTheLimitWithAFailure)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    const HangCase cases[] = {
        {"mount of /kernel", "mount", "[ \"$1\" = -w ] && case \"$2\" in */emmc/kernel) true;; *) false;; esac", 10,
         {QStringLiteral("Mounting partition /kernel: failed.")}},
        // The space check logs no line of its own for a failed query: the
        // log ends at the partition being measured.
        {"df", "df", "true", 11,
         {QStringLiteral("Calcolating required memory for any partition..."),
          QStringLiteral("            process stderr:")}},
    };
    const HangCase &c = cases[GetParam()];
    Sim::Options deviceOptions = EveryKindPackage::deviceOptions();
    // Not listed as mounted, so that the installer asks for it.
    if (QLatin1String(c.program) == QLatin1String("mount"))
        deviceOptions.failMount = QStringLiteral("kernel");
    SimulatedDevice device(deviceOptions);
    EveryKindPackage package(device.root());
    const QString pkg = writePackage(package);
    QTemporaryDir stubs;
    const QString real = Sim::stubBinDir(device.root()) + QLatin1Char('/') + QLatin1String(c.program);
    // df hangs on every call: no own command needed.
    const QByteArray fallback = QFileInfo::exists(real) ? "exec '" + QFile::encodeName(real) + "' \"$@\"" : "exit 1";
    // exec, so that stopping the stub stops the sleep too.
    ASSERT_TRUE(writeScript(stubs.path() + QLatin1Char('/') + QLatin1String(c.program),
                            "if " + c.hangsWhen + "; then exec sleep 600; fi\n" + fallback));
    RunOptions options;
    options.pathPrefix = {stubs.path()};
    options.timeoutMs = ProcessFinishTimeoutMs + 30000;
    const FaultOutcome outcome = runFault(device, pkg, options);
    EXPECT_TRUE(outcome.contractProblems().isEmpty()) << c.what << ": " << outcome.contractProblems().toStdString();
    EXPECT_TRUE(outcome.failureProblems(c.failureCode).isEmpty())
        << c.what << ": " << outcome.failureProblems(c.failureCode).toStdString() << "\n" << outcome.describe();
    EXPECT_GE(outcome.result.finalLineMs, ProcessFinishTimeoutMs) << c.what;
    EXPECT_TRUE(containsInOrder(outcome.log, c.logLines))
        << c.what << "\n" << outcome.describe();
    // Nothing of the content was installed.
    EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/opt/every/plain.txt")))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(MountAndDf, FaultsHangingCommand, ::testing::Values(0, 1));

} // namespace
