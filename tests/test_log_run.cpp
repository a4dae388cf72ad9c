// ctest-labels: run
// The installation log of real runs: one numbered log per run that opens
// its package, and log names from on-chip RAM kept inside the log directory.
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

QString writePackage(const SimulatedDevice &device, const QByteArray &bytes)
{
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(device.path(QStringLiteral("/media")));
    QFile f(pkg);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return pkg;
}

QByteArray goodPackage()
{
    HeaderFields fields;
    fields.packageType = 2;
    PackageWriter writer;
    writer.addHeader(fields);
    writer.addChunk(17, QByteArray(40, 'x'));
    return writer.toByteArray();
}

// Runs that open the package, accepted or refused, leave exactly one
// numbered error log; earlier logs are kept.
TEST(LogRun, EveryOpenedRunLeavesOneNumberedLog)
{
    HeaderFields old;
    old.installerMajor = 6;
    PackageWriter incompatible;
    incompatible.addHeader(old);
    const QByteArray good = goodPackage();
    const struct
    {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"accepted", good},
        {"incompatible library", incompatible.toByteArray()},
        {"no header", good.left(16)},
        {"cut header", good.left(30)},
    };
    for (const auto &c : cases) {
        SimulatedDevice device;
        QDir().mkpath(device.logDir());
        QFile earlier(device.logDir() + QStringLiteral("/004_success.log"));
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.close();
        const QString pkg = writePackage(device, c.bytes);
        ASSERT_FALSE(pkg.isEmpty());
        // Without -p the log name comes from the hand-over record; an empty
        // name lets the installer choose the next number.
        Sim::HandOver record;
        record.pkgFileName = pkg.toLocal8Bit();
        ASSERT_TRUE(Sim::writeHandOver(device.root(), record));
        const RunResult r = runInstaller(device, RunOptions());
        ASSERT_TRUE(r.sawFinalLine) << c.what << r.out.toStdString();
        EXPECT_EQ(device.logFiles(),
                  (QStringList{QStringLiteral("004_success.log"), QStringLiteral("005_error.log")}))
            << c.what;
        EXPECT_FALSE(device.readFile(QStringLiteral("/emmc/update/LOG/005_error.log")).isEmpty()) << c.what;
    }
}

TEST(LogRun, LogNameFromRamThatLeavesTheLogDirectoryFailsTheRun)
{
    SimulatedDevice device;
    const QString pkg = writePackage(device, goodPackage());
    Sim::HandOver record;
    record.pkgFileName = pkg.toLocal8Bit();
    record.logName = "../../../escaped.log";
    ASSERT_TRUE(Sim::writeHandOver(device.root(), record));
    const RunResult r = runInstaller(device, RunOptions());
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off"));
    EXPECT_TRUE(r.err.contains(QLatin1String("Invalid log file name <../../../escaped.log>"))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/escaped.log"))));
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/escaped.log"))));
    EXPECT_TRUE(device.logFiles().isEmpty());
}

} // namespace
