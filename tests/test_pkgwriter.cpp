/*
 * Checks the package writer from its smallest part up: the byte order of payload fields, the
 * running MD5, then whole packages written into a temporary directory and read back. The package
 * tests put chunks into a PackageWriter, call write() and compare the bytes on disk with
 * toByteArray() or with offsets worked out by hand. Those offsets rest on one layout: a 16-byte
 * digest, then chunks of an 8-byte frame, payload and padding. Payloads can name files on disk
 * that are read only during write(), so the later tests look at size limits, at sources that
 * change and at what is left on disk after a refusal.
 */
#include "tests/support/FileBytes.h"

#include "app/Log.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/Md5.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/SysFilePayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

// Joins the volumes in list order, so the result equals the unsplit package only if
// writtenVolumes() lists them in the order of their content.
QByteArray concatenation(const QStringList &names)
{
    QByteArray all;
    for (const QString &name : names)
        all += readAll(name);
    return all;
}

class PackageWriterTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unusable
    // directory.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    QTemporaryDir dir;
};

TEST(ChunkPayloadBuilder, FieldsInPackageByteOrder)
{
    ChunkPayload p;
    // Plain integers go out with the low byte first, so 0x0302 becomes 02 03; u32be keeps the high
    // byte first, so 0x08090a0b stays 08 09 0a 0b.
    p.u8(0x01).u16(0x0302).u32(0x07060504).u32be(0x08090a0b).u64(0x1011121314151617ULL);
    EXPECT_EQ(p.toByteArray(), QByteArray::fromHex("0102030405060708090a0b1716151413121110"));
}

TEST(ChunkPayloadBuilder, StringsAreLatin1WithATerminator)
{
    ChunkPayload p;
    // The bytes add up to 8: "ab" with its terminator 3, the empty string 1, two characters with a
    // terminator 3, and 1 for chars(), which adds no terminator.
    p.string(QStringLiteral("ab")).string(QString()).string(QStringLiteral("\u00e9\u20ac")).chars(QStringLiteral("z"));
    // A character beyond Latin-1 becomes a 0 byte.
    EXPECT_EQ(p.toByteArray(), QByteArray("ab\0\0\xe9\0\0z", 8));
    EXPECT_EQ(p.size(), 8);
}

// The writer asks for a digest midway (a source's so far) and goes on
// adding: a result must not end the running digest.
TEST(Md5Digest, ResultMidwayLeavesTheRunningDigestGoing)
{
    const QByteArray first = QByteArray(1000, 'a');
    const QByteArray second = QByteArray("tail of the data");
    Md5 md5;
    // A digest asked for before any data must be the MD5 of empty input, and asking must not
    // disturb what is added next.
    EXPECT_EQ(md5.result(), QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5));
    md5.addData(first.constData(), first.size());
    EXPECT_EQ(md5.result(), QCryptographicHash::hash(first, QCryptographicHash::Md5));
    md5.addData(second.constData(), second.size());
    EXPECT_EQ(md5.result(), QCryptographicHash::hash(first + second, QCryptographicHash::Md5));
}

TEST_F(PackageWriterTest, DigestCoversEverythingAfterTheFirstSixteenBytes)
{
    PackageWriter writer;
    writer.addHeader();
    writer.addXml("<OZM_PKG/>");
    writer.addChunk(17, ChunkPayload().u32(5).string(QStringLiteral("f")));
    ASSERT_TRUE(writer.write(path(QStringLiteral("a.pkg"))));
    const QByteArray bytes = readAll(path(QStringLiteral("a.pkg")));
    EXPECT_EQ(bytes.size(), writer.packageSize());
    EXPECT_EQ(bytes, writer.toByteArray());
    // The digest cannot cover itself: it fills bytes 0 to 15 and is computed over byte 16 to the
    // end.
    EXPECT_EQ(bytes.left(16), QCryptographicHash::hash(bytes.mid(16), QCryptographicHash::Md5));

    // Framing: the header chunk first, then the XML chunk after its padding.
    EXPECT_EQ(bytes.mid(16, 4), QByteArray::fromHex("01000000"));
    const int headerSize = int(HeaderFields().payload().size());
    // 24 is the 16-byte digest plus the header chunk's 8-byte frame; the header payload and its
    // padding come before the next frame.
    const int xmlAt = 24 + headerSize + int(PackageWriter::padding(headerSize).size());
    // The frame holds type 0 and length 10, both 32-bit with the low byte first. The length counts
    // the 10 characters of the XML and leaves out the two padding bytes checked below.
    EXPECT_EQ(bytes.mid(xmlAt, 8), QByteArray::fromHex("000000000a000000"));
    EXPECT_EQ(bytes.mid(xmlAt + 8, 12), QByteArray("<OZM_PKG/>\0\0", 12));
}

