/*
 * Checks how a package is cut into chunks: 16 leading bytes, then for each chunk an eight-byte
 * header (type, size), the payload and padding up to a multiple of four. Tests write a package or
 * raw bytes to a temporary directory, open it as a CompositeFile, and either call the static Chunk
 * functions on it or let walk() hand the matching chunks to a RecordingChunk. The read position of
 * that file is shared by all these calls, so each one depends on where the previous one stopped.
 * Further tests cover PayloadReader, the MD5 check of files, and the condition table and byte
 * counter that belong to the process, not to an object.
 */
#include "install/InstallProgressNotifier.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"
#include "pkg/Pkg.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Records what it is handed: the payload of every chunk, in order.
class RecordingChunk : public Chunk
{
public:
    explicit RecordingChunk(quint32 type, InstallProgressNotifier *notifier = nullptr)
        : Chunk(type, notifier)
    {
    }

    // Entered with the file just behind the chunk header and ctx.size set by walk(). It must leave
    // the file at the next header, because the search goes on from there.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override
    {
        const quint32 size = quint32(ctx.size);
        QByteArray payload(int(size), '\0');
        // A short read fails the extraction, and walk() then stops with false.
        if (pkg.read(payload.data(), size) != size)
            return false;
        // The argument is the payload size, not the number of bytes to skip: after a payload of 10
        // bytes this moves on by 2.
        skipPadding(pkg, size);
        payloads << payload;
        // Reports the payload alone, without header or padding.
        notifyProgress(size);
        return true;
    }

    // One entry per chunk; an empty payload adds an empty entry, so the size counts the chunks
    // seen.
    QList<QByteArray> payloads;
};

// GoogleTest builds a new fixture for each test, so the directory, the counter and the open
// package are not carried from one test to the next.
class ChunkTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Writes the package and opens it, positioned at the first chunk.
    void open(const PackageWriter &writer, qint64 volumeSize = 0)
    {
        // The copy takes the volume size, so a test can open the same writer again with another
        // split.
        PackageWriter w = writer;
        w.setVolumeSize(volumeSize);
        // A new name for each call keeps the volumes of an earlier package in the same test from
        // mixing with this one.
        const QString name = dir.path() + QStringLiteral("/p%1.pkg").arg(++count);
        QString error;
        // A failed ASSERT returns from this helper only; the calling test carries on after it.
        ASSERT_TRUE(w.write(name, &error)) << error.toStdString();
        pkg = std::make_unique<CompositeFile>();
        pkg->setFileName(name);
        ASSERT_TRUE(pkg->open(QIODevice::ReadOnly));
        ASSERT_TRUE(pkg->seek(Chunk::firstChunkOffset));
    }

    // Unlike open(), this leaves the file at position 0 and adds no leading bytes; tests that need
    // chunks supply 16 bytes and seek themselves.
    void openBytes(const QByteArray &bytes)
    {
        const QString name = dir.path() + QStringLiteral("/raw%1.pkg").arg(++count);
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closing flushes the buffered bytes to disk before the package is opened for reading.
        f.close();
        pkg = std::make_unique<CompositeFile>();
        pkg->setFileName(name);
        ASSERT_TRUE(pkg->open(QIODevice::ReadOnly));
    }

    // Hands every chunk of `type` to `chunk`, as the installation steps do.
    bool walk(quint32 type, Chunk &chunk)
    {
        // Starting over each time lets a test walk the same package twice.
        pkg->seek(Chunk::firstChunkOffset);
        ExtractContext ctx;
        quint32 size;
        // Chunks of other types are passed over inside the search. Its false ends the loop whether
        // the package is complete or cut short, so walk() returns false only when extract() does.
        while (Chunk::findNextChunk(*pkg, type, size)) {
            ctx.size = size;
            if (!chunk.extract(*pkg, ctx))
                return false;
        }
        return true;
    }

    // Declared before pkg and so destroyed after it: the open package is gone before the directory
    // is deleted.
    QTemporaryDir dir;
    int count = 0;
    std::unique_ptr<CompositeFile> pkg;
};

