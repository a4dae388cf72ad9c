// ctest-labels: run
// Runs of the real installer that install system files and check space: what
// the simulated instrument holds afterwards, and the lines that say so.
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/StubDf.h"
#include "tests/support/SysFileChunk.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The tests expect one of these two texts as the very last line the installer prints, and compare
// it whole to tell how the run ended.
const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// Joins the lines into one string, so that two logs can be compared in a single expectation and a
// failing one is printed as readable text.
std::string text(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

struct SystemFile
{
    // Chunk type under which the file travels in the package; contentOf() also derives the file's
    // bytes from it.
    quint32 code;
    const char *devicePath;
    // Name the installer's log uses for the file. The maintenance test also puts it into the old
    // file's content.
    const char *displayName;
};

// The order counts: the chunks are added to the package in this order and the log is expected to
// name the files in the same one, with the user kernel last.
const SystemFile systemFiles[] = {
    {12, "/emmc/boot/MLO", "MLO"},
    {13, "/emmc/boot/u-boot.bin", "u-boot"},
    {6, "/emmc/service/uImage", "service kernel"},
    {7, "/emmc/service/ramdisk.gz", "service rootfs"},
    {8, "/emmc/service/ozm-service", "service app"},
    {9, "/emmc/service/ozm-service.xml", "service app config"},
    {10, "/emmc/service/ozm-pkg-launcher", "update launcher app"},
    {11, "/emmc/service/ozm-pkg-launcher.xml", "update launcher app config"},
    {14, "/emmc/kernel/uImage", "user kernel"},
};

// Every code in the table gives its own length and first byte, so a file installed under another
// one's name cannot compare equal. Code 6 gives 24594 % 20000 + 17 = 4611 bytes starting with 6;
// code 14 gives 57386 % 20000 + 17 = 17403 bytes starting with 14.
QByteArray contentOf(quint32 code)
{
    QByteArray data(int(code) * 4099 % 20000 + 17, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 13 + int(code)) & 0xff);
    return data;
}

// Returns void because ASSERT_TRUE needs that. A payload that cannot be built ends this helper
// only: the calling test is marked failed but runs on. The script exits with 0 unless `body` exits
// by itself.
void addScript(PackageWriter &writer, const QString &name, const QByteArray &body)
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.script = "#!/bin/sh\n" + body + "\nexit 0\n";
    ChunkPayload payload;
    ASSERT_TRUE(fields.payload(payload));
    writer.addChunk(ScriptPayloadFields::chunkType, payload);
}

// Puts the package on the simulated memory card and runs the installer on it with -p. The space
// test passes the stub df's directory as `pathPrefix`; the other run leaves it empty.
RunResult install(const SimulatedDevice &device, const PackageWriter &writer, const QStringList &pathPrefix = {})
{
    const QString pkg = putOnMemoryCard(device, writer);
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    options.pathPrefix = pathPrefix;
    return runInstaller(device, options);
}

// A maintenance package with every system file replaces the old ones byte
// for byte; post.sh, the last step before the commit, still sees the new
// user kernel under its temporary name only.
TEST(SysFileRun, MaintenancePackageReplacesEverySystemFile)
{
    SimulatedDevice device;
    // Old content under every name, so that a file the installer skipped would show up in the
    // comparison below.
    for (const SystemFile &file : systemFiles)
        ASSERT_TRUE(writeFile(device.path(QLatin1String(file.devicePath)), "old " + QByteArray(file.displayName)));

    HeaderFields header;
    header.packageType = 3;
    PackageWriter writer;
    writer.addHeader(header);
    for (const SystemFile &file : systemFiles)
        writer.addChunk(file.code, sysFilePayload(contentOf(file.code)));
    // The script lists the kernel directory into a file at the root of the simulated device, which
    // keeps the state before the commit for the check after the run.
    addScript(writer, QStringLiteral("post.sh"), "ls \"$OZM_SYSROOT/emmc/kernel\" > \"$OZM_SYSROOT/kernel-at-post.txt\"");
    const RunResult r = install(device, writer);
    // Has to hold before last() is called, which must not be used on an empty list.
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), successText);

    for (const SystemFile &file : systemFiles) {
        EXPECT_EQ(device.readFile(QLatin1String(file.devicePath)), contentOf(file.code)) << file.devicePath;
        EXPECT_FALSE(QFile::exists(device.path(QLatin1String(file.devicePath)) + QStringLiteral(".tmp")))
            << file.devicePath;
    }
    // With the old kernel still present the listing would also hold a line "uImage".
    EXPECT_EQ(device.readFile(QStringLiteral("/kernel-at-post.txt")), QByteArray("uImage.tmp\n"));

    // Three lines for each file in table order, then the script, and only after it the commit of
    // the user kernel.
    QStringList expected;
    for (const SystemFile &file : systemFiles) {
        const QString name = QLatin1String(file.displayName);
        expected << QStringLiteral("Extracting %1...").arg(name)
                 << QStringLiteral("    extracting '%1'").arg(device.path(QLatin1String(file.devicePath)))
                 << QStringLiteral("        %1 chunk extracted.").arg(name);
    }
    expected << QStringLiteral("Executing script 'post.sh'...") << QStringLiteral("Committing user kernel...")
             << QStringLiteral("    renaming '%1'").arg(device.path(QStringLiteral("/emmc/kernel/uImage")))
             << QStringLiteral("        user kernel chunk file committed.")
             << QStringLiteral("Update completed sucessfully.");
    const QStringList log = device.logMessages(QStringLiteral("001_success.log"));
    EXPECT_TRUE(containsInOrder(log, expected)) << text(log);
}

