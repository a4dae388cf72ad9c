#pragma once

#include "install/BoardIdentity.h"
#include "install/PartitionMount.h"
#include "install/ProgressCoalescer.h"
#include "pkg/ExtractContext.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <initializer_list>

class EarlyDigest;
class InstallProgressNotifier;
class Pkg;

// Runs one installation: waits for the package, opens and counts it, runs
// the sequence for its type and reports the outcome with Done().
class InstallThread : public QThread
{
    Q_OBJECT
public:
    // Completion codes of Done(); the panel shows a failure's code.
    enum CompletionCode {
        // Success, or a failure without a code of its own.
        NoCode = 0,
        InvalidPackageType = 1,
        ProductNotSupported = 3,
        ServicePartitionNotMounted = 6,
        // A system-file, script-chunk, condition-script, directory, tar or
        // file step failed.
        StepFailed = 7,
        ScriptDirectoryMissing = 8,
        // pre.sh, clean.sh or format.sh failed.
        ScriptFailed = 9,
        // Write requests, or the kernel or root-fs partition cannot be mounted.
        WriteRequestsFailed = 10,
        NotEnoughSpace = 11,
    };

    InstallThread();
    ~InstallThread() override;

    void Start(bool firstInstall, const QString &pkgFileName, const QString &logName,
               int dateTimeMode, bool installFlag);

    // The package digest may be read ahead by `early` (owned by the
    // caller, outliving the run); the run takes its reading where it covers
    // the files opened and stops it once the package is opened. Before Start.
    void UseEarlyDigest(EarlyDigest *early) { m_earlyDigest = early; }

    // Sum of the bytes reported so far in this run.
    qint64 processedBytes() const { return m_progress.sum(); }

signals:
    void NewActivityStarted(const QString &message);
    void Done(bool ok, int err);
    void BytesToProcessCalculated(qint64 count);
    void InstallProgressed(qint64 n);
    void scriptStarted(bool start);

public slots:
    void OnPkgBytesProcessed(qint64 nBytes);

protected:
    void run() override;

private:
    // The installation by package type; ends with Finish().
    void RunInstallSequence();
    // Boot loaders and the service system. False with the completion code
    // when a step fails.
    bool InstallServicePart(int &code);
    // The user system under the package's scripts. False with the
    // completion code when a step fails.
    bool InstallUserPart(int &code);
    bool PrepareScriptDirectory(int &code);
    bool RunFormatScript(int &code);
    bool RunPostScript(int &code);
    bool ScriptWanted(const QString &name);
    // Mounts a user-part partition and logs the outcome.
    bool MountUserPartition(PartitionMount &handle, int partition);
    void Finish(bool ok, int code);
    // Flushes the file systems mounted at these directories to the medium;
    // false, logged, when one of them cannot be.
    static bool FlushPartitions(const QStringList &mountPoints);
    bool WaitForPackageFile();

    Pkg *m_pkg;
    EarlyDigest *m_earlyDigest = nullptr;
    bool m_firstInstall = false;
    QString m_pkgFileName;
    QString m_logName;
    bool m_installFlag = false;
    int m_chunkCount = 0;
    // The bytes reported so far in this run, and which sums go to the panel.
    ProgressCoalescer m_progress;
    // The kernel thread of the current run, 0 before the first: the
    // destructor awaits its end.
    std::atomic<qint64> m_kernelThreadId{0};
    int m_dateTimeMode = DateTimeCurrent;
    PartitionMount m_serviceMount;
    PartitionMount m_bootMount;
    PartitionMount m_kernelMount;
    PartitionMount m_rootfsMount;
    PartitionMount m_vornaUsrMount;
    PartitionMount m_updateMount;
    InstallProgressNotifier *m_notifier;
    ProductTable m_productTable;
    QString m_boardProductId;
};
