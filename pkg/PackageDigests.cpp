/*
 * Both functions go back to byte 0 and stream the package through ReadInBlocks, whose callback
 * hashes one block and returns false to end the pass. ReadPackageDigest first sets the stored
 * digest at the front apart and runs MD5 over what follows; ReadPackageSha256 hashes everything
 * through a BlockDigests. Either result counts only when the bytes hashed add up to the package's
 * size.
 */
#include "pkg/PackageDigests.h"

#include "pkg/BlockDigests.h"
#include "pkg/BlockReading.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

DigestReading ReadPackageDigest(CompositeFile &pkg, const std::atomic<bool> *stop)
{
    DigestReading r;
    r.size = pkg.size();
    if (r.size < Chunk::digestSize) {
        r.outcome = DigestReading::TooShort;
        return r;
    }
    // The outcome is set ahead of the steps that can fail, so a bare return already carries the
    // right one.
    r.outcome = DigestReading::Unreadable;
    if (!pkg.seek(0))
        return r;
    r.stored.resize(Chunk::digestSize);
    if (pkg.read(r.stored.data(), Chunk::digestSize) != Chunk::digestSize) {
        r.stored.clear();
        return r;
    }
    // Counts the stored digest too, so that the sum can reach size: 100 bytes are 16 stored plus
    // 84 hashed.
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
    // Tested before the length, since a stopped pass also falls short of size and would otherwise
    // be reported as EndedEarly.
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

bool ReadPackageSha256(CompositeFile &pkg, QByteArray &digest, qint64 *bytesRead, BlockDigests *blocks,
                       const std::atomic<bool> *stop)
{
    // Stays empty on every failing path; only a complete pass fills it.
    digest.clear();
    qint64 total = 0;
    if (bytesRead)
        *bytesRead = 0;
    BlockDigests whole;
    BlockDigests &hash = blocks ? *blocks : whole;
    if (!blocks && !whole.start(pkg.size(), false))
        return false;
    if (!pkg.seek(0))
        return false;
    const bool read = ReadInBlocks(pkg, digestBlockSize, [&](const char *data, qint64 n) {
        if (stop && stop->load(std::memory_order_relaxed))
            return false;
        if (!hash.add(data, n))
            return false;
        total += n;
        // Updated per block, so a caller still learns after a failure how far the hashing came.
        if (bytesRead)
            *bytesRead = total;
        return true;
    });
    // A read that ends early is a read error, not the end of the package.
    if (!read || total != pkg.size() || !hash.isComplete())
        return false;
    digest = hash.digest();
    return true;
}
