#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What a project tool (ozm-pkg-build, ozm-pkg-info, ...) printed and how it
// ended.
struct ToolResult
{
    int exitCode = -1;       // -1 after a crash or a run past the limit
    QStringList lines;       // standard output, line by line
    QStringList errorLines;  // standard error, line by line
};

// Runs the built tool `tool` to its end; a run past `timeoutMs` is killed.
ToolResult runTool(const QString &tool, const QStringList &args, int timeoutMs = 60000);

// The same in the environment `env`, run by `wrapper` (see startBuilt) in
// the working directory `workDir`.
ToolResult runToolIn(const QString &workDir, const QProcessEnvironment &env, const QStringList &wrapper,
                     const QString &tool, const QStringList &args, int timeoutMs = 60000);

// The picture ozm-panel-view draws for `args`, without empty lines. A view
// that fails is a test failure and gives no lines.
QStringList panelViewLines(const QStringList &args);

// The lines of a program's output, without the empty one after the last
// newline.
QStringList splitLines(const QByteArray &text);
