// ctest-labels: run threads
// Runs of the real installer with user packages that carry tar archives:
// what it logged, what it left on the simulated instrument and in its /tmp.
#include "chunks/Md5ListCheck.h"
#include "chunks/TarChunk.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/OneProcessor.h"
#include "tests/support/SysFileChunk.h"
#include "tests/support/TarFixture.h"
#include "tests/support/ToolRun.h"

#include "install/Paths.h"
#include "install/Processors.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/StoredData.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using TarFixture::Compression;

namespace {

// The tests compare these texts with the whole last line of the installer's output, so a change of
// wording in the installer must be made here too. They first assert sawFinalLine, because
// QList::last() needs a list that is not empty.
const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// Used for failure messages: GoogleTest prints a std::string as plain text, so the log appears
// there line by line.
std::string text(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// The body becomes a complete shell script: "exit 1" turns into "#!/bin/sh", "exit 1" and a final
// newline. Without a condition number the script gets the ordinaryScript value; with one it
// becomes the script that decides that condition.
ScriptPayloadFields script(const QString &name, const QByteArray &body,
                           quint16 condition = ScriptPayloadFields::ordinaryScript)
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.condition = condition;
    fields.script = "#!/bin/sh\n" + body + "\n";
    return fields;
}

// A user package: its three required scripts, condition 1 false and
// condition 2 true, a directory for the first archive, then the tars.
class TarPackage
{
public:
    // The chunks go into the writer in the order of the calls, so what a test adds later follows
    // the scripts and the directory. Payloads are checked with EXPECT because GoogleTest's ASSERT
    // macros return from the function and cannot be used in a constructor.
    explicit TarPackage(quint16 type = 2)
    {
        HeaderFields header;
        header.packageType = type;
        writer.addXml("<OZM_PKG/>");
        writer.addHeader(header);
        // The exit code decides a condition: c1.sh ends with 1, so a chunk with condition 1 is
        // left out, and c2.sh ends with 0, so a chunk with condition 2 is installed. Tests that
        // pass 1 or 2 as a condition rely on these two scripts.
        for (const ScriptPayloadFields &fields :
             {script(QStringLiteral("pre.sh"), "exit 0"), script(QStringLiteral("clean.sh"), "exit 0"),
              script(QStringLiteral("post.sh"), "exit 0"), script(QStringLiteral("c1.sh"), "exit 1", 1),
              script(QStringLiteral("c2.sh"), "exit 0", 2)}) {
            ChunkPayload payload;
            EXPECT_TRUE(fields.payload(payload));
            writer.addChunk(ScriptPayloadFields::chunkType, payload);
        }
        DirPayloadFields dir;
        dir.path = QStringLiteral("/rootfs/opt");
        writer.addChunk(16, dir.payload());
    }

    // A tree of its own for each archive, below the package's scratch
    // directory.
    QString newTree() { return scratch.path() + QStringLiteral("/tree%1").arg(++count); }

    // Packs the tree and appends it to the package as a tar chunk. Pass inventory as false when
    // the test has already put the two list files into the tree and altered them or the files they
    // describe; they then go into the archive as they are. A failed ASSERT leaves this method
    // without adding the chunk and marks the test as failed, but the calling test goes on.
    void addTar(const QString &tree, const QString &destination, Compression compression, qint16 condition = -1,
                bool inventory = true)
    {
        QString error;
        if (inventory) {
            // The lists have to lie in the tree before it is packed, as they travel inside the
            // archive. They are named after the destination: /rootfs/opt/app.tar.gz has the base
            // name app and so app_tart and app_md5, the names the installer looks for.
            ASSERT_TRUE(TarFixture::addInventory(tree, TarChunk::baseName(destination), &error))
                << error.toStdString();
        }
        TarPayloadFields fields;
        // The counter is shared with newTree(), so the first tree is tree1, its archive archive2
        // and the next tree tree3. The archive lies beside the tree and not in it, so it cannot
        // become part of its own content.
        fields.archiveFile = scratch.path() + QStringLiteral("/archive%1").arg(++count);
        ASSERT_TRUE(TarFixture::makeArchive(tree, fields.archiveFile, compression, &error)) << error.toStdString();
        fields.destination = destination;
        fields.conditionId = condition;
        ChunkPayload payload;
        ASSERT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(TarPayloadFields::chunkType, payload);
    }

