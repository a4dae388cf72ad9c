// ctest-labels: threads
#include "app/Log.h"
#include "chunks/Md5ListCheck.h"
#include "chunks/TarChunk.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"

#include "tests/support/ChunkFixture.h"
#include "tests/support/TarFixture.h"

#include "tools/pkgwriter/TarPayload.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using TarFixture::Compression;

namespace {

// --- Names and listing lines -------------------------------------------------

TEST(TarChunkNames, BaseNameDropsTheFirstTarSuffixItEndsWith)
{
    // One suffix is dropped and no more: "twice.tar.gz.tar" keeps its inner ".tar.gz", and ".tgz"
    // is not taken for a tar suffix. The result matters beyond display, since the passes look for
    // list files named after it: "app" leads to app_tart and app_md5.
    const struct
    {
        const char *destination;
        const char *base;
    } cases[] = {
        {"/rootfs/opt/app.tar.gz", "app"},  {"/rootfs/data.tar", "data"},
        {"/vorna_usr/x.tar.bz2", "x"},      {"/rootfs/blob.bin", "blob.bin"},
        {"/rootfs/old.tgz", "old.tgz"},     {"/rootfs/twice.tar.gz.tar", "twice.tar.gz"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TarChunk::baseName(QLatin1String(c.destination)).toStdString(), c.base) << c.destination;
}

// A file or directory gives six fields, a link eight, with the arrow and the target as the last
// two. The path is taken whole, so single and double spaces inside it survive.
TEST(TarChunkListing, LinesSplitIntoSixOrEightFields)
{
    const struct
    {
        const char *line;
        // For the line cut after "23:05" the time is missing here, because no space ended it; with
        // trailing spaces the same line keeps the time and gives five fields.
        const char *fields; // joined by "|"
    } cases[] = {
        {"-rw-r--r-- root/root         3 2026-12-20 23:05 ./a.txt",
         "-rw-r--r--|root/root|3|2026-12-20|23:05|./a.txt"},
        {"-rw-r--r-- root/root         2 2026-12-20 23:05 ./with space/b  c.txt",
         "-rw-r--r--|root/root|2|2026-12-20|23:05|./with space/b  c.txt"},
        {"lrwxrwxrwx root/root 0 2026-12-20 23:05 ./lib/libx.so -> libx.so.1",
         "lrwxrwxrwx|root/root|0|2026-12-20|23:05|./lib/libx.so|->|libx.so.1"},
        {"lrwxrwxrwx root/root 0 2026-12-20 23:05 ./my link -> ../a b", "lrwxrwxrwx|root/root|0|2026-12-20|23:05|./my link|->|../a b"},
        // Only links are split at the arrow.
        {"-rw-r--r-- root/root 1 2026-12-20 23:05 ./x -> y", "-rw-r--r--|root/root|1|2026-12-20|23:05|./x -> y"},
        {"drwxr-xr-x root/root 0 2026-12-20 23:05 ./", "drwxr-xr-x|root/root|0|2026-12-20|23:05|./"},
        // A line ending before its path keeps only the fields a space ended.
        {"-rw-r--r-- root/root 3 2026-12-20 23:05", "-rw-r--r--|root/root|3|2026-12-20"},
        {"-rw-r--r-- root/root 3 2026-12-20 23:05   ", "-rw-r--r--|root/root|3|2026-12-20|23:05"},
        {"garbage", ""},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so that a split which appended to the list, or left it alone for a
        // line such as "garbage", would show "stale" in the result.
        QStringList fields = {QStringLiteral("stale")};
        TarChunk::splitListingLine(QLatin1String(c.line), fields);
        EXPECT_EQ(fields.join(QLatin1Char('|')).toStdString(), c.fields) << c.line;
    }

    // An empty line is the exception to that clearing: whoever reuses one list for several lines
    // still finds the fields of the line before.
    QStringList fields;
    TarChunk::splitListingLine(QLatin1String(cases[0].line), fields);
    TarChunk::splitListingLine(QString(), fields);
    EXPECT_EQ(fields.join(QLatin1Char('|')).toStdString(), cases[0].fields) << "an empty line keeps the fields";
}

// --- Passes ------------------------------------------------------------------

class TarChunkTest : public ChunkFixture
{
protected:
    // The base fixture goes first, because `root` and the configured paths are used right after
    // it. The temporary directory must exist, since the passes unpack the list files into it;
    // `tree` is only named here and filled by each test.
    void SetUp() override
    {
        ChunkFixture::SetUp();
        ASSERT_TRUE(QDir().mkpath(Paths::get().tmpDir));
        tree = root.path() + QStringLiteral("/tree");
    }

    // The sample tree: two files, a path with spaces, a link, a directory.
    void addSampleTree()
    {
        // The sizes 6, 1000 and 6 return in the expected sums of the tests below. The link and the
        // directories weigh nothing there.
        ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("a.txt"), "alpha\n"));
        ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("lib/libx.so.1"), QByteArray(1000, 'x')));
        ASSERT_TRUE(TarFixture::addLink(tree, QStringLiteral("lib/libx.so"), QStringLiteral("libx.so.1")));
        ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("with space/b c.txt"), "bravo\n"));
    }

    // Archives the tree (with its inventory for `base` unless there is one
    // already) and opens a package holding it as a tar chunk.
    bool openTar(const QString &destination, Compression compression = Compression::Gzip, qint16 condition = -1,
                 bool inventory = true)
    {
        // Returns false after recording the failure, so callers wrap it in ASSERT_TRUE. With
        // `inventory` false the tree is archived as it stands: the test has either prepared its
        // own list files or wants them absent.
        QString error;
        // The list files must carry the base name of the destination, because that is the name the
        // passes look for inside the archive.
        if (inventory && !TarFixture::addInventory(tree, TarChunk::baseName(destination), &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        // A new name for every call, so that a test can open several packages without writing over
        // an earlier archive.
        archive = root.path() + QStringLiteral("/archive%1").arg(++count);
        if (!TarFixture::makeArchive(tree, archive, compression, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        TarPayloadFields fields;
        fields.archiveFile = archive;
        fields.destination = destination;
        // -1 makes the tar unconditional; other values name a result set with
        // Chunk::setConditionResult().
        fields.conditionId = condition;
        ChunkPayload payload;
        if (!fields.payload(payload, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        // Writing the package again over the last one is no concern here.
        const bool opened = openChunk(TarPayloadFields::chunkType, payload);
        // Takes away whatever error text opening left behind, so that a later TakeErrorText() in
        // the test sees only what the pass recorded.
        TakeErrorText();
        return opened;
    }

    // Runs a pass from the start of the payload.
    bool pass(bool (TarChunk::*operation)(CompositeFile &, ExtractContext &))
    {
        // A successful pass leaves the position at the next chunk and a failed one somewhere
        // inside the payload, so each run has to go back first. That lets a test run several
        // passes over one opened package.
        pkg.seek(payloadOffset());
        return (chunk.*operation)(pkg, ctx);
    }

    // Extracts the tree, archived plain with the inventory the test made, to
    // /rootfs with date/time mode 0, expecting the pass to fail; `lines` gets
    // what it logged.
    void extractFailing(QStringList &lines)
    {
        // A failed assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The inventory is not made again, as that would undo the list
        // files the test has edited.
        ASSERT_TRUE(openTar(QStringLiteral("/rootfs/app.tar"), Compression::None, -1, false));
        ctx.dateTimeMode = 0;
        // Throws away the lines logged so far; `lines` then starts with the first one of the
        // extraction.
        newLines();

        EXPECT_FALSE(pass(&TarChunk::extract));
        lines = newLines();
    }

    // For files whose size a test does not know beforehand, such as the generated lists. A missing
    // file counts as 0.
    qint64 treeFileSize(const QString &relativePath) const { return QFileInfo(tree + QLatin1Char('/') + relativePath).size(); }

    // Hidden entries are included, so that a leftover whose name starts with a dot is noticed too.
    QStringList tmpEntries() const
    {
        return QDir(Paths::get().tmpDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString tree;
    QString archive;
    // One object serves all passes of a test, as it keeps what counting found out: skipping a
    // conditioned-out tar in the extraction needs the weight recorded for it.
    TarChunk chunk{&progress};
    int count = 0;
};

// The counting pass adds to a total shared by all chunks, so the test compares the difference. It
// unpacks just the two list files into the temporary directory and takes the other sizes from the
// listing.
TEST_F(TarChunkTest, CountingWeighsTheListFilesAndTheListedFiles)
{
    addSampleTree();
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/app.tar.gz")));
    const qint64 before = Chunk::bytesToProcess();
    // Both list files count with their own size, then a.txt, libx.so.1 and "b c.txt": 6 + 1000 +
    // 6. The link and the directories add nothing.
    const qint64 expected = treeFileSize(QStringLiteral("app_tart")) + treeFileSize(QStringLiteral("app_md5")) + 6 + 1000 + 6;

    EXPECT_TRUE(pass(&TarChunk::countBytes));
    EXPECT_EQ(Chunk::bytesToProcess() - before, expected);
    EXPECT_EQ(chunk.entryCount(), 1);
    EXPECT_EQ(pkg.pos(), nextChunkOffset());
    EXPECT_EQ(newLines(), QStringList({QStringLiteral("    extracting 'app_tart andapp_md5' from tar file 'app.tar.gz'...")}));
    // Only the two list files were written there, and they are gone again.
    EXPECT_TRUE(tmpEntries().isEmpty()) << tmpEntries().join(' ').toStdString();
    // Counting only announces the work; progress is reported by the extraction.
    EXPECT_EQ(progress.total, 0);
}

// Whether the listing is absent or unusable, the pass must fail, remove what it had unpacked and
// keep no entry for the chunk. The log names the file, and for a bad line also quotes it.
TEST_F(TarChunkTest, CountingFailuresLeaveNothingInTmp)
{
    addSampleTree();
    const QString tmp = Paths::get().tmpDir;

    // No listing in the archive.
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/other.tar"), Compression::None, -1, false));
    EXPECT_FALSE(pass(&TarChunk::countBytes));
    EXPECT_EQ(newLines().last(), QStringLiteral("        can't open extracted *_tart file '") + tmp + QStringLiteral("/other_tart'."));
    EXPECT_TRUE(tmpEntries().isEmpty());

    // A listing line without a path.
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("cut_tart"), "drwxr-xr-x root/root 0 2026-12-20 23:05 ./\n-rw-r--r-- root/root 3\n"));
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/cut.tar"), Compression::Bzip2, -1, false));
    EXPECT_FALSE(pass(&TarChunk::countBytes));
    EXPECT_EQ(newLines().last(), QStringLiteral("   invalid string read form '") + tmp + QStringLiteral("/cut_tart': -rw-r--r-- root/root 3"));
    EXPECT_TRUE(tmpEntries().isEmpty());
    EXPECT_EQ(chunk.entryCount(), 0);
    // Speaks for the cut listing only, since openTar() has taken any text from before. A bad line
    // is logged but not recorded as an error.
    EXPECT_TRUE(TakeErrorText().isEmpty());
}

// Counting and the space pass both start by unpacking the listing, so both must fail alike when
// the data is no archive: reason in the log, error 412 recorded.
TEST_F(TarChunkTest, ArchiveThatCannotBeReadIsRecordedWithItsTexts)
{
    TarPayloadFields fields;
    fields.archiveFile = root.path() + QStringLiteral("/garbage");
    // The package itself is well formed and only the archive inside it is not, so the failure
    // comes from unpacking and not from reading the fields.
    ASSERT_TRUE(writeFile(fields.archiveFile, QByteArray(3000, '\x5a')));
    fields.destination = QStringLiteral("/rootfs/opt/app.tar.gz");
    ChunkPayload payload;
    ASSERT_TRUE(fields.payload(payload));
    ASSERT_TRUE(openChunk(TarPayloadFields::chunkType, payload));
    TakeErrorText();

    // Error text and log lines are taken in every round, so the second pass cannot succeed on what
    // the first one left.
    for (auto operation : {&TarChunk::countBytes, &TarChunk::addRequiredSpace}) {
        EXPECT_FALSE(pass(operation));
        const QStringList lines = newLines();
        // The first line is skipped below, because it names the list files being unpacked and
        // those differ between the two passes: counting wants both, the space pass only the
        // listing.
        ASSERT_GE(lines.size(), 4);
        EXPECT_EQ(lines.at(1), QStringLiteral("        error extracting *_tart file."));
        EXPECT_EQ(lines.at(2), QStringLiteral("            tar streaming extract error(s):"));
        // Only the start of the line is fixed here; the reason that follows is left open.
        EXPECT_TRUE(lines.at(3).startsWith(QString(16, QLatin1Char(' ')) + QStringLiteral("Open() error: ")))
            << lines.at(3).toStdString();
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [412]: error extracting *_tart file.\n"));
    }
}

// Fields cut by the end of the payload fail every pass before anything is
// read from the next chunk.
TEST_F(TarChunkTest, PayloadCutInsideItsFieldsFailsEveryPass)
{
    const QByteArray digest(16, '\x11');
    // The payloads end inside the digest (9 bytes), 5 bytes after it (21) and within the
    // destination (37). The lengths 5 and 6 are given explicitly because the bytes contain zeros,
    // at which a plain string would end.
    const QByteArray payloads[] = {
        digest.left(9),
        digest + QByteArray("\x10\0\0\0\xff", 5),
        digest + QByteArray("\x10\0\0\0\xff\xff", 6) + "/rootfs/app.tar",
    };
    for (const QByteArray &bytes : payloads) {
        // Built from raw bytes, as TarPayloadFields would write complete fields.
        ASSERT_TRUE(openChunk(TarPayloadFields::chunkType, ChunkPayload(bytes)));
        for (auto operation : {&TarChunk::countBytes, &TarChunk::markWriteRequest, &TarChunk::addRequiredSpace,
                               &TarChunk::extract}) {
            EXPECT_FALSE(pass(operation)) << bytes.size();
            // The end of the payload is the limit even on failure: a pass that read on would take
            // bytes of the following chunk for its own fields.
            EXPECT_LE(pkg.pos(), payloadOffset() + bytes.size());
        }
    }
    EXPECT_EQ(chunk.entryCount(), 0);
    EXPECT_TRUE(tmpEntries().isEmpty());
}

// Runs pass 2 (mark the partition as written to) and pass 3 (charge it with the bytes) over the
// same chunk. Both must agree on the partition and leave all others untouched.
TEST_F(TarChunkTest, WriteRequestAndSpaceByPartitionAndCondition)
{
    addSampleTree();
    // Condition 3 holds and 4 does not. The tar with condition 4 is passed over: nothing marked,
    // nothing charged, and both passes still succeed.
    Chunk::setConditionResult(3, true);
    Chunk::setConditionResult(4, false);
    const struct
    {
        const char *destination;
        qint16 condition;
        int partition; // marked and charged; -1 none
        bool spaceResult;
        const char *markLine;
    } cases[] = {
        {"/rootfs/opt/app.tar", -1, RootfsPartition, true, nullptr},
        {"/vorna_usr/app.tar", 3, VornaUsrPartition, true, nullptr},
        {"/rootfs/app.tar", 4, -1, true, nullptr},
        // Pass 2 logs and succeeds, pass 3 fails for the same chunk.
        {"/nowhere/app.tar", -1, -1, false, "\t\tunknown destination partition for tar /nowhere/app.tar"},
    };
    // Only the files of the listing are charged, 1012 bytes; unlike in the counting pass, the two
    // list files are left out.
    const qint64 listed = 6 + 1000 + 6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination);
        // The tables are global and would otherwise carry the marks and sums of the previous row
        // into this one.
        ClearPartitionTables();
        ASSERT_TRUE(openTar(QLatin1String(c.destination), Compression::None, c.condition));
        newLines();
        EXPECT_TRUE(pass(&TarChunk::markWriteRequest));
        EXPECT_EQ(pkg.pos(), nextChunkOffset());
        EXPECT_EQ(newLines(), c.markLine ? QStringList{QLatin1String(c.markLine)} : QStringList());

        EXPECT_EQ(pass(&TarChunk::addRequiredSpace), c.spaceResult);
        // On failure the position is left open, so it is compared for successful passes only.
        if (c.spaceResult) {
            EXPECT_EQ(pkg.pos(), nextChunkOffset());
        }
        for (int id = 0; id < PartitionCount; ++id) {
            EXPECT_EQ(writeRequested[id], id == c.partition) << id;
            EXPECT_EQ(requiredBytes[id], id == c.partition ? listed : 0) << id;
        }
        // Covers the skipped tar and the unknown partition alike: the latter fails in pass 3
        // without a line, having been logged in pass 2.
        if (c.partition < 0) {
            EXPECT_TRUE(newLines().isEmpty());
        }
        EXPECT_TRUE(tmpEntries().isEmpty());
    }
}

// A file that will be overwritten gives its old size back, so the charge is new size minus old and
// may drop below zero.
TEST_F(TarChunkTest, SpaceCountsWhatReplacedFilesFreeAndLogsEachFile)
{
    addSampleTree();
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Bzip2));
    // The old libx.so.1 is larger than the new one: 1000 - 1500 = -500. The archive's a.txt has no
    // counterpart on the device and is charged in full.
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/opt/lib"))));
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/opt/lib/libx.so.1")), QByteArray(1500, 'o')));
    // A file replaced through a link to its directory frees its space too.
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/opt/elsewhere"))));
    ASSERT_TRUE(writeFile(device(QStringLiteral("/rootfs/opt/elsewhere/b c.txt")), QByteArray(300, 'o')));
    // The archive's "with space/b c.txt" thus lands on elsewhere/b c.txt, whose 300 bytes must be
    // found by following the link: 6 - 300 = -294.
    ASSERT_TRUE(QFile::link(QStringLiteral("elsewhere"), device(QStringLiteral("/rootfs/opt/with space"))));
    newLines();

    EXPECT_TRUE(pass(&TarChunk::addRequiredSpace));
    // 6 - 500 - 294 = -788: the sum is kept negative and not cut off at zero, so the surplus can
    // make up for other chunks on the partition.
    EXPECT_EQ(requiredBytes[RootfsPartition], 6 + (1000 - 1500) + (6 - 300));
    // An existing size is logged only where a file is replaced. The link and the directories of
    // the listing get no lines.
    EXPECT_EQ(newLines(), QStringList({
                              QStringLiteral("    extracting 'app_tart' from tar file 'app.tar.gz'..."),
                              QStringLiteral("        file './a.txt': required size: 6 bytes."),
                              QStringLiteral("            effective required size: 6 bytes."),
                              QStringLiteral("        file './lib/libx.so.1': required size: 1000 bytes."),
                              QStringLiteral("            existing file size: 1500 bytes."),
                              QStringLiteral("            effective required size: -500 bytes."),
                              QStringLiteral("        file './with space/b c.txt': required size: 6 bytes."),
                              QStringLiteral("            existing file size: 300 bytes."),
                              QStringLiteral("            effective required size: -294 bytes."),
                          }));
    EXPECT_TRUE(tmpEntries().isEmpty());
}

// The whole archive unpacked, both lists checked, the time stamps of the
// date/time mode applied and post_tar.sh run in the extraction directory.
TEST_F(TarChunkTest, UnpackingVerifiesStampsAndRunsPostTarScript)
{
    addSampleTree();
    // Writes its working directory to a relative path, so the place of the file and its content
    // both tell where the script ran.
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("post_tar.sh"), "#!/bin/sh\npwd > ran-in\n"));
    // Set in the tree before archiving, so that the archive carries the execute permission along.
    ASSERT_TRUE(QFile::setPermissions(tree + QStringLiteral("/post_tar.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/app.tar.gz")));
    // The extraction does not create its destination directory; without this line the pass would
    // fail before unpacking.
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/opt"))));
    ASSERT_TRUE(pass(&TarChunk::countBytes));
    newLines();

    ctx.dateTimeMode = 0;
    // Taken before the pass, to bound the time stamps checked below.
    const QDateTime start = QDateTime::currentDateTime();
    EXPECT_TRUE(pass(&TarChunk::extract));
    EXPECT_EQ(pkg.pos(), nextChunkOffset());

    const QString dir = device(QStringLiteral("/rootfs/opt"));
    const QStringList lines = newLines();
    const int verified = lines.indexOf(QStringLiteral("            all MD5 files verified."));
    // Makes sure the line was found before its index is used to cut the list.
    ASSERT_GT(verified, 2) << lines.join('\n').toStdString();
    // The digests are verified before the entries are checked and stamped. The script comes last,
    // so it finds a verified and stamped tree.
    EXPECT_EQ(lines.mid(0, verified + 2),
              QStringList({
                  QStringLiteral("    checking extraction destination directory '") + dir + QStringLiteral("'"),
                  QStringLiteral("    dearchiving '/rootfs/opt/app.tar.gz and installing in '") + dir + QStringLiteral("'"),
                  QStringLiteral("        verifying md5 checksum for each extracted file..."),
                  QStringLiteral("            all MD5 files verified."),
                  QStringLiteral("        verifying tar elements sucessfully creation..."),
              }));
    EXPECT_EQ(lines.filter(QStringLiteral("setting date time: ")).size(), 7) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({QStringLiteral("        executing post_tar.sh script..."),
                                                        QStringLiteral("        completed successfully.")}));

    EXPECT_EQ(readAll(dir + QStringLiteral("/with space/b c.txt")), "bravo\n");
    // The link is stored with the relative target libx.so.1; symLinkTarget() returns it as an
    // absolute path.
    EXPECT_EQ(QFileInfo(dir + QStringLiteral("/lib/libx.so")).symLinkTarget(), dir + QStringLiteral("/lib/libx.so.1"));
    EXPECT_EQ(readAll(dir + QStringLiteral("/ran-in")).trimmed(), dir.toLocal8Bit());
    // The list files and the script are tools of the installation and must not stay on the device
    // once it succeeded.
    for (const char *gone : {"/app_tart", "/app_md5", "/post_tar.sh"})
        EXPECT_FALSE(QFileInfo::exists(dir + QLatin1String(gone))) << gone;
    // Mode 0: the current time, to the minute.
    const QDateTime stamped = QFileInfo(dir + QStringLiteral("/a.txt")).lastModified();
    EXPECT_EQ(stamped.time().second(), 0);
    // Cutting off the seconds moves the stamp back by up to 59 seconds; the rest of the 120 leaves
    // room for a slow run.
    EXPECT_LE(qAbs(stamped.secsTo(start)), 120);
    // Every entry's size was reported as it was unpacked.
    EXPECT_EQ(progress.total, treeFileSize(QStringLiteral("app_tart")) + treeFileSize(QStringLiteral("app_md5")) + 6 + 1000
                                  + 6 + treeFileSize(QStringLiteral("post_tar.sh")));
    EXPECT_TRUE(TakeErrorText().isEmpty());
}

