/*
 * Runs a project tool as a child process and returns its exit code with its output cut into lines.
 * runTool is runToolIn with this process's environment, no wrapper and no change of directory.
 * panelViewLines builds on runTool and turns a non-zero exit into a test failure.
 */
#include "tests/support/ToolRun.h"

#include "tests/support/InstallerRun.h"
#include "tests/support/TimeScale.h"

#include <QProcess>

#include <gtest/gtest.h>

ToolResult runTool(const QString &tool, const QStringList &args, int timeoutMs)
{
    return runToolIn(QString(), QProcessEnvironment::systemEnvironment(), QStringList(), tool, args, timeoutMs);
}

ToolResult runToolIn(const QString &workDir, const QProcessEnvironment &env, const QStringList &wrapper,
                     const QString &tool, const QStringList &args, int timeoutMs)
{
    ToolResult result;
    QProcess process;
    process.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    startBuilt(process, toolPath(tool), args, wrapper);
    // The wait is also false when the process failed to start. After a kill the second wait reaps
    // the child; the result keeps exit code -1 and drops partial output.
    if (!process.waitForFinished(timeScaled(timeoutMs))) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.lines = splitLines(process.readAllStandardOutput());
    result.errorLines = splitLines(process.readAllStandardError());
    return result;
}

QStringList panelViewLines(const QStringList &args)
{
    const ToolResult viewer = runTool(QStringLiteral("ozm-panel-view"), args, 10000);
    if (viewer.exitCode != 0) {
        ADD_FAILURE() << "ozm-panel-view failed: " << viewer.errorLines.join(QLatin1Char('\n')).toStdString();
        return {};
    }
    QStringList lines = viewer.lines;
    lines.removeAll(QString());
    return lines;
}

QStringList splitLines(const QByteArray &text)
{
    QStringList lines = QString::fromLocal8Bit(text).split(QLatin1Char('\n'));
    // Only one empty entry goes: "a\n\n" gives "a" and "". Empty output gives an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
