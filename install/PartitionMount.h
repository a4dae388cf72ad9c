#pragma once

#include <QString>

// Mount handle of one partition: mounts it read-write for the installation
// and restores the state it found when it unmounts.
class PartitionMount
{
public:
    explicit PartitionMount(const QString &mountPoint);
    ~PartitionMount();

    PartitionMount(const PartitionMount &) = delete;
    PartitionMount &operator=(const PartitionMount &) = delete;

    bool Mount(bool readWrite);
    bool Unmount();

    const QString &mountPoint() const { return m_mountPoint; }

private:
    QString m_mountPoint;
    bool wasMounted = false;
    int previousMode = 0;
    bool mountedHere = false;
};

bool MountPartition(bool mount, PartitionMount &handle);
