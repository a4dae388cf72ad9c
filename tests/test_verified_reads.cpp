// Reads of a package that can be trusted: the digest check at open, the
// block check, and a package read through it while its files change.
#include "pkg/BlockDigests.h"
#include "pkg/CompositeFile.h"
#include "pkg/PkgVerifier.h"
#include "tests/support/FileBytes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Set by a test: the kernel's pool is not ready yet, as early after boot.
// getrandom() without GRND_NONBLOCK would wait then; such calls are
// counted instead.
bool poolNotReady = false;
int waitingCalls = 0;
} // namespace

// Takes the place of the C library's getrandom() for this program.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags)
{
    if (poolNotReady) {
        if (!(flags & GRND_NONBLOCK))
            ++waitingCalls;
        errno = EAGAIN;
        return -1;
    }
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

// Sizes and offsets below are written in terms of this, so that they keep falling on, just before
// or just after a block edge if the block size changes.
constexpr qint64 block = BlockDigests::blockSize;

QByteArray bytesOf(qint64 size)
{
    // The i / 509 term keeps the pattern from repeating every 256 bytes: bytes 0 and 256 are both
    // 0, but byte 512 is 1. Without it, blocks whose size is a multiple of 256 would all be equal
    // and a swapped block would go unnoticed.
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 509);
    return bytes;
}

// Feeds the bytes in order, with the last piece cut to what is left: 10 bytes in pieces of 7 go in
// as 7 and 3. The piece must be above zero or the loop never ends; empty input adds nothing.
BlockDigests recorded(const QByteArray &bytes, qint64 piece)
{
    BlockDigests digests;
    EXPECT_TRUE(digests.start(bytes.size()));
    for (qint64 at = 0; at < bytes.size(); at += piece)
        EXPECT_TRUE(digests.add(bytes.constData() + at, qMin<qint64>(piece, bytes.size() - at)));
    return digests;
}

TEST(BlockDigests, EveryBlockMatchesItsBytesAndNoOther)
{
    // Sizes around the block size, fed in pieces that do and do not line
    // up with the blocks.
    for (const qint64 size : {qint64(0), qint64(1), block - 1, block, block + 1, 3 * block, 3 * block + 17}) {
        for (const qint64 piece : {qint64(7), block, 3 * block + 5}) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", pieces of " << piece);
            const QByteArray bytes = bytesOf(size);
            const BlockDigests digests = recorded(bytes, piece);
            ASSERT_TRUE(digests.isComplete());
            EXPECT_EQ(digests.digest(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
            const qint64 blocks = (size + block - 1) / block;
            for (qint64 i = 0; i < blocks; ++i) {
                QByteArray data = bytes.mid(i * block, block);
                EXPECT_TRUE(digests.matches(i, data.constData(), data.size())) << "block " << i;
                // One bit changed at the block's first, middle and last byte.
                for (const int at : {0, int(data.size()) / 2, int(data.size()) - 1}) {
                    QByteArray changed = data;
                    changed[at] = char(changed.at(at) ^ 1);
                    EXPECT_FALSE(digests.matches(i, changed.constData(), changed.size())) << "block " << i << " at " << at;
                }
                // The same bytes, two 8-byte groups swapped.
                if (data.size() >= 16) {
                    const QByteArray swapped = data.mid(8, 8) + data.left(8) + data.mid(16);
                    EXPECT_FALSE(digests.matches(i, swapped.constData(), swapped.size())) << "block " << i;
                }
                EXPECT_FALSE(digests.matches(i, data.constData(), data.size() - 1)) << "block " << i;
                // Another block's bytes, where the lengths allow it.
                if (i > 0 && data.size() == block) {
                    EXPECT_FALSE(digests.matches(i, bytes.constData(), block)) << "block " << i;
                }
            }
            EXPECT_FALSE(digests.matches(blocks, bytes.constData(), 0));
        }
    }
}

// A package checked before the kernel's pool is ready: the key comes from
// /dev/urandom at once, without a call that would wait for the pool.
TEST(BlockDigests, KeyIsMadeWithoutWaitingForTheKernelsPool)
{
    poolNotReady = true;
    waitingCalls = 0;
    const QByteArray bytes = bytesOf(2 * block + 5);
    const BlockDigests digests = recorded(bytes, block);
    poolNotReady = false;
    EXPECT_EQ(waitingCalls, 0);
    ASSERT_TRUE(digests.isComplete());
    EXPECT_TRUE(digests.matches(2, bytes.constData() + 2 * block, 5));
    EXPECT_FALSE(digests.matches(2, "abcde", 5));
}

