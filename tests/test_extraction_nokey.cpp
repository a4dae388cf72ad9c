// ctest-labels: threads
#include "tests/support/CipherSupport.h"
#include "tests/support/ExtractionSupport.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/KeyProvider.h"

using namespace testextract;

namespace {

// The device's key file holds no valid key: fifteen digits. Written before
// the key provider is first asked.
class BadKeyFileEnvironment : public ::testing::Environment
{
public:
    static constexpr const char *keyText = "0123456789abcde";

    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        Paths::initForSysroot(root.path());
        const QString keyFile = Paths::get().cipherKeyFile;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(keyFile).path()));
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(keyText);
    }

    QTemporaryDir root;
};

auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new BadKeyFileEnvironment);

// An encrypted entry cannot be extracted without the key: one log line names
// the entry and the key file, nothing is read, no file is made.
TEST_F(ExtractionTest, EncryptedEntryWithoutKeyFailsWithOneLineNamingEntryAndKeyFile)
{
    ASSERT_EQ(KeyProvider::instance()->key(), nullptr);
    openStored(testcipher::randomBytes(1000));
    ExtractionServices chunk;
    QStringList expected;
    for (quint8 compression : {CompressionNone, CompressionFlac}) {
        for (quint8 encryption : {EncryptionBlowFish, EncryptionDes}) {
            const QString out = path(QStringLiteral("out-%1-%2").arg(compression).arg(encryption));
            EXPECT_FALSE(chunk.extractData(*pkg, 1000, out, compression, encryption));
            EXPECT_EQ(pkg->pos(), payloadStart);
            EXPECT_FALSE(QFile::exists(out));
            expected << QStringLiteral("    No cipher key for encrypted file: '%1' (key file '%2' missing or invalid)")
                            .arg(out, Paths::get().cipherKeyFile);
        }
    }
    const QStringList lines = logMessages();
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QLatin1String(BadKeyFileEnvironment::keyText)));
}

// Entries with nothing to decrypt, and "qt" entries (never encrypted), do
// not need the key.
TEST_F(ExtractionTest, EntriesWithoutEncryptedDataNeedNoKey)
{
    openStored(QByteArray());
    ExtractionServices chunk;
    EXPECT_TRUE(chunk.extractData(*pkg, 0, path(QStringLiteral("empty")), CompressionNone, EncryptionBlowFish));
    EXPECT_EQ(readFile(path(QStringLiteral("empty"))), QByteArray());

    QByteArray stored(8, '\0');
    stored[0] = 1; // the end record: tag 257, length 0
    stored[1] = 1;
    openStored(stored);
    EXPECT_TRUE(chunk.extractData(*pkg, 8, path(QStringLiteral("qt")), CompressionQt, EncryptionDes));
    EXPECT_TRUE(logMessages().isEmpty());
}

} // namespace
