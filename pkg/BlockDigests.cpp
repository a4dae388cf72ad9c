#include "pkg/BlockDigests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

constexpr int keySize = 32;
// ChaCha20's IV in OpenSSL: a 32-bit block counter, then the 96-bit nonce.
constexpr int chachaIvSize = 16;

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacFree
{
    void operator()(EVP_MAC *mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree
{
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

struct BlockDigests::Hash
{
    ~Hash() { OPENSSL_cleanse(key, sizeof key); }

    // Starts the tag of block `index` under its one-time key: the first 32
    // bytes of ChaCha20's key stream under `key` with the index as nonce,
    // as ChaCha20-Poly1305 makes its Poly1305 keys.
    bool startTag(EVP_MAC_CTX *tag, qint64 index) const
    {
        unsigned char iv[chachaIvSize] = {};
        const quint64 i = quint64(index);
        for (int b = 0; b < 8; ++b)
            iv[4 + b] = static_cast<unsigned char>(i >> (8 * b));
        unsigned char blockKey[keySize] = {};
        int n = 0;
        const bool made = EVP_EncryptInit_ex(keyStream.get(), nullptr, nullptr, key, iv) == 1
                          && EVP_EncryptUpdate(keyStream.get(), blockKey, &n, blockKey, keySize) == 1
                          && n == keySize;
        const bool started = made && EVP_MAC_init(tag, blockKey, keySize, nullptr) == 1;
        OPENSSL_cleanse(blockKey, sizeof blockKey);
        return started;
    }

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha = std::unique_ptr<EVP_MD_CTX, MdCtxFree>(EVP_MD_CTX_new());
    std::unique_ptr<EVP_MAC, MacFree> poly1305;
    // The tag of the block being added, and one for checks.
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> adding;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> checking;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> keyStream;
    unsigned char key[keySize] = {};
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
    if (keepBlocks) {
        if (!h.poly1305)
            h.poly1305.reset(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
        if (!h.poly1305)
            return false;
        if (!h.adding)
            h.adding.reset(EVP_MAC_CTX_new(h.poly1305.get()));
        if (!h.checking)
            h.checking.reset(EVP_MAC_CTX_new(h.poly1305.get()));
        if (!h.keyStream)
            h.keyStream.reset(EVP_CIPHER_CTX_new());
        // A new key for every package: tags made under it mean nothing to
        // any other run.
        if (!h.adding || !h.checking || !h.keyStream || RAND_bytes(h.key, keySize) != 1
            || EVP_EncryptInit_ex(h.keyStream.get(), EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
            return false;
        if (size > 0 && !h.startTag(h.adding.get(), 0))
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
    while (m_keep && n > 0) {
        const qint64 take = qMin(n, blockSize - m_added % blockSize);
        if (EVP_MAC_update(h.adding.get(), reinterpret_cast<const unsigned char *>(data), size_t(take)) != 1)
            return false;
        data += take;
        n -= take;
        m_added += take;
        if ((m_added % blockSize == 0 || m_added == m_size) && !endBlock())
            return false;
    }
    return m_added < m_size || !m_digest.isEmpty() || finish();
}

bool BlockDigests::endBlock()
{
    Hash &h = *m_hash;
    unsigned char tag[tagSize];
    size_t n = 0;
    if (EVP_MAC_final(h.adding.get(), tag, &n, sizeof tag) != 1 || n != size_t(tagSize))
        return false;
    m_tags.insert(m_tags.end(), tag, tag + tagSize);
    return m_added == m_size || h.startTag(h.adding.get(), m_added / blockSize);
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
    const Hash &h = *m_hash;
    unsigned char tag[tagSize];
    size_t tagLength = 0;
    if (!h.startTag(h.checking.get(), index)
        || EVP_MAC_update(h.checking.get(), reinterpret_cast<const unsigned char *>(data), size_t(n)) != 1
        || EVP_MAC_final(h.checking.get(), tag, &tagLength, sizeof tag) != 1 || tagLength != size_t(tagSize))
        return false;
    return CRYPTO_memcmp(tag, m_tags.data() + index * tagSize, tagSize) == 0;
}
