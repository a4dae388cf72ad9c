/*
 * Checks how the volumes of a split package are joined into one readable stream. The fixture
 * writes volumes of known bytes into a temporary directory, gives a name to a CompositeFile and
 * compares what reads, seeks and kernel copies deliver with the joined contents. Complaints go to
 * a shared error text that TakeErrorText returns and empties, so a test that compares a message
 * must have drained the older ones first. The copy tests run one common sequence against two
 * targets, on the same kind of file system and on another, because the kernel copies by different
 * means there.
 */
#include "app/Log.h"
#include "pkg/BlockDigests.h"
#include "pkg/CompositeFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// A byte pattern that differs at every offset, so a read from the wrong place
// shows.
QByteArray pattern(int size, int seed)
{
    // 7 is odd, so the values pass through all 256 bytes before they repeat. The seed shifts the
    // start: seed 1 begins 31, 38, 45 and seed 2 begins 62, 69, 76, so a byte from the
    // neighbouring volume at the same offset is off by 31.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed * 31) & 0xff);
    return bytes;
}

// The helpers are public because copyAcrossVolumes, a free function, calls them on the fixture it
// is given.
class CompositeFileTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The error text outlives a single test; what an earlier one left there would spoil the
        // exact comparisons below.
        TakeErrorText();
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // Returns the bytes written, so that a test can build the expected package by adding up its
    // volumes. The order in which the operands of such a sum are evaluated does not matter, as
    // each call writes its own file. The file is closed, and so flushed, when f goes out of scope.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    QByteArray create(const QString &name, int size, int seed)
    {
        const QByteArray bytes = pattern(size, seed);
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return bytes;
    }

    // Makes a single read call of at most max bytes, 1 MiB by default. An error and the end of the
    // package both come back as an empty array, so tests that must tell -1 from 0 call read()
    // themselves.
    QByteArray readAll(CompositeFile &file, qint64 max = 1 << 20)
    {
        QByteArray out(int(max), '\0');
        const qint64 n = file.read(out.data(), max);
        out.resize(int(qMax<qint64>(n, 0)));
        return out;
    }

    QTemporaryDir dir;
};

TEST_F(CompositeFileTest, SingleFileIsOneVolume)
{
    const QByteArray content = create(QStringLiteral("update.pkg"), 100, 1);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("update.pkg")));
    EXPECT_EQ(file.fileName(), path(QStringLiteral("update.pkg")));
    ASSERT_EQ(file.volumeCount(), 1);
    // The size is known from the volume list already, before anything is opened.
    EXPECT_EQ(file.size(), 100);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(readAll(file), content);
    EXPECT_EQ(file.pos(), 100);
    EXPECT_TRUE(TakeErrorText().isEmpty());
}

TEST_F(CompositeFileTest, ThreeNumberedVolumesReadAcrossBoundaries)
{
    const QByteArray whole = create(QStringLiteral("update.pkg.001"), 100, 1)
        + create(QStringLiteral("update.pkg.002"), 100, 2) + create(QStringLiteral("update.pkg.003"), 50, 3);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("update.pkg.001")));
    // The package goes by the name without its volume number, while volumeName() counts from 0 and
    // gives the real file names.
    EXPECT_EQ(file.fileName(), path(QStringLiteral("update.pkg")));
    ASSERT_EQ(file.volumeCount(), 3);
    EXPECT_EQ(file.volumeName(2), path(QStringLiteral("update.pkg.003")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 250);

    // 40 bytes before the end of volume 1: 40 of volume 1, then 60 of volume 2.
    ASSERT_TRUE(file.seek(60));
    // Positions 60 to 159 of the package: the volume end at 100 must not cut the read short.
    EXPECT_EQ(readAll(file, 100), whole.mid(60, 100));
    EXPECT_EQ(file.pos(), 160);

    // One read over all three volumes, asking for more than there is.
    ASSERT_TRUE(file.seek(0));
    // 300 bytes are asked for and 250 exist, so the result is shorter without being an error; the
    // next read then finds the end.
    EXPECT_EQ(readAll(file, 300), whole);
    EXPECT_EQ(file.pos(), 250);
    EXPECT_EQ(readAll(file, 10), QByteArray());
}

