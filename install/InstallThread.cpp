#include "install/InstallThread.h"

#include "app/Log.h"
#include "install/DurableFile.h"
#include "install/InstallProgressNotifier.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "install/ProcessRunner.h"
#include "install/ThreadExit.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/EarlyDigest.h"
#include "pkg/HeaderChunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

InstallThread::InstallThread()
    : serviceMount(Paths::get().serviceMountPoint)
    , bootMount(Paths::get().bootMountPoint)
    , kernelMount(Paths::get().kernelMountPoint)
    , rootfsMount(Paths::get().mountRoot + QStringLiteral("/rootfs"))
    , vornaUsrMount(Paths::get().mountRoot + QStringLiteral("/vorna_usr"))
    , updateMount(Paths::get().updateMountPoint)
{
    boardProductId = QString();
    notifier = new InstallProgressNotifier;
    pkg = new Pkg(1, notifier);
    FillProductTable(productTable);
    ReadBoardProductId(boardProductId);
    connect(notifier, &InstallProgressNotifier::bytesProcessed,
            this, &InstallThread::OnPkgBytesProcessed, Qt::DirectConnection);
}

InstallThread::~InstallThread()
{
    // Nothing destroys a running thread on purpose; if it happens (the event
    // loop was ended from outside mid-run), let the run finish rather than
    // tear the package out from under it.
    wait();
    // The thread's last clean-up still runs after wait(); the process must
    // not reach its exit handlers and static destructors before it ends.
    // Bounded: a thread that never ends must not keep the installer alive.
    const qint64 id = kernelThreadId.load();
    if (id != 0)
        ThreadExit::waitForEnd(id, 2000);
    delete pkg;
    delete notifier;
}

void InstallThread::Start(bool firstInstall, const QString &pkgFileName, const QString &logName,
                          int dateTimeMode, bool installFlag)
{
    this->firstInstall = firstInstall;
    this->pkgFileName = pkgFileName;
    this->logName = logName;
    this->dateTimeMode = dateTimeMode;
    this->installFlag = installFlag;
    QFile::remove(Paths::get().updateMountPoint + QStringLiteral("/ozm-pkg-install"));
    start(QThread::HighestPriority);
}

void InstallThread::OnPkgBytesProcessed(qint64 nBytes)
{
    if (progress.add(nBytes))
        emit InstallProgressed(progress.sum());
}

bool InstallThread::WaitForPackageFile()
{
    // The package may still be arriving (a memory card being mounted): look
    // every 100 ms, for 10 s at most.
    for (int sleeps = 0; !QFile::exists(pkgFileName); ++sleeps) {
        if (sleeps == 100)
            return false;
        msleep(100);
    }
    return true;
}

void InstallThread::run()
{
    kernelThreadId.store(ThreadExit::currentThreadId());
    emit NewActivityStarted(tr("UPDATING THE OPERATING SYSTEM"));
    emit NewActivityStarted(tr("Please do not turn the instrument off"));

    // A package that does not appear in time is not an error by itself:
    // opening it fails next. Standard error says which file was looked for.
    if (!WaitForPackageFile()) {
        if (pkgFileName.isEmpty())
            qWarning().noquote() << "No package file named: the hand-over record in on-chip RAM gave no package name.";
        else
            qWarning().noquote() << QStringLiteral("Package file not found after waiting 10 s: '%1'").arg(pkgFileName);
    }

    // A device set up with trusted signing keys installs only packages signed
    // by one of them; any other device checks the package digest. Either way
    // a damaged, incomplete or foreign package is refused before any of its
    // scripts runs or anything is mounted or written.
    const QString trustedKeys = Paths::get().signingKeyFile;
    const bool signedOnly = SignatureVerifier::isProvisioned(trustedKeys);
    // Whatever was read ahead is of no use once the package is opened.
    const auto stopEarlyDigest = [this] {
        if (earlyDigest)
            earlyDigest->stop();
    };
    DigestVerifier digestCheck;
    SignatureVerifier signatureCheck(trustedKeys, pkgFileName, signedOnly ? earlyDigest : nullptr);
    IPkgVerifier &verifier = signedOnly ? static_cast<IPkgVerifier &>(signatureCheck)
                                        : static_cast<IPkgVerifier &>(digestCheck);

    // The size of all volumes gives the display a total early, before the
    // package is counted.
    CompositeFile file;
    file.setFileName(pkgFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (QFile::exists(pkgFileName))
            qWarning().noquote() << QStringLiteral("Cannot open the package file or one of its volumes: '%1'")
                                        .arg(pkgFileName);
        stopEarlyDigest();
        Finish(false, 0);
        return;
    }
    progress.setTotal(file.size());
    emit BytesToProcessCalculated(file.size());
    file.close();

    const bool opened = pkg->open(pkgFileName, logName, verifier, firstInstall);
    stopEarlyDigest();
    if (!opened) {
        Finish(false, 0);
        return;
    }

    pkg->setDateTimeMode(dateTimeMode);

    // A package of nothing but weight-0 chunks has nothing to install.
    chunkCount = pkg->countChunks();
    if (chunkCount == 0) {
        Finish(false, 0);
        return;
    }
    if (!pkg->computeBytesToProcess(Paths::get().tmpDir)) {
        Finish(false, 0);
        return;
    }
    progress.setTotal(pkg->bytesToProcess());
    emit BytesToProcessCalculated(pkg->bytesToProcess());

    RunInstallSequence();
}

