// Extraction of stored entries against the machine's own tools, both
// measured in this run on this machine, for each entry size:
//   plain entry extracted and MD5-verified   vs  cp + md5sum of the same bytes
//   zlib-record entry                         vs  gzip -dc of the same content
//   FLAC entry through the pipeline          vs  flac -d to raw samples
// Every side runs as a process of its own, timed from start to exit (the
// best of several runs, caches warm), so process start-up counts on both
// sides. The ratio is the reference's time over ours (above 1: faster than
// the tool). Each of our runs also reports its peak resident set size, which
// should not grow with the entry size.
//
//   bench_extraction [--sizes MIB,MIB...] [--runs N] [--workdir DIR] [--keep]

#include "install/InstallProgressNotifier.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"

#include "bench/BenchContent.h"
#include "pkg/ExtractionServices.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/StoredData.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>


namespace {

using BenchContent::mib;
// Leaves the packages and reference files of the last size in the work
// directory, for profiling one side by hand.
bool keepFiles = false;

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// --- Child: one extraction, then its peak RSS -------------------------------

int runChild(const QString &form, const QString &package, const QString &out)
{
    CompositeFile pkg;
    pkg.setFileName(package);
    if (!pkg.open(QIODevice::ReadOnly) || !pkg.seek(Chunk::firstChunkOffset))
        return 2;
    quint32 type;
    quint32 size;
    if (!Chunk::readChunkHeader(pkg, type, size))
        return 2;
    InstallProgressNotifier notifier;
    ExtractionServices chunk(&notifier);
    bool ok = false;
    if (form == QLatin1String("plain"))
        ok = chunk.extractVerified(pkg, size, out);
    else if (form == QLatin1String("qt"))
        ok = chunk.extractData(pkg, size, out, CompressionQt, 0);
    else if (form == QLatin1String("flac"))
        ok = chunk.extractData(pkg, size, out, CompressionFlac, 0);
    if (!ok)
        return 1;
    std::printf("maxrss_kib %ld\n", BenchContent::ownPeakKib());
    return 0;
}

// --- Parent ------------------------------------------------------------------

struct Timed
{
    double seconds = 0;
    QByteArray output;
};

std::optional<Timed> runOnce(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    if (!process.waitForStarted(30000) || !process.waitForFinished(-1))
        return std::nullopt;
    Timed t;
    t.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        say(QStringLiteral("  failed: %1 %2").arg(program, args.join(QLatin1Char(' '))));
        return std::nullopt;
    }
    t.output = process.readAllStandardOutput();
    return t;
}

// Each run writes a new file: truncating the last run's output would add the
// file system's flush-on-truncate to whichever side comes second.
std::optional<Timed> best(int runs, const QString &program, const QStringList &args, const QString &output)
{
    std::optional<Timed> fastest;
    for (int i = 0; i < runs + 1; ++i) { // the first run warms the caches
        QFile::remove(output);
        const std::optional<Timed> t = runOnce(program, args);
        if (!t)
            return std::nullopt;
        if (i > 0 && (!fastest || t->seconds < fastest->seconds))
            fastest = t;
    }
    return fastest;
}

QByteArray fileMd5(const QString &path)
{
    QFile f(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!f.open(QIODevice::ReadOnly) || !md5.addData(&f))
        return QByteArray();
    return md5.result();
}

bool writePackage(const ChunkPayload &payload, const QString &path)
{
    PackageWriter writer;
    writer.addChunk(Chunk::FILE, payload);
    QString error;
    if (!writer.write(path, &error)) {
        say(QStringLiteral("  cannot write %1: %2").arg(path, error));
        return false;
    }
    return true;
}

struct Row
{
    QString name;
    double ours = 0;
    double reference = 0;
    long rssKib = 0;
};

void report(const Row &row, qint64 bytes)
{
    say(QStringLiteral("  %1 ours %2 s (%3 MiB/s, peak RSS %4 MiB)  reference %5 s  ratio %6")
            .arg(row.name, -6)
            .arg(row.ours, 0, 'f', 3)
            .arg(double(bytes) / mib / row.ours, 0, 'f', 0)
            .arg(double(row.rssKib) / 1024, 0, 'f', 1)
            .arg(row.reference, 0, 'f', 3)
            .arg(row.reference / row.ours, 0, 'f', 2));
}

std::optional<Row> measure(const QString &name, int runs, const QString &package, const QString &out,
                           const QString &refProgram, const QStringList &refArgs, const QString &refOut)
{
    const QString self = QCoreApplication::applicationFilePath();
    const std::optional<Timed> ours = best(runs, self, {QStringLiteral("--child"), name, package, out}, out);
    const std::optional<Timed> reference = best(runs, refProgram, refArgs, refOut);
    if (!ours || !reference)
        return std::nullopt;
    Row row;
    row.name = name;
    row.ours = ours->seconds;
    row.reference = reference->seconds;
    const QList<QByteArray> words = ours->output.trimmed().split(' ');
    row.rssKib = words.size() == 2 ? words[1].toLong() : 0;
    return row;
}

