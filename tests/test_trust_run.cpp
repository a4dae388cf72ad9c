// ctest-labels: run
// A package the device cannot trust changes nothing on it: a damaged,
// incomplete or changed package is refused when it is opened, before any of
// its scripts runs, anything is mounted or anything is written, and the log
// says why. A signed package changed after its signature was checked
// installs nothing of the change.
#include "tests/support/FileBytes.h"
#include "tests/support/FileEntry.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/RecordingStubs.h"
#include "tests/support/SigningKeys.h"

#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Readable failure messages.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
const QString verifying = QStringLiteral("Verifying .pkg integrity...");
const QString mismatch = QStringLiteral("Digest does not match: the package is damaged or incomplete.");
const QString installedFile = QStringLiteral("/emmc/rootfs/big.bin");
const QString scriptRuns = QStringLiteral("/script-runs");
// Several blocks of the package and several volumes of the split ones.
constexpr int contentSize = 300 * 1024;
constexpr qint64 volumeSize = 64 * 1024;

QByteArray content(char seed)
{
    QByteArray bytes(contentSize, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(seed + i * 7 + i / 251);
    return bytes;
}

// A user package whose scripts note in /script-runs that they ran, with one
// file entry that installs `data` on the root file system; `preCommands`
// run first in pre.sh, `postCommands` last in post.sh.
PackageWriter trustPackage(const QString &work, const QByteArray &data, const QByteArray &preCommands = {},
                           const QByteArray &postCommands = {}, bool withSoundFile = false)
{
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "format.sh", "post.sh"}) {
        ScriptPayloadFields script;
        script.name = QString::fromLatin1(name);
        script.script = "#!/bin/sh\n" + (qstrcmp(name, "pre.sh") == 0 ? preCommands : QByteArray()) + "echo " + name
                        + " >> \"$OZM_SYSROOT" + scriptRuns.toUtf8() + "\"\n"
                        + (qstrcmp(name, "post.sh") == 0 ? postCommands : QByteArray());
        ChunkPayload payload;
        EXPECT_TRUE(script.payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/big.bin");
    ChunkPayload payload;
    QString error;
    EXPECT_TRUE(fileEntryPayload(file, data, work + QStringLiteral("/source-%1").arg(int(data.at(0))), payload, &error))
        << error.toStdString();
    writer.addChunk(17, payload);
    if (withSoundFile) {
        // A partition the installer does not mount itself.
        FilePayloadFields sound;
        sound.destination = QStringLiteral("/zel_pcm/sound.raw");
        ChunkPayload soundPayload;
        EXPECT_TRUE(fileEntryPayload(sound, content('s'), work + QStringLiteral("/source-sound"), soundPayload, &error))
            << error.toStdString();
        writer.addChunk(17, soundPayload);
    }
    return writer;
}

RunResult install(const SimulatedDevice &device, const QString &pkg)
{
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    options.pathPrefix = {recordingMountStubs(device)};
    options.timeoutMs = 30000;
    return runInstaller(device, options);
}

bool resize(const QString &path, qint64 size)
{
    return QFile::resize(path, size);
}

QString joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

TEST(TrustRun, UntrustedPackagesAreRefusedAtOpenWithTheirReason)
{
    struct Case
    {
        const char *what;
        qint64 volumeSize; // 0: one file
        // Damages the written package; returns the reason line.
        std::function<QString(const QString &pkg, const QStringList &volumes)> damage;
    };
    const Case cases[] = {
        {"middle volume missing", volumeSize,
         [](const QString &, const QStringList &volumes) {
             QFile::remove(volumes.at(1));
             return QStringLiteral("Volume '%1' is missing: '%2' exists after it.").arg(volumes.at(1), volumes.last());
         }},
        // Every volume left is as long as the first: the next one may be
        // what is missing.
        {"last volume missing", volumeSize,
         [](const QString &, const QStringList &volumes) {
             QFile::remove(volumes.last());
             return mismatch + QStringLiteral(" Volume '%1' may be missing.").arg(volumes.last());
         }},
        {"cut in half", 0,
         [](const QString &pkg, const QStringList &) {
             resize(pkg, QFileInfo(pkg).size() / 2);
             return mismatch;
         }},
        {"one byte changed under a file's data", 0,
         [](const QString &pkg, const QStringList &) {
             QByteArray bytes = readAll(pkg);
             const qint64 at = bytes.indexOf(content('a')) + contentSize / 2;
             bytes[at] = char(bytes.at(at) ^ 0x20);
             writeFile(pkg, bytes);
             return mismatch;
         }},
        {"shorter than its digest", 0,
         [](const QString &pkg, const QStringList &) {
             resize(pkg, 10);
             return QStringLiteral("The package is shorter than its digest: 10 bytes of 16.");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedDevice device;
        QTemporaryDir work;
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        PackageWriter writer = trustPackage(work.path(), content('a'));
        writer.setVolumeSize(c.volumeSize);
        QString error;
        ASSERT_TRUE(writer.write(pkg, &error)) << error.toStdString();
        if (c.volumeSize) {
            ASSERT_GE(writer.writtenVolumes().size(), 4);
        }
        const QString reason = c.damage(pkg, writer.writtenVolumes());

        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), failureText);
        const QStringList log = device.logMessages(QStringLiteral("001_error.log"));
        const int at = log.indexOf(verifying);
        ASSERT_GE(at, 0) << joined(log).toStdString();
        EXPECT_EQ(log.mid(at), (QStringList{verifying, QStringLiteral("    ") + reason, QStringLiteral("FAILED.")}));
        // No script ran or was unpacked, nothing was mounted or written.
        EXPECT_FALSE(QFileInfo::exists(device.path(scriptRuns)));
        EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/tmp/script"))));
        EXPECT_EQ(mountCalls(device), QByteArray());
        EXPECT_EQ(writtenOnPartitions(device), QStringList());
    }
}

TEST(TrustRun, WholePackagesInstallWholeOrSplit)
{
    for (const qint64 size : {qint64(0), volumeSize}) {
        SCOPED_TRACE(size);
        SimulatedDevice device;
        QTemporaryDir work;
        const QString pkg = device.path(QStringLiteral("/update.pkg"));
        PackageWriter writer = trustPackage(work.path(), content('a'));
        writer.setVolumeSize(size);
        ASSERT_TRUE(writer.write(pkg));
        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), successText) << joined(device.logMessages(device.logFiles().value(0))).toStdString();
        const QStringList log = device.logMessages(QStringLiteral("001_success.log"));
        EXPECT_EQ(log.mid(1, 2), (QStringList{verifying, QStringLiteral("OK.")}));
        EXPECT_EQ(device.readFile(installedFile), content('a'));
        EXPECT_EQ(readAll(device.path(scriptRuns)), QByteArray("pre.sh\nclean.sh\nformat.sh\npost.sh\n"));
    }
}