void InstallThread::RunInstallSequence()
{
    const quint32 packageType = HeaderChunk::packageType();
    const bool service = packageType == HeaderChunk::ServicePackage;
    const bool user = packageType == HeaderChunk::UserPackage;
    const bool maintenance = packageType == HeaderChunk::MaintenancePackage;
    if (!service && !user && !maintenance) {
        Error(402, tr("invalid pkg type code: ") + QString::number(packageType));
        Finish(false, InvalidPackageType);
        return;
    }

    int code = NoCode;
    if ((service || maintenance) && !InstallServicePart(code)) {
        Finish(false, code);
        return;
    }
    if (service) {
        Finish(true, NoCode);
        return;
    }
    // The user part does not touch the service partition.
    if (maintenance)
        MountPartition(false, serviceMount);

    const bool ok = InstallUserPart(code);
    Finish(ok, code);
}

bool InstallThread::InstallServicePart(int &code)
{
    const DevicePaths &paths = Paths::get();
    if (!MountPartition(true, bootMount)) {
        Error(501, tr("can't mount partition: ") + PartitionName(BootPartition));
        code = ServicePartitionNotMounted;
        return false;
    }
    for (int kind : {Chunk::BOOT_MLO, Chunk::BOOT_UBOOT}) {
        if (!pkg->extractSysFile(paths.bootMountPoint, kind)) {
            code = StepFailed;
            return false;
        }
    }
    MountPartition(false, bootMount);

    if (!MountPartition(true, serviceMount)) {
        Error(501, tr("can't mount partition: ") + PartitionName(ServicePartition));
        code = ServicePartitionNotMounted;
        return false;
    }
    for (int kind : {Chunk::SERVICE_KERNEL, Chunk::SERVICE_ROOTFS, Chunk::SERVICE_APP,
                     Chunk::SERVICE_CONFIG, Chunk::LAUNCHER_APP, Chunk::LAUNCHER_CONFIG}) {
        if (!pkg->extractSysFile(paths.serviceMountPoint, kind)) {
            code = StepFailed;
            return false;
        }
    }
    return true;
}

bool InstallThread::ScriptWanted(const QString &name)
{
    // A user package must bring its scripts: they are run whether it lists
    // them or not, so a missing one fails. A maintenance package may leave
    // them out.
    return HeaderChunk::packageType() == HeaderChunk::UserPackage || pkg->hasScript(name);
}

bool InstallThread::MountUserPartition(PartitionMount &handle, int partition)
{
    const QString name = PartitionName(partition);
    const bool mounted = MountPartition(true, handle);
    LogLine(QStringLiteral("Mounting partition ") + name
            + (mounted ? QStringLiteral(": succeeded.") : QStringLiteral(": failed.")));
    return mounted;
}

