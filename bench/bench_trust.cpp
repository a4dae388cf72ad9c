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
#include "bench/BenchSupport.h"
#include "pkg/BlockDigests.h"
#include "pkg/CompositeFile.h"
#include "pkg/PkgVerifier.h"
#include "pkg/PackageDigests.h"
#include "pkg/SignatureVerifier.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <vector>

using BenchSupport::bestOf;

namespace {

constexpr double targetRatio = 0.9;
constexpr qint64 readSize = 1024 * 1024;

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

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(BenchSupport::quietDebug);
    QCoreApplication app(argc, argv);
    BenchSupport::Settings defaults;
    defaults.megabytes = 1024;
    bool argsOk = false;
    const BenchSupport::Settings settings = BenchSupport::parseArguments(app.arguments(), defaults, argsOk);
    if (!argsOk) {
        PrintLine(BenchSupport::usage(QStringLiteral("bench_trust")));
        return 2;
    }
    QTemporaryDir dir;
    const QString pkgPath = dir.path() + QStringLiteral("/update.pkg");
    const QStringList volumes = dir.isValid() ? BenchSupport::writePackage(pkgPath, settings, true) : QStringList();
    if (volumes.isEmpty()) {
        PrintLine(QStringLiteral("cannot write the package"));
        return 1;
    }
    PrintLine(QStringLiteral("a package of %1 MiB in %2 volume(s), best of %3 runs, from the page cache")
                  .arg(settings.megabytes)
                  .arg(volumes.size())
                  .arg(settings.runs));
    const double megabytes = BenchSupport::megabytesOf(settings);

    // The digest check against md5sum.
    double check = 0;
    double md5sum = 0;
    const bool timed = BenchSupport::timeAgainstCommand(
        settings.runs,
        [&] {
            CompositeFile pkg;
            pkg.setFileName(pkgPath);
            DigestVerifier verifier;
            return pkg.open(QIODevice::ReadOnly) && verifier.verify(pkg);
        },
        QStringLiteral("md5sum"), volumes, check, md5sum);
    if (!timed || check <= 0 || md5sum <= 0) {
        PrintLine(timed && check <= 0 ? QStringLiteral("the digest check refused the package")
                                      : QStringLiteral("md5sum failed"));
        return 1;
    }
    const double ratio = md5sum / check;
    PrintLine(BenchSupport::ratioLine(QStringLiteral("digest check"), check, QStringLiteral("md5sum"), md5sum, megabytes,
                                      targetRatio));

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
    const double statesPass = bestOf(1, [&] { return ReadPackageSha256(checked, digest, nullptr, &blocks); });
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
