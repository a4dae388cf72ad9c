#pragma once

#include "install/BoardIdentity.h"
#include "install/PartitionMount.h"

#include <QString>
#include <QThread>

class InstallProgressNotifier;
class Pkg;

// Runs one installation: waits for the package, opens and counts it, runs
// the sequence for its type and reports the outcome with Done().
class InstallThread : public QThread
{
    Q_OBJECT
public:
    InstallThread();
    ~InstallThread() override;

    void Start(bool firstInstall, const QString &pkgFileName, const QString &logName,
               int dateTimeMode, bool installFlag);

    // Sum of the bytes reported so far in this run.
    qint64 processedBytes() const { return bytesProcessed; }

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
    void RunInstallSequence();
    void Finish(bool ok, int code);
    bool WaitForPackageFile();

    Pkg *pkg;
    bool firstInstall = false;
    QString pkgFileName;
    QString logName;
    bool installFlag = false;
    int chunkCount = 0;
    qint64 bytesProcessed = 0;
    int dateTimeMode = 0;
    PartitionMount serviceMount;
    PartitionMount bootMount;
    PartitionMount kernelMount;
    PartitionMount rootfsMount;
    PartitionMount vornaUsrMount;
    PartitionMount updateMount;
    InstallProgressNotifier *notifier;
    ProductTable productTable;
    QString boardProductId;
};
