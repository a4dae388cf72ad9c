// Chooses the builder's compression level by measurement: each file given is
// compressed as the builder stores it (zlib records of 1 MiB blocks,
// libdeflate) at every libdeflate level, on one thread, against `gzip -6` of
// the same file in the same run. Prints, per level, the records' size over
// gzip's and gzip's time over ours (above 1: faster than gzip -6), and the
// fastest level whose records stay within 2 % of gzip's size on every file.
//
//   bench_zlib_level FILE...

#include "pkg/ZlibRecords.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <libdeflate.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int firstLevel = 1;
constexpr int lastLevel = 12;
constexpr double sizeTolerance = 1.02;

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

struct Measure
{
    qint64 bytes = -1;
    double seconds = 0;
};

// The records' total size: a record header, the length prefix and the
// zlib stream of each block, padded to 4 bytes.
Measure records(const QByteArray &data, int level)
{
    using namespace ZlibRecords;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    if (!compressor)
        return {};
    std::vector<char> out(libdeflate_zlib_compress_bound(compressor, size_t(blockSize)));
    QElapsedTimer timer;
    timer.start();
    Measure m;
    m.bytes = recordHeaderSize;
    for (qint64 at = 0; at < data.size(); at += blockSize) {
        const qint64 n = qMin<qint64>(blockSize, data.size() - at);
        const size_t length = libdeflate_zlib_compress(compressor, data.constData() + at, size_t(n), out.data(),
                                                       out.size());
        const qint64 record = lengthPrefixSize + qint64(length);
        m.bytes += recordHeaderSize + record + (4 - record % 4) % 4;
    }
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    libdeflate_free_compressor(compressor);
    return m;
}

Measure gzip6(const QString &file)
{
    QProcess gzip;
    QElapsedTimer timer;
    timer.start();
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-6"), QStringLiteral("-c"), file});
    Measure m;
    if (!gzip.waitForStarted())
        return m;
    qint64 bytes = 0;
    while (gzip.waitForReadyRead(-1))
        bytes += gzip.readAllStandardOutput().size();
    gzip.waitForFinished(-1);
    bytes += gzip.readAllStandardOutput().size();
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (gzip.exitStatus() == QProcess::NormalExit && gzip.exitCode() == 0)
        m.bytes = bytes;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList files = app.arguments().mid(1);
    if (files.isEmpty()) {
        std::fprintf(stderr, "usage: bench_zlib_level FILE...\n");
        return 2;
    }
    std::vector<bool> withinAll(lastLevel + 1, true);
    std::vector<double> speedSum(lastLevel + 1, 0);
    for (const QString &file : files) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            say(QStringLiteral("%1: cannot read").arg(file));
            return 1;
        }
        const QByteArray data = in.readAll();
        const Measure reference = gzip6(file);
        if (reference.bytes <= 0) {
            say(QStringLiteral("%1: gzip -6 failed").arg(file));
            return 1;
        }
        say(QStringLiteral("%1 (%2 MiB): gzip -6 %3 bytes in %4 s")
                .arg(file)
                .arg(data.size() / 1048576.0, 0, 'f', 1)
                .arg(reference.bytes)
                .arg(reference.seconds, 0, 'f', 3));
        for (int level = firstLevel; level <= lastLevel; ++level) {
            const Measure m = records(data, level);
            const double size = double(m.bytes) / double(reference.bytes);
            const double speed = reference.seconds / m.seconds;
            if (size > sizeTolerance)
                withinAll[size_t(level)] = false;
            speedSum[size_t(level)] += speed;
            say(QStringLiteral("  level %1: size %2 of gzip -6, speed ratio %3%4")
                    .arg(level, 2)
                    .arg(size, 0, 'f', 4)
                    .arg(speed, 0, 'f', 2)
                    .arg(size > sizeTolerance ? QStringLiteral("  (over 2 %)") : QString()));
        }
    }
    int chosen = -1;
    for (int level = firstLevel; level <= lastLevel; ++level) {
        if (withinAll[size_t(level)] && (chosen < 0 || speedSum[size_t(level)] > speedSum[size_t(chosen)]))
            chosen = level;
    }
    if (chosen < 0)
        say(QStringLiteral("no level within 2 % of gzip -6 on every file"));
    else
        say(QStringLiteral("fastest level within 2 % of gzip -6 on every file: %1 (the builder's: %2)")
                .arg(chosen)
                .arg(ZlibRecords::libdeflateLevel));
    return 0;
}
