#include "pkg/PkgVerifier.h"

#include "app/Log.h"
#include "pkg/BlockReading.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace {

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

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

DigestReading ReadPackageDigest(CompositeFile &pkg, const std::atomic<bool> *stop)
{
    DigestReading r;
    r.size = pkg.size();
    if (r.size < Chunk::digestSize) {
        r.outcome = DigestReading::TooShort;
        return r;
    }
    r.outcome = DigestReading::Unreadable;
    if (!pkg.seek(0))
        return r;
    r.stored.resize(Chunk::digestSize);
    if (pkg.read(r.stored.data(), Chunk::digestSize) != Chunk::digestSize) {
        r.stored.clear();
        return r;
    }
    r.verified = Chunk::digestSize;
    // OpenSSL's MD5 keeps up with the machine's md5sum where Qt's does not
    // quite.
    r.outcome = DigestReading::NoMd5;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md5(EVP_MD_CTX_new());
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
        return r;
    bool stopped = false;
    const bool read = ReadInBlocks(pkg, digestBlockSize, [&](const char *data, qint64 n) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            return false;
        }
        if (EVP_DigestUpdate(md5.get(), data, size_t(n)) != 1)
            return false;
        r.verified += n;
        return true;
    });
    if (stopped) {
        r.outcome = DigestReading::Stopped;
        return r;
    }
    // A read that ends early is a read error, not the end of the package.
    if (!read || r.verified != r.size) {
        r.outcome = DigestReading::EndedEarly;
        return r;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outSize = 0;
    if (EVP_DigestFinal_ex(md5.get(), out, &outSize) != 1 || outSize != unsigned(Chunk::digestSize))
        return r;
    r.computed = QByteArray(reinterpret_cast<const char *>(out), int(outSize));
    r.outcome = DigestReading::Read;
    return r;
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
    const DigestReading r = ReadPackageDigest(pkg);
    stored = r.stored;
    verified = r.verified;
    switch (r.outcome) {
    case DigestReading::TooShort:
        return refuse(QStringLiteral("The package is shorter than its digest: %1 bytes of %2.")
                          .arg(r.size)
                          .arg(Chunk::digestSize));
    case DigestReading::Unreadable:
        return refuse(QStringLiteral("Cannot read the package to check its digest."));
    case DigestReading::EndedEarly:
        return refuse(QStringLiteral("Cannot read the package to check its digest: it ends at byte %1 of %2.")
                          .arg(r.verified)
                          .arg(r.size));
    case DigestReading::NoMd5:
    case DigestReading::Stopped:
        return refuse(QStringLiteral("Cannot compute the package digest."));
    case DigestReading::Read:
        break;
    }
    computed = r.computed;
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
