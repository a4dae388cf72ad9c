// The simulated instrument tree that tests, the demo and benchmarks run in.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/InstallerRun.h"

#include "install/PartitionMount.h"
#include "install/Paths.h"
#include "pkg/KeyProvider.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Checks the simulated tree from two sides: built in-process through SimulatedDevice and the Sim
// functions, and built by the ozm-sim-instrument tool run as a child process. The tests read the
// files back, run the stub mount from the tree's stub directory, and at the end run the tool's
// printed command through a shell until the installer reports a result. Paths and the PATH
// variable are process-wide, so a test that needs them points them at its own tree first.
TEST(SimInstrument, TreeHasTheDeviceFilesTheInstallerExpects)
{
    Sim::Options options;
    options.boardId = QStringLiteral("5");
    options.cipherKey = "0123456789abcdef";
    SimulatedDevice device(options);
    for (const QString &name : Sim::partitionNames())
        EXPECT_TRUE(QFileInfo(device.path(QStringLiteral("/emmc/") + name)).isDir()) << name.toStdString();
    EXPECT_TRUE(QFileInfo(device.path(QStringLiteral("/tmp"))).isDir());
    EXPECT_EQ(QFileInfo(device.path(QStringLiteral("/dev/jvd_panel"))).size(), 0);
    EXPECT_EQ(QFileInfo(device.path(QStringLiteral("/dev/mem"))).size(), Sim::memFileSize);
    // With no hand-over options set, the RAM window starts out as zeros over its whole length.
    EXPECT_EQ(device.ramWindow(), QByteArray(int(Sim::ramWindowSize), '\0'));
    EXPECT_EQ(device.readFile(QStringLiteral("/sys/devices/platform/platforminfo/board_product_id")),
              QByteArray("5\n"));

    // The key file is where the installer looks for it under the sysroot.
    Paths::initForSysroot(device.root());
    const KeyProviderDefault provider(Paths::get().cipherKeyFile);
    // Fatal on null, because the next line reads eight bytes through this pointer.
    ASSERT_NE(provider.key(), nullptr);
    // The 16 hex digits of the option become 8 key bytes, and toHex() turns them back into
    // lower-case digits for the comparison.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(provider.key()), 8).toHex(), QByteArray("0123456789abcdef"));
}

TEST(SimInstrument, StubMountListsEveryPartitionReadWrite)
{
    SimulatedDevice device;
    QProcess mount;
    mount.start(Sim::stubBinDir(device.root()) + QStringLiteral("/mount"), {});
    ASSERT_TRUE(mount.waitForFinished(10000));
    // Skipping empty parts drops the piece after the last newline, which would otherwise make the
    // count one too high.
    const QStringList lines = QString::fromLocal8Bit(mount.readAllStandardOutput()).split(
        QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Fatal on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), Sim::partitionNames().size());
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines.at(i).endsWith(QStringLiteral(" on ") + device.path(QStringLiteral("/emmc/"))
                                         + Sim::partitionNames().at(i) + QStringLiteral(" type ext3 (rw,relatime)")))
            << lines.at(i).toStdString();
    }
}

// Returns the stub's exit code, or -1 if it did not start, ran past ten seconds or crashed. A real
// exit code is never negative, so the two can't be confused. On a timeout or failed start, out is
// left untouched.
int runStub(const QString &root, const QStringList &args, QString *out = nullptr)
{
    QProcess mount;
    mount.start(Sim::stubBinDir(root) + QStringLiteral("/mount"), args);
    if (!mount.waitForFinished(10000))
        return -1;
    if (out)
        *out = QString::fromLocal8Bit(mount.readAllStandardOutput());
    return mount.exitStatus() == QProcess::NormalExit ? mount.exitCode() : -1;
}

