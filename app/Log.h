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

// The codes of the error and warning records. Their numbers are what
// readers of the records know: several failures share one, and a name says
// which failure a caller records.
enum class RecordCode {
    // The package writer's own: a chunk payload of 4 GiB or more.
    ChunkDataTooBig = 306,
    // The package file cannot be opened, or its chunks cannot be walked.
    PackageUnreadable = 400,
    // The package failed its verification, or was never opened.
    PackageNotVerified = 401,
    InvalidPackageType = 402,
    ScriptDirectoryMissing = 403,
    HeaderNotFound = 404,
    LibraryIncompatible = 405,
    InvalidSysFileCode = 407,
    InvalidExtractionPath = 408,
    PackageFileNotOpen = 409,
    // A chunk, or the package read under it, failed to install.
    ChunkFailed = 410,
    // A command failed to run or failed, the tar extraction and its checks
    // included.
    CommandFailed = 412,
    PartitionOutOfRange = 412,
    TarListMissing = 413,
    SpaceNotComputable = 415,
    NotEnoughSpace = 416,
    CommitFailed = 419,
    BytesNotComputable = 420,
    WriteRequestsUndetermined = 421,
    MountFailed = 501,
    // Naming the volumes of a split package.
    CompositeFileOpen = 600,
    VolumeListCleared = 601,
    InvalidCompositeFileName = 602,
};

// Records for the process-wide error text; neither touches the log file.
void Error(RecordCode code, const QString &message);
void Warning(RecordCode code, const QString &message);
QString TakeErrorText();
