#include "pkg/BlockDigests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace {

// NH works on pairs of 32-bit words: 8 bytes.
constexpr qint64 groupSize = 8;
// One key word per word of a block, and two more for the second pass,
// which uses the key shifted by one pair.
constexpr size_t keyWords = size_t(BlockDigests::blockSize / 4 + 2);

static_assert(BlockDigests::blockSize % groupSize == 0, "blocks hold whole pairs of words");
static_assert(BlockDigests::tagSize == 2 * sizeof(quint64), "a tag is the two passes' sums");

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Adds the groups of `data` (`n` a multiple of groupSize), which start at
// byte `offset` of their block, to the two sums. The words are taken in the
// machine's byte order: any fixed one-to-one reading of the bytes will do.
void addGroups(const quint32 *key, const unsigned char *data, qint64 n, qint64 offset, quint64 sums[2])
{
    const quint32 *k = key + offset / 4;
    for (qint64 i = 0; i < n; i += groupSize, k += 2) {
        quint32 m0;
        quint32 m1;
        std::memcpy(&m0, data + i, 4);
        std::memcpy(&m1, data + i + 4, 4);
        // The word sums wrap at 32 bits, the products and their sum at 64.
        sums[0] += quint64(quint32(m0 + k[0])) * quint32(m1 + k[1]);
        sums[1] += quint64(quint32(m0 + k[2])) * quint32(m1 + k[3]);
    }
}

// Random bytes from the kernel. OpenSSL's generator would first seed
// itself, which takes longer on the board than making the key.
bool fillRandom(unsigned char *out, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

} // namespace

struct BlockDigests::Hash
{
    ~Hash()
    {
        OPENSSL_cleanse(key.data(), key.size() * sizeof(quint32));
        OPENSSL_cleanse(sums, sizeof sums);
    }

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha = std::unique_ptr<EVP_MD_CTX, MdCtxFree>(EVP_MD_CTX_new());
    std::vector<quint32> key;
    // The block being added: its sums, and the bytes of a group not yet
    // complete.
    quint64 sums[2] = {0, 0};
    unsigned char pending[groupSize] = {};
    qint64 pendingLength = 0;
};

BlockDigests::BlockDigests() = default;
BlockDigests::~BlockDigests() = default;
BlockDigests::BlockDigests(BlockDigests &&) noexcept = default;
BlockDigests &BlockDigests::operator=(BlockDigests &&) noexcept = default;

bool BlockDigests::start(qint64 size, bool keepBlocks)
{
    m_started = false;
    m_tags.clear();
    m_digest.clear();
    m_added = 0;
    m_size = 0;
    if (size < 0 || (keepBlocks && size > maxPackageSize))
        return false;
    if (!m_hash)
        m_hash = std::make_unique<Hash>();
    Hash &h = *m_hash;
    if (!h.sha || EVP_DigestInit_ex(h.sha.get(), EVP_sha256(), nullptr) != 1)
        return false;
    h.sums[0] = h.sums[1] = 0;
    h.pendingLength = 0;
    if (keepBlocks) {
        // A new key for every package: tags made under it mean nothing to
        // any other run.
        h.key.resize(keyWords);
        if (!fillRandom(reinterpret_cast<unsigned char *>(h.key.data()), keyWords * sizeof(quint32)))
            return false;
        m_tags.reserve(size_t((size + blockSize - 1) / blockSize) * tagSize);
    }
    m_size = size;
    m_keep = keepBlocks;
    m_started = true;
    return size > 0 || finish();
}

bool BlockDigests::add(const char *data, qint64 n)
{
    if (!m_started || n < 0 || n > m_size - m_added)
        return false;
    Hash &h = *m_hash;
    if (EVP_DigestUpdate(h.sha.get(), data, size_t(n)) != 1)
        return false;
    if (!m_keep)
        m_added += n;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    while (m_keep && n > 0) {
        const qint64 take = qMin(n, blockSize - m_added % blockSize);
        addToBlock(bytes, take);
        bytes += take;
        n -= take;
        m_added += take;
        if (m_added % blockSize == 0 || m_added == m_size)
            endBlock();
    }
    return m_added < m_size || !m_digest.isEmpty() || finish();
}

void BlockDigests::addToBlock(const unsigned char *data, qint64 n)
{
    Hash &h = *m_hash;
    // The group's start in its block.
    qint64 offset = m_added % blockSize - h.pendingLength;
    if (h.pendingLength > 0) {
        const qint64 fill = qMin(n, groupSize - h.pendingLength);
        std::memcpy(h.pending + h.pendingLength, data, size_t(fill));
        h.pendingLength += fill;
        data += fill;
        n -= fill;
        if (h.pendingLength < groupSize)
            return;
        addGroups(h.key.data(), h.pending, groupSize, offset, h.sums);
        h.pendingLength = 0;
        offset += groupSize;
    }
    const qint64 whole = n - n % groupSize;
    addGroups(h.key.data(), data, whole, offset, h.sums);
    h.pendingLength = n - whole;
    std::memcpy(h.pending, data + whole, size_t(h.pendingLength));
}

void BlockDigests::endBlock()
{
    Hash &h = *m_hash;
    // A short last block is filled up with zeros: it is only ever compared
    // with bytes of its own length, filled the same way.
    if (h.pendingLength > 0) {
        std::memset(h.pending + h.pendingLength, 0, size_t(groupSize - h.pendingLength));
        addGroups(h.key.data(), h.pending, groupSize, (m_added - 1) % blockSize / groupSize * groupSize, h.sums);
        h.pendingLength = 0;
    }
    const auto *tag = reinterpret_cast<const unsigned char *>(h.sums);
    m_tags.insert(m_tags.end(), tag, tag + tagSize);
    h.sums[0] = h.sums[1] = 0;
}

bool BlockDigests::finish()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(m_hash->sha.get(), out, &n) != 1 || n != unsigned(digestSize))
        return false;
    m_digest = QByteArray(reinterpret_cast<const char *>(out), digestSize);
    return true;
}

bool BlockDigests::matches(qint64 index, const char *data, qint64 n) const
{
    const qint64 blocks = qint64(m_tags.size()) / tagSize;
    if (m_digest.isEmpty() || !m_keep || index < 0 || index >= blocks)
        return false;
    if (n != qMin(blockSize, m_size - index * blockSize))
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    quint64 sums[2] = {0, 0};
    const qint64 whole = n - n % groupSize;
    addGroups(m_hash->key.data(), bytes, whole, 0, sums);
    if (whole < n) {
        unsigned char last[groupSize] = {};
        std::memcpy(last, bytes + whole, size_t(n - whole));
        addGroups(m_hash->key.data(), last, groupSize, whole, sums);
    }
    const bool same = CRYPTO_memcmp(sums, m_tags.data() + index * tagSize, tagSize) == 0;
    OPENSSL_cleanse(sums, sizeof sums);
    return same;
}
