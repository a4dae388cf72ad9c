// What trusting a package costs, measured in this run on this machine:
//   - the digest check a device without trusted keys makes at open (MD5 of
//     every byte after the first 16, all volumes) against `md5sum` of the
//     same files: the ratio is md5sum's time over the check's;
//   - reading the whole package as the installation steps do, in reads of
//     1 MiB, plain and served from blocks checked against the states of the
//     signature's SHA-256 (what a device with trusted keys does after its
//     signature check): the cost of the block check per read of the package;
//   - what the block check would add on a device without keys, which has
//     no SHA-256 pass to take the states from: one more pass at open.
//
//   bench_trust [--megabytes M] [--volume-megabytes V] [--runs N]

#include "app/Output.h"
#include "pkg/BlockDigests.h"
#include "pkg/CompositeFile.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Settings
{
    int megabytes = 1024;
    int volumeMegabytes = 0; // 0: one file
    int runs = 3;
};

constexpr double targetRatio = 0.9;
constexpr qint64 readSize = 1024 * 1024;

void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s\n", qPrintable(message));
}

bool runCommand(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

// A header followed by random bytes up to the size, its digest in front,
// in volumes when asked. Returns the volume names, empty on failure.
QStringList writePackage(const QString &path, const Settings &s)
{
    PackageWriter writer;
    writer.addHeader();
    QByteArray bytes = writer.toByteArray();
    const qint64 total = qint64(s.megabytes) << 20;
    const qint64 volumeSize = s.volumeMegabytes ? qint64(s.volumeMegabytes) << 20 : total;
    QStringList volumes;
    QByteArray block(4 << 20, Qt::Uninitialized);
    QCryptographicHash md5(QCryptographicHash::Md5);
    qint64 written = 0;
    for (int number = 1; written < total; ++number) {
        const QString name = number == 1 ? path : PackageWriter::volumeName(path, number);
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        qint64 inVolume = 0;
        while (inVolume < volumeSize && written < total) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            if (!bytes.isEmpty()) {
                block.replace(0, bytes.size(), bytes);
                bytes.clear();
            }
            const qint64 n = std::min({qint64(block.size()), volumeSize - inVolume, total - written});
            md5.addData(QByteArrayView(block.constData(), n).sliced(written == 0 ? 16 : 0));
            if (file.write(block.constData(), n) != n)
                return {};
            inVolume += n;
            written += n;
        }
        volumes << name;
    }
    QFile first(path);
    if (!first.open(QIODevice::ReadWrite) || first.write(md5.result()) != 16)
        return {};
    return volumes;
}

double bestOf(int runs, const std::function<bool()> &run)
{
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!run())
            return -1;
        const double seconds = timer.nsecsElapsed() / 1e9;
        best = best < 0 ? seconds : qMin(best, seconds);
    }
    return best;
}

// Reads the whole package from its first chunk as the steps do.
bool readAll(CompositeFile &pkg)
{
    std::vector<char> buffer(static_cast<size_t>(readSize));
    if (!pkg.seek(16))
        return false;
    qint64 total = 16;
    for (;;) {
        const qint64 n = pkg.read(buffer.data(), readSize);
        if (n < 0)
            return false;
        if (n == 0)
            return total == pkg.size();
        total += n;
    }
}

