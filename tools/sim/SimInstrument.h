#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A simulated instrument: a directory tree that stands in for the device's
// root when the installer runs with OZM_SYSROOT set to it.
namespace Sim {

// The nine partition names under emmc/, in partition-id order.
QStringList partitionNames();

// The hand-over record the update launcher leaves in on-chip RAM.
struct HandOver
{
    QByteArray tag = "UPDATE_2ND_PHASE";
    quint32 value = 0;
    quint32 installFlags = 0;
    QByteArray pkgFileName;
    QByteArray logName;
};

struct Options
{
    QString boardId = QStringLiteral("7");
    bool withPanel = true;
    bool withMem = true;
    bool withHandOver = false;
    HandOver handOver;
    // Contents of the cipher key file (16 hexadecimal digits); empty: no
    // key file.
    QByteArray cipherKey;
    // One partition name (e.g. "boot") that the stub mount neither lists
    // nor mounts: mounting it fails with status 32. Empty: none.
    QString failMount;
    // Contents of the trusted package-signing key file (PEM public keys);
    // empty: no key file, packages are not signature-checked.
    QByteArray signingKeys;
};

// Physical layout of the simulated /dev/mem.
constexpr qint64 ramWindowOffset = 0x40200000;
constexpr qint64 ramWindowSize = 0x10000;
constexpr qint64 memFileSize = ramWindowOffset + ramWindowSize;

// Creates (or completes) the tree at root. Returns false and sets error when
// something could not be made.
bool create(const QString &root, const Options &options, QString *error = nullptr);

// Writes a hand-over record into root/dev/mem.
bool writeHandOver(const QString &root, const HandOver &record, QString *error = nullptr);

// Where the installer looks for its trusted package-signing keys.
QString signingKeyFile(const QString &root);

// Reads the 64 KiB on-chip RAM window from root/dev/mem.
QByteArray readRamWindow(const QString &root);

// Directory of stub commands to put first on PATH: `mount` lists every
// partition as mounted read-write, `mount`/`umount` with arguments succeed
// (except the mount of Options::failMount).
QString stubBinDir(const QString &root);

// The shell command that runs `installer` against the tree at root (made
// absolute, so it works from any directory): OZM_SYSROOT, the stub commands
// first on PATH, "fakeroot --" when asked for (a user who is not root), and
// "-p PACKAGE.pkg" unless the run takes its package from a hand-over record.
// Words that the shell would change are quoted.
QString installerCommand(const QString &root, const QString &installer, bool underFakeroot,
                         bool withPackageOption);

} // namespace Sim
