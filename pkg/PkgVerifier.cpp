#include "pkg/PkgVerifier.h"

#include "pkg/BlockReading.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"

#include <QCryptographicHash>

namespace {

// The content is streamed in blocks of at most 16 MiB.
constexpr qint64 digestBlockSize = 1024 * 1024;

} // namespace

bool DoNothingVerifier::verify(CompositeFile &)
{
    return true;
}

qint64 DoNothingVerifier::bytesToVerify(CompositeFile &)
{
    return 0;
}

qint64 DoNothingVerifier::bytesVerified()
{
    return 0;
}

bool DigestVerifier::verify(CompositeFile &pkg)
{
    stored.clear();
    computed.clear();
    verified = 0;
    if (!pkg.seek(0))
        return false;
    stored.resize(Chunk::digestSize);
    if (pkg.read(stored.data(), Chunk::digestSize) != Chunk::digestSize) {
        stored.clear();
        return false;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    const bool read = ReadInBlocks(pkg, digestBlockSize, [this, &md5](const char *data, qint64 n) {
        md5.addData(QByteArrayView(data, n));
        verified += n;
        return true;
    });
    if (!read)
        return false;
    computed = md5.result();
    return computed == stored;
}

qint64 DigestVerifier::bytesToVerify(CompositeFile &pkg)
{
    return qMax<qint64>(pkg.size() - Chunk::digestSize, 0);
}

qint64 DigestVerifier::bytesVerified()
{
    return verified;
}
