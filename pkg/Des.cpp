#include "pkg/Des.h"

#include <QtEndian>

namespace {

// The tables of FIPS 46-3. Bit positions count from 1, the most significant
// bit of the first byte.
constexpr quint8 sBoxes[8][64] = {
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr quint8 permutationP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr quint8 permutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr quint8 permutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr quint8 keyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr quint32 rotl(quint32 x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr quint32 rotr(quint32 x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// The rounds work on halves rotated left by one bit. In that form the
// expansion E is two rotations: the 6-bit groups 0, 2, 4, 6 of E(R) are the
// low six bits of the bytes of R rotated right by four more bits, the groups
// 1, 3, 5, 7 those of R itself. Each S-box is combined with the permutation P
// (and the same one-bit rotation) into a table of 64 words, so a round is
// eight look-ups.
struct SpTables
{
    quint32 box[8][64];
};

constexpr SpTables makeSpTables()
{
    SpTables sp{};
    for (int b = 0; b < 8; ++b) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 0xf;
            const quint32 sOut = quint32(sBoxes[b][row * 16 + column]) << (28 - 4 * b);
            quint32 p = 0;
            for (int i = 0; i < 32; ++i) {
                if (sOut & (0x80000000u >> (permutationP[i] - 1)))
                    p |= 0x80000000u >> i;
            }
            sp.box[b][x] = rotl(p, 1);
        }
    }
    return sp;
}

constexpr SpTables spTables = makeSpTables();

inline quint32 feistel(quint32 r, const quint32 *key)
{
    const auto &sp = spTables.box;
    const quint32 t = rotr(r, 4) ^ key[0];
    const quint32 u = r ^ key[1];
    return sp[0][(t >> 24) & 0x3f] ^ sp[2][(t >> 16) & 0x3f] ^ sp[4][(t >> 8) & 0x3f] ^ sp[6][t & 0x3f]
        ^ sp[1][(u >> 24) & 0x3f] ^ sp[3][(u >> 16) & 0x3f] ^ sp[5][(u >> 8) & 0x3f] ^ sp[7][u & 0x3f];
}

// Exchanges the bits of a selected by mask << shift with the bits of b
// selected by mask.
inline void swapBits(quint32 &a, quint32 &b, unsigned shift, quint32 mask)
{
    const quint32 t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// IP as a few bit-group exchanges (IP is a transposition of the block's
// 8 x 8 bit matrix with its rows and columns reordered); the halves come out
// rotated left by one bit.
inline void initialPermutation(quint32 &l, quint32 &r)
{
    swapBits(l, r, 4, 0x0f0f0f0f);
    swapBits(l, r, 16, 0x0000ffff);
    swapBits(r, l, 2, 0x33333333);
    swapBits(r, l, 8, 0x00ff00ff);
    r = rotl(r, 1);
    const quint32 t = (l ^ r) & 0xaaaaaaaa;
    l ^= t;
    r ^= t;
    l = rotl(l, 1);
}

// The inverse of initialPermutation: the same steps backwards.
inline void finalPermutation(quint32 &l, quint32 &r)
{
    l = rotr(l, 1);
    const quint32 t = (l ^ r) & 0xaaaaaaaa;
    l ^= t;
    r ^= t;
    r = rotr(r, 1);
    swapBits(r, l, 8, 0x00ff00ff);
    swapBits(r, l, 2, 0x33333333);
    swapBits(l, r, 16, 0x0000ffff);
    swapBits(l, r, 4, 0x0f0f0f0f);
}

} // namespace

CDes::CDes(const quint8 key[keyLength])
{
    const quint64 k = qFromBigEndian<quint64>(key);
    auto keyBit = [k](int position) { return quint32(k >> (64 - position)) & 1; };

    // PC-1 leaves out the eight parity bits.
    quint32 c = 0;
    quint32 d = 0;
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | keyBit(permutedChoice1[i]);
        d = (d << 1) | keyBit(permutedChoice1[i + 28]);
    }

    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < keyShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        const quint64 cd = (quint64(c) << 28) | d;
        quint64 subkey = 0;
        for (int i = 0; i < 48; ++i)
            subkey = (subkey << 1) | ((cd >> (56 - permutedChoice2[i])) & 1);
        auto group = [subkey](int g) { return quint32(subkey >> (42 - 6 * g)) & 0x3f; };
        m_encryptKeys[2 * round] = group(0) << 24 | group(2) << 16 | group(4) << 8 | group(6);
        m_encryptKeys[2 * round + 1] = group(1) << 24 | group(3) << 16 | group(5) << 8 | group(7);
    }
    for (int round = 0; round < 16; ++round) {
        m_decryptKeys[2 * round] = m_encryptKeys[2 * (15 - round)];
        m_decryptKeys[2 * round + 1] = m_encryptKeys[2 * (15 - round) + 1];
    }
}

