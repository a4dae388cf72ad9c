// ozm-pkg-info [--trusted KEYS.pem] PACKAGE: describes a package before it is
// shipped: volumes and size, whether the stored digest matches (and, with
// --trusted, whether its signature is valid), the header, one line per chunk.
//
// Exit status: 0 the installer opens the package and nothing is damaged;
// 1 the package cannot be read or the installer would not open it (with
//   --trusted KEYS.pem: also when its signature is not valid for those keys);
// 2 the installer would open it, but its digest or chunk framing is damaged;
// 3 wrong usage.
#include "tools/pkginfo/PackageInspector.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// The package code reports found volumes on the debug channel; the tool
// lists them itself.
void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QTextStream(stderr) << message << '\n';
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(quietDebug);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    QString trustedKeys;
    if (args.size() == 3 && args.at(0) == QLatin1String("--trusted") && !args.at(1).isEmpty()) {
        trustedKeys = args.at(1);
        args = args.mid(2);
    }
    QTextStream err(stderr);
    if (args.size() != 1 || args.at(0).startsWith(QLatin1Char('-'))) {
        err << "usage: ozm-pkg-info [--trusted KEYS.pem] PACKAGE\n";
        return 3;
    }

    PackageInspector inspector(args.at(0));
    inspector.setTrustedKeys(trustedKeys);
    const PackageInspector::Verdict verdict = inspector.inspect();
    if (verdict != PackageInspector::Good)
        err << "ozm-pkg-info: " << args.at(0) << ": " << inspector.problem() << Qt::endl;
    return verdict;
}
