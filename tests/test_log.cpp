/*
 * Runs the log functions against real files below a temporary root. The shared fixture points
 * Paths at that root, creates the log directory and swaps in a message handler that collects Qt
 * messages in one list. Tests then open, write and close logs, and compare directory listings,
 * file bytes and collected messages. The log, the handler and the record text outlive a single
 * test, so set-up and tear-down must reset them. The format tests need none of this and call the
 * text functions directly.
 */
#include "app/Log.h"
#include "install/Paths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A Qt message handler is a plain function and can't reach a fixture object, so the collected
// texts live at file scope.
QStringList diagnostics;

// Severity and context are dropped, so tests compare the text alone.
void collectDiagnostic(QtMsgType, const QMessageLogContext &, const QString &text)
{
    diagnostics << text;
}

class LogFiles : public ::testing::Test
{
protected:
    // Paths has to be initialised before logDir is read from it. A failed assertion here skips the
    // test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        Paths::initForSysroot(root.path());
        dir = Paths::get().logDir;
        ASSERT_TRUE(QDir().mkpath(dir));
        diagnostics.clear();
        previousHandler = qInstallMessageHandler(collectDiagnostic);
        // Taking the text also empties it, so records left by an earlier test in the same process
        // can't appear in this one.
        TakeErrorText();
    }

    void TearDown() override
    {
        // Pause closes the file without renaming or deleting it. It comes before the handler is
        // restored, so that messages from closing still go to the list, and before the temporary
        // root is deleted with the fixture.
        CloseLog(LogPause);
        qInstallMessageHandler(previousHandler);
    }

    // Replaces any content the file had. The QFile closes on return, so the bytes are on disk
    // before the code under test looks. A failed assertion leaves only this helper, not the
    // calling test.
    void touch(const QString &name, const QByteArray &content = QByteArray())
    {
        QFile f(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // The marker keeps a file that can't be opened apart from an empty one, which several tests
    // expect.
    QByteArray contents(const QString &name) const
    {
        QFile f(dir + QLatin1Char('/') + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Sorted by name, so expected lists must be written in that order too.
    QStringList files() const { return QDir(dir).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir root;
    QString dir;
    // Null covers a SetUp that stopped early: qInstallMessageHandler then puts Qt's default
    // handler back.
    QtMessageHandler previousHandler = nullptr;
};

struct NumberingCase
{
    // Becomes the last part of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    QStringList existing;
    QString expected;
};

// LogFiles already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LogNumbering : public LogFiles, public ::testing::WithParamInterface<NumberingCase>
{
};

// The old content makes a reused file visible: in the wrapping case 001_error.log already exists
// and must come out empty.
TEST_P(LogNumbering, EmptyNameTakesTheNumberAfterTheHighestLog)
{
    for (const QString &f : GetParam().existing)
        touch(f, "old content");
    ASSERT_TRUE(OpenLog(QString()));
    EXPECT_EQ(CurrentLogPath(), dir + QLatin1Char('/') + GetParam().expected);
    // A chosen number starts a fresh file, also over an existing one.
    EXPECT_EQ(contents(GetParam().expected), QByteArray());
}

// Success and error logs share one sequence: 041_success.log beside 040_error.log gives 042. After
// 999 the count restarts at 001. The name zzz.txt sorts last but is no log, so 005 leads to 006.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogNumbering,
    ::testing::Values(
        NumberingCase{"emptyDirectory", {}, QStringLiteral("001_error.log")},
        NumberingCase{"successAndErrorLogs",
                      {QStringLiteral("041_success.log"), QStringLiteral("040_error.log")},
                      QStringLiteral("042_error.log")},
        NumberingCase{"wrapsAfter999",
                      {QStringLiteral("999_error.log"), QStringLiteral("001_error.log")},
                      QStringLiteral("001_error.log")},
        NumberingCase{"otherFilesIgnored",
                      {QStringLiteral("005_error.log"), QStringLiteral("zzz.txt")},
                      QStringLiteral("006_error.log")}),
    [](const ::testing::TestParamInfo<NumberingCase> &row) { return std::string(row.param.name); });

// Letters sort after digits, so abc.log is the highest log name although 012_error.log has a
// usable number. Opening fails instead of falling back to 012.
TEST_F(LogFiles, HighestNameWithoutNumberFails)
{
    touch(QStringLiteral("abc.log"));
    touch(QStringLiteral("012_error.log"));
    EXPECT_FALSE(OpenLog(QString()));
    // Stops the test here if nothing was collected, because last() must not be called on an empty
    // list.
    ASSERT_FALSE(diagnostics.isEmpty());
    EXPECT_EQ(diagnostics.last(), QStringLiteral("Cannot extract log progressive number from <abc.log>"));
}

TEST_F(LogFiles, ChoosingANumberPrunesTheLowestOfElevenErrorLogs)
{
    // Padding to three digits makes name order equal number order; without it, 10 would sort
    // before 2.
    for (int i = 1; i <= 11; ++i)
        touch(QString::asprintf("%03d_error.log", i));
    ASSERT_TRUE(OpenLog(QString()));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("<001_error.log> removed")));
    EXPECT_FALSE(files().contains(QStringLiteral("001_error.log")));
    EXPECT_TRUE(files().contains(QStringLiteral("002_error.log")));
    EXPECT_EQ(CurrentLogPath(), dir + QStringLiteral("/012_error.log"));
}

// Unlike a chosen number, a given name keeps what the file holds. The time stamp varies, so only
// the start and the end are compared.
TEST_F(LogFiles, GivenNameIsUsedUnchangedAndAppendedTo)
{
    touch(QStringLiteral("017_error.log"), "earlier\r\n");
    ASSERT_TRUE(OpenLog(QStringLiteral("017_error.log")));
    LogLine(QStringLiteral("next"));
    const QByteArray text = contents(QStringLiteral("017_error.log"));
    EXPECT_TRUE(text.startsWith("earlier\r\n")) << text.constData();
    EXPECT_TRUE(text.endsWith(" - next\r\n")) << text.constData();
}

TEST_F(LogFiles, MissingLogDirectoryIsCreated)
{
    // SetUp has already made the directory, so it must go first for OpenLog to have something to
    // create.
    ASSERT_TRUE(QDir(dir).removeRecursively());
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/001_error.log")));
}

TEST_F(LogFiles, NamesThatLeaveTheLogDirectoryAreRefused)
{
    // Only a plain file name is accepted: sub/x.log would stay below the log directory and is
    // refused all the same.
    for (const QString &name : {QStringLiteral("../escape.log"), QStringLiteral("sub/x.log"),
                                QStringLiteral("."), QStringLiteral(".."),
                                root.path() + QStringLiteral("/abs.log")}) {
        // Emptied for each name, so that every refusal has to produce its own message.
        diagnostics.clear();
        EXPECT_FALSE(OpenLog(name)) << name.toStdString();
        EXPECT_FALSE(diagnostics.isEmpty()) << name.toStdString();
    }
    EXPECT_FALSE(QFile::exists(Paths::get().updateMountPoint + QStringLiteral("/escape.log")));
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/abs.log")));
}

TEST_F(LogFiles, LinesAreTimeStampedEndedWithCrLfAndFlushedAtOnce)
{
    ASSERT_TRUE(OpenLog(QStringLiteral("003_error.log")));
    // An empty message writes nothing at all, neither a stamp nor a line end.
    LogLine(QString());
    EXPECT_EQ(contents(QStringLiteral("003_error.log")), QByteArray());
    LogLine(QStringLiteral("    indented text"));
    // Read while the log is still open: every line is flushed.
    const QByteArray text = contents(QStringLiteral("003_error.log"));
    // The clock isn't fixed, so only the shape of the stamp is matched. Of the five blanks after
    // the dash, one belongs to the separator and four to the message, whose indentation must
    // survive.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d -     indented text\r\n$"))
                    .match(QString::fromUtf8(text))
                    .hasMatch())
        << text.constData();
}

