#include "install/PartitionMount.h"

#include <QDebug>

// Placeholder until mounting is built: nothing is mounted here, so there is
// nothing to restore, and a mount request fails.
PartitionMount::PartitionMount(const QString &mountPoint)
    : m_mountPoint(mountPoint)
{
    Q_UNUSED(wasMounted);
    Q_UNUSED(previousMode);
}

PartitionMount::~PartitionMount()
{
    if (mountedHere)
        Unmount();
}

bool PartitionMount::Mount(bool)
{
    qDebug() << "mounting not available in this build:" << m_mountPoint;
    return false;
}

bool PartitionMount::Unmount()
{
    return true;
}

bool MountPartition(bool mount, PartitionMount &handle)
{
    return mount ? handle.Mount(true) : handle.Unmount();
}
