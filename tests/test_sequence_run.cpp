// ctest-labels: run
// Runs of the real installer through the installation sequence of each
// package type: what it printed, the whole log, the panel it left, the
// on-chip RAM and the tree on the simulated instrument.
#include "tests/support/InstallerRun.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/SysFileChunk.h"
#include "tests/support/ToolRun.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Builds packages in memory, installs each on a fresh simulated device and compares the outcome
// with log lines put together from small blocks, one block for each step of the sequence.
// packageOf() makes the package, install() runs it and returns an Outcome whose log has its
// changing paths replaced, so whole logs can be compared as text. The success tests come first,
// and a table of failure cases then drives one parameterized test. The printed end line, the
// panel, the name of the log file and the start of the on-chip RAM have to agree on how a run
// ended.
const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
const QString okLine = QStringLiteral("OK.");
const QString failedLine = QStringLiteral("FAILED.");

// The value goes into the package header as it is. Service installs the system files, User runs
// the scripts and installs the content, Maintenance does both in that order, and Invalid is a type
// the run refuses with code 1 before it logs any step. The enum is unscoped so that it converts to
// the quint16 of packageOf() without a cast.
enum PackageType : quint16 { Service = 1, User = 2, Maintenance = 3, Invalid = 255 };

// Makes one string of the lines, so that a failed comparison of two logs is shown by gtest as a
// readable difference by lines.
std::string text(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// A shell script that leaves a trace of its run ($0 and its arguments) in
// the device's ran.txt and prints one line.
ScriptPayloadFields script(const QString &name, const QByteArray &body = "exit 0",
                           quint16 condition = ScriptPayloadFields::ordinaryScript)
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.condition = condition;
    fields.script = "#!/bin/sh\n"
                    "echo \"${0##*/} [$*]\" >>\"$OZM_SYSROOT/ran.txt\"\n"
                    "echo \"" + name.toLatin1() + " says hello\"\n"
                    + body + "\n";
    return fields;
}

// The order matters to the callers: the extraction log follows it, everyScriptName repeats it, and
// one test replaces post.sh by its index 3.
QList<ScriptPayloadFields> userScripts()
{
    return {script(QStringLiteral("pre.sh")), script(QStringLiteral("clean.sh")),
            script(QStringLiteral("format.sh")), script(QStringLiteral("post.sh"))};
}

