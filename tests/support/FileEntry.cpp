/*
 * Writes an entry's content to disk, then has the fields build the chunk payload from it.
 */
#include "tests/support/FileEntry.h"

#include "tests/support/FileBytes.h"

bool fileEntryPayload(FilePayloadFields fields, const QByteArray &content, const QString &sourcePath,
                      ChunkPayload &out, QString *error)
{
    // fields is a copy, so the caller's paths stay unchanged.
    fields.source = sourcePath;
    fields.storedPath = sourcePath + QStringLiteral(".stored");
    if (!writeFile(sourcePath, content)) {
        if (error)
            *error = QStringLiteral("cannot write ") + sourcePath;
        return false;
    }
    return fields.payload(out, error);
}