TEST(ChunkFormat, PaddingRoundsPayloadsUpToFourBytes)
{
    // The index is the payload size: 5 bytes need 3 more to reach 8.
    const qint64 expected[] = {0, 3, 2, 1, 0, 3};
    for (qint64 size = 0; size < 6; ++size)
        EXPECT_EQ(Chunk::paddingOf(size), expected[size]) << size;
    // The padded size is 4294967296, one more than 32 bits can hold, so this also covers the top
    // of the size range.
    EXPECT_EQ(Chunk::paddingOf(0xFFFFFFFFLL), 1);
}

TEST(ChunkFormat, TypeNames)
{
    EXPECT_EQ(Chunk::typeName(Chunk::XML), QStringLiteral("XML"));
    EXPECT_EQ(Chunk::typeName(Chunk::USER_KERNEL), QStringLiteral("USER_KERNEL"));
    EXPECT_EQ(Chunk::typeName(Chunk::TAR), QStringLiteral("TAR"));
    EXPECT_EQ(Chunk::typeName(20), QStringLiteral("UNKNOWN"));
}

// For payloads of 0 to 4 bytes the next chunk starts after the padding, and
// the writer pads with zeros.
TEST_F(ChunkTest, NextChunkFollowsThePadding)
{
    // Sizes 0 to 4 give the paddings 0, 3, 2, 1 and 0.
    for (int size = 0; size <= 4; ++size) {
        PackageWriter writer;
        writer.addChunk(Chunk::DIR, QByteArray(size, 'x'));
        writer.addChunk(Chunk::FILE, QByteArray("next"));
        const QByteArray bytes = writer.toByteArray();
        const qint64 pad = Chunk::paddingOf(size);
        // Payload bytes start at 24, after the 16 leading bytes and the 8-byte header. With size
        // 1, bytes 25 to 27 are zero and the next header is at 28.
        EXPECT_EQ(bytes.mid(24 + size, int(pad)), QByteArray(int(pad), '\0'));
        open(writer);
        quint32 type, length;
        ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, length));
        EXPECT_EQ(type, quint32(Chunk::DIR));
        EXPECT_EQ(length, quint32(size));
        // Takes the payload length and skips the padding as well, so the next header can be read
        // straight away.
        ASSERT_TRUE(Chunk::skipChunk(*pkg, length));
        EXPECT_EQ(pkg->pos(), 24 + size + pad) << size;
        ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, length));
        EXPECT_EQ(type, quint32(Chunk::FILE));
        EXPECT_EQ(length, 4u);
    }
}

TEST_F(ChunkTest, ChunkHeaderWordsAreLittleEndian)
{
    // The header is at 16, and the last seven bytes, from 24 on, are one short of a second header.
    openBytes(QByteArray(16, '\0') + QByteArray::fromHex("1100000001020304") + QByteArray::fromHex("01020304050607"));
    ASSERT_TRUE(pkg->seek(16));
    quint32 type, size;
    ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
    EXPECT_EQ(type, 0x11u);
    EXPECT_EQ(size, 0x04030201u);
    // Seven bytes are not a chunk header.
    ASSERT_TRUE(pkg->seek(24));
    EXPECT_FALSE(Chunk::readChunkHeader(*pkg, type, size));
}

TEST_F(ChunkTest, SkipPaddingReadsOnlyThePadding)
{
    openBytes(QByteArray("abcdefgh"));
    for (int size = 0; size <= 4; ++size) {
        ASSERT_TRUE(pkg->seek(0));
        // The payload size only determines the padding; the payload itself must already have been
        // read. Here size 1 moves the position from 0 to 3.
        Chunk::skipPadding(*pkg, quint32(size));
        EXPECT_EQ(pkg->pos(), Chunk::paddingOf(size));
    }
}

