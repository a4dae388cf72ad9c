// One timed run of the installer for bench/run-peers.sh:
//
//   bench_install_once PACKAGE DEVICE
//
// creates a fresh simulated instrument at DEVICE, installs PACKAGE on it and
// prints "SECONDS PEAK_KIB" (start to final line, and the installer's peak
// resident set size). The instrument stays, so that the caller can check
// what was installed. Exit status 1 when the installation fails.

#include "bench/BenchInstall.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fputs("usage: bench_install_once PACKAGE DEVICE\n", stderr);
        return 2;
    }
    QString error;
    const std::optional<BenchInstall::Run> run = BenchInstall::install(QCoreApplication::applicationDirPath(), args.at(1),
                                                                       args.at(2), Sim::Options(), true, &error);
    if (!run) {
        std::fprintf(stderr, "bench_install_once: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%.3f %ld\n", run->seconds, run->peakKib);
    return 0;
}
