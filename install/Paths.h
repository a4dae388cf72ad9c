#pragma once

#include <QString>

// Every fixed device path the installer uses, built once from OZM_SYSROOT.
// On the instrument the variable is unset and the paths are the board's own;
// on a development machine they point into a simulated instrument tree.
// Names given from outside (-p, -x, names from on-chip RAM) are never
// prefixed.
struct DevicePaths
{
    QString sysroot;           // "" on the device
    QString mountRoot;         // /emmc
    QString tmpDir;            // /tmp
    QString scriptDir;         // /tmp/script
    QString updateMountPoint;  // /emmc/update
    QString kernelMountPoint;  // /emmc/kernel
    QString serviceMountPoint; // /emmc/service
    QString bootMountPoint;    // /emmc/boot
    QString logDir;            // /emmc/update/LOG
    QString messageFile;       // /tmp/message
    QString progressFile;      // /tmp/progress
    QString panelDevice;       // /dev/jvd_panel
    QString memDevice;         // /dev/mem
    QString boardProductIdFile;
    QString cipherKeyFile;
    QString signingKeyFile;    // trusted package-signing keys

    // Device path as seen by this process: the sysroot followed by the path.
    QString device(const QString &absolutePath) const { return sysroot + absolutePath; }
};

namespace Paths {

// Builds the paths from the environment. main() calls it once at start-up;
// tests call initForSysroot() to point the library at their own tree.
void init();
void initForSysroot(const QString &sysroot);

// The paths in force (built from the environment on first use if init() was
// not called).
const DevicePaths &get();

} // namespace Paths