// Also shows that an unconditional tar can be extracted without a counting pass before it.
TEST_F(TarChunkTest, ModeTwoKeepsTheArchiveTimes)
{
    addSampleTree();
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/data.tar"), Compression::None));
    ctx.dateTimeMode = 2;
    EXPECT_TRUE(pass(&TarChunk::extract));
    // Creating files in a directory changes its own time, so /lib can only show the archive's time
    // if that was set after its content had been unpacked.
    for (const char *entry : {"/a.txt", "/with space/b c.txt", "/lib"})
        EXPECT_EQ(QFileInfo(device(QStringLiteral("/rootfs")) + QLatin1String(entry)).lastModified().toSecsSinceEpoch(),
                  TarFixture::archiveTime)
            << entry;
    EXPECT_TRUE(newLines().filter(QStringLiteral("setting date time")).isEmpty());
}

// After the first missing entry the rest is still checked and reported,
// without time stamps; post_tar.sh does not run.
TEST_F(TarChunkTest, MissingEntriesAreAllReportedAndStopTheStamps)
{
    addSampleTree();
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("post_tar.sh"), "#!/bin/sh\nexit 0\n"));
    // The two names sort behind a.txt and before lib, so one entry is handled before the first gap
    // and several come after it.
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("b-missing.txt"), "gone\n"));
    ASSERT_TRUE(TarFixture::addDir(tree, QStringLiteral("c-missing-dir")));
    // The inventory is made while both entries still exist; removing them afterwards leaves them
    // in the listing but not in the archive.
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app")));
    // The listing names them, the archive does not carry them, and the
    // digest list does not ask for them.
    ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/b-missing.txt")));
    ASSERT_TRUE(QDir(tree).rmdir(QStringLiteral("c-missing-dir")));
    QByteArray sums = readAll(tree + QStringLiteral("/app_md5"));
    // Cuts one whole line out of the digest list: 32 digits, then two spaces, 15 characters of
    // path and the line end, 32 + 18 bytes. Left in, md5sum would fail on the missing file and the
    // entries would never be reported.
    sums.replace(sums.indexOf("  ./b-missing.txt") - 32, 32 + 18, "");
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/app_md5"), sums));
    QStringList lines;
    ASSERT_NO_FATAL_FAILURE(extractFailing(lines));
    const QString dir = device(QStringLiteral("/rootfs"));
    const int verifying = lines.indexOf(QStringLiteral("        verifying tar elements sucessfully creation..."));
    ASSERT_GE(verifying, 0) << lines.join('\n').toStdString();
    // In name order: "./a.txt" is stamped, the two missing entries are
    // reported, and nothing after them is stamped.
    ASSERT_EQ(lines.size(), verifying + 4) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.at(verifying + 1).startsWith(QStringLiteral("            setting date time: ")));
    EXPECT_TRUE(lines.at(verifying + 1).endsWith(QStringLiteral(" to: '") + dir + QStringLiteral("/a.txt'.")));
    // A missing directory is reported as "dir" and with the slash its listing line ends in.
    EXPECT_EQ(lines.mid(verifying + 2),
              QStringList({
                  QStringLiteral("            ERROR: file '") + dir + QStringLiteral("/b-missing.txt' doesn't exist."),
                  QStringLiteral("            ERROR: dir '") + dir + QStringLiteral("/c-missing-dir/' doesn't exist."),
              }));
    // Checked and present, but after the first gap, so it keeps the time from the archive instead
    // of the current one.
    EXPECT_EQ(QFileInfo(dir + QStringLiteral("/lib/libx.so.1")).lastModified().toSecsSinceEpoch(), TarFixture::archiveTime);
    // The script is removed only after it has run successfully, so here it is still there. The
    // listing is removed in spite of the failure.
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/post_tar.sh")));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/app_tart")));
    EXPECT_TRUE(TakeErrorText().isEmpty());
}