bool InstallThread::PrepareScriptDirectory(int &code)
{
    const QString scriptDir = Paths::get().scriptDir;
    if (!QFileInfo(scriptDir).isDir()) {
        if (!QDir().mkdir(scriptDir)) {
            Error(403, tr("can't create extract dir: ") + scriptDir + tr(" from ") + QDir::currentPath());
            code = ScriptDirectoryMissing;
            return false;
        }
    } else {
        // Scripts of an earlier run must not be taken for this package's.
        ClearDirectory(scriptDir);
    }
    if (!QFileInfo(scriptDir).isDir()) {
        Error(403, tr("Not existing extract path: ") + scriptDir);
        code = ScriptDirectoryMissing;
        return false;
    }
    return true;
}

bool InstallThread::RunFormatScript(int &code)
{
    bool flags[PartitionCount] = {};
    for (int partition : {KernelPartition, RootfsPartition, VornaSysPartition, ZelPcmPartition,
                          BkpPcmPartition}) {
        if (!pkg->hasWriteRequest(partition, flags[partition])) {
            code = WriteRequestsFailed;
            return false;
        }
    }
    // Only the kernel and root-fs flags reach the script; the others are
    // asked for their log lines.
    const int formatSize = qMax(0, productTable.value(boardProductId, 0));
    const auto bit = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    const QStringList args = {bit(installFlag), bit(flags[KernelPartition]), bit(flags[RootfsPartition]),
                              QString::number(formatSize)};
    if (!pkg->runScript(Paths::get().scriptDir, QStringLiteral("/format.sh"), args)) {
        code = ScriptFailed;
        return false;
    }
    return true;
}

bool InstallThread::RunPostScript(int &code)
{
    LogLine(QStringLiteral("Executing script 'post.sh'") + QStringLiteral("..."));
    // The script may unmount the update partition, which holds the log:
    // the log is closed under its name while it runs.
    pkg->close(LogPause);
    QString stdOut;
    QString stdErr;
    emit scriptStarted(true);
    const bool ok = pkg->runScriptCapturing(Paths::get().scriptDir, QStringLiteral("/post.sh"),
                                            QStringList{QString()}, stdOut, stdErr);
    emit scriptStarted(false);
    if (!MountPartition(true, updateMount)) {
        code = NoCode;
        return false;
    }
    ReopenLog();
    // Only the script's standard output goes into the log.
    LogProcessOutput(stdOut, false);
    if (!ok) {
        LogLine(QStringLiteral("FAILED."));
        code = NoCode;
        return false;
    }
    LogLine(QStringLiteral("OK."));
    return true;
}

bool InstallThread::InstallUserPart(int &code)
{
    const DevicePaths &paths = Paths::get();
    const QString &scriptDir = paths.scriptDir;
    const QStringList oneEmptyArgument{QString()};

    if (!PrepareScriptDirectory(code))
        return false;
    if (!pkg->extractScripts(scriptDir)) {
        code = StepFailed;
        return false;
    }
    if (ScriptWanted(QStringLiteral("pre.sh"))) {
        emit scriptStarted(true);
        const bool ok = pkg->runScript(scriptDir, QStringLiteral("/pre.sh"), oneEmptyArgument);
        emit scriptStarted(false);
        if (!ok) {
            code = ScriptFailed;
            return false;
        }
    }
    if (ScriptWanted(QStringLiteral("clean.sh"))
        && !pkg->runScript(scriptDir, QStringLiteral("/clean.sh"), oneEmptyArgument)) {
        code = ScriptFailed;
        return false;
    }
    // Conditions decide which entries the passes below count and install.
    if (!pkg->executeConditionScripts()) {
        code = StepFailed;
        return false;
    }
    if (!pkg->determineWriteRequests(paths.kernelMountPoint)) {
        code = WriteRequestsFailed;
        return false;
    }
    if (pkg->hasScript(QStringLiteral("format.sh")) && !RunFormatScript(code))
        return false;

    if (!MountUserPartition(kernelMount, KernelPartition)) {
        Error(501, tr("can't mount partition: ") + PartitionName(KernelPartition));
        code = WriteRequestsFailed;
        return false;
    }
    if (!MountUserPartition(rootfsMount, RootfsPartition)) {
        Error(501, tr("can't mount partition: ") + PartitionName(RootfsPartition));
        code = WriteRequestsFailed;
        return false;
    }
    // Entries for vorna_usr then fail in their own steps.
    if (!MountUserPartition(vornaUsrMount, VornaUsrPartition))
        Warning(501, tr("can't mount partition: ") + PartitionName(VornaUsrPartition));

    if (!productTable.contains(boardProductId)) {
        LogLine(QStringLiteral("Product not supported."));
        code = ProductNotSupported;
        return false;
    }
    if (!pkg->computeRequiredSpace(paths.tmpDir)) {
        code = NoCode;
        return false;
    }
    if (!pkg->checkPartitionSpace()) {
        code = NotEnoughSpace;
        return false;
    }

    if (!pkg->extractSysFile(paths.kernelMountPoint, Chunk::USER_KERNEL) || !pkg->extractDirs()
        || !pkg->extractTars(paths.tmpDir) || !pkg->extractFiles(paths.tmpDir)) {
        code = StepFailed;
        return false;
    }
    if (!pkg->extractLinks(paths.tmpDir)) {
        code = NoCode;
        return false;
    }
    if (ScriptWanted(QStringLiteral("post.sh")) && !RunPostScript(code))
        return false;

    // An extracted kernel that cannot be put in place leaves the instrument
    // without a user kernel: that is no success. A package without one
    // commits nothing and passes.
    if (!pkg->commitUserKernel(paths.kernelMountPoint)) {
        code = StepFailed;
        return false;
    }
    return true;
}

