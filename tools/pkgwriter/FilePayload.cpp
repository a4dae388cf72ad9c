/*
 * Assembles a file chunk: digest and size come from the plain source, while the data appended last
 * may be a compressed or encrypted copy made on the way. Explicitly set digest, size and stored
 * data replace the computed ones.
 */
#include "tools/pkgwriter/FilePayload.h"

#include "tools/pkgwriter/AttributePayload.h"
#include "tools/pkgwriter/StoredData.h"
#include "tools/pkgwriter/WriterErrors.h"

#include <QCryptographicHash>
#include <QFile>

bool FilePayloadFields::payload(ChunkPayload &out, QString *error) const
{
    QFile content(source);
    if (!content.open(QIODevice::ReadOnly))
        return SetError(error, QStringLiteral("cannot read ") + source);
    QByteArray md5 = digest;
    if (md5.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!hash.addData(&content))
            return SetError(error, QStringLiteral("cannot read ") + source);
        md5 = hash.result();
    }
    if (md5.size() != 16)
        return SetError(error, QStringLiteral("a digest has 16 bytes"));

    // storedAsIs wins over both codes: nothing is converted, yet the processing byte still carries
    // them.
    QString stored = storedAsIs.isEmpty() ? source : storedAsIs;
    if (storedAsIs.isEmpty() && (compression != 0 || encryption != 0)) {
        if (storedPath.isEmpty())
            return SetError(error, QStringLiteral("a compressed or encrypted file needs a storedPath"));
        if (!StoredData::store(source, compression, encryption, storedPath, error))
            return false;
        stored = storedPath;
    }

    ChunkPayload p;
    p.bytes(md5);
    appendAttributeBlock(p, attributes);
    p.u32(quint32(size >= 0 ? size : content.size()));
    // Compression 1 with encryption 2 gives 0x21.
    p.u8(quint8((encryption << 4) | (compression & 0x0F)));
    // file() defers reading the content, so `stored` has to stay in place until the package is
    // written.
    p.string(destination).string(date).string(time).file(stored);
    out = p;
    return true;
}

AttributeBlock FilePayloadFields::defaultAttributes()
{
    AttributeBlock block;
    block.mode = 0644;
    return block;
}
