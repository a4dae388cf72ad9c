/*
 * Starts the built installer as a child process against a temporary simulated tree and gathers
 * what it printed and left behind. SimulatedDevice owns the tree for its lifetime and reads files
 * back out of it. runInstaller points the child at that tree through its environment, then polls
 * until the child ends, a callback kills it or the time runs out. Both run functions start the
 * child through startBuilt, so a cross build gets its emulator in either case.
 */
#include "tests/support/InstallerRun.h"

#include "install/FileNames.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

SimulatedDevice::SimulatedDevice(const Sim::Options &options)
    : m_dir(std::make_unique<QTemporaryDir>())
{
    // When this or the check below throws, the destructor does not run, but m_dir is already a
    // complete member and still removes its directory.
    if (!m_dir->isValid())
        throw std::runtime_error("cannot create a temporary directory");
    m_root = m_dir->path();
    QString error;
    if (!Sim::create(m_root, options, &error))
        throw std::runtime_error(error.toStdString());
}

SimulatedDevice::~SimulatedDevice()
{
    // The body runs before the members are destroyed, so the tree is gone before QTemporaryDir
    // tries to remove it itself.
    removeTree(m_root);
}

QStringList SimulatedDevice::logFiles() const
{
    return QDir(logDir()).entryList(QDir::Files, QDir::Name);
}

QStringList SimulatedDevice::logMessages(const QString &name) const
{
    return logMessagesOf(logDir() + QLatin1Char('/') + name);
}

QStringList logMessagesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Latin-1 maps each byte to one character, so the fixed stamp width holds whatever the message
    // contains. A log ending in CRLF yields an empty last piece, which is dropped: "a\r\nb\r\n"
    // gives two lines. An empty file gives none.
    QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // "yyyy/MM/dd hh:mm:ss - " is 22 characters.
    for (QString &line : lines)
        line = line.mid(22);
    return lines;
}

QByteArray SimulatedDevice::readFile(const QString &devicePath) const
{
    QFile file(path(devicePath));
    // An unreadable file and an empty one look the same to the caller.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray SimulatedDevice::panelBytes() const
{
    return readFile(QStringLiteral("/dev/jvd_panel"));
}

QByteArray SimulatedDevice::ramWindow() const
{
    return Sim::readRamWindow(m_root);
}

QString installerBinary()
{
    return QStringLiteral(OZM_INSTALLER_BINARY);
}

QString toolPath(const QString &name)
{
    return QStringLiteral(OZM_TOOLS_DIR) + QLatin1Char('/') + name;
}

void startBuilt(QProcess &process, const QString &program, const QStringList &args, const QStringList &wrapper)
{
    // The order is wrapper, emulator, program, arguments. Whatever ends up first is the
    // executable, so with neither wrapper nor emulator it is the program itself.
    QStringList command = wrapper;
#ifdef OZM_EMULATOR
    // The bar separates the emulator from its own arguments, which may therefore contain spaces.
    command += QStringLiteral(OZM_EMULATOR).split(QLatin1Char('|'));
#endif
    command << program;
    command += args;
    const QString first = command.takeFirst();
    process.start(first, command);
}

namespace {

// `pending` carries an unfinished line from one call to the next: the chunks "ab\ncd" and "ef\n"
// give "ab", then "cdef". Each line is decoded only when complete, so a multi-byte character split
// between chunks stays whole in result.lines.
void collectLines(QProcess &process, QByteArray &pending, RunResult &result)
{
    const QByteArray chunk = process.readAllStandardOutput();
    result.out += QString::fromLocal8Bit(chunk);
    pending += chunk;
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
        result.lines << QString::fromLocal8Bit(pending.left(nl));
        pending.remove(0, nl + 1);
    }
}

} // namespace

