#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <vector>

// The SHA-256 digest of a whole package, computed so that each of its
// blocks (64 KiB, the last one shorter) can later be checked on its own.
// On the same pass every block gets a 16-byte tag: NH, UMAC's universal
// hash, twice over the block with a random key (the second pass with the
// key shifted by one pair of words), made for this object alone. Key and
// tags never leave memory. A block read again passes when its tag comes
// out the same: about one multiplication per 4 bytes, far less than the
// SHA-256 the signature needs on a processor without SHA instructions.
// Why a block that passes holds the bytes that were hashed: whoever changes
// the file after the first pass has seen neither key nor tags (the tags are
// compared in constant time), so the bytes they put there do not depend on
// the key; and they have one try, since the first block that fails stops
// the install, and the next install draws a new key. For any two different
// blocks of the same length, the two passes' sums all agree with
// probability at most 2^-64 over the key (NH is 2^-32-almost universal,
// and its Toeplitz extension keeps that per pass).
// 16 bytes per 64 KiB: 0.25 MiB for a package of 1 GiB; the key 64 KiB.
class BlockDigests
{
public:
    static constexpr qint64 blockSize = 64 * 1024;
    static constexpr int digestSize = 32;
    static constexpr int tagSize = 16;
    // Larger packages cannot be checked block by block: far more than any
    // partition of the device holds, and at most 4 MiB of tags.
    static constexpr qint64 maxPackageSize = qint64(16) * 1024 * 1024 * 1024;

    BlockDigests();
    ~BlockDigests();
    BlockDigests(BlockDigests &&) noexcept;
    BlockDigests &operator=(BlockDigests &&) noexcept;

    // Starts the digest of a package of `size` bytes. With `keepBlocks` the
    // blocks' tags are kept, and a package larger than maxPackageSize is
    // refused before anything is allocated.
    bool start(qint64 size, bool keepBlocks = true);
    // The package's bytes, in order, in pieces of any size. False once more
    // bytes arrive than the package has.
    bool add(const char *data, qint64 n);
    // Exactly the package's size has been added.
    bool isComplete() const { return !m_digest.isEmpty(); }
    // The SHA-256 digest of the whole package; empty until complete.
    QByteArray digest() const { return m_digest; }

    qint64 size() const { return m_size; }
    // Whether `data`, the `n` bytes of block `index`, are the bytes that
    // were added there.
    bool matches(qint64 index, const char *data, qint64 n) const;

private:
    bool finish();
    void addToBlock(const unsigned char *data, qint64 n);
    void endBlock();

    struct Hash;
    std::unique_ptr<Hash> m_hash;
    bool m_started = false;
    bool m_keep = false;
    qint64 m_size = 0;
    qint64 m_added = 0;
    // The tag of every block, in order.
    std::vector<unsigned char> m_tags;
    QByteArray m_digest;
};
