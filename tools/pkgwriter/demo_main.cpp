// ozm-pkg-demo OUTFILE: writes the demo package, the richest package the
// package writer can make so far: a maintenance package with the boot
// loaders, the service system, a user kernel and the package scripts.
#include "PackageWriter.h"
#include "ScriptPayload.h"
#include "SysFilePayload.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// The machine id, the customization "###" and the description are also set on the header in
// main(); a change here has to be made there too.
const char demoDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OZM_PKG>\n"
    "  <HEADER TYPE=\"maintenance\" DESC=\"Demo update package\">\n"
    "    <MACH_ID ID=\"0x00000007\" CUSTOMIZATION=\"###\"/>\n"
    "  </HEADER>\n"
    "</OZM_PKG>\n";

// One system-file chunk: `code` is the chunk type handed to addChunk(), and `content` becomes the
// file content without its terminating NUL.
struct DemoSysFile
{
    quint32 code;
    const char *content;
};

// main() adds the chunks in the order of this table, which is not sorted by code: 12 and 13 come
// first, 14 last.
const DemoSysFile demoSysFiles[] = {
    {12, "demo MLO\n"},
    {13, "demo u-boot\n"},
    {6, "demo service kernel\n"},
    {7, "demo service root file system\n"},
    {8, "demo service program\n"},
    {9, "<SERVICE/>\n"},
    {10, "demo update launcher\n"},
    {11, "<LAUNCHER/>\n"},
    {14, "demo user kernel\n"},
};

// One package script. `body` holds no interpreter line, because main() puts "#!/bin/sh" in front
// of it.
struct DemoScript
{
    const char *name;
    quint16 condition;
    const char *body;
};

// The scripts report what they do on the panel's status files, as the
// instrument's own scripts do.
const DemoScript demoScripts[] = {
    {"pre.sh", ScriptPayloadFields::ordinaryScript,
     "echo 'preparing the user system'\n"
     "echo 'PREPARING' >\"$OZM_SYSROOT/tmp/message\"\n"},
    {"clean.sh", ScriptPayloadFields::ordinaryScript, "echo 'nothing to clean'\n"},
    {"format.sh", ScriptPayloadFields::ordinaryScript,
     "echo \"format: install flag $1, kernel $2, rootfs $3, size $4\"\n"},
    {"post.sh", ScriptPayloadFields::ordinaryScript,
     "echo 'user system installed'\n"
     "echo '100' >\"$OZM_SYSROOT/tmp/progress\"\n"},
    {"has_board.sh", 1, "test -e \"$OZM_SYSROOT/sys/devices/platform/platforminfo/board_product_id\"\n"},
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    // The program name counts as an argument, so 2 means exactly one OUTFILE. Exit status 2 stands
    // for a wrong call, 1 for a failure while building or writing.
    if (args.size() != 2) {
        err << "usage: ozm-pkg-demo OUTFILE\n";
        return 2;
    }

    HeaderFields header;
    header.packageType = 3;
    header.entries << HeaderFields::Entry{0x00000007, "###"};
    header.description = QStringLiteral("Demo update package");
    header.packageName = QStringLiteral("demo.pkg");

    // The writer is given the output path only in write(), so a failure in either loop below ends
    // the program before OUTFILE is touched.
    PackageWriter writer;
    writer.addHeader(header);
    writer.addXml(QByteArray(demoDescription));

    QString error;
    for (const DemoSysFile &file : demoSysFiles) {
        SysFilePayloadFields fields;
        // With neither sourceFile nor digest set, payload() takes these bytes from memory and
        // computes their MD5 itself.
        fields.content = QByteArray(file.content);
        ChunkPayload payload;
        if (!fields.payload(payload, &error)) {
            err << "ozm-pkg-demo: " << error << "\n";
            return 1;
        }
        writer.addChunk(file.code, payload);
    }
    for (const DemoScript &script : demoScripts) {
        ScriptPayloadFields fields;
        fields.name = QLatin1String(script.name);
        fields.condition = script.condition;
        // For clean.sh this gives two lines, "#!/bin/sh" and "echo 'nothing to clean'".
        fields.script = QByteArray("#!/bin/sh\n") + script.body;
        ChunkPayload payload;
        if (!fields.payload(payload, &error)) {
            err << "ozm-pkg-demo: " << error << "\n";
            return 1;
        }
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }

    if (!writer.write(args.at(1), &error)) {
        err << "ozm-pkg-demo: " << args.at(1) << ": " << error << "\n";
        return 1;
    }
    return 0;
}
