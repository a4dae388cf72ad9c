// Whole runs of the real installer on a simulated instrument against the
// same work done by the machine's own tools, measured in this run on this
// machine:
//   - a large user package (plain file, zlib-record file, FLAC file, one tar
//     archive of half the size): install time against cp + md5sum, gzip -dc,
//     flac -d and bsdtar -x + md5sum -c of the same data and md5sum of the
//     package (the digest check at open), the same install on an instrument
//     with a trusted key (signature check, every read from checked blocks)
//     and what that costs, and the installer's peak resident set size, also
//     for a package of an eighth of the size (the two should be about the
//     same);
//   - a package of many small files (plain file entries in directories):
//     time per entry and the ratio against bsdtar -x + md5sum -c of a tar of
//     the same tree and md5sum of the package.
// The ratio is the tools' time over the installer's (at least 1: as fast as
// the tools). A run of the installer is timed from its start to its final
// line, caches warm (each side runs once before it is timed); peak RSS is
// the installer's VmHWM at that line, split into its file pages at that line
// (the libraries' code, the same for every package) and the most anonymous
// pages seen while it ran (sampled every 10 ms). Scratch files are removed
// after each part.
//
//   bench_scale [--megabytes M] [--small-files N] [--runs N] [--dir DIR] [--only big|small] [--keep]

#include "bench/BenchContent.h"
#include "bench/BenchInstall.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/StoredData.h"
#include "tools/pkgbuild/TarArchiver.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <optional>

using BenchContent::mib;

