/*
 * Derives the device paths from one sysroot setting and keeps them in a single process-wide
 * object. get() builds it on first use; both init functions overwrite it in place, so references
 * already handed out see the new paths.
 */
#include "install/Paths.h"

#include <QDir>

namespace {

DevicePaths buildPaths(const QString &sysrootSetting)
{
    DevicePaths p;
    QString root = sysrootSetting;
    // Device paths bring their own leading slash: "/sim/" becomes "/sim" and gives "/sim/emmc",
    // while "/" becomes empty and gives the plain device paths.
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // Must be set before the first device() call below, which puts it in front of the path.
    p.sysroot = root;

    const QString emmc = QStringLiteral("/emmc");
    const QString tmp = QStringLiteral("/tmp");
    p.mountRoot = p.device(emmc);
    p.tmpDir = p.device(tmp);
    p.scriptDir = p.tmpDir + QStringLiteral("/script");
    p.updateMountPoint = p.mountRoot + QStringLiteral("/update");
    p.kernelMountPoint = p.mountRoot + QStringLiteral("/kernel");
    p.serviceMountPoint = p.mountRoot + QStringLiteral("/service");
    p.bootMountPoint = p.mountRoot + QStringLiteral("/boot");
    p.logDir = p.updateMountPoint + QStringLiteral("/LOG");
    p.messageFile = p.tmpDir + QStringLiteral("/message");
    p.progressFile = p.tmpDir + QStringLiteral("/progress");
    p.panelDevice = p.device(QStringLiteral("/dev/jvd_panel"));
    p.memDevice = p.device(QStringLiteral("/dev/mem"));
    p.boardProductIdFile =
        p.device(QStringLiteral("/sys/devices/platform/platforminfo/board_product_id"));
    p.cipherKeyFile = p.device(QStringLiteral("/etc/ozm-pkg-install/cipher.key"));
    p.signingKeyFile = p.device(QStringLiteral("/etc/ozm-pkg-install/package-signing.pem"));
    return p;
}

DevicePaths &current()
{
    static DevicePaths paths = buildPaths(qEnvironmentVariable("OZM_SYSROOT"));
    return paths;
}

} // namespace

namespace Paths {

void init()
{
    current() = buildPaths(qEnvironmentVariable("OZM_SYSROOT"));
}

void initForSysroot(const QString &sysroot)
{
    current() = buildPaths(sysroot);
}

const DevicePaths &get()
{
    return current();
}

} // namespace Paths