TEST_F(ChunkTest, UnknownTypeCodesAreSkippedAndLaterChunksFound)
{
    PackageWriter writer;
    writer.addChunk(Chunk::FILE, QByteArray("one"));
    writer.addChunk(20, QByteArray("unknown kind"));
    // A one-byte payload needs three bytes of padding, so skipping an unknown type without its
    // padding would lose the later "two".
    writer.addChunk(0xFFFFFFFFu, QByteArray("x"));
    writer.addChunk(Chunk::LINK, QByteArray("link"));
    writer.addChunk(25, QByteArray());
    writer.addChunk(Chunk::FILE, QByteArray("two"));
    open(writer);
    RecordingChunk files(Chunk::FILE);
    ASSERT_TRUE(walk(Chunk::FILE, files));
    EXPECT_EQ(files.payloads, (QList<QByteArray>{"one", "two"}));
}

// Several chunks of one type go to the same chunk object in file order, also
// when the package is split into volumes that cut through headers and
// payloads.
TEST_F(ChunkTest, ChunksOfOneTypeReachOneObjectInFileOrderAcrossVolumes)
{
    PackageWriter writer;
    writer.addHeader();
    // The FILE payloads are 1, 4, 7, 10 and 13 bytes long and the DIR payloads 0 to 4, so the walk
    // meets every padding length.
    for (int i = 0; i < 5; ++i) {
        writer.addChunk(Chunk::DIR, QByteArray(i, 'd'));
        writer.addChunk(Chunk::FILE, QByteArray(i * 3 + 1, char('a' + i)));
    }
    // An 8-byte header cannot fit in a 7-byte volume, so that split cuts every header; 13 moves
    // the cuts to other places.
    for (qint64 volumeSize : {qint64(0), qint64(7), qint64(13)}) {
        open(writer, volumeSize);
        RecordingChunk files(Chunk::FILE);
        ASSERT_TRUE(walk(Chunk::FILE, files));
        ASSERT_EQ(files.payloads.size(), 5) << volumeSize;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(files.payloads[i], QByteArray(i * 3 + 1, char('a' + i)));
    }
}

TEST_F(ChunkTest, SixteenBytePackageHasNoChunks)
{
    PackageWriter writer;
    // Without chunks the writer still produces the 16 leading bytes, so the first chunk offset is
    // the end of the package.
    ASSERT_EQ(writer.toByteArray().size(), 16);
    open(writer);
    quint32 type, size;
    EXPECT_FALSE(Chunk::readChunkHeader(*pkg, type, size));
    pkg->seek(16);
    EXPECT_FALSE(Chunk::findNextChunk(*pkg, Chunk::HEADER, size));
}

TEST_F(ChunkTest, OneToSevenTrailingBytesEndTheWalk)
{
    // A header takes eight bytes, so these leftovers can never form one. They count as the normal
    // end of the walk, not as an error.
    for (int extra = 1; extra <= 7; ++extra) {
        PackageWriter writer;
        writer.addChunk(Chunk::FILE, QByteArray("abc"));
        writer.addRawBytes(QByteArray(extra, char(0x11)));
        open(writer);
        RecordingChunk files(Chunk::FILE);
        EXPECT_TRUE(walk(Chunk::FILE, files)) << extra;
        EXPECT_EQ(files.payloads.size(), 1) << extra;
    }
}

// A payload that runs past the end of the package ends the walk: the bytes
// after its header are not read as further chunk headers.
TEST_F(ChunkTest, PayloadCutByTheEndOfThePackageEndsTheWalk)
{
    const QByteArray lookalike = PackageWriter::frameHeader(Chunk::FILE, 0);
    // The DIR chunk declares 100 bytes but only 16 follow, and these look like two empty FILE
    // chunks. Resuming right after the DIR header would record both.
    openBytes(QByteArray(16, '\0') + PackageWriter::frameHeader(Chunk::DIR, 100) + lookalike + lookalike);
    RecordingChunk files(Chunk::FILE);
    EXPECT_TRUE(walk(Chunk::FILE, files));
    EXPECT_TRUE(files.payloads.isEmpty());

    pkg->seek(16);
    quint32 type, size;
    // The header itself is complete and reads well; only skipping its payload fails.
    ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
    EXPECT_FALSE(Chunk::skipChunk(*pkg, size));
}

