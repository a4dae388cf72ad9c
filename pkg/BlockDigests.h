#pragma once

#include <QtGlobal>

#include <vector>

// SHA-256 digests of the blocks of a package (64 KiB each, the last one
// shorter), recorded while a verifier reads the package whole, so that
// later reads can be served only from bytes that match what was checked.
// 32 bytes per 64 KiB: 0.5 MiB for a package of 1 GiB.
class BlockDigests
{
public:
    static constexpr qint64 blockSize = 64 * 1024;
    static constexpr int digestSize = 32;
    // Larger packages are refused before their table is allocated: far more
    // than any partition of the device holds, and at most 8 MiB of digests.
    static constexpr qint64 maxPackageSize = qint64(16) * 1024 * 1024 * 1024;

    // Starts a table for a package of `size` bytes; false when it is larger
    // than maxPackageSize.
    bool start(qint64 size);
    // The package's bytes, in order, in pieces of any size. False once more
    // bytes arrive than the package has.
    bool add(const char *data, qint64 n);
    // Exactly the package's size has been added.
    bool isComplete() const { return m_added == m_size && m_partialLength == 0; }

    qint64 size() const { return m_size; }
    // Whether `data`, the `n` bytes of block `index`, are the ones recorded.
    bool matches(qint64 index, const char *data, qint64 n) const;

private:
    void record(const char *data, qint64 n);

    qint64 m_size = 0;
    qint64 m_added = 0;
    std::vector<unsigned char> m_digests;
    // A block that arrived in pieces.
    std::vector<char> m_partial;
    qint64 m_partialLength = 0;
};