// Copies from `file` to `fd` in pieces of `piece` until `until` bytes are
// copied or the package ends; the bytes copied.
qint64 copyPieces(CompositeFile &file, int fd, qint64 piece, qint64 until)
{
    // copyTo may copy less than it was asked for, for example up to a volume's end, so the sum
    // decides when to stop, not the number of calls.
    qint64 copied = 0;
    while (copied < until) {
        // The last piece is cut to what is missing, so the copy never runs past until.
        const qint64 n = file.copyTo(fd, qMin(piece, until - copied));
        EXPECT_GE(n, 0) << "the kernel copy was refused at " << file.pos();
        // 0 is the end of the package and a negative value a refusal; going on after either would
        // loop forever.
        if (n <= 0)
            break;
        copied += n;
    }
    return copied;
}

// A directory on a file system of another kind than `than`'s, where the
// kernel will not copy_file_range from `than`; empty when there is none.
QString otherKindOfFileSystem(const QString &than)
{
    // Compares the f_type of both file systems, not the device, since two mounts of the same kind
    // would not force the kernel's other way of copying.
    struct statfs own;
    if (::statfs(QFile::encodeName(than).constData(), &own) != 0)
        return QString();
    for (const QString &candidate : {QStringLiteral("/dev/shm"), QStringLiteral("/tmp"), QDir::currentPath()}) {
        struct statfs other;
        // A candidate that does not exist fails statfs and is passed over; one that cannot be
        // written to is of no use for the output file.
        if (::statfs(QFile::encodeName(candidate).constData(), &other) == 0 && other.f_type != own.f_type
            && ::access(QFile::encodeName(candidate).constData(), W_OK) == 0)
            return candidate;
    }
    return QString();
}

