#include "pkg/BlockCipherStrategy.h"

#include "pkg/BlowFish.h"
#include "pkg/Des.h"
#include "pkg/KeyProvider.h"
#include "pkg/ProcessingStrategyReader.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace {

// Both ciphers take the first 8 bytes of the key.
constexpr unsigned cipherKeyLength = 8;
static_assert(CBlowFish::keyLength == cipherKeyLength && CDes::keyLength == cipherKeyLength);

// One cipher object per algorithm and process, keyed by the first strategy
// that asks for it; the key schedule is built once and only read afterwards.
const CBlockCipher *sharedCipher(int encryptionCode, const quint8 *key)
{
    switch (encryptionCode) {
    case EncryptionBlowFish: {
        static const CBlowFish blowFish(key);
        return &blowFish;
    }
    case EncryptionDes: {
        static const CDes des(key);
        return &des;
    }
    default:
        return nullptr;
    }
}

// Reads exactly n bytes unless the reader ends or fails first.
bool readFully(ProcessingStrategyReader &reader, quint8 *buffer, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        const qint64 got = reader.read(reinterpret_cast<char *>(buffer) + done, n - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

} // namespace

BlockCipherStrategy::BlockCipherStrategy(int encryptionCode)
{
    const KeyProvider *keys = KeyProvider::instance();
    const quint8 *key = keys->key();
    if (!key || keys->keyLength() < cipherKeyLength)
        return;
    // The whole key is kept although the cipher takes only 8 bytes of it: the HMAC for derived
    // vectors uses its full length.
    m_key = QByteArray(reinterpret_cast<const char *>(key), int(keys->keyLength()));
    m_cipher = sharedCipher(encryptionCode, reinterpret_cast<const quint8 *>(m_key.constData()));
}

BlockCipherStrategy::~BlockCipherStrategy()
{
    m_key.fill(0);
}

DecryptionStrategy::DecryptionStrategy(int encryptionCode)
    : BlockCipherStrategy(encryptionCode)
{
}

qint64 DecryptionStrategy::process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer)
{
    if (remaining <= 0 || !cipher())
        return -1;
    const qint64 n = qMin(remaining, maxSegmentSize);
    if (!readFully(reader, buffer, n))
        return -1;
    const unsigned plain = cipher()->decryptCbc(buffer, unsigned(n));
    if (plain == 0) {
        m_segmentRejected = true;
        return -1;
    }
    remaining -= n;
    return plain;
}

EncryptionStrategy::EncryptionStrategy(int encryptionCode)
    : BlockCipherStrategy(encryptionCode)
{
}

qint64 EncryptionStrategy::process(ProcessingStrategyReader &reader, qint64 &remaining, quint8 *buffer)
{
    if (remaining <= 0 || !cipher())
        return -1;
    // For 65541 plain bytes the first call returns 65552, the second takes 5 and returns 8 + 5 + 3
    // = 16.
    const qint64 n = qMin(remaining, plainSegmentSize);
    if (!readFully(reader, buffer, n))
        return -1;
    QByteArray vector;
    if (m_derivedVectors) {
        // Must run before encryptCbc() overwrites the plain bytes. The number goes in
        // little-endian, so the vectors don't depend on the host.
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key());
        const quint64 number = qToLittleEndian(m_segment);
        mac.addData(reinterpret_cast<const char *>(&number), sizeof number);
        mac.addData(reinterpret_cast<const char *>(buffer), n);
        vector = mac.result().left(int(CBlockCipher::blockSize));
    }
    // Counts on for the object's lifetime; repeatable output needs the same sequence of calls.
    ++m_segment;
    const unsigned segment = cipher()->encryptCbc(
        buffer, unsigned(n), m_derivedVectors ? reinterpret_cast<const quint8 *>(vector.constData()) : nullptr);
    remaining -= n;
    return segment;
}
