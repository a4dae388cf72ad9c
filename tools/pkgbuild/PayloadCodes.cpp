/*
 * Translates between names and codes, either by trying each code against the installer's own name
 * functions, so that no second table must be kept in step, or through lists whose positions are
 * the codes.
 */
#include "tools/pkgbuild/PayloadCodes.h"

#include "pkg/Chunk.h"
#include "pkg/HeaderChunk.h"

namespace PayloadCodes {

quint16 packageType(const QString &name)
{
    for (quint16 type = 1; type <= 3; ++type) {
        if (name.compare(HeaderChunk::packageTypeName(type), Qt::CaseInsensitive) == 0)
            return type;
    }
    return unknownPackageType;
}

quint32 sysFileCode(const QString &kindName)
{
    // Relies on the codes between the two kernels being consecutive. Unlike package types, the
    // kind must match in case.
    for (quint32 code = Chunk::UPDATE_KERNEL; code <= Chunk::USER_KERNEL; ++code) {
        if (kindName == Chunk::typeName(code))
            return code;
    }
    return unknownSysFile;
}

QStringList sysFileKinds()
{
    QStringList kinds;
    for (quint32 code = Chunk::UPDATE_KERNEL; code <= Chunk::USER_KERNEL; ++code)
        kinds << Chunk::typeName(code);
    return kinds;
}

QStringList compressionNames()
{
    return {QStringLiteral("none"), QStringLiteral("qt"), QStringLiteral("flac")};
}

QStringList encryptionNames()
{
    return {QStringLiteral("none"), QStringLiteral("blowfish"), QStringLiteral("des")};
}

QStringList linkCheckNames()
{
    // The spelling packages have always used.
    return {QStringLiteral("existance"), QStringLiteral("connectivity")};
}

quint8 fatFlag(QChar letter)
{
    // Each letter has its own bit, so flags combine with OR: A and H give 0x90. No letter maps to
    // 0, which leaves it free to mean unknown.
    switch (letter.toUpper().unicode()) {
    case 'A': return 0x10;
    case 'R': return 0x20;
    case 'S': return 0x40;
    case 'H': return 0x80;
    default: return 0;
    }
}

} // namespace PayloadCodes
