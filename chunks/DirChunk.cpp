#include "chunks/DirChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("DirChunk::%s: directory chunks are not supported by this build", operation);
    return false;
}

} // namespace

DirChunk::DirChunk(InstallProgressNotifier *notifier)
    : Chunk(DIR, notifier)
{
}

bool DirChunk::countBytes(ExtractContext &)
{
    return unsupported("countBytes");
}

bool DirChunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return unsupported("markWriteRequest");
}

bool DirChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
