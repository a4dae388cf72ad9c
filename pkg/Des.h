#pragma once

#include "pkg/BlockCipher.h"

// Single DES (FIPS 46-3) over an 8-byte key whose parity bits are ignored.
class CDes final : public CBlockCipher
{
public:
    static constexpr unsigned keyLength = 8;

    explicit CDes(const quint8 key[keyLength]);

    void encryptBlock(const quint8 in[8], quint8 out[8]) const override;
    void decryptBlock(const quint8 in[8], quint8 out[8]) const override;

protected:
    void decryptBlocks(const quint8 *in, quint8 *out, unsigned count) const override;

private:
    // Per round two words: the subkey's 6-bit groups 0, 2, 4, 6 and 1, 3, 5, 7,
    // one group in the low six bits of each byte (see Des.cpp).
    using Schedule = quint32[32];

    static void crypt(const Schedule &keys, const quint8 in[8], quint8 out[8]);

    Schedule m_encryptKeys;
    Schedule m_decryptKeys;
};
