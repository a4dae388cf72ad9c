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

    // Makes the partition mounted in the asked mode. A partition the system
    // listing already shows in that mode is left alone; one shown in the
    // other mode is unmounted first. The mount command names only the mount
    // point: the system's mount table supplies the rest.
    bool Mount(bool readWrite);
    // Undoes what Mount did: unmounts, and mounts again in the earlier mode
    // a partition that was mounted before. Nothing to undo: true.
    bool Unmount();

    const QString &mountPoint() const { return m_mountPoint; }

private:
    QString m_mountPoint;
    bool m_wasMounted = false;
    int m_previousMode = 0;
    bool m_mountedHere = false;
};

// Mount(true) when mount, else Unmount(): the installer always mounts
// read-write.
bool MountPartition(bool mount, PartitionMount &handle);
