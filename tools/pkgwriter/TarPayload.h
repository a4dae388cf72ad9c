#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QByteArray>
#include <QString>

// The fields of a tar chunk (code 19): the MD5 digest of the archive, the
// u32 archive size, the i16 condition id, the NUL-terminated destination and
// the archive bytes, unchanged, up to the end of the payload.
struct TarPayloadFields
{
    static constexpr quint32 chunkType = 19;

    // The archive file (plain, gzip or bzip2 tar); read when the package is
    // written, so that it never sits in memory.
    QString archiveFile;
    // The archive's path as if it were installed: its directory is where the
    // archive is unpacked, its name gives the list files' names.
    QString destination = QStringLiteral("/rootfs/opt/app.tar.gz");
    // Negative: unconditional.
    qint16 conditionId = -1;
    // Empty: the MD5 of the archive file; otherwise these 16 bytes as they
    // are.
    QByteArray digest;
    // Negative: the archive file's size; otherwise this value as it is.
    qint64 size = -1;

    // False, with error set, when the archive cannot be read, a given digest
    // is not 16 bytes long or the size does not fit 32 bits.
    bool payload(ChunkPayload &out, QString *error = nullptr) const;
};