namespace {

QString toolsDir;
// Leaves the packages in the scratch directory, for profiling a run by hand.
bool keepFiles = false;

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

bool fail(const QString &why)
{
    say(QStringLiteral("bench_scale: ") + why);
    return false;
}

// --- Reference side -----------------------------------------------------------

// One shell command line, timed from start to exit; -1 when it fails.
double timeShell(const QString &script, const QStringList &args = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args);
    if (!process.waitForStarted(30000) || !process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        fail(QStringLiteral("reference failed: ") + script);
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// --- Installer side -----------------------------------------------------------

// Installs `package` on a fresh simulated instrument below `work`, then
// removes the instrument again. With `trustedKeys` the instrument holds
// them and checks the package's signature.
std::optional<BenchInstall::Run> install(const QString &package, const QString &work,
                                         const QByteArray &trustedKeys = {})
{
    Sim::Options options;
    options.signingKeys = trustedKeys;
    QString error;
    const std::optional<BenchInstall::Run> run =
        BenchInstall::install(toolsDir, package, work + QStringLiteral("/device"), options, false, &error);
    if (!run)
        fail(error);
    return run;
}

// --- Packages -----------------------------------------------------------------

// A user package's frame: header, the three scripts it needs, and the
// directories its entries go to.
void addUserFrame(PackageWriter &writer, const QStringList &dirs)
{
    HeaderFields header;
    header.packageType = 2;
    header.entries.append(HeaderFields::Entry{7, "###"});
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ScriptPayloadFields script;
        script.name = QLatin1String(name);
        script.script = "#!/bin/sh\nexit 0\n";
        ChunkPayload payload;
        script.payload(payload);
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    for (const QString &dir : dirs) {
        DirPayloadFields d;
        d.path = dir;
        writer.addChunk(16, d.payload());
    }
}

bool addFile(PackageWriter &writer, const QString &source, const QString &destination, quint8 compression,
             const QString &stored = QString())
{
    FilePayloadFields f;
    f.source = source;
    f.destination = destination;
    f.compression = compression;
    f.storedPath = stored;
    ChunkPayload payload;
    QString error;
    if (!f.payload(payload, &error))
        return fail(QStringLiteral("cannot store %1: %2").arg(source, error));
    writer.addChunk(17, payload);
    return true;
}

bool addTar(PackageWriter &writer, const QString &archive, const QString &destination)
{
    TarPayloadFields t;
    t.archiveFile = archive;
    t.destination = destination;
    ChunkPayload payload;
    QString error;
    if (!t.payload(payload, &error))
        return fail(QStringLiteral("cannot store %1: %2").arg(archive, error));
    writer.addChunk(TarPayloadFields::chunkType, payload);
    return true;
}

bool writePackage(const PackageWriter &writer, const QString &path)
{
    QString error;
    if (!writer.write(path, &error))
        return fail(QStringLiteral("cannot write %1: %2").arg(path, error));
    return true;
}

// A tree of incompressible files of `fileSize` bytes each, totalling about
// `bytes`.
bool makeBigTree(const QString &root, qint64 bytes, qint64 fileSize)
{
    for (int i = 0; qint64(i) * fileSize < bytes; ++i) {
        const QString dir = root + QStringLiteral("/part%1").arg(i / 32, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        if (!BenchContent::writeRandom(dir + QStringLiteral("/blob%1.bin").arg(i, 4, 10, QLatin1Char('0')),
                                       qMin(fileSize, bytes - qint64(i) * fileSize)))
            return fail(QStringLiteral("cannot write the tree in ") + root);
    }
    return true;
}

// --- The large package ----------------------------------------------------------

struct BigResult
{
    qint64 packageBytes = 0;
    double ours = -1;
    double reference = -1;
    long peakKib = -1;
    long peakAnonKib = -1;
    long fileKib = -1;
    // On an instrument with a trusted key: signature check at open, every
    // read of the package from checked blocks.
    double signedOurs = -1;
};

// A signing key made with openssl in `dir`: the public key's PEM text, empty
// when openssl fails; the private key is dir/key.pem.
QByteArray makeSigningKey(const QString &dir)
{
    const QString key = dir + QStringLiteral("/key.pem");
    const QString pub = dir + QStringLiteral("/key.pub.pem");
    if (timeShell(QStringLiteral("openssl genpkey -algorithm ed25519 -out \"$1\" && openssl pkey -in \"$1\" -pubout -out \"$2\""),
                  {key, pub})
        < 0)
        return QByteArray();
    QFile file(pub);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Installed size about `megabytes` MiB: 3/16 plain, 1/8 zlib records, 3/16
// FLAC samples, 1/2 one tar archive.
std::optional<BigResult> benchBig(qint64 megabytes, int runs, const QString &work, bool timed)
{
    const qint64 total = megabytes * mib;
    const qint64 plainBytes = total * 3 / 16;
    const qint64 textBytes = total / 8;
    const qint64 sampleBytes = total * 3 / 16;
    const qint64 tarBytes = total / 2;
    say(QStringLiteral("preparing a user package of %1 MiB installed data in %2 ...").arg(megabytes).arg(work));

    const QString plain = work + QStringLiteral("/plain.bin");
    const QString text = work + QStringLiteral("/text.txt");
    const QString textGz = work + QStringLiteral("/text.txt.gz");
    const QString textStored = work + QStringLiteral("/text.qt");
    const QString samples = work + QStringLiteral("/samples.raw");
    const QString flac = work + QStringLiteral("/samples.flac");
    const QString tree = work + QStringLiteral("/tree");
    const QString archive = work + QStringLiteral("/data.tar");
    const QString package = work + QStringLiteral("/big.pkg");
    const QString out = work + QStringLiteral("/reference");
    const QString tarDestination = QStringLiteral("/rootfs/opt/bench/data.tar");
    QString error;

    if (!BenchContent::writeRandom(plain, plainBytes) || !BenchContent::writeText(text, textBytes)
        || !BenchContent::writeSamples(samples, sampleBytes) || !makeBigTree(tree, tarBytes, 4 * mib)) {
        fail(QStringLiteral("cannot write the sources"));
        return std::nullopt;
    }
    // The same FLAC stream for both sides; zlib records for the installer,
    // gzip for the tool.
    if (!StoredData::store(samples, 2, 0, flac, &error) || !StoredData::store(text, 1, 0, textStored, &error)
        || timeShell(QStringLiteral("gzip -c \"$1\" > \"$2\""), {text, textGz}) < 0
        || !TarArchiver::archiveDirectory(tree, tarDestination, archive, 0, 0, {}, &error)) {
        fail(QStringLiteral("cannot prepare the stored forms: ") + error);
        return std::nullopt;
    }
    QDir(tree).removeRecursively();

    PackageWriter writer;
    addUserFrame(writer, {QStringLiteral("/rootfs/opt"), QStringLiteral("/rootfs/opt/bench")});
    if (!addFile(writer, plain, QStringLiteral("/rootfs/opt/bench/plain.bin"), 0)
        || !addFile(writer, text, QStringLiteral("/rootfs/opt/bench/text.txt"), 1, textStored)
        || !addFile(writer, samples, QStringLiteral("/rootfs/opt/bench/samples.raw"), 2, flac)
        || !addTar(writer, archive, tarDestination) || !writePackage(writer, package))
        return std::nullopt;
    QFile::remove(text);
    QFile::remove(samples);
    QFile::remove(textStored);

    BigResult result;
    result.packageBytes = QFileInfo(package).size();
    const QString base = TarArchiver::baseName(tarDestination);
    const QString reference = QStringLiteral(
        "set -e; out=\"$1\"; rm -rf \"$out\"; mkdir -p \"$out/tree\";"
        " cp \"$2\" \"$out/plain.bin\"; md5sum \"$out/plain.bin\" >/dev/null;"
        " gzip -dc \"$3\" > \"$out/text.txt\";"
        " flac -d -s -f --force-raw-format --endian=little --sign=signed -o \"$out/samples.raw\" \"$4\";"
        " bsdtar -xf \"$5\" -C \"$out/tree\"; (cd \"$out/tree\"; md5sum -c --quiet \"$6\"); md5sum \"$7\" >/dev/null");
    // The installer checks the package digest at open: md5sum of the package.
    const QStringList referenceArgs = {out, plain, textGz, flac, archive, base + QStringLiteral("_md5"), package};
    QByteArray trustedKey;
    if (timed) {
        trustedKey = makeSigningKey(work);
        if (trustedKey.isEmpty() || !signPackage(package, work + QStringLiteral("/key.pem"), &error)) {
            fail(QStringLiteral("cannot sign the package: ") + error);
            return std::nullopt;
        }
    }

    for (int i = 0; i < (timed ? runs + 1 : 1); ++i) {
        const std::optional<BenchInstall::Run> ours = install(package, work);
        if (!ours)
            return std::nullopt;
        result.peakKib = qMax(result.peakKib, ours->peakKib);
        result.peakAnonKib = qMax(result.peakAnonKib, ours->peakAnonKib);
        result.fileKib = qMax(result.fileKib, ours->fileKib);
        if (!timed)
            break;
        const double tools = timeShell(reference, referenceArgs);
        QDir(out).removeRecursively();
        if (tools < 0)
            return std::nullopt;
        if (i == 0)
            continue; // warms the caches for both sides
        if (result.ours < 0 || ours->seconds < result.ours)
            result.ours = ours->seconds;
        if (result.reference < 0 || tools < result.reference)
            result.reference = tools;
        const std::optional<BenchInstall::Run> checked = install(package, work, trustedKey);
        if (!checked)
            return std::nullopt;
        if (result.signedOurs < 0 || checked->seconds < result.signedOurs)
            result.signedOurs = checked->seconds;
    }
    if (keepFiles)
        say(QStringLiteral("kept ") + package);
    else {
        for (const QString &f : {plain, textGz, flac, archive, package})
            QFile::remove(f);
    }
    return result;
}

// --- Many small files -------------------------------------------------------------

struct SmallResult
{
    double ours = -1;
    double reference = -1;
};

std::optional<SmallResult> benchSmall(int count, int runs, const QString &work)
{
    say(QStringLiteral("preparing a package of %1 small files in %2 ...").arg(count).arg(work));
    const QString tree = work + QStringLiteral("/small");
    const QString archive = work + QStringLiteral("/small.tar");
    const QString package = work + QStringLiteral("/small.pkg");
    const QString out = work + QStringLiteral("/reference");
    const QString destination = QStringLiteral("/rootfs/opt/small.tar");
    const int perDir = 1000;

    PackageWriter writer;
    QStringList dirs = {QStringLiteral("/rootfs/opt")};
    for (int d = 0; d * perDir < count; ++d)
        dirs << QStringLiteral("/rootfs/opt/d%1").arg(d, 3, 10, QLatin1Char('0'));
    addUserFrame(writer, dirs);
    quint32 seed = 7;
    QByteArray content;
    for (int i = 0; i < count; ++i) {
        const QString relative = QStringLiteral("d%1/f%2").arg(i / perDir, 3, 10, QLatin1Char('0')).arg(i % perDir, 4, 10, QLatin1Char('0'));
        const QString source = tree + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(source).path());
        // 256 bytes to 4 KiB of text.
        seed = seed * 1664525u + 1013904223u;
        content.resize(256 + int(seed >> 20) % 3841);
        for (int b = 0; b < content.size(); ++b)
            content[b] = char('a' + (b * 7 + i) % 26);
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            fail(QStringLiteral("cannot write ") + source);
            return std::nullopt;
        }
        f.close();
        if (!addFile(writer, source, QStringLiteral("/rootfs/opt/") + relative, 0))
            return std::nullopt;
    }
    QString error;
    if (!writePackage(writer, package) || !TarArchiver::archiveDirectory(tree, destination, archive, 0, 0, {}, &error)) {
        fail(error);
        return std::nullopt;
    }
    QDir(tree).removeRecursively();

    SmallResult result;
    const QString reference = QStringLiteral(
        "set -e; rm -rf \"$1\"; mkdir -p \"$1\"; bsdtar -xf \"$2\" -C \"$1\"; (cd \"$1\"; md5sum -c --quiet \"$3\");"
        " md5sum \"$4\" >/dev/null");
    const QStringList referenceArgs = {out, archive, TarArchiver::md5ListName(destination), package};
    for (int i = 0; i < runs + 1; ++i) {
        const std::optional<BenchInstall::Run> ours = install(package, work);
        const double tools = ours ? timeShell(reference, referenceArgs) : -1;
        QDir(out).removeRecursively();
        if (!ours || tools < 0)
            return std::nullopt;
        if (i == 0)
            continue;
        if (result.ours < 0 || ours->seconds < result.ours)
            result.ours = ours->seconds;
        if (result.reference < 0 || tools < result.reference)
            result.reference = tools;
    }
    if (keepFiles) {
        say(QStringLiteral("kept ") + package);
    } else {
        QFile::remove(package);
        QFile::remove(archive);
    }
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption megabytes(QStringLiteral("megabytes"), QStringLiteral("installed size of the large package in MiB"),
                                 QStringLiteral("M"), QStringLiteral("2048"));
    QCommandLineOption smallFiles(QStringLiteral("small-files"), QStringLiteral("files in the package of small files"),
                                  QStringLiteral("N"), QStringLiteral("100000"));
    QCommandLineOption runs(QStringLiteral("runs"), QStringLiteral("timed runs per side"), QStringLiteral("N"),
                            QStringLiteral("1"));
    QCommandLineOption dir(QStringLiteral("dir"), QStringLiteral("scratch directory"), QStringLiteral("DIR"));
    QCommandLineOption only(QStringLiteral("only"), QStringLiteral("big or small"), QStringLiteral("PART"));
    QCommandLineOption keep(QStringLiteral("keep"), QStringLiteral("keep the packages (and the scratch directory)"));
    parser.addOptions({megabytes, smallFiles, runs, dir, only, keep});
    parser.process(app);
    keepFiles = parser.isSet(keep);

    toolsDir = QCoreApplication::applicationDirPath();
    for (const char *tool : {"cp", "md5sum", "gzip", "flac", "bsdtar"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            fail(QStringLiteral("missing reference tool: %1").arg(QLatin1String(tool)));
            return 2;
        }
    }
    const QString scratchBase = parser.value(dir).isEmpty() ? QDir::tempPath() : parser.value(dir);
    QTemporaryDir scratch(scratchBase + QStringLiteral("/bench_scale-XXXXXX"));
    if (!scratch.isValid()) {
        fail(QStringLiteral("no scratch directory in ") + scratchBase);
        return 1;
    }
    scratch.setAutoRemove(!keepFiles);
    const QString work = scratch.path();
    const int timedRuns = qMax(1, parser.value(runs).toInt());
    const QString part = parser.value(only);
    bool ok = true;

    if (part.isEmpty() || part == QLatin1String("big")) {
        const qint64 full = parser.value(megabytes).toLongLong();
        const qint64 eighth = qMax<qint64>(16, full / 8);
        const std::optional<BigResult> small = benchBig(eighth, timedRuns, work, false);
        const std::optional<BigResult> big = small ? benchBig(full, timedRuns, work, true) : std::nullopt;
        if (small && big) {
            say(QStringLiteral("large package (%1 MiB installed, package %2 MiB): installer %3 s, cp + md5sum, gzip -dc,"
                               " flac -d, bsdtar -x + md5sum -c %4 s, ratio %5 (target >= 0.9)")
                    .arg(full)
                    .arg(big->packageBytes / mib)
                    .arg(big->ours, 0, 'f', 2)
                    .arg(big->reference, 0, 'f', 2)
                    .arg(big->reference / big->ours, 0, 'f', 2));
            say(QStringLiteral("the same on an instrument with a trusted key (signature check, every read from checked"
                               " blocks): installer %1 s, %2 % more than without (target <= 10 %)")
                    .arg(big->signedOurs, 0, 'f', 2)
                    .arg((big->signedOurs / big->ours - 1) * 100, 0, 'f', 1));
            say(QStringLiteral("peak RSS: %1 MiB package %2 MiB, %3 MiB package %4 MiB (target <= 48 MiB),"
                               " ratio %5 (target within 10 %)")
                    .arg(eighth)
                    .arg(double(small->peakKib) / 1024, 0, 'f', 1)
                    .arg(full)
                    .arg(double(big->peakKib) / 1024, 0, 'f', 1)
                    .arg(double(big->peakKib) / double(small->peakKib), 0, 'f', 2));
            // The file pages are the same libraries whatever the package; the
            // anonymous pages are what the installer allocates and touches.
            say(QStringLiteral("  of which file pages (code and data of the installer and its libraries, shared) %1 MiB"
                               " and %2 MiB; anonymous pages (heap, stacks) at most %3 MiB and %4 MiB, ratio %5")
                    .arg(double(small->fileKib) / 1024, 0, 'f', 1)
                    .arg(double(big->fileKib) / 1024, 0, 'f', 1)
                    .arg(double(small->peakAnonKib) / 1024, 0, 'f', 1)
                    .arg(double(big->peakAnonKib) / 1024, 0, 'f', 1)
                    .arg(double(big->peakAnonKib) / double(small->peakAnonKib), 0, 'f', 2));
        } else {
            ok = false;
        }
    }
    if (part.isEmpty() || part == QLatin1String("small")) {
        const int count = parser.value(smallFiles).toInt();
        const std::optional<SmallResult> small = benchSmall(count, timedRuns, work);
        if (small) {
            say(QStringLiteral("%1 small files: installer %2 s (%3 us per entry), bsdtar -x + md5sum -c %4 s,"
                               " ratio %5 (target >= 0.5)")
                    .arg(count)
                    .arg(small->ours, 0, 'f', 2)
                    .arg(small->ours / count * 1e6, 0, 'f', 1)
                    .arg(small->reference, 0, 'f', 2)
                    .arg(small->reference / small->ours, 0, 'f', 2));
        } else {
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