// The listing's entries are looked at while md5sum runs; whatever resolves
// to the digest list, which is removed when md5sum ends, is looked at again.
TEST_F(TarChunkTest, EntriesThatAreTheDigestListAreMissingAfterTheDigestCheck)
{
    addSampleTree();
    // Resolves as long as app_md5 exists and dangles once that file is removed.
    ASSERT_TRUE(TarFixture::addLink(tree, QStringLiteral("to-md5"), QStringLiteral("app_md5")));
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app")));
    QByteArray listing = readAll(tree + QStringLiteral("/app_tart"));
    // Listed as plain files: the list itself, and the link to it.
    listing += "-rw-r--r-- root/root        10 2001-01-01 10:00 ./app_md5\n"
               "-rw-r--r-- root/root        10 2001-01-01 10:00 ./to-md5\n";
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/app_tart"), listing));
    QStringList lines;
    // The digests themselves are correct here; the pass has to fail because of the two entries
    // alone.
    ASSERT_NO_FATAL_FAILURE(extractFailing(lines));
    const QString dir = device(QStringLiteral("/rootfs"));
    // While md5sum runs both names exist, so a result remembered from that time would be wrong for
    // both of them.
    for (const char *name : {"/app_md5", "/to-md5"}) {
        const QString missing = QStringLiteral("            ERROR: file '") + dir + QLatin1String(name)
                                + QStringLiteral("' doesn't exist.");
        EXPECT_TRUE(lines.contains(missing)) << missing.toStdString() << "\n" << lines.join('\n').toStdString();
    }
}

