/*
 * Checks that data keeps its bytes and its segment layout on the way through the reading,
 * encrypting and decrypting strategies. A strategy's process takes a reader, the count of bytes
 * still to come and an output buffer; it returns the size of one piece, or -1 with the count left
 * alone. drain repeats this over a whole entry and gives the joined bytes, or no value on failure.
 * The ciphers take their key from the provider shared by the process, so the key environment has
 * to be set up before the tests run.
 */
#include "tests/support/CipherSupport.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/BlowFish.h"
#include "pkg/Des.h"
#include "pkg/KeyProvider.h"

#include <gtest/gtest.h>

using namespace testcipher;

namespace {

// The process's key file holds a random key; the strategies read it through
// the process-wide key provider.
auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new CipherKeyEnvironment(true));

// A failed run comes back as an empty array, so callers see it as a wrong size or content. The
// optional list receives the size of each stored segment.
QByteArray encryptWithStrategy(int code, const QByteArray &plain, QList<qint64> *segments = nullptr)
{
    EncryptionStrategy strategy(code);
    const auto stored = drain(strategy, plain, segments);
    return stored.value_or(QByteArray());
}

TEST(KeyProvider, ReadsTheKeyFileOfTheDevice)
{
    const KeyProvider *provider = KeyProvider::instance();
    ASSERT_NE(provider->key(), nullptr);
    ASSERT_EQ(provider->keyLength(), 8u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(provider->key()), 8), CipherKeyEnvironment::key());
    EXPECT_EQ(KeyProvider::instance(), provider);
}

TEST(ReadingStrategy, PassesBytesThroughInBuffersOfItsSize)
{
    const QByteArray data = randomBytes(150000);
    struct Case
    {
        qint64 bufferSize;
        QList<qint64> pieces;
    };
    for (const Case &c : {Case{65536, {65536, 65536, 18928}}, Case{1048576, {150000}}}) {
        ReadingStrategy strategy(c.bufferSize);
        EXPECT_EQ(strategy.bufferSize(), c.bufferSize);
        QList<qint64> pieces;
        EXPECT_EQ(drain(strategy, data, &pieces), data);
        EXPECT_EQ(pieces, c.pieces);
    }
    EXPECT_EQ(ReadingStrategy().bufferSize(), 65536);
}

TEST(ReadingStrategy, StopsAtRemainingAndPassesOnShortReadsAndErrors)
{
    ReadingStrategy strategy;
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    auto *out = reinterpret_cast<quint8 *>(buffer.data());

    // The reader hands out at most 300 bytes at a time, and the first call returns that short read
    // as it is. The second is limited by the 200 bytes remaining, although the reader holds 700
    // more.
    MemoryReader reader(randomBytes(1000), 300);
    qint64 remaining = 500;
    EXPECT_EQ(strategy.process(reader, remaining, out), 300);
    EXPECT_EQ(remaining, 200);
    EXPECT_EQ(strategy.process(reader, remaining, out), 200);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(reader.pos(), 500);

    MemoryReader failing(randomBytes(100), -1, 0);
    remaining = 100;
    EXPECT_EQ(strategy.process(failing, remaining, out), -1);
    EXPECT_EQ(remaining, 100);
}

// The parameter is the cipher code. One table of sizes serves both ciphers, because Blowfish and
// DES both work on blocks of 8 bytes.
class SegmentLayout : public ::testing::TestWithParam<int>
{
};

