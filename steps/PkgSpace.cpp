// The package object's write-request and space operations.
#include "pkg/Pkg.h"

#include <QDebug>

// Write requests and the space check come with the system-file chunks;
// until then every operation fails, so no run writes unchecked.
namespace {

bool spaceUnsupported(const char *operation)
{
    qDebug("Pkg::%s: the space check is not supported by this build", operation);
    return false;
}

} // namespace

bool Pkg::determineWriteRequests(const QString &)
{
    return spaceUnsupported("determineWriteRequests");
}

bool Pkg::hasWriteRequest(int, bool &)
{
    return spaceUnsupported("hasWriteRequest");
}

bool Pkg::computeRequiredSpace(const QString &)
{
    return spaceUnsupported("computeRequiredSpace");
}

bool Pkg::checkPartitionSpace()
{
    return spaceUnsupported("checkPartitionSpace");
}