bool benchSize(qint64 megabytes, int runs, const QString &work)
{
    const qint64 bytes = megabytes * mib;
    say(QStringLiteral("entry size %1 MiB").arg(megabytes));
    const QString content = work + QStringLiteral("/content");
    const QString samples = work + QStringLiteral("/samples.raw");
    const QString stored = work + QStringLiteral("/stored");
    const QString out = work + QStringLiteral("/out");
    const QString refOut = work + QStringLiteral("/ref-out");
    if (!BenchContent::writeText(content, bytes) || !BenchContent::writeSamples(samples, bytes))
        return false;
    const QString sh = QStringLiteral("/bin/sh");
    bool ok = true;

    // Plain: a digest-protected payload, the digest then the bytes.
    const QString plainPkg = work + QStringLiteral("/plain.pkg");
    ok = writePackage(ChunkPayload().bytes(fileMd5(content)).file(content), plainPkg);
    if (ok) {
        const auto row = measure(QStringLiteral("plain"), runs, plainPkg, out, sh,
                                 {QStringLiteral("-c"), QStringLiteral("cp \"$0\" \"$1\" && md5sum \"$1\" >/dev/null"),
                                  content, refOut},
                                 refOut);
        if (row)
            report(*row, bytes);
        ok = bool(row);
    }
    if (!keepFiles)
        QFile::remove(plainPkg);

    // zlib records against gzip -dc of the same content.
    const QString qtPkg = work + QStringLiteral("/qt.pkg");
    const QString gz = work + QStringLiteral("/content.gz");
    QString error;
    if (ok && StoredData::store(content, CompressionQt, 0, stored, &error) && writePackage(ChunkPayload().file(stored), qtPkg)
        && runOnce(sh, {QStringLiteral("-c"), QStringLiteral("gzip -9 -c \"$0\" > \"$1\""), content, gz})) {
        QFile::remove(stored);
        const auto row = measure(QStringLiteral("qt"), runs, qtPkg, out, sh,
                                 {QStringLiteral("-c"), QStringLiteral("gzip -dc \"$0\" > \"$1\""), gz, refOut}, refOut);
        if (row)
            report(*row, bytes);
        ok = bool(row);
    } else if (ok) {
        say(QStringLiteral("  qt: cannot prepare: %1").arg(error));
        ok = false;
    }
    if (!keepFiles) {
        QFile::remove(qtPkg);
        QFile::remove(gz);
    }

    // FLAC through the pipeline against flac -d of the same stream.
    const QString flacPkg = work + QStringLiteral("/flac.pkg");
    if (ok && StoredData::store(samples, CompressionFlac, 0, stored, &error) && writePackage(ChunkPayload().file(stored), flacPkg)) {
        const auto row = measure(QStringLiteral("flac"), runs, flacPkg, out,
                                 QStandardPaths::findExecutable(QStringLiteral("flac")),
                                 {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-f"),
                                  QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                  QStringLiteral("--sign=signed"), QStringLiteral("-o"), refOut, stored},
                                 refOut);
        if (row)
            report(*row, bytes);
        ok = bool(row);
    } else if (ok) {
        say(QStringLiteral("  flac: cannot prepare: %1").arg(error));
        ok = false;
    }
    if (!keepFiles) {
        for (const QString &f : {flacPkg, stored, out, refOut, content, samples})
            QFile::remove(f);
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--child"))
        return runChild(args[2], args[3], args[4]);

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption sizes(QStringLiteral("sizes"), QStringLiteral("entry sizes in MiB"), QStringLiteral("list"),
                             QStringLiteral("16,1024"));
    QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("timed runs per side"), QStringLiteral("n"),
                            QStringLiteral("3"));
    QCommandLineOption workdir(QStringLiteral("workdir"), QStringLiteral("scratch directory"), QStringLiteral("dir"));
    QCommandLineOption keep(QStringLiteral("keep"), QStringLiteral("keep the files of the last size"));
    parser.addOptions({sizes, runs, workdir, keep});
    parser.process(app);
    keepFiles = parser.isSet(keep);

    for (const char *tool : {"cp", "md5sum", "gzip", "flac"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            say(QStringLiteral("missing reference tool: %1").arg(QLatin1String(tool)));
            return 2;
        }
    }
    std::unique_ptr<QTemporaryDir> scratch;
    QString work = parser.value(workdir);
    if (work.isEmpty()) {
        scratch = std::make_unique<QTemporaryDir>();
        work = scratch->path();
    }
    QDir().mkpath(work);
    bool ok = true;
    for (const QString &size : parser.value(sizes).split(QLatin1Char(','))) {
        if (!benchSize(size.toLongLong(), qMax(1, parser.value(runs).toInt()), work))
            ok = false;
    }
    return ok ? 0 : 1;
}
