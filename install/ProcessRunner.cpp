#include "install/ProcessRunner.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "pkg/FdWriting.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

QString asciiUpToNul(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
}

namespace {

// Splits a command line into program and arguments by the process class's
// rules; an empty line gives an empty program, which does not start.
void splitCommandLine(const QString &command, QString &program, QStringList &arguments)
{
    arguments = QProcess::splitCommand(command);
    program = arguments.isEmpty() ? QString() : arguments.takeFirst();
}

// The process lives only for the call; a parent on another thread could not
// own it, so it is used only when it lives on this one.
QObject *parentOnThisThread(QObject *parent)
{
    return parent && parent->thread() == QThread::currentThread() ? parent : nullptr;
}

// A command line as the system is to see it: names one byte a character,
// like every other name that meets the file system. QProcess would pass its
// program, arguments and working directory in UTF-8, so the child changes
// directory and replaces itself with these bytes before QProcess's own exec
// (which runs only when this one fails, and then fails the same way).
struct NativeCommand
{
    QByteArray workDir;
    std::vector<QByteArray> words;
    std::vector<char *> argv;

    // A descriptor the program is to keep (its close-on-exec flag is
    // cleared in the child only), or -1.
    int keptFd = -1;

    NativeCommand(const QString &program, const QStringList &arguments, const QString &dir, int keptFd = -1)
        : workDir(dir.isEmpty() ? QByteArray() : nativeName(dir)), keptFd(keptFd)
    {
        words.push_back(nativeName(program));
        for (const QString &argument : arguments)
            words.push_back(nativeName(argument));
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }

    // In the child: only calls that are safe between fork and exec.
    void exec() const
    {
        if (!workDir.isEmpty() && chdir(workDir.constData()) != 0)
            _exit(127);
        if (keptFd >= 0 && fcntl(keptFd, F_SETFD, 0) != 0)
            _exit(127);
        execvp(argv[0], argv.data());
    }
};

bool startProcess(QProcess &process, const QString &program, const QStringList &arguments,
                  const QString &workDir = QString(), int keptFd = -1)
{
    // A working directory that cannot be entered fails the start, as it
    // would in QProcess.
    if (!workDir.isEmpty() && !isDirectory(workDir))
        return false;
    const auto command = std::make_shared<const NativeCommand>(program, arguments, workDir, keptFd);
    process.setChildProcessModifier([command] { command->exec(); });
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(ProcessStartTimeoutMs))
        return false;
    // Nothing is ever written to a child: an early end of input lets a
    // program that reads it go on instead of waiting forever.
    process.closeWriteChannel();
    return true;
}

} // namespace

int RunCommand(const QString &command, const QString &workDir, QString &out, QString &err)
{
    QString program;
    QStringList arguments;
    splitCommandLine(command, program, arguments);
    return RunCommand(program, arguments, workDir, out, err);
}

int RunCommand(const QString &program, const QStringList &arguments, const QString &workDir,
               QString &out, QString &err)
{
    return RunCommand(program, arguments, workDir, out, err, nullptr);
}

int RunCommand(const QString &program, const QStringList &arguments, const QString &workDir,
               QString &out, QString &err, const std::function<bool()> &whileRunning)
{
    QProcess process;
    if (!startProcess(process, program, arguments, workDir)) {
        out.clear();
        err = asciiUpToNul(process.readAllStandardError());
        return -1;
    }
    // The first slice runs however soon the program ends; each look at the
    // program (no waiting) also takes in what it wrote.
    if (whileRunning) {
        while (whileRunning() && process.state() == QProcess::Running)
            process.waitForReadyRead(0);
    }
    process.waitForFinished(-1);
    out = asciiUpToNul(process.readAllStandardOutput());
    err = asciiUpToNul(process.readAllStandardError());
    return process.exitCode();
}