// The time is passed in, so the whole text can be compared: hour 9, minute 5 and second 3 become
// 09:05:03.
TEST(LogLineFormat, DateAndTimeArePaddedToFixedWidth)
{
    const QDateTime when(QDate(2026, 3, 2), QTime(9, 5, 3));
    EXPECT_EQ(FormatLogLine(when, QStringLiteral("OK.")), QStringLiteral("2026/03/02 09:05:03 - OK."));
}

// Names from a package may hold any byte: none can end a record or start
// another; tabs, which messages indent with, and printable Latin-1 stay.
TEST(LogLineFormat, ControlCharactersAreWrittenEscaped)
{
    // Unescaped, the second row would look like two records, the latter reporting success. The
    // last row covers control characters above 0x7f and a zero byte, each written as a backslash,
    // x and two hex digits.
    const struct
    {
        QString message;
        QString written;
    } cases[] = {
        {QStringLiteral("\t\tplain caf\u00e9"), QStringLiteral("\t\tplain caf\u00e9")},
        {QStringLiteral("x\r\n2026/01/01 00:00:00 - Update completed sucessfully."),
         QStringLiteral("x\\r\\n2026/01/01 00:00:00 - Update completed sucessfully.")},
        {QStringLiteral("a\x1b[2Kb\x7f"), QStringLiteral("a\\x1b[2Kb\\x7f")},
        {QString(QChar(0x85)) + QChar(0) + QChar(0x9f), QStringLiteral("\\x85\\x00\\x9f")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EscapedForLog(c.message), c.written) << c.message.toStdString();
}

// Lines are not held back for the next opening: the new file starts empty.
TEST_F(LogFiles, LinesWrittenWhileClosedAreLost)
{
    LogLine(QStringLiteral("nobody hears this"));
    ASSERT_TRUE(OpenLog(QStringLiteral("004_error.log")));
    EXPECT_EQ(contents(QStringLiteral("004_error.log")), QByteArray());
}

struct CloseCase
{
    const char *name;
    // A plain int, because one row passes 2 to show that a status other than the named ones keeps
    // the error log.
    int status;
    QStringList expectedFiles;
};

class LogClosing : public LogFiles, public ::testing::WithParamInterface<CloseCase>
{
};

// The 006 log is a bystander: closing may rename or remove only the log that is open.
TEST_P(LogClosing, StatusDecidesWhatBecomesOfTheFile)
{
    touch(QStringLiteral("006_error.log"));
    ASSERT_TRUE(OpenLog(QStringLiteral("007_error.log")));
    LogLine(QStringLiteral("line"));
    CloseLog(GetParam().status);
    EXPECT_EQ(files(), GetParam().expectedFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogClosing,
    ::testing::Values(
        CloseCase{"discard", LogDiscard, {QStringLiteral("006_error.log")}},
        CloseCase{"failed", LogFailed, {QStringLiteral("006_error.log"), QStringLiteral("007_error.log")}},
        CloseCase{"otherStatusActsAsFailed", 2,
                  {QStringLiteral("006_error.log"), QStringLiteral("007_error.log")}},
        CloseCase{"succeeded", LogSucceeded,
                  {QStringLiteral("006_error.log"), QStringLiteral("007_success.log")}},
        CloseCase{"pause", LogPause, {QStringLiteral("006_error.log"), QStringLiteral("007_error.log")}}),
    [](const ::testing::TestParamInfo<CloseCase> &row) { return std::string(row.param.name); });

// Numbers come round again after 999, so the success name may already be taken. One file must
// remain, ending with this run's line.
TEST_F(LogFiles, SuccessKeepsItsContentAndReplacesAnOldSuccessLogOfTheSameNumber)
{
    touch(QStringLiteral("007_success.log"), "from the previous round\r\n");
    ASSERT_TRUE(OpenLog(QStringLiteral("007_error.log")));
    LogLine(QStringLiteral("this run"));
    CloseLog(LogSucceeded);
    EXPECT_EQ(files(), QStringList{QStringLiteral("007_success.log")});
    EXPECT_TRUE(contents(QStringLiteral("007_success.log")).endsWith(" - this run\r\n"));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("rename <%1/007_error.log> to <%1/007_success.log>").arg(dir)));
}