TEST_F(ChunkTest, HugeDeclaredSizeIsOneFailedSeek)
{
    openBytes(QByteArray(16, '\0') + PackageWriter::frameHeader(Chunk::TAR, 0xFFFFFFFFu));
    pkg->seek(16);
    quint32 size;
    // Searching for another type forces a skip over the TAR chunk, whose declared payload is
    // entirely absent.
    EXPECT_FALSE(Chunk::findNextChunk(*pkg, Chunk::HEADER, size));
}

// The payload reader's strings end at their terminator; one that the
// payload (or the package) ends first fails, and nothing past the payload
// is read.
TEST_F(ChunkTest, PayloadStringsEndAtTheTerminatorInsideThePayload)
{
    // The field payload is the length given to the reader, which may be shorter or longer than
    // bytes; consumed is the file position afterwards.
    struct Case
    {
        QByteArray bytes;
        qint64 payload;
        bool read;
        QString text;
        qint64 consumed;
    };
    // In the row with "abcdef" the terminator lies beyond the limit of 3, so reading stops at
    // "abc" and fails. The single byte E9 becomes U+00E9, which shows that the text is not decoded
    // as UTF-8.
    const Case cases[] = {
        {QByteArray("ab\0cd", 5), 5, true, QStringLiteral("ab"), 3},
        {QByteArray("\0x", 2), 2, true, QString(), 1},
        {QByteArray("caf\xe9\0", 5), 5, true, QStringLiteral("caf\u00e9"), 5},
        {QByteArray("ab"), 2, false, QStringLiteral("ab"), 2},
        {QByteArray("abcdef\0", 7), 3, false, QStringLiteral("abc"), 3},
        {QByteArray("ab"), 10, false, QStringLiteral("ab"), 2},
        {QByteArray(), 0, false, QString(), 0},
    };
    for (const Case &c : cases) {
        openBytes(c.bytes);
        PayloadReader reader(*pkg, c.payload);
        // The old text must be replaced even when the read fails, by whatever was read up to that
        // point.
        QString out = QStringLiteral("stale");
        EXPECT_EQ(reader.readString(out), c.read) << c.bytes.toHex().constData();
        EXPECT_EQ(out, c.text) << c.bytes.toHex().constData();
        EXPECT_EQ(pkg->pos(), c.consumed) << c.bytes.toHex().constData();
        // A failed reader stays failed.
        if (!c.read) {
            EXPECT_FALSE(reader.readString(out));
        }
    }
}

TEST_F(ChunkTest, PayloadDigestNeedsSixteenBytesOfThePayload)
{
    const QByteArray digest = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    openBytes(digest);
    quint8 out[16];
    PayloadReader whole(*pkg, 16);
    ASSERT_TRUE(whole.readDigest(out));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), 16), digest);
    ASSERT_TRUE(pkg->seek(0));
    PayloadReader shortPayload(*pkg, 15);
    EXPECT_FALSE(shortPayload.readDigest(out));
    // With only 15 bytes of payload left, the digest is refused before anything is read.
    EXPECT_EQ(pkg->pos(), 0);
    openBytes(digest.left(15));
    // Here the payload length suffices but the file ends one byte early.
    PayloadReader cut(*pkg, 16);
    EXPECT_FALSE(cut.readDigest(out));
}

