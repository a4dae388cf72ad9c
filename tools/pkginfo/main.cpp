// ozm-pkg-info: describes, verifies and unpacks a package before it ships.
//
//   ozm-pkg-info [--list | --json] [--trusted KEYS.pem] PACKAGE
//   ozm-pkg-info --description PACKAGE
//   ozm-pkg-info --verify [--key-file FILE] [--trusted KEYS.pem] [--progress] PACKAGE
//   ozm-pkg-info --extract DIR [--key-file FILE] PACKAGE
//   ozm-pkg-info --help
//
// Exit status: 0 the package is good (--description: written; --extract:
// every entry written); 1 the package cannot be read or the installer would
// not open it: its digest does not match or a volume is missing (with
// --trusted KEYS.pem: its signature is not valid for those keys;
// --description: the package carries none); 2 the installer would open it,
// but something is damaged: its chunk framing (with --trusted: or its
// digest; --verify: a bad entry or check; --extract: an entry could not be
// written); 3 wrong usage.
#include "tools/pkginfo/PackageContents.h"
#include "tools/pkginfo/PackageInspector.h"
#include "tools/pkginfo/PackageVerifier.h"
#include "tools/pkginfo/ToolStart.h"
#include "tools/pkginfo/TreeExtractor.h"

#include "pkg/KeyProvider.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

constexpr int usageStatus = 3;

const char usageText[] =
    "usage: ozm-pkg-info [--list | --json] [--trusted KEYS.pem] PACKAGE\n"
    "       ozm-pkg-info --description PACKAGE\n"
    "       ozm-pkg-info --verify [--key-file FILE] [--trusted KEYS.pem] [--progress] PACKAGE\n"
    "       ozm-pkg-info --extract DIR [--key-file FILE] PACKAGE\n";

int usage()
{
    QTextStream(stderr) << usageText;
    return usageStatus;
}

// Asked for, the usage is the answer: standard output, success.
int help()
{
    QTextStream(stdout) << usageText;
    return 0;
}

struct Options
{
    enum class Mode { List, Json, Description, Verify, Extract } mode = Mode::List;
    bool modeGiven = false;
    QString trustedKeys;
    QString keyFile;
    QString extractDir;
    bool progress = false;
    QString package;
};

bool setMode(Options &options, Options::Mode mode)
{
    if (options.modeGiven)
        return false;
    options.mode = mode;
    options.modeGiven = true;
    return true;
}

bool parse(QStringList args, Options &options)
{
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        const bool hasValue = !args.isEmpty() && !args.first().isEmpty();
        if (arg == QLatin1String("--list")) {
            if (!setMode(options, Options::Mode::List))
                return false;
        } else if (arg == QLatin1String("--json")) {
            if (!setMode(options, Options::Mode::Json))
                return false;
        } else if (arg == QLatin1String("--description")) {
            if (!setMode(options, Options::Mode::Description))
                return false;
        } else if (arg == QLatin1String("--verify")) {
            if (!setMode(options, Options::Mode::Verify))
                return false;
        } else if (arg == QLatin1String("--extract") && hasValue) {
            if (!setMode(options, Options::Mode::Extract))
                return false;
            options.extractDir = args.takeFirst();
        } else if (arg == QLatin1String("--trusted") && hasValue && options.trustedKeys.isEmpty()) {
            options.trustedKeys = args.takeFirst();
        } else if (arg == QLatin1String("--key-file") && hasValue && options.keyFile.isEmpty()) {
            options.keyFile = args.takeFirst();
        } else if (arg == QLatin1String("--progress")) {
            options.progress = true;
        } else if (arg.startsWith(QLatin1Char('-')) || !options.package.isEmpty()) {
            return false;
        } else {
            options.package = arg;
        }
    }
    using Mode = Options::Mode;
    const bool listing = options.mode == Mode::List || options.mode == Mode::Json;
    if (options.package.isEmpty())
        return false;
    if (!options.trustedKeys.isEmpty() && !listing && options.mode != Mode::Verify)
        return false;
    if (!options.keyFile.isEmpty() && options.mode != Mode::Verify && options.mode != Mode::Extract)
        return false;
    return !options.progress || options.mode == Mode::Verify;
}

void report(const QString &package, const QString &problem)
{
    QTextStream(stderr) << "ozm-pkg-info: " << package << ": " << problem << Qt::endl;
}

int describe(const Options &options)
{
    PackageInspector inspector(options.package);
    inspector.setTrustedKeys(options.trustedKeys);
    inspector.setFormat(options.mode == Options::Mode::Json ? PackageInspector::Format::Json
                                                            : PackageInspector::Format::Text);
    const PackageInspector::Verdict verdict = inspector.inspect();
    if (verdict != PackageInspector::Good)
        report(options.package, inspector.problem());
    return verdict;
}

int writeDescription(const Options &options)
{
    PackageContents contents(options.package);
    if (contents.open() != PackageContents::Read) {
        report(options.package, contents.problem());
        return 1;
    }
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered) || !contents.writeDescription(out)) {
        report(options.package, QStringLiteral("the package carries no readable description"));
        return 1;
    }
    return 0;
}

int verify(const Options &options)
{
    PackageVerifier verifier(options.package);
    verifier.setTrustedKeys(options.trustedKeys);
    verifier.setProgressAlways(options.progress);
    const PackageVerifier::Verdict verdict = verifier.verify();
    if (verdict != PackageVerifier::Good)
        report(options.package, verifier.problem());
    return verdict;
}

int extract(const Options &options)
{
    PackageContents contents(options.package);
    if (contents.open() != PackageContents::Read) {
        report(options.package, contents.problem());
        return 1;
    }
    TreeExtractor extractor(options.extractDir);
    return extractor.extract(contents) ? 0 : 2;
}

} // namespace

int main(int argc, char *argv[])
{
    ToolStart::prepare();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args == QStringList{QStringLiteral("--help")})
        return help();
    Options options;
    if (!parse(args, options))
        return usage();
    // Before anything asks the key provider for the key.
    if (!options.keyFile.isEmpty())
        KeyProvider::useKeyFile(options.keyFile);

    switch (options.mode) {
    case Options::Mode::Description:
        return writeDescription(options);
    case Options::Mode::Verify:
        return verify(options);
    case Options::Mode::Extract:
        return extract(options);
    default:
        return describe(options);
    }
}
