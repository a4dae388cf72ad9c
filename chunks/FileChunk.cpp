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

bool FileChunk::markWriteRequest(CompositeFile &)
{
    return unsupported("markWriteRequest");
}

bool FileChunk::addRequiredSpace(CompositeFile &)
{
    return unsupported("addRequiredSpace");
}

bool FileChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
