#include "chunks/FileChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("FileChunk::%s: file chunks are not supported by this build", operation);
    return false;
}

} // namespace

FileChunk::FileChunk(InstallProgressNotifier *notifier)
    : Chunk(FILE, notifier)
{
}

bool FileChunk::countBytes(CompositeFile &)
{
    return unsupported("countBytes");
}

bool FileChunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return unsupported("markWriteRequest");
}

bool FileChunk::addRequiredSpace(CompositeFile &, ExtractContext &)
{
    return unsupported("addRequiredSpace");
}

bool FileChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