void addScripts(PackageWriter &writer, const QList<ScriptPayloadFields> &scripts)
{
    for (const ScriptPayloadFields &fields : scripts) {
        ChunkPayload payload;
        QString error;
        // A payload that cannot be built is reported without ending the test, and the chunk is
        // added all the same, so look at this message first when later checks fail too.
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
}

// One system file for packageOf(). The digest is there for the case that needs a wrong one; left
// empty, the file is packed as a valid one.
struct SysFile
{
    // The chunk type, which also decides where the installer puts the content: 13 is the u-boot
    // file, 14 the user kernel.
    quint32 code;
    QByteArray content;
    // Empty: the content's own digest.
    QByteArray digest = QByteArray();
};

// The type is not checked here, which is what lets the Invalid case through. System files come
// before the scripts, both in the order given, and further chunks can still be added to the writer
// that is returned.
PackageWriter packageOf(quint16 type, const QList<ScriptPayloadFields> &scripts,
                        const QList<SysFile> &sysFiles = {})
{
    HeaderFields header;
    header.packageType = type;
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    writer.addHeader(header);
    for (const SysFile &file : sysFiles)
        writer.addChunk(file.code, sysFilePayload(file.content, file.digest));
    addScripts(writer, scripts);
    // Skipped by every step; it gives a package without scripts something
    // to count.
    writer.addChunk(25, QByteArray("no reader takes this"));
    return writer;
}

// What a run left behind, collected once by install(). log holds the first log file, and the tests
// compare logFiles as a whole to show that there is no second one.
struct Outcome
{
    RunResult result;
    QStringList logFiles;
    // The log of the run, package path replaced by PKG.
    QStringList log;
    // What the installation sequence logged: everything after the byte count.
    QStringList sequenceLog;
    // The digit row of the panel the run left.
    QString panel;
    // One entry for each run of a script made by script(), in the order they ran, such as
    // "clean.sh []".
    QStringList scriptsRan;
};

// Reads the panel from its device file under the simulated root, so it shows the state after the
// installer has ended.
QStringList panelPicture(const SimulatedDevice &device)
{
    return panelViewLines({device.path(QStringLiteral("/dev/jvd_panel"))});
}

// A negative code stands for success and gives DONE. Other codes give an E and two upper-case
// hexadecimal digits: 11 becomes "0b", then "0B", and the row reads E, 0, B. Code 0 is a failure
// like the others and gives E, 0, 0.
QString panelOf(int code)
{
    if (code < 0)
        return QStringLiteral("|   |   | D | O | N | E |");
    // At least two digits are needed for at(0) and at(1). A code above 255 would have three, and
    // the last one would be lost.
    const QString digits = QString::asprintf("%02x", code).toUpper();
    return QStringLiteral("|   |   |   | E | %1 | %2 |").arg(digits.at(0)).arg(digits.at(1));
}

// Installs from the memory card (-p), or, with a hand-over record, as an
// update the launcher prepared (the record's package name is filled in).
Outcome install(SimulatedDevice &device, const PackageWriter &writer, Sim::HandOver *handOver = nullptr,
                const QStringList &pathPrefix = {})
{
    // The caller's record is changed here: its package name is overwritten, while the log name and
    // install flags stay as the test set them. The record has to be written before the installer
    // starts. With a record no -p is passed, so the record is what leads the installer to the
    // package.
    Outcome run;
    const QString pkg = putOnMemoryCard(device, writer);
    RunOptions options;
    options.pathPrefix = pathPrefix;
    if (handOver) {
        handOver->pkgFileName = QFile::encodeName(pkg);
        QString error;
        EXPECT_TRUE(Sim::writeHandOver(device.root(), *handOver, &error)) << error.toStdString();
    } else {
        options.args = {QStringLiteral("-p"), pkg};
    }
    run.result = runInstaller(device, options);
    run.logFiles = device.logFiles();
    if (!run.logFiles.isEmpty())
        run.log = device.logMessages(run.logFiles.first());
    // The package path is replaced before the root. Done the other way round, a package path that
    // begins with the root would already be altered and would no longer match.
    for (QString &line : run.log)
        line.replace(pkg, QStringLiteral("PKG"));
    // The root becomes R, so expected lines can be fixed texts such as "    extracting
    // 'R/emmc/kernel/uImage'" wherever the device lives.
    for (QString &line : run.log)
        line.replace(device.root(), QStringLiteral("R"));
    // Two lines are skipped, the one found here and the OK that follows it: found at index 10, the
    // sequence starts at index 12. If the line is missing, sequenceLog stays empty.
    const int counted = indexOfLine(run.log, QStringLiteral("Calculating bytes to process..."));
    if (counted >= 0)
        run.sequenceLog = run.log.mid(counted + 2);
    // Row 2 is the digit row. value() returns an empty string when the picture has fewer rows, so
    // the comparison fails instead of the test program stopping.
    run.panel = panelPicture(device).value(2);
    // Skipping empty parts drops the piece behind the last line end and leaves an empty list when
    // no script ran.
    run.scriptsRan = QString::fromLocal8Bit(device.readFile(QStringLiteral("/ran.txt")))
                         .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// --- Expected log lines --------------------------------------------------

QStringList noSysFile(const QString &name)
{
    // A missing system file is no failure: the step still ends with OK and the run goes on to the
    // next file.
    return {QStringLiteral("Extracting ") + name + QStringLiteral("..."),
            QStringLiteral("    no ") + name + QStringLiteral(" chunk found."), okLine};
}

// Three lines for each of the eight files, 24 in all. The names are in the order of serviceFiles
// and have to stay in step with it.
QStringList servicePartWithoutFiles()
{
    QStringList lines;
    for (const char *name : {"MLO", "u-boot", "service kernel", "service rootfs", "service app",
                             "service app config", "update launcher app", "update launcher app config"})
        lines += noSysFile(QLatin1String(name));
    return lines;
}

// Two lines for each script between a first line and two closing ones. An empty list gives just
// those three, which is what a package without scripts logs.
QStringList extractedScripts(const QStringList &names)
{
    QStringList lines = {QStringLiteral("Extracting script's chunks...")};
    for (const QString &name : names)
        lines << QStringLiteral("   extracting script ") + name << QStringLiteral("        extracted.");
    return lines << QStringLiteral("   script chunks extracted.") << okLine;
}

// The lines of a script run through the package (not post.sh): the command,
// its output, the outcome.
QStringList scriptRun(const QString &name, const QString &args, bool ok)
{
    // The blank after the name is there even when args is empty, giving '/pre.sh '. The greeting
    // is the one that script() writes, so this block fits scripts made by that helper and not
    // those with further output.
    return {QStringLiteral("Executing script '/") + name + QLatin1Char(' ') + args + QStringLiteral("'..."),
            QStringLiteral("            process output:"),
            QStringLiteral("                ") + name + QStringLiteral(" says hello"),
            ok ? okLine : failedLine};
}

// Write requests, the five queries and format.sh with its arguments.
QStringList formatLines(bool kernel, const QString &args, bool ok = true)
{
    // Two lines for the question, two for each of five partitions and four for the script, 16 in
    // all. The kernel is the one partition this block can show with a write request. args is not
    // worked out from it, so a caller passing true has to pass a 1 as the second argument too, as
    // in "0 1 0 16".
    QStringList lines = {QStringLiteral("Determine if partitions have write request ..."), okLine};
    for (const char *name : {"/kernel", "/rootfs", "/vorna_sys", "/zel_pcm", "/bkp_pcm"}) {
        const bool requested = kernel && QLatin1String(name) == QLatin1String("/kernel");
        lines << QStringLiteral("Partition '") + QLatin1String(name)
                     + (requested ? QStringLiteral("' has at least one write request.")
                                  : QStringLiteral("' has no write request."))
              << okLine;
    }
    return lines + scriptRun(QStringLiteral("format.sh"), args, ok);
}

// The three mounts in their fixed order. Just the last one can be shown as failed, because the run
// goes on after it; a failed kernel or rootfs mount ends the run, and those cases spell out their
// own lines.
QStringList mountLines(bool vornaUsr = true)
{
    return {QStringLiteral("Mounting partition /kernel: succeeded."),
            QStringLiteral("Mounting partition /rootfs: succeeded."),
            vornaUsr ? QStringLiteral("Mounting partition /vorna_usr: succeeded.")
                     : QStringLiteral("Mounting partition /vorna_usr: failed.")};
}

// For packages that bring no files to install. A user kernel does not change these figures: the
// case that extracts one still expects 0 bytes for /kernel.
QStringList spaceLines()
{
    QStringList lines = {QStringLiteral("Calculating required memory space..."), okLine,
                         QStringLiteral("Calcolating required memory for any partition...")};
    for (const char *name : {"/boot", "/service", "/update", "/kernel", "/rootfs", "/vorna_sys", "/vorna_usr",
                             "/zel_pcm", "/bkp_pcm"})
        lines << QStringLiteral("    '") + QLatin1String(name) + QStringLiteral("' required: 0 bytes.");
    return lines << okLine;
}

// The content steps when the user kernel is the most there is to install. Directories and links
// say that no chunk was found, while tar files and files log just their start and the OK. The log
// names uImage although the content waits in uImage.tmp until the commit.
QStringList contentLines(bool kernel)
{
    QStringList lines = {QStringLiteral("Extracting user kernel...")};
    if (kernel)
        lines << QStringLiteral("    extracting 'R/emmc/kernel/uImage'")
              << QStringLiteral("        user kernel chunk extracted.");
    else
        lines << QStringLiteral("    no user kernel chunk found.");
    return lines + QStringList{okLine,
                               QStringLiteral("Extracting directories chunks..."), QStringLiteral("    no dir chunks found."), okLine,
                               QStringLiteral("Extracting and installing tar files..."), okLine,
                               QStringLiteral("Extracting and installing files..."), okLine,
                               QStringLiteral("Extracting links..."), QStringLiteral("    no link chunks found."), okLine};
}

// post.sh is logged without the leading slash and the trailing blank of the other scripts, so
// scriptRun() cannot describe it. The caller gives the output lines with their indentation.
QStringList postLines(const QStringList &output, bool ok = true)
{
    return QStringList{QStringLiteral("Executing script 'post.sh'..."), QStringLiteral("            process output:")}
        + output + QStringList{ok ? okLine : failedLine};
}

// The commit gives the extracted kernel its final name, and comes after post.sh. Without a kernel
// chunk the step still reports OK.
QStringList commitLines(bool kernel)
{
    if (!kernel)
        return {QStringLiteral("Committing user kernel..."), QStringLiteral("    no user kernel chunk found."), okLine};
    return {QStringLiteral("Committing user kernel..."), QStringLiteral("    renaming 'R/emmc/kernel/uImage'"),
            QStringLiteral("        user kernel chunk file committed."), okLine};
}

const QString successLine = QStringLiteral("Update completed sucessfully.");

// --- Success ends --------------------------------------------------------

struct SysFileTarget
{
    // The chunk type, used to pack the file and to pick out the MLO, which is 12.
    quint32 code;
    // The name the installer logs for the file, so it has to match letter for letter.
    const char *name;
    // The path below the device root. With an R in front it is the path shown in the shortened
    // log.
    const char *devicePath;
};

// The service part's system files in the order it installs them.
const SysFileTarget serviceFiles[] = {
    {12, "MLO", "/emmc/boot/MLO"},
    {13, "u-boot", "/emmc/boot/u-boot.bin"},
    {6, "service kernel", "/emmc/service/uImage"},
    {7, "service rootfs", "/emmc/service/ramdisk.gz"},
    {8, "service app", "/emmc/service/ozm-service"},
    {9, "service app config", "/emmc/service/ozm-service.xml"},
    {10, "update launcher app", "/emmc/service/ozm-pkg-launcher"},
    {11, "update launcher app config", "/emmc/service/ozm-pkg-launcher.xml"},
};

// Text, length and filler all depend on the code, so a file that is cut short or lands in
// another's place is noticed. Code 12 gives "system file 12", a line end and 444 times the letter
// m, 459 bytes together.
QByteArray contentOf(quint32 code)
{
    return "system file " + QByteArray::number(code) + '\n' + QByteArray(int(code) * 37, char('a' + code));
}

// A service package replaces the boot loaders and the service system, in a
// fixed order whatever the package's order; its user kernel and scripts are
// not the service part's business. Without an MLO the rest still installs.
TEST(SequenceRun, ServicePackageInstallsItsSystemFiles)
{
    for (bool withMlo : {true, false}) {
        SimulatedDevice device;
        // An older service kernel is already in place, so the comparison below also shows that an
        // existing file is replaced and nothing of it is left over.
        QFile old(device.path(QStringLiteral("/emmc/service/uImage")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old service kernel, a little longer than the new one would be");
        old.close();
        // Prepending turns the table round: the package holds 11, 10, 9, 8, 7, 6, 13, 12 and then
        // 14, while the log is expected in table order. That is what shows that the package's
        // order does not count.
        QList<SysFile> files = {{14, "user kernel"}};
        for (const SysFileTarget &target : serviceFiles) {
            if (target.code != 12 || withMlo)
                files.prepend(SysFile{target.code, contentOf(target.code)});
        }
        const Outcome run = install(device, packageOf(Service, userScripts(), files));
        ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
        EXPECT_EQ(run.result.lines.last(), successText) << withMlo;
        EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});

        QStringList expected;
        for (const SysFileTarget &target : serviceFiles) {
            const QString name = QLatin1String(target.name);
            // Without its chunk the MLO step logs that none was found and makes no file; the loop
            // then goes on to u-boot.
            if (target.code == 12 && !withMlo) {
                expected += noSysFile(name);
                EXPECT_FALSE(QFile::exists(device.path(QLatin1String(target.devicePath))));
                continue;
            }
            expected << QStringLiteral("Extracting ") + name + QStringLiteral("...")
                     << QStringLiteral("    extracting 'R") + QLatin1String(target.devicePath) + QLatin1Char('\'')
                     << QStringLiteral("        ") + name + QStringLiteral(" chunk extracted.") << okLine;
            EXPECT_EQ(device.readFile(QLatin1String(target.devicePath)), contentOf(target.code)) << target.name;
        }
        expected << successLine;
        EXPECT_EQ(text(run.sequenceLog), text(expected)) << withMlo;
        EXPECT_EQ(run.panel.toStdString(), panelOf(-1).toStdString());
        // The tag has 14 characters and two zero bytes fill it up to 16. The length is given
        // because a QByteArray made from the bare literal would end at the first zero.
        EXPECT_EQ(device.ramWindow().left(16), QByteArray("UPDATE_SUCCESS\0\0", 16));
        EXPECT_TRUE(run.scriptsRan.isEmpty());
        // The package did contain a user kernel, chunk 14. An empty directory shows that a service
        // package neither installs it nor leaves a temporary file of it.
        EXPECT_TRUE(QDir(device.path(QStringLiteral("/emmc/kernel"))).isEmpty());
        for (const char *dir : {"/emmc/boot", "/emmc/service"})
            EXPECT_TRUE(QDir(device.path(QLatin1String(dir))).entryList({QStringLiteral("*.tmp")}).isEmpty());
    }
}

// The package the demo installs succeeds.
TEST(SequenceRun, DemoPackageSucceeds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the demo's entries on the root file system get owners: run as root or under fakeroot";
    SimulatedDevice device;
    const QString pkg = device.path(QStringLiteral("/demo.pkg"));
    // A build past the limit ends with exit code -1.
    const ToolResult demo = runTool(QStringLiteral("ozm-pkg-build"),
                                    {QStringLiteral(OZM_SOURCE_DIR "/examples/demo/demo.xml"), QStringLiteral("-o"), pkg}, 30000);
    // Fatal, because without a package the checks below would say nothing about the installer.
    ASSERT_EQ(demo.exitCode, 0) << demo.errorLines.join(QLatin1Char('\n')).toStdString();
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), successText);
    EXPECT_EQ(device.logFiles(), QStringList{QStringLiteral("001_success.log")});
    EXPECT_EQ(panelPicture(device).value(2).toStdString(), panelOf(-1).toStdString());
    EXPECT_EQ(device.ramWindow().left(16), QByteArray("UPDATE_SUCCESS\0\0", 16));
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/boot/MLO")), QByteArray("demo MLO\n"));
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/kernel/uImage")), QByteArray("demo user kernel\n"));
    // The expected text has plain line feeds although it speaks of DOS line ends, so the
    // conversion is part of what is checked.
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/opt/demo/readme.txt")),
              QByteArray("Demo update package\n\nThis file was written with DOS line ends.\n"));
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/opt/demo/tool")), QByteArray("#!/bin/sh\necho \"demo tool\"\n"));
    // The archive's post_tar.sh ran in its directory and is gone.
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/opt/demo/etc/unpacked.txt")), QByteArray("demo app unpacked\n"));
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/opt/demo/post_tar.sh"))));
}

