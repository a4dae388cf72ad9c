#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <vector>

// The SHA-256 digest of a whole package, computed so that each of its
// blocks (64 KiB, the last one shorter) can later be checked on its own.
// SHA-256 works through its input in order, carrying a 32-byte state; the
// state after each block is kept. A block read again is checked by running
// SHA-256 on from the state before it: it must reach the state recorded
// after it, and the last block the digest of the whole package, which the
// signature covers. So the check costs no second digest of the package, and
// a block that passes holds the bytes that were hashed.
// 32 bytes per 64 KiB: 0.5 MiB for a package of 1 GiB.
class BlockDigests
{
public:
    static constexpr qint64 blockSize = 64 * 1024;
    static constexpr int digestSize = 32;
    // Larger packages cannot be checked block by block: far more than any
    // partition of the device holds, and at most 8 MiB of states.
    static constexpr qint64 maxPackageSize = qint64(16) * 1024 * 1024 * 1024;

    BlockDigests();
    ~BlockDigests();
    BlockDigests(BlockDigests &&) noexcept;
    BlockDigests &operator=(BlockDigests &&) noexcept;

    // Starts the digest of a package of `size` bytes. With `keepBlocks` the
    // states are kept, and a package larger than maxPackageSize is refused
    // before anything is allocated.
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

    struct Hash;
    std::unique_ptr<Hash> m_hash;
    bool m_started = false;
    bool m_keep = false;
    qint64 m_size = 0;
    qint64 m_added = 0;
    // Block i < last: the state after it; the last block: the digest.
    std::vector<unsigned char> m_states;
    QByteArray m_digest;
};
