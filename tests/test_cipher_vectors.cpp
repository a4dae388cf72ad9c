/*
 * Checks the Blowfish and DES ciphers, first as single blocks against known answers, then as CBC
 * segments, which are an 8-byte vector followed by padded ciphertext blocks. The segment tests
 * reach both algorithms through the CBlockCipher interface that makeCipher returns, so the same
 * test bodies serve each. They take the single-block calls as their reference: the chaining is
 * worked out by hand and compared with what encryptCbc and decryptCbc do in place.
 */
#include "tests/support/CipherSupport.h"

#include "pkg/BlowFish.h"
#include "pkg/Des.h"

#include <gtest/gtest.h>

#include <memory>

using namespace testcipher;

namespace {

enum class Algorithm { BlowFish, Des };

// The ciphers get a bare pointer to the key without a length, so the caller must supply enough
// bytes; the keys passed here are 8 bytes long.
std::unique_ptr<CBlockCipher> makeCipher(Algorithm algorithm, const QByteArray &key)
{
    if (algorithm == Algorithm::BlowFish)
        return std::make_unique<CBlowFish>(bytes(key));
    return std::make_unique<CDes>(bytes(key));
}

// One known answer; key, plain and cipher are each 16 hex digits, which fromHex turns into 8
// bytes.
struct BlockVector
{
    const char *name;
    Algorithm algorithm;
    const char *key;
    const char *plain;
    const char *cipher;
};

// The PublishedVectors suites have no name generator, so gtest numbers their cases; this puts the
// row's name next to the number instead of a dump of the struct.
void PrintTo(const BlockVector &v, std::ostream *os)
{
    *os << v.name;
}

class PublishedVectors : public ::testing::TestWithParam<BlockVector>
{
};

// Known-answer vectors as published, in hexadecimal with the first byte the
// most significant of the left half.
TEST_P(PublishedVectors, EncryptAndDecryptOneBlock)
{
    const BlockVector &v = GetParam();
    const QByteArray key = QByteArray::fromHex(v.key);
    const QByteArray plain = QByteArray::fromHex(v.plain);
    const auto cipher = makeCipher(v.algorithm, key);

    quint8 out[8];
    cipher->encryptBlock(bytes(plain), out);
    // toHex() writes lower-case digits while the table has upper-case ones, hence toLower().
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), 8).toHex(), QByteArray(v.cipher).toLower());

    quint8 back[8];
    cipher->decryptBlock(out, back);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(back), 8), plain);
}