// A maintenance package does the service part, then the user part.
TEST(SequenceRun, MaintenancePackageInstallsBothParts)
{
    SimulatedDevice device;
    // The same files as for the service package, this time in table order behind the user kernel.
    // Here the kernel has to be installed as well, because the user part runs.
    QList<SysFile> files = {{14, "user kernel"}};
    for (const SysFileTarget &target : serviceFiles)
        files << SysFile{target.code, contentOf(target.code)};
    const Outcome run = install(device, packageOf(Maintenance, userScripts(), files));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText) << text(run.log);
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});
    for (const SysFileTarget &target : serviceFiles)
        EXPECT_EQ(device.readFile(QLatin1String(target.devicePath)), contentOf(target.code)) << target.name;
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/kernel/uImage")), QByteArray("user kernel"));
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/kernel/uImage.tmp"))));
    // The four numbers are the install flag 0, a write request for the kernel, none for the root
    // file system, and format size 16. The kernel chunk is what makes the second one a 1.
    EXPECT_EQ(run.scriptsRan, (QStringList{QStringLiteral("pre.sh []"), QStringLiteral("clean.sh []"),
                                           QStringLiteral("format.sh [0 1 0 16]"), QStringLiteral("post.sh []")}));
    // The user part follows the last service file.
    EXPECT_TRUE(containsInOrder(run.sequenceLog, {QStringLiteral("Extracting update launcher app config..."),
                                                  okLine, QStringLiteral("Extracting script's chunks...")}));
    EXPECT_TRUE(containsInOrder(run.sequenceLog, commitLines(true) + QStringList{successLine}));
}

