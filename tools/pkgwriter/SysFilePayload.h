#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QByteArray>
#include <QString>

// The payload of a system-file chunk (codes 2 to 14): the 16-byte MD5
// digest of the file, then the file content as it is. The content is
// either given in memory or, for large images, a file read when the
// package is written.
//
//   SysFilePayloadFields f;
//   f.sourceFile = "uImage";
//   ChunkPayload p;
//   if (f.payload(p, &error)) writer.addChunk(14, p);
struct SysFilePayloadFields
{
    // Used when sourceFile is empty.
    QByteArray content;
    QString sourceFile;
    // The digest written in front of the content; empty: the MD5 of the
    // content. Set it to make a package whose file does not match.
    QByteArray digest;

    // False, with error set, when the source file cannot be read or the
    // digest given is not 16 bytes.
    bool payload(ChunkPayload &out, QString *error = nullptr) const;
};
