#pragma once

#include <QString>
#include <QStringList>

// Real file systems under a simulated instrument: ext3 images loop-mounted at
// its mount points and listed in an fstab named by LIBMOUNT_FSTAB, so that
// the system's own mount, umount and df act on them. Needs root and loop
// devices; loopMountObstacle() says why they cannot be used elsewhere.

struct Command
{
    int status = -1;
    QString output; // standard output and standard error
};

// Runs a system tool (not one this project built) to its end, 60 s at most.
Command runSystemTool(const QString &program, const QStringList &arguments);

// One line of /proc/self/mountinfo for a mount point.
struct MountState
{
    bool mounted = false;
    bool readWrite = false;
    QString mountId;
};

MountState mountState(const QString &mountPoint);

// Why loop mounts cannot be used here; empty when they can. Checked once
// per process with a throw-away image.
QString loopMountObstacle();

// Unmounts every mount point it was given and detaches every loop device
// still bound to its images, whatever state a test left them in. Declare it
// after the tree it works in, so that it runs before the tree is deleted.
class RealPartitionCleanup
{
public:
    RealPartitionCleanup() = default;
    RealPartitionCleanup(const RealPartitionCleanup &) = delete;
    RealPartitionCleanup &operator=(const RealPartitionCleanup &) = delete;
    ~RealPartitionCleanup() { release(); }

    void watch(const QString &mountPoint, const QString &image);
    void release();

private:
    QStringList m_mountPoints;
    QStringList m_images;
};

// Makes an ext3 image of `size` (as truncate takes it, e.g. "8M") at
// `image`, lists it in `fstab` for `mountPoint` and, when asked, mounts it
// read-write. False, with error set, when a tool fails.
bool addExt3Partition(RealPartitionCleanup &cleanup, const QString &image, const QString &mountPoint,
                      const QString &fstab, const QString &size, bool mountNow, QString *error = nullptr);

// VFAT images loop-mounted the same way, for the FAT attribute ioctl on a
// real FAT driver. vfatLoopObstacle() says why they cannot be used here
// (no root, no vfat in the kernel even after modprobe, no mkfs.vfat);
// empty when they can.
QString vfatLoopObstacle();
bool addVfatPartition(RealPartitionCleanup &cleanup, const QString &image, const QString &mountPoint,
                      const QString &fstab, const QString &size, bool mountNow, QString *error = nullptr);

// Where loop devices are missing: a size-limited tmpfs listed in `fstab` for
// `mountPoint` (no owners or FAT words to speak of, but it fills up like a
// partition). tmpfsObstacle() says why it cannot be used; empty when it can.
QString tmpfsObstacle();
bool addTmpfsPartition(RealPartitionCleanup &cleanup, const QString &mountPoint, const QString &fstab,
                       const QString &size, bool mountNow, QString *error = nullptr);