TEST_F(ChunkTest, VerifyFileDigest)
{
    // Larger than one digest block, so the streaming is exercised.
    QByteArray content(3 * 1024 * 1024 + 5, '\0');
    // 251 divides no power of two, so blocks of such a size differ from their neighbours and a
    // repeated or swapped block changes the digest.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 251);
    const QString path = dir.path() + QStringLiteral("/file");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    // Points into md5, which must stay alive and unchanged while digest is in use.
    const auto *digest = reinterpret_cast<const quint8 *>(md5.constData());
    EXPECT_TRUE(Chunk::verifyFileDigest(digest, path));

    QByteArray other = md5;
    // Changes one bit of the last byte, so a comparison that stopped before byte 15 would be
    // noticed.
    other[15] = char(other[15] ^ 1);
    EXPECT_FALSE(Chunk::verifyFileDigest(reinterpret_cast<const quint8 *>(other.constData()), path));
    // A file that cannot be found counts as a mismatch.
    EXPECT_FALSE(Chunk::verifyFileDigest(digest, dir.path() + QStringLiteral("/missing")));

    const QByteArray empty = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
    const QString emptyPath = dir.path() + QStringLiteral("/empty");
    QFile e(emptyPath);
    ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    e.close();
    // An empty file has a valid digest, that of zero bytes, and must not be taken for a read
    // error.
    EXPECT_TRUE(Chunk::verifyFileDigest(reinterpret_cast<const quint8 *>(empty.constData()), emptyPath));
}

TEST(ChunkState, ConditionTableRules)
{
    // Nothing set yet: no condition passes, an unknown one fails.
    EXPECT_TRUE(Chunk::conditionResult(-1));
    // The table lives as long as the process, so this line and the check of id 6 need that no
    // earlier test has set these ids to true.
    EXPECT_FALSE(Chunk::conditionResult(5));

    Chunk::setConditionResult(5, true);
    EXPECT_TRUE(Chunk::conditionResult(5));
    Chunk::setConditionResult(5, false);
    EXPECT_FALSE(Chunk::conditionResult(5));
    // Zero is an ordinary condition id; only negative ids mean "no condition".
    Chunk::setConditionResult(0, true);
    EXPECT_TRUE(Chunk::conditionResult(0));
    EXPECT_FALSE(Chunk::conditionResult(6));
    // A negative id means "no condition", whatever the table holds.
    Chunk::setConditionResult(-3, false);
    EXPECT_TRUE(Chunk::conditionResult(-3));
}

TEST(ChunkState, BytesToProcessAccumulateProcessWide)
{
    Pkg pkg(1, nullptr);
    // Other tests in the process may have added bytes already, so only the growth of 123 is
    // checked.
    const qint64 before = pkg.bytesToProcess();
    Chunk::addBytesToProcess(100);
    Chunk::addBytesToProcess(23);
    EXPECT_EQ(pkg.bytesToProcess(), before + 123);
    EXPECT_EQ(Chunk::bytesToProcess(), before + 123);
}

TEST_F(ChunkTest, ProgressGoesToTheNotifierWhenThereIsOne)
{
    PackageWriter writer;
    writer.addChunk(Chunk::FILE, QByteArray(10, 'a'));
    writer.addChunk(Chunk::FILE, QByteArray(3, 'b'));
    open(writer);
    InstallProgressNotifier notifier;
    QList<qint64> reports;
    // Without a receiver object the lambda runs directly inside the emit, so reports is complete
    // when walk() returns.
    QObject::connect(&notifier, &InstallProgressNotifier::bytesProcessed, [&](qint64 n) { reports << n; });
    RecordingChunk withNotifier(Chunk::FILE, &notifier);
    ASSERT_TRUE(walk(Chunk::FILE, withNotifier));
    EXPECT_EQ(reports, (QList<qint64>{10, 3}));

    RecordingChunk silent(Chunk::FILE);
    ASSERT_TRUE(walk(Chunk::FILE, silent));
    EXPECT_EQ(reports.size(), 2);
}

TEST(ChunkBase, DefaultsOfTheBase)
{
    // RecordingChunk overrides only extract(), so the values below come from the base class.
    RecordingChunk chunk(Chunk::LINK);
    EXPECT_EQ(chunk.type(), quint32(Chunk::LINK));
    EXPECT_EQ(chunk.entryCount(), 0);
    EXPECT_FALSE(chunk.commit(QStringLiteral("/tmp")));
}

} // namespace
