#include "steps/ScriptChunk.h"

#include <QDebug>

namespace {

bool unsupported(const char *operation)
{
    qDebug("ScriptChunk::%s: script chunks are not supported by this build", operation);
    return false;
}

} // namespace

ScriptChunk::ScriptChunk(InstallProgressNotifier *notifier)
    : Chunk(SCRIPT, notifier)
{
}

bool ScriptChunk::countBytes(CompositeFile &, ExtractContext &)
{
    return unsupported("countBytes");
}

bool ScriptChunk::extract(CompositeFile &, ExtractContext &)
{
    return unsupported("extract");
}
