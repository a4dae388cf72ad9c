// ctest-labels: run
// Packages past 2 and 4 GiB: offsets that a 32-bit build gets wrong unless
// every file position is 64-bit. The packages are sparse files, so they cost
// no disk space: large chunks of a type no reader takes stand in for the
// bulk of a real package, and a system file after them must install
// byte for byte, from one file and from volumes whose boundaries lie above
// 2 GiB.
#include "tests/support/InstallerRun.h"
#include "tests/support/SysFileChunk.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 GiB = 1024LL * 1024 * 1024;
// A payload size that no reader takes (type codes of 20 and more are
// skipped) and that crosses 2 GiB by itself.
constexpr quint32 fillerType = 25;
// Two of them put what follows above 4 GiB; the installer reads all of it
// when it checks the package digest, so no more than that.
constexpr quint32 fillerSize = quint32(17 * GiB / 8);

// One piece of the package: bytes, or a run of zero bytes left as a hole.
struct Piece
{
    QByteArray bytes;
    qint64 holeSize = 0;
    qint64 size() const { return holeSize > 0 ? holeSize : bytes.size(); }
};

// Writes the pieces as one package, or as volumes of `volumeSize` bytes
// (name, name.002, ...), leaving the holes unwritten.
bool writeSparse(const QString &path, const std::vector<Piece> &pieces, qint64 volumeSize)
{
    qint64 total = 0;
    for (const Piece &p : pieces)
        total += p.size();
    if (volumeSize <= 0)
        volumeSize = total;
    const int volumes = int((total + volumeSize - 1) / volumeSize);
    for (int v = 0; v < volumes; ++v) {
        const QString name = v == 0 ? path : PackageWriter::volumeName(path, v + 1);
        const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        const qint64 first = v * volumeSize;
        const qint64 last = qMin(total, first + volumeSize);
        qint64 at = 0;
        bool ok = true;
        for (const Piece &p : pieces) {
            const qint64 from = qMax(at, first), to = qMin(at + p.size(), last);
            if (from < to && p.holeSize == 0)
                ok = ok && ::pwrite(fd, p.bytes.constData() + (from - at), size_t(to - from), off_t(from - first))
                               == ssize_t(to - from);
            at += p.size();
        }
        ok = ok && ::ftruncate(fd, off_t(last - first)) == 0;
        ::close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// A service package: header, two 2.1 GiB chunks of the skipped type, then the
// MLO, which therefore starts above 4 GiB.
std::vector<Piece> servicePackageWithMloAfter4GiB(const QByteArray &mlo)
{
    HeaderFields header;
    header.packageType = 1;
    PackageWriter start;
    start.addHeader(header);
    // The digest in front is set by withDigest().
    std::vector<Piece> pieces{{start.toByteArray(), 0}};
    for (int i = 0; i < 2; ++i) {
        pieces.push_back({PackageWriter::frameHeader(fillerType, fillerSize), 0});
        pieces.push_back({QByteArray(), qint64(fillerSize) + PackageWriter::padding(fillerSize).size()});
    }
    const QByteArray bytes = sysFilePayload(mlo).toByteArray();
    pieces.push_back({PackageWriter::frameHeader(12, quint32(bytes.size())) + bytes
                          + PackageWriter::padding(bytes.size()),
                      0});
    return pieces;
}

// The pieces with the package digest in front: the installer checks it
// at open, over every byte, the holes too.
std::vector<Piece> withDigest(std::vector<Piece> pieces)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    const QByteArray zeros(16 * 1024 * 1024, '\0');
    bool first = true;
    for (const Piece &p : pieces) {
        if (p.holeSize == 0) {
            md5.addData(QByteArrayView(p.bytes).sliced(first ? 16 : 0));
        } else {
            for (qint64 left = p.holeSize; left > 0; left -= zeros.size())
                md5.addData(QByteArrayView(zeros).first(qMin<qint64>(left, zeros.size())));
        }
        first = false;
    }
    pieces.front().bytes.replace(0, 16, md5.result());
    return pieces;
}

class LargePackage : public ::testing::TestWithParam<qint64>
{
};

TEST_P(LargePackage, SystemFileAfter4GiBInstallsByteForByte)
{
    SimulatedDevice device;
    QByteArray mlo;
    for (int i = 0; i < 70000; ++i)
        mlo += char(i * 7 + (i >> 8));
    const QString pkg = device.path(QStringLiteral("/media/large.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    // Both layouts hold the same bytes.
    static const std::vector<Piece> pieces = withDigest(servicePackageWithMloAfter4GiB(mlo));
    ASSERT_TRUE(writeSparse(pkg, pieces, GetParam()));

    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    // The digest check reads all of it.
    options.timeoutMs = 200000;
    const RunResult run = runInstaller(device, options);
    ASSERT_TRUE(run.sawFinalLine) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << run.out.toStdString();
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/boot/MLO")), mlo);
    EXPECT_EQ(device.logFiles(), QStringList{QStringLiteral("001_success.log")});
}

// One file of more than 4 GiB, and volumes of 1.4 GiB whose boundaries fall
// at 1.4, 2.8 and 4.2 GiB (the MLO's chunk lies in the fourth volume).
INSTANTIATE_TEST_SUITE_P(Layouts, LargePackage, ::testing::Values(qint64(0), qint64(7 * GiB / 5)),
                         [](const ::testing::TestParamInfo<qint64> &info) {
                             return info.param == 0 ? std::string("WholeFile") : std::string("Volumes");
                         });

} // namespace