// The copies of CopyTo* into a file in `outDir`.
void copyAcrossVolumes(CompositeFileTest &test, const QString &outDir)
{
    // The first read's read-ahead block runs from volume 1 into volume 2,
    // so the volumes stand far beyond the position the reads left.
    const QByteArray whole = test.create(QStringLiteral("a.pkg.001"), 40000, 1)
        + test.create(QStringLiteral("a.pkg.002"), 30000, 2) + test.create(QStringLiteral("a.pkg.003"), 150000, 3);
    // The volumes end at 40000, 70000 and 220000; the positions below are chosen around these
    // ends.
    CompositeFile file;
    file.setFileName(test.path(QStringLiteral("a.pkg.001")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QTemporaryDir out(outDir + QStringLiteral("/composite-XXXXXX"));
    ASSERT_TRUE(out.isValid());
    const QString outName = out.filePath(QStringLiteral("out.bin"));
    // copyTo writes to a plain descriptor. Nothing here moves its offset, so the three copies land
    // one after another in the output file.
    const int fd = ::open(QFile::encodeName(outName).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);

    // Leaves the position at 10, with more of the package already read ahead than was handed out.
    // The copy has to begin at 10, not where the underlying file stands.
    EXPECT_EQ(test.readAll(file, 10), whole.left(10));
    // From the block, then from its end through volume 2 into volume 3.
    EXPECT_EQ(copyPieces(file, fd, 50000, 100000), 100000);
    // 10 read and 100000 copied; the position is now 30010 bytes into volume 3.
    EXPECT_EQ(file.pos(), 100010);
    // A read between copies, served by a new block.
    EXPECT_EQ(test.readAll(file, 7), whole.mid(100010, 7));
    // Back before that block: the kernel alone, over both volume ends.
    ASSERT_TRUE(file.seek(30000));
    // From 30000 to 80000, past the ends at 40000 and 70000. The piece is larger than the whole
    // stretch, so copyPieces asks for all of it at once.
    EXPECT_EQ(copyPieces(file, fd, 1 << 20, 50000), 50000);
    EXPECT_EQ(file.pos(), 80000);
    // Into the block again, and on to the end of the package.
    ASSERT_TRUE(file.seek(100017));
    // The limit is more than the 119983 bytes left, so the loop ends because copyTo returns 0 at
    // the end of the package.
    EXPECT_EQ(copyPieces(file, fd, 1 << 20, whole.size()), whole.size() - 100017);
    EXPECT_EQ(file.copyTo(fd, 100), 0);
    EXPECT_EQ(file.pos(), whole.size());
    ::close(fd);

    QFile written(outName);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The 7 bytes read at 100010 are absent: reads move the package's position but write nothing
    // to the descriptor.
    EXPECT_EQ(written.readAll(), whole.mid(10, 100000) + whole.mid(30000, 50000) + whole.mid(100017));
}

TEST_F(CompositeFileTest, CopyToGoesOnWhereTheReadsLeftOffAcrossVolumes)
{
    copyAcrossVolumes(*this, dir.path());
}

// Where copy_file_range refuses (EXDEV), the kernel still copies: the same
// bytes and positions.
TEST_F(CompositeFileTest, CopyToAnotherKindOfFileSystemGoesOnAlike)
{
    const QString other = otherKindOfFileSystem(dir.path());
    // Without a second kind of file system there is nothing to try, which is no failure.
    if (other.isEmpty())
        GTEST_SKIP() << "no writable file system of another kind than " << qPrintable(dir.path());
    copyAcrossVolumes(*this, other);
}

TEST_F(CompositeFileTest, CopyToIsRefusedWhileReadsAreVerifiedAndReadsGoOn)
{
    const QByteArray whole = create(QStringLiteral("a.pkg"), 100000, 1);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    BlockDigests digests;
    // The digests must cover the whole package before they are handed over: start() is told the
    // full size and add() gets every byte.
    ASSERT_TRUE(digests.start(whole.size()));
    ASSERT_TRUE(digests.add(whole.constData(), whole.size()));
    ASSERT_TRUE(file.seek(0));
    // The digests are moved into the file, so the local object must not be used afterwards.
    file.serveVerifiedReads(std::move(digests));
    const int fd = ::open(QFile::encodeName(path(QStringLiteral("out.bin"))).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(readAll(file, 10), whole.left(10));
    // Only checked blocks may be used: the caller reads instead, from the
    // same place.
    EXPECT_EQ(file.copyTo(fd, 1000), -1);
    // The refusal leaves the position alone, so a caller can fall back to read() without seeking.
    EXPECT_EQ(file.pos(), 10);
    EXPECT_EQ(readAll(file, 1000), whole.mid(10, 1000));
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Nothing may reach the target before the refusal either, or the fallback would write those
    // bytes twice.
    EXPECT_EQ(st.st_size, 0);
    ::close(fd);
}

TEST_F(CompositeFileTest, LargeReadsAfterAShortOneGoOnAcrossVolumes)
{
    // As the digest pass reads: a short field, then blocks of 64 KiB from
    // the middle of the read-ahead block on, over volume ends.
    const QByteArray whole = create(QStringLiteral("a.pkg.001"), 100000, 1)
        + create(QStringLiteral("a.pkg.002"), 70000, 2) + create(QStringLiteral("a.pkg.003"), 30000, 3);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg.001")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray got = readAll(file, 16);
    // Ends at the first empty read. A failed read looks the same here, but then the collected
    // bytes are too few and the comparison below fails.
    for (QByteArray block; !(block = readAll(file, 64 * 1024)).isEmpty();)
        got += block;
    EXPECT_EQ(got, whole);
    EXPECT_EQ(file.pos(), whole.size());
}

// Volume 3 exists but 2 does not, so the package ends after volume 1 instead of being joined with
// a gap.
TEST_F(CompositeFileTest, DiscoveryStopsAtTheFirstMissingVolume)
{
    create(QStringLiteral("update.pkg.001"), 10, 1);
    create(QStringLiteral("update.pkg.003"), 10, 3);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("update.pkg.001")));
    EXPECT_EQ(file.volumeCount(), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 10);
}

// The name without a number stands for volume 1, so the search goes on with .002 and no .001 is
// needed.
TEST_F(CompositeFileTest, PlainNameFollowedByNumberedVolumesIsSplit)
{
    const QByteArray whole = create(QStringLiteral("update.pkg"), 30, 1) + create(QStringLiteral("update.pkg.002"), 20, 2);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("update.pkg")));
    ASSERT_EQ(file.volumeCount(), 2);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(readAll(file), whole);
}