namespace {

// An input held in memory that one child can open as a file of its own, so
// that it reads at its own pace and no pipe has to be fed.
class MemoryInput
{
public:
    explicit MemoryInput(const QByteArray &bytes)
        : fd(::memfd_create("ozm-input", MFD_CLOEXEC))
    {
        if (fd >= 0 && !writeFully(fd, bytes.constData(), bytes.size())) {
            ::close(fd);
            fd = -1;
        }
    }
    ~MemoryInput()
    {
        if (fd >= 0)
            ::close(fd);
    }
    MemoryInput(const MemoryInput &) = delete;
    MemoryInput &operator=(const MemoryInput &) = delete;

    bool isValid() const { return fd >= 0; }
    int descriptor() const { return fd; }
    // The name under which the child that keeps the descriptor opens it
    // anew, from its start.
    QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(fd); }

private:
    int fd;
};

} // namespace

bool RunEachOnInputFile(const QString &program, const QStringList &arguments, const QString &workDir,
                        const QList<QByteArray> &inputs, const std::function<bool()> &whileRunning)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    bool started = true;
    for (const QByteArray &input : inputs) {
        const MemoryInput memory(input);
        if (!memory.isValid()) {
            started = false;
            break;
        }
        auto process = std::make_unique<QProcess>();
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        const bool ok = startProcess(*process, program, QStringList(arguments) << memory.path(), workDir,
                                     memory.descriptor());
        processes.push_back(std::move(process));
        if (!ok) {
            started = false;
            break;
        }
    }
    const auto anyRunning = [&] {
        return std::any_of(processes.begin(), processes.end(),
                           [](const auto &p) { return p->state() == QProcess::Running; });
    };
    // The slices go on while they have work; a look at each program in
    // between (no waiting) notices its end.
    bool slicing = started && whileRunning != nullptr;
    while (slicing && anyRunning()) {
        slicing = whileRunning();
        for (const auto &process : processes)
            process->waitForFinished(0);
    }
    // Those that started are always waited for, also after a failed start:
    // none is left running behind the caller.
    bool passed = started;
    for (const auto &process : processes) {
        process->waitForFinished(-1);
        passed = passed && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    }
    return passed;
}

int ExecuteProcess(QObject *parent, const QString &command, QByteArray &out)
{
    QString program;
    QStringList arguments;
    splitCommandLine(command, program, arguments);
    return ExecuteProcess(parent, program, arguments, out);
}

int ExecuteProcess(QObject *parent, const QString &program, const QStringList &arguments,
                   QByteArray &out)
{
    QByteArray err;
    return ExecuteProcess(parent, program, arguments, out, err);
}

int ExecuteProcess(QObject *parent, const QString &program, const QStringList &arguments,
                   QByteArray &out, QByteArray &err)
{
    QProcess process(parentOnThisThread(parent));
    if (!startProcess(process, program, arguments)) {
        err = process.readAllStandardError();
        return -1;
    }
    int result = -1;
    // A program still running at the limit has not succeeded: it counts as
    // failed (and is stopped by close()), never as exit code 0.
    if (process.waitForFinished(ProcessFinishTimeoutMs) && process.exitStatus() == QProcess::NormalExit) {
        result = process.exitCode();
        out = process.readAllStandardOutput();
    }
    err = process.readAllStandardError();
    process.close();
    return result;
}

bool RunCommandCapture(QObject *parent, const QString &program, const QString &argument, QString &out)
{
    QByteArray output;
    if (ExecuteProcess(parent, program, QStringList{argument}, output) != 0)
        return false;
    out = asciiUpToNul(output);
    return true;
}

void LogProcessOutput(const QString &text, bool isError)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    LogLine(isError ? QCoreApplication::translate("ProcessRunner", "            process stderr:")
                    : QCoreApplication::translate("ProcessRunner", "            process output:"));
    const QString indent(16, QLatin1Char(' '));
    for (const QString &line : lines)
        LogLine(indent + line);
}
