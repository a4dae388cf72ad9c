#include "install/Partitions.h"

#include "install/Paths.h"
#include "install/ProcessRunner.h"

#include <QDir>
#include <QStringList>

std::array<bool, PartitionCount> writeRequested = {};
std::array<qint64, PartitionCount> requiredBytes = {};

namespace {

const char *const partitionPrefixes[PartitionCount] = {
    "/boot", "/service", "/update", "/kernel", "/rootfs", "/vorna_sys", "/vorna_usr", "/zel_pcm", "/bkp_pcm",
};

bool isPartitionId(int id)
{
    return id >= 0 && id < PartitionCount;
}

} // namespace

QString PartitionName(int id)
{
    return isPartitionId(id) ? QString::fromLatin1(partitionPrefixes[id]) : QString();
}

QString PartitionMountPoint(int id)
{
    return isPartitionId(id) ? Paths::get().mountRoot + PartitionName(id) : QString();
}

int PartitionOfPath(const QString &path)
{
    for (int id = 0; id < PartitionCount; ++id) {
        if (path.startsWith(QLatin1String(partitionPrefixes[id])))
            return id;
    }
    return NoPartition;
}

int PartitionOfDevicePath(const QString &path)
{
    const QString &mountRoot = Paths::get().mountRoot;
    const QLatin1String deviceRoot("/emmc");
    if (path.startsWith(mountRoot))
        return PartitionOfPath(path.mid(mountRoot.size()));
    if (path.startsWith(deviceRoot))
        return PartitionOfPath(path.mid(deviceRoot.size()));
    return PartitionOfPath(path);
}

bool AvailableSpace(const QString &path, qint64 &bytes)
{
    // With the capturing runner's limit: a df that never answers (a
    // partition gone unresponsive) fails the space check instead of leaving
    // the instrument in an endless run.
    QByteArray report;
    QByteArray err;
    if (ExecuteProcess(nullptr, QStringLiteral("df"), {QStringLiteral("-k"), path}, report, err) != 0) {
        LogProcessOutput(asciiUpToNul(err), true);
        return false;
    }
    const QString out = asciiUpToNul(report);

    // Line 1 is the heading; line 2: device, size, used, available (KiB), ...
    // A device name too long for its column pushes the numbers onto a line
    // of their own, which this does not follow.
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() < 2 || lines.at(1).isEmpty())
        return false;
    const QStringList fields = lines.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 4)
        return false;
    bool isNumber = false;
    const qint64 kib = fields.at(3).toLongLong(&isNumber, 10);
    if (!isNumber)
        return false;
    bytes = kib * 1024;
    return true;
}

void ClearDirectory(const QString &path)
{
    QDir dir(path);
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries)
        dir.remove(entry);
}

void ClearPartitionTables()
{
    writeRequested.fill(false);
    requiredBytes.fill(0);
}