TEST_F(TarChunkTest, FailedDigestCheckAndFailedScriptAreLoggedAndRecorded)
{
    addSampleTree();
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("app")));
    // Changed after its digest was listed.
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/a.txt"), "ALPHA\n"));
    // Archived without a new inventory, which would list the digest of the changed file and let
    // the check pass.
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/app.tar.gz"), Compression::Gzip, -1, false));
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/opt"))));
    newLines();

    EXPECT_FALSE(pass(&TarChunk::extract));
    QStringList lines = newLines();
    const int failed = lines.indexOf(QStringLiteral("        error verifiyng md5 files."));
    // Found first, as the lines after it are read by position.
    ASSERT_GE(failed, 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.at(failed + 1), QStringLiteral("            process stderr:"));
    // Only the words that matter are compared; the rest of the line is md5sum's own text.
    EXPECT_TRUE(lines.at(failed + 2).contains(QStringLiteral("did NOT match"))) << lines.at(failed + 2).toStdString();
    // The standard output follows the error output and names just the file that failed, not those
    // that matched.
    EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({QStringLiteral("            process output:"),
                                                        QStringLiteral("                ./a.txt: FAILED")}));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [412]: error verifiyng md5 files.\n"));
    // The digest list is removed when md5sum has ended, whatever its result.
    EXPECT_FALSE(QFileInfo::exists(device(QStringLiteral("/rootfs/opt/app_md5"))));

    // A script that fails stays where it is.
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("post_tar.sh"), "#!/bin/sh\necho broken >&2\nexit 3\n"));
    ASSERT_TRUE(QFile::setPermissions(tree + QStringLiteral("/post_tar.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // This time the inventory is made again, so the changed a.txt matches its digest and the pass
    // gets as far as the script.
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/opt/app.tar.gz")));
    EXPECT_FALSE(pass(&TarChunk::extract));
    lines = newLines();
    // The script's error output is copied into the log below the failure, which is where its cause
    // can be read.
    EXPECT_EQ(lines.mid(lines.size() - 4), QStringList({
                                               QStringLiteral("        executing post_tar.sh script..."),
                                               QStringLiteral("error executing post tar extraction script: post_tar.sh."),
                                               QStringLiteral("            process stderr:"),
                                               QStringLiteral("                broken"),
                                           }));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [412]: error executing post tar extraction script: post_tar.sh\n"));
    EXPECT_TRUE(QFileInfo::exists(device(QStringLiteral("/rootfs/opt/post_tar.sh"))));
}

// Two failures at different points: a missing directory stops the pass before anything is
// unpacked, a missing digest list only after unpacking, when there is nothing to verify against.
TEST_F(TarChunkTest, MissingDirectoryOrDigestListFailsBeforeVerifying)
{
    addSampleTree();
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/absent/app.tar.gz")));
    EXPECT_FALSE(pass(&TarChunk::extract));
    EXPECT_EQ(newLines(), QStringList({
                              QStringLiteral("    checking extraction destination directory '")
                                  + device(QStringLiteral("/rootfs/absent")) + QStringLiteral("'"),
                              QStringLiteral("        invalid destination directory for tar: '/rootfs/absent/app.tar.gz'"),
                          }));

    // An archive named differently from its list files.
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/renamed.tar"), Compression::None, -1, false));
    // The tree still holds app_tart and app_md5 from the first archive, but the destination
    // renamed.tar makes the pass look for renamed_md5.
    EXPECT_FALSE(pass(&TarChunk::extract));
    EXPECT_EQ(newLines().last(), QStringLiteral("        ") + device(QStringLiteral("/rootfs/renamed_md5")) + QStringLiteral(" does not exist."));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [413]: can't find tar *_md5 list file.\n"));
}

// A destination whose directory leaves its partition, by ".." or through a
// link pointing elsewhere, unpacks nothing.
TEST_F(TarChunkTest, DirectoryOutsideThePartitionIsRefused)
{
    // The check has to be made on the resolved directory: the first path leaves through "..",
    // while the second looks like an ordinary directory below /rootfs and leaves only through the
    // link.
    addSampleTree();
    const QString outside = root.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, device(QStringLiteral("/rootfs/elsewhere"))));
    for (const char *destination : {"/rootfs/../../outside/app.tar", "/rootfs/elsewhere/app.tar"}) {
        SCOPED_TRACE(destination);
        ASSERT_TRUE(openTar(QLatin1String(destination), Compression::None));
        newLines();
        EXPECT_FALSE(pass(&TarChunk::extract));
        EXPECT_EQ(newLines().last(), QStringLiteral("        refused destination outside its partition: '")
                                         + QLatin1String(destination) + QStringLiteral("'"));
        // The refusal must come before unpacking; a check made afterwards would find files here.
        EXPECT_TRUE(QDir(outside).isEmpty());
    }
}

