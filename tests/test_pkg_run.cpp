// ctest-labels: run
// Runs of the real installer on packages made by the package writer.
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Last line of the output of a failed run. It is the same for the different failures tested here,
// so the reason has to be looked up in the log.
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// The seven lines a first installation logs up to the end of the open. They are compared with
// mid(0, 7), because a run can go on logging after them.
QStringList openSequence(const QString &pkg)
{
    return {
        QStringLiteral("First system install from file '") + pkg + QStringLiteral("'"),
        QStringLiteral("Verifying .pkg integrity..."),
        QStringLiteral("OK."),
        QStringLiteral("Searching for header chunk..."),
        QStringLiteral("Extracting header chunk..."),
        QStringLiteral("OK."),
        QStringLiteral("File '") + pkg + QStringLiteral("' successfully opened and verified."),
    };
}

const QByteArray userDescription("<OZM_PKG><HEADER TYPE=\"user\"/></OZM_PKG>\n");

// The XML chunk stands before the header, so the installer's search has a chunk to step over. The
// default version is one the installer accepts; 8.0 makes a package that it refuses.
PackageWriter userPackage(quint8 installerMajor = 7, quint8 installerMinor = 9)
{
    HeaderFields fields;
    fields.packageType = 2;
    fields.installerMajor = installerMajor;
    fields.installerMinor = installerMinor;
    fields.description = QStringLiteral("run test");
    PackageWriter writer;
    writer.addXml(userDescription);
    writer.addHeader(fields);
    writer.addChunk(17, QByteArray(333, 'f'));
    return writer;
}

RunResult install(const SimulatedDevice &device, const QString &pkg)
{
    // A wrong path would also end in a failed run, so the file is checked here, before a test
    // reads a meaning into the failure.
    EXPECT_TRUE(QFileInfo::exists(pkg));
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    return runInstaller(device, options);
}

TEST(PkgRun, WholePackageIsOpenedAndTheRunEndsAsNotInstalled)
{
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    PackageWriter writer = userPackage();
    ASSERT_TRUE(writer.write(pkg));
    const RunResult r = install(device, pkg);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    // value(0) gives an empty string when the run printed no count, so the test then fails in the
    // comparison and does not stop on a list index.
    EXPECT_EQ(byteCountLines(r).value(0), QStringLiteral("Byte count is %1").arg(writer.packageSize()));
    // Its file chunk cannot be counted by this build: an opened package still fails.
    EXPECT_EQ(r.lines.last(), failureText);
    const QStringList log = device.logMessages(QStringLiteral("001_error.log"));
    EXPECT_EQ(log.mid(0, 7), openSequence(pkg)) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Update completed sucessfully.")));
    EXPECT_EQ(device.logFiles(), QStringList{QStringLiteral("001_error.log")});
}

TEST(PkgRun, SplitPackageCountsAllVolumes)
{
    // Both names stand for a first volume, and the log shows the path in the form in which it was
    // given.
    for (const QString &first : {QStringLiteral("/media/split.pkg.001"), QStringLiteral("/media/split.pkg")}) {
        // A new device for each round, so the log starts at 001 again.
        SimulatedDevice device;
        const QString pkg = device.path(first);
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
        PackageWriter writer = userPackage();
        writer.setVolumeSize(64);
        ASSERT_TRUE(writer.write(pkg));
        ASSERT_GE(writer.writtenVolumes().size(), 3);
        qint64 total = 0;
        // The count covers the volumes together, though only the first is named on the command
        // line.
        for (const QString &volume : writer.writtenVolumes())
            total += QFileInfo(volume).size();
        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(byteCountLines(r).value(0), QStringLiteral("Byte count is %1").arg(total));
        EXPECT_EQ(device.logMessages(QStringLiteral("001_error.log")).mid(0, 7), openSequence(pkg));
    }
}

