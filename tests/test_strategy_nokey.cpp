/*
 * Checks which key files give a cipher key and how the strategies behave without one. Key files
 * are tested through providers built on a path of their own, while the strategies use the provider
 * shared by the process. That one must have no key here, so these tests need a process of their
 * own.
 */
#include "tests/support/CipherSupport.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/BlowFish.h"
#include "pkg/KeyProvider.h"

#include <gtest/gtest.h>

using namespace testcipher;

namespace {

// This process's device has no cipher key file.
auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new CipherKeyEnvironment(false));

struct KeyFileCase
{
    const char *name;
    const char *content; // null: no file
    const char *key;     // expected key in hex, null: no key
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const KeyFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyFile : public ::testing::TestWithParam<KeyFileCase>
{
};

TEST_P(KeyFile, SixteenHexDigitsOrNoKey)
{
    const KeyFileCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cipher.key"));
    if (c.content) {
        // The file object dies with this block, which flushes the text before the provider reads
        // it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
    }
    const KeyProviderDefault provider(path);
    // The length is 8 even without a key, so it cannot tell whether there is one; a null key()
    // does.
    EXPECT_EQ(provider.keyLength(), 8u);
    if (!c.key) {
        EXPECT_EQ(provider.key(), nullptr);
        return;
    }
    ASSERT_NE(provider.key(), nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(provider.key()), 8).toHex(), QByteArray(c.key));
}

// White space is dropped at the ends only, and exactly 16 hex digits must be left.
// QByteArray::fromHex alone would be too lenient: it skips other characters, so "01234567
// 89abcdef" would still give 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFile,
    ::testing::Values(KeyFileCase{"plain", "0123456789abcdef", "0123456789abcdef"},
                      KeyFileCase{"upperCase", "0123456789ABCDEF", "0123456789abcdef"},
                      KeyFileCase{"surroundingWhiteSpace", " \t0011223344556677\r\n\n", "0011223344556677"},
                      KeyFileCase{"missing", nullptr, nullptr},
                      KeyFileCase{"empty", "", nullptr},
                      KeyFileCase{"fifteenDigits", "0123456789abcde\n", nullptr},
                      KeyFileCase{"seventeenDigits", "0123456789abcdef0\n", nullptr},
                      KeyFileCase{"notHex", "0123456789abcdeg\n", nullptr},
                      KeyFileCase{"spaceInside", "01234567 89abcdef\n", nullptr},
                      KeyFileCase{"hexPrefix", "0x0123456789abcdef\n", nullptr},
                      KeyFileCase{"twoKeys", "0123456789abcdef\n0123456789abcdef\n", nullptr}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(KeyFile, ADirectoryInsteadOfAFileIsNoKey)
{
    QTemporaryDir dir;
    EXPECT_EQ(KeyProviderDefault(dir.path()).key(), nullptr);
}

// Without a key file no strategy has a cipher: encrypted entries with data
// fail, empty ones still extract.
TEST(MissingKeyFile, EncryptedEntriesFailAndEmptyOnesExtract)
{
    EXPECT_EQ(KeyProvider::instance()->key(), nullptr);

    // A valid segment, made with some key outside the strategies.
    QByteArray segment = randomBytes(100);
    // The 100 bytes become 8 + 104 = 112 in place, a well-formed size, so the failures below come
    // from the missing cipher.
    CBlowFish(bytes(randomBytes(8))).encryptCbc(segment, 100);

    for (int code : {int(EncryptionBlowFish), int(EncryptionDes)}) {
        DecryptionStrategy strategy(code);
        EXPECT_FALSE(strategy.hasCipher());
        EXPECT_FALSE(drain(strategy, segment)) << code;
        EXPECT_EQ(drain(strategy, QByteArray()), QByteArray()) << code;

        EncryptionStrategy encryption(code);
        EXPECT_FALSE(drain(encryption, randomBytes(10))) << code;
    }
}

} // namespace