RunResult runInstaller(const SimulatedDevice &device, const RunOptions &options)
{
    RunResult result;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QFileInfo tree(device.root());
    // With a relative root, a tree at /tmp/x is named "x" and the child starts in /tmp; the two
    // settings must change together.
    env.insert(QStringLiteral("OZM_SYSROOT"), options.relativeSysroot ? tree.fileName() : device.root());
    QStringList path = options.pathPrefix;
    if (options.useStubCommands)
        path << Sim::stubBinDir(device.root());
    path << env.value(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));
    // Inserted last, so a test can override even OZM_SYSROOT and PATH.
    for (auto it = options.extraEnv.cbegin(); it != options.extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(options.relativeSysroot ? tree.absolutePath() : device.root());
    startBuilt(process, installerBinary(), options.args);
    // After a failed start only `err` is set; exitCode stays -1 and exitedNormally false.
    if (!process.waitForStarted(10000)) {
        result.err = QStringLiteral("cannot start ") + installerBinary();
        return result;
    }

    QElapsedTimer clock;
    clock.start();
    QByteArray pending;
    bool terminated = false;
    while (process.state() != QProcess::NotRunning) {
        // The limit also covers the time after SIGTERM. An installer that prints its final line
        // but does not exit is killed here, and both sawFinalLine and timedOut are then true.
        if (clock.elapsed() > options.timeoutMs) {
            result.timedOut = true;
            process.kill();
            process.waitForFinished(5000);
            break;
        }
        // Kills are to land anywhere in a run, not only on 50 ms steps.
        process.waitForReadyRead(options.killWhen ? 2 : 50);
        collectLines(process, pending, result);
        if (!terminated) {
            for (const QString &line : std::as_const(result.lines)) {
                if (options.finalLines.contains(line)) {
                    result.sawFinalLine = true;
                    result.finalLineMs = clock.elapsed();
                    break;
                }
            }
            if (result.sawFinalLine) {
                // The loop goes on after the signal to collect what is printed during shutdown.
                // `terminated` prevents a second signal and stops both callbacks.
                process.terminate();
                terminated = true;
            }
        }
        if (options.onTick && !terminated)
            options.onTick(clock.elapsed());
        if (options.killWhen && !terminated && options.killWhen(clock.elapsed(), result.lines)) {
            process.kill();
            process.waitForFinished(5000);
            result.killed = true;
            break;
        }
    }
    // Picks up output that arrived after the last pass; a last line without a newline is still in
    // `pending` and is added as it is.
    collectLines(process, pending, result);
    if (!pending.isEmpty())
        result.lines << QString::fromLocal8Bit(pending);
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    // An installer that dies of the SIGTERM counts as a crash exit, so this is true only if it
    // ended by exiting itself.
    result.exitedNormally = !result.timedOut && !result.killed && process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}

RunResult runInstallerToExit(const QStringList &args, int timeoutMs)
{
    RunResult result;
    QProcess process;
    startBuilt(process, installerBinary(), args);
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(5000);
    }
    QByteArray pending = process.readAllStandardOutput();
    result.out = QString::fromLocal8Bit(pending);
    result.lines = result.out.split(QLatin1Char('\n'));
    if (!result.lines.isEmpty() && result.lines.last().isEmpty())
        result.lines.removeLast();
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    result.exitedNormally = !result.timedOut && process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}

QStringList byteCountLines(const RunResult &result)
{
    QStringList found;
    for (const QString &line : result.lines) {
        if (line.startsWith(QLatin1String("Byte count is ")))
            found << line;
    }
    return found;
}

int indexOfLine(const QStringList &lines, const QString &line, int from)
{
    for (int i = from; i < lines.size(); ++i) {
        if (lines.at(i) == line)
            return i;
    }
    return -1;
}

bool containsInOrder(const QStringList &lines, const QStringList &expected)
{
    int from = 0;
    for (const QString &line : expected) {
        const int at = indexOfLine(lines, line, from);
        if (at < 0)
            return false;
        // The search resumes after the match, so a line expected twice must occur twice: A, A is
        // found in A, B, A at 0 and 2. An empty `expected` is always found.
        from = at + 1;
    }
    return true;
}
