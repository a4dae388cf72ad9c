// File chunks called pass by pass on packages of one file chunk: what each
// pass reads, counts and marks, and what installing leaves on the device
// and in the log.
#include "chunks/FileChunk.h"
#include "install/Partitions.h"
#include "pkg/Chunk.h"
#include "pkg/KeyProvider.h"
#include "tests/support/ChunkFixture.h"
#include "tests/support/Samples.h"
#include "tests/support/CipherSupport.h"

#include "tools/pkgwriter/FilePayload.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Builds a package holding one file entry, calls a FileChunk's passes on it directly and compares
// return value, read position, partition tables, progress, log lines and device tree with what is
// expected. fileAt() writes the source and fills in the fields, the test changes them, and
// openFile() turns them into the package that a pass then reads from its payload start. The
// counting passes put the position back there; a successful extract() leaves it at the next chunk.
// The byte total, condition results and partition tables outlive a single chunk, so tests compare
// with an earlier value or clear them. newLines() hands out the lines logged since its last call.
const QByteArray content = "the file as installed\n";

// The process's key is read once, from the key file of this environment's
// tree, before the tests point the paths at trees of their own.
class KeyedEnvironment : public testcipher::CipherKeyEnvironment
{
public:
    KeyedEnvironment()
        : CipherKeyEnvironment(true)
    {
    }
    void SetUp() override
    {
        // The base class has to run first: the key() call below reads the key file of the tree it
        // belongs to. Since the key is read once for the process, calling key() here fixes it
        // before a test moves the paths.
        CipherKeyEnvironment::SetUp();
        ASSERT_NE(KeyProvider::instance()->key(), nullptr);
    }
};
// Registered while globals are initialised, so that SetUp() runs before the first test. GoogleTest
// takes ownership of the object and deletes it; the variable is there only to make the call
// happen.
auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new KeyedEnvironment);

class FileChunkTest : public ChunkFixture
{
protected:
    // Fields for a file with `content`, to be installed at destination.
    FilePayloadFields fileAt(const QString &destination)
    {
        // The same source path is rewritten on each call, so fields from an earlier call would
        // pick up the newer content if they were opened late. Tests finish one entry before asking
        // for the next.
        FilePayloadFields f;
        f.source = root.path() + QStringLiteral("/source");
        EXPECT_TRUE(writeFile(f.source, content));
        f.destination = destination;
        return f;
    }

