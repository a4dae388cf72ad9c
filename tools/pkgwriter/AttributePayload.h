#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include "chunks/EntryAttributes.h"

// The 8-byte attribute block of file and directory payloads: uid, gid, mode,
// condition id, each 16 bits little-endian.
ChunkPayload &appendAttributeBlock(ChunkPayload &payload, const AttributeBlock &block);
