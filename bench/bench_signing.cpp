// Signature verification throughput against `openssl dgst -sha256` on the
// same package files, both measured in this run on this machine. The
// verification is what a device with trusted keys does at open: read the
// keys and the signature, hash every byte of every volume, check the
// signature. It adds one read of the package to an install; the benchmark
// reports what that costs for a 1 GiB package.

#include "app/Output.h"
#include "pkg/CompositeFile.h"
#include "pkg/SignatureVerifier.h"

#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

struct Settings
{
    int megabytes = 512;
    int volumeMegabytes = 0; // 0: one file
    int runs = 3;
};

constexpr double targetRatio = 0.9;

// The package code reports found volumes on the debug channel.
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

// A package the installer opens, followed by random bytes up to the size
// (trailing bytes after the chunks are ignored by readers), written in
// volumes when asked. Returns the volume names, empty on failure.
QStringList writePackage(const QString &path, const Settings &s)
{
    PackageWriter writer;
    writer.addHeader();
    QByteArray bytes = writer.toByteArray();
    const qint64 total = qint64(s.megabytes) << 20;
    const qint64 volumeSize = s.volumeMegabytes ? qint64(s.volumeMegabytes) << 20 : total;
    QStringList volumes;
    QByteArray block(4 << 20, Qt::Uninitialized);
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
            if (file.write(block.constData(), n) != n)
                return {};
            inVolume += n;
            written += n;
        }
        volumes << name;
    }
    return volumes;
}

// Best of the runs, in seconds; negative when a run failed.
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
        PrintLine(QStringLiteral("usage: bench_signing [--megabytes M] [--volume-megabytes V] [--runs N]"));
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
    const QStringList volumes = writePackage(pkgPath, settings);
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

    // Both read the files from the page cache: one untimed pass fills it.
    const QStringList dgstArgs = QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + volumes;
    if (!runCommand(QStringLiteral("openssl"), dgstArgs)) {
        PrintLine(QStringLiteral("openssl dgst failed"));
        return 1;
    }
    const double ours = bestOf(settings.runs, [&] {
        CompositeFile pkg;
        pkg.setFileName(pkgPath);
        SignatureVerifier verifier(trusted, pkgPath);
        return pkg.open(QIODevice::ReadOnly) && verifier.verify(pkg);
    });
    const double reference = bestOf(settings.runs, [&] { return runCommand(QStringLiteral("openssl"), dgstArgs); });
    if (ours <= 0 || reference <= 0) {
        PrintLine(ours <= 0 ? QStringLiteral("the signed package did not verify")
                            : QStringLiteral("openssl dgst failed"));
        return 1;
    }

    const double megabytes = double(qint64(settings.megabytes) << 20) / 1e6;
    const double ratio = reference / ours;
    PrintLine(QStringLiteral("SignatureVerifier %1 MB/s, openssl dgst -sha256 %2 MB/s, ratio %3 (target >= %4: %5)")
                  .arg(megabytes / ours, 0, 'f', 1)
                  .arg(megabytes / reference, 0, 'f', 1)
                  .arg(ratio, 0, 'f', 2)
                  .arg(targetRatio, 0, 'f', 1)
                  .arg(ratio >= targetRatio ? QStringLiteral("met") : QStringLiteral("NOT met")));
    PrintLine(QStringLiteral("time added to the install of a 1 GiB package: %1 s (on this machine, from the page cache)")
                  .arg(ours * 1024.0 / settings.megabytes, 0, 'f', 2));
    return ratio >= targetRatio ? 0 : 1;
}
