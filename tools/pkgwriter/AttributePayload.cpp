/*
 * Serialises attributes as four chained 16-bit writes, whose order is the layout.
 */
#include "tools/pkgwriter/AttributePayload.h"

ChunkPayload &appendAttributeBlock(ChunkPayload &payload, const AttributeBlock &block)
{
    return payload.u16(block.uid).u16(block.gid).u16(block.mode).u16(quint16(block.conditionId));
}
