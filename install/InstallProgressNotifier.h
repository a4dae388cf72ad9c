#pragma once

#include <QObject>

// Relays processed-byte counts from deep inside the package code to the
// install thread, which sums them.
class InstallProgressNotifier : public QObject
{
    Q_OBJECT
public:
    InstallProgressNotifier() = default;

    virtual void notifyBytesProcessed(qint64 nBytes);

signals:
    void bytesProcessed(qint64 nBytes);
};