// Plain sizes and the segments they must become: 64 KiB of plain data per
// segment, each with its vector and 1 to 8 bytes of padding.
TEST_P(SegmentLayout, SegmentSizesAndDecryptedPieces)
{
    const int code = GetParam();
    struct Case
    {
        int plainSize;
        QList<qint64> segments;
        QList<qint64> pieces;
    };
    // A stored size is 8 for the vector plus the plain size raised to the next higher multiple of
    // 8. So 65535 gives 8 + 65536 = 65544, while 65536 gets a full block of padding and gives 8 +
    // 65544 = 65552. One byte more starts a second segment of 8 + 8 = 16.
    const Case cases[] = {
        {1, {16}, {1}},
        {8, {24}, {8}},
        {65535, {65544}, {65535}},
        {65536, {65552}, {65536}},
        {65537, {65552, 16}, {65536, 1}},
        {3 * 65536 + 100, {65552, 65552, 65552, 112}, {65536, 65536, 65536, 100}},
    };
    for (const Case &c : cases) {
        const QByteArray plain = randomBytes(c.plainSize);
        QList<qint64> segments;
        const QByteArray stored = encryptWithStrategy(code, plain, &segments);
        EXPECT_EQ(segments, c.segments) << c.plainSize;
        qint64 total = 0;
        for (qint64 s : c.segments)
            total += s;
        EXPECT_EQ(stored.size(), total);

        DecryptionStrategy decryption(code);
        // The buffer has to hold the largest stored segment, 8 + 65536 + 8, not just the plain
        // piece that comes out of it.
        EXPECT_EQ(decryption.bufferSize(), 65552);
        QList<qint64> pieces;
        EXPECT_EQ(drain(decryption, stored, &pieces), plain) << c.plainSize;
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST_P(SegmentLayout, AWholeBlockOfPaddingAfterAMultipleOfEight)
{
    const QByteArray stored = encryptWithStrategy(GetParam(), randomBytes(16));
    ASSERT_EQ(stored.size(), 32);
}

// A stored run cut or damaged anywhere fails and leaves remaining as it was.
TEST_P(SegmentLayout, DamagedRunsFail)
{
    const int code = GetParam();
    const QByteArray stored = encryptWithStrategy(code, randomBytes(70000));
    ASSERT_EQ(stored.size(), 65552 + 4480);
    DecryptionStrategy strategy(code);
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    auto *out = reinterpret_cast<quint8 *>(buffer.data());

    struct Case
    {
        const char *name;
        QByteArray data;
        qint64 remaining;
    };
    // In CBC a changed bit of one cipher block changes the same bit of the
    // next plain block: here the last padding byte.
    QByteArray paddingDamaged = stored.left(65552);
    // The vector comes first, so byte 65543 closes the block at 65536 to 65543, and the change
    // reaches the last byte of the final block, 65544 to 65551. A change in that final block
    // itself would garble its whole plain block instead.
    paddingDamaged[65543] = char(paddingDamaged[65543] ^ 0x5a);
    const Case cases[] = {
        {"package ends inside the segment", stored.left(1000), 65552},
        {"stored size not a multiple of 8", stored, 65552 + 4479},
        {"stored size only a vector", stored, 8},
        {"padding damaged", paddingDamaged, 65552},
    };
    // One strategy object serves these cases: the second still decrypts its first segment after
    // the first has failed, so an error must not block later calls.
    for (const Case &c : cases) {
        MemoryReader reader(c.data);
        qint64 remaining = c.remaining;
        // Only the case of 65552 + 4479 gets here. Its first call leaves 4479, which is no
        // multiple of 8.
        if (c.remaining > 65552) {
            // The first, intact segment decrypts; the broken rest fails.
            ASSERT_EQ(strategy.process(reader, remaining, out), 65536) << c.name;
        }
        const qint64 before = remaining;
        EXPECT_EQ(strategy.process(reader, remaining, out), -1) << c.name;
        EXPECT_EQ(remaining, before) << c.name;
    }

    // Nothing remaining is an error for process, not an empty piece, so a caller has to test the
    // count before each call.
    qint64 zero = 0;
    MemoryReader reader(stored);
    EXPECT_EQ(strategy.process(reader, zero, out), -1);
}

TEST_P(SegmentLayout, ReadsWholeSegmentsFromAReaderThatDeliversInPieces)
{
    const int code = GetParam();
    const QByteArray plain = randomBytes(200000);
    const QByteArray stored = encryptWithStrategy(code, plain);
    // At 1000 bytes a read, a full segment takes 66 reads. The strategy must gather them before it
    // decrypts, where ReadingStrategy would pass each short read on.
    MemoryReader reader(stored, 1000);
    DecryptionStrategy strategy(code);
    EXPECT_EQ(drain(strategy, reader, stored.size()), plain);
}

TEST_P(SegmentLayout, DataOfAnotherKeyFailOnTheFirstSegment)
{
    const int code = GetParam();
    QByteArray otherKey = CipherKeyEnvironment::key();
    // DES ignores the lowest bit of each key byte, so a flip by 0x01 would leave it with the same
    // key. 0x10 hits a bit that counts for both ciphers.
    otherKey[3] = char(otherKey[3] ^ 0x10);
    std::unique_ptr<CBlockCipher> other;
    if (code == EncryptionBlowFish)
        other = std::make_unique<CBlowFish>(bytes(otherKey));
    else
        other = std::make_unique<CDes>(bytes(otherKey));

    // Padding bytes from another key pass by chance about once in 256
    // segments; of 30 runs at most three may get past the first segment.
    int failedAtOnce = 0;
    for (int i = 0; i < 30; ++i) {
        QByteArray segment = randomBytes(65536);
        other->encryptCbc(segment, 65536);
        DecryptionStrategy strategy(code);
        if (!drain(strategy, segment))
            ++failedAtOnce;
    }
    EXPECT_GE(failedAtOnce, 27);
}

TEST_P(SegmentLayout, TheWriterReadsSourceFilesThroughAFileAdapter)
{
    const int code = GetParam();
    QTemporaryDir dir;
    const QByteArray plain = randomBytes(140000);
    QFile source(dir.filePath(QStringLiteral("source")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(plain);
    source.close();
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));

    ReaderAdapter<QFile> reader(source);
    EncryptionStrategy encryption(code);
    const auto stored = drain(encryption, reader, source.size());
    ASSERT_TRUE(stored);

    QFile storedFile(dir.filePath(QStringLiteral("stored")));
    ASSERT_TRUE(storedFile.open(QIODevice::WriteOnly));
    storedFile.write(*stored);
    storedFile.close();
    ASSERT_TRUE(storedFile.open(QIODevice::ReadOnly));
    ReaderAdapter<QFile> storedReader(storedFile);
    DecryptionStrategy decryption(code);
    EXPECT_EQ(drain(decryption, storedReader, storedFile.size()), plain);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SegmentLayout,
                         ::testing::Values(int(EncryptionBlowFish), int(EncryptionDes)),
                         [](const auto &row) {
                             // The suffix becomes part of the test name and must differ for each
                             // value. A third cipher would also be called Des here, and GoogleTest
                             // rejects duplicate names.
                             return row.param == EncryptionBlowFish ? "BlowFish" : "Des";
                         });

TEST(DecryptionStrategy, TheTwoCodesSelectDifferentCiphers)
{
    const QByteArray plain = randomBytes(5000);
    const QByteArray stored = encryptWithStrategy(EncryptionBlowFish, plain);
    DecryptionStrategy des(EncryptionDes);
    // The wrong cipher mostly trips the padding check of a segment; where
    // the garbled padding happens to look valid, the data still differ.
    const auto decrypted = drain(des, stored);
    EXPECT_TRUE(!decrypted || *decrypted != plain);
}

// An unknown code has no cipher: a non-empty entry fails, an empty one
// (nothing to process) still gives an empty result.
TEST(DecryptionStrategy, UnknownCodeFailsOnDataButNotOnAnEmptyEntry)
{
    for (int code : {3, 255, -1}) {
        DecryptionStrategy strategy(code);
        EXPECT_FALSE(strategy.hasCipher());
        EXPECT_FALSE(drain(strategy, encryptWithStrategy(EncryptionBlowFish, randomBytes(10)))) << code;
        // An optional without a value never equals a QByteArray, so this tells an empty result
        // from a failure.
        EXPECT_EQ(drain(strategy, QByteArray()), QByteArray()) << code;

        EncryptionStrategy encryption(code);
        EXPECT_FALSE(drain(encryption, randomBytes(10))) << code;
    }
    EXPECT_TRUE(DecryptionStrategy(EncryptionBlowFish).hasCipher());
    EXPECT_TRUE(DecryptionStrategy(EncryptionDes).hasCipher());
}

TEST(EncryptionStrategy, FailsWhenTheSourceEndsEarly)
{
    EncryptionStrategy strategy(EncryptionDes);
    // The caller announces 2000 bytes but the reader holds 1000. The strategy fails rather than
    // encrypt a short segment, which would later decrypt without a sign of the loss.
    MemoryReader reader(randomBytes(1000));
    EXPECT_FALSE(drain(strategy, reader, 2000));
}

} // namespace
