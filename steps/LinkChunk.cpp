#include "steps/LinkChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("LinkChunk::%s: link chunks are not supported by this build", operation);
    return false;
}

} // namespace

LinkChunk::LinkChunk(InstallProgressNotifier *notifier)
    : Chunk(LINK, notifier)
{
}

bool LinkChunk::countBytes(CompositeFile &, ExtractContext &)
{
    return unsupported("countBytes");
}

bool LinkChunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return unsupported("markWriteRequest");
}

bool LinkChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