Settings parseArguments(const QStringList &args, bool &ok)
{
    Settings s;
    ok = true;
    for (int i = 1; i < args.size(); ++i) {
        bool numberOk = false;
        if (args[i] == QLatin1String("--megabytes") && i + 1 < args.size())
            s.megabytes = args[++i].toInt(&numberOk);
        else if (args[i] == QLatin1String("--volume-megabytes") && i + 1 < args.size())
            s.volumeMegabytes = args[++i].toInt(&numberOk);
        else if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            s.runs = args[++i].toInt(&numberOk);
        if (!numberOk || s.megabytes <= 0 || s.volumeMegabytes < 0 || s.runs <= 0)
            ok = false;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietDebug);
    QCoreApplication app(argc, argv);
    bool argsOk = false;
    const Settings settings = parseArguments(app.arguments(), argsOk);
    if (!argsOk) {
        PrintLine(QStringLiteral("usage: bench_trust [--megabytes M] [--volume-megabytes V] [--runs N]"));
        return 2;
    }
    QTemporaryDir dir;
    const QString pkgPath = dir.path() + QStringLiteral("/update.pkg");
    const QStringList volumes = dir.isValid() ? writePackage(pkgPath, settings) : QStringList();
    if (volumes.isEmpty()) {
        PrintLine(QStringLiteral("cannot write the package"));
        return 1;
    }
    PrintLine(QStringLiteral("a package of %1 MiB in %2 volume(s), best of %3 runs, from the page cache")
                  .arg(settings.megabytes)
                  .arg(volumes.size())
                  .arg(settings.runs));
    const double megabytes = double(qint64(settings.megabytes) << 20) / 1e6;

    // The digest check against md5sum; one untimed pass fills the cache.
    const QStringList md5sumArgs = volumes;
    if (!runCommand(QStringLiteral("md5sum"), md5sumArgs)) {
        PrintLine(QStringLiteral("md5sum failed"));
        return 1;
    }
    const double check = bestOf(settings.runs, [&] {
        CompositeFile pkg;
        pkg.setFileName(pkgPath);
        DigestVerifier verifier;
        return pkg.open(QIODevice::ReadOnly) && verifier.verify(pkg);
    });
    const double md5sum = bestOf(settings.runs, [&] { return runCommand(QStringLiteral("md5sum"), md5sumArgs); });
    if (check <= 0 || md5sum <= 0) {
        PrintLine(check <= 0 ? QStringLiteral("the digest check refused the package") : QStringLiteral("md5sum failed"));
        return 1;
    }
    const double ratio = md5sum / check;
    PrintLine(QStringLiteral("digest check %1 MB/s, md5sum %2 MB/s, ratio %3 (target >= %4: %5)")
                  .arg(megabytes / check, 0, 'f', 1)
                  .arg(megabytes / md5sum, 0, 'f', 1)
                  .arg(ratio, 0, 'f', 2)
                  .arg(targetRatio, 0, 'f', 1)
                  .arg(ratio >= targetRatio ? QStringLiteral("met") : QStringLiteral("NOT met")));

    // One read of the package, plain and from checked blocks.
    CompositeFile plain;
    plain.setFileName(pkgPath);
    CompositeFile checked;
    checked.setFileName(pkgPath);
    BlockDigests blocks;
    QByteArray digest;
    if (!plain.open(QIODevice::ReadOnly) || !checked.open(QIODevice::ReadOnly) || !blocks.start(checked.size())) {
        PrintLine(QStringLiteral("cannot open the package"));
        return 1;
    }
    const double statesPass = bestOf(1, [&] { return SignatureVerifier::packageDigest(checked, digest, nullptr, &blocks); });
    checked.serveVerifiedReads(std::move(blocks));
    const double plainRead = bestOf(settings.runs, [&] { return readAll(plain); });
    const double checkedRead = bestOf(settings.runs, [&] { return readAll(checked); });
    if (statesPass <= 0 || plainRead <= 0 || checkedRead <= 0 || checked.changedAfterVerification()) {
        PrintLine(QStringLiteral("a read of the package failed"));
        return 1;
    }
    const double perGiB = 1024.0 / settings.megabytes;
    PrintLine(QStringLiteral("one read of the package: plain %1 MB/s, from checked blocks %2 MB/s: the block check "
                             "adds %3 s per GiB read")
                  .arg(megabytes / plainRead, 0, 'f', 1)
                  .arg(megabytes / checkedRead, 0, 'f', 1)
                  .arg((checkedRead - plainRead) * perGiB, 0, 'f', 2));
    PrintLine(QStringLiteral("on a device without keys the block check would add a SHA-256 pass at open (%1 s per GiB) "
                             "and %2 s per GiB read")
                  .arg(statesPass * perGiB, 0, 'f', 2)
                  .arg((checkedRead - plainRead) * perGiB, 0, 'f', 2));
    return ratio >= targetRatio ? 0 : 1;
}
