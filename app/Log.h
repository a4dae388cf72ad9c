#pragma once

#include <QDateTime>
#include <QString>

// The installation log and the process-wide error text. One log per process:
// a numbered file in the log directory, NNN_error.log while the run lasts or
// after it failed, NNN_success.log after it succeeded.

// Close statuses for CloseLog() and Pkg::close().
enum LogCloseStatus {
    LogDiscard = 0,
    LogFailed = 1,
    LogSucceeded = 3,
    LogPause = 4,
};

// Chooses the log file and opens it. A non-empty name is used as given (and
// appended to); an empty name takes the number after the highest "*.log".
bool OpenLog(const QString &name);
// Opens the current log again for appending, after CloseLog(LogPause).
bool ReopenLog();
void CloseLog(int status);
// Appends one time-stamped line; nothing when the log is closed or the
// message is empty.
void LogLine(const QString &message);
// `message` with its control characters written as escapes ("\\r", "\\n",
// "\\x1b"; a tab stays): what LogLine writes, so that no text can end a
// line or start a forged one.
QString EscapedForLog(const QString &message);
// The text of one log line for a given time, without the line end.
QString FormatLogLine(const QDateTime &when, const QString &message);
// Full path of the log last chosen by OpenLog(); empty before.
QString CurrentLogPath();

// Records for the process-wide error text; neither touches the log file.
void Error(int code, const QString &message);
void Warning(int code, const QString &message);
QString TakeErrorText();
