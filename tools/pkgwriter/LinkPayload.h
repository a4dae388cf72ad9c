#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QString>

// A link chunk's payload: u16 uid, u16 gid, i16 condition id, the check
// code (0 existence, 1 connectivity), the link's path and its target (both
// zero-terminated).
struct LinkPayloadFields
{
    QString path = QStringLiteral("/rootfs/link");
    QString target = QStringLiteral("target");
    quint16 uid = 0;
    quint16 gid = 0;
    qint16 conditionId = -1;
    quint8 check = 0;

    ChunkPayload payload() const;
};
