/*
 * Packs a link's numbers, then its strings; condition -1 becomes 0xFFFF.
 */
#include "tools/pkgwriter/LinkPayload.h"

ChunkPayload LinkPayloadFields::payload() const
{
    ChunkPayload p;
    p.u16(uid).u16(gid).u16(quint16(conditionId)).u8(check);
    return p.string(path).string(target);
}
