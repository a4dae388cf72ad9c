/*
 * Builds a file chunk's payload, settling the digest, the installed size and the file that
 * supplies the stored bytes before the fields are put in order. For compressed or encrypted data
 * StoredData makes the stored form and reports digest and size of what it read; otherwise the
 * source is hashed here. A digest or size preset in the fields wins over the computed one.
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
    if (!digest.isEmpty() && digest.size() != 16)
        return SetError(error, QStringLiteral("a digest has 16 bytes"));

    QByteArray md5 = digest;
    // Only a negative size means "not given"; 0 is taken as a preset value.
    qint64 installedSize = size >= 0 ? size : content.size();
    QString stored = storedAsIs.isEmpty() ? source : storedAsIs;
    // A digest taken of the file that is stored as it is, checked again as
    // the file is written out.
    QByteArray taken;
    if (storedAsIs.isEmpty() && (compression != 0 || encryption != 0)) {
        if (storedPath.isEmpty())
            return SetError(error, QStringLiteral("a compressed or encrypted file needs a storedPath"));
        // Digest and size of the very bytes the stored form was made from.
        SourceRead read;
        if (!StoredData::store(source, compression, encryption, storedPath, error, &read))
            return false;
        if (md5.isEmpty())
            md5 = read.md5.result();
        if (size < 0)
            installedSize = read.bytes;
        stored = storedPath;
    } else if (md5.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!hash.addData(&content))
            return SetError(error, QStringLiteral("cannot read ") + source);
        md5 = hash.result();
        // With storedAsIs the digest describes the source and not the stored file, so `taken`
        // stays empty.
        if (stored == source)
            taken = md5;
    }

    ChunkPayload p;
    p.bytes(md5);
    appendAttributeBlock(p, attributes);
    p.u32(quint32(installedSize));
    // Encryption 1 with compression 2 gives 0x12.
    p.u8(quint8((encryption << 4) | (compression & 0x0F)));
    p.string(destination).string(date).string(time).file(stored, taken);
    // Assigned only here, so a failed call leaves the caller's payload as it was.
    out = p;
    return true;
}

AttributeBlock FilePayloadFields::defaultAttributes()
{
    AttributeBlock block;
    block.mode = 0644;
    return block;
}