// If vorna_usr cannot be mounted the run says so and goes on.
TEST(SequenceRun, VornaUsrNotMountableIsOnlyAWarning)
{
    // The option is set before the device is made from it. The same option with kernel or rootfs
    // ends a run with code 10, so this test marks the difference.
    Sim::Options options;
    options.failMount = QStringLiteral("vorna_usr");
    SimulatedDevice device(options);
    const Outcome run = install(device, packageOf(User, userScripts()));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText) << text(run.log);
    // The space check directly behind the failed mount shows that the sequence went on.
    EXPECT_TRUE(containsInOrder(run.sequenceLog, mountLines(false) + spaceLines()));
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});
}

// A user package of scripts only runs them all in their order, with
// format.sh told the install flag, the two write requests and the product's
// format size; post.sh runs with the log paused and its output continues the
// same numbered log.
TEST(SequenceRun, UserPackageOfScriptsOnlySucceeds)
{
    SimulatedDevice device;
    // Reads the log while the installer is still running, when it has its error name; the success
    // name comes at the end of the run. tr removes the carriage return and cut the first 22
    // characters, which leaves the bare message. The line expected from this shows that "Executing
    // script 'post.sh'..." is in the file before the script starts.
    ScriptPayloadFields post = script(QStringLiteral("post.sh"),
                                      "log=\"$OZM_SYSROOT/emmc/update/LOG/007_error.log\"\n"
                                      "echo \"log ends with: $(tail -n 1 \"$log\" | tr -d '\\r' | cut -c 23-)\"");
    QList<ScriptPayloadFields> scripts = userScripts();
    // Index 3 is post.sh in the list of userScripts().
    scripts.replace(3, post);
    // Last in the package, yet run between clean.sh and format.sh: the place of a condition script
    // is set by the sequence, not by the package.
    scripts << script(QStringLiteral("cond.sh"), "exit 0", 5);
    Sim::HandOver handOver;
    // The number of the log comes from the record, so the finished log has to be 007_success.log
    // and not the 001 of a run without one.
    handOver.logName = "007_error.log";
    const Outcome run = install(device, packageOf(User, scripts), &handOver);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText);
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("007_success.log")});
    const QStringList expected =
        extractedScripts({QStringLiteral("pre.sh"), QStringLiteral("clean.sh"), QStringLiteral("format.sh"),
                          QStringLiteral("post.sh"), QStringLiteral("cond.sh")})
        + scriptRun(QStringLiteral("pre.sh"), QString(), true) + scriptRun(QStringLiteral("clean.sh"), QString(), true)
        + QStringList{QStringLiteral("Executing condition scripts..."),
                      QStringLiteral("Executing script 'R/tmp/script/cond.sh '..."),
                      QStringLiteral("            process output:"), QStringLiteral("                cond.sh says hello"),
                      QStringLiteral("    exit: true.")}
        + formatLines(false, QStringLiteral("0 0 0 16")) + mountLines() + spaceLines() + contentLines(false)
        + postLines({QStringLiteral("                post.sh says hello"),
                     QStringLiteral("                log ends with: Executing script 'post.sh'...")})
        + commitLines(false) + QStringList{successLine};
    EXPECT_EQ(text(run.sequenceLog), text(expected));
    EXPECT_EQ(run.scriptsRan, (QStringList{QStringLiteral("pre.sh []"), QStringLiteral("clean.sh []"),
                                           QStringLiteral("cond.sh []"), QStringLiteral("format.sh [0 0 0 16]"),
                                           QStringLiteral("post.sh []")}));
    EXPECT_EQ(run.panel.toStdString(), panelOf(-1).toStdString());
    EXPECT_EQ(device.ramWindow().left(16), QByteArray("UPDATE_SUCCESS\0\0", 16));
    // The run leaves no script behind.
    EXPECT_TRUE(QDir(device.path(QStringLiteral("/tmp/script"))).entryList(QDir::Files).isEmpty());
}

