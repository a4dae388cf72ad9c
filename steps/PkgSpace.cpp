// The package object's write-request and space operations: which partitions
// the package writes into, and whether each has room for what it brings.
// The per-partition tables they fill and read are the partitions' own
// (install/Partitions.h).
#include "pkg/Pkg.h"

#include "app/Log.h"
#include "install/Partitions.h"
#include "steps/ChunkKinds.h"

#include <limits>

namespace {

// Below this many required bytes the margin is 10 %, from it on 5 %.
constexpr qint64 largeRequirement = 500000000;

double marginFactor(qint64 required)
{
    return required < largeRequirement ? 1.1 : 1.05;
}

// The required bytes with their margin, truncated toward zero.
qint64 withMargin(qint64 required, double factor)
{
    const double scaled = double(required) * factor;
    // No partition holds that much; the cap keeps the conversion defined.
    if (scaled >= double(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(scaled);
}

} // namespace

bool Pkg::determineWriteRequests(const QString &kernelDir)
{
    static const std::vector<KindPass> passes =
        kindPasses(&Chunk::markWriteRequest, &ChunkKind::writeRequestFailure);

    LogLine(QStringLiteral("Determine if partitions have write request ..."));
    if (!packageReadable(FailureLines::Failed))
        return false;
    // The kernel's partition follows from the directory it goes to; the
    // other kinds take their partitions from their own paths.
    m_extractContext.destination = kernelDir;
    if (!runPasses(passes, RecordCode::WriteRequestsUndetermined))
        return false;
    LogLine(QStringLiteral("OK."));
    return true;
}

bool Pkg::hasWriteRequest(int partition, bool &flag)
{
    const QString name = PartitionName(partition);
    if (partition < 0 || partition >= PartitionCount) {
        Error(RecordCode::PartitionOutOfRange,
              QStringLiteral("Error launching process for evaluating if '") + name
                  + QStringLiteral("' partition is required."));
        return false;
    }
    flag = writeRequested[partition];
    if (flag)
        LogLine(QStringLiteral("Partition '") + name + QStringLiteral("' has at least one write request."));
    else
        LogLine(QStringLiteral("Partition '") + name + QStringLiteral("' has no write request."));
    LogLine(QStringLiteral("OK."));
    return true;
}

bool Pkg::computeRequiredSpace(const QString &dir)
{
    static const std::vector<KindPass> passes = kindPasses(&Chunk::addRequiredSpace, &ChunkKind::spaceFailure);

    LogLine(QStringLiteral("Calculating required memory space..."));
    // A package file that is not open is reported without "FAILED.".
    if (!directoryUsable(dir, FailureLines::Failed)
        || !packageReadable(FailureLines::Failed, FailureLines::None))
        return false;
    m_extractContext.destination = dir;
    if (!runPasses(passes, RecordCode::SpaceNotComputable))
        return false;
    LogLine(QStringLiteral("OK."));
    return true;
}

bool Pkg::checkPartitionSpace()
{
    const QString indent8(8, QLatin1Char(' '));
    LogLine(QStringLiteral("Calcolating required memory for any partition..."));
    for (int id = 0; id < PartitionCount; ++id) {
        const QString name = PartitionName(id);
        const qint64 required = requiredBytes[id];
        LogLine(QStringLiteral("    '") + name + QStringLiteral("' required: ") + QString::number(required)
                + QStringLiteral(" bytes."));
        // Nothing needed, or a package that frees more than it adds: the
        // partition is not measured, nor need it be mounted.
        if (required <= 0)
            continue;

        qint64 available = 0;
        if (!AvailableSpace(PartitionMountPoint(id), available)) {
            Error(RecordCode::CommandFailed,
                  QStringLiteral("error launching process for calculating available size on '") + name
                      + QStringLiteral("'."));
            return false;
        }
        const double factor = marginFactor(required);
        const qint64 requested = withMargin(required, factor);
        LogLine(indent8 + QStringLiteral("FileSize : ") + QString::number(required)
                + QStringLiteral(" request Size (fileSize * ") + QString::number(factor, 'g', 6)
                + QStringLiteral(" , available: ") + QString::number(available));
        if (requested <= available) {
            LogLine(indent8 + QStringLiteral("'") + name + QStringLiteral("' available: ")
                    + QString::number(available) + QStringLiteral(" bytes."));
            continue;
        }
        const QString message = QStringLiteral("Not enough memory on partition '") + name
                                + QStringLiteral("'. Required: ") + QString::number(required) + QStringLiteral("(")
                                + QString::number(requested) + QStringLiteral(")") + QStringLiteral(", available: ")
                                + QString::number(available);
        LogLine(indent8 + message);
        Error(RecordCode::NotEnoughSpace, message);
        return false;
    }
    LogLine(QStringLiteral("OK."));
    return true;
}
