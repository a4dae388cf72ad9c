// ctest-labels: run
// A whole run of the real installer on an instrument without a cipher key:
// the encrypted entry of the package stops the run with one log line that
// says which entry and which key file, and never anything of a key.
#include "install/Paths.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/UserScripts.h"

#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Kept as one constant because the last checks search all the output for this same text.
const QByteArray writerKey = "00112233445566ff";

// A user package whose one file, /rootfs/secret.bin, is encrypted with the
// key of `writerSide`; written to the device's /media/update.pkg.
QString writeEncryptedPackage(const SimulatedDevice &writerSide, const SimulatedDevice &device, quint8 encryption,
                              qint64 plainSize)
{
    Paths::initForSysroot(writerSide.root());
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addHeader(header);
    if (!addQuietUserScripts(writer))
        return QString();
    FilePayloadFields f;
    f.destination = QStringLiteral("/rootfs/secret.bin");
    f.encryption = encryption;
    f.source = writerSide.path(QStringLiteral("/secret.bin"));
    f.storedPath = f.source + QStringLiteral(".stored");
    {
        QFile source(f.source);
        if (!source.open(QIODevice::WriteOnly))
            return QString();
        source.write(QByteArray(int(plainSize), 's'));
    }
    ChunkPayload p;
    if (!f.payload(p))
        return QString();
    writer.addChunk(17, p);
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    if (!QDir().mkpath(QFileInfo(pkg).path()) || !writer.write(pkg))
        return QString();
    return pkg;
}

Sim::Options keyedWith(const QByteArray &key)
{
    Sim::Options options;
    options.cipherKey = key;
    return options;
}

TEST(ExtractionRun, EncryptedFileOnAnInstrumentWithoutKeyFailsNamingEntryAndKeyFile)
{
    // The package is written with a key the instrument does not have.
    SimulatedDevice writerSide(keyedWith(writerKey));
    SimulatedDevice device;
    const QString pkg = writeEncryptedPackage(writerSide, device, 1, 100000);
    ASSERT_FALSE(pkg.isEmpty());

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

// An instrument keyed differently from the writer: the run fails at the
// entry, and the log says why (each of the four segments fails its padding
// check but for a chance of 2^-32).
TEST(ExtractionRun, AnotherCipherKeyOnTheInstrumentIsGivenAsTheReason)
{
    SimulatedDevice writerSide(keyedWith(writerKey));
    SimulatedDevice device(keyedWith("0011223344556600"));
    for (const quint8 encryption : {quint8(1), quint8(2)}) {
        SCOPED_TRACE(encryption == 1 ? "blowfish" : "des");
        const QString pkg = writeEncryptedPackage(writerSide, device, encryption, 4 * 65536);
        ASSERT_FALSE(pkg.isEmpty());
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg};
        const RunResult result = runInstaller(device, options);
        ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
        EXPECT_EQ(result.lines.last(), QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off"));
        const QStringList logs = device.logFiles();
        ASSERT_FALSE(logs.isEmpty());
        const QString path = device.path(QStringLiteral("/emmc/rootfs/secret.bin"));
        const QStringList log = device.logMessages(logs.last());
        EXPECT_TRUE(containsInOrder(
            log, {QStringLiteral("    Cannot decrypt file: '") + path
                      + QStringLiteral("' (the stored data could not be decoded: damaged, or encrypted with "
                                       "another cipher key)"),
                  QStringLiteral("        File extraction failed on file: '") + path + QStringLiteral("'"),
                  QStringLiteral("FAILED.")}))
            << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
        for (const QString &name : logs)
            QFile::remove(device.logDir() + QLatin1Char('/') + name);
    }
}

} // namespace
