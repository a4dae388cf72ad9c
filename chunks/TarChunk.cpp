#include "chunks/TarChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("TarChunk::%s: tar chunks are not supported by this build", operation);
    return false;
}

} // namespace

TarChunk::TarChunk(InstallProgressNotifier *notifier)
    : Chunk(TAR, notifier)
{
}

bool TarChunk::countBytes(CompositeFile &, ExtractContext &)
{
    return unsupported("countBytes");
}

bool TarChunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return unsupported("markWriteRequest");
}

bool TarChunk::addRequiredSpace(CompositeFile &, ExtractContext &)
{
    return unsupported("addRequiredSpace");
}

bool TarChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