// The package's own pre.sh rewrites the package in place once the signature
// has been checked: from the file entry on, it becomes another package of
// the same length whose entry digest matches its changed content.
TEST(TrustRun, SignedPackageChangedAfterItsCheckInstallsNothingOfTheChange)
{
    QTemporaryDir keys;
    const SigningKey publisher = makeSigningKey(keys.path(), QStringLiteral("publisher"));
    ASSERT_TRUE(publisher.isValid()) << "openssl cannot make Ed25519 keys";
    for (const bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "rewritten by pre.sh" : "untouched");
        Sim::Options options;
        options.signingKeys = publisher.publicPem;
        SimulatedDevice device(options);
        QTemporaryDir work;
        const QString pkg = device.path(QStringLiteral("/update.pkg"));
        const QString other = work.path() + QStringLiteral("/other.pkg");

        // Both packages carry the same scripts, so that their bytes differ
        // only from the file entry on; the command has one length whatever
        // offset it names.
        const auto rewriteFrom = [&](qint64 word) {
            QByteArray line = "dd if='" + other.toUtf8() + "' of='" + pkg.toUtf8() + "' bs=4 skip="
                              + QByteArray::number(word) + " seek=" + QByteArray::number(word)
                              + " conv=notrunc status=none #";
            return line.leftJustified(line.size() + 40 - 2 * QByteArray::number(word).size(), '-') + "\n";
        };
        const QByteArray a = trustPackage(work.path(), content('a'), rewrite ? rewriteFrom(0) : QByteArray()).toByteArray();
        const QByteArray b = trustPackage(work.path(), content('b'), rewrite ? rewriteFrom(0) : QByteArray()).toByteArray();
        ASSERT_EQ(a.size(), b.size());
        qint64 firstDiff = 16;
        while (firstDiff < a.size() && a.at(firstDiff) == b.at(firstDiff))
            ++firstDiff;
        ASSERT_LT(firstDiff, a.size());
        // From the start of the differing word (chunks are aligned to 4).
        const QByteArray commands = rewrite ? rewriteFrom(firstDiff / 4) : QByteArray();
        ASSERT_EQ(commands.size(), rewrite ? rewriteFrom(0).size() : 0);
        PackageWriter writer = trustPackage(work.path(), content('a'), commands);
        PackageWriter otherWriter = trustPackage(work.path(), content('b'), commands);
        ASSERT_TRUE(writer.write(pkg));
        ASSERT_TRUE(otherWriter.write(other));
        QString error;
        ASSERT_TRUE(signPackage(pkg, publisher.privateKeyFile, &error)) << error.toStdString();
        const QByteArray otherBytes = readAll(other);
        qint64 changedAt = 16;
        const QByteArray signedBytes = readAll(pkg);
        while (changedAt < signedBytes.size() && signedBytes.at(changedAt) == otherBytes.at(changedAt))
            ++changedAt;

        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        const QStringList log = device.logMessages(device.logFiles().value(0));
        if (!rewrite) {
            EXPECT_EQ(r.lines.last(), successText) << joined(log).toStdString();
            EXPECT_EQ(device.readFile(installedFile), content('a'));
            continue;
        }
        EXPECT_EQ(readAll(pkg).mid(16), otherBytes.mid(16)) << "pre.sh did not rewrite the package";
        EXPECT_EQ(r.lines.last(), failureText) << joined(log).toStdString();
        // Blocks read before the change still serve the bytes that were
        // checked; the first one read again after it is refused.
        const QRegularExpression changed(QStringLiteral("^    Package changed after it was verified: the block at "
                                                        "offset (\\d+) no longer holds the bytes that were checked\\.$"));
        const QStringList lines = log.filter(changed);
        ASSERT_EQ(lines.size(), 1) << joined(log).toStdString();
        const qint64 offset = changed.match(lines.first()).captured(1).toLongLong();
        EXPECT_EQ(offset % (64 * 1024), 0);
        EXPECT_GE(offset, changedAt / (64 * 1024) * (64 * 1024));
        EXPECT_NE(device.readFile(installedFile), content('b'));
        EXPECT_FALSE(readAll(device.path(scriptRuns)).contains("post.sh"));
    }
}

} // namespace

