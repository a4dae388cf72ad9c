// ctest-labels: run
// The installation log of real runs: one numbered log per run that opens
// its package, and log names from on-chip RAM kept inside the log directory.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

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

// A small file system of its own at a directory, gone with the object.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString &dir, int kib)
        : where(QFile::encodeName(dir))
    {
        const QByteArray options = "size=" + QByteArray::number(kib) + "k";
        mounted = ::mount("tmpfs", where.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            ::umount2(where.constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return mounted; }

private:
    QByteArray where;
    bool mounted = false;
};

// The update partition fills up during the run: the lines that no longer
// fit are lost, and the run says so on standard error instead of leaving a
// cut log that looks whole. Its verdict on the package stays success, and
// the log keeps only whole lines.
TEST(LogRun, FullUpdatePartitionIsSaidAndTheLogKeepsWholeLines)
{
    SimulatedDevice device(EveryKindPackage::deviceOptions());
    EveryKindPackage package(device.root());
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    ASSERT_FALSE(pkg.isEmpty()) << error.toStdString();

    // One page for the log; the run's log is longer.
    const int page = int(::sysconf(_SC_PAGESIZE));
    SmallFileSystem update(device.path(QStringLiteral("/emmc/update")), 16 * page / 1024);
    if (!update.isMounted())
        GTEST_SKIP() << "cannot mount a small file system here (needs root): " << std::strerror(errno);
    ASSERT_TRUE(QDir().mkpath(device.logDir()));
    ASSERT_TRUE(writeFile(device.path(QStringLiteral("/emmc/update/filler")), QByteArray(15 * page, 'f')));

    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    const RunResult result = runInstaller(device, options);
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    EXPECT_EQ(result.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << result.err.toStdString();

    const QString errorLog = device.logDir() + QStringLiteral("/001_error.log");
    const QString successLog = device.logDir() + QStringLiteral("/001_success.log");
    EXPECT_TRUE(result.err.contains(QStringLiteral("Cannot write the log <") + errorLog
                                    + QStringLiteral(">: No space left on device; its lines are lost from here on")))
        << result.err.toStdString();
    const QRegularExpression incomplete(QStringLiteral("The log <") + QRegularExpression::escape(successLog)
                                        + QStringLiteral("> is incomplete: [1-9][0-9]* lines could not be written"));
    EXPECT_TRUE(incomplete.match(result.err).hasMatch()) << result.err.toStdString();

    const QByteArray log = readAll(successLog);
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.endsWith("\r\n"));
    const QRegularExpression stamped(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - "));
    for (const QByteArray &line : log.split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(stamped.match(QString::fromUtf8(line)).hasMatch()) << line.constData();
        }
    }
}

} // namespace
