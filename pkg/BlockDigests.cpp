/*
 * Hashes a package once, noting SHA-256's inner state at block boundaries, and later checks single
 * blocks against those notes. start() fixes the size, add() takes the bytes in order and calls
 * finish() itself when the last one arrives, and matches() answers false until then. matches()
 * uses a context of its own, so checks leave the stored states and digest untouched.
 */
#include "pkg/BlockDigests.h"

// The state between blocks is only reachable through the low-level
// interface, which OpenSSL 3 keeps but marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

static_assert(SHA256_DIGEST_LENGTH == BlockDigests::digestSize, "SHA-256 digest size");
static_assert(sizeof(SHA_LONG) * 8 == BlockDigests::digestSize, "SHA-256 state size");
// At such a boundary no input waits in the context's buffer, so the state words and the bit count
// are enough to resume.
static_assert(BlockDigests::blockSize % SHA256_CBLOCK == 0, "blocks end at SHA-256 block boundaries");

// Defined here to keep OpenSSL out of the header; the destructor and moves follow it because
// unique_ptr needs the complete type.
struct BlockDigests::Hash
{
    SHA256_CTX ctx;
};

BlockDigests::BlockDigests() = default;
BlockDigests::~BlockDigests() = default;
BlockDigests::BlockDigests(BlockDigests &&) noexcept = default;
BlockDigests &BlockDigests::operator=(BlockDigests &&) noexcept = default;

bool BlockDigests::start(qint64 size, bool keepBlocks)
{
    // Cleared first, so that after a refused start add() fails too.
    m_started = false;
    m_states.clear();
    m_digest.clear();
    m_added = 0;
    m_size = 0;
    if (size < 0 || (keepBlocks && size > maxPackageSize))
        return false;
    if (!m_hash)
        m_hash = std::make_unique<Hash>();
    if (SHA256_Init(&m_hash->ctx) != 1)
        return false;
    m_size = size;
    m_keep = keepBlocks;
    if (m_keep)
        m_states.reserve(size_t((size + blockSize - 1) / blockSize) * digestSize);
    m_started = true;
    // An empty package gets its digest at once, without any add().
    return size > 0 || finish();
}

bool BlockDigests::add(const char *data, qint64 n)
{
    if (!m_started || n < 0 || n > m_size - m_added)
        return false;
    while (n > 0) {
        // Stops at the next block boundary: with 65000 bytes added, a piece of 1000 is taken as
        // 536 and 464.
        const qint64 take = qMin(n, blockSize - m_added % blockSize);
        if (SHA256_Update(&m_hash->ctx, data, size_t(take)) != 1)
            return false;
        data += take;
        n -= take;
        m_added += take;
        // The end of the package is left out, even on a boundary, since finish() records the
        // digest there.
        if (m_keep && m_added % blockSize == 0 && m_added < m_size) {
            const auto *state = reinterpret_cast<const unsigned char *>(m_hash->ctx.h);
            m_states.insert(m_states.end(), state, state + digestSize);
        }
    }
    // The digest test keeps an add() of 0 bytes after completion from finalising twice.
    return m_added < m_size || !m_digest.isEmpty() || finish();
}

bool BlockDigests::finish()
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(out, &m_hash->ctx) != 1)
        return false;
    m_digest = QByteArray(reinterpret_cast<const char *>(out), digestSize);
    if (m_keep && m_size > 0)
        m_states.insert(m_states.end(), out, out + digestSize);
    return true;
}

bool BlockDigests::matches(qint64 index, const char *data, qint64 n) const
{
    const qint64 blocks = qint64(m_states.size()) / digestSize;
    if (m_digest.isEmpty() || !m_keep || index < 0 || index >= blocks)
        return false;
    const bool last = index == blocks - 1;
    if (n != (last ? m_size - index * blockSize : blockSize))
        return false;
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1)
        return false;
    if (index > 0) {
        std::memcpy(ctx.h, m_states.data() + (index - 1) * digestSize, digestSize);
        // The final padding encodes the total length in bits, so the count must be restored with
        // the state. Block 8192 starts at 2^32 bits, giving Nh = 1 and Nl = 0.
        const quint64 bits = quint64(index) * quint64(blockSize) * 8;
        ctx.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
        ctx.Nh = static_cast<SHA_LONG>(bits >> 32);
    }
    if (SHA256_Update(&ctx, data, size_t(n)) != 1)
        return false;
    const unsigned char *expected = m_states.data() + index * digestSize;
    if (last) {
        unsigned char out[SHA256_DIGEST_LENGTH];
        return SHA256_Final(out, &ctx) == 1 && std::memcmp(out, expected, digestSize) == 0;
    }
    // Inner blocks compare the raw state, without finalising, because that is what add() stored.
    return std::memcmp(ctx.h, expected, digestSize) == 0;
}
