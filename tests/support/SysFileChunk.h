#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QByteArray>

// The payload of a system file chunk holding `content`, with its own digest,
// or with `digest` when one is given (a wrong one makes a damaged chunk).
ChunkPayload sysFilePayload(const QByteArray &content, const QByteArray &digest = QByteArray());