    // QTemporaryDir deletes the directory with its trees and archives when the package object is
    // destroyed, so that object must live as long as a test still uses files from it.
    QTemporaryDir scratch;
    PackageWriter writer;
    int count = 0;
};

// The log holds the messages of the first log file only. Tests that expect a single log therefore
// compare logFiles as well.
struct Outcome
{
    RunResult result;
    QStringList logFiles;
    QStringList log;
};

// Carries out a run with default options from the memory card to the log. If the installer left no
// log file, log stays empty and the checks on its lines fail, instead of first() being called on
// an empty list. Tests that need other options call runInstaller themselves.
Outcome install(SimulatedDevice &device, const PackageWriter &writer)
{
    Outcome run;
    const QString pkg = putOnMemoryCard(device, writer);
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    run.result = runInstaller(device, options);
    run.logFiles = device.logFiles();
    if (!run.logFiles.isEmpty())
        run.log = device.logMessages(run.logFiles.first());
    return run;
}

// The lines of the tar step, from its title to its last line.
QStringList tarStep(const QStringList &log)
{
    const int start = indexOfLine(log, QStringLiteral("Extracting and installing tar files..."));
    const int end = indexOfLine(log, QStringLiteral("Extracting and installing files..."), start);
    return start < 0 ? QStringList() : log.mid(start, end < 0 ? -1 : end - start);
}

// Finds leftover inventory files directly in the directory, not below it, and returns bare names.
// QDir also gives an empty list for a directory that does not exist, so an empty result alone does
// not prove that the directory is there.
QStringList listFilesIn(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*_tart"), QStringLiteral("*_md5")}, QDir::Files);
}

// Three archives cover the three ways a condition can go: app has none, data has condition 2,
// which holds, and skip has condition 1, which does not. They also differ in compression and
// partition, and app alone brings a post_tar.sh.
TEST(TarRun, UserPackageWithTarsInstallsEndToEnd)
{
    TarPackage package;
    const QString app = package.newTree();
    // The content is 20 bytes long, 10 for "#!/bin/sh" and 10 for "echo tool", each with its
    // newline. The size expected in the memory calculation further down depends on it.
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("bin/tool"), "#!/bin/sh\necho tool\n"));
    ASSERT_TRUE(TarFixture::addLink(app, QStringLiteral("bin/tool-link"), QStringLiteral("tool")));
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("share/read me.txt"), "spaces\n"));
    // The script writes to a relative name, so the place of the file and its content both show the
    // working directory the script was started in.
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("post_tar.sh"), "#!/bin/sh\npwd > post_tar-ran-in\n"));
    // The mode is set before packing because tar records it; the script needs its execute bit
    // after extraction.
    ASSERT_TRUE(QFile::setPermissions(app + QStringLiteral("/post_tar.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    package.addTar(app, QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Gzip);
    const QString data = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(data, QStringLiteral("sounds/a.raw"), QByteArray(5000, 's')));
    package.addTar(data, QStringLiteral("/vorna_usr/data.tar.bz2"), Compression::Bzip2, 2);
    const QString skipped = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(skipped, QStringLiteral("never.txt"), "no\n"));
    package.addTar(skipped, QStringLiteral("/rootfs/skip.tar"), Compression::None, 1);

    SimulatedDevice device;
    const Outcome run = install(device, package.writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText) << text(run.log);
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});

    const QString opt = device.path(QStringLiteral("/emmc/rootfs/opt"));
    const QString usr = device.path(QStringLiteral("/emmc/vorna_usr"));
    const QStringList step = tarStep(run.log);
    // The strings are matched against what the installer logs, with its indentation, quoting and
    // spelling, so they can change only together with the installer. The skipped archive leaves a
    // line about its condition, and the step still ends with OK.
    EXPECT_TRUE(containsInOrder(
        step, {
                  QStringLiteral("Extracting and installing tar files..."),
                  QStringLiteral("    checking extraction destination directory '") + opt + QStringLiteral("'"),
                  QStringLiteral("    dearchiving '/rootfs/opt/app.tar.gz and installing in '") + opt + QStringLiteral("'"),
                  QStringLiteral("        verifying md5 checksum for each extracted file..."),
                  QStringLiteral("            all MD5 files verified."),
                  QStringLiteral("        verifying tar elements sucessfully creation..."),
                  QStringLiteral("        executing post_tar.sh script..."),
                  QStringLiteral("        completed successfully."),
                  QStringLiteral("    dearchiving '/vorna_usr/data.tar.bz2 and installing in '") + usr + QStringLiteral("'"),
                  QStringLiteral("        completed successfully."),
                  QStringLiteral("        condition [1] not satisfied for tar creation: '/rootfs/skip.tar'."),
                  QStringLiteral("OK."),
              }))
        << text(step);
    // These lines belong to a step with a title of its own, so they are looked for in the whole
    // log and not in the tar step. The listing is pulled out of the archive there to learn the
    // sizes of the files.
    EXPECT_TRUE(containsInOrder(run.log, {QStringLiteral("Calculating required memory space..."),
                                          QStringLiteral("    extracting 'app_tart' from tar file 'app.tar.gz'..."),
                                          QStringLiteral("        file './bin/tool': required size: 20 bytes."),
                                          QStringLiteral("    extracting 'data_tart' from tar file 'data.tar.bz2'...")}))
        << text(run.log);

    EXPECT_EQ(readAll(opt + QStringLiteral("/share/read me.txt")), "spaces\n");
    // symLinkTarget() returns an absolute path and resolves a relative target against the link's
    // directory, so the stored target "tool" shows up as bin/tool below the destination.
    EXPECT_EQ(QFileInfo(opt + QStringLiteral("/bin/tool-link")).symLinkTarget(), opt + QStringLiteral("/bin/tool"));
    EXPECT_EQ(QFileInfo(usr + QStringLiteral("/sounds/a.raw")).size(), 5000);
    // pwd ends its output with a newline, which trimmed() takes off before the comparison.
    EXPECT_EQ(readAll(opt + QStringLiteral("/post_tar-ran-in")).trimmed(), opt.toLocal8Bit());
    // After a successful run the archive's helpers are gone: post_tar.sh was executed and removed,
    // and the listings and MD5 lists remain neither in the two destinations nor in the
    // instrument's /tmp.
    EXPECT_FALSE(QFileInfo::exists(opt + QStringLiteral("/post_tar.sh")));
    EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/never.txt"))));
    EXPECT_TRUE(listFilesIn(opt).isEmpty());
    EXPECT_TRUE(listFilesIn(usr).isEmpty());
    EXPECT_TRUE(listFilesIn(device.path(QStringLiteral("/tmp"))).isEmpty());
}