// The tool's --fail-mount makes one partition unlisted and unmountable; the
// others stay as the plain stub has them.
TEST(SimInstrument, StubMountFailsTheOnePartitionAskedFor)
{
    QTemporaryDir dir;
    QProcess tool;
    startBuilt(tool, toolPath(QStringLiteral("ozm-sim-instrument")),
               {dir.path(), QStringLiteral("--fail-mount"), QStringLiteral("rootfs")});
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
    // The stub's output and arguments are compared as text below, so the root has to be in its
    // absolute form.
    const QString root = QDir(dir.path()).absolutePath();
    const QString emmc = root + QStringLiteral("/emmc/");

    QString listing;
    ASSERT_EQ(runStub(root, {}, &listing), 0);
    // Counts line ends, one per listed partition, so leaving out one partition gives one less than
    // the full number.
    EXPECT_EQ(listing.count(QLatin1Char('\n')), Sim::partitionNames().size() - 1);
    // The trailing space ends the name, so a longer name that starts with rootfs would not match.
    EXPECT_FALSE(listing.contains(emmc + QStringLiteral("rootfs ")));
    EXPECT_TRUE(listing.contains(emmc + QStringLiteral("kernel ")));

    // The refusal has its own code, 32, which differs from runStub's -1, so a stub that never ran
    // can't pass for a failed mount.
    EXPECT_EQ(runStub(root, {QStringLiteral("-w"), emmc + QStringLiteral("rootfs")}), 32);
    EXPECT_EQ(runStub(root, {QStringLiteral("-w"), emmc + QStringLiteral("kernel")}), 0);
    // A mount point that only begins like the failing one mounts.
    EXPECT_EQ(runStub(root, {QStringLiteral("-w"), emmc + QStringLiteral("rootfs2")}), 0);

    // What the installer's mount handle makes of it.
    Paths::initForSysroot(root);
    const QByteArray oldPath = qgetenv("PATH");
    // The stub directory goes in front, so a mount looked up by name is found there before the
    // system's own. The old value is put back at the end because later tests in this process share
    // the environment.
    qputenv("PATH", QFile::encodeName(Sim::stubBinDir(root)) + ':' + oldPath);
    PartitionMount rootfs(emmc + QStringLiteral("rootfs"));
    PartitionMount kernel(emmc + QStringLiteral("kernel"));
    EXPECT_FALSE(rootfs.Mount(true));
    EXPECT_TRUE(kernel.Mount(true));
    qputenv("PATH", oldPath);
}

TEST(SimInstrument, UnknownPartitionToFailIsRefused)
{
    QTemporaryDir dir;
    Sim::Options options;
    options.failMount = QStringLiteral("data");
    QString error;
    EXPECT_FALSE(Sim::create(dir.path(), options, &error));
    EXPECT_EQ(error, QStringLiteral("no partition named data"));
}

TEST(SimInstrument, CommandLineToolWritesAHandOverRecord)
{
    QTemporaryDir dir;
    QProcess tool;
    startBuilt(tool, toolPath(QStringLiteral("ozm-sim-instrument")),
               {dir.path(), QStringLiteral("--handover-pkg"), QStringLiteral("/media/sd/upd.pkg"),
                QStringLiteral("--handover-log"), QStringLiteral("017_error.log"), QStringLiteral("--handover-flags"),
                QStringLiteral("1"), QStringLiteral("--no-panel")});
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
    const QByteArray ram = Sim::readRamWindow(dir.path());
    EXPECT_EQ(ram.left(16), QByteArray("UPDATE_2ND_PHASE"));
    // The flags value 1 sits at offset 20 as four bytes, lowest first. The explicit length is
    // needed because the literal contains zero bytes.
    EXPECT_EQ(ram.mid(20, 4), QByteArray("\x01\x00\x00\x00", 4));
    // The 33 bytes are 17 + 1 for the package path, 13 + 1 for the log name and one more zero. The
    // literal is split before 017 because "\0017" would be read as the octal escape \001 followed
    // by 7.
    EXPECT_EQ(ram.mid(24, 33), QByteArray("/media/sd/upd.pkg\0" "017_error.log\0" "\0", 33));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/dev/jvd_panel")));
}

// The command the tool prints names the tree absolutely, whatever the user
// typed, and quotes what the shell would split.
TEST(SimInstrument, InstallerCommandNamesTheTreeAbsolutely)
{
    const QString here = QDir::currentPath();
    // The third argument puts fakeroot in front and the fourth appends the -p placeholder; the two
    // calls switch them the opposite way round.
    EXPECT_EQ(Sim::installerCommand(QStringLiteral("dev1"), QStringLiteral("/opt/bin/ozm-pkg-install"), false, true),
              QStringLiteral("OZM_SYSROOT=") + here + QStringLiteral("/dev1 PATH=") + here
                  + QStringLiteral("/dev1/sim-bin:\"$PATH\" /opt/bin/ozm-pkg-install -p PACKAGE.pkg"));
    // The trailing slash is dropped, and the apostrophe is written by closing the quotes, adding
    // \' and opening them again. $PATH stays outside the single quotes so the shell still expands
    // it.
    EXPECT_EQ(Sim::installerCommand(QStringLiteral("/tmp/it's here/"), QStringLiteral("ozm-pkg-install"), true, false),
              QStringLiteral("OZM_SYSROOT='/tmp/it'\\''s here' PATH='/tmp/it'\\''s here/sim-bin':\"$PATH\" "
                             "fakeroot -- ozm-pkg-install"));
}

