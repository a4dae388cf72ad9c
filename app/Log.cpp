#include "app/Log.h"

#include "install/Paths.h"
#include "pkg/FdWriting.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

// All of the log's process-wide state. The install thread and, during a FLAC
// extraction, its write thread both log, so every access takes the lock.
struct LogState
{
    QMutex mutex;
    QString currentPath;
    QFile file;
    QString errorText;
    // The time stamp of the last line (in the log's UTF-8) and its second: a
    // run logs several lines per entry, and turning the clock into local
    // time text costs more than writing the line.
    qint64 stampSecond = -1;
    QByteArray stamp;
    // The line being written, kept to reuse its memory.
    QByteArray line;
    // Lines that could not be written (a full update partition), and why
    // the first of them could not.
    qint64 lostLines = 0;
    int lostErrno = 0;
    // The log file's size after its last whole line.
    qint64 size = 0;
};

LogState &state()
{
    static LogState s;
    return s;
}

constexpr int keptLogsPerKind = 10;

void diagnostic(const QString &text)
{
    qDebug().noquote() << text;
}

QString logDir()
{
    return Paths::get().logDir;
}

// Keeps at most keptLogsPerKind logs of one kind by deleting the lowest one.
// One call removes at most one file: a run adds at most one log.
void pruneLogs(const QString &pattern)
{
    QDir dir(logDir());
    const QStringList files = dir.entryList({pattern}, QDir::Files, QDir::Name);
    if (files.size() <= keptLogsPerKind)
        return;
    const QString victim = files.first();
    if (dir.remove(victim))
        diagnostic(QStringLiteral("<") + victim + QStringLiteral("> removed"));
    else
        diagnostic(QStringLiteral("<") + victim + QStringLiteral("> remove failed"));
}

// A log name from outside (on-chip RAM) must stay inside the log directory.
bool isPlainFileName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
           && name != QLatin1String("..") && !name.contains(QChar(0));
}

bool openLocked(LogState &s, const QString &name)
{
    const QString dir = logDir();
    if (!QDir().mkpath(dir)) {
        diagnostic(QStringLiteral("mkpath(") + dir + QStringLiteral(") failed!"));
        return false;
    }

    QString path;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text;
    if (!name.isEmpty()) {
        if (!isPlainFileName(name)) {
            diagnostic(QStringLiteral("Invalid log file name <") + name + QStringLiteral(">"));
            return false;
        }
        path = dir + QLatin1Char('/') + name;
        mode |= QIODevice::Append;
    } else {
        pruneLogs(QStringLiteral("*_error.log"));
        const QStringList logs =
            QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name | QDir::Reversed);
        if (logs.isEmpty()) {
            path = dir + QStringLiteral("/001_error.log");
        } else {
            bool isNumber = false;
            int number = logs.first().left(3).toInt(&isNumber, 10);
            if (!isNumber) {
                diagnostic(QStringLiteral("Cannot extract log progressive number from <") + logs.first()
                           + QStringLiteral(">"));
                return false;
            }
            number += 1;
            if (number == 1000)
                number = 1;
            path = dir + QLatin1Char('/') + QString::asprintf("%03d", number) + QStringLiteral("_error.log");
        }
        mode |= QIODevice::Truncate;
    }

    s.currentPath = path;
    if (s.file.isOpen())
        return true;
    s.file.setFileName(path);
    if (!s.file.open(mode)) {
        diagnostic(QStringLiteral("Open <") + path + QStringLiteral("> failed"));
        return false;
    }
    s.size = s.file.size();
    return true;
}

// Appends s.line. A line that does not fit is cut back off, so that the log
// keeps only whole lines; it is counted as lost, and the first loss is said
// on standard error at once: the log itself cannot say it.
void writeLineLocked(LogState &s)
{
    const int fd = s.file.handle();
    if (writeFully(fd, s.line.constData(), s.line.size())) {
        s.size += s.line.size();
        return;
    }
    const int error = errno;
    (void)::ftruncate(fd, s.size);
    if (s.lostLines++ == 0) {
        s.lostErrno = error;
        diagnostic(QStringLiteral("Cannot write the log <") + s.file.fileName() + QStringLiteral(">: ")
                   + QString::fromLocal8Bit(std::strerror(error)) + QStringLiteral("; its lines are lost from here on"));
    }
}

