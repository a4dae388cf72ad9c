#include "tools/pkgwriter/ScriptPayload.h"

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

bool ScriptPayloadFields::payload(ChunkPayload &out, QString *error) const
{
    QByteArray md5 = digest;
    // A digest taken here of the file is checked again as it is written out.
    QByteArray taken;
    if (md5.isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (sourceFile.isEmpty()) {
            hash.addData(script);
        } else {
            QFile in(sourceFile);
            if (!in.open(QIODevice::ReadOnly) || !hash.addData(&in))
                return failWith(error, QStringLiteral("cannot read ") + sourceFile);
        }
        md5 = hash.result();
        if (!sourceFile.isEmpty())
            taken = md5;
    }
    if (md5.size() != 16)
        return failWith(error, QStringLiteral("a script digest is 16 bytes long"));

    ChunkPayload p;
    p.bytes(md5).u16(condition).string(name);
    // A script file is read again when the package is written, so that it
    // never has to sit in memory.
    if (sourceFile.isEmpty())
        p.bytes(script);
    else
        p.file(sourceFile, taken);
    out = p;
    return true;
}
