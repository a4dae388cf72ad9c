#pragma once

#include "tools/sim/SimInstrument.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QProcess;

#include <functional>
#include <memory>

// Runs the real ozm-pkg-install binary against a fresh simulated instrument.
class SimulatedDevice
{
public:
    explicit SimulatedDevice(const Sim::Options &options = Sim::Options());
    // Removes the tree, also entries whose names are not UTF-8.
    ~SimulatedDevice();

    const QString &root() const { return m_root; }
    QString path(const QString &devicePath) const { return m_root + devicePath; }
    QString logDir() const { return path(QStringLiteral("/emmc/update/LOG")); }

    // Log file names in the log directory, sorted.
    QStringList logFiles() const;
    // The messages of a log in the log directory, without their time stamps.
    QStringList logMessages(const QString &name = QStringLiteral("001_error.log")) const;
    QByteArray readFile(const QString &devicePath) const;
    QByteArray panelBytes() const;
    QByteArray ramWindow() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

struct RunOptions
{
    QStringList args;
    // Ends the run once a line equal to one of these has been printed.
    QStringList finalLines = {QStringLiteral("Would show OK on the matrix controller here."),
                              QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off")};
    int timeoutMs = 60000;
    QMap<QString, QString> extraEnv;
    // Directories put on PATH before the simulated instrument's stub commands.
    QStringList pathPrefix;
    bool useStubCommands = true;
    // Starts the installer in the tree's parent directory with OZM_SYSROOT
    // naming the tree relative to it, as a user typing OZM_SYSROOT=dev1 does.
    bool relativeSysroot = false;
    // Called about every 50 ms while the installer runs, with the time since
    // it was started.
    std::function<void(qint64 elapsedMs)> onTick;
    // Asked about every 2 ms and whenever lines arrive, with the time since
    // the start and the lines printed so far; true kills the installer with
    // SIGKILL there and then (a power cut, a crash).
    std::function<bool(qint64 elapsedMs, const QStringList &lines)> killWhen;
};

struct RunResult
{
    QString out;
    QString err;
    QStringList lines;      // standard output, line by line
    bool sawFinalLine = false;
    bool timedOut = false;
    bool killed = false;    // by killWhen
    bool exitedNormally = false;
    int exitCode = -1;
    qint64 finalLineMs = -1; // when the final line was seen
};

// Runs the installer with OZM_SYSROOT set to the device; waits for a final
// line, then sends SIGTERM. A run past timeoutMs is killed and reported as
// timedOut.
RunResult runInstaller(const SimulatedDevice &device, const RunOptions &options);

// Runs the binary outside any event loop use (for -v, -h): waits for exit.
RunResult runInstallerToExit(const QStringList &args, int timeoutMs = 10000);

// The messages of the log file at `path`, without their time stamps; empty
// when the file cannot be read.
QStringList logMessagesOf(const QString &path);

QString installerBinary();
QString toolPath(const QString &name);
// Starts a program this project built (the installer, a tool). A cross build
// tested on the development machine runs it through the emulator. A
// `wrapper` (a program and its arguments, such as faketime) runs it all.
void startBuilt(QProcess &process, const QString &program, const QStringList &args,
                const QStringList &wrapper = QStringList());

// The "Byte count is" lines of a run, in order.
QStringList byteCountLines(const RunResult &result);

// Index of the first line equal to `line` at or after `from`, or -1.
int indexOfLine(const QStringList &lines, const QString &line, int from = 0);
// True when `expected` occur in `lines` in this order (other lines between).
bool containsInOrder(const QStringList &lines, const QStringList &expected);