TEST(BlockDigests, TooLargeOrTooMuchIsRefused)
{
    BlockDigests digests;
    EXPECT_FALSE(digests.start(BlockDigests::maxPackageSize + 1));
    EXPECT_TRUE(digests.start(BlockDigests::maxPackageSize + 1, false));
    // The same object is started again, now for 4 bytes, so a fifth exceeds the announced size.
    ASSERT_TRUE(digests.start(4));
    EXPECT_FALSE(digests.add("abcde", 5));
}

class VerifiedReads : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // The package in volumes of these sizes, opened with its blocks recorded.
    void open(const QList<qint64> &volumeSizes)
    {
        qint64 total = 0;
        for (const qint64 size : volumeSizes)
            total += size;
        bytes = bytesOf(total);
        qint64 at = 0;
        for (int i = 0; i < volumeSizes.size(); ++i) {
            // The first volume has the plain name and numbering starts at the second: p.pkg,
            // p.pkg.002, p.pkg.003.
            volumes << (i == 0 ? path(QStringLiteral("p.pkg")) : path(QStringLiteral("p.pkg.%1").arg(i + 1, 3, 10, QLatin1Char('0'))));
            ASSERT_TRUE(writeFile(volumes.last(), bytes.mid(at, volumeSizes[i])));
            at += volumeSizes[i];
        }
        pkg.setFileName(volumes.first());
        ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
        // The digests come from the bytes in memory, not from the files, so a later change on disk
        // cannot alter what reads are compared with.
        pkg.serveVerifiedReads(recorded(bytes, block));
        ASSERT_TRUE(pkg.readsAreVerified());
    }

    // Failures come back as text, which keeps them apart from a short read or an empty one at the
    // end of the package.
    QByteArray readAt(qint64 offset, qint64 n)
    {
        QByteArray out(int(n), '\0');
        if (!pkg.seek(offset))
            return QByteArray("seek failed");
        const qint64 got = pkg.read(out.data(), n);
        return got < 0 ? QByteArray("read failed") : out.left(int(got));
    }

    QTemporaryDir dir;
    QStringList volumes;
    QByteArray bytes;
    CompositeFile pkg;
};

TEST_F(VerifiedReads, ReadsAcrossBlocksAndVolumesGiveThePackageBytes)
{
    // The volumes end at block / 2 + 3 and 5 * block / 2 + 3, so blocks 0 and 2 each span two
    // files.
    open({block / 2 + 3, 2 * block, block + 100});
    const qint64 size = bytes.size();
    EXPECT_EQ(pkg.size(), size);
    const struct
    {
        qint64 offset;
        qint64 n;
    } reads[] = {{0, 8}, {block - 4, 8}, {block / 2, 10}, {0, size}, {size - 1, 10}, {size, 10}, {7, 3 * block}};
    for (const auto &r : reads)
        EXPECT_EQ(readAt(r.offset, r.n), bytes.mid(r.offset, r.n)) << r.offset << " " << r.n;
    EXPECT_FALSE(pkg.seek(size + 1));
    // The last read above ended at 3 * block + 7, so the refused seek is expected to leave the
    // position at the end, not where it was.
    EXPECT_EQ(pkg.pos(), size);
    EXPECT_FALSE(pkg.changedAfterVerification());
}

