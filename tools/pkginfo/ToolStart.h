#pragma once

#include <QTextStream>
#include <QtGlobal>

#include <csignal>

// What ozm-pkg-info and ozm-pkg-diff do first, before the application object
// is made.
namespace ToolStart {

// The package code reports found volumes on the debug channel; the tools
// list them themselves. The rest goes to stderr.
inline void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QTextStream(stderr) << message << '\n';
}

inline void prepare()
{
    qInstallMessageHandler(quietDebug);
    // A reader that has gone (a closed pipe) is a failed write, not the end.
    ::signal(SIGPIPE, SIG_IGN);
}

} // namespace ToolStart
