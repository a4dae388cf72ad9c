// ozm-pkg-demo OUTFILE: writes the demo package, the richest package the
// package writer can make so far.
#include "PackageWriter.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

const char demoDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OZM_PKG>\n"
    "  <HEADER TYPE=\"maintenance\" DESC=\"Demo update package\">\n"
    "    <MACH_ID ID=\"0x00000007\" CUSTOMIZATION=\"###\"/>\n"
    "  </HEADER>\n"
    "</OZM_PKG>\n";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        err << "usage: ozm-pkg-demo OUTFILE\n";
        return 2;
    }

    HeaderFields header;
    header.packageType = 3;
    header.entries << HeaderFields::Entry{0x00000007, "###"};
    header.description = QStringLiteral("Demo update package");
    header.packageName = QStringLiteral("demo.pkg");

    PackageWriter writer;
    writer.addHeader(header);
    writer.addXml(QByteArray(demoDescription));
    // Codes of 20 and more are skipped by every reader: such a chunk counts
    // in the chunk count, so the run goes on through the byte count to the
    // installation sequence.
    writer.addChunk(25, QByteArray("demo data of a code no reader takes"));

    QString error;
    if (!writer.write(args.at(1), &error)) {
        err << "ozm-pkg-demo: " << args.at(1) << ": " << error << "\n";
        return 1;
    }
    return 0;
}
