// The simulated instrument tree that tests, the demo and benchmarks run in.
#include "support/InstallerRun.h"

#include "install/Paths.h"
#include "pkg/KeyProvider.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(device.ramWindow(), QByteArray(int(Sim::ramWindowSize), '\0'));
    EXPECT_EQ(device.readFile(QStringLiteral("/sys/devices/platform/platforminfo/board_product_id")),
              QByteArray("5\n"));

    // The key file is where the installer looks for it under the sysroot.
    Paths::initForSysroot(device.root());
    const KeyProviderDefault provider(Paths::get().cipherKeyFile);
    ASSERT_NE(provider.key(), nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(provider.key()), 8).toHex(), QByteArray("0123456789abcdef"));
}

TEST(SimInstrument, StubMountListsEveryPartitionReadWrite)
{
    SimulatedDevice device;
    QProcess mount;
    mount.start(Sim::stubBinDir(device.root()) + QStringLiteral("/mount"), {});
    ASSERT_TRUE(mount.waitForFinished(10000));
    const QStringList lines = QString::fromLocal8Bit(mount.readAllStandardOutput()).split(
        QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), Sim::partitionNames().size());
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines.at(i).endsWith(QStringLiteral(" on ") + device.path(QStringLiteral("/emmc/"))
                                         + Sim::partitionNames().at(i) + QStringLiteral(" type ext3 (rw,relatime)")))
            << lines.at(i).toStdString();
    }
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
    EXPECT_EQ(ram.mid(20, 4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_EQ(ram.mid(24, 33), QByteArray("/media/sd/upd.pkg\0" "017_error.log\0" "\0", 33));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/dev/jvd_panel")));
}

} // namespace
