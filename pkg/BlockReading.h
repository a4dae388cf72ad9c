#pragma once

#include <QtGlobal>

#include <vector>

#include <fcntl.h>

// Digests (the package's at open, the signature's, an installed file's read
// back) run through their input in blocks of this size: a block small enough
// to stay in the core's cache is hashed faster than a large one that comes
// back from memory, and the read system calls still cost little beside the
// hash.
constexpr qint64 digestBlockSize = 64 * 1024;

// Files larger than this are read with the advice below.
constexpr qint64 sequentialReadingSize = 1024 * 1024;

// Tells the kernel that the file behind `fd` will be read from start to end
// once, when it is large enough for that to matter: a larger read-ahead
// on the board's eMMC, nothing to lose from the page cache. Only advice:
// a refusal changes nothing.
inline void adviseSequentialReading(int fd, qint64 size)
{
    if (fd >= 0 && size > sequentialReadingSize)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Reads `source` (a package or a file: anything with read(char *, qint64))
// from where it stands to its end in blocks of `blockSize`, handing each
// block to `consume(const char *data, qint64 size)`. False on a read error or
// when `consume` refuses a block.
template<typename Source, typename Consume>
bool ReadInBlocks(Source &source, qint64 blockSize, Consume consume)
{
    std::vector<char> block(static_cast<size_t>(blockSize));
    for (;;) {
        const qint64 n = source.read(block.data(), blockSize);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!consume(block.data(), n))
            return false;
    }
}
