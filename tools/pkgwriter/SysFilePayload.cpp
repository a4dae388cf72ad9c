#include "tools/pkgwriter/SysFilePayload.h"

#include "tools/pkgwriter/WriterErrors.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

constexpr int digestSize = 16;

} // namespace

bool SysFilePayloadFields::payload(ChunkPayload &out, QString *error) const
{
    if (!digest.isEmpty() && digest.size() != digestSize)
        return SetError(error, QStringLiteral("a system-file digest has 16 bytes, not %1").arg(digest.size()));

    QByteArray md5 = digest;
    if (sourceFile.isEmpty()) {
        if (md5.isEmpty())
            md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5);
        out = ChunkPayload().bytes(md5).bytes(content);
        return true;
    }

    QFile in(sourceFile);
    if (!in.open(QIODevice::ReadOnly))
        return SetError(error, QStringLiteral("cannot read ") + sourceFile);
    // A digest taken here is checked again as the file is written out.
    QByteArray taken;
    if (md5.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (!hash.addData(&in))
            return SetError(error, QStringLiteral("cannot read ") + sourceFile);
        md5 = taken = hash.result();
    }
    out = ChunkPayload().bytes(md5).file(sourceFile, taken);
    return true;
}
