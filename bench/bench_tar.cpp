// Streaming tar extraction from a package against bsdtar, measured in this
// run on this machine:
//   - full extraction of an uncompressed archive stored in a package (TarX)
//     against `bsdtar -xf` of the same archive from a file;
//   - pulling only the two list files out of the same archive against the
//     full extraction (the entries between them are sought over, not read);
//   - the peak memory of one extraction, for a small and the full archive
//     (each in a child process of its own), which must not grow with it.

#include "bench/BenchContent.h"
#include "chunks/TarX.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>


namespace {

// makePackage adds the size() of this text to the archive's offset as a byte count, so it has to
// stay plain ASCII.
const QString destination = QStringLiteral("/rootfs/opt/bench.tar");
// Common stem of the two list files: makeTree creates them under it and main asks for them by the
// same names.
const QString base = QStringLiteral("bench");

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The result is false in every case, so that a bool function can log and give up in one `return
// fail(...)`.
bool fail(const QString &why)
{
    say(QStringLiteral("bench_tar: ") + why);
    return false;
}

// Succeeds only when the program started, ended without a crash and returned 0. There is no time
// limit, since packing or unpacking a large archive may take minutes. An empty workDir keeps the
// current directory.
bool run(const QString &program, const QStringList &arguments, const QString &workDir = QString())
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForStarted() && process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// Files of incompressible data, 8 MiB each, totalling about `megabytes`,
// and the two list files at the root.
bool makeTree(const QString &root, int megabytes)
{
    const qint64 fileSize = 8 * 1024 * 1024;
    // 1 MiB as 262144 words of 4 bytes, so the inner loop below fills each 8 MiB file in 8 rounds.
    std::vector<quint32> block(1024 * 1024 / 4);
    QDir().mkpath(root + QStringLiteral("/data"));
    // Rounds up to whole files: 20 megabytes gives i = 0, 1, 2, which is three files or 24 MiB.
    for (int i = 0; i * 8 < megabytes; ++i) {
        QFile file(root + QStringLiteral("/data/file%1.bin").arg(i, 4, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write ") + file.fileName());
        for (qint64 written = 0; written < fileSize; written += qint64(block.size() * 4)) {
            QRandomGenerator::global()->fillRange(block.data(), qsizetype(block.size()));
            file.write(reinterpret_cast<const char *>(block.data()), qint64(block.size() * 4));
        }
    }
    QFile listing(root + QLatin1Char('/') + base + QStringLiteral("_tart"));
    QFile sums(root + QLatin1Char('/') + base + QStringLiteral("_md5"));
    return listing.open(QIODevice::WriteOnly) && listing.write("listing\n") > 0 && sums.open(QIODevice::WriteOnly)
        && sums.write("sums\n") > 0;
}

// The archive as a tar chunk of a package; returns the archive's offset.
qint64 makePackage(const QString &archive, const QString &package)
{
    TarPayloadFields fields;
    fields.archiveFile = archive;
    fields.destination = destination;
    ChunkPayload payload;
    QString error;
    PackageWriter writer;
    if (!fields.payload(payload, &error)) {
        fail(error);
        return -1;
    }
    writer.addChunk(TarPayloadFields::chunkType, payload);
    if (!writer.write(package, &error)) {
        fail(error);
        return -1;
    }
    // Must match the field layout of the payload, and holds only because the tar chunk is the
    // first one in the package. With the 21 characters of destination, the archive begins 16 + 4 +
    // 2 + 21 + 1 = 44 bytes after the chunk header.
    return Chunk::firstChunkOffset + Chunk::chunkHeaderSize + 16 + 4 + 2 + destination.size() + 1;
}

// Both contenders call this before starting their timer, so neither the removal of the previous
// run's files nor overwriting them counts in a measurement.
bool freshDirectory(const QString &path)
{
    QDir(path).removeRecursively();
    return QDir().mkpath(path);
}

// One extraction of the archive in the package; -1 on failure.
double timeTarX(const QString &package, qint64 offset, qint64 size, const QString &into, const QStringList &members)
{
    if (!freshDirectory(into))
        return -1;
    CompositeFile pkg;
    pkg.setFileName(package);
    if (!pkg.open(QIODevice::ReadOnly))
        return -1;
    // Started once the package is open: the time covers setting up TarX and extracting, not the
    // open.
    QElapsedTimer timer;
    timer.start();
    // The size is passed as 32 bits, so the archive has to stay below 4 GiB.
    TarX tar(&pkg, offset, quint32(size), nullptr);
    // An empty member list means the full extraction.
    const int result = tar.extract(into, members);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Errors are collected and printed after the time is taken, so the output does not lengthen
    // it.
    QStringList errors;
    tar.takeErrors(errors);
    for (const QString &error : errors)
        say(QStringLiteral("TarX: ") + error);
    return result == 0 ? seconds : -1;
}

double timeBsdtar(const QString &archive, const QString &into)
{
    if (!freshDirectory(into))
        return -1;
    // Here the time includes starting the bsdtar process and its opening of the archive.
    QElapsedTimer timer;
    timer.start();
    if (!run(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), archive, QStringLiteral("-C"), into}))
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

// Child mode: one full extraction, then the peak resident size in KiB.
int extractAndReportPeak(const QStringList &args)
{
    // The order of the arguments is the one peakOfChild passes: package, offset, size, target
    // directory.
    const qint64 offset = args.at(1).toLongLong();
    const qint64 size = args.at(2).toLongLong();
    if (timeTarX(args.at(0), offset, size, args.at(3), QStringList()) < 0)
        return 1;
    // The parent converts the child's whole standard output to a number, so a successful child
    // must print nothing else there.
    std::printf("%ld\n", BenchContent::ownPeakKib());
    return 0;
}

// One archive in both forms: as a file for bsdtar, and inside the package, where offset and size
// locate the same bytes for TarX.
struct Prepared
{
    QString archive;
    QString package;
    qint64 offset = -1;
    qint64 size = 0;
};

bool prepare(const QString &dir, int megabytes, Prepared &out)
{
    const QString tree = dir + QStringLiteral("/tree%1").arg(megabytes);
    out.archive = dir + QStringLiteral("/bench%1.tar").arg(megabytes);
    out.package = dir + QStringLiteral("/bench%1.pkg").arg(megabytes);
    if (!makeTree(tree, megabytes))
        return false;
    // Packing "." makes the member names start with "./", which the list names in main have to
    // repeat.
    if (!run(QStringLiteral("tar"), {QStringLiteral("-cf"), out.archive, QStringLiteral("-C"), tree, QStringLiteral(".")}))
        return fail(QStringLiteral("tar failed"));
    // Removed before the package is written, so that the disk never holds tree, archive and
    // package of one size together.
    QDir(tree).removeRecursively();
    out.size = QFileInfo(out.archive).size();
    out.offset = makePackage(out.archive, out.package);
    return out.offset > 0;
}

// A process's peak never falls again, so a measurement in this process would still show the
// earlier extractions. The child is this same executable, started in its child mode.
long peakOfChild(const Prepared &p, const QString &into)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), p.package, QString::number(p.offset), QString::number(p.size), into});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().trimmed().toLong();
}

