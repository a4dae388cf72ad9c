#pragma once

#include "pkg/ProcessingStrategy.h"

#include <QByteArray>

class CBlockCipher;

// The encryption codes of entries.
enum EncryptionCode {
    EncryptionNone = 0,
    EncryptionBlowFish = 1,
    EncryptionDes = 2,
};

// Base of the strategies that work on encrypted segments: an 8-byte vector,
// then at most 64 KiB of plain data, padded and encrypted in CBC mode. The
// cipher is chosen by the encryption code and keyed from the KeyProvider;
// without a key, or for an unknown code, there is no cipher and every call of
// process() fails.
class BlockCipherStrategy : public ProcessingStrategy
{
public:
    static constexpr qint64 plainSegmentSize = 65536;
    static constexpr qint64 maxSegmentSize = plainSegmentSize + 16;

    ~BlockCipherStrategy() override;

    qint64 bufferSize() const override { return maxSegmentSize; }

    // False when the code is unknown or there is no key: lets the caller say
    // why an entry cannot be extracted.
    bool hasCipher() const { return m_cipher != nullptr; }

protected:
    explicit BlockCipherStrategy(int encryptionCode);

    const CBlockCipher *cipher() const { return m_cipher; }
    const QByteArray &key() const { return m_key; }

private:
    const CBlockCipher *m_cipher = nullptr; // shared, not owned
    QByteArray m_key;                        // empty without a key
};

// Decrypts one segment per call of process().
class DecryptionStrategy : public BlockCipherStrategy
{
public:
    explicit DecryptionStrategy(int encryptionCode);

    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer) override;

    // True once a whole segment was read but did not decrypt to valid
    // padding: the data are damaged or were encrypted with another key (as
    // opposed to a package that ended early).
    bool segmentRejected() const { return m_segmentRejected; }

private:
    bool m_segmentRejected = false;
};

// The package writer's side: encrypts up to 64 KiB of plain data per call of
// process() into one segment of at most bufferSize() bytes.
class EncryptionStrategy : public BlockCipherStrategy
{
public:
    explicit EncryptionStrategy(int encryptionCode);

    // Random vectors by default. Derived vectors are the first 8 bytes of
    // HMAC-SHA256 under the cipher key over the segment's number and its
    // plain bytes: the same data and key give the same segments (for
    // reproducible builds), and without the key they are as unpredictable
    // as random ones. Equal data under one key show as equal segments.
    void setDerivedVectors(bool derived) { m_derivedVectors = derived; }

    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer) override;

private:
    bool m_derivedVectors = false;
    quint64 m_segment = 0;
};