    // The payload is built here, so changes to the fields after this call have no effect on the
    // package. A payload that cannot be built is reported with its error and returned as false;
    // callers wrap the call in ASSERT_TRUE so that no pass runs on a stale package.
    bool openFile(const FilePayloadFields &fields)
    {
        ChunkPayload payload;
        QString error;
        if (!fields.payload(payload, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return openChunk(Chunk::FILE, payload);
    }

    // A file that cannot be opened reads as empty, the same as an empty file. Comparisons with it
    // prove that a file exists only when the expected content is not empty.
    QByteArray read(const QString &destination) const
    {
        QFile f(device(destination));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    FileChunk chunk{&progress};
};

TEST_F(FileChunkTest, InstalledFileHasItsContentAttributesAndTimeStampByMode)
{
    setPackageDateTime(QStringLiteral("02/03/2019"), QStringLiteral("04:05"));
    struct Case
    {
        int dateTimeMode;
        qint64 expected; // 0: the time of writing
    };
    // Mode 0 leaves the time of writing, mode 1 takes the package's date and time, mode 2 the
    // entry's own. The two dates differ, so that taking the wrong source shows in the time stamp
    // as well as in the log line.
    const Case cases[] = {
        {0, 0},
        {1, localSeconds(QStringLiteral("02/03/2019"), QStringLiteral("04:05"))},
        {2, localSeconds(QStringLiteral("12/31/2020"), QStringLiteral("23:59"))},
    };
    const QString destination = QStringLiteral("/rootfs/etc/app.conf");
    const QString path = device(destination);
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/etc"))));
    // What is there is truncated and rewritten.
    ASSERT_TRUE(writeFile(path, QByteArray(4096, 'o')));
    // All three modes install to the same path: the first over 4096 old bytes, the others over the
    // previous result. The 22 bytes of content must come back exactly, so a leftover tail of the
    // old file would show.
    for (const Case &c : cases) {
        FilePayloadFields f = fileAt(destination);
        f.attributes.mode = 0640;
        f.attributes.uid = 12;
        f.attributes.gid = 34;
        f.date = QStringLiteral("12/31/2020");
        f.time = QStringLiteral("23:59");
        ASSERT_TRUE(openFile(f));
        ctx.dateTimeMode = c.dateTimeMode;
        progress.total = 0;
        // Mode 0 has no fixed time to expect: the stamp has to fall between the seconds read
        // before and after the extraction.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(chunk.extract(pkg, ctx)) << c.dateTimeMode;
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(read(destination), content);
        EXPECT_EQ(progress.total, content.size());
        // Mode 0 logs two lines, the other modes three, with the date line between start and
        // success. The comparison is of the whole list, so an extra line fails it too.
        QStringList expectedLines = {QStringLiteral("    installing '") + path + QStringLiteral("'")};
        if (c.dateTimeMode != 0)
            expectedLines << QStringLiteral("            setting date time: %1 - %2 to: '%3'.")
                                 .arg(c.dateTimeMode == 1 ? QStringLiteral("02/03/2019") : f.date,
                                      c.dateTimeMode == 1 ? QStringLiteral("04:05") : f.time, path);
        expectedLines << QStringLiteral("    completed successfully.");
        EXPECT_EQ(newLines(), expectedLines);

        struct stat st = {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 12u);
        EXPECT_EQ(st.st_gid, 34u);
        if (c.expected == 0) {
            EXPECT_GE(qint64(st.st_mtime), before);
            EXPECT_LE(qint64(st.st_mtime), after);
        } else {
            EXPECT_EQ(qint64(st.st_mtime), c.expected) << c.dateTimeMode;
        }
    }
}

TEST_F(FileChunkTest, EveryStoredFormInstallsItsContent)
{
    struct Case
    {
        quint8 compression;
        quint8 encryption;
        QByteArray content;
    };
    // 200,000 random bytes that do not compress, then 100,000 equal ones that do, so one entry
    // exercises both kinds of data.
    const QByteArray bytes = testcipher::randomBytes(200'000) + QByteArray(100'000, 'z');
    // Each pair is the compression code, then the encryption code. Every case writes over the
    // previous one's file, and sizes go down as well as up: the 3 samples follow 9,999, so old
    // data left behind would break the comparison.
    const Case cases[] = {
        {1, 0, bytes}, {2, 0, rampSamples(40'000)}, {0, 1, bytes}, {0, 2, bytes}, {2, 1, rampSamples(9'999)},
        {2, 2, rampSamples(3)},
        // zlib records are never encrypted: the encryption code is ignored.
        {1, 2, bytes},
    };
    const QString destination = QStringLiteral("/zel_pcm/entry");
    for (const Case &c : cases) {
        FilePayloadFields f = fileAt(destination);
        ASSERT_TRUE(writeFile(f.source, c.content));
        f.compression = c.compression;
        f.encryption = c.encryption;
        f.storedPath = f.source + QStringLiteral(".stored");
        ASSERT_TRUE(openFile(f));
        progress.total = 0;
        EXPECT_TRUE(chunk.extract(pkg, ctx)) << int(c.compression) << "/" << int(c.encryption);
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        // Compared as a bool, so that a mismatch prints the two codes instead of up to 300,000
        // bytes.
        EXPECT_TRUE(read(destination) == c.content) << int(c.compression) << "/" << int(c.encryption);
        // Progress counts installed bytes, not stored ones: the zlib case must report 300,000
        // whatever its records take up.
        EXPECT_EQ(progress.total, c.content.size()) << int(c.compression) << "/" << int(c.encryption);
        EXPECT_EQ(newLines().last(), QStringLiteral("    completed successfully."));
    }
}

TEST_F(FileChunkTest, VfatFileGetsItsFlagsAndEmptyStringsStillTakeAByte)
{
    FilePayloadFields f = fileAt(QStringLiteral("/boot/MLO"));
    f.attributes.mode = 0x3000;
    f.date.clear();
    // With both strings empty, a reader that took no byte for them would start the file data at
    // the wrong place; the content check below catches that.
    f.time.clear();
    ASSERT_TRUE(openFile(f));
    ASSERT_TRUE(chunk.extract(pkg, ctx));
    EXPECT_EQ(read(f.destination), content);
    // getxattr() adds no terminator. Reading at most 15 bytes into 16 zeroed ones leaves one for
    // EXPECT_STREQ. The file system under the test tree must support user attributes, or the call
    // fails.
    char value[16] = {};
    ASSERT_GT(getxattr(QFile::encodeName(device(f.destination)).constData(), "user.fat.attributes", value, 15), 0);
    EXPECT_STREQ(value, "33");
}

TEST_F(FileChunkTest, LinkAtTheDestinationIsReplacedNotWrittenThrough)
{
    const QString victim = root.path() + QStringLiteral("/victim");
    ASSERT_TRUE(writeFile(victim, "keep me"));
    ASSERT_TRUE(QFile::link(victim, device(QStringLiteral("/rootfs/f"))));
    ASSERT_TRUE(openFile(fileAt(QStringLiteral("/rootfs/f"))));
    ASSERT_TRUE(chunk.extract(pkg, ctx));
    // Reading the destination would give the new content even if it had been written through the
    // link, so the link itself and the victim's bytes are checked as well.
    EXPECT_FALSE(QFileInfo(device(QStringLiteral("/rootfs/f"))).isSymLink());
    EXPECT_EQ(read(QStringLiteral("/rootfs/f")), content);
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), QByteArray("keep me"));
}

TEST_F(FileChunkTest, FailuresLeaveNoFileAtTheDestination)
{
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    // A link inside a partition that leads out of it: the path /rootfs/escape/f looks valid as
    // text but would land in this directory.
    ASSERT_TRUE(QFile::link(outside, device(QStringLiteral("/rootfs/escape"))));
    struct Case
    {
        const char *what;
        const char *destination;
        std::function<void(FilePayloadFields &)> change;
        bool existing; // a file is there before
        QString line;  // the chunk's last line, naming the device path (%1)
        bool namesDestination; // ... or the stored destination
    };
    // The first two cases start with an old file, which must be gone after the failure too: a
    // failed replacement does not bring the old content back. The next two start without a file.
    // The last three are destinations refused because of where they lead, and their log line names
    // the stored path instead of the device path.
    const Case cases[] = {
        {"bad digest", "/rootfs/f", [](FilePayloadFields &f) { f.digest = QByteArray(16, 'x'); }, true,
         QStringLiteral("        MD5 verify failed on file: '%1'"), false},
        {"unknown compression", "/rootfs/f",
         [](FilePayloadFields &f) {
             f.compression = 3;
             f.storedAsIs = f.source;
         },
         true, QStringLiteral("        File extraction failed on file: '%1'"), false},
        // A new name is created before its data are written: a failure
        // removes it again.
        {"bad digest, new name", "/rootfs/g", [](FilePayloadFields &f) { f.digest = QByteArray(16, 'x'); }, false,
         QStringLiteral("        MD5 verify failed on file: '%1'"), false},
        {"unknown compression, new name", "/rootfs/g",
         [](FilePayloadFields &f) {
             f.compression = 3;
             f.storedAsIs = f.source;
         },
         false, QStringLiteral("        File extraction failed on file: '%1'"), false},
        {"missing directory", "/rootfs/no/such/f", [](FilePayloadFields &) {}, false,
         QStringLiteral("        Invalid destination directory for file: '%1'"), false},
        {"dot-dot", "/rootfs/../outside/f", [](FilePayloadFields &) {}, false,
         QStringLiteral("        refused destination outside its partition: '%1'"), true},
        {"through a link", "/rootfs/escape/f", [](FilePayloadFields &) {}, false,
         QStringLiteral("        refused destination outside its partition: '%1'"), true},
        {"beside a partition", "/bootloader/f", [](FilePayloadFields &) {}, false,
         QStringLiteral("        refused destination outside its partition: '%1'"), true},
    };
    for (const Case &c : cases) {
        const QString destination = QLatin1String(c.destination);
        const QString path = device(destination);
        if (c.existing) {
            ASSERT_TRUE(writeFile(path, QByteArray(100, 'o')));
        }
        FilePayloadFields f = fileAt(destination);
        c.change(f);
        ASSERT_TRUE(openFile(f));
        EXPECT_FALSE(chunk.extract(pkg, ctx)) << c.what;
        const QStringList lines = newLines();
        // The start line is logged for refused destinations too, so it does not mean that anything
        // was written.
        EXPECT_EQ(lines.value(0), QStringLiteral("    installing '") + path + QStringLiteral("'")) << c.what;
        EXPECT_EQ(lines.last(), c.line.arg(c.namesDestination ? destination : path)) << c.what;
        EXPECT_FALSE(QFileInfo::exists(path)) << c.what;
    }
    // Checks the link's target directly, under any name, not just the f that was asked for. The
    // check after it shows that a missing parent directory is not created.
    EXPECT_TRUE(QDir(outside).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(device(QStringLiteral("/rootfs/no"))));
}
// Strings that run past the payload would leave a negative data length.
TEST_F(FileChunkTest, StringsPastThePayloadFailTheEntry)
{
    ChunkPayload payload;
    // 29 bytes (16 + 4 × 2 + 4 + 1) come before the destination, and the payload ends with the
    // destination's characters, leaving no room for the strings that should follow.
    payload.zeros(16).u16(0).u16(0).u16(0644).u16(0xFFFF).u32(5).u8(0).chars(QStringLiteral("/rootfs/f"));
    ASSERT_TRUE(openChunk(Chunk::FILE, payload));
    EXPECT_FALSE(chunk.extract(pkg, ctx));
    EXPECT_EQ(newLines(), QStringList{QStringLiteral("        file chunk too short for its fields.")});
    EXPECT_FALSE(QFileInfo::exists(device(QStringLiteral("/rootfs/f"))));
    // The same broken entry goes through the three counting passes. Each must restore the position
    // even when it fails; the seek is needed because extract() and the pass before may have moved
    // it.
    for (auto pass : {&FileChunk::countBytes, &FileChunk::markWriteRequest, &FileChunk::addRequiredSpace}) {
        ASSERT_TRUE(pkg.seek(payloadOffset()));
        // countBytes only needs what comes before the strings.
        if (pass == &FileChunk::countBytes)
            EXPECT_TRUE((chunk.*pass)(pkg, ctx));
        else
            EXPECT_FALSE((chunk.*pass)(pkg, ctx));
        EXPECT_EQ(pkg.pos(), payloadOffset());
    }
}

TEST_F(FileChunkTest, SkippedFileIsCountedButNeitherMarkedNorCountedForSpaceNorWritten)
{
    // Condition 3 is recorded as false, while 77 gets no result in this test: both must skip the
    // file, so a condition without a result counts as not satisfied.
    Chunk::setConditionResult(3, false);
    for (qint16 condition : {qint16(3), qint16(77)}) {
        FilePayloadFields f = fileAt(QStringLiteral("/vorna_usr/f"));
        f.attributes.conditionId = condition;
        ASSERT_TRUE(openFile(f));
        // The total is shared by all chunks of the process and is not reset here, so only its
        // growth is checked. A skipped file still adds its 22 bytes, and extract() reports the
        // same 22 as progress, so that the progress can reach the total.
        const qint64 total = Chunk::bytesToProcess();
        EXPECT_TRUE(chunk.countBytes(pkg, ctx));
        EXPECT_EQ(Chunk::bytesToProcess(), total + content.size());
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_TRUE(chunk.markWriteRequest(pkg, ctx));
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_TRUE(chunk.addRequiredSpace(pkg, ctx));
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_FALSE(writeRequested[VornaUsrPartition]);
        EXPECT_EQ(requiredBytes[VornaUsrPartition], 0);
        EXPECT_TRUE(newLines().isEmpty());

        progress.total = 0;
        EXPECT_TRUE(chunk.extract(pkg, ctx));
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(progress.total, content.size());
        EXPECT_EQ(newLines(), QStringList{QStringLiteral("        condition [%1] not satisfied for file creation: "
                                                         "'/vorna_usr/f'.")
                                              .arg(condition)});
        EXPECT_FALSE(QFileInfo::exists(device(f.destination)));
    }
}

TEST_F(FileChunkTest, WriteRequestAndRequiredSpace)
{
    const QString existing = device(QStringLiteral("/zel_pcm/big.raw"));
    ASSERT_TRUE(writeFile(existing, QByteArray(1000, 'b')));
    ASSERT_TRUE(QFile::link(existing, device(QStringLiteral("/zel_pcm/link.raw"))));
    struct Case
    {
        const char *destination;
        int partition;
        qint64 required;
        QStringList spaceLines;
    };
    const auto requiredLine = [this](const char *destination) {
        return QStringLiteral("    file '%1': required size: %2 bytes.")
            .arg(device(QLatin1String(destination)))
            .arg(content.size());
    };
    // With 22 bytes of content, a new file needs 22, and replacing the 1000-byte file needs 22 -
    // 1000 = -978, a negative amount. For the link, following it would wrongly subtract the
    // target's 1000 bytes. A new file gets no line about an existing size.
    const Case cases[] = {
        {"/zel_pcm/new.raw", ZelPcmPartition, content.size(),
         {requiredLine("/zel_pcm/new.raw"),
          QStringLiteral("        effective required size: %1 bytes.").arg(content.size())}},
        // A smaller replacement frees space.
        {"/zel_pcm/big.raw", ZelPcmPartition, content.size() - 1000,
         {requiredLine("/zel_pcm/big.raw"), QStringLiteral("        existing file size: 1000 bytes."),
          QStringLiteral("        effective required size: %1 bytes.").arg(content.size() - 1000)}},
        // A link is replaced, its target stays: it frees nothing.
        {"/zel_pcm/link.raw", ZelPcmPartition, content.size(),
         {requiredLine("/zel_pcm/link.raw"), QStringLiteral("        existing file size: 0 bytes."),
          QStringLiteral("        effective required size: %1 bytes.").arg(content.size())}},
        {"/boot/x", BootPartition, content.size(),
         {requiredLine("/boot/x"),
          QStringLiteral("        effective required size: %1 bytes.").arg(content.size())}},
    };
    for (const Case &c : cases) {
        // Both tables add up over entries, and three cases share a partition: without clearing,
        // the second would be compared with the sum of two. Nothing is extracted here, so the
        // files on the device stay the same for every case.
        ClearPartitionTables();
        ASSERT_TRUE(openFile(fileAt(QLatin1String(c.destination))));
        EXPECT_TRUE(chunk.markWriteRequest(pkg, ctx)) << c.destination;
        EXPECT_EQ(pkg.pos(), payloadOffset());
        EXPECT_TRUE(chunk.addRequiredSpace(pkg, ctx)) << c.destination;
        EXPECT_EQ(pkg.pos(), payloadOffset());
        // Goes over the whole table, so that a request or size booked on a wrong partition is
        // found too.
        for (int id = 0; id < PartitionCount; ++id) {
            EXPECT_EQ(writeRequested[id], id == c.partition) << c.destination << " " << id;
            EXPECT_EQ(requiredBytes[id], id == c.partition ? c.required : 0) << c.destination << " " << id;
        }
        EXPECT_EQ(newLines(), c.spaceLines) << c.destination;
    }

    // Outside every partition, or leading out of one.
    ClearPartitionTables();
    ASSERT_TRUE(openFile(fileAt(QStringLiteral("/data/x"))));
    EXPECT_FALSE(chunk.markWriteRequest(pkg, ctx));
    EXPECT_FALSE(chunk.addRequiredSpace(pkg, ctx));
    // The path begins with one partition's name but leads into another, so the text before the
    // second slash must not decide where it is booked.
    ASSERT_TRUE(openFile(fileAt(QStringLiteral("/rootfs/../boot/x"))));
    EXPECT_FALSE(chunk.markWriteRequest(pkg, ctx));
    // Three calls failed but two lines are expected: for /data/x only one of the two passes logs
    // the unknown partition.
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("\t\tunknown destination partition for file /data/x"),
                                       QStringLiteral("        refused destination outside its partition: "
                                                      "'/rootfs/../boot/x'")}));
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_FALSE(writeRequested[id]);
        EXPECT_EQ(requiredBytes[id], 0);
    }
}

} // namespace