// Skipping is a success, and the extraction reports the bytes the counting pass had added for this
// tar. Otherwise the progress would end short of the announced total.
TEST_F(TarChunkTest, ConditionedOutTarWritesNothingAndReportsItsWeight)
{
    addSampleTree();
    Chunk::setConditionResult(9, false);
    ASSERT_TRUE(openTar(QStringLiteral("/rootfs/skip/app.tar.bz2"), Compression::Bzip2, 9));
    // The directory exists, so that its emptiness at the end is due to the condition and not to a
    // failed extraction.
    ASSERT_TRUE(QDir().mkpath(device(QStringLiteral("/rootfs/skip"))));
    const qint64 before = Chunk::bytesToProcess();
    ASSERT_TRUE(pass(&TarChunk::countBytes));
    const qint64 weight = Chunk::bytesToProcess() - before;
    newLines();

    EXPECT_TRUE(pass(&TarChunk::extract));
    EXPECT_EQ(pkg.pos(), nextChunkOffset());
    EXPECT_EQ(progress.total, weight);
    EXPECT_EQ(newLines(), QStringList({QStringLiteral("        condition [9] not satisfied for tar creation: '/rootfs/skip/app.tar.bz2'.")}));
    EXPECT_TRUE(QDir(device(QStringLiteral("/rootfs/skip"))).isEmpty());

    // A tar the counting pass never met.
    TarChunk fresh(&progress);
    pkg.seek(payloadOffset());
    EXPECT_FALSE(fresh.extract(pkg, ctx));
}