// Smallest result of `runs` calls. A single negative result discards them all, and with runs at 0
// or below nothing is measured and -1 comes back. For 0.031 and 0.027 it returns 0.027.
template <typename F>
double bestOf(int runs, F measure)
{
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const double t = measure();
        if (t < 0)
            return -1;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

} // namespace

// The targets are only printed: a missed one still exits with 0, and 1 stands for a step that
// failed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Has to come before the option parsing and the scratch directory, neither of which the child
    // needs.
    if (args.value(0) == QLatin1String("--child"))
        return extractAndReportPeak(args.mid(1));

    int megabytes = 1024;
    int runs = 2;
    QString scratch;
    // Options are read in pairs of name and value. An unknown name is skipped with its value, and
    // a last argument without a partner is ignored.
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--megabytes"))
            megabytes = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--runs"))
            runs = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--dir"))
            scratch = args.at(i + 1);
    }
    // Deleted with all its content when main returns, on the error paths too.
    QTemporaryDir temporary(scratch.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_tar-XXXXXX")
                                              : scratch + QStringLiteral("/bench_tar-XXXXXX"));
    if (!temporary.isValid()) {
        fail(QStringLiteral("no scratch directory"));
        return 1;
    }
    const QString dir = temporary.path();

    say(QStringLiteral("preparing a %1 MiB archive and its package in %2 ...").arg(megabytes).arg(dir));
    Prepared full;
    Prepared small;
    // The small archive is a sixteenth of the full one but at least 16 MiB: 1024 gives 64, while
    // 128 would give 8 and is raised to 16.
    if (!prepare(dir, megabytes, full) || !prepare(dir, qMax(16, megabytes / 16), small))
        return 1;
    const QString out = dir + QStringLiteral("/out");
    const QStringList lists = {QStringLiteral("./") + base + QStringLiteral("_tart"),
                               QStringLiteral("./") + base + QStringLiteral("_md5")};

    // Warm both inputs alike, then alternate the contenders.
    run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cat \"$0\" \"$1\" >/dev/null"), full.archive, full.package});
    // Negative means no run has been taken yet; the loop then keeps the minimum of each contender.
    double tarx = -1;
    double bsdtar = -1;
    for (int i = 0; i < runs; ++i) {
        const double b = timeBsdtar(full.archive, out);
        const double t = timeTarX(full.package, full.offset, full.size, out, QStringList());
        if (b < 0 || t < 0) {
            fail(QStringLiteral("an extraction failed"));
            return 1;
        }
        bsdtar = bsdtar < 0 ? b : qMin(bsdtar, b);
        tarx = tarx < 0 ? t : qMin(tarx, t);
    }
    const double listOnly = bestOf(runs, [&] { return timeTarX(full.package, full.offset, full.size, out, lists); });
    // Also ends a call with --runs 0, where the loop above measured nothing, before the ratios are
    // computed from it.
    if (listOnly < 0) {
        fail(QStringLiteral("the list extraction failed"));
        return 1;
    }

    const long peakSmall = peakOfChild(small, out);
    const long peakFull = peakOfChild(full, out);
    QDir(out).removeRecursively();

    // The ratio is bsdtar's time over TarX's, so above 1 TarX is the faster: 1.8 s against 2.0 s
    // for TarX gives 0.90.
    say(QStringLiteral("full extraction of %1 MiB: TarX from the package %2 s, bsdtar -xf %3 s, ratio %4 (target >= 0.9)")
            .arg(full.size / (1024 * 1024))
            .arg(tarx, 0, 'f', 3)
            .arg(bsdtar, 0, 'f', 3)
            .arg(bsdtar / tarx, 0, 'f', 2));
    say(QStringLiteral("two list files only: %1 s, %2 % of the full extraction (target < 5 %)")
            .arg(listOnly, 0, 'f', 4)
            .arg(100.0 * listOnly / tarx, 0, 'f', 2));
    say(QStringLiteral("peak RSS: %1 MiB archive %2 KiB, %3 MiB archive %4 KiB, ratio %5 (flat: about 1)")
            .arg(small.size / (1024 * 1024))
            .arg(peakSmall)
            .arg(full.size / (1024 * 1024))
            .arg(peakFull)
            .arg(double(peakFull) / double(peakSmall), 0, 'f', 2));
    return 0;
}