// Ten success logs exist before closing; renaming 011_error.log makes the eleventh, so here the
// pruning belongs to CloseLog.
TEST_F(LogFiles, SuccessPrunesTheLowestOfElevenSuccessLogs)
{
    for (int i = 1; i <= 10; ++i)
        touch(QString::asprintf("%03d_success.log", i));
    ASSERT_TRUE(OpenLog(QStringLiteral("011_error.log")));
    CloseLog(LogSucceeded);
    EXPECT_FALSE(files().contains(QStringLiteral("001_success.log")));
    EXPECT_TRUE(files().contains(QStringLiteral("011_success.log")));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("<001_success.log> removed")));
}

// ReopenLog takes no name and goes on with the file OpenLog chose. Two line ends prove that the
// line written during the pause was neither stored nor added later.
TEST_F(LogFiles, ReopenAfterPauseAppendsToTheSameFile)
{
    ASSERT_TRUE(OpenLog(QString()));
    LogLine(QStringLiteral("before the script"));
    CloseLog(LogPause);
    LogLine(QStringLiteral("lost while paused"));
    ASSERT_TRUE(ReopenLog());
    LogLine(QStringLiteral("after the script"));
    CloseLog(LogFailed);
    const QByteArray text = contents(QStringLiteral("001_error.log"));
    EXPECT_EQ(text.count("\r\n"), 2) << text.constData();
    EXPECT_TRUE(text.contains(" - before the script\r\n"));
    EXPECT_TRUE(text.contains(" - after the script\r\n"));
    EXPECT_FALSE(text.contains("lost"));
    EXPECT_EQ(files(), QStringList{QStringLiteral("001_error.log")});
}

// Each record becomes one line with its kind and the number of its code, in the order reported.
// Taking the text clears it, so a second call gives an empty string.
TEST_F(LogFiles, ErrorAndWarningRecordsCollectUntilTaken)
{
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    Error(RecordCode::LibraryIncompatible, QStringLiteral("pkg lib incompatible"));
    Warning(RecordCode::MountFailed, QStringLiteral("can't mount partition: /vorna_usr"));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [405]: pkg lib incompatible\n"
                                              "Warning [501]: can't mount partition: /vorna_usr\n"));
    EXPECT_EQ(TakeErrorText(), QString());
    // Records never reach the log file.
    EXPECT_EQ(contents(QStringLiteral("001_error.log")), QByteArray());
}

} // namespace