INSTANTIATE_TEST_SUITE_P(
    BlowFish, PublishedVectors,
    ::testing::Values(
        BlockVector{"zeroKeyZeroBlock", Algorithm::BlowFish, "0000000000000000", "0000000000000000",
                    "4EF997456198DD78"},
        BlockVector{"onesKeyOnesBlock", Algorithm::BlowFish, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF",
                    "51866FD5B85ECB8A"},
        BlockVector{"key30", Algorithm::BlowFish, "3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        BlockVector{"key11", Algorithm::BlowFish, "1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        BlockVector{"key01", Algorithm::BlowFish, "0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        BlockVector{"plain01", Algorithm::BlowFish, "1111111111111111", "0123456789ABCDEF",
                    "7D0CC630AFDA1EC7"},
        BlockVector{"keyFE", Algorithm::BlowFish, "FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        BlockVector{"key7C", Algorithm::BlowFish, "7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        BlockVector{"key0131", Algorithm::BlowFish, "0131D9619DC1376E", "5CD54CA83DEF57DA",
                    "B1B8CC0B250F09A0"}));

INSTANTIATE_TEST_SUITE_P(
    Des, PublishedVectors,
    ::testing::Values(
        BlockVector{"textbook", Algorithm::Des, "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        BlockVector{"toZero", Algorithm::Des, "0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        BlockVector{"nowIsT", Algorithm::Des, "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        BlockVector{"variablePlain", Algorithm::Des, "0101010101010101", "95F8A5E5DD31D900",
                    "8000000000000000"},
        BlockVector{"variableKey", Algorithm::Des, "8001010101010101", "0000000000000000",
                    "95A8D72813DAA94D"},
        BlockVector{"key7C", Algorithm::Des, "7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
        BlockVector{"zeroKey", Algorithm::Des, "0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"}));

TEST(Des, IgnoresTheParityBits)
{
    const QByteArray key = QByteArray::fromHex("133457799BBCDFF1");
    QByteArray flipped = key;
    // Flips the lowest bit of each key byte, so 0x13 becomes 0x12. DES keeps its parity there and
    // leaves those eight bits out of the key schedule, so both keys must give the same block.
    for (char &c : flipped)
        c ^= 1;
    const QByteArray plain = randomBytes(8);
    quint8 a[8];
    quint8 b[8];
    CDes(bytes(key)).encryptBlock(bytes(plain), a);
    CDes(bytes(flipped)).encryptBlock(bytes(plain), b);
    EXPECT_EQ(memcmp(a, b, 8), 0);
}

class CbcSegments : public ::testing::TestWithParam<Algorithm>
{
protected:
    // gtest builds a new fixture for each test, so each one gets its own cipher and key, shared by
    // all the segments within that test.
    std::unique_ptr<CBlockCipher> cipher = makeCipher(GetParam(), randomBytes(8));
};

// Segment decryption works on several blocks at once; it must agree with the
// CBC definition over single blocks for every block count and batch boundary.
TEST_P(CbcSegments, DecryptionMatchesBlockByBlockCbc)
{
    for (int blocks : {1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 67, 129, 8193}) {
        // The extra block in front is the vector, which is why the loop below starts at block 1.
        const QByteArray segment = randomBytes(8 * (blocks + 1));
        QByteArray expected;
        for (int i = 1; i <= blocks; ++i) {
            quint8 d[8];
            cipher->decryptBlock(bytes(segment) + 8 * i, d);
            // CBC adds the previous ciphertext block to the decrypted one; for i = 1 that is the
            // vector.
            for (int j = 0; j < 8; ++j)
                d[j] ^= quint8(segment[8 * (i - 1) + j]);
            expected.append(reinterpret_cast<const char *>(d), 8);
        }
        QByteArray work = segment;
        // The result is ignored because random data seldom ends in valid padding; the decrypted
        // blocks must be in the buffer even when the padding is refused. They start at offset 0,
        // over the vector, so the comparison takes the first 8 * blocks bytes.
        cipher->decryptCbc(reinterpret_cast<quint8 *>(work.data()), unsigned(work.size()));
        EXPECT_EQ(work.left(8 * blocks), expected) << blocks << " blocks";
    }
}

TEST_P(CbcSegments, EncryptThenDecryptWithPkcs5Padding)
{
    for (int len : {1, 7, 8, 9, 15, 16, 100, 65535, 65536}) {
        const QByteArray plain = randomBytes(len);
        QByteArray buffer = plain;
        const unsigned segment = cipher->encryptCbc(buffer, unsigned(len));
        // The padding is 1 to 8 bytes and is there even when the data fills its last block: len 7
        // gets 1 byte and a segment of 16, len 16 gets 8 bytes and a segment of 32.
        const int pad = 8 - len % 8;
        ASSERT_EQ(segment, unsigned(8 + len + pad)) << len;
        ASSERT_EQ(buffer.size(), int(segment));

        // The padding is visible after a plain CBC decryption of the blocks.
        QByteArray raw = buffer;
        // Block 0 is the vector and is left alone. The chaining bytes come from buffer, which
        // still holds the ciphertext, since raw is being overwritten with plaintext.
        for (int i = int(segment) / 8 - 1; i >= 1; --i) {
            quint8 d[8];
            cipher->decryptBlock(bytes(raw) + 8 * i, d);
            for (int j = 0; j < 8; ++j)
                raw[8 * i + j] = char(d[j] ^ quint8(buffer[8 * (i - 1) + j]));
        }
        EXPECT_EQ(raw.mid(8, len), plain);
        EXPECT_EQ(raw.mid(8 + len), QByteArray(pad, char(pad))) << len;

        // decryptCbc returns the data length without the padding but cannot shrink the array
        // behind the pointer, so only the first len bytes are compared.
        EXPECT_EQ(cipher->decryptCbc(reinterpret_cast<quint8 *>(buffer.data()), segment), unsigned(len));
        EXPECT_EQ(buffer.left(len), plain);
    }
}

// Key and plaintext are the same both times, so only the vector can make the segments differ. It
// is chained into the first block and from there into the later ones, so the ciphertext must
// differ too.
TEST_P(CbcSegments, EverySegmentGetsAFreshVector)
{
    const QByteArray plain = randomBytes(64);
    QByteArray a = plain;
    QByteArray b = plain;
    cipher->encryptCbc(a, 64);
    cipher->encryptCbc(b, 64);
    EXPECT_NE(a.left(8), b.left(8));
    EXPECT_NE(a.mid(8), b.mid(8));
}

TEST_P(CbcSegments, RefusesToMakeASegmentWithoutData)
{
    QByteArray buffer;
    // A return of 0 means that no segment was made.
    EXPECT_EQ(cipher->encryptCbc(buffer, 0), 0u);
}

// Bad segments: each row encrypts a prepared last block and expects a
// failure (0) from decryptCbc.
TEST_P(CbcSegments, RejectsBadLengthsAndPadding)
{
    // A valid length is a multiple of 8 and at least 16, the vector and one block; 8 is a vector
    // alone. The spare byte keeps the array from being empty when len is 0.
    for (unsigned len : {0u, 1u, 7u, 8u, 9u, 23u}) {
        QByteArray data = randomBytes(int(len) + 1);
        EXPECT_EQ(cipher->decryptCbc(reinterpret_cast<quint8 *>(data.data()), len), 0u) << len;
    }

    // Segments whose last decrypted block is exactly the given bytes.
    auto segmentEndingIn = [this](const QByteArray &lastPlainBlock) {
        QByteArray segment = randomBytes(16);
        QByteArray block = lastPlainBlock;
        // Adding the vector before encryption cancels the addition in decryptCbc, so the decrypted
        // block is exactly lastPlainBlock. The random second half of the segment is only room for
        // the ciphertext.
        for (int j = 0; j < 8; ++j)
            block[j] = char(block[j] ^ segment[j]);
        cipher->encryptBlock(bytes(block), reinterpret_cast<quint8 *>(segment.data()) + 8);
        return segment;
    };
    struct PaddingCase
    {
        QByteArray block;
        // The data length decryptCbc should return, 8 minus the padding: a last byte of 01 leaves
        // 7, three bytes of 03 leave 5. In the last row the final 03 asks for three such bytes but
        // finds an 02, so the result is 0.
        unsigned expected;
    };
    const PaddingCase cases[] = {
        {QByteArray::fromHex("4142434445464701"), 7},
        {QByteArray::fromHex("4142434445030303"), 5},
        {QByteArray::fromHex("4108080808080808"), 0}, // a pad value of 8 needs 8 bytes of it
        {QByteArray::fromHex("0808080808080808"), 0}, // a segment without data
        {QByteArray::fromHex("4142434445464700"), 0},
        {QByteArray::fromHex("4142434445464709"), 0},
        {QByteArray::fromHex("41424344454647ff"), 0},
        {QByteArray::fromHex("4142434445020303"), 0},
    };
    for (const PaddingCase &c : cases) {
        QByteArray segment = segmentEndingIn(c.block);
        EXPECT_EQ(cipher->decryptCbc(reinterpret_cast<quint8 *>(segment.data()), 16), c.expected)
            << c.block.toHex().constData();
    }
}

TEST_P(CbcSegments, AnotherKeyFailsOnThePadding)
{
    const auto other = makeCipher(GetParam(), randomBytes(8));
    // With 50 tries at about 1 in 256, some 0.2 acceptances are expected, so the limit of 4 leaves
    // wide room for chance.
    int accepted = 0;
    for (int i = 0; i < 50; ++i) {
        QByteArray buffer = randomBytes(1000);
        const unsigned segment = cipher->encryptCbc(buffer, 1000);
        if (other->decryptCbc(reinterpret_cast<quint8 *>(buffer.data()), segment) != 0)
            ++accepted;
    }
    // A wrong key passes the check only if the last byte happens to decrypt
    // to a valid padding: about 1 time in 256.
    EXPECT_LE(accepted, 4);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CbcSegments, ::testing::Values(Algorithm::BlowFish, Algorithm::Des),
                         [](const auto &row) {
                             // The names replace the row index in the test's full name, so a
                             // filter can select one cipher by ending in /Des.
                             return row.param == Algorithm::BlowFish ? "BlowFish" : "Des";
                         });

} // namespace
