#include "steps/SysFileChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("SysFileChunk::%s: system-file chunks are not supported by this build", operation);
    return false;
}

} // namespace

SysFileChunk::SysFileChunk(quint32 type, InstallProgressNotifier *notifier)
    : Chunk(type, notifier)
{
}

bool SysFileChunk::countBytes(CompositeFile &, ExtractContext &)
{
    return unsupported("countBytes");
}

bool SysFileChunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return unsupported("markWriteRequest");
}

bool SysFileChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}

bool SysFileChunk::commit(const QString &)
{
    return unsupported("commit");
}
