// One timed run of the installer for bench/run-peers.sh:
//
//   bench_install_once PACKAGE DEVICE [TRUSTED-KEYS.pem]
//
// creates a fresh simulated instrument at DEVICE (trusting the package-signing
// keys of TRUSTED-KEYS.pem when given: PACKAGE.sig is then checked), installs
// PACKAGE on it and prints "SECONDS PEAK_KIB" (start to final line, and the
// installer's peak resident set size, read at the final line: no sampling
// wakes this process while the installer runs). The instrument stays, so that the caller can check
// what was installed. Exit status 1 when the installation fails.

#include "bench/BenchInstall.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 4) {
        std::fputs("usage: bench_install_once PACKAGE DEVICE [TRUSTED-KEYS.pem]\n", stderr);
        return 2;
    }
    Sim::Options options;
    if (args.size() == 4) {
        QFile keys(args.at(3));
        if (!keys.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench_install_once: cannot read %s\n", qPrintable(args.at(3)));
            return 2;
        }
        options.signingKeys = keys.readAll();
        if (options.signingKeys.isEmpty()) {
            std::fprintf(stderr, "bench_install_once: %s is empty\n", qPrintable(args.at(3)));
            return 2;
        }
    }
    QString error;
    const std::optional<BenchInstall::Run> run = BenchInstall::install(QCoreApplication::applicationDirPath(), args.at(1),
                                                                       args.at(2), options, true, &error,
                                                                       BenchInstall::Sampling::AtFinalLine);
    if (!run) {
        std::fprintf(stderr, "bench_install_once: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%.3f %ld\n", run->seconds, run->peakKib);
    return 0;
}
