/*
 * Appends the shared attribute block first and the path second, so the path's terminator ends the
 * payload.
 */
#include "tools/pkgwriter/DirPayload.h"

#include "tools/pkgwriter/AttributePayload.h"

ChunkPayload DirPayloadFields::payload() const
{
    ChunkPayload p;
    appendAttributeBlock(p, attributes);
    return p.string(path);
}

AttributeBlock DirPayloadFields::defaultAttributes()
{
    AttributeBlock block;
    block.mode = 0755;
    return block;
}