TEST_F(CompositeFileTest, UpperCaseNamesAreAccepted)
{
    const QByteArray whole = create(QStringLiteral("UPDATE.PKG.001"), 30, 1) + create(QStringLiteral("UPDATE.PKG.002"), 20, 2);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("UPDATE.PKG.001")));
    // Only the number is cut off; the case of the rest is kept, and the second volume is found
    // with the same spelling.
    EXPECT_EQ(file.fileName(), path(QStringLiteral("UPDATE.PKG")));
    ASSERT_EQ(file.volumeCount(), 2);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(readAll(file), whole);
}

TEST_F(CompositeFileTest, EmptyVolumeInTheMiddleIsCrossed)
{
    const QByteArray whole = create(QStringLiteral("a.pkg.001"), 10, 1) + create(QStringLiteral("a.pkg.002"), 0, 2)
        + create(QStringLiteral("a.pkg.003"), 10, 3);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg.001")));
    ASSERT_EQ(file.volumeCount(), 3);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(5));
    // 5 bytes from volume 1 and 5 from volume 3. The empty volume yields 0 bytes in between, which
    // must not be taken for the end of the package.
    EXPECT_EQ(readAll(file, 10), whole.mid(5, 10));
}

TEST_F(CompositeFileTest, NamesThatAreNotPackageNamesAreRefused)
{
    // A later volume cannot open a package, and a number needs three digits. The two names with a
    // line end matter because $ in Perl-style patterns also matches before a final line end.
    const QStringList refused = {QStringLiteral("update.pkg.002"), QStringLiteral("update.pkgx"),
                                 QStringLiteral("update"), QStringLiteral("update.pk"),
                                 QStringLiteral("update.pkg.01"), QStringLiteral("update.pkg\n"),
                                 QStringLiteral("update.pkg.001\n")};
    for (const QString &name : refused) {
        // The file really exists under each name, so the refusal can only come from the name.
        create(name, 10, 1);
        CompositeFile file;
        file.setFileName(path(name));
        // The comparison is exact, so there is one message and no other, and it empties the text
        // for the next name.
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Warning [602]: Invalid composite file name (") + path(name)
                                       + QStringLiteral(")\n"))
            << name.toStdString();
        EXPECT_TRUE(file.fileName().isEmpty());
        EXPECT_EQ(file.volumeCount(), 0);
        EXPECT_FALSE(file.open(QIODevice::ReadOnly));
    }
}

TEST_F(CompositeFileTest, RefusedNameKeepsTheEarlierVolumes)
{
    create(QStringLiteral("a.pkg"), 10, 1);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg")));
    file.setFileName(path(QStringLiteral("a.pkg.002")));
    // The name is cleared while the volume list stays, so an empty fileName() does not mean that
    // there are no volumes.
    EXPECT_TRUE(file.fileName().isEmpty());
    EXPECT_EQ(file.volumeCount(), 1);
}