TEST_F(PackageWriterTest, VolumesSplitThePackageAtTheGivenSize)
{
    PackageWriter writer;
    writer.addHeader();
    // With the digest and the frames the package exceeds 200 bytes, so volumes of 100 bytes give
    // at least three, and names[1] below exists.
    writer.addChunk(19, QByteArray(200, 't'));
    const QByteArray whole = writer.toByteArray();
    writer.setVolumeSize(100);

    // A plain first name and a numbered one give the same numbering after
    // the first volume.
    for (const QString &first : {QStringLiteral("p.pkg"), QStringLiteral("n.pkg.001")}) {
        ASSERT_TRUE(writer.write(path(first)));
        const QStringList names = writer.writtenVolumes();
        // Drops the four characters of ".001", so "n.pkg.001" continues as "n.pkg.002" and not as
        // "n.pkg.001.002".
        const QString base = first.endsWith(QLatin1String(".001")) ? first.left(first.size() - 4) : first;
        // Division rounded up: a package of 232 bytes, for example, gives (232 + 99) / 100 = 3
        // volumes.
        ASSERT_EQ(names.size(), int((whole.size() + 99) / 100));
        EXPECT_EQ(names[0], path(first));
        EXPECT_EQ(names[1], path(base + QStringLiteral(".002")));
        // The last volume is left out because it holds the remainder and may be shorter.
        for (int i = 0; i + 1 < names.size(); ++i)
            EXPECT_EQ(readAll(names[i]).size(), 100);
        EXPECT_EQ(concatenation(names), whole);
    }
}

TEST_F(PackageWriterTest, TinyVolumesStillCarryTheDigest)
{
    PackageWriter writer;
    writer.addHeader();
    const QByteArray whole = writer.toByteArray();
    // Five bytes are fewer than the 16-byte digest, which therefore spreads over four volumes (5 +
    // 5 + 5 + 1). The digest depends on everything after it, so it has to reach several files
    // correctly.
    writer.setVolumeSize(5);
    ASSERT_TRUE(writer.write(path(QStringLiteral("t.pkg"))));
    EXPECT_EQ(concatenation(writer.writtenVolumes()), whole);
}

