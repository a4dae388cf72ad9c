#include "pkg/BlowFish.h"

#include "pkg/BlowFishPi.h"

#include <QtEndian>

#include <cstring>

// The rounds are written out: with the subkeys as constants of each line the
// compiler keeps both halves in registers. Without the swap of the published
// description, the halves simply take turns.
#define BLOWFISH_F(x) \
    (((m_s[0][(x) >> 24] + m_s[1][((x) >> 16) & 0xff]) ^ m_s[2][((x) >> 8) & 0xff]) + m_s[3][(x) & 0xff])
#define BLOWFISH_ROUND(a, b, n) b ^= BLOWFISH_F(a) ^ m_p[n]

CBlowFish::CBlowFish(const quint8 key[keyLength])
{
    std::memcpy(m_p, blowFishPiP, sizeof m_p);
    std::memcpy(m_s, blowFishPiS, sizeof m_s);

    // The key bytes, cycled, are XORed into the P-array big-endian.
    unsigned k = 0;
    for (quint32 &p : m_p) {
        quint32 word = 0;
        for (int i = 0; i < 4; ++i) {
            word = (word << 8) | key[k];
            k = (k + 1) % keyLength;
        }
        p ^= word;
    }

    // Then the all-zero block is encrypted again and again, each result
    // replacing the next two entries of P and then of the S-boxes.
    quint32 left = 0;
    quint32 right = 0;
    for (unsigned i = 0; i < 18; i += 2) {
        encryptHalves(left, right);
        m_p[i] = left;
        m_p[i + 1] = right;
    }
    for (auto &box : m_s) {
        for (unsigned i = 0; i < 256; i += 2) {
            encryptHalves(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

void CBlowFish::encryptHalves(quint32 &left, quint32 &right) const
{
    quint32 a = left ^ m_p[0];
    quint32 b = right;
    BLOWFISH_ROUND(a, b, 1);
    BLOWFISH_ROUND(b, a, 2);
    BLOWFISH_ROUND(a, b, 3);
    BLOWFISH_ROUND(b, a, 4);
    BLOWFISH_ROUND(a, b, 5);
    BLOWFISH_ROUND(b, a, 6);
    BLOWFISH_ROUND(a, b, 7);
    BLOWFISH_ROUND(b, a, 8);
    BLOWFISH_ROUND(a, b, 9);
    BLOWFISH_ROUND(b, a, 10);
    BLOWFISH_ROUND(a, b, 11);
    BLOWFISH_ROUND(b, a, 12);
    BLOWFISH_ROUND(a, b, 13);
    BLOWFISH_ROUND(b, a, 14);
    BLOWFISH_ROUND(a, b, 15);
    BLOWFISH_ROUND(b, a, 16);
    left = b ^ m_p[17];
    right = a;
}

void CBlowFish::encryptBlock(const quint8 in[8], quint8 out[8]) const
{
    quint32 left = qFromBigEndian<quint32>(in);
    quint32 right = qFromBigEndian<quint32>(in + 4);
    encryptHalves(left, right);
    qToBigEndian(left, out);
    qToBigEndian(right, out + 4);
}

void CBlowFish::decryptBlock(const quint8 in[8], quint8 out[8]) const
{
    quint32 a = qFromBigEndian<quint32>(in) ^ m_p[17];
    quint32 b = qFromBigEndian<quint32>(in + 4);
    BLOWFISH_ROUND(a, b, 16);
    BLOWFISH_ROUND(b, a, 15);
    BLOWFISH_ROUND(a, b, 14);
    BLOWFISH_ROUND(b, a, 13);
    BLOWFISH_ROUND(a, b, 12);
    BLOWFISH_ROUND(b, a, 11);
    BLOWFISH_ROUND(a, b, 10);
    BLOWFISH_ROUND(b, a, 9);
    BLOWFISH_ROUND(a, b, 8);
    BLOWFISH_ROUND(b, a, 7);
    BLOWFISH_ROUND(a, b, 6);
    BLOWFISH_ROUND(b, a, 5);
    BLOWFISH_ROUND(a, b, 4);
    BLOWFISH_ROUND(b, a, 3);
    BLOWFISH_ROUND(a, b, 2);
    BLOWFISH_ROUND(b, a, 1);
    qToBigEndian(b ^ m_p[0], out);
    qToBigEndian(a, out + 4);
}

// Four independent blocks per pass: one block's rounds form a chain of
// dependent table look-ups, four chains side by side keep the load units busy.
#define BLOWFISH_ROUND4(a, b, n) \
    BLOWFISH_ROUND(a##0, b##0, n); \
    BLOWFISH_ROUND(a##1, b##1, n); \
    BLOWFISH_ROUND(a##2, b##2, n); \
    BLOWFISH_ROUND(a##3, b##3, n)

void CBlowFish::decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const
{
    for (; count >= 4; count -= 4, in += 32, out += 32) {
        quint32 a0 = qFromBigEndian<quint32>(in) ^ m_p[17];
        quint32 b0 = qFromBigEndian<quint32>(in + 4);
        quint32 a1 = qFromBigEndian<quint32>(in + 8) ^ m_p[17];
        quint32 b1 = qFromBigEndian<quint32>(in + 12);
        quint32 a2 = qFromBigEndian<quint32>(in + 16) ^ m_p[17];
        quint32 b2 = qFromBigEndian<quint32>(in + 20);
        quint32 a3 = qFromBigEndian<quint32>(in + 24) ^ m_p[17];
        quint32 b3 = qFromBigEndian<quint32>(in + 28);
        BLOWFISH_ROUND4(a, b, 16);
        BLOWFISH_ROUND4(b, a, 15);
        BLOWFISH_ROUND4(a, b, 14);
        BLOWFISH_ROUND4(b, a, 13);
        BLOWFISH_ROUND4(a, b, 12);
        BLOWFISH_ROUND4(b, a, 11);
        BLOWFISH_ROUND4(a, b, 10);
        BLOWFISH_ROUND4(b, a, 9);
        BLOWFISH_ROUND4(a, b, 8);
        BLOWFISH_ROUND4(b, a, 7);
        BLOWFISH_ROUND4(a, b, 6);
        BLOWFISH_ROUND4(b, a, 5);
        BLOWFISH_ROUND4(a, b, 4);
        BLOWFISH_ROUND4(b, a, 3);
        BLOWFISH_ROUND4(a, b, 2);
        BLOWFISH_ROUND4(b, a, 1);
        qToBigEndian(b0 ^ m_p[0], out);
        qToBigEndian(a0, out + 4);
        qToBigEndian(b1 ^ m_p[0], out + 8);
        qToBigEndian(a1, out + 12);
        qToBigEndian(b2 ^ m_p[0], out + 16);
        qToBigEndian(a2, out + 20);
        qToBigEndian(b3 ^ m_p[0], out + 24);
        qToBigEndian(a3, out + 28);
    }
    for (; count > 0; --count, in += 8, out += 8)
        decryptBlock(in, out);
}
