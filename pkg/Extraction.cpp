// The extraction services: stored runs of a payload become files.
#include "pkg/Chunk.h"

#include "app/Log.h"
#include "pkg/CompositeFile.h"

#include <QDebug>

bool Chunk::extractData(CompositeFile &pkg, quint32 size, const QString &destination,
                        quint8 compression, quint8 encryption)
{
    if (compression > 2) {
        LogLine(QStringLiteral("    Unknown compression type for file: '") + destination
                + QStringLiteral("'"));
        return false;
    }
    // Decryption and decompression come with the extraction pipeline; until
    // then such entries fail instead of being written as stored.
    if (compression != 0 || encryption != 0) {
        qDebug("Chunk::extractData: compression %u / encryption %u not supported by this build",
               unsigned(compression), unsigned(encryption));
        return false;
    }
    return extractPlain(pkg, size, destination);
}

bool Chunk::extractVerified(CompositeFile &pkg, quint32 size, const QString &destination)
{
    quint8 digest[digestSize];
    if (size < digestSize || !readDigest(pkg, digest))
        return false;
    if (!extractData(pkg, quint32(size - digestSize), destination, 0, 0))
        return false;
    if (!verifyFileDigest(digest, destination))
        return false;
    skipPadding(pkg, size);
    return true;
}