// format.sh learns the install flag of the hand-over, whether the kernel and
// root-fs partitions are written, and the board's format size.
TEST(SequenceRun, FormatScriptArgumentsFollowTheBoardAndTheWriteRequests)
{
    // One row gives the board and the install flags, says whether a kernel is packed, and holds
    // the argument string that format.sh has to receive.
    struct Case
    {
        const char *boardId;
        quint32 installFlags;
        bool kernel;
        QString arguments;
    };
    // The first argument is the lowest bit of the flags: 1 and 3 give 1, 0 and 2 give 0. The third
    // stays 0 because no row installs anything on the root file system. The sizes are 16 for board
    // 7, 32 for boards 5 and 8, and 0 for boards 0 and 18, which still end in success, unlike
    // board 6 in the failure table.
    const Case cases[] = {
        {"7", 0, false, QStringLiteral("0 0 0 16")}, {"5", 1, true, QStringLiteral("1 1 0 32")},
        {"8", 3, false, QStringLiteral("1 0 0 32")}, {"0", 2, true, QStringLiteral("0 1 0 0")},
        {"18", 0, false, QStringLiteral("0 0 0 0")},
    };
    for (const Case &c : cases) {
        Sim::Options options;
        options.boardId = QLatin1String(c.boardId);
        SimulatedDevice device(options);
        // The install flags reach the installer through the hand-over record, so these runs need
        // one.
        Sim::HandOver handOver;
        handOver.installFlags = c.installFlags;
        handOver.logName = "001_error.log";
        QList<SysFile> kernel;
        if (c.kernel)
            kernel << SysFile{14, "kernel image"};
        const Outcome run = install(device, packageOf(User, userScripts(), kernel), &handOver);
        ASSERT_TRUE(run.result.sawFinalLine) << c.boardId << run.result.out.toStdString();
        EXPECT_EQ(run.result.lines.last(), successText) << c.boardId << text(run.log);
        EXPECT_TRUE(containsInOrder(run.sequenceLog, formatLines(c.kernel, c.arguments))) << c.boardId;
        EXPECT_TRUE(run.scriptsRan.contains(QStringLiteral("format.sh [") + c.arguments + QLatin1Char(']')))
            << c.boardId;
        EXPECT_EQ(device.readFile(QStringLiteral("/emmc/kernel/uImage")), c.kernel ? QByteArray("kernel image")
                                                                                  : QByteArray());
    }
}

