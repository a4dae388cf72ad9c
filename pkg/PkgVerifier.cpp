#include "pkg/PkgVerifier.h"

#include "app/Log.h"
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

QString VolumeGapProblem(const CompositeFile &pkg)
{
    const QString missing = pkg.missingVolume();
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("Volume '") + missing + QStringLiteral("' is missing: '") + pkg.laterVolume()
           + QStringLiteral("' exists after it.");
}

bool DigestVerifier::refuse(const QString &reason)
{
    m_failure = reason;
    LogLine(QStringLiteral("    ") + reason);
    return false;
}

bool DigestVerifier::verify(CompositeFile &pkg)
{
    stored.clear();
    computed.clear();
    verified = 0;
    m_failure.clear();
    const QString gap = VolumeGapProblem(pkg);
    if (!gap.isEmpty())
        return refuse(gap);
    const qint64 size = pkg.size();
    if (size < Chunk::digestSize)
        return refuse(QStringLiteral("The package is shorter than its digest: %1 bytes of %2.")
                          .arg(size)
                          .arg(Chunk::digestSize));
    if (!pkg.seek(0))
        return refuse(QStringLiteral("Cannot read the package to check its digest."));
    stored.resize(Chunk::digestSize);
    if (pkg.read(stored.data(), Chunk::digestSize) != Chunk::digestSize) {
        stored.clear();
        return refuse(QStringLiteral("Cannot read the package to check its digest."));
    }
    verified = Chunk::digestSize;
    QCryptographicHash md5(QCryptographicHash::Md5);
    const bool read = ReadInBlocks(pkg, digestBlockSize, [this, &md5](const char *data, qint64 n) {
        md5.addData(QByteArrayView(data, n));
        verified += n;
        return true;
    });
    // A read that ends early is a read error, not the end of the package.
    if (!read || verified != size)
        return refuse(QStringLiteral("Cannot read the package to check its digest: it ends at byte %1 of %2.")
                          .arg(verified)
                          .arg(size));
    computed = md5.result();
    if (computed == stored)
        return true;
    QString reason = QStringLiteral("Digest does not match: the package is damaged or incomplete.");
    // Volumes are written at one size and only the last is shorter: a last
    // volume as long as the first may have had a further one.
    const int count = pkg.volumeCount();
    if (count > 1 && pkg.volumeSize(count - 1) == pkg.volumeSize(0))
        reason += QStringLiteral(" Volume '") + pkg.nextVolumeName() + QStringLiteral("' may be missing.");
    return refuse(reason);
}

qint64 DigestVerifier::bytesToVerify(CompositeFile &pkg)
{
    return pkg.size();
}

qint64 DigestVerifier::bytesVerified()
{
    return verified;
}