// At the end of a log that lost lines: one line in the log says so if it
// still fits, and standard error says so in any case.
void reportLostLinesLocked(LogState &s)
{
    if (s.lostLines == 0 || !s.file.isOpen())
        return;
    const qint64 lost = s.lostLines;
    s.line = FormatLogLine(QDateTime::currentDateTime(),
                           QStringLiteral("%1 lines of this log could not be written (%2).")
                               .arg(lost)
                               .arg(QString::fromLocal8Bit(std::strerror(s.lostErrno))))
                 .toUtf8()
             + "\r\n";
    writeLineLocked(s);
    s.lostLines = lost;
}

} // namespace

bool OpenLog(const QString &name)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return openLocked(s, name);
}

bool ReopenLog()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return openLocked(s, QFileInfo(s.currentPath).fileName());
}

void CloseLog(int status)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (status != LogPause)
        reportLostLinesLocked(s);
    s.file.close();

    if (status == LogPause)
        return;

    const QString path = s.file.fileName();
    if (status == LogDiscard) {
        const bool removed = QFile::remove(path);
        diagnostic(QStringLiteral("remove <") + path + QStringLiteral(">")
                   + (removed ? QString() : QStringLiteral(" failed")));
        return;
    }

    QString pattern = QStringLiteral("*_error.log");
    QString finalPath = path;
    if (status == LogSucceeded) {
        const QString newPath =
            logDir() + QLatin1Char('/') + QFileInfo(path).fileName().left(3) + QStringLiteral("_success.log");
        // rename(2) replaces a success log left from an earlier round of
        // numbers; QFile::rename would refuse and leave a succeeded run
        // looking failed.
        const bool renamed =
            std::rename(QFile::encodeName(path).constData(), QFile::encodeName(newPath).constData()) == 0;
        diagnostic(QStringLiteral("rename <") + path + QStringLiteral("> to <") + newPath + QStringLiteral(">")
                   + (renamed ? QString() : QStringLiteral(" failed")));
        pattern = QStringLiteral("*_success.log");
        if (renamed)
            finalPath = newPath;
    }
    // The run never passes off a cut log as its whole record.
    if (s.lostLines > 0) {
        diagnostic(QStringLiteral("The log <") + finalPath + QStringLiteral("> is incomplete: ")
                   + QString::number(s.lostLines) + QStringLiteral(" lines could not be written"));
    }
    pruneLogs(pattern);
}

QString EscapedForLog(const QString &message)
{
    const auto isControl = [](QChar c) {
        const ushort u = c.unicode();
        // A tab stays: messages indent with it, and it cannot end a line.
        return (u < 0x20 && u != '\t') || (u >= 0x7F && u <= 0x9F);
    };
    if (std::none_of(message.begin(), message.end(), isControl))
        return message;
    QString escaped;
    escaped.reserve(message.size() + 8);
    for (const QChar c : message) {
        if (!isControl(c))
            escaped += c;
        else if (c == QLatin1Char('\r'))
            escaped += QLatin1String("\\r");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return escaped;
}

QString FormatLogLine(const QDateTime &when, const QString &message)
{
    return when.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")) + QStringLiteral(" - ") + message;
}

void LogLine(const QString &message)
{
    if (message.isEmpty())
        return;
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.file.isOpen())
        return;
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != s.stampSecond) {
        s.stamp = FormatLogLine(QDateTime::fromSecsSinceEpoch(second), QString()).toUtf8();
        s.stampSecond = second;
    }
    // Names from a package may hold line ends: one record stays one line.
    // It goes to the file in one write of its own, so that a killed run
    // leaves every line it logged, and only whole lines.
    s.line = s.stamp;
    s.line += EscapedForLog(message).toUtf8();
    s.line += "\r\n";
    writeLineLocked(s);
}

QString CurrentLogPath()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.currentPath;
}

void Error(int code, const QString &message)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    s.errorText += QStringLiteral("Error [") + QString::number(code) + QStringLiteral("]: ") + message
                   + QLatin1Char('\n');
}

void Warning(int code, const QString &message)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    s.errorText += QStringLiteral("Warning [") + QString::number(code) + QStringLiteral("]: ") + message
                   + QLatin1Char('\n');
}

QString TakeErrorText()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    QString text = s.errorText;
    s.errorText.clear();
    return text;
}