// A user who names the tree relative to where he stands (OZM_SYSROOT=dev1)
// gets the same run as with the absolute name: the MD5 check that runs in the
// extraction directory finds its list, and what the archive's script is
// given is the absolute tree.
TEST(TarRun, RelativeSysrootInstallsAsTheAbsoluteOne)
{
    TarPackage package;
    const QString app = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("bin/tool"), "#!/bin/sh\necho tool\n"));
    // printf '%s' writes the variable without a trailing newline, so the file can be compared with
    // the root byte for byte.
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("post_tar.sh"),
                                    "#!/bin/sh\nprintf '%s' \"$OZM_SYSROOT\" > sysroot-seen\n"));
    ASSERT_TRUE(QFile::setPermissions(app + QStringLiteral("/post_tar.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    package.addTar(app, QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Gzip);

    SimulatedDevice device;
    RunOptions options;
    options.args = {QStringLiteral("-p"), putOnMemoryCard(device, package.writer)};
    // The installer is started with a relative tree name, while the checks below use the device's
    // absolute paths. If the name reached the script unchanged, sysroot-seen would differ from
    // device.root().
    options.relativeSysroot = true;
    const RunResult result = runInstaller(device, options);
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    const QStringList logs = device.logFiles();
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_EQ(result.lines.last(), successText) << text(device.logMessages(logs.first()));
    EXPECT_EQ(logs, QStringList{QStringLiteral("001_success.log")});
    const QString opt = device.path(QStringLiteral("/emmc/rootfs/opt"));
    EXPECT_EQ(readAll(opt + QStringLiteral("/bin/tool")), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(readAll(opt + QStringLiteral("/sysroot-seen")), QFile::encodeName(device.root()));
}

// In the current-time mode the listing check stamps what the listing names:
// only what lies in the partition unpacked to, never a path that leads out
// or a link that points out.
TEST(TarRun, TimeStampsStayInsideTheExtractionPartition)
{
    // The device is created before the package because the link in the archive must point to a
    // file below this device's root.
    SimulatedDevice device;
    const QString outside = device.path(QStringLiteral("/outside/stamped"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(outside).path()));
    ASSERT_TRUE(TarFixture::addFile(QFileInfo(outside).path(), QStringLiteral("stamped"), "keep\n"));
    // Both times are set to a fixed moment long past, so that any stamping by the installer would
    // show. Nothing may read the file before the stat() further down, since reading can move the
    // access time.
    const struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(QFile::encodeName(outside).constData(), &old), 0);

    TarPackage package;
    const QString tree = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("in.txt"), "in\n"));
    ASSERT_TRUE(TarFixture::addLink(tree, QStringLiteral("out"), outside));
    QString error;
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app"), &error)) << error.toStdString();
    QFile listing(tree + QStringLiteral("/app_tart"));
    ASSERT_TRUE(listing.open(QIODevice::Append));
    // From /emmc/rootfs/opt the three ".." lead through rootfs and emmc to the device's root, so
    // this entry names the same /outside/stamped as the link does. It is added after the inventory
    // was made, which is why addTar is then called with inventory off.
    listing.write("-rw-r--r-- root/root 0 2001-01-01 10:00 ./../../../outside/stamped\n");
    listing.close();
    package.addTar(tree, QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Gzip, -1, false);

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Outcome run = install(device, package.writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText) << text(run.log);
    struct stat st = {};
    ASSERT_EQ(stat(QFile::encodeName(outside).constData(), &st), 0);
    EXPECT_EQ(qint64(st.st_mtime), 1000000000);
    EXPECT_EQ(qint64(st.st_atime), 1000000000);
    const QString dir = device.path(QStringLiteral("/emmc/rootfs/opt"));
    const QStringList step = tarStep(run.log);
    // The listing's leading "./" is dropped in the logged path, while the ".." parts stay as
    // written. The link is reported under its own path and not under its target's. Both refusals
    // leave the run successful.
    for (const QString &refused : {dir + QStringLiteral("/../../../outside/stamped"), dir + QStringLiteral("/out")})
        EXPECT_TRUE(step.contains(QStringLiteral("            no time stamp: '") + refused
                                  + QStringLiteral("' lies outside its partition.")))
            << refused.toStdString() << "\n" << text(step);
    // What lies inside still gets the current minute.
    ASSERT_EQ(stat(QFile::encodeName(dir + QStringLiteral("/in.txt")).constData(), &st), 0);
    // The stamp is cut to the full minute and may therefore lie before the start of the run: a run
    // started at 10:00:45 may stamp 10:00:00. The start is rounded down in the same way, and a run
    // that crosses into the next minute gives a later time, which passes too.
    EXPECT_GE(qint64(st.st_mtime), before - before % 60);
}