// A service package without system files installs nothing and succeeds: the
// whole success end of the application follows.
TEST(SequenceRun, ServicePackageWithoutSystemFilesEndsInTheSuccessEnd)
{
    SimulatedDevice device;
    // With no system files and no scripts, the one chunk behind the header is the one that every
    // step skips.
    const Outcome run = install(device, packageOf(Service, {}));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText);
    // The failure text must not be printed anywhere in the output, not merely be missing from its
    // last line.
    EXPECT_EQ(indexOfLine(run.result.lines, failureText), -1);
    EXPECT_TRUE(containsInOrder(run.result.lines,
                                {QStringLiteral("SYSTEM UPDATE COMPLETED! Rebooting the system..."), successText}));
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_success.log")});
    EXPECT_EQ(text(run.sequenceLog),
              text(servicePartWithoutFiles() + QStringList{QStringLiteral("Update completed sucessfully.")}));
    EXPECT_EQ(run.panel.toStdString(), panelOf(-1).toStdString());
    EXPECT_EQ(device.ramWindow().left(16), QByteArray("UPDATE_SUCCESS\0\0", 16));
    EXPECT_TRUE(run.scriptsRan.isEmpty());
}

// The space check stands between the mounts and the content: a file is
// installed when its partition has room for it with the margin, and the run
// ends with code 11 when it has not. df reports what the case says.
TEST(SequenceRun, ContentIsInstalledOnlyWhenItFits)
{
    struct Case
    {
        // df reports blocks of 1024 bytes, so the 1 in the second case means 1024 bytes, enough
        // for the 9 bytes of the file.
        int availableKiB;
        bool fits;
    };
    for (const Case &c : {Case{0, false}, Case{1, true}}) {
        SimulatedDevice device;
        // The directory is handed to install() as a path prefix, so that the installer finds this
        // df in place of the system's.
        const QString stubDir = device.path(QStringLiteral("/df-stub"));
        ASSERT_TRUE(QDir().mkpath(stubDir));
        QFile df(stubDir + QStringLiteral("/df"));
        ASSERT_TRUE(df.open(QIODevice::WriteOnly));
        // Prints a heading and one data row, as df does. The fourth column carries the case's
        // value, and the second argument of the call comes back as the mount point.
        df.write("#!/bin/sh\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                 "echo \"/dev/sim 1000 1000 " + QByteArray::number(c.availableKiB) + " 99% $2\"\n");
        df.close();
        // Without the execute permission the stub could not be started as a command.
        ASSERT_TRUE(df.setPermissions(df.permissions() | QFile::ExeOwner));

        const QString source = device.path(QStringLiteral("/motd"));
        QFile motd(source);
        ASSERT_TRUE(motd.open(QIODevice::WriteOnly));
        motd.write("new motd\n");
        motd.close();
        FilePayloadFields file;
        file.destination = QStringLiteral("/rootfs/etc/motd");
        file.source = source;
        ChunkPayload payload;
        QString error;
        ASSERT_TRUE(file.payload(payload, &error)) << error.toStdString();
        // Makes the directory that the file is to be installed into.
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/emmc/rootfs/etc"))));
        PackageWriter writer = packageOf(User, userScripts());
        // 17 is the chunk type that goes with a file payload. It is added behind the scripts and
        // the chunk that packageOf() puts last.
        writer.addChunk(17, payload);

        const Outcome run = install(device, writer, nullptr, {stubDir});
        ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
        EXPECT_EQ(run.result.lines.last(), c.fits ? successText : failureText) << text(run.log);
        EXPECT_EQ(run.panel.toStdString(), panelOf(c.fits ? -1 : 11).toStdString());
        // 9 bytes with a margin of 10 %: 9 (9), against 0 or 1024 bytes.
        const QString measured = QStringLiteral("        FileSize : 9 request Size (fileSize * 1.1 , available: %1")
                                     .arg(c.availableKiB * 1024);
        EXPECT_TRUE(containsInOrder(run.sequenceLog, {QStringLiteral("    '/rootfs' required: 9 bytes."), measured}))
            << text(run.sequenceLog);
        if (!c.fits) {
            // Being the last line, it also shows that neither the content steps nor post.sh
            // followed.
            EXPECT_EQ(run.sequenceLog.last().toStdString(),
                      "        Not enough memory on partition '/rootfs'. Required: 9(9), available: 0");
        }
        // In the failing case nothing may have been written.
        EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/etc/motd")),
                  c.fits ? QByteArray("new motd\n") : QByteArray());
    }
}

