/*
 * Checks that data encrypted by the package writer comes back unchanged through
 * DecryptionStrategy. The encrypted bytes go either into a chunk of a package split into volumes
 * or straight into a file, and a ReaderAdapter then feeds them to the strategy. Both sides have to
 * use the same key, so the key environment must be in place before the tests run.
 */
#include "tests/support/CipherSupport.h"

#include "tools/pkgwriter/EncryptedData.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "pkg/BlockCipherStrategy.h"
#include "pkg/CompositeFile.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace testcipher;

namespace {

auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new CipherKeyEnvironment(true));

class WriterEncryption : public ::testing::TestWithParam<int>
{
protected:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

// An encrypted run made by the writer, stored in a chunk of a package split
// into volumes that cut through the segments, decrypts when read back
// through the composite file.
TEST_P(WriterEncryption, RunInASplitPackageDecryptsThroughTheCompositeFile)
{
    const int code = GetParam();
    const QByteArray plain = randomBytes(3 * 65536 + 4321);
    QByteArray stored;
    QString error;
    ASSERT_TRUE(EncryptedData::encrypt(plain, code, stored, &error)) << error.toStdString();
    // The last 4321 bytes are padded to 4328 and get an 8-byte vector, 4336 in all.
    ASSERT_EQ(stored.size(), 3 * 65552 + 4336);

    PackageWriter writer;
    writer.addHeader();
    writer.addChunk(17, ChunkPayload(stored));
    // A volume is shorter than a full segment of 65552 bytes, so each full segment has to be read
    // across at least one volume border.
    writer.setVolumeSize(50000);
    ASSERT_TRUE(writer.write(path(QStringLiteral("update.pkg")), &error)) << error.toStdString();

    CompositeFile package;
    package.setFileName(path(QStringLiteral("update.pkg")));
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    ASSERT_GT(package.volumeCount(), 4);
    // The chunk of type 17 follows the header chunk.
    ASSERT_TRUE(package.seek(package.size() - 8 - stored.size()));
    char header[8];
    ASSERT_EQ(package.read(header, 8), 8);
    EXPECT_EQ(qFromLittleEndian<quint32>(header), 17u);
    EXPECT_EQ(qFromLittleEndian<quint32>(header + 4), quint32(stored.size()));

    // Reading the header has moved the package to the first payload byte, where the strategy
    // expects the first vector.
    ReaderAdapter<CompositeFile> reader(package);
    DecryptionStrategy strategy(code);
    QList<qint64> pieces;
    EXPECT_EQ(drain(strategy, reader, stored.size(), &pieces), plain);
    EXPECT_EQ(pieces, (QList<qint64>{65536, 65536, 65536, 4321}));
}

TEST_P(WriterEncryption, FilesAreEncryptedIntoAStoredFile)
{
    const int code = GetParam();
    const QByteArray plain = randomBytes(65536);
    QFile source(path(QStringLiteral("source")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(plain);
    source.close();

    QString error;
    ASSERT_TRUE(EncryptedData::encryptFile(source.fileName(), path(QStringLiteral("stored")), code, &error))
        << error.toStdString();
    QFile stored(path(QStringLiteral("stored")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.size(), 65552);
    ReaderAdapter<QFile> reader(stored);
    DecryptionStrategy strategy(code);
    EXPECT_EQ(drain(strategy, reader, stored.size()), plain);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, WriterEncryption,
                         ::testing::Values(int(EncryptionBlowFish), int(EncryptionDes)),
                         [](const auto &row) {
                             return row.param == EncryptionBlowFish ? "BlowFish" : "Des";
                         });

// A plain TEST may share the fixture's name, as the parametrised suite is registered as
// Ciphers/WriterEncryption.
TEST(WriterEncryption, UnknownCodeOrMissingSourceIsAnError)
{
    QByteArray stored;
    QString error;
    EXPECT_FALSE(EncryptedData::encrypt("data", 3, stored, &error));
    EXPECT_FALSE(error.isEmpty());

    QTemporaryDir dir;
    // Cleared so that the message of the first failure cannot satisfy the second check.
    error.clear();
    EXPECT_FALSE(EncryptedData::encryptFile(dir.filePath(QStringLiteral("missing")),
                                            dir.filePath(QStringLiteral("stored")), EncryptionDes, &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