TEST(TarRun, FailedDigestCheckStopsTheRunAtTheTarStep)
{
    TarPackage package;
    const QString app = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("a.txt"), "alpha\n"));
    ASSERT_TRUE(TarFixture::addInventory(app, QStringLiteral("app")));
    // The content is replaced after the inventory has recorded the digest of "alpha", and
    // inventory is off below, so the archive carries a digest that does not match its file.
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("a.txt"), "tampered\n"));
    package.addTar(app, QStringLiteral("/rootfs/opt/app.tar"), Compression::None, -1, false);

    SimulatedDevice device;
    const Outcome run = install(device, package.writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), failureText);
    const QStringList step = tarStep(run.log);
    // md5sum writes its verdict on a file to standard output and its closing warning to standard
    // error, so "./a.txt: FAILED" is expected under the process output.
    EXPECT_TRUE(containsInOrder(step, {QStringLiteral("        error verifiyng md5 files."),
                                       QStringLiteral("            process stderr:"),
                                       QStringLiteral("            process output:"),
                                       QStringLiteral("                ./a.txt: FAILED"),
                                       QStringLiteral("    error occured extracting tar chunk."), QStringLiteral("FAILED.")}))
        << text(step);
    // The missing title shows that the run ended here and did not go on to the file step.
    EXPECT_EQ(indexOfLine(run.log, QStringLiteral("Extracting and installing files...")), -1);
    // What was unpacked stays; the digest list is gone, the listing was
    // never reached.
    const QString opt = device.path(QStringLiteral("/emmc/rootfs/opt"));
    EXPECT_EQ(readAll(opt + QStringLiteral("/a.txt")), "tampered\n");
    EXPECT_EQ(listFilesIn(opt), QStringList{QStringLiteral("app_tart")});
}

// Log lines of runs on two instruments, told apart by their root and by
// the minute of their time stamps only.
std::string sameDeviceText(const QStringList &lines, const QString &root)
{
    // A time such as "05/06/2024 - 10:15" becomes MINUTE and the device's root becomes DEVICE, so
    // two runs compare equal even if a minute passed between them. Differences in the remaining
    // text still count.
    static const QRegularExpression minute(QStringLiteral("\\d\\d/\\d\\d/\\d{4} - \\d\\d:\\d\\d"));
    return lines.join(QLatin1Char('\n')).replace(root, QStringLiteral("DEVICE")).replace(minute, QStringLiteral("MINUTE")).toStdString();
}

