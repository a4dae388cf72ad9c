// ctest-labels: run
// Runs of the real installer on packages that carry shell scripts.
#include "tests/support/InstallerRun.h"
#include "tests/support/MemoryCard.h"
#include "tests/support/ScriptFields.h"

#include "pkg/Chunk.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Puts a package of scripts and optional files on the memory card of a simulated device, runs the
// installer on it with -p, and checks the printed output, the log and the tree left behind.
// install() builds and runs for the tests and hands back a ScriptRun, while the device stays with
// the test, which reads files from it afterwards. One device serves one run, since install()
// expects exactly one log. Scripts that have to prove that they ran append to /tmp/ran.txt on the
// device, so the order of its lines is the order of the runs.
struct ScriptRun
{
    RunResult result;
    QStringList log;
    qint64 packageSize = 0;
};

// Installs a user package of these scripts followed by these files.
ScriptRun install(SimulatedDevice &device, const QList<ScriptPayloadFields> &scripts,
                  const QList<FilePayloadFields> &files = {})
{
    // Chunks go into the package in the order they are added: the header, the scripts in list
    // order, then the files. The extraction log follows that order, so a test's list decides what
    // it has to expect.
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addHeader(header);
    for (const ScriptPayloadFields &fields : scripts) {
        ChunkPayload payload;
        QString error;
        // install() returns a value, and an ASSERT_ macro needs a function returning void. A
        // payload that cannot be built is therefore recorded as a failure here and the run still
        // goes ahead.
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    for (const FilePayloadFields &fields : files) {
        ChunkPayload payload;
        QString error;
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(Chunk::FILE, payload);
    }
    ScriptRun run;
    const QString pkg = putOnMemoryCard(device, writer);
    run.packageSize = writer.packageSize();
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    run.result = runInstaller(device, options);
    // The run's one log, whether it ended as a success or an error log.
    const QStringList logs = device.logFiles();
    EXPECT_EQ(logs.size(), 1) << logs.join(QLatin1Char(' ')).toStdString();
    // Without a log run.log stays empty. The failure is already recorded above, and first() must
    // not be called on an empty list.
    if (!logs.isEmpty())
        run.log = device.logMessages(logs.first());
    return run;
}

// Each script counts twice its length in the byte total the run reports:
// once for its extraction, once for its run.
TEST(ScriptsRun, ScriptsCountTwiceTheirLengthInTheByteTotal)
{
    SimulatedDevice device;
    const QByteArray pre = shellScript("exit 0");
    const QByteArray c1 = shellScript("echo condition three\nexit 0");
    const ScriptRun run = install(device, {script("pre.sh", 0xFFFF, pre), script("c1.sh", 3, c1)});
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    const QStringList counts = byteCountLines(run.result);
    // Fatal, because at(1) below would run past the end of a shorter list.
    ASSERT_GE(counts.size(), 2) << run.result.out.toStdString();
    // The first count is the size of the whole package, the second the work to be done. Scripts of
    // 20 and 30 bytes would make the second line "Byte count is 100".
    EXPECT_EQ(counts.at(0), QStringLiteral("Byte count is %1").arg(run.packageSize));
    EXPECT_EQ(counts.at(1), QStringLiteral("Byte count is %1").arg(2 * (pre.size() + c1.size())));
    EXPECT_TRUE(containsInOrder(run.log, {QStringLiteral("Calculating bytes to process..."), QStringLiteral("OK.")}))
        << run.log.join(QLatin1Char('\n')).toStdString();
}

// Every script records its name, its argument count and its mode.
QByteArray recordingScript(const QByteArray &tail = QByteArray())
{
    // $0 is cut to its last part, so the record looks the same for a script started by name and
    // one started by path. The record comes before the tail: a script whose tail is "exit 1" has
    // still left its line, for example "c2.sh 0 744".
    return shellScript("echo \"$(basename \"$0\") $# $(stat -c %a \"$0\")\" >> \"$OZM_SYSROOT/tmp/ran.txt\"\n"
                       + tail);
}

// A user package: its scripts are extracted into the script directory with
// mode 744, pre.sh and clean.sh run by name, then the condition scripts
// alone, each with its path and one blank as its command line, and their
// results are logged.
TEST(ScriptsRun, UserPackageScriptsAndConditionScripts)
{
    SimulatedDevice device;
    // 0xFFFF marks an ordinary script, 3 and 4 are condition ids. c2.sh exits with 1 and post.sh
    // still runs later: a false condition is a result, not a failure of the run.
    const ScriptRun run = install(device, {script("pre.sh", 0xFFFF, recordingScript()),
                                           script("clean.sh", 0xFFFF, recordingScript()),
                                           script("c1.sh", 3, recordingScript("exit 0")),
                                           script("c2.sh", 4, recordingScript("exit 1")),
                                           script("post.sh", 0xFFFF, recordingScript())});
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    const QString scriptDir = device.path(QStringLiteral("/tmp/script"));
    const QString extracted = QStringLiteral("        extracted.");
    // An ordinary script is logged by its name behind a slash, a condition script by its full path
    // on the device. The recording scripts send their text to a file, so no line stands between
    // "process output:" and the outcome.
    const QStringList expected = {
        QStringLiteral("Extracting script's chunks..."),
        QStringLiteral("   extracting script pre.sh"), extracted,
        QStringLiteral("   extracting script clean.sh"), extracted,
        QStringLiteral("   extracting script c1.sh"), extracted,
        QStringLiteral("   extracting script c2.sh"), extracted,
        QStringLiteral("   extracting script post.sh"), extracted,
        QStringLiteral("   script chunks extracted."),
        QStringLiteral("OK."),
        QStringLiteral("Executing script '/pre.sh '..."),
        QStringLiteral("            process output:"),
        QStringLiteral("OK."),
        QStringLiteral("Executing script '/clean.sh '..."),
        QStringLiteral("            process output:"),
        QStringLiteral("OK."),
        QStringLiteral("Executing condition scripts..."),
        QStringLiteral("Executing script '") + scriptDir + QStringLiteral("/c1.sh '..."),
        QStringLiteral("            process output:"),
        QStringLiteral("    exit: true."),
        QStringLiteral("Executing script '") + scriptDir + QStringLiteral("/c2.sh '..."),
        QStringLiteral("            process output:"),
        QStringLiteral("    exit: false."),
    };
    const int start = indexOfLine(run.log, expected.first());
    ASSERT_GE(start, 0) << run.log.join(QLatin1Char('\n')).toStdString();
    // The slice has to match line for line, so an extra line in between fails the test just as a
    // missing one does. What is logged after the result of c2.sh is left open.
    EXPECT_EQ(run.log.mid(start, expected.size()), expected) << run.log.join(QLatin1Char('\n')).toStdString();
    // The ordinary scripts ran only by name, the condition scripts only as
    // such; none received an argument.
    EXPECT_EQ(device.readFile(QStringLiteral("/tmp/ran.txt")),
              QByteArray("pre.sh 0 744\nclean.sh 0 744\nc1.sh 0 744\nc2.sh 0 744\npost.sh 0 744\n"));
    // The scripts do not outlive the run.
    EXPECT_TRUE(QDir(scriptDir).isEmpty());
}

// The condition scripts decide which entries are installed: only those
// whose condition's script exited with 0, and those without a condition.
TEST(ScriptsRun, ConditionScriptsDecideWhichFilesAreInstalled)
{
    SimulatedDevice device;
    const QString source = device.path(QStringLiteral("/media/source"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    {
        // The inner block ends the life of the QFile, which closes it and writes out its buffer
        // before install() builds payloads from the source.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("content\n");
    }
    // -1 stands for no condition; in 16 bits it is the same pattern as the 0xFFFF of the ordinary
    // scripts. Another value is the id of the script that decides about the file.
    const auto fileWithCondition = [&](const char *destination, qint16 conditionId) {
        FilePayloadFields fields;
        fields.source = source;
        fields.destination = QLatin1String(destination);
        fields.attributes.conditionId = conditionId;
        return fields;
    };
    // Id 3 exits with 0, id 4 with 2, id 5 belongs to no script of the package, and id 6 is four
    // bytes that are no shell script. Exit code 2 shows that a false condition need not be exactly
    // 1.
    const ScriptRun run = install(device,
                                  {script("pre.sh", 0xFFFF, shellScript("exit 0")),
                                   script("clean.sh", 0xFFFF, shellScript("exit 0")),
                                   script("post.sh", 0xFFFF, shellScript("exit 0")),
                                   script("yes.sh", 3, shellScript("exit 0")),
                                   script("no.sh", 4, shellScript("exit 2")),
                                   script("cannot-start.sh", 6, QByteArray("\x01\x02\x03\x04", 4))},
                                  {fileWithCondition("/rootfs/always", -1), fileWithCondition("/rootfs/yes", 3),
                                   fileWithCondition("/rootfs/no", 4), fileWithCondition("/rootfs/unrecorded", 5),
                                   fileWithCondition("/rootfs/cannot-start", 6)});
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    // Files left out by their condition do not turn the run into a failure.
    EXPECT_EQ(run.result.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << run.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/always"))));
    EXPECT_TRUE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/yes"))));
    // The three reasons for leaving a file out lead to the same log line, so an id without a
    // script counts as not satisfied.
    for (const auto &[name, id] : {std::pair{"no", 4}, std::pair{"unrecorded", 5}, std::pair{"cannot-start", 6}}) {
        EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/emmc/rootfs/") + QLatin1String(name)))) << name;
        EXPECT_GE(indexOfLine(run.log, QStringLiteral("        condition [%1] not satisfied for file creation: '/rootfs/%2'.")
                                           .arg(id)
                                           .arg(QLatin1String(name))),
                  0)
            << name << "\n" << run.log.join(QLatin1Char('\n')).toStdString();
    }
    // The two false results come from ids 4 and 6. Id 5 has no script and so no result line to
    // look for.
    EXPECT_TRUE(containsInOrder(run.log, {QStringLiteral("Executing condition scripts..."),
                                          QStringLiteral("    exit: true."), QStringLiteral("    exit: false."),
                                          QStringLiteral("    exit: false.")}))
        << run.log.join(QLatin1Char('\n')).toStdString();
}

// A script name that would leave the script directory stops the run at the
// script extraction, with nothing written outside the directory.
TEST(ScriptsRun, ScriptNameLeavingTheDirectoryIsRefused)
{
    SimulatedDevice device;
    // The valid pre.sh comes first, so the log can show that a script already extracted is not run
    // once a later name is refused.
    const ScriptRun run = install(device, {script("pre.sh", 0xFFFF, recordingScript()),
                                           script("../evil.sh", 0xFFFF, recordingScript())});
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off"));
    EXPECT_TRUE(containsInOrder(run.log, {QStringLiteral("Extracting script's chunks..."),
                                          QStringLiteral("   extracting script pre.sh"),
                                          QStringLiteral("        extracted."),
                                          QStringLiteral("   invalid script name: '../evil.sh'."),
                                          QStringLiteral("FAILED.")}))
        << run.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(indexOfLine(run.log, QStringLiteral("Executing script '/pre.sh '...")), -1);
    // "../evil.sh" leads from the script directory /tmp/script to this path.
    EXPECT_FALSE(QFile::exists(device.path(QStringLiteral("/tmp/evil.sh"))));
    // Either script would have added a line here if it had run.
    EXPECT_TRUE(device.readFile(QStringLiteral("/tmp/ran.txt")).isEmpty());
}

} // namespace
