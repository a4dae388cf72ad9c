// ozm-pkg-diff [--json] OLD NEW: what changes between two packages.
//
// Exit status: 0 no differences; 1 differences; 2 a package cannot be read;
// 3 wrong usage.
#include "tools/pkginfo/PackageContents.h"
#include "tools/pkginfo/PackageDiff.h"
#include "tools/pkginfo/PackageInspector.h"
#include "tools/pkginfo/ToolStart.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {
const char usageText[] = "usage: ozm-pkg-diff [--json] OLD NEW\n";
} // namespace

int main(int argc, char *argv[])
{
    ToolStart::prepare();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args == QStringList{QStringLiteral("--help")}) {
        QTextStream(stdout) << usageText;
        return 0;
    }
    const bool json = args.removeAll(QStringLiteral("--json")) > 0;
    if (args.size() != 2 || args.at(0).startsWith(QLatin1Char('-')) || args.at(1).startsWith(QLatin1Char('-'))) {
        QTextStream(stderr) << usageText;
        return 3;
    }
    PackageContents oldPackage(args.at(0));
    PackageContents newPackage(args.at(1));
    for (PackageContents *contents : {&oldPackage, &newPackage}) {
        if (contents->open() != PackageContents::Read) {
            QTextStream(stderr) << "ozm-pkg-diff: " << (contents == &oldPackage ? args.at(0) : args.at(1)) << ": "
                                << contents->problem() << Qt::endl;
            return 2;
        }
    }
    PackageDiff diff(oldPackage, newPackage);
    const QJsonObject result = diff.compare();
    if (json)
        printJson(result);
    else
        PackageDiff::printText(result);
    return PackageDiff::hasDifferences(result) ? 1 : 0;
}