TEST(PkgRun, RefusedPackagesEndTheRunWithTheReasonInTheLog)
{
    struct Case
    {
        const char *what;
        QByteArray bytes;
        QStringList logTail;
    };
    // A whole package with a digest that fits, so only the version speaks against it.
    const QByteArray incompatible = userPackage(8, 0).toByteArray();
    const QByteArray good = userPackage().toByteArray();
    PackageWriter beforeHeader;
    // Built only to measure: its size is the offset at which the header chunk begins in
    // userPackage, since both start with the same XML.
    beforeHeader.addXml(userDescription);
    // Six bytes into the header's fixed fields.
    const int headerCut = int(beforeHeader.packageSize()) + 8 + 6;
    const Case cases[] = {
        {"library 8.0", incompatible,
         {QStringLiteral("OK."),
          QStringLiteral("pkg lib used to create this .pkg file (v8.0) is not compatibile with this application. "
                         "It requires installer pkg lib v7.9)")}},
        // Digests that match: the header search and the header reader
        // decide.
        {"16 bytes", withPackageDigest(good.left(16)),
         {QStringLiteral("OK."), QStringLiteral("Searching for header chunk...")}},
        {"cut header", withPackageDigest(good.left(headerCut)),
         {QStringLiteral("Extracting header chunk..."), QStringLiteral("FAILED.")}},
    };
    for (const Case &c : cases) {
        SimulatedDevice device;
        const QString pkg = device.path(QStringLiteral("/bad.pkg"));
        QFile f(pkg);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << c.what << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), failureText) << c.what;
        // Only the early total, from the file size.
        EXPECT_EQ(byteCountLines(r), QStringList{QStringLiteral("Byte count is %1").arg(c.bytes.size())}) << c.what;
        const QStringList log = device.logMessages(QStringLiteral("001_error.log"));
        EXPECT_EQ(log.mid(log.size() - c.logTail.size()), c.logTail) << c.what;
    }
}

TEST(PkgRun, HandedOverPackageLogsTheContinuedInstallation)
{
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/emmc/update/update.pkg"));
    ASSERT_TRUE(userPackage().write(pkg));
    // The record takes the place of the -p argument: the run below gets no arguments and finds the
    // package path and the log name here.
    Sim::HandOver record;
    record.pkgFileName = pkg.toLocal8Bit();
    record.logName = "005_error.log";
    QString error;
    ASSERT_TRUE(Sim::writeHandOver(device.root(), record, &error)) << error.toStdString();
    RunOptions options;
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    const QStringList log = device.logMessages(QStringLiteral("005_error.log"));
    EXPECT_EQ(log.mid(0, 4), (QStringList{QString(49, QLatin1Char('-')), QStringLiteral("Continue installation."),
                                          QStringLiteral("pkg file: ") + pkg,
                                          QStringLiteral("Verifying .pkg integrity...")}))
        << log.join(QLatin1Char('\n')).toStdString();
    // Index 8, because eight lines come first: dashes, the continue line, the path, verifying,
    // OK., searching, extracting and OK.
    EXPECT_EQ(log.value(8), QStringLiteral("File '") + pkg + QStringLiteral("' successfully opened and verified."));
}

// The end of the run follows the header's package type: user and
// maintenance packages clear the script directory, service packages and runs
// that never read a header leave it.
TEST(PkgRun, EndOfTheRunFollowsThePackageType)
{
    struct Case
    {
        quint16 type;
        bool cleared;
    };
    // 255 is none of the types 1 to 3 and ends like a service package: the directory is left
    // alone.
    for (const Case &c : {Case{1, false}, Case{2, true}, Case{3, true}, Case{255, false}}) {
        SimulatedDevice device;
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/tmp/script"))));
        // One file in the script directory tells the two outcomes apart: it is gone after clearing
        // and still there otherwise.
        const QString leftover = device.path(QStringLiteral("/tmp/script/pre.sh"));
        QFile script(leftover);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.close();
        HeaderFields fields;
        fields.packageType = c.type;
        PackageWriter writer;
        writer.addHeader(fields);
        const QString pkg = device.path(QStringLiteral("/typed.pkg"));
        ASSERT_TRUE(writer.write(pkg));
        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(QFile::exists(leftover), !c.cleared) << "type " << c.type;
        // Index 6 is the last line of the open. It shows that the header was read, so a directory
        // left alone is due to the type and not to an early failure.
        EXPECT_EQ(device.logMessages(QStringLiteral("001_error.log")).value(6),
                  QStringLiteral("File '") + pkg + QStringLiteral("' successfully opened and verified."));
    }
}

TEST(PkgRun, PackageNameThatIsNotAcceptedEndsTheRunBeforeTheLog)
{
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/update.pkg.002"));
    // A whole package is written under this name, so the name alone is the reason for the refusal.
    // Neither a byte count nor a log appears, which puts the check of the name ahead of both.
    ASSERT_TRUE(userPackage().write(pkg));
    const RunResult r = install(device, pkg);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), failureText);
    EXPECT_TRUE(byteCountLines(r).isEmpty());
    EXPECT_TRUE(device.logFiles().isEmpty());
}

} // namespace
