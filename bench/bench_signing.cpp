// Signature verification throughput against `openssl dgst -sha256` on the
// same package files, both measured in this run on this machine. The
// verification is what a device with trusted keys does at open: read the
// keys and the signature, hash every byte of every volume, check the
// signature. It adds one read of the package to an install; the benchmark
// reports what that costs for a 1 GiB package.

#include "app/Output.h"
#include "bench/BenchSupport.h"
#include "pkg/CompositeFile.h"
#include "pkg/SignatureVerifier.h"

#include "tools/pkgwriter/PackageSigner.h"

#include <QCoreApplication>
#include <QTemporaryDir>

using BenchSupport::runCommand;

namespace {

constexpr double targetRatio = 0.9;

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(BenchSupport::quietDebug);
    QCoreApplication app(argc, argv);
    bool argsOk = false;
    const BenchSupport::Settings settings =
        BenchSupport::parseArguments(app.arguments(), BenchSupport::Settings(), argsOk);
    if (!argsOk) {
        PrintLine(BenchSupport::usage(QStringLiteral("bench_signing")));
        return 2;
    }

    QTemporaryDir dir;
    const QString key = dir.path() + QStringLiteral("/key.pem");
    const QString trusted = dir.path() + QStringLiteral("/trusted.pem");
    if (!dir.isValid()
        || !runCommand(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                                   QStringLiteral("ed25519"), QStringLiteral("-out"), key})
        || !runCommand(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                                   QStringLiteral("-pubout"), QStringLiteral("-out"), trusted})) {
        PrintLine(QStringLiteral("cannot make a signing key with openssl"));
        return 1;
    }
    const QString pkgPath = dir.path() + QStringLiteral("/update.pkg");
    const QStringList volumes = BenchSupport::writePackage(pkgPath, settings, false);
    QString error;
    if (volumes.isEmpty() || !signPackage(pkgPath, key, &error)) {
        PrintLine(QStringLiteral("cannot write and sign the package: ") + error);
        return 1;
    }
    PrintLine(QStringLiteral("verifying a signed package of %1 MiB in %2 volume(s), best of %3 runs; "
                             "openssl dgst -sha256 on the same files")
                  .arg(settings.megabytes)
                  .arg(volumes.size())
                  .arg(settings.runs));

    const QStringList dgstArgs = QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + volumes;
    double ours = 0;
    double reference = 0;
    const bool timed = BenchSupport::timeAgainstCommand(
        settings.runs,
        [&] {
            CompositeFile pkg;
            pkg.setFileName(pkgPath);
            SignatureVerifier verifier(trusted, pkgPath);
            return pkg.open(QIODevice::ReadOnly) && verifier.verify(pkg);
        },
        QStringLiteral("openssl"), dgstArgs, ours, reference);
    if (!timed || ours <= 0 || reference <= 0) {
        PrintLine(timed && ours <= 0 ? QStringLiteral("the signed package did not verify")
                                     : QStringLiteral("openssl dgst failed"));
        return 1;
    }

    const double megabytes = BenchSupport::megabytesOf(settings);
    const double ratio = reference / ours;
    PrintLine(BenchSupport::ratioLine(QStringLiteral("SignatureVerifier"), ours, QStringLiteral("openssl dgst -sha256"),
                                      reference, megabytes, targetRatio));
    PrintLine(QStringLiteral("time added to the install of a 1 GiB package: %1 s (on this machine, from the page cache)")
                  .arg(ours * 1024.0 / settings.megabytes, 0, 'f', 2));
    return ratio >= targetRatio ? 0 : 1;
}
