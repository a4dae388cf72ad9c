#include "support/ToolRun.h"

#include "support/InstallerRun.h"

#include <QProcess>

ToolResult runTool(const QString &tool, const QStringList &args, int timeoutMs)
{
    ToolResult result;
    QProcess process;
    startBuilt(process, toolPath(tool), args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.lines = splitLines(process.readAllStandardOutput());
    result.errorLines = splitLines(process.readAllStandardError());
    return result;
}

QStringList splitLines(const QByteArray &text)
{
    QStringList lines = QString::fromLocal8Bit(text).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