TEST_F(PackageWriterTest, StaleVolumesOfAnEarlierWriteAreRemoved)
{
    PackageWriter writer;
    // The package has 16 + 8 + 300 = 324 bytes: three full volumes and one of 24 bytes, the last
    // named s.pkg.004.
    writer.addChunk(19, QByteArray(300, 't'));
    writer.setVolumeSize(100);
    ASSERT_TRUE(writer.write(path(QStringLiteral("s.pkg"))));
    ASSERT_TRUE(QFile::exists(path(QStringLiteral("s.pkg.004"))));
    // A volume size of 0 means no splitting, so the second write produces s.pkg alone and the
    // numbered files would otherwise stay behind as leftovers.
    writer.setVolumeSize(0);
    ASSERT_TRUE(writer.write(path(QStringLiteral("s.pkg"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("s.pkg.002"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("s.pkg.004"))));
}

TEST_F(PackageWriterTest, FileContentIsStreamedIntoThePayload)
{
    // Several megabytes plus an odd 3 bytes, so that the copy neither fits a small buffer nor ends
    // on a round block size.
    QByteArray content(3 * 1024 * 1024 + 3, '\0');
    // The period 253 shares no factor with a power of two, so a block of such a size that is
    // repeated or swapped shows up as a difference.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 253);
    QFile f(path(QStringLiteral("data")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    PackageWriter writer;
    writer.addChunk(17, ChunkPayload().u32(7).file(path(QStringLiteral("data"))).u8(9));
    ASSERT_TRUE(writer.write(path(QStringLiteral("f.pkg"))));
    const QByteArray bytes = readAll(path(QStringLiteral("f.pkg")));
    // Digest, frame, the u32, the content and the u8. The payload of 3145736 bytes is a multiple
    // of four, hence the 0 for padding.
    ASSERT_EQ(bytes.size(), 16 + 8 + 4 + content.size() + 1 + 0);
    EXPECT_EQ(bytes.mid(28, content.size()), content);
    EXPECT_EQ(bytes.at(28 + content.size()), char(9));
}

// A payload of 4 GiB cannot be framed; the writer refuses before it writes
// anything. The source is a sparse file, so nothing of that size is stored.
TEST_F(PackageWriterTest, PayloadOfFourGibibytesIsRefused)
{
    QFile sparse(path(QStringLiteral("huge")));
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    // 2^32 is one more than the largest value the frame's 32-bit length can hold.
    ASSERT_TRUE(sparse.resize(qint64(1) << 32));
    sparse.close();
    PackageWriter writer;
    writer.addChunk(2, ChunkPayload().file(path(QStringLiteral("huge"))));
    QString error;
    // Discards error text collected earlier, so that the exact comparison below sees this write's
    // message only.
    TakeErrorText();
    EXPECT_FALSE(writer.write(path(QStringLiteral("big.pkg")), &error));
    EXPECT_EQ(error, QStringLiteral("chunk data too big."));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [306]: chunk data too big.\n"));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("big.pkg"))));
}

// The digest of a stored file is taken before its bytes are copied into the
// package: a source changed in between (same size, other bytes) must not go
// out under the digest of what it was. Writing refuses it, for every kind
// that stores a file as it is.
TEST_F(PackageWriterTest, ASourceChangedAfterItsDigestIsRefused)
{
    const QString source = path(QStringLiteral("source"));
    // The QFile closes when the lambda returns, so the new bytes are on disk before the next
    // payload() or write() reads them.
    const auto writeSource = [&](const QByteArray &bytes) {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const struct
    {
        const char *kind;
        quint32 type;
        // Fills the payload from the source as it is at that moment; the bytes themselves are read
        // again by write().
        std::function<bool(ChunkPayload &, QString *)> payload;
    } kinds[] = {
        {"FILE", 17, [&](ChunkPayload &out, QString *error) {
             FilePayloadFields fields;
             fields.source = source;
             return fields.payload(out, error);
         }},
        {"system file", 6, [&](ChunkPayload &out, QString *error) {
             SysFilePayloadFields fields;
             fields.sourceFile = source;
             return fields.payload(out, error);
         }},
        {"SCRIPT", 15, [&](ChunkPayload &out, QString *error) {
             ScriptPayloadFields fields;
             fields.name = QStringLiteral("pre.sh");
             fields.sourceFile = source;
             return fields.payload(out, error);
         }},
        {"TAR", 19, [&](ChunkPayload &out, QString *error) {
             TarPayloadFields fields;
             fields.archiveFile = source;
             return fields.payload(out, error);
         }},
    };
    for (const auto &kind : kinds) {
        // This text and the later one are both 27 bytes long, so a check of the file size alone
        // could not tell them apart.
        writeSource("content as it was digested\n");
        ChunkPayload payload;
        QString error;
        ASSERT_TRUE(kind.payload(payload, &error)) << kind.kind << ": " << error.toStdString();
        PackageWriter writer;
        writer.addChunk(kind.type, payload);
        // The same writer must succeed while the source is unchanged; this ties the refusal below
        // to the change and not to the payload.
        ASSERT_TRUE(writer.write(path(QStringLiteral("same.pkg")), &error)) << kind.kind << ": " << error.toStdString();

        writeSource("content changed meanwhile!\n");
        TakeErrorText();
        EXPECT_FALSE(writer.write(path(QStringLiteral("changed.pkg")), &error)) << kind.kind;
        EXPECT_EQ(error, source + QStringLiteral(" changed while the package was written")) << kind.kind;
        // The change can only be noticed while the source is being copied, so a partly written
        // package must not remain.
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("changed.pkg")))) << kind.kind;
        TakeErrorText();
    }
}

} // namespace