TEST_F(CompositeFileTest, RenamingAClosedFileReplacesTheVolumeList)
{
    create(QStringLiteral("a.pkg"), 10, 1);
    create(QStringLiteral("a.pkg.002"), 10, 2);
    create(QStringLiteral("b.pkg"), 7, 3);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg")));
    ASSERT_EQ(file.volumeCount(), 2);
    // The first name replaces nothing and gives no warning; only a list that already holds volumes
    // does.
    EXPECT_TRUE(TakeErrorText().isEmpty());
    file.setFileName(path(QStringLiteral("b.pkg")));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Warning [601]: Old volume list will be cleared.\n"));
    EXPECT_EQ(file.volumeCount(), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // 7 bytes are b.pkg alone; a volume kept from the old list would add 10.
    EXPECT_EQ(file.size(), 7);
}

TEST_F(CompositeFileTest, SetFileNameWhileOpenIsRefusedAndKeepsTheOpenVolumes)
{
    const QByteArray content = create(QStringLiteral("a.pkg"), 10, 1);
    create(QStringLiteral("b.pkg"), 20, 2);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    file.setFileName(path(QStringLiteral("b.pkg")));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [600]: Can't set filename: file is opened.\n"));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.fileName(), path(QStringLiteral("a.pkg")));
    // Reading still starts at the beginning of a.pkg, so the refused call did not disturb the open
    // volumes.
    EXPECT_EQ(readAll(file), content);
}

TEST_F(CompositeFileTest, SeekToTheEndReadsNothingAndBeyondFails)
{
    create(QStringLiteral("a.pkg.001"), 10, 1);
    const QByteArray second = create(QStringLiteral("a.pkg.002"), 10, 2);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg.001")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));

    // A position at a volume's end selects that volume; reading goes on in
    // the next one.
    ASSERT_TRUE(file.seek(10));
    EXPECT_EQ(file.pos(), 10);
    EXPECT_EQ(readAll(file, 4), second.left(4));

    ASSERT_TRUE(file.seek(20));
    EXPECT_EQ(file.pos(), 20);
    char c;
    // At the end a read returns 0; -1 is kept for files that are not open.
    EXPECT_EQ(file.read(&c, 1), 0);
    ASSERT_TRUE(file.seek(3));
    // 20 bytes exist, so 20 is the last position allowed. The failed seek does not return to 3 but
    // stands at the end.
    EXPECT_FALSE(file.seek(21));
    // A failed seek past the end leaves nothing to read.
    EXPECT_EQ(file.pos(), 20);
    EXPECT_EQ(file.read(&c, 1), 0);
    EXPECT_FALSE(file.seek(-1));
}

TEST_F(CompositeFileTest, SeekWithOrigin)
{
    create(QStringLiteral("a.pkg.001"), 10, 1);
    create(QStringLiteral("a.pkg.002"), 10, 2);
    CompositeFile file;
    file.setFileName(path(QStringLiteral("a.pkg.001")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The second argument is the origin: 0 counts from the start, 1 from the current position. The
    // chain runs 4, 4 + 9 = 13, 13 - 3 = 10; then 10 + 11 = 21 lies beyond the 20 bytes. Origin 2
    // is refused even with offset 0.
    EXPECT_EQ(file.seek(4, 0), 4);
    EXPECT_EQ(file.seek(9, 1), 13);
    EXPECT_EQ(file.seek(-3, 1), 10);
    EXPECT_EQ(file.seek(11, 1), -1);
    EXPECT_EQ(file.seek(0, 2), -1);
}

TEST_F(CompositeFileTest, StatDescribesTheFirstVolume)
{
    create(QStringLiteral("a.pkg.001"), 10, 1);
    create(QStringLiteral("a.pkg.002"), 30, 2);
    CompositeFile file;
    struct stat st;
    EXPECT_EQ(file.stat(&st), -1);
    file.setFileName(path(QStringLiteral("a.pkg.001")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_EQ(file.stat(&st), 0);
    // 10 is the first volume alone; the package has 40 bytes, so its length must be taken from
    // size().
    EXPECT_EQ(st.st_size, 10);
}

TEST_F(CompositeFileTest, MissingFirstVolumeOrClosedFileCannotBeRead)
{
    CompositeFile file;
    char c;
    EXPECT_EQ(file.read(&c, 1), -1);
    EXPECT_FALSE(file.seek(0));
    file.setFileName(path(QStringLiteral("missing.pkg")));
    // Setting a name does not check that the first volume exists; only open() finds that out.
    EXPECT_EQ(file.volumeCount(), 1);
    EXPECT_FALSE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.read(&c, 1), -1);

    create(QStringLiteral("a.pkg"), 10, 1);
    file.setFileName(path(QStringLiteral("a.pkg")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.read(&c, 1), -1);
    // Closed again, the name may change without a complaint but the
    // replacement of the volume list.
    TakeErrorText();
    // Even the same name counts as a replacement, since the list from before the close is still
    // there.
    file.setFileName(path(QStringLiteral("a.pkg")));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Warning [601]: Old volume list will be cleared.\n"));
}

} // namespace
