#pragma once

#include "tools/pkgwriter/FilePayload.h"

#include <QByteArray>
#include <QString>

// The payload of a file entry that installs `content`: the content is
// written to `sourcePath` first and its stored form (compressed or
// encrypted as `fields` say) beside it. False, with `error` set, when
// either cannot be written.
bool fileEntryPayload(FilePayloadFields fields, const QByteArray &content, const QString &sourcePath,
                      ChunkPayload &out, QString *error);
