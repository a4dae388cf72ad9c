#include "bench/BenchInstall.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

// Both texts are compared with whole trimmed output lines, so they must match the installer's
// wording exactly.
const QString finalOk = QStringLiteral("Would show OK on the matrix controller here.");
const QString finalFailed = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// The memory lines of the installer's status: VmHWM, and what it holds now
// in anonymous pages (heap, stacks) and in file pages (its own and the
// libraries' code and data, shared with every process that maps them).
struct Memory
{
    long hwmKib = -1;
    long anonKib = -1;
    long fileKib = -1;
};

Memory memoryOf(qint64 pid)
{
    Memory memory;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const long kib = line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLong();
        if (line.startsWith("VmHWM:"))
            memory.hwmKib = kib;
        else if (line.startsWith("RssAnon:"))
            memory.anonKib = kib;
        else if (line.startsWith("RssFile:"))
            memory.fileKib = kib;
    }
    return memory;
}

} // namespace

namespace BenchInstall {

std::optional<Run> install(const QString &toolsDir, const QString &package, const QString &root,
                           const Sim::Options &options, bool keepDevice, QString *error, Sampling sampling)
{
    QDir(root).removeRecursively();
    if (!Sim::create(root, options, error)) {
        *error = QStringLiteral("cannot create the simulated instrument: ") + *error;
        return std::nullopt;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OZM_SYSROOT"), root);
    env.insert(QStringLiteral("PATH"), Sim::stubBinDir(root) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    QProcess installer;
    installer.setProcessEnvironment(env);
    // Its diagnostics would drown the figures; the log tells what went wrong.
    installer.setStandardErrorFile(QProcess::nullDevice());

    QElapsedTimer timer;
    timer.start();
    installer.start(toolsDir + QStringLiteral("/ozm-pkg-install"), {QStringLiteral("-p"), package});
    if (!installer.waitForStarted(30000)) {
        *error = QStringLiteral("the installer does not start");
        return std::nullopt;
    }
    Run run;
    QString last;
    while (run.seconds < 0 && installer.state() == QProcess::Running) {
        // The kernel keeps no peak of the anonymous pages: sample them often
        // enough to see the buffers of each step while it runs.
        if (sampling == Sampling::WhileRunning) {
            installer.waitForReadyRead(10);
            run.peakAnonKib = qMax(run.peakAnonKib, memoryOf(installer.processId()).anonKib);
        } else {
            installer.waitForReadyRead(1000);
        }
        while (installer.canReadLine()) {
            last = QString::fromLocal8Bit(installer.readLine()).trimmed();
            if (last == finalOk || last == finalFailed) {
                run.seconds = double(timer.nsecsElapsed()) / 1e9;
                const Memory memory = memoryOf(installer.processId());
                run.peakKib = memory.hwmKib;
                run.fileKib = memory.fileKib;
                run.peakAnonKib = qMax(run.peakAnonKib, memory.anonKib);
                break;
            }
        }
    }
    installer.terminate();
    if (!installer.waitForFinished(30000))
        installer.kill();
    installer.waitForFinished(30000);
    const QString logs = root + QStringLiteral("/emmc/update/LOG");
    if (!keepDevice)
        QDir(root).removeRecursively();
    if (last != finalOk) {
        *error = QStringLiteral("the installation did not succeed (last line: %1); its log %2 in %3")
                     .arg(last, keepDevice ? QStringLiteral("is") : QStringLiteral("was"), logs);
        return std::nullopt;
    }
    return run;
}

} // namespace BenchInstall