TEST_F(VerifiedReads, ChangedOrCutBlocksFailAndStayFailed)
{
    struct Case
    {
        const char *what;
        std::function<void(const QStringList &volumes)> change;
    };
    const Case cases[] = {
        {"a byte rewritten in the second volume",
         [](const QStringList &v) {
             QByteArray b = readAll(v.at(1));
             b[10] = char(b.at(10) ^ 1);
             QFile f(v.at(1));
             // ReadWrite does not truncate, so the volume keeps its length and only package offset
             // 2 * block + 10 differs. The change reaches the disk when f is destroyed on return.
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write(b);
         }},
        {"the last volume cut", [](const QStringList &v) { QFile::resize(v.last(), 10); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture and open() appends to the list, so old names must go first.
        volumes.clear();
        pkg.close();
        open({2 * block, 2 * block});
        // The first block, read before the change, keeps serving the bytes
        // that were checked.
        EXPECT_EQ(readAt(0, 16), bytes.left(16));
        c.change(volumes);
        EXPECT_EQ(readAt(8, 16), bytes.mid(8, 16));
        // A read running into the changed block stops at its start.
        EXPECT_EQ(readAt(2 * block - 8, 16), bytes.mid(2 * block - 8, 8));
        // In the first case this block is itself unchanged; it fails because the read before it
        // already ran into the changed one.
        EXPECT_EQ(readAt(3 * block, 8), QByteArray("read failed"));
        EXPECT_TRUE(pkg.changedAfterVerification());
        EXPECT_EQ(readAt(0, 8), QByteArray("read failed"));
    }
}

// copyVerifiedTo: the checked private bytes into a file, never the
// volumes' bytes of the moment.
class VerifiedCopies : public VerifiedReads
{
protected:
    // Copies of `n` from `offset` into a new file opened with `flags`, in
    // pieces of `piece`; what the file holds, or what went wrong.
    QByteArray copyAt(qint64 offset, qint64 n, qint64 piece, int flags = 0)
    {
        const QString to = path(QStringLiteral("out"));
        QFile::remove(to);
        const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | flags, 0644);
        if (out < 0 || !pkg.seek(offset))
            return QByteArray("cannot start");
        qint64 total = 0;
        qint64 got = 0;
        while (total < n && (got = pkg.copyVerifiedTo(out, qMin(piece, n - total))) > 0)
            total += got;
        ::close(out);
        if (got < 0)
            return QByteArray("copy failed after ") + QByteArray::number(total) + ": " + readAll(to);
        return readAll(to);
    }
};

TEST_F(VerifiedCopies, CopiesGiveThePackageBytesFromWhereverTheyStart)
{
    open({block / 2 + 3, 20 * block, block + 100});
    const qint64 size = bytes.size();
    const struct
    {
        qint64 offset;
        qint64 n;
        qint64 piece;
        int flags;
    } copies[] = {
        {0, size, 1 << 20, 0},
        {7, size - 7, 1 << 20, 0},
        {block - 4, 3 * block, 5000, 0},
        {size - 10, 10, 1 << 20, 0},
        // A file the kernel does not splice to gets the same private bytes
        // by write().
        {100, 17 * block, 1 << 20, O_APPEND},
    };
    for (const auto &c : copies) {
        EXPECT_EQ(copyAt(c.offset, c.n, c.piece, c.flags), bytes.mid(c.offset, c.n))
            << c.offset << " " << c.n << " " << c.piece;
        EXPECT_EQ(pkg.pos(), c.offset + c.n);
    }
    ASSERT_TRUE(pkg.seek(size));
    EXPECT_EQ(pkg.copyVerifiedTo(1, 10), 0);
    EXPECT_FALSE(pkg.changedAfterVerification());
}

TEST_F(VerifiedCopies, AChangedBlockIsNeverWrittenAndLaterCopiesFail)
{
    open({4 * block, 4 * block});
    QByteArray changed = bytes.mid(4 * block);
    changed[block + 10] = char(changed.at(block + 10) ^ 1);
    ASSERT_TRUE(writeFile(volumes.at(1), changed));
    // Everything before the changed block is written, none of it.
    EXPECT_EQ(copyAt(0, bytes.size(), 1 << 20),
              QByteArray("copy failed after ") + QByteArray::number(5 * block) + ": " + bytes.left(5 * block));
    EXPECT_TRUE(pkg.changedAfterVerification());
    EXPECT_EQ(copyAt(0, 16, 16), QByteArray("copy failed after 0: "));
}

TEST_F(VerifiedCopies, AFileThatRefusesTheBytesFailsTheCopy)
{
    open({3 * block});
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(pkg.copyVerifiedTo(full, 2 * block), -1);
    ::close(full);
    // Nothing was taken as written: the position stays for the caller.
    EXPECT_EQ(pkg.pos(), 0);
    EXPECT_FALSE(pkg.changedAfterVerification());
}

} // namespace

namespace {

// The digest check reads every byte, and says so.
TEST(DigestCheck, ReadsAndCountsEveryByte)
{
    QTemporaryDir dir;
    const QString name = dir.path() + QStringLiteral("/p.pkg");
    const QByteArray package = withPackageDigest(QByteArray(16, '\0') + bytesOf(3 * block + 5));
    for (const bool damaged : {false, true}) {
        QByteArray bytes = package;
        if (damaged)
            bytes[int(2 * block)] = char(bytes.at(int(2 * block)) ^ 1);
        ASSERT_TRUE(writeFile(name, bytes));
        CompositeFile pkg;
        pkg.setFileName(name);
        ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
        DigestVerifier verifier;
        EXPECT_EQ(verifier.bytesToVerify(pkg), bytes.size());
        EXPECT_EQ(verifier.verify(pkg), !damaged);
        // A damaged package is also counted to its last byte, the 16 leading digest bytes
        // included.
        EXPECT_EQ(verifier.bytesVerified(), bytes.size());
        EXPECT_EQ(verifier.failure().isEmpty(), !damaged) << verifier.failure().toStdString();
        // Unsigned packages are read as they are.
        EXPECT_FALSE(pkg.readsAreVerified());
    }
}

} // namespace