// A long MD5 list is checked in parts side by side where the installer may
// run on several processors, and the whole list in one run where it may
// use one. Either way the step ends the same and logs the same lines: the
// one-processor run is the reference. A recording md5sum in front of the
// real one shows which runs took place.
TEST(TarRun, DigestListInPartsEndsAndLogsAsOneRunOverTheList)
{
    // Taken before a run is pinned. With fewer than two processors the calls of the unpinned run
    // are not checked further down, as a split cannot be expected there.
    const int processors = usableProcessors();
    // The wrapper calls the real program by its absolute path. Called by name, it would find
    // itself, because its directory is put in front of the installer's search path.
    const QString realMd5sum = QStandardPaths::findExecutable(QStringLiteral("md5sum"));
    ASSERT_FALSE(realMd5sum.isEmpty());
    QTemporaryDir bin;
    const QString calls = bin.filePath(QStringLiteral("calls"));
    {
        QFile wrapper(bin.filePath(QStringLiteral("md5sum")));
        ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
        // Each call appends its arguments as one line, so calls running side by side add to the
        // same file. exec then replaces the shell with the real md5sum, which keeps the arguments,
        // the exit code and the open descriptors; the /proc/self/fd names given for the parts
        // depend on those descriptors.
        wrapper.write("#!/bin/sh\necho \"$*\" >> '" + calls.toLocal8Bit() + "'\nexec '" + realMd5sum.toLocal8Bit()
                      + "' \"$@\"\n");
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    enum class Change { None, LastFileAltered, FirstFileMissing, UnreadableLine, StandardInputLine };
    struct Case
    {
        const char *what;
        Change change;
        bool succeeds;
    };
    // A line md5sum cannot parse leads to a warning, and in its default mode the exit code stays
    // 0, so that case succeeds. A missing file counts as a failure, as does a digest that differs.
    const Case cases[] = {
        {"every file intact", Change::None, true},
        {"the last file altered", Change::LastFileAltered, false},
        {"the first file missing", Change::FirstFileMissing, false},
        {"a line md5sum cannot read", Change::UnreadableLine, true},
        // md5sum reads "-" as its standard input, which has nothing to give.
        {"a line naming the standard input", Change::StandardInputLine, false},
    };
    // The files are spread over d0, d1 and d2 by i / 100, so the last one, 299, is d2/f299. The
    // altered case below writes d2 literally; with another number of files that directory must
    // follow (files - 1) / 100, or it would add a new file instead of altering one.
    constexpr int files = 300;
    for (const Case &c : cases) {
        TarPackage package;
        const QString tree = package.newTree();
        for (int i = 0; i < files; ++i)
            ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("d%1/f%2").arg(i / 100).arg(i), QByteArray::number(i)));
        ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app")));
        // The changes come after the inventory, so both lists still describe the intact tree, and
        // addTar below must not make them anew.
        if (c.change == Change::LastFileAltered) {
            ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("d2/f%1").arg(files - 1), "altered"));
        }
        if (c.change == Change::FirstFileMissing) {
            ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/d0/f0")));
        }
        if (c.change == Change::UnreadableLine) {
            QFile list(tree + QStringLiteral("/app_md5"));
            ASSERT_TRUE(list.open(QIODevice::Append));
            list.write("this is no digest line\n");
        }
        if (c.change == Change::StandardInputLine) {
            QFile list(tree + QStringLiteral("/app_md5"));
            ASSERT_TRUE(list.open(QIODevice::Append));
            // The line has a valid form, 32 hex digits, two spaces and a name, so md5sum checks
            // it. The digest is not that of empty input, so the check fails.
            list.write("0123456789abcdef0123456789abcdef  -\n");
        }
        package.addTar(tree, QStringLiteral("/rootfs/opt/app.tar"), Compression::None, -1, false);

        // The index is the value of oneProcessor: 1 is the pinned reference run and 0 the run with
        // all usable processors.
        Outcome runs[2];
        QStringList recorded[2];
        QString devices[2];
        for (int oneProcessor : {1, 0}) {
            // The optional limits the pinning to part of the loop body: it starts before the
            // installer is launched and ends with reset() right after the run. A failed assertion
            // in between also ends it, through the destructor.
            std::optional<OneProcessor> pinned;
            if (oneProcessor) {
                pinned.emplace();
                ASSERT_TRUE(pinned->isValid());
            }
            // The wrapper only appends, so without this the second run would also show the calls
            // of the first.
            QFile::remove(calls);
            SimulatedDevice device;
            const QString pkg = putOnMemoryCard(device, package.writer);
            RunOptions options;
            options.args = {QStringLiteral("-p"), pkg};
            options.pathPrefix = {bin.path()};
            Outcome &run = runs[oneProcessor];
            run.result = runInstaller(device, options);
            pinned.reset();
            // The device lives for one pass of the loop. Its root is kept here because the
            // comparison after the loop has to replace it in the log lines.
            devices[oneProcessor] = device.path(QString());
            run.logFiles = device.logFiles();
            ASSERT_FALSE(run.logFiles.isEmpty()) << c.what;
            run.log = device.logMessages(run.logFiles.first());
            ASSERT_TRUE(run.result.sawFinalLine) << c.what << "\n" << run.result.out.toStdString();
            EXPECT_EQ(run.result.lines.last(), c.succeeds ? successText : failureText) << c.what;
            // The list is gone after the check, however it was run.
            EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/opt/app_md5")))) << c.what;
            // Skipping empty parts drops the piece after the last newline; otherwise a single
            // recorded call would count as two.
            recorded[oneProcessor] = QString::fromLocal8Bit(readAll(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        EXPECT_EQ(sameDeviceText(tarStep(runs[0].log), devices[0]), sameDeviceText(tarStep(runs[1].log), devices[1]))
            << c.what;
        EXPECT_EQ(sameDeviceText(runs[0].result.lines, devices[0]), sameDeviceText(runs[1].result.lines, devices[1]))
            << c.what;

        // A run over the whole list names app_md5 by its absolute path. A part also begins with
        // "-c /" but names a descriptor below /proc/self/fd, so the ending tells them apart.
        const auto wholeRuns = [](const QStringList &lines) {
            return std::count_if(lines.begin(), lines.end(), [](const QString &l) {
                return l.startsWith(QLatin1String("-c /")) && l.endsWith(QLatin1String("/emmc/rootfs/opt/app_md5"));
            });
        };
        EXPECT_EQ(recorded[1].size(), 1) << c.what << "\n" << text(recorded[1]);
        EXPECT_EQ(wholeRuns(recorded[1]), 1) << c.what << "\n" << text(recorded[1]);
        if (processors >= 2) {
            const long parts = std::count_if(recorded[0].begin(), recorded[0].end(), [](const QString &l) {
                return l.startsWith(QLatin1String("-c /proc/self/fd/"));
            });
            // The number must match in the failing cases too: a part that does not pass does not
            // keep the others from being started. partCount() is asked in the test's own process,
            // after the pinning object is gone.
            EXPECT_EQ(parts, Md5ListCheck::partCount()) << c.what << "\n" << text(recorded[0]);
            // The whole list is run again only when a part did not pass.
            const bool partFails = !c.succeeds;
            EXPECT_EQ(wholeRuns(recorded[0]), partFails ? 1 : 0) << c.what << "\n" << text(recorded[0]);
        }
    }
}

// What the package builder refuses in a ready-made archive is what the
// installer refuses halfway through an installation: each archive, written
// into a package without the builder, fails its tar step on the instrument,
// and ozm-pkg-build refuses it at the TAR element's line.
TEST(TarRun, WhatTheBuilderRefusesInAnArchiveTheInstallerRefusesToo)
{
    // An empty listingReplaces.first means no replacement, and an empty changedContent leaves
    // a.txt as it was. deviceLine needs to be only a piece of a logged line, so it can leave out
    // the device's path.
    struct Case
    {
        const char *what;
        QByteArray listingAdds;                         // appended to app_tart
        QPair<QByteArray, QByteArray> listingReplaces;  // in app_tart
        QByteArray changedContent;                      // a.txt after its digest was taken
        QString deviceLine;                             // in the tar step's log
    };
    // The first case fails although the archive does contain app_md5: the installer deletes that
    // list after the digest check and before it goes through the listing, so the entry names a
    // file that is gone by then.
    const Case cases[] = {
        {"the listing lists the MD5 list", "-rw-r--r-- 0/0 0 2001-01-01 10:00 ./app_md5\n", {}, {},
         QStringLiteral("/app_md5' doesn't exist.")},
        {"a listed file that is not there", "-rw-r--r-- 0/0 3 2001-01-01 10:00 ./gone.txt\n", {}, {},
         QStringLiteral("/gone.txt' doesn't exist.")},
        {"a link listed with another target", {}, {"-> x.so.1", "-> y.so.1"}, {},
         QStringLiteral("differs from required")},
        {"a file that does not match its digest", {}, {}, "tampered\n", QStringLiteral("./a.txt: FAILED")},
    };
    for (const Case &c : cases) {
        TarPackage package;
        const QString tree = package.newTree();
        ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("a.txt"), "alpha\n"));
        ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("lib/x.so.1"), "lib\n"));
        ASSERT_TRUE(TarFixture::addLink(tree, QStringLiteral("lib/x.so"), QStringLiteral("x.so.1")));
        ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app")));
        QByteArray listing = readAll(tree + QStringLiteral("/app_tart"));
        // If the text to replace were missing, replace() would change nothing and the archive
        // would be a good one, so the case stops here instead.
        ASSERT_TRUE(c.listingReplaces.first.isEmpty() || listing.contains(c.listingReplaces.first)) << listing.constData();
        if (!c.listingReplaces.first.isEmpty())
            listing.replace(c.listingReplaces.first, c.listingReplaces.second);
        ASSERT_TRUE(writeFile(tree + QStringLiteral("/app_tart"), listing + c.listingAdds));
        if (!c.changedContent.isEmpty()) {
            ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("a.txt"), c.changedContent));
        }
        // The same archive goes to both programs: its full path is used for the package written
        // directly, and the description below names it as app.tar.
        const QString archive = package.scratch.path() + QStringLiteral("/app.tar");
        ASSERT_TRUE(TarFixture::makeArchive(tree, archive, Compression::None));

        TarPayloadFields fields;
        fields.archiveFile = archive;
        fields.destination = QStringLiteral("/rootfs/opt/app.tar");
        ChunkPayload payload;
        ASSERT_TRUE(fields.payload(payload));
        package.writer.addChunk(TarPayloadFields::chunkType, payload);
        SimulatedDevice device;
        const Outcome run = install(device, package.writer);
        ASSERT_TRUE(run.result.sawFinalLine) << c.what;
        EXPECT_EQ(run.result.lines.last(), failureText) << c.what;
        const QStringList step = tarStep(run.log);
        EXPECT_TRUE(std::any_of(step.begin(), step.end(), [&](const QString &l) { return l.contains(c.deviceLine); }))
            << c.what << "\n" << text(step);

        const QString description = package.scratch.path() + QStringLiteral("/d.xml");
        ASSERT_TRUE(writeFile(description, "<?xml version=\"1.0\"?>\n<OZM_PKG>\n"
                                           "<HEADER TYPE=\"maintenance\"><MACH_ID ID=\"7\"/></HEADER>\n"
                                           "<TAR SOURCE=\"app.tar\" DEST=\"/rootfs/opt/app.tar\"/>\n</OZM_PKG>\n"));
        const ToolResult built = runTool(QStringLiteral("ozm-pkg-build"),
                                         {description, QStringLiteral("-o"), package.scratch.path() + QStringLiteral("/p.pkg")});
        EXPECT_EQ(built.exitCode, 1) << c.what;
        // value(0) gives an empty string when the tool printed no errors, so the check fails
        // cleanly where first() would need a list that is not empty.
        EXPECT_TRUE(built.errorLines.value(0).startsWith(description + QStringLiteral(":4: TAR: ") + archive + QStringLiteral(": ")))
            << c.what << "\n" << text(built.errorLines);
    }
}