// --- Failure codes -------------------------------------------------------

struct FailureCase
{
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *name;
    quint16 type;
    QList<ScriptPayloadFields> scripts;
    // The code shown on the panel. 0 is a failure here as well: a failing post.sh ends with it.
    int code;
    // What the sequence logged, from its start to the end of the run.
    QStringList sequenceLog;
    // Shows how far the run came: a script behind the failing step must not appear.
    QStringList scriptsRan;
    // The partition's name without a slash; empty when no mount is to fail. This and the members
    // below have defaults, so a row can stop early, but the rows are filled in by position: one
    // that needs a later member has to spell out those before it.
    QString failMount = QString();
    // The script directory is a regular file: it can neither be used nor made.
    bool scriptDirIsFile = false;
    QString boardId = QStringLiteral("7");
    // For the rows that need a kernel or a damaged system file; the others install none.
    QList<SysFile> sysFiles = {};
};

// gtest finds this through the argument's type, so it has to stay in the same namespace as
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class SequenceFailure : public ::testing::TestWithParam<FailureCase>
{
};

// Builds the device and package of one row, runs the installer and checks every trace of the
// failure. The whole sequence log is compared, so a step that still ran after the failing one
// shows up as extra lines.
TEST_P(SequenceFailure, EndsWithItsCodeAndNothingAfterTheFailingStep)
{
    const FailureCase &c = GetParam();
    Sim::Options options;
    options.failMount = c.failMount;
    options.boardId = c.boardId;
    SimulatedDevice device(options);
    if (c.scriptDirIsFile) {
        // Opening for writing creates an empty file where the directory should be, and leaving the
        // block closes it before the run.
        QFile blocker(device.path(QStringLiteral("/tmp/script")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const Outcome run = install(device, packageOf(c.type, c.scripts, c.sysFiles));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), failureText);
    EXPECT_EQ(run.panel.toStdString(), panelOf(c.code).toStdString());
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_error.log")});
    EXPECT_EQ(text(run.sequenceLog), text(c.sequenceLog));
    EXPECT_EQ(run.scriptsRan, c.scriptsRan);
    // A failed run leaves the hand-over record as it found it: no success tag.
    EXPECT_EQ(device.ramWindow().left(16), QByteArray(16, '\0'));
}

// The constants from here to the table are built from one another and from okLine and failedLine
// when the program starts. Within one source file this happens in the order of definition, so none
// of them may be moved above something it uses.
const QStringList everyScriptName = {QStringLiteral("pre.sh"), QStringLiteral("clean.sh"),
                                     QStringLiteral("format.sh"), QStringLiteral("post.sh")};

// The user part up to the write requests, with the four scripts.
const QStringList userStart = extractedScripts(everyScriptName) + scriptRun(QStringLiteral("pre.sh"), QString(), true)
    + scriptRun(QStringLiteral("clean.sh"), QString(), true) + QStringList{QStringLiteral("Executing condition scripts...")};
const QStringList preAndClean = {QStringLiteral("pre.sh []"), QStringLiteral("clean.sh []")};
// Holds the arguments for board 7 without a kernel. Rows with a kernel or another board build
// their own list.
const QStringList upToFormat = preAndClean + QStringList{QStringLiteral("format.sh [0 0 0 16]")};

// Swaps one script for another of the same name and keeps its place in the package. A name that is
// not among the four leaves the list unchanged without any message.
QList<ScriptPayloadFields> userScriptsWith(const ScriptPayloadFields &replacement)
{
    QList<ScriptPayloadFields> scripts = userScripts();
    for (ScriptPayloadFields &fields : scripts) {
        if (fields.name == replacement.name)
            fields = replacement;
    }
    return scripts;
}

// Everything up to post.sh, for a user package without a kernel.
const QStringList upToPost = userStart + formatLines(false, QStringLiteral("0 0 0 16")) + mountLines() + spaceLines()
    + contentLines(false);

// Each expected log stops at the failing step. The code depends on the part of the sequence as
// well as on the fault: having no scripts gives 9 for a user package but 7 for a maintenance
// package. When the service partition cannot be mounted, the log already holds the MLO and u-boot
// steps, so that mount comes after the boot files. The damaged u-boot file carries a digest of 16
// times x, which does not belong to its content.
const FailureCase failureCases[] = {
    {"InvalidType", Invalid, userScripts(), 1, {}, {}},
    {"MaintenanceBootNotMountable", Maintenance, userScripts(), 6, {}, {}, QStringLiteral("boot")},
    {"MaintenanceServiceNotMountable", Maintenance, userScripts(), 6,
     noSysFile(QStringLiteral("MLO")) + noSysFile(QStringLiteral("u-boot")), {}, QStringLiteral("service")},
    {"ScriptDirectoryCannotBeMade", User, userScripts(), 8, {}, {}, QString(), true},
    {"UserWithoutAnyScript", User, {}, 9,
     extractedScripts({}) + QStringList{QStringLiteral("   no chunk scripts found.")}, {}},
    {"MaintenanceWithoutAnyScript", Maintenance, {}, 7,
     servicePartWithoutFiles() + extractedScripts({})
         + QStringList{QStringLiteral("Executing condition scripts..."), QStringLiteral("   no chunk scripts found.")},
     {}},
    // The missing pre.sh is still run by its path: the shell finds nothing.
    {"UserWithoutPreSh", User, {script(QStringLiteral("clean.sh")), script(QStringLiteral("post.sh"))}, 9,
     extractedScripts({QStringLiteral("clean.sh"), QStringLiteral("post.sh")})
         + QStringList{QStringLiteral("Executing script '/pre.sh '..."), QStringLiteral("            process output:"),
                       failedLine},
     {}},
    {"PreShFails", User, {script(QStringLiteral("pre.sh"), "exit 1"), script(QStringLiteral("clean.sh"))}, 9,
     extractedScripts({QStringLiteral("pre.sh"), QStringLiteral("clean.sh")})
         + scriptRun(QStringLiteral("pre.sh"), QString(), false),
     {QStringLiteral("pre.sh []")}},
    {"CleanShFails", User, {script(QStringLiteral("pre.sh")), script(QStringLiteral("clean.sh"), "exit 3")}, 9,
     extractedScripts({QStringLiteral("pre.sh"), QStringLiteral("clean.sh")})
         + scriptRun(QStringLiteral("pre.sh"), QString(), true)
         + scriptRun(QStringLiteral("clean.sh"), QString(), false),
     {QStringLiteral("pre.sh []"), QStringLiteral("clean.sh []")}},
    // A system file that does not match its digest ends the service part;
    // the old file stays.
    {"CorruptUBootEndsTheServicePart", Maintenance, userScripts(), 7,
     noSysFile(QStringLiteral("MLO"))
         + QStringList{QStringLiteral("Extracting u-boot..."), QStringLiteral("    extracting 'R/emmc/boot/u-boot.bin'"),
                       failedLine},
     {}, QString(), false, QStringLiteral("7"), {{13, "u-boot", QByteArray(16, 'x')}}},
    {"FormatShFails", User, userScriptsWith(script(QStringLiteral("format.sh"), "exit 2")), 9,
     userStart + formatLines(false, QStringLiteral("0 0 0 16"), false), upToFormat},
    {"KernelNotMountable", User, userScripts(), 10,
     userStart + formatLines(false, QStringLiteral("0 0 0 16"))
         + QStringList{QStringLiteral("Mounting partition /kernel: failed.")},
     upToFormat, QStringLiteral("kernel")},
    {"RootfsNotMountable", User, userScripts(), 10,
     userStart + formatLines(false, QStringLiteral("0 0 0 16"))
         + QStringList{QStringLiteral("Mounting partition /kernel: succeeded."),
                       QStringLiteral("Mounting partition /rootfs: failed.")},
     upToFormat, QStringLiteral("rootfs")},
    // Board 6 is no product of the table: format.sh is told size 0 and the
    // run ends once the three partitions are mounted.
    {"ProductNotSupported", User, userScripts(), 3,
     userStart + formatLines(false, QStringLiteral("0 0 0 0")) + mountLines()
         + QStringList{QStringLiteral("Product not supported.")},
     preAndClean + QStringList{QStringLiteral("format.sh [0 0 0 0]")}, QString(), false, QStringLiteral("6")},
    {"PostShFails", User, userScriptsWith(script(QStringLiteral("post.sh"), "exit 1")), 0,
     upToPost + postLines({QStringLiteral("                post.sh says hello")}, false),
     upToFormat + QStringList{QStringLiteral("post.sh []")}},
    // The extracted kernel is gone when it is to be committed: the
    // instrument would be left without a user kernel, so no success.
    {"UserKernelCommitFails", User,
     userScriptsWith(script(QStringLiteral("post.sh"), "rm \"$OZM_SYSROOT/emmc/kernel/uImage.tmp\"")), 7,
     userStart + formatLines(true, QStringLiteral("0 1 0 16")) + mountLines() + spaceLines() + contentLines(true)
         + postLines({QStringLiteral("                post.sh says hello")})
         + QStringList{QStringLiteral("Committing user kernel..."), QStringLiteral("    renaming 'R/emmc/kernel/uImage'"),
                       failedLine},
     preAndClean + QStringList{QStringLiteral("format.sh [0 1 0 16]"), QStringLiteral("post.sh []")}, QString(), false,
     QStringLiteral("7"), {{14, "kernel image"}}},
};

INSTANTIATE_TEST_SUITE_P(Codes, SequenceFailure, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