// A new user's steps: make the tree from a relative name, then run what the
// tool printed, from another directory, with his own package.
TEST(SimInstrument, PrintedCommandInstallsAPackageFromAnotherDirectory)
{
#ifdef OZM_EMULATOR
    GTEST_SKIP() << "the printed command runs the installer without the emulator";
#endif
    SimulatedDevice device;
    // Splits the root into parent directory and last name, so the tool can be started in the
    // parent and given only the relative name.
    const QFileInfo tree(device.root());
    QProcess tool;
    tool.setWorkingDirectory(tree.absolutePath());
    startBuilt(tool, toolPath(QStringLiteral("ozm-sim-instrument")),
               {tree.fileName(), QStringLiteral("--cipher-key"),
                QString::fromLatin1(EveryKindPackage::deviceOptions().cipherKey)});
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
    const QStringList printed = QString::fromLocal8Bit(tool.readAllStandardOutput()).split(QLatin1Char('\n'));
    ASSERT_GE(printed.size(), 2);
    EXPECT_EQ(printed.at(0), QStringLiteral("Simulated instrument made in ") + device.root()
                                 + QStringLiteral(". Run the installer against it with:"));
    QString command = printed.at(1).trimmed();
    ASSERT_TRUE(command.startsWith(QStringLiteral("OZM_SYSROOT=") + device.root() + QLatin1Char(' ')))
        << command.toStdString();
    ASSERT_TRUE(command.endsWith(QStringLiteral(" -p PACKAGE.pkg"))) << command.toStdString();

    EveryKindPackage package(device.root());
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    ASSERT_FALSE(pkg.isEmpty()) << error.toStdString();
    command.replace(QStringLiteral("PACKAGE.pkg"), pkg);

    // The shell and the installer get a process group of their own, ended
    // together.
    QProcess shell;
    shell.setWorkingDirectory(QStringLiteral("/"));
    // Runs in the child before the shell is executed. setpgid(0, 0) makes the child leader of a
    // new group whose id is its own pid, which is why the negated processId() below reaches the
    // installer too.
    shell.setChildProcessModifier([] { setpgid(0, 0); });
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    ASSERT_TRUE(shell.waitForStarted(10000));
    const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
    const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
    QString out;
    QElapsedTimer clock;
    clock.start();
    // Waits for a result text rather than for the shell to exit, with 60 seconds as the limit.
    // Output is gathered in out, so a text split over two reads is still found.
    while (!out.contains(successText) && !out.contains(failureText) && clock.elapsed() < 60000
           && shell.state() != QProcess::NotRunning) {
        shell.waitForReadyRead(100);
        out += QString::fromLocal8Bit(shell.readAllStandardOutput());
    }
    // processId() is 0 once the shell has ended, and signalling group 0 would hit the test's own
    // group, hence the check before SIGTERM.
    const pid_t group = pid_t(shell.processId());
    if (group > 0)
        ::kill(-group, SIGTERM);
    if (!shell.waitForFinished(5000)) {
        ::kill(-group, SIGKILL);
        shell.waitForFinished(5000);
    }
    EXPECT_TRUE(out.contains(successText)) << out.toStdString() << shell.readAllStandardError().constData();
    EXPECT_EQ(device.logFiles(), QStringList{QStringLiteral("001_success.log")});
    // isFile() follows links, so a link whose target can't be resolved on the host is accepted
    // through isSymLink() instead.
    for (const QString &path : EveryKindPackage::installedPaths())
        EXPECT_TRUE(QFileInfo(device.path(QStringLiteral("/emmc") + path)).isFile()
                    || QFileInfo(device.path(QStringLiteral("/emmc") + path)).isSymLink())
            << path.toStdString();
}

} // namespace
