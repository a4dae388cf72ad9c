#include "install/Paths.h"

#include <QDir>
#include <QFile>

namespace {

DevicePaths buildPaths(const QString &sysrootSetting)
{
    DevicePaths p;
    QString root = sysrootSetting;
    // A relative tree would be read again from every working directory the
    // run changes to (the tar check runs in the extraction directory): it is
    // fixed once against the directory the installer started in.
    if (!root.isEmpty() && QDir::isRelativePath(root))
        root = QDir::cleanPath(QDir::current().absoluteFilePath(root));
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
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
    // Commands and package scripts inherit the setting: they get the same
    // absolute tree, wherever they are started.
    if (!current().sysroot.isEmpty())
        qputenv("OZM_SYSROOT", QFile::encodeName(current().sysroot));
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
