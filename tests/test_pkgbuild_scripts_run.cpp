// ctest-labels: run
// A description with scripts, ozm-pkg-build, ozm-pkg-info, then the real
// installer on a simulated instrument running them.
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/ToolRun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// A description directory with its sources, the package built from it and
// the simulated instrument it is installed on.
class BuiltScriptsRun : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sources.isValid()); }

    QString source(const QString &name) const { return sources.path() + QLatin1Char('/') + name; }

    void put(const QString &name, const QByteArray &bytes, QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner)
    {
        QDir().mkpath(QFileInfo(source(name)).absolutePath());
        QFile f(source(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        f.setPermissions(perms);
    }

    // Builds `xml` into the device's media directory; the package passes
    // ozm-pkg-info with every expected chunk type listed, in order.
    QString build(const QByteArray &xml, const QList<int> &chunkTypes, const QStringList &extra = {})
    {
        put(QStringLiteral("package.xml"), xml);
        QDir().mkpath(device.path(QStringLiteral("/media")));
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        const ToolResult built = runTool(QStringLiteral("ozm-pkg-build"),
                                         QStringList{source(QStringLiteral("package.xml")), QStringLiteral("-o"), pkg} + extra);
        EXPECT_EQ(built.exitCode, 0) << built.errorLines.join(QLatin1Char('\n')).toStdString();
        const ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {pkg});
        EXPECT_EQ(info.exitCode, 0) << info.errorLines.join(QLatin1Char('\n')).toStdString();
        QList<int> listed;
        for (const QString &line : info.lines) {
            const int at = line.indexOf(QLatin1String(": type "));
            if (line.startsWith(QLatin1String("  offset ")) && at > 0)
                listed << line.mid(at + 7).section(QLatin1Char(' '), 0, 0).toInt();
        }
        EXPECT_EQ(listed, (QList<int>{1, 0} + chunkTypes)) << info.lines.join(QLatin1Char('\n')).toStdString();
        return pkg;
    }

    RunResult install(const QString &pkg)
    {
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg};
        return runInstaller(device, options);
    }

    QTemporaryDir sources;
    SimulatedDevice device;
};

// Scripts travel with their names and condition words; a DOS2UNIX script
// travels converted: the run's byte total (twice the script bytes) shows
// the converted length.
TEST_F(BuiltScriptsRun, ScriptsReachTheInstallerConverted)
{
    const QByteArray pre = "#!/bin/sh\r\necho pre\r\nexit 0\r\n";
    const QByteArray clean = "#!/bin/sh\nexit 0\n";
    const QByteArray post = "#!/bin/sh\nexit 0\n";
    const QByteArray decide = "#!/bin/sh\nexit 1\n";
    put(QStringLiteral("scripts/pre.sh"), pre);
    put(QStringLiteral("scripts/clean.sh"), clean);
    put(QStringLiteral("scripts/end.sh"), post);
    put(QStringLiteral("scripts/c.sh"), decide);
    const QString pkg = build("<?xml version=\"1.0\"?>\n"
                              "<OZM_PKG>\n"
                              "  <HEADER TYPE=\"user\" DESC=\"scripts\"><MACH_ID ID=\"7\"/></HEADER>\n"
                              "  <SCRIPT SOURCE=\"scripts/pre.sh\" DOS2UNIX=\"yes\"/>\n"
                              "  <SCRIPT SOURCE=\"scripts/clean.sh\"/>\n"
                              "  <SCRIPT SOURCE=\"scripts/end.sh\" NAME=\"post.sh\"/>\n"
                              "  <SCRIPT SOURCE=\"scripts/c.sh\" DECIDES=\"4\"/>\n"
                              "</OZM_PKG>\n",
                              {15, 15, 15, 15});
    const RunResult run = install(pkg);
    ASSERT_TRUE(run.sawFinalLine) << run.out.toStdString();
    const qint64 converted = pre.size() - 3;
    const QStringList counts = byteCountLines(run);
    ASSERT_GE(counts.size(), 2) << run.out.toStdString();
    EXPECT_EQ(counts.at(1), QStringLiteral("Byte count is %1").arg(2 * (converted + clean.size() + post.size() + decide.size())));
    // The converted pre.sh runs (with CR line ends the shell would not find
    // "exit 0\r"), post.sh runs under its NAME, the condition script decides.
    const QStringList log = device.logMessages(device.logFiles().value(0));
    EXPECT_TRUE(containsInOrder(log, {QStringLiteral("Executing script '/pre.sh '..."),
                                      QStringLiteral("                pre"), QStringLiteral("OK."),
                                      QStringLiteral("    exit: false."), QStringLiteral("Executing script 'post.sh'...")}))
        << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.last(), QStringLiteral("Would show OK on the matrix controller here."));
}

} // namespace