bool InstallThread::FlushPartitions(const QStringList &mountPoints)
{
    bool ok = true;
    for (const QString &mountPoint : mountPoints) {
        // No mount point: nothing can have been written there.
        if (!QFileInfo(mountPoint).isDir())
            continue;
        QString error;
        if (!DurableFile::flushFileSystem(mountPoint, &error)) {
            LogLine(QStringLiteral("Cannot write partition ") + mountPoint + QStringLiteral(" to the medium: ") + error);
            ok = false;
        }
    }
    return ok;
}

void InstallThread::Finish(bool ok, int code)
{
    // The header's type says what the sequence mounted; before a header has
    // been read (type 0) or for an invalid type only the update partition is.
    const quint32 packageType = HeaderChunk::packageType();
    const bool servicePart = packageType == HeaderChunk::ServicePackage
                             || packageType == HeaderChunk::MaintenancePackage;
    const bool userPart = packageType == HeaderChunk::UserPackage || packageType == HeaderChunk::MaintenancePackage;

    // The instrument is switched off by hand once the outcome shows, and the
    // page cache goes with it: what the run wrote reaches the medium first,
    // also after a failure. A partition that was mounted before the run is
    // not unmounted, so unmounting alone would not flush it.
    QStringList written;
    if (servicePart)
        written << bootMount.mountPoint() << serviceMount.mountPoint();
    if (userPart)
        written << kernelMount.mountPoint() << rootfsMount.mountPoint() << vornaUsrMount.mountPoint();
    // Entries also reach partitions that the system mounts itself (the sound
    // partitions, for one): what was installed there must last as well.
    for (int id = 0; id < PartitionCount; ++id) {
        if (writeRequested[id] && !written.contains(PartitionMountPoint(id)))
            written << PartitionMountPoint(id);
    }
    const bool flushed = FlushPartitions(written);
    if (!flushed && ok) {
        ok = false;
        code = NoCode;
    }

    if (servicePart) {
        MountPartition(false, bootMount);
        MountPartition(false, serviceMount);
    }
    if (userPart) {
        ClearDirectory(Paths::get().scriptDir);
        MountPartition(false, kernelMount);
        MountPartition(false, rootfsMount);
        MountPartition(false, vornaUsrMount);
    }
    if (ok)
        LogLine(tr("Update completed sucessfully."));
    pkg->close(ok ? LogSucceeded : LogFailed);
    // The log, under its final name. It can no longer tell of a failure
    // here: the panel does.
    if (!FlushPartitions({updateMount.mountPoint()}) && ok) {
        ok = false;
        code = NoCode;
    }
    MountPartition(false, updateMount);
    // The last reports may have been held back: the panel gets the exact sum.
    if (progress.flush())
        emit InstallProgressed(progress.sum());
    emit Done(ok, code);
}