// A maintenance package with every chunk kind: system files for the boot,
// service and kernel partitions, scripts with conditions, a directory,
// files in every stored form, a link and a tar with its post_tar.sh.
TEST(TarRun, MaintenancePackageWithEveryChunkKindInstalls)
{
    // The key must be in the options before the device is built from them, and the paths must be
    // set up before the first encrypted file is stored below.
    Sim::Options options;
    options.cipherKey = "0123456789abcdef";
    SimulatedDevice device(options);
    // The package writer encrypts with the key the installer will read.
    Paths::initForSysroot(device.root());

    TarPackage package(3);
    const QString scratch = package.scratch.path();
    const auto sysFile = [&](quint32 type, const QByteArray &content) {
        package.writer.addChunk(type, sysFilePayload(content));
    };
    // The three contents differ so that the checks at the end can tell which chunk type ended up
    // where: two of the targets are both called uImage, one in service and one in kernel.
    sysFile(12, "mlo image");
    sysFile(6, "service kernel image");
    sysFile(14, "user kernel image");

    // Each step adds two bytes, so the result is 8000 bytes long; step 252 adds 1 and 0. The pairs
    // repeat only after 251 * 7 = 1757 steps, which gives the compression less uniform data than
    // the run of 'z', and the data contain zero bytes.
    QByteArray samples;
    for (int i = 0; i < 4000; ++i)
        samples += char(i % 251) + QByteArray(1, char(i % 7));
    // The table drives both the building of the package and the checks after the run. The last
    // column is the condition: -1 for none, 2 for one that holds and 1 for one that does not, so
    // the last file must be absent.
    const struct
    {
        const char *destination;
        QByteArray content;
        quint8 compression;
        quint8 encryption;
        qint16 condition;
    } files[] = {
        {"/rootfs/opt/plain.txt", "plain\n", 0, 0, -1},
        {"/rootfs/opt/zlib.txt", QByteArray(300000, 'z'), 1, 0, -1},
        {"/vorna_usr/sound.raw", samples, 2, 0, -1},
        {"/rootfs/opt/blowfish.txt", "blowfish secret\n", 0, 1, -1},
        {"/rootfs/opt/des.txt", "des secret\n", 0, 2, 2},
        {"/rootfs/opt/never.txt", "never\n", 0, 0, 1},
    };
    int n = 0;
    for (const auto &f : files) {
        FilePayloadFields fields;
        fields.destination = QLatin1String(f.destination);
        fields.compression = f.compression;
        fields.encryption = f.encryption;
        fields.attributes.conditionId = f.condition;
        fields.source = scratch + QStringLiteral("/source%1").arg(++n);
        fields.storedPath = scratch + QStringLiteral("/stored%1").arg(n);
        QFile source(fields.source);
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(f.content);
        source.close();
        QString error;
        // Files with compression or encryption are first converted into storedN, and that file is
        // handed over as the finished stored form. For a plain file storedAsIs keeps its default.
        if (f.compression != 0 || f.encryption != 0) {
            ASSERT_TRUE(StoredData::store(fields.source, f.compression, f.encryption, fields.storedPath, &error))
                << error.toStdString();
            fields.storedAsIs = fields.storedPath;
        }
        ChunkPayload payload;
        ASSERT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        package.writer.addChunk(17, payload);
    }
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/opt/plain-link");
    link.target = QStringLiteral("plain.txt");
    link.check = 1;
    package.writer.addChunk(18, link.payload());

    const QString app = package.newTree();
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("lib/libx.so.1"), QByteArray(2000, 'x')));
    ASSERT_TRUE(TarFixture::addLink(app, QStringLiteral("lib/libx.so"), QStringLiteral("libx.so.1")));
    ASSERT_TRUE(TarFixture::addFile(app, QStringLiteral("post_tar.sh"), "#!/bin/sh\ntouch post_tar-ran\n"));
    ASSERT_TRUE(QFile::setPermissions(app + QStringLiteral("/post_tar.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    package.addTar(app, QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Gzip);

    const Outcome run = install(device, package.writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText) << text(run.log);
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});

    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/boot/MLO")), "mlo image");
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/service/uImage")), "service kernel image");
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/kernel/uImage")), "user kernel image");
    // The installed file is compared with the original content, so decompression and decryption
    // must both restore it exactly. The DES text has 11 bytes, no multiple of the cipher's 8-byte
    // block, so padding left at its end would show as well.
    for (const auto &f : files) {
        if (f.condition == 1)
            EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc") + QLatin1String(f.destination))));
        else
            EXPECT_EQ(device.readFile(QStringLiteral("/emmc") + QLatin1String(f.destination)), f.content) << f.destination;
    }
    const QString opt = device.path(QStringLiteral("/emmc/rootfs/opt"));
    EXPECT_EQ(QFileInfo(opt + QStringLiteral("/plain-link")).symLinkTarget(), opt + QStringLiteral("/plain.txt"));
    EXPECT_EQ(QFileInfo(opt + QStringLiteral("/lib/libx.so")).symLinkTarget(), opt + QStringLiteral("/lib/libx.so.1"));
    EXPECT_TRUE(QFileInfo::exists(opt + QStringLiteral("/post_tar-ran")));
    EXPECT_FALSE(QFileInfo::exists(opt + QStringLiteral("/post_tar.sh")));
    EXPECT_TRUE(listFilesIn(opt).isEmpty());
}

} // namespace