void CDes::crypt(const Schedule &keys, const quint8 in[8], quint8 out[8])
{
    quint32 l = qFromBigEndian<quint32>(in);
    quint32 r = qFromBigEndian<quint32>(in + 4);
    initialPermutation(l, r);
    // The halves take turns instead of being swapped after each round.
    l ^= feistel(r, keys + 0);
    r ^= feistel(l, keys + 2);
    l ^= feistel(r, keys + 4);
    r ^= feistel(l, keys + 6);
    l ^= feistel(r, keys + 8);
    r ^= feistel(l, keys + 10);
    l ^= feistel(r, keys + 12);
    r ^= feistel(l, keys + 14);
    l ^= feistel(r, keys + 16);
    r ^= feistel(l, keys + 18);
    l ^= feistel(r, keys + 20);
    r ^= feistel(l, keys + 22);
    l ^= feistel(r, keys + 24);
    r ^= feistel(l, keys + 26);
    l ^= feistel(r, keys + 28);
    r ^= feistel(l, keys + 30);
    // The output of the last round is R16 L16.
    finalPermutation(r, l);
    qToBigEndian(r, out);
    qToBigEndian(l, out + 4);
}

void CDes::encryptBlock(const quint8 in[8], quint8 out[8]) const
{
    crypt(m_encryptKeys, in, out);
}

void CDes::decryptBlock(const quint8 in[8], quint8 out[8]) const
{
    crypt(m_decryptKeys, in, out);
}

void CDes::decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const
{
    // Four independent blocks per pass: one block's rounds are a chain of
    // dependent look-ups; four chains side by side keep the load units busy.
    constexpr int lanes = 4;
    const quint32 *keys = m_decryptKeys;
    for (; count >= lanes; count -= lanes, in += 8 * lanes, out += 8 * lanes) {
        quint32 l[lanes];
        quint32 r[lanes];
#pragma GCC unroll 4
        for (int j = 0; j < lanes; ++j) {
            l[j] = qFromBigEndian<quint32>(in + 8 * j);
            r[j] = qFromBigEndian<quint32>(in + 8 * j + 4);
            initialPermutation(l[j], r[j]);
        }
#pragma GCC unroll 8
        for (int n = 0; n < 32; n += 4) {
#pragma GCC unroll 4
            for (int j = 0; j < lanes; ++j)
                l[j] ^= feistel(r[j], keys + n);
#pragma GCC unroll 4
            for (int j = 0; j < lanes; ++j)
                r[j] ^= feistel(l[j], keys + n + 2);
        }
#pragma GCC unroll 4
        for (int j = 0; j < lanes; ++j) {
            finalPermutation(r[j], l[j]);
            qToBigEndian(r[j], out + 8 * j);
            qToBigEndian(l[j], out + 8 * j + 4);
        }
    }
    for (; count > 0; --count, in += 8, out += 8)
        crypt(m_decryptKeys, in, out);
}
