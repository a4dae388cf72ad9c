#include "pkg/BlockDigests.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

bool sha256(const char *data, qint64 n, unsigned char *out)
{
    unsigned int outSize = 0;
    return EVP_Digest(data, size_t(n), out, &outSize, EVP_sha256(), nullptr) == 1
           && outSize == unsigned(BlockDigests::digestSize);
}

} // namespace

bool BlockDigests::start(qint64 size)
{
    m_digests.clear();
    m_partial.clear();
    m_partialLength = 0;
    m_added = 0;
    m_size = 0;
    if (size < 0 || size > maxPackageSize)
        return false;
    m_size = size;
    m_digests.reserve(size_t((size + blockSize - 1) / blockSize) * digestSize);
    return true;
}

void BlockDigests::record(const char *data, qint64 n)
{
    unsigned char digest[digestSize];
    // A digest that cannot be made is recorded as zeros: no block matches it.
    if (!sha256(data, n, digest))
        std::memset(digest, 0, sizeof digest);
    m_digests.insert(m_digests.end(), digest, digest + digestSize);
}

bool BlockDigests::add(const char *data, qint64 n)
{
    if (n < 0 || n > m_size - m_added)
        return false;
    m_added += n;
    if (m_partialLength > 0 || n < blockSize) {
        m_partial.resize(size_t(blockSize));
        const qint64 taken = qMin(n, blockSize - m_partialLength);
        std::memcpy(m_partial.data() + m_partialLength, data, size_t(taken));
        m_partialLength += taken;
        data += taken;
        n -= taken;
        if (m_partialLength < blockSize && m_added < m_size)
            return true;
        record(m_partial.data(), m_partialLength);
        m_partialLength = 0;
    }
    while (n >= blockSize) {
        record(data, blockSize);
        data += blockSize;
        n -= blockSize;
    }
    if (n > 0) {
        // The package's last block, or the start of a block that goes on in
        // the next piece.
        if (m_added == m_size) {
            record(data, n);
        } else {
            m_partial.resize(size_t(blockSize));
            std::memcpy(m_partial.data(), data, size_t(n));
            m_partialLength = n;
        }
    }
    return true;
}

bool BlockDigests::matches(qint64 index, const char *data, qint64 n) const
{
    if (index < 0 || qint64(m_digests.size()) < (index + 1) * digestSize)
        return false;
    unsigned char digest[digestSize];
    return sha256(data, n, digest) && std::memcmp(digest, m_digests.data() + index * digestSize, digestSize) == 0;
}
