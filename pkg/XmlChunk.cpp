/*
 * Writes the description payload unchanged to a file and then steps over its padding, so the
 * package stands ready for whatever follows the chunk.
 */
#include "pkg/XmlChunk.h"

#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"

XmlChunk::XmlChunk()
    : Chunk(XML)
{
}

QString XmlChunk::targetPath(const QString &destination)
{
    // Only the ending counts, so "/tmp/xml" is taken as a file.
    if (destination.endsWith(QLatin1String("xml")))
        return destination;
    return destination + QStringLiteral("/xml_src.xml");
}

bool XmlChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    const quint32 size = quint32(ctx.size);
    if (!m_extraction.extractData(pkg, size, targetPath(ctx.destination), CompressionNone, 0))
        return false;
    skipPadding(pkg, size);
    return true;
}