// A list is cut only at line ends, into parts that together are the list
// in order; short lists and a single part are not cut.
TEST(Md5ListCheckSplit, PartsAreWholeLinesThatMakeUpTheList)
{
    // Lines of two lengths, every seventh a long one, so that equal shares of the bytes do not
    // simply fall on line ends.
    QByteArray lines;
    for (int i = 0; i < 300; ++i)
        lines += QByteArray(i % 7 == 0 ? 90 : 40, 'a' + char(i % 26)) + "  ./f" + QByteArray::number(i) + "\n";
    // The first line is 5001 of about 6900 bytes, so for four parts the first two quarter marks
    // lie inside it. The list must still come out as four parts, none of them empty.
    QByteArray unevenLines = QByteArray(5000, 'x') + "\n";
    for (int i = 0; i < 200; ++i)
        unevenLines += "d  ./g" + QByteArray::number(i) + "\n";
    struct Case
    {
        const char *what;
        QByteArray list;
        int parts;
        // The cases on either side of the limit: up to "./f126" the list has 127 lines and is left
        // whole, up to "./f127" it has 128 and is cut.
        int expectedParts; // 0: not cut
    };
    const Case cases[] = {
        {"three parts", lines, 3, 3},
        {"eight parts", lines, 8, 8},
        {"no line end at the end", lines.chopped(1), 4, 4},
        {"one very long first line", unevenLines, 4, 4},
        {"one part", lines, 1, 0},
        {"fewer lines than are worth cutting", lines.left(lines.indexOf("./f126\n") + 7), 4, 0},
        {"as many lines as are worth cutting", lines.left(lines.indexOf("./f127\n") + 7), 4, 4},
        {"empty", QByteArray(), 4, 0},
    };
    for (const Case &c : cases) {
        // An empty result stands for "not cut"; the caller then has no parts to work with and
        // needs the list itself.
        const QList<QByteArray> pieces = Md5ListCheck::split(c.list, c.parts);
        EXPECT_EQ(pieces.size(), c.expectedParts) << c.what;
        if (pieces.isEmpty())
            continue;
        // Nothing may be lost, repeated or moved between the parts, or a file would go unchecked.
        EXPECT_EQ(pieces.join(), c.list) << c.what;
        for (int i = 0; i < pieces.size(); ++i) {
            EXPECT_FALSE(pieces[i].isEmpty()) << c.what << " part " << i;
            // The last part is exempt, because the list itself may lack its final line end, as in
            // the case made with chopped(1).
            if (i + 1 < pieces.size()) {
                EXPECT_TRUE(pieces[i].endsWith('\n')) << c.what << " part " << i;
            }
        }
    }
}

} // namespace
