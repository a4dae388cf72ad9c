#include "tools/pkgwriter/TarPayload.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool TarPayloadFields::payload(ChunkPayload &out, QString *error) const
{
    QFile archive(archiveFile);
    if (!archive.open(QIODevice::ReadOnly))
        return failWith(error, QStringLiteral("cannot read ") + archiveFile);
    QByteArray md5 = digest;
    // A digest taken here is checked again as the archive is written out.
    QByteArray taken;
    if (md5.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!hash.addData(&archive))
            return failWith(error, QStringLiteral("cannot read ") + archiveFile);
        md5 = taken = hash.result();
    }
    if (md5.size() != 16)
        return failWith(error, QStringLiteral("a tar digest is 16 bytes long"));
    const qint64 storedSize = size < 0 ? archive.size() : size;
    if (storedSize > qint64(0xFFFFFFFFu))
        return failWith(error, QStringLiteral("a tar size is a 32-bit value"));

    ChunkPayload p;
    p.bytes(md5).u32(quint32(storedSize)).u16(quint16(conditionId)).string(destination).file(archiveFile, taken);
    out = p;
    return true;
}
