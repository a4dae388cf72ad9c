// Waits out a real 30-second limit: outside the daily loop.
// ctest-slow: ExecuteProcess.ProgramStillRunningAtTheLimitFailsAndIsStopped
// ctest-waits: ExecuteProcess.ProgramStillRunningAtTheLimitFailsAndIsStopped

#include "app/Log.h"
#include "install/FileDateTime.h"
#include "install/Paths.h"
#include "install/ProcessRunner.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <csignal>
#include <sys/stat.h>

namespace {

// An installation log in a temporary tree, read back without time stamps.
class LoggedTest : public ::testing::Test
{
protected:
    // The paths have to point into the temporary tree before the log is opened, because the log
    // directory is derived from them.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Paths::initForSysroot(dir.path());
        ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    }

    // Closes the log while its directory still exists; dir is removed later, when the fixture is
    // destroyed.
    void TearDown() override { CloseLog(LogPause); }

    // Closes the log before reading the file and reopens it afterwards, so that a test can go on
    // logging and TearDown() finds an open log. The result covers everything logged since SetUp(),
    // not just what is new since the last call.
    QStringList loggedMessages()
    {
        CloseLog(LogPause);
        QFile file(Paths::get().logDir + QStringLiteral("/001_error.log"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromLatin1(file.readAll());
        EXPECT_TRUE(ReopenLog());
        QStringList messages;
        // Lines end in CR LF. The pattern is used for its length only: 22 characters of stamp and
        // separator are cut from the front of a line, and the message keeps its own leading
        // blanks.
        for (const QString &line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            messages << line.mid(QStringLiteral("yyyy/MM/dd hh:mm:ss - ").size());
        return messages;
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    QTemporaryDir dir;
};

// ---- LogProcessOutput

struct OutputCase
{
    // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
    const char *name;
    QString text;
    bool isError;
    QStringList expected;
};

// Joins the log fixture with the parameter interface, so GetParam() and loggedMessages() are both
// at hand in one test.
class LogProcessOutputTest : public LoggedTest, public ::testing::WithParamInterface<OutputCase>
{
};

TEST_P(LogProcessOutputTest, LogsHeadingThenIndentedNonEmptyLines)
{
    LogProcessOutput(GetParam().text, GetParam().isError);
    EXPECT_EQ(loggedMessages(), GetParam().expected);
}

const QString outputHeading = QStringLiteral("            process output:");
const QString errorHeading = QStringLiteral("            process stderr:");
const QString indent(16, QLatin1Char(' '));

// The cases fix three rules: blank lines vanish, the heading appears even without output, and a
// final newline adds no extra line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogProcessOutputTest,
    ::testing::Values(
        OutputCase{"EmptyLineDropped", QStringLiteral("a\n\nb"), false,
                   {outputHeading, indent + QStringLiteral("a"), indent + QStringLiteral("b")}},
        OutputCase{"EmptyOutputStillHasHeading", QString(), false, {outputHeading}},
        OutputCase{"ErrorHeading", QStringLiteral("df: no such file\n"), true,
                   {errorHeading, indent + QStringLiteral("df: no such file")}}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

// ---- RunCommand

TEST(RunCommand, ProgramThatDoesNotExistGivesMinusOneAndEmptyOutput)
{
    // Starts with text in it to show that a failed start empties the output instead of leaving the
    // old value. RunCommandCapture, tested further down, keeps it.
    QString out = QStringLiteral("stale");
    QString err;
    EXPECT_EQ(RunCommand(QStringLiteral("ozm-no-such-program-here"), QString(), out, err), -1);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(RunCommand(QStringLiteral("ozm-no-such-program-here"), {QStringLiteral("x")}, QString(), out,
                         err),
              -1);
    // An empty command line has no program to start and counts as the same failure.
    EXPECT_EQ(RunCommand(QString(), QString(), out, err), -1);
}

TEST(RunCommand, ReturnsExitCodeAndBothOutputs)
{
    QString out;
    QString err;
    // The script writes to both streams and ends with a code that is neither 0 nor -1, so a
    // mixed-up stream or a lost exit code shows.
    const int code = RunCommand(QStringLiteral("sh"),
                                {QStringLiteral("-c"), QStringLiteral("echo to-out; echo to-err >&2; exit 3")},
                                QString(), out, err);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, QStringLiteral("to-out\n"));
    EXPECT_EQ(err, QStringLiteral("to-err\n"));
}

TEST(RunCommand, CommandLineIsSplitAtBlanksWithDoubleQuotesGrouping)
{
    QString out;
    QString err;
    // The quoted part has to reach sh as the single word after -c; the quotes themselves are
    // removed.
    EXPECT_EQ(RunCommand(QStringLiteral("sh -c \"echo one two; exit 4\""), QString(), out, err), 4);
    EXPECT_EQ(out, QStringLiteral("one two\n"));
}

TEST(RunCommand, EveryListedArgumentReachesTheProgramAsOneWord)
{
    QTemporaryDir dir;
    // The name holds a blank, both kinds of quotes and a semicolon. Splitting it, or passing it
    // through a shell, would make cat look for other files and fail.
    const QString name = dir.path() + QStringLiteral("/a b'c\"d; echo x.txt");
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content\n");
    file.close();
    QString out;
    QString err;
    EXPECT_EQ(RunCommand(QStringLiteral("cat"), {name}, QString(), out, err), 0) << err.toStdString();
    EXPECT_EQ(out, QStringLiteral("content\n"));
}

TEST(RunCommand, RunsInTheGivenWorkingDirectory)
{
    QTemporaryDir dir;
    QString out;
    QString err;
    ASSERT_EQ(RunCommand(QStringLiteral("pwd"), dir.path(), out, err), 0);
    // Both sides are made canonical because the temporary directory may lie behind a symbolic
    // link, which pwd can print resolved.
    EXPECT_EQ(QDir(out.trimmed()).canonicalPath(), QDir(dir.path()).canonicalPath());
}

TEST(RunCommand, ProgramReadingItsInputSeesTheEndInsteadOfWaiting)
{
    QString out;
    QString err;
    QElapsedTimer clock;
    clock.start();
    // Without arguments cat copies its standard input until the end, so it returns only if that
    // input is closed or empty.
    EXPECT_EQ(RunCommand(QStringLiteral("cat"), QString(), out, err), 0);
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST(RunCommand, OutputEndsAtTheFirstZeroByte)
{
    QString out;
    QString err;
    // printf itself turns the escape \000 into a zero byte and writes five bytes; only the two
    // before the zero come back.
    ASSERT_EQ(RunCommand(QStringLiteral("printf"), {QStringLiteral("ab\\000cd")}, QString(), out, err), 0);
    EXPECT_EQ(out, QStringLiteral("ab"));
}

// ---- RunEachOnInputFile

TEST(RunEachOnInputFile, PassesOnlyWhenEveryProgramReadItsOwnInputAndSucceeded)
{
    // sh -c SCRIPT sh FILE: the input file is $1.
    const QStringList wantsYes = {QStringLiteral("-c"), QStringLiteral("read word < \"$1\" && [ \"$word\" = yes ]"),
                                  QStringLiteral("sh")};
    // 5 bytes times 200000 is a megabyte, well above the 64 KiB a Linux pipe holds by default.
    const QByteArray many = QByteArray("line\n").repeated(200000);
    const QStringList countsLines = {QStringLiteral("-c"), QStringLiteral("[ \"$(wc -l < \"$1\")\" -eq 200000 ]"),
                                     QStringLiteral("sh")};
    // Standard input is not the input file: it ends at once, as in RunCommand.
    const QStringList emptyStandardInput = {QStringLiteral("-c"), QStringLiteral("[ -z \"$(cat)\" ] && [ -s \"$1\" ]"),
                                            QStringLiteral("sh")};
    struct Case
    {
        const char *what;
        QString program;
        QStringList arguments;
        // One program is started per entry, and the entry is the content of that program's input
        // file.
        QList<QByteArray> inputs;
        bool passes;
    };
    // The failing input stands once in the middle and once at the end, so neither a later success
    // nor an early stop of the checks may hide it.
    const Case cases[] = {
        {"all pass", QStringLiteral("sh"), wantsYes, {"yes\n", "yes\n", "yes\n"}, true},
        {"the middle one fails", QStringLiteral("sh"), wantsYes, {"yes\n", "no\n", "yes\n"}, false},
        {"the last one fails", QStringLiteral("sh"), wantsYes, {"yes\n", "yes\n", "no\n"}, false},
        {"inputs far larger than a pipe", QStringLiteral("sh"), countsLines, {many, many}, true},
        {"standard input ends at once", QStringLiteral("sh"), emptyStandardInput, {"x\n", "y\n"}, true},
        {"no such program", QStringLiteral("no-such-program-here"), {}, {"x\n", "y\n"}, false},
    };
    for (const Case &c : cases) {
        QElapsedTimer clock;
        clock.start();
        // The callback returns true for its first two calls and false from the third on. The
        // expected result is the same either way: it depends on the programs alone.
        int slices = 0;
        EXPECT_EQ(RunEachOnInputFile(c.program, c.arguments, QString(), c.inputs, [&] { return ++slices < 3; }),
                  c.passes)
            << c.what;
        // Turns a program that waits for input into a failure with the case's name, provided the
        // call returns at all.
        EXPECT_LT(clock.elapsed(), 20000) << c.what;
    }
}

TEST(RunEachOnInputFile, ProgramsRunAtTheSameTimeInTheWorkingDirectory)
{
    // Each one leaves its mark and waits for the marks of all three: they
    // end only if they run side by side.
    QTemporaryDir dir;
    // The input's content names the mark, giving mark-a, mark-b and mark-c. A program polls up to
    // 1000 times with pauses of 0.01 s, so when run one after another the first would see a single
    // mark, give up after some ten seconds and exit with 1.
    const QString script = QStringLiteral(
        "touch \"mark-$(cat \"$1\")\"; i=0; while [ \"$(ls | grep -c '^mark-')\" -lt 3 ]; do "
        "i=$((i + 1)); [ $i -lt 1000 ] || exit 1; sleep 0.01; done");
    // The marks have relative names, so they meet only if the programs share the given directory.
    // The callback may be null.
    EXPECT_TRUE(RunEachOnInputFile(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh")},
                                   dir.path(), {"a", "b", "c"}, nullptr));
    // Exactly the three marks remain, so the input files were not left in the working directory.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);
}

// ---- ExecuteProcess and RunCommandCapture

TEST(ExecuteProcess, ReturnsExitCodeAndOutputOfANormalEnd)
{
    QByteArray out;
    // The shell's printf makes the line break, and nothing is added after "y": the output comes
    // back byte for byte, without a final newline.
    EXPECT_EQ(ExecuteProcess(nullptr, QStringLiteral("sh"),
                             {QStringLiteral("-c"), QStringLiteral("printf 'x\\ny'; exit 2")}, out),
              2);
    EXPECT_EQ(out, QByteArray("x\ny"));
    // The overload with one string splits it like RunCommand, with the quoted script as one word.
    EXPECT_EQ(ExecuteProcess(nullptr, QStringLiteral("sh -c \"exit 5\""), out), 5);
}

TEST(ExecuteProcess, CrashAndMissingProgramGiveMinusOne)
{
    QByteArray out;
    // $$ is the shell's own process id, so the started program itself dies from the signal. That
    // is reported as -1, not as an exit code made from the signal number.
    EXPECT_EQ(ExecuteProcess(nullptr, QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")},
                             out),
              -1);
    EXPECT_EQ(ExecuteProcess(nullptr, QStringLiteral("ozm-no-such-program-here"), out), -1);
}

// Takes the full 30 s finish limit.
TEST(ExecuteProcess, ProgramStillRunningAtTheLimitFailsAndIsStopped)
{
    QTemporaryDir dir;
    const QString pidFile = dir.path() + QStringLiteral("/pid");
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // The word after the script becomes $0, here the pid file. Because of exec, sleep takes over
    // the shell's process id, so the number in the file belongs to the program that has to be
    // stopped.
    const int code = ExecuteProcess(
        nullptr, QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\"; exec sleep 45"), pidFile}, out);
    EXPECT_EQ(code, -1);
    // The lower bound allows a second for timer inaccuracy. The upper one is 40 s, below the 45 s
    // of sleep, so waiting for the program's natural end fails too.
    EXPECT_GE(clock.elapsed(), ProcessFinishTimeoutMs - 1000);
    EXPECT_LT(clock.elapsed(), ProcessFinishTimeoutMs + 10000);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toInt());
    // A missing or unreadable number gives 0, and kill() with 0 would address the test's own
    // process group.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists, so the program must have been reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0) << "the program is still running";
}

TEST(RunCommandCapture, GivesOutputOnSuccessAndLeavesItAloneOnFailure)
{
    QString out = QStringLiteral("kept");
    // Here cat starts but ends with an error code, while the next call cannot start its program at
    // all; both must leave the output untouched.
    EXPECT_FALSE(RunCommandCapture(nullptr, QStringLiteral("cat"), QStringLiteral("/nonexistent/ozm"), out));
    EXPECT_EQ(out, QStringLiteral("kept"));
    EXPECT_FALSE(RunCommandCapture(nullptr, QStringLiteral("ozm-no-such-program-here"), QString(), out));
    EXPECT_EQ(out, QStringLiteral("kept"));
    // The two blanks survive because the argument is handed over as one word; split at blanks,
    // echo would print "a b".
    EXPECT_TRUE(RunCommandCapture(nullptr, QStringLiteral("echo"), QStringLiteral("a  b"), out));
    EXPECT_EQ(out, QStringLiteral("a  b\n"));
}

// ---- SetFileDateTime

// Central European time: one hour ahead of UTC in winter, two in summer. A
// rule string, so that no time-zone database is needed.
class FileDateTimeTest : public LoggedTest
{
protected:
    // TZ belongs to the whole process, so the old value is saved before it is replaced and
    // TearDown() puts it back for later tests.
    void SetUp() override
    {
        LoggedTest::SetUp();
        oldTz = qgetenv("TZ");
        // Tells an unset TZ from an empty one, which qgetenv() alone returns alike.
        hadTz = qEnvironmentVariableIsSet("TZ");
        // POSIX counts offsets westwards, so -1 lies east of UTC. Summer time runs from the last
        // Sunday of March to the last Sunday of October, at 03:00.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
        target = path(QStringLiteral("entry.bin"));
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    void TearDown() override
    {
        if (hadTz)
            qputenv("TZ", oldTz);
        else
            qunsetenv("TZ");
        // Makes the C library take over the restored value before the log is closed.
        tzset();
        LoggedTest::TearDown();
    }

    // Builds the expected instant directly in UTC, so it does not depend on the TZ setting under
    // test.
    static qint64 utcSeconds(int year, int month, int day, int hour, int minute)
    {
        return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toSecsSinceEpoch();
    }

    // Checks access and modification time, which must both carry the stamp. The comparison is in
    // whole seconds, and stat() follows symbolic links.
    static void expectTimes(const QString &file, qint64 seconds)
    {
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
        EXPECT_EQ(qint64(info.st_mtime), seconds);
        EXPECT_EQ(qint64(info.st_atime), seconds);
    }

    QByteArray oldTz;
    bool hadTz = false;
    QString target;
};

TEST_F(FileDateTimeTest, SecondOfMarchAtFourteenFiveIsLocalTimeAndLogged)
{
    ASSERT_TRUE(SetFileDateTime(target, QStringLiteral("03/02/2024"), QStringLiteral("14:05")));
    // The month comes first in 03/02. In winter 14:05 local time is 13:05 UTC.
    expectTimes(target, utcSeconds(2024, 3, 2, 13, 5));
    EXPECT_EQ(loggedMessages(), QStringList{QStringLiteral("            setting date time: 03/02/2024 - 14:05 to: '")
                                            + target + QStringLiteral("'.")});
}

TEST_F(FileDateTimeTest, SummerDateGetsTheSummerOffset)
{
    ASSERT_TRUE(SetFileDateTime(target, QStringLiteral("07/15/2024"), QStringLiteral("14:05")));
    // In July the offset is two hours, so the same clock time gives 12:05 UTC.
    expectTimes(target, utcSeconds(2024, 7, 15, 12, 5));
}

// The same date and time set again right after the zone changed land at the
// new zone's instant.
TEST_F(FileDateTimeTest, ChangedTimeZoneVariableIsSeenAtOnce)
{
    ASSERT_TRUE(SetFileDateTime(target, QStringLiteral("03/02/2024"), QStringLiteral("14:05")));
    expectTimes(target, utcSeconds(2024, 3, 2, 13, 5));
    qputenv("TZ", "UTC0");
    tzset();
    ASSERT_TRUE(SetFileDateTime(target, QStringLiteral("03/02/2024"), QStringLiteral("14:05")));
    // With TZ at UTC0 the clock time is the UTC time. A result remembered from the first call for
    // the same two strings would still give 13:05.
    expectTimes(target, utcSeconds(2024, 3, 2, 14, 5));
}

TEST_F(FileDateTimeTest, TimeSkippedBySummerTimeChangeIsStillSet)
{
    // 02:30 on the last Sunday of March does not exist in this zone.
    ASSERT_TRUE(SetFileDateTime(target, QStringLiteral("03/31/2024"), QStringLiteral("02:30")));
    // The missing time is read with the winter offset: 02:30 less one hour is 01:30 UTC, which
    // local clocks show as 03:30.
    expectTimes(target, utcSeconds(2024, 3, 31, 1, 30));
}

TEST_F(FileDateTimeTest, SymbolicLinkPassesTheTimeToItsTarget)
{
    const QString link = path(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(SetFileDateTime(link, QStringLiteral("12/24/2019"), QStringLiteral("18:30")));
    // The check is made on the file behind the link: 18:30 in December is 17:30 UTC.
    expectTimes(target, utcSeconds(2019, 12, 24, 17, 30));
}

TEST_F(FileDateTimeTest, UnparsableDateLeavesTheEntryAlone)
{
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &before), 0);
    // One call has the date in the wrong order of fields, the next a valid date with an impossible
    // time; either part alone must make the call fail.
    EXPECT_FALSE(SetFileDateTime(target, QStringLiteral("2024-03-02"), QStringLiteral("14:05")));
    EXPECT_FALSE(SetFileDateTime(target, QStringLiteral("03/02/2024"), QStringLiteral("25:99")));
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    // A failed call still logs one message, so two calls leave two.
    EXPECT_EQ(loggedMessages().size(), 2);
}

TEST_F(FileDateTimeTest, EachEntryGetsItsOwnStampWhenTheyAlternate)
{
    // Entries in a row share a stamp; a change of stamp, and a change back,
    // must reach the entries all the same.
    struct Step
    {
        const char *date;
        const char *time;
        qint64 utc;
    };
    // The fourth step fails with a date that was fine just before, and the fifth returns to the
    // first stamp, so neither a failure nor an older stamp may carry over to the next entry. A utc
    // of 0 marks the step that must fail.
    const Step steps[] = {{"03/02/2024", "14:05", utcSeconds(2024, 3, 2, 13, 5)},
                          {"03/02/2024", "14:05", utcSeconds(2024, 3, 2, 13, 5)},
                          {"07/15/2024", "14:05", utcSeconds(2024, 7, 15, 12, 5)},
                          {"07/15/2024", "bad", 0},
                          {"03/02/2024", "14:05", utcSeconds(2024, 3, 2, 13, 5)}};
    int n = 0;
    for (const Step &step : steps) {
        // The files are entry0 to entry4; n has already moved on when it is printed below, so a
        // failure message counts the steps from 1.
        const QString file = path(QStringLiteral("entry%1").arg(n++));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        EXPECT_EQ(SetFileDateTime(file, QLatin1String(step.date), QLatin1String(step.time)), step.utc != 0) << n;
        if (step.utc != 0)
            expectTimes(file, step.utc);
    }
}

TEST_F(FileDateTimeTest, MissingPathFails)
{
    // Date and time are valid here, so the failure comes from the path alone.
    EXPECT_FALSE(SetFileDateTime(path(QStringLiteral("missing")), QStringLiteral("03/02/2024"),
                                 QStringLiteral("14:05")));
}

} // namespace
