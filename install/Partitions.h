#pragma once

#include <QString>

#include <array>

// The eMMC partitions. Package contents name their destinations relative to
// the mount root, beginning with a partition's prefix ("/rootfs/etc/..."); a
// partition is mounted at the mount root followed by its prefix.
enum PartitionId {
    BootPartition = 0,
    ServicePartition = 1,
    UpdatePartition = 2,
    KernelPartition = 3,
    RootfsPartition = 4,
    VornaSysPartition = 5,
    VornaUsrPartition = 6,
    ZelPcmPartition = 7,
    BkpPcmPartition = 8,
    NoPartition = 10,
};

constexpr int PartitionCount = 9;

// The prefix of a partition ("/boot", ...); empty for an id outside 0 to 8.
QString PartitionName(int id);
// Where the partition is mounted: the mount root followed by its prefix;
// empty for an id outside 0 to 8.
QString PartitionMountPoint(int id);

// The first partition, in id order, whose prefix begins path (a plain,
// case-sensitive prefix test: "/bootloader" is the boot partition), or
// NoPartition.
int PartitionOfPath(const QString &path);
// As PartitionOfPath, for a path that may begin with the mount root: the
// root is removed first. Both the mount root in force and the device's own
// "/emmc" are recognised, so device paths map the same under a sysroot.
int PartitionOfDevicePath(const QString &path);

// Free bytes of the file system holding path, from the fourth field of the
// second line of "df -k". False when df fails (its standard error is logged)
// or its report cannot be read.
bool AvailableSpace(const QString &path, qint64 &bytes);

// Deletes what can be deleted directly inside path (files, links);
// sub-directories stay. Nothing is reported.
void ClearDirectory(const QString &path);

// Per-partition tables of the one installation a process performs, filled
// and read by the install thread in the fixed order of the installation
// sequence (no lock). Indexed by partition id; zero at start.
// writeRequested: at least one entry will be written to the partition.
// requiredBytes: bytes the package needs there (may end below zero when
// entries replace larger files).
extern std::array<bool, PartitionCount> writeRequested;
extern std::array<qint64, PartitionCount> requiredBytes;

// Sets both tables back to zero (for tests; a run starts from zero).
void ClearPartitionTables();
