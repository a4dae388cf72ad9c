#include "tools/sim/SimInstrument.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace Sim {

QStringList partitionNames()
{
    return {QStringLiteral("boot"), QStringLiteral("service"), QStringLiteral("update"),
            QStringLiteral("kernel"), QStringLiteral("rootfs"), QStringLiteral("vorna_sys"),
            QStringLiteral("vorna_usr"), QStringLiteral("zel_pcm"), QStringLiteral("bkp_pcm")};
}

QString signingKeyFile(const QString &root)
{
    return QDir(root).absolutePath() + QStringLiteral("/etc/ozm-pkg-install/package-signing.pem");
}

QString stubBinDir(const QString &root)
{
    return root + QStringLiteral("/sim-bin");
}

namespace {

QString shellWord(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./,:+@%=-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QString installerCommand(const QString &root, const QString &installer, bool underFakeroot,
                         bool withPackageOption)
{
    const QString tree = QDir::cleanPath(QDir::current().absoluteFilePath(root));
    QString command = QStringLiteral("OZM_SYSROOT=") + shellWord(tree) + QStringLiteral(" PATH=")
        + shellWord(stubBinDir(tree)) + QStringLiteral(":\"$PATH\" ");
    if (underFakeroot)
        command += QStringLiteral("fakeroot -- ");
    command += shellWord(installer);
    if (withPackageOption)
        command += QStringLiteral(" -p PACKAGE.pkg");
    return command;
}

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// Replaces the content of an existing file. `extra` is added to the permissions the file has, not
// put in their place; the stub commands need it to become executable.
bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions extra = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size())
        return false;
    file.close();
    if (extra)
        return file.setPermissions(file.permissions() | extra);
    return true;
}

// Returns the text of the stub `mount`. With root /x, the line for boot reads "/dev/sim-boot on
// /x/emmc/boot type ext3 (rw,relatime)"; the partition `failMount` gets no line.
QByteArray mountStub(const QString &root, const QString &failMount)
{
    QByteArray script = "#!/bin/sh\n"
                        "# Simulated instrument: every partition is mounted read-write.\n"
                        "if [ $# -eq 0 ]; then\n";
    for (const QString &name : partitionNames()) {
        if (name == failMount)
            continue;
        script += "  echo '/dev/sim-" + name.toUtf8() + " on " + root.toUtf8() + "/emmc/" + name.toUtf8()
                  + " type ext3 (rw,relatime)'\n";
    }
    script += "  exit 0\nfi\n";
    if (!failMount.isEmpty()) {
        // The partition is not listed, so the installer mounts it by its
        // mount point, the last argument; that mount fails.
        const QByteArray point = root.toUtf8() + "/emmc/" + failMount.toUtf8();
        // A `for` without a list walks the script's arguments, so the empty loop leaves the final
        // one in `last`: for `mount -o rw /x/emmc/boot` that is /x/emmc/boot.
        script += "for last; do :; done\n"
                  "if [ \"$last\" = '" + point + "' ]; then\n"
                  "  echo \"mount: $last: can't find in /etc/fstab.\" >&2\n"
                  "  exit 32\n"
                  "fi\n";
    }
    script += "exit 0\n";
    return script;
}

} // namespace

// The record is the tag in bytes 0 to 15, `value` at 16, `installFlags` at 20, then the package
// name and the log name from 24 on, each ended by a NUL.
bool writeHandOver(const QString &root, const HandOver &record, QString *error)
{
    QFile mem(root + QStringLiteral("/dev/mem"));
    // ReadWrite keeps the rest of the file; WriteOnly alone would truncate it.
    if (!mem.open(QIODevice::ReadWrite))
        return fail(error, QStringLiteral("cannot open %1").arg(mem.fileName()));
    // A longer tag is cut and a shorter one padded with zeros, so the fields after it keep their
    // offsets. The default tag fills the 16 bytes exactly.
    QByteArray bytes = record.tag.left(16);
    bytes.append(16 - bytes.size(), '\0');
    // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
    auto appendLe32 = [&bytes](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bytes.append(char((v >> (8 * i)) & 0xff));
    };
    appendLe32(record.value);
    appendLe32(record.installFlags);
    bytes += record.pkgFileName;
    bytes += '\0';
    bytes += record.logName;
    bytes += '\0';
    if (!mem.seek(ramWindowOffset) || mem.write(bytes) != bytes.size())
        return fail(error, QStringLiteral("cannot write the hand-over record"));
    return true;
}

// Empty when the file cannot be opened or positioned; shorter than the window when the file ends
// early.
QByteArray readRamWindow(const QString &root)
{
    QFile mem(root + QStringLiteral("/dev/mem"));
    if (!mem.open(QIODevice::ReadOnly) || !mem.seek(ramWindowOffset))
        return QByteArray();
    return mem.read(ramWindowSize);
}

bool create(const QString &rootIn, const Options &options, QString *error)
{
    const QString root = QDir::cleanPath(QDir::current().absoluteFilePath(rootIn));
    if (!options.failMount.isEmpty() && !partitionNames().contains(options.failMount))
        return fail(error, QStringLiteral("no partition named %1").arg(options.failMount));
    QDir dir;
    QStringList dirs = {QStringLiteral("/tmp"), QStringLiteral("/dev"),
                        QStringLiteral("/sys/devices/platform/platforminfo"),
                        QStringLiteral("/etc/ozm-pkg-install"), QStringLiteral("/sim-bin")};
    for (const QString &name : partitionNames())
        dirs << QStringLiteral("/emmc/") + name;
    for (const QString &d : dirs) {
        if (!dir.mkpath(root + d))
            return fail(error, QStringLiteral("cannot create %1").arg(root + d));
    }

    if (options.withPanel && !writeFile(root + QStringLiteral("/dev/jvd_panel"), QByteArray()))
        return fail(error, QStringLiteral("cannot create the panel device"));

    if (options.withMem) {
        QFile mem(root + QStringLiteral("/dev/mem"));
        if (!mem.open(QIODevice::WriteOnly | QIODevice::Truncate) || !mem.resize(memFileSize))
            return fail(error, QStringLiteral("cannot create %1").arg(mem.fileName()));
        mem.close();
        if (options.withHandOver && !writeHandOver(root, options.handOver, error))
            return false;
    }

    if (!options.boardId.isNull()
        && !writeFile(root + QStringLiteral("/sys/devices/platform/platforminfo/board_product_id"),
                      options.boardId.toUtf8() + '\n'))
        return fail(error, QStringLiteral("cannot write the board id"));

    if (!options.cipherKey.isEmpty()
        && !writeFile(root + QStringLiteral("/etc/ozm-pkg-install/cipher.key"), options.cipherKey + '\n'))
        return fail(error, QStringLiteral("cannot write the cipher key file"));

    if (!options.signingKeys.isEmpty() && !writeFile(signingKeyFile(root), options.signingKeys))
        return fail(error, QStringLiteral("cannot write the signing key file"));

    const QFile::Permissions exec = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    if (!writeFile(stubBinDir(root) + QStringLiteral("/mount"), mountStub(root, options.failMount), exec)
        || !writeFile(stubBinDir(root) + QStringLiteral("/umount"),
                      "#!/bin/sh\n# Simulated instrument: nothing to unmount.\nexit 0\n", exec))
        return fail(error, QStringLiteral("cannot write the stub commands"));
    return true;
}

} // namespace Sim