#ifdef OZM_SYNC_TRACE_LIBRARY
namespace {

// The trace's lines after the run, with the device's root shown as R.
QStringList syncTrace(const SimulatedDevice &device, const QString &trace)
{
    const QString root = QFileInfo(device.root()).canonicalFilePath();
    QStringList lines = QString::fromUtf8(readAll(trace)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &line : lines)
        line.replace(root, QStringLiteral("R"));
    return lines;
}

// Everything the run wrote is flushed before the run tells how it ended: the
// partitions it installed into before the log's success line, the log's
// partition after the log is closed, all of it before the final line.
TEST(TrustRun, WrittenPartitionsAreFlushedBeforeTheOutcomeIsTold)
{
    struct Case
    {
        const char *what;
        QByteArray postCommands; // run as post.sh, after the files are installed
        bool succeeds;
    };
    const Case cases[] = {
        {"success", "", true},
        {"failure after the files were installed", "exit 1\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedDevice device;
        QTemporaryDir work;
        const QString pkg = device.path(QStringLiteral("/update.pkg"));
        ASSERT_TRUE(trustPackage(work.path(), content('a'), {}, c.postCommands, true).write(pkg));

        const QString trace = work.path() + QStringLiteral("/trace");
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg};
        options.extraEnv.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OZM_SYNC_TRACE_LIBRARY));
        options.extraEnv.insert(QStringLiteral("OZM_SYNC_TRACE"), trace);
        // A sanitizer runtime is not the first library then.
        const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
        options.extraEnv.insert(QStringLiteral("ASAN_OPTIONS"),
                                (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                    + QStringLiteral("verify_asan_link_order=0"));
        const RunResult r = runInstaller(device, options);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), c.succeeds ? successText : failureText);
        ASSERT_EQ(device.readFile(installedFile), content('a'));

        const QStringList lines = syncTrace(device, trace);
        const auto at = [&](const QString &line) { return lines.indexOf(line); };
        const int told = at(c.succeeds ? QStringLiteral("printed SYSTEM UPDATE COMPLETED! Rebooting the system...")
                                       : QStringLiteral("printed ") + failureText);
        ASSERT_GE(told, 0) << joined(lines).toStdString();
        const int logged = c.succeeds ? at(QStringLiteral("log Update completed sucessfully.")) : told;
        ASSERT_GE(logged, 0) << joined(lines).toStdString();
        for (const char *partition : {"kernel", "rootfs", "vorna_usr", "zel_pcm"}) {
            const int flushed = at(QStringLiteral("syncfs R/emmc/") + QLatin1String(partition));
            EXPECT_GE(flushed, 0) << partition << "\n" << joined(lines).toStdString();
            EXPECT_LT(flushed, logged) << partition << "\n" << joined(lines).toStdString();
        }
        const int logFlushed = lines.lastIndexOf(QStringLiteral("syncfs R/emmc/update"));
        EXPECT_GT(logFlushed, logged == told ? -1 : logged) << joined(lines).toStdString();
        EXPECT_LT(logFlushed, told) << joined(lines).toStdString();
    }
}

} // namespace
#endif
