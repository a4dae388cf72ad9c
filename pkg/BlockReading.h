#pragma once

#include <QtGlobal>

#include <vector>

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
