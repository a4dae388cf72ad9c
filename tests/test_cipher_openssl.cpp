#include "tests/support/CipherSupport.h"

#include "pkg/BlockCipherStrategy.h"

#include <gtest/gtest.h>

using namespace testcipher;

namespace {

auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new CipherKeyEnvironment(true));

struct OpensslCipher
{
    const char *name;
    int code;
    const char *option;
};

class OpensslCrossCheck : public ::testing::TestWithParam<OpensslCipher>
{
protected:
    void SetUp() override
    {
        const QString why = opensslUnavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }

    // OpenSSL pads a short -K with zeros up to the cipher's default key
    // length, 16 bytes for Blowfish. Blowfish cycles the key bytes, so an
    // 8-byte key is the same as that key twice.
    QString keyArgument() const
    {
        const QString key = QString::fromLatin1(CipherKeyEnvironment::key().toHex());
        return GetParam().code == EncryptionBlowFish ? key + key : key;
    }

    OpensslResult openssl(bool decrypt, const QByteArray &vector, const QByteArray &input) const
    {
        QStringList args{QStringLiteral("enc"), QLatin1String(GetParam().option), QStringLiteral("-K"),
                         keyArgument(), QStringLiteral("-iv"), QString::fromLatin1(vector.toHex())};
        if (decrypt)
            args << QStringLiteral("-d");
        return runOpenssl(args, input);
    }
};

const int plainSizes[] = {1, 7, 8, 1000, 65536, 65537, 200000};

// Segments made by OpenSSL, each 64 KiB piece with its own vector, decrypt
// through the decryption strategy.
TEST_P(OpensslCrossCheck, SegmentsFromOpensslDecrypt)
{
    for (int size : plainSizes) {
        const QByteArray plain = randomBytes(size);
        QByteArray stored;
        for (int offset = 0; offset < size; offset += 65536) {
            const QByteArray vector = randomBytes(8);
            const OpensslResult r = openssl(false, vector, plain.mid(offset, 65536));
            ASSERT_TRUE(r.ok) << r.err.constData();
            stored += vector + r.out;
        }
        DecryptionStrategy strategy(GetParam().code);
        EXPECT_EQ(drain(strategy, stored), plain) << size;
    }
}

// Segments made by the encryption strategy decrypt with `openssl enc -d`.
TEST_P(OpensslCrossCheck, SegmentsFromTheWriterDecryptWithOpenssl)
{
    for (int size : plainSizes) {
        const QByteArray plain = randomBytes(size);
        EncryptionStrategy strategy(GetParam().code);
        QList<qint64> segments;
        const auto stored = drain(strategy, plain, &segments);
        ASSERT_TRUE(stored);
        QByteArray decrypted;
        qint64 offset = 0;
        for (qint64 length : segments) {
            const QByteArray segment = stored->mid(int(offset), int(length));
            const OpensslResult r = openssl(true, segment.left(8), segment.mid(8));
            ASSERT_TRUE(r.ok) << r.err.constData();
            decrypted += r.out;
            offset += length;
        }
        EXPECT_EQ(decrypted, plain) << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OpensslCrossCheck,
                         ::testing::Values(OpensslCipher{"BlowFish", EncryptionBlowFish, "-bf-cbc"},
                                           OpensslCipher{"Des", EncryptionDes, "-des-cbc"}),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