// A user package whose file does not fit its partition stops at the space
// check with code 11: the exact refusal in the log, the old kernel in place.
TEST(SysFileRun, PackageThatDoesNotFitIsRefusedBeforeTheKernel)
{
    SimulatedDevice device;
    ASSERT_TRUE(writeFile(device.path(QStringLiteral("/emmc/kernel/uImage")), "old kernel"));
    const QString source = device.path(QStringLiteral("/media/big.bin"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    ASSERT_TRUE(writeFile(source, QByteArray(20000, 'b')));

    PackageWriter writer;
    writer.addHeader(); // a user package
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        addScript(writer, QLatin1String(name), "true");
    // The kernel comes before the file that does not fit. Installing chunk by chunk without
    // checking the space first would already have replaced the old kernel.
    writer.addChunk(14, sysFilePayload("new kernel"));
    FilePayloadFields file;
    file.source = source;
    file.destination = QStringLiteral("/rootfs/opt/big.bin");
    ChunkPayload filePayload;
    ASSERT_TRUE(file.payload(filePayload));
    writer.addChunk(17, filePayload);

    // 20,000 bytes need 22,000 with the margin; 21 KiB are free.
    StubDf df;
    // 21 KiB are 21504 bytes: enough for the 20000 of the file itself, so only the added tenth
    // (22000) causes the refusal.
    df.setFree(device.path(QStringLiteral("/emmc/rootfs")), 21);
    const RunResult r = install(device, writer, {df.binDir()});
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), failureText);

    const QString refusal =
        QStringLiteral("        Not enough memory on partition '/rootfs'. Required: 20000(22000), available: 21504");
    const QStringList log = device.logMessages(QStringLiteral("001_error.log"));
    const int check = indexOfLine(log, QStringLiteral("Calcolating required memory for any partition..."));
    // A missing line gives a negative index, from which mid() below could not start.
    ASSERT_GE(check, 0) << text(log);
    // Compares everything from the check to the end of the log, so the refusal must also be the
    // last thing logged. The kernel chunk adds nothing to '/kernel'.
    EXPECT_EQ(text(log.mid(check)),
              text({QStringLiteral("Calcolating required memory for any partition..."),
                    QStringLiteral("    '/boot' required: 0 bytes."), QStringLiteral("    '/service' required: 0 bytes."),
                    QStringLiteral("    '/update' required: 0 bytes."), QStringLiteral("    '/kernel' required: 0 bytes."),
                    QStringLiteral("    '/rootfs' required: 20000 bytes."),
                    QStringLiteral("        FileSize : 20000 request Size (fileSize * 1.1 , available: 21504"), refusal}));
    // Free space is asked for once, for the one partition that needs bytes.
    EXPECT_EQ(df.calls(), QStringList{device.path(QStringLiteral("/emmc/rootfs"))});
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/kernel/uImage")), QByteArray("old kernel"));
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/opt/big.bin"))));
}

} // namespace
