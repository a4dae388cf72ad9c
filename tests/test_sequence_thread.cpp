// ctest-labels: threads
// The installation sequence run by the install thread in this process, on a
// simulated instrument: what only the process itself sees, the error and
// warning records, the completion code and the scriptStarted signals.
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "app/Log.h"
#include "install/InstallThread.h"
#include "install/Partitions.h"
#include "install/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Outcome of one run, filled in by the slots in runThread. The defaults describe a run that has
// not reported: done is false and code is -1, which no row of recordCases expects, so a run ended
// by the timeout cannot pass for a finished one.
struct ThreadRun
{
    bool done = false;
    bool ok = false;
    int code = -1;
    // One entry for each scriptStarted signal, in order of arrival: {true, false} is one script
    // with its start and its end.
    QList<bool> scriptSignals;
    QString records;
};

// The body goes between the interpreter line and a newline, so "exit 1" becomes "#!/bin/sh", "exit
// 1". The default succeeds, and a case has to spell out only the script that fails.
ScriptPayloadFields script(const QString &name, const QByteArray &body = "exit 0")
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.script = "#!/bin/sh\n" + body + "\n";
    return fields;
}

QList<ScriptPayloadFields> userScripts()
{
    return {script(QStringLiteral("pre.sh")), script(QStringLiteral("clean.sh")), script(QStringLiteral("format.sh")),
            script(QStringLiteral("post.sh"))};
}

// Chunks follow the header in the order of the list. EXPECT is used here because a gtest ASSERT
// can only stand in a function that returns void.
PackageWriter packageOf(quint16 type, const QList<ScriptPayloadFields> &scripts)
{
    HeaderFields header;
    header.packageType = type;
    PackageWriter writer;
    writer.addHeader(header);
    for (const ScriptPayloadFields &fields : scripts) {
        ChunkPayload payload;
        EXPECT_TRUE(fields.payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    writer.addChunk(25, QByteArray("counted, never read"));
    return writer;
}

// Runs one installation of the package on the install thread and waits for
// Done (60 s at most).
ThreadRun runThread(const SimulatedDevice &device, const PackageWriter &writer)
{
    ThreadRun run;
    // QCoreApplication keeps a reference to argc, so argc must be declared before app and outlive
    // it.
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Paths::initForSysroot(device.root());
    ClearPartitionTables();
    // PATH belongs to the whole process: the stub directory goes in front so that its programs are
    // found first, and the old value is put back before returning.
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(Sim::stubBinDir(device.root())) + ':' + oldPath);
    const QString pkg = device.path(QStringLiteral("/update.pkg"));
    EXPECT_TRUE(writer.write(pkg));
    // Drops records left by earlier work in this process, so that the text taken after the run
    // comes from this run alone.
    TakeErrorText();
    {
        InstallThread thread;
        // With app as context object the slots run in this thread, inside app.exec(), although the
        // signals come from the install thread. That is why run needs no lock.
        QObject::connect(&thread, &InstallThread::scriptStarted, &app,
                         [&run](bool start) { run.scriptSignals << start; });
        QObject::connect(&thread, &InstallThread::Done, &app, [&run, &app](bool ok, int code) {
            run.done = true;
            run.ok = ok;
            run.code = code;
            app.quit();
        });
        // Quitting this way leaves done false, which the test reports as a failure instead of
        // hanging.
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        thread.Start(true, pkg, QStringLiteral("001_error.log"), 0, false);
        app.exec();
        // Done can arrive while the thread is still finishing, and a QThread must not be destroyed
        // while it runs.
        thread.wait(10000);
    }
    run.records = TakeErrorText();
    qputenv("PATH", oldPath);
    return run;
}

// Rows are filled by position. The last three members have defaults, so a row can stop early, but
// one that sets ok must also give failMount and scriptDirIsFile.
struct RecordCase
{
    const char *name;
    quint16 type;
    QList<ScriptPayloadFields> scripts;
    int code;
    // "%1" stands for the tree's root, "%2" for the current directory.
    QString records;
    QList<bool> scriptSignals;
    QString failMount = QString();
    bool scriptDirIsFile = false;
    bool ok = false;
};

// gtest finds this by argument lookup and prints the case name instead of the bytes of the struct.
void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class SequenceRecords : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(SequenceRecords, OutcomeIsRecordedWithItsCode)
{
    const RecordCase &c = GetParam();
    Sim::Options options;
    options.failMount = c.failMount;
    SimulatedDevice device(options);
    // A plain file that occupies the name keeps the installer from creating the directory
    // /tmp/script.
    if (c.scriptDirIsFile) {
        QFile blocker(device.path(QStringLiteral("/tmp/script")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const ThreadRun run = runThread(device, packageOf(c.type, c.scripts));
    ASSERT_TRUE(run.done);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.code, c.code);
    QString records = c.records;
    // replace() leaves a text without markers as it is, which suits the rows that name no path.
    records.replace(QStringLiteral("%1"), device.root()).replace(QStringLiteral("%2"), QDir::currentPath());
    EXPECT_EQ(run.records.toStdString(), records.toStdString());
    EXPECT_EQ(run.scriptSignals, c.scriptSignals);
}

// A failing clean.sh shows only in code 9 and leaves no record. A failing /vorna_usr is just a
// warning: the code stays 0 and post.sh still runs, hence two pairs of signals.
const RecordCase recordCases[] = {
    {"InvalidType", 255, {}, 1, QStringLiteral("Error [402]: invalid pkg type code: 255\n"), {}},
    {"BootNotMountable", 3, {}, 6, QStringLiteral("Error [501]: can't mount partition: /boot\n"), {},
     QStringLiteral("boot")},
    {"ServiceNotMountable", 1, {}, 6, QStringLiteral("Error [501]: can't mount partition: /service\n"), {},
     QStringLiteral("service")},
    {"ScriptDirectoryCannotBeMade", 2, {}, 8,
     QStringLiteral("Error [403]: can't create extract dir: %1/tmp/script from %2\n"), {}, QString(), true},
    // pre.sh runs between the two signals; clean.sh runs without them.
    {"CleanShFailsAfterPreSh", 2, {script(QStringLiteral("pre.sh")), script(QStringLiteral("clean.sh"), "exit 1")},
     9, QString(), {true, false}},
    {"KernelNotMountable", 2, userScripts(), 10, QStringLiteral("Error [501]: can't mount partition: /kernel\n"),
     {true, false}, QStringLiteral("kernel")},
    // pre.sh and post.sh each run between a start and an end signal.
    {"VornaUsrNotMountable", 2, userScripts(), 0, QStringLiteral("Warning [501]: can't mount partition: /vorna_usr\n"),
     {true, false, true, false}, QStringLiteral("vorna_usr"), false, true},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Codes, SequenceRecords, ::testing::ValuesIn(recordCases),
                         [](const ::testing::TestParamInfo<RecordCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
