#pragma once

#include <QString>

// The installation log and the process-wide error text. One log per process;
// see Log.cpp for the naming and pruning rules.

// Close statuses for CloseLog() and Pkg::close().
enum LogCloseStatus {
    LogDiscard = 0,
    LogFailed = 1,
    LogSucceeded = 3,
    LogPause = 4,
};

bool OpenLog(const QString &name);
bool ReopenLog();
void CloseLog(int status);
void LogLine(const QString &message);

void Error(int code, const QString &message);
void Warning(int code, const QString &message);
QString TakeErrorText();
