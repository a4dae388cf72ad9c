#include "install/InstallThread.h"

#include "app/Log.h"
#include "install/InstallProgressNotifier.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/CompositeFile.h"
#include "pkg/HeaderChunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"

#include <QFile>

InstallThread::InstallThread()
    : serviceMount(Paths::get().serviceMountPoint)
    , bootMount(Paths::get().bootMountPoint)
    , kernelMount(Paths::get().kernelMountPoint)
    , rootfsMount(Paths::get().mountRoot + QStringLiteral("/rootfs"))
    , vornaUsrMount(Paths::get().mountRoot + QStringLiteral("/vorna_usr"))
    , updateMount(Paths::get().updateMountPoint)
{
    bytesProcessed = 0;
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
    bytesProcessed += nBytes;
    emit InstallProgressed(bytesProcessed);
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
    emit NewActivityStarted(tr("UPDATING THE OPERATING SYSTEM"));
    emit NewActivityStarted(tr("Please do not turn the instrument off"));

    // A package that does not appear in time is not an error by itself:
    // opening it fails next.
    WaitForPackageFile();

    // A device set up with trusted signing keys installs only packages signed
    // by one of them; a device never set up for it relies on the digests of
    // the entries, as it always has.
    const QString trustedKeys = Paths::get().signingKeyFile;
    DoNothingVerifier noCheck;
    SignatureVerifier signatureCheck(trustedKeys, pkgFileName);
    IPkgVerifier &verifier = SignatureVerifier::isProvisioned(trustedKeys)
                                 ? static_cast<IPkgVerifier &>(signatureCheck)
                                 : static_cast<IPkgVerifier &>(noCheck);

    // The size of all volumes gives the display a total early, before the
    // package is counted.
    CompositeFile file;
    file.setFileName(pkgFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        Finish(false, 0);
        return;
    }
    emit BytesToProcessCalculated(file.size());
    file.close();

    if (!pkg->open(pkgFileName, logName, verifier, firstInstall)) {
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
    emit BytesToProcessCalculated(pkg->bytesToProcess());

    RunInstallSequence();
}

void InstallThread::RunInstallSequence()
{
    // The installation sequence is not built yet.
    Finish(false, 0);
}

void InstallThread::Finish(bool ok, int code)
{
    // The header's type says what the sequence mounted; before a header has
    // been read (type 0) or for an invalid type only the update partition is.
    const quint32 packageType = HeaderChunk::packageType();
    if (packageType == HeaderChunk::ServicePackage || packageType == HeaderChunk::MaintenancePackage) {
        MountPartition(false, bootMount);
        MountPartition(false, serviceMount);
    }
    if (packageType == HeaderChunk::UserPackage || packageType == HeaderChunk::MaintenancePackage) {
        ClearDirectory(Paths::get().scriptDir);
        MountPartition(false, kernelMount);
        MountPartition(false, rootfsMount);
        MountPartition(false, vornaUsrMount);
    }
    if (ok)
        LogLine(tr("Update completed sucessfully."));
    pkg->close(ok ? LogSucceeded : LogFailed);
    MountPartition(false, updateMount);
    emit Done(ok, code);
}
