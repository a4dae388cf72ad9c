#pragma once

#include "pkg/BlockCipher.h"

// Blowfish (16 rounds, the pi-digit initial tables and the standard key
// schedule) over an 8-byte key.
class CBlowFish final : public CBlockCipher
{
public:
    static constexpr unsigned keyLength = 8;

    explicit CBlowFish(const quint8 key[keyLength]);

    void encryptBlock(const quint8 in[8], quint8 out[8]) const override;
    void decryptBlock(const quint8 in[8], quint8 out[8]) const override;

protected:
    void decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const override;

private:
    void encryptHalves(quint32 &left, quint32 &right) const;

    quint32 m_p[18];
    quint32 m_s[4][256];
};
