#include "pkg/BlockCipher.h"

#include <QRandomGenerator>

#include <climits>
#include <cstring>

namespace {

inline void xorBlock(quint8 *target, const quint8 *with)
{
    quint64 a;
    quint64 b;
    std::memcpy(&a, target, 8);
    std::memcpy(&b, with, 8);
    a ^= b;
    std::memcpy(target, &a, 8);
}

} // namespace

CBlockCipher::~CBlockCipher() = default;

void CBlockCipher::decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const
{
    for (unsigned i = 0; i < count; ++i)
        decryptBlock(in + i * blockSize, out + i * blockSize);
}

unsigned CBlockCipher::decryptCbc(quint8 *data, unsigned len) const
{
    // A segment is the vector and at least one block.
    if (len < 2 * blockSize || len % blockSize != 0)
        return 0;

    // Block i (1-based, at offset 8i) decrypts and is XORed with block i-1,
    // and the result replaces block i-1. Working front to back in batches,
    // each batch reads its cipher blocks before the XOR overwrites the
    // blocks before them, and the last cipher block of a batch is still
    // intact for the first block of the next.
    constexpr unsigned batchBlocks = 64;
    quint8 decrypted[batchBlocks * blockSize];
    const unsigned blocks = len / blockSize - 1;
    for (unsigned first = 0; first < blocks; first += batchBlocks) {
        const unsigned count = qMin(batchBlocks, blocks - first);
        quint8 *previous = data + first * blockSize;
        decryptBlocks(previous + blockSize, decrypted, count);
        for (unsigned i = 0; i < count; ++i)
            xorBlock(previous + i * blockSize, decrypted + i * blockSize);
    }

    const unsigned plainLen = len - blockSize;
    const quint8 pad = data[plainLen - 1];
    if (pad < 1 || pad > blockSize)
        return 0;
    for (unsigned i = 2; i <= pad; ++i) {
        if (data[plainLen - i] != pad)
            return 0;
    }
    return plainLen - pad;
}

unsigned CBlockCipher::encryptCbc(QByteArray &buffer, unsigned len) const
{
    if (len == 0 || len > unsigned(buffer.size()) || len > INT_MAX - 2 * blockSize)
        return 0;
    buffer.resize(int(segmentSize(len)));
    return encryptCbc(reinterpret_cast<quint8 *>(buffer.data()), len);
}

unsigned CBlockCipher::encryptCbc(quint8 *data, unsigned len, const quint8 *givenVector) const
{
    if (len == 0 || len > UINT_MAX - 2 * blockSize)
        return 0;
    const unsigned pad = paddingOf(len);
    std::memset(data + len, int(pad), pad);

    // The vector takes the first block, so every block moves one block
    // later: keep the plain block before its place is overwritten.
    quint8 chain[blockSize];
    if (givenVector) {
        std::memcpy(chain, givenVector, blockSize);
    } else {
        quint32 vector[blockSize / 4];
        QRandomGenerator::system()->fillRange(vector, blockSize / 4);
        std::memcpy(chain, vector, blockSize);
    }
    const unsigned blocks = (len + pad) / blockSize;
    quint8 plain[blockSize];
    std::memcpy(plain, data, blockSize);
    std::memcpy(data, chain, blockSize);
    for (unsigned i = 1; i <= blocks; ++i) {
        quint8 *place = data + i * blockSize;
        xorBlock(chain, plain);
        if (i < blocks)
            std::memcpy(plain, place, blockSize);
        encryptBlock(chain, chain);
        std::memcpy(place, chain, blockSize);
    }
    return len + blockSize + pad;
}
