#include "pkg/HeaderChunk.h"

#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"

#include <QtEndian>

namespace {

// The process-wide header values: set by the first header read, used by the
// install sequence (type) and the content chunks (date, time).
struct HeaderValues
{
    quint32 packageType = 0;
    QString text1;
    QString text2;
    QString creationDate;
    QString creationTime;
    QString description;
    QString packageName;
};

HeaderValues &headerValues()
{
    static HeaderValues values;
    return values;
}

} // namespace

HeaderChunk::HeaderChunk()
    : Chunk(HEADER)
{
}

bool HeaderChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    uchar fixed[fixedFieldsSize];
    if (!reader.readBytes(reinterpret_cast<char *>(fixed), fixedFieldsSize))
        return false;
    std::copy(fixed, fixed + 4, m_versionBytes);
    m_flags = fixed[4];
    m_packageType = qFromLittleEndian<quint16>(fixed + 8);
    const quint16 count = qFromLittleEndian<quint16>(fixed + 10);

    HeaderValues &values = headerValues();
    values.packageType = m_packageType;

    // The payload must hold the entries it announces; a header whose size
    // ends inside them is as broken as one cut by the end of the package.
    m_entries.clear();
    if (!reader.fits(entrySize * count))
        return false;
    for (int i = 0; i < count; ++i) {
        uchar raw[entrySize];
        if (!reader.readBytes(reinterpret_cast<char *>(raw), entrySize))
            return false;
        CompatibilityEntry entry;
        entry.machId = qFromBigEndian<quint32>(raw);
        entry.customization = QByteArray(reinterpret_cast<const char *>(raw + 4), 3);
        m_entries.push_back(entry);
    }

    // The strings are informational and taken as they are: one cut by the
    // end of the payload or of the package ends there, and the strings after
    // it are empty. None reads past the payload, so a damaged header cannot
    // read on through the rest of the package.
    QString *const strings[] = {&values.text1, &values.text2, &values.creationDate,
                                &values.creationTime, &values.description, &values.packageName};
    for (QString *text : strings)
        reader.readString(*text);

    // Padding missing at the end of the package is no failure: there is
    // simply no next chunk.
    reader.skipToNextChunk();
    return true;
}

quint32 HeaderChunk::packageType()
{
    return headerValues().packageType;
}

QString HeaderChunk::creationDate()
{
    return headerValues().creationDate;
}

QString HeaderChunk::creationTime()
{
    return headerValues().creationTime;
}

QString HeaderChunk::text1()
{
    return headerValues().text1;
}

QString HeaderChunk::text2()
{
    return headerValues().text2;
}

QString HeaderChunk::description()
{
    return headerValues().description;
}

QString HeaderChunk::packageName()
{
    return headerValues().packageName;
}

QString HeaderChunk::packageTypeName(quint32 type)
{
    switch (type) {
    case ServicePackage: return QStringLiteral("service");
    case UserPackage: return QStringLiteral("user");
    case MaintenancePackage: return QStringLiteral("maintenance");
    default: return QStringLiteral("Unknown pkg type");
    }
}
