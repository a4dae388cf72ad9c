#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include "chunks/EntryAttributes.h"

#include <QString>

// A directory chunk's payload: the attribute block, then the directory's
// path (zero-terminated).
struct DirPayloadFields
{
    QString path = QStringLiteral("/rootfs/dir");
    AttributeBlock attributes = defaultAttributes();

    ChunkPayload payload() const;

    // Owner root, mode 0755, no condition.
    static AttributeBlock defaultAttributes();
};
