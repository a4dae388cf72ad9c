// Runs of the real installer through the installation sequence of each
// package type: what it printed, the whole log, the panel it left, the
// on-chip RAM and the tree on the simulated instrument.
#include "support/InstallerRun.h"

#include "PackageWriter.h"
#include "ScriptPayload.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

const QString successText = QStringLiteral("Would show OK on the matrix controller here.");
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
const QString okLine = QStringLiteral("OK.");
const QString failedLine = QStringLiteral("FAILED.");

enum PackageType : quint16 { Service = 1, User = 2, Maintenance = 3, Invalid = 255 };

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
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
}

PackageWriter packageOf(quint16 type, const QList<ScriptPayloadFields> &scripts)
{
    HeaderFields header;
    header.packageType = type;
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    writer.addHeader(header);
    addScripts(writer, scripts);
    // Skipped by every step; it gives a package without scripts something
    // to count.
    writer.addChunk(25, QByteArray("no reader takes this"));
    return writer;
}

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
    QStringList scriptsRan;
};

QStringList panelPicture(const SimulatedDevice &device)
{
    QProcess viewer;
    viewer.start(toolPath(QStringLiteral("ozm-panel-view")), {device.path(QStringLiteral("/dev/jvd_panel"))});
    if (!viewer.waitForFinished(10000) || viewer.exitCode() != 0) {
        ADD_FAILURE() << "ozm-panel-view failed: " << viewer.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromLocal8Bit(viewer.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString panelOf(int code)
{
    if (code < 0)
        return QStringLiteral("|   |   | D | O | N | E |");
    const QString digits = QString::asprintf("%02x", code).toUpper();
    return QStringLiteral("|   |   |   | E | %1 | %2 |").arg(digits.at(0)).arg(digits.at(1));
}

Outcome install(SimulatedDevice &device, const PackageWriter &writer)
{
    Outcome run;
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    EXPECT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    QString error;
    EXPECT_TRUE(writer.write(pkg, &error)) << error.toStdString();
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    run.result = runInstaller(device, options);
    run.logFiles = device.logFiles();
    if (!run.logFiles.isEmpty())
        run.log = device.logMessages(run.logFiles.first());
    for (QString &line : run.log)
        line.replace(pkg, QStringLiteral("PKG"));
    const int counted = indexOfLine(run.log, QStringLiteral("Calculating bytes to process..."));
    if (counted >= 0)
        run.sequenceLog = run.log.mid(counted + 2);
    run.panel = panelPicture(device).value(2);
    run.scriptsRan = QString::fromLocal8Bit(device.readFile(QStringLiteral("/ran.txt")))
                         .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// --- Expected log lines --------------------------------------------------

QStringList noSysFile(const QString &name)
{
    return {QStringLiteral("Extracting ") + name + QStringLiteral("..."),
            QStringLiteral("    no ") + name + QStringLiteral(" chunk found."), okLine};
}

QStringList servicePartWithoutFiles()
{
    QStringList lines;
    for (const char *name : {"MLO", "u-boot", "service kernel", "service rootfs", "service app",
                             "service app config", "update launcher app", "update launcher app config"})
        lines += noSysFile(QLatin1String(name));
    return lines;
}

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
    return {QStringLiteral("Executing script '/") + name + QLatin1Char(' ') + args + QStringLiteral("'..."),
            QStringLiteral("            process output:"),
            QStringLiteral("                ") + name + QStringLiteral(" says hello"),
            ok ? okLine : failedLine};
}

// --- Success ends --------------------------------------------------------

// A service package without system files installs nothing and succeeds: the
// whole success end of the application follows.
TEST(SequenceRun, ServicePackageWithoutSystemFilesEndsInTheSuccessEnd)
{
    SimulatedDevice device;
    const Outcome run = install(device, packageOf(Service, {}));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), successText);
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

// --- Failure codes -------------------------------------------------------

struct FailureCase
{
    const char *name;
    quint16 type;
    QList<ScriptPayloadFields> scripts;
    int code;
    // What the sequence logged, from its start to the end of the run.
    QStringList sequenceLog;
    QStringList scriptsRan;
    QString failMount = QString();
    // The script directory is a regular file: it can neither be used nor made.
    bool scriptDirIsFile = false;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class SequenceFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(SequenceFailure, EndsWithItsCodeAndNothingAfterTheFailingStep)
{
    const FailureCase &c = GetParam();
    Sim::Options options;
    options.failMount = c.failMount;
    SimulatedDevice device(options);
    if (c.scriptDirIsFile) {
        QFile blocker(device.path(QStringLiteral("/tmp/script")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const Outcome run = install(device, packageOf(c.type, c.scripts));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(run.result.lines.last(), failureText);
    EXPECT_EQ(run.panel.toStdString(), panelOf(c.code).toStdString());
    EXPECT_EQ(run.logFiles, QStringList{QStringLiteral("001_error.log")});
    EXPECT_EQ(text(run.sequenceLog), text(c.sequenceLog));
    EXPECT_EQ(run.scriptsRan, c.scriptsRan);
    // A failed run leaves the hand-over record as it found it: no success tag.
    EXPECT_EQ(device.ramWindow().left(16), QByteArray(16, '\0'));
}

const QStringList everyScriptName = {QStringLiteral("pre.sh"), QStringLiteral("clean.sh"),
                                     QStringLiteral("format.sh"), QStringLiteral("post.sh")};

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
};

INSTANTIATE_TEST_SUITE_P(Codes, SequenceFailure, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
