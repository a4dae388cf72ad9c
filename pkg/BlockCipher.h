#pragma once

#include <QByteArray>
#include <QtGlobal>

// A 64-bit block cipher with the CBC segment format of encrypted entries:
// an 8-byte initialisation vector followed by the data, PKCS #5 padded and
// encrypted in CBC mode. Both halves of a block are read and written
// big-endian, as in the published descriptions of the algorithms.
class CBlockCipher
{
public:
    static constexpr unsigned blockSize = 8;

    virtual ~CBlockCipher();

    virtual void encryptBlock(const quint8 in[8], quint8 out[8]) const = 0;
    virtual void decryptBlock(const quint8 in[8], quint8 out[8]) const = 0;

    // Decrypts one segment of len bytes in place. The plain bytes end up at
    // the start of data; returns their count, or 0 when len is not a whole
    // number of blocks after the vector or the padding is wrong (as it is,
    // in practice, with a wrong key).
    unsigned decryptCbc(quint8 *data, unsigned len) const;

    // Turns the first len bytes of buffer into one segment, growing the
    // buffer to the segment's size, which it returns. Returns 0 for len 0:
    // a segment without data is never written.
    unsigned encryptCbc(QByteArray &buffer, unsigned len) const;

    // The same in a caller's buffer, which must have room for len + 16 bytes;
    // with a random vector, or with the 8 bytes at `vector` when given.
    unsigned encryptCbc(quint8 *data, unsigned len, const quint8 *vector = nullptr) const;

    // Bytes a segment of len plain bytes takes: vector, data and padding.
    static unsigned segmentSize(unsigned len) { return len + blockSize + paddingOf(len); }
    static unsigned paddingOf(unsigned len) { return blockSize - len % blockSize; }

protected:
    // Decrypts count consecutive blocks from in to out (which may be the
    // same). CBC decryption has no chain between the block decryptions, so
    // the ciphers override this to work on several blocks at once.
    virtual void decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const;
};
