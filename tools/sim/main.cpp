// ozm-sim-instrument DIR [options]: creates a simulated instrument tree.
#include "tools/sim/SimInstrument.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Creates a simulated instrument tree for running ozm-pkg-install with OZM_SYSROOT=DIR.\n"
        "Put DIR/sim-bin first on PATH to make every partition look mounted read-write.\n"
        "With --fail-mount NAME the stub mount leaves the partition NAME (boot, service,\n"
        "update, kernel, rootfs, vorna_sys, vorna_usr, zel_pcm or bkp_pcm) out of its\n"
        "listing and fails to mount it (status 32)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("root of the tree"));
    QCommandLineOption boardId(QStringLiteral("board-id"), QStringLiteral("board product id (default 7)"),
                               QStringLiteral("ID"), QStringLiteral("7"));
    QCommandLineOption handOverPkg(QStringLiteral("handover-pkg"),
                                   QStringLiteral("write a hand-over record naming this package"),
                                   QStringLiteral("FILE"));
    QCommandLineOption handOverLog(QStringLiteral("handover-log"),
                                   QStringLiteral("log name in the hand-over record"), QStringLiteral("NAME"));
    QCommandLineOption handOverFlags(QStringLiteral("handover-flags"),
                                     QStringLiteral("install flags in the hand-over record"),
                                     QStringLiteral("N"), QStringLiteral("0"));
    QCommandLineOption cipherKey(QStringLiteral("cipher-key"),
                                 QStringLiteral("write the cipher key file (16 hexadecimal digits)"),
                                 QStringLiteral("HEX"));
    QCommandLineOption failMount(QStringLiteral("fail-mount"),
                                 QStringLiteral("make the stub mount fail for this partition"),
                                 QStringLiteral("NAME"));
    QCommandLineOption signingKey(QStringLiteral("signing-key"),
                                  QStringLiteral("trust this PEM public key for signed packages (repeat for "
                                                 "several keys)"),
                                  QStringLiteral("PEM"));
    QCommandLineOption noPanel(QStringLiteral("no-panel"), QStringLiteral("leave out the panel device"));
    parser.addOptions({boardId, handOverPkg, handOverLog, handOverFlags, cipherKey, failMount, signingKey,
                       noPanel});
    parser.process(app);

    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "usage: ozm-sim-instrument DIR [options]\n");
        return 2;
    }

    Sim::Options options;
    options.boardId = parser.value(boardId);
    options.withPanel = !parser.isSet(noPanel);
    options.cipherKey = parser.value(cipherKey).toLatin1();
    options.failMount = parser.value(failMount);
    for (const QString &keyFile : parser.values(signingKey)) {
        QFile file(keyFile);
        const QByteArray pem = file.open(QIODevice::ReadOnly) ? file.read(1024 * 1024) : QByteArray();
        // Only the public half belongs on a device; a private key given by
        // mistake must not be copied there.
        if (!pem.contains("-----BEGIN PUBLIC KEY-----") || pem.contains("PRIVATE KEY")) {
            std::fprintf(stderr, "ozm-sim-instrument: %s: not a PEM public key\n", qPrintable(keyFile));
            return 1;
        }
        options.signingKeys += pem;
        if (!options.signingKeys.endsWith('\n'))
            options.signingKeys += '\n';
    }
    if (parser.isSet(handOverPkg)) {
        options.withHandOver = true;
        options.handOver.pkgFileName = parser.value(handOverPkg).toLocal8Bit();
        options.handOver.logName = parser.value(handOverLog).toLocal8Bit();
        options.handOver.installFlags = parser.value(handOverFlags).toUInt();
    }
    const QString root = parser.positionalArguments().first();
    QString error;
    if (!Sim::create(root, options, &error)) {
        std::fprintf(stderr, "ozm-sim-instrument: %s\n", qPrintable(error));
        return 1;
    }
    // The installer built next to this tool, else the one on PATH.
    QString installer = QCoreApplication::applicationDirPath() + QStringLiteral("/ozm-pkg-install");
    if (!QFileInfo(installer).isExecutable())
        installer = QStringLiteral("ozm-pkg-install");
    // Entries on the root file system get their owners: a user needs fakeroot.
    const QString command = Sim::installerCommand(root, installer, geteuid() != 0, !options.withHandOver);
    std::printf("Simulated instrument made in %s. Run the installer against it with:\n    %s\n",
                qPrintable(QDir::cleanPath(QDir::current().absoluteFilePath(root))), qPrintable(command));
    std::fflush(stdout);
    return 0;
}
