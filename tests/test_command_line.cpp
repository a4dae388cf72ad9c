// ctest-labels: run
#include "tests/support/InstallerRun.h"
#include "tests/support/FileBytes.h"

#include <gtest/gtest.h>

namespace {

// Compared as a whole line, so it has to change together with the installer's version; both
// numbers also stand in helpText.
const QString versionLine = QStringLiteral("app-v1.30.0 pkg-v3.16.7.9");

// Matched entry by entry against the program's output, so wording, indentation and the blank lines
// (the empty strings) all count.
const QStringList helpText = {
    QStringLiteral("ozm-pkg-install v1.30.0"),
    QStringLiteral("Completes upgrade process."),
    QStringLiteral("Pkg lib v3.16.7.9."),
    QString(),
    QStringLiteral("Usage: ozm-pkg-install [-x <xml_fname>] [-p <pkg_fname>] [-s <timeout>]"),
    QString(),
    QStringLiteral("Files arguments:"),
    QStringLiteral("   -x: xml config file."),
    QStringLiteral("   -p: pkg file."),
    QStringLiteral("       If present OCM_RAM will not be read and the following assumed:"),
    QStringLiteral("       * installFlags = 0"),
    QStringLiteral("       * log file name: 001_error.log"),
    QString(),
    QStringLiteral("Options description:"),
    QStringLiteral("   -v: displays application version."),
    QStringLiteral("   -h: displays this help."),
};

struct InfoCase
{
    const char *name;
    QStringList args;
    // True expects the version line alone, false the whole help text.
    bool expectVersion;
};

class InformationalOptions : public ::testing::TestWithParam<InfoCase>
{
};

TEST_P(InformationalOptions, PrintExactlyTheirTextAndExitZero)
{
    const InfoCase &c = GetParam();
    const RunResult r = runInstallerToExit(c.args);
    ASSERT_TRUE(r.exitedNormally) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    const QStringList expected = c.expectVersion ? QStringList{versionLine} : helpText;
    EXPECT_EQ(r.lines, expected) << r.out.toStdString();
    // The list comparison does not show whether the last line was ended, so the newline is checked
    // on the raw text.
    EXPECT_TRUE(r.out.endsWith(QLatin1Char('\n')));
}

// With both options given, -v wins in either order, and only the version line may appear. The
// helpBeforeVersion row therefore fails if the program prints the help as soon as it meets -h.
INSTANTIATE_TEST_SUITE_P(
    Cases, InformationalOptions,
    ::testing::Values(
        InfoCase{"version", {QStringLiteral("-v")}, true},
        InfoCase{"help", {QStringLiteral("-h")}, false},
        InfoCase{"versionBeforeHelp", {QStringLiteral("-v"), QStringLiteral("-h")}, true},
        InfoCase{"helpBeforeVersion", {QStringLiteral("-h"), QStringLiteral("-v")}, true},
        InfoCase{"ignoredOptionsWithHelp",
                 {QStringLiteral("-s"), QStringLiteral("30"), QStringLiteral("-q"), QStringLiteral("x"),
                  QStringLiteral("-h")},
                 false},
        InfoCase{"unknownOptionDoesNotStopParsing", {QStringLiteral("-z"), QStringLiteral("-v")}, true}),
    [](const ::testing::TestParamInfo<InfoCase> &info) { return std::string(info.param.name); });

// The complaint must stay off standard output, which holds the version line and nothing else. Only
// a fragment of the message is compared, as the full text comes from getopt and includes the
// program's name.
TEST(CommandLine, UnknownOptionGivesGetoptDiagnosticOnStandardError)
{
    const RunResult r = runInstallerToExit({QStringLiteral("-z"), QStringLiteral("-v")});
    EXPECT_EQ(r.lines, QStringList{versionLine});
    EXPECT_TRUE(r.err.contains(QLatin1String("invalid option"))) << r.err.toStdString();
}

// A package that is there but fails its check at once: the run reaches its
// final line without waiting for a package to appear.
QString brokenPackage(const SimulatedDevice &device)
{
    const QString path = device.path(QStringLiteral("/broken.pkg"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded
    // and the test carries on.
    EXPECT_TRUE(writeFile(path, QByteArray("not a package")));
    return path;
}

// Start-up with odd options still reaches the installer's normal start.
struct StartCase
{
    const char *name;
    // Placed before the -p option that the test adds, so parsing has to get past these to find the
    // package.
    QStringList args;
};

class StartsNormally : public ::testing::TestWithParam<StartCase>
{
};

TEST_P(StartsNormally, PrintsStartLineAndRunsToTheFailureText)
{
    SimulatedDevice device;
    RunOptions options;
    options.args = GetParam().args;
    options.args << QStringLiteral("-p") << brokenPackage(device);
    options.timeoutMs = 30000;
    const RunResult r = runInstaller(device, options);
    ASSERT_FALSE(r.timedOut) << r.out.toStdString();
    // value(0) gives an empty string when nothing was printed, where indexing would go out of
    // range.
    EXPECT_EQ(r.lines.value(0), QStringLiteral("starting the installer!"));
    EXPECT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_TRUE(r.exitedNormally);
    // The exit code is 0 even though the installation failed; the failure shows in the final text,
    // not in the exit status.
    EXPECT_EQ(r.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartsNormally,
    ::testing::Values(StartCase{"ignoredOptions",
                                {QStringLiteral("-s"), QStringLiteral("10"), QStringLiteral("-q"),
                                 QStringLiteral("1")}},
                      StartCase{"unknownOption", {QStringLiteral("-z")}}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

TEST(CommandLine, MissingArgumentOfLastOptionIsIgnored)
{
    SimulatedDevice device;
    RunOptions options;
    const QString pkg = brokenPackage(device);
    // -x has to come last: in front of -p, getopt would take "-p" as its argument and no
    // diagnostic would appear.
    options.args = {QStringLiteral("-p"), pkg, QStringLiteral("-x")};
    options.timeoutMs = 30000;
    const RunResult r = runInstaller(device, options);
    EXPECT_TRUE(r.err.contains(QLatin1String("requires an argument"))) << r.err.toStdString();
    EXPECT_TRUE(r.sawFinalLine);
    // The "Installing" line shows that the package named before the faulty option was still used.
    EXPECT_TRUE(containsInOrder(r.lines, {QStringLiteral("starting the installer!"),
                                          QStringLiteral("Installing ") + pkg}));
}

} // namespace
