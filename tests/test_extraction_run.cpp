// ctest-labels: run
// A whole run of the real installer on an instrument without a cipher key:
// the encrypted entry of the package stops the run with one log line that
// says which entry and which key file, and never anything of a key.
#include "install/Paths.h"
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

const QByteArray writerKey = "00112233445566ff";

TEST(ExtractionRun, EncryptedFileOnAnInstrumentWithoutKeyFailsNamingEntryAndKeyFile)
{
    // The package is written with a key the instrument does not have.
    Sim::Options keyed;
    keyed.cipherKey = writerKey;
    SimulatedDevice writerSide(keyed);
    Paths::initForSysroot(writerSide.root());
    SimulatedDevice device;

    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ScriptPayloadFields s;
        s.name = QLatin1String(name);
        s.condition = ScriptPayloadFields::ordinaryScript;
        s.script = "#!/bin/sh\nexit 0\n";
        ChunkPayload p;
        ASSERT_TRUE(s.payload(p));
        writer.addChunk(ScriptPayloadFields::chunkType, p);
    }
    FilePayloadFields f;
    f.destination = QStringLiteral("/rootfs/secret.bin");
    f.encryption = 1;
    f.source = writerSide.path(QStringLiteral("/secret.bin"));
    f.storedPath = f.source + QStringLiteral(".stored");
    {
        QFile source(f.source);
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(QByteArray(100000, 's'));
    }
    ChunkPayload p;
    QString error;
    ASSERT_TRUE(f.payload(p, &error)) << error.toStdString();
    writer.addChunk(17, p);
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pkg).path()));
    ASSERT_TRUE(writer.write(pkg));

    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    const RunResult result = runInstaller(device, options);
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    EXPECT_EQ(result.lines.last(), QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off"));

    Paths::initForSysroot(device.root());
    const QString keyFile = Paths::get().cipherKeyFile;
    QStringList noKey;
    QString everything = result.out + result.err;
    for (const QString &name : device.logFiles()) {
        for (const QString &line : device.logMessages(name)) {
            everything += line;
            if (line.startsWith(QLatin1String("    No cipher key for encrypted file: '")))
                noKey << line;
        }
    }
    ASSERT_EQ(noKey.size(), 1) << everything.toStdString();
    EXPECT_TRUE(noKey[0].contains(QLatin1String("rootfs/secret.bin'"))) << noKey[0].toStdString();
    EXPECT_TRUE(noKey[0].contains(QStringLiteral("(key file '%1'").arg(keyFile))) << noKey[0].toStdString();
    EXPECT_FALSE(everything.contains(QLatin1String(writerKey), Qt::CaseInsensitive));
    EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/secret.bin"))));
}

} // namespace
