// ozm-pkg-build DESCRIPTION.xml -o OUT.pkg [--volume-size SIZE] [--key-file FILE] [--sign-key KEY.pem]
//
// Checks the whole description first and reports every problem as
// "FILE:LINE: what is wrong"; only a description without problems is
// written. Progress goes to standard error, the names of the written volumes
// to standard output.
//
// With SOURCE_DATE_EPOCH set (seconds since 1970, UTC) the times the build
// writes come from it, so that a rebuild gives the same bytes.
//
// Exit status: 0 the package was written; 1 the description has problems or
// the package could not be written; 2 wrong usage (also a malformed
// SOURCE_DATE_EPOCH).
#include "tools/pkgbuild/DescriptionReader.h"
#include "tools/pkgbuild/DescriptionValidator.h"
#include "tools/pkgbuild/PackageBuilder.h"

#include "tools/pkgwriter/BuildTime.h"

#include "pkg/KeyProvider.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>

namespace {

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

void printLine(QTextStream &stream, const QString &line)
{
    stream << line << Qt::endl;
}

// "1048576", "512K", "100M", "2G" (binary multiples); 0 when not a size.
qint64 parseSize(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d+)([KMG]?)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    qint64 n = m.captured(1).toLongLong(&ok);
    const QString unit = m.captured(2).toUpper();
    const int shift = unit == QLatin1String("K") ? 10 : unit == QLatin1String("M") ? 20 : unit == QLatin1String("G") ? 30 : 0;
    if (!ok || n > (qint64(1) << (62 - shift)))
        return 0;
    return n << shift;
}

// The names under which the installer finds a package: a three-letter
// extension, or that followed by ".001" for the first of several volumes.
bool isPackageName(const QString &path)
{
    static const QRegularExpression single(QStringLiteral("\\.[a-z][a-z][a-z]$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression first(QStringLiteral("\\.[a-z][a-z][a-z]\\.001$"), QRegularExpression::CaseInsensitiveOption);
    const QString name = QFileInfo(path).fileName();
    return single.match(name).hasMatch() || first.match(name).hasMatch();
}

int usage(const QString &problem)
{
    printLine(err(), QStringLiteral("ozm-pkg-build: ") + problem);
    printLine(err(), QStringLiteral("usage: ozm-pkg-build DESCRIPTION.xml -o OUT.pkg [--volume-size SIZE] [--key-file FILE] [--sign-key KEY.pem]"));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ozm-pkg-build"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Builds an update package from an XML package description.\n"
                                                    "With SOURCE_DATE_EPOCH set, a rebuild from the same description "
                                                    "and sources gives the same bytes."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DESCRIPTION.xml"), QStringLiteral("the package description"));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("the package to write"), QStringLiteral("OUT.pkg"));
    const QCommandLineOption volumeOption(QStringLiteral("volume-size"),
                                          QStringLiteral("split into volumes of SIZE bytes (K, M, G: binary multiples)"),
                                          QStringLiteral("SIZE"));
    const QCommandLineOption keyOption(QStringLiteral("key-file"),
                                       QStringLiteral("cipher key for encrypted entries (16 hexadecimal digits)"),
                                       QStringLiteral("FILE"));
    const QCommandLineOption signOption(QStringLiteral("sign-key"),
                                        QStringLiteral("sign the package into OUT.pkg.sig with this PEM Ed25519 private key"),
                                        QStringLiteral("KEY.pem"));
    parser.addOptions({outputOption, volumeOption, keyOption, signOption});
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usage(QStringLiteral("give exactly one description file"));
    if (!parser.isSet(outputOption))
        return usage(QStringLiteral("no output package (-o OUT.pkg)"));

    // A malformed value must not quietly give a build that differs from the
    // one it was meant to repeat.
    if (!BuildTime::environmentProblem().isEmpty())
        return usage(BuildTime::environmentProblem());

    PackageBuilder::Options options;
    options.output = parser.value(outputOption);
    if (!isPackageName(options.output))
        return usage(QStringLiteral("the installer finds a package only by a name ending in a dot and three "
                                    "letters (optionally followed by .001): ")
                     + options.output);
    if (parser.isSet(volumeOption)) {
        options.volumeSize = parseSize(parser.value(volumeOption));
        if (options.volumeSize <= 0)
            return usage(QStringLiteral("not a volume size: ") + parser.value(volumeOption));
    }
    if (parser.isSet(signOption))
        options.signKey = parser.value(signOption);
    if (parser.isSet(keyOption)) {
        const QString keyFile = parser.value(keyOption);
        KeyProvider::useKeyFile(keyFile);
        // The key itself is never printed.
        if (!KeyProvider::instance()->key()) {
            printLine(err(), QStringLiteral("ozm-pkg-build: ") + keyFile
                                 + QStringLiteral(": not a cipher key file (16 hexadecimal digits)"));
            return 1;
        }
    }

    const QString descriptionFile = positional.first();
    DescriptionReader reader;
    reader.read(descriptionFile);
    DescriptionValidator::Options checks;
    checks.haveCipherKey = KeyProvider::instance()->key() != nullptr;
    DescriptionValidator validator(checks);
    if (reader.wellFormed())
        validator.validate(reader.package());

    QList<Description::Problem> problems = reader.problems() + validator.problems();
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Description::Problem &a, const Description::Problem &b) { return a.line < b.line; });
    auto where = [&descriptionFile](int line) {
        return line > 0 ? descriptionFile + QStringLiteral(":%1: ").arg(line) : descriptionFile + QStringLiteral(": ");
    };
    for (const Description::Problem &warning : validator.warnings())
        printLine(err(), where(warning.line) + QStringLiteral("warning: ") + warning.text);
    for (const Description::Problem &problem : problems)
        printLine(err(), where(problem.line) + problem.text);
    if (!problems.isEmpty()) {
        printLine(err(), QStringLiteral("ozm-pkg-build: %1 problem(s); no package written").arg(problems.size()));
        return 1;
    }

    options.report = [](const QString &line) { printLine(err(), QStringLiteral("ozm-pkg-build: ") + line); };
    PackageBuilder builder(reader.package(), reader.bytes(), options);
    if (!builder.build()) {
        printLine(err(), QStringLiteral("ozm-pkg-build: ") + builder.error() + QStringLiteral("; no package written"));
        return 1;
    }
    QTextStream out(stdout);
    for (const QString &volume : builder.volumes())
        printLine(out, volume);
    return 0;
}
