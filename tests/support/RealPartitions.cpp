/*
 * Puts real ext3, VFAT and tmpfs file systems into a test tree with the system's own tools and
 * takes them down again. The obstacle functions find out once per process whether this can work
 * here. The add functions register with a RealPartitionCleanup first, then make an image where one
 * is needed, append an fstab line and mount on request. Mounting and cleanup both consult
 * mountState, which reads the kernel's own table, instead of relying on exit statuses alone.
 */
#include "tests/support/RealPartitions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

Command runSystemTool(const QString &program, const QStringList &arguments)
{
    // The status stays -1 when the tool cannot start, overruns its time or crashes, so a caller
    // need only compare it with 0; `output` then holds the reason or what the tool printed.
    Command result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        result.output = program + QStringLiteral(": ") + process.errorString();
        return result;
    }
    // A tool that reads standard input gets end of file at once instead of waiting until the time
    // limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = program + QStringLiteral(": no end within 60 s");
        return result;
    }
    result.output = QString::fromLocal8Bit(process.readAll());
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

namespace {

// The kernel writes a space in a path as a backslash and three octal digits: in "/a\040b" the
// digits 040 are 32, the space, giving "/a b".
QString unescapeMountInfo(const QString &field)
{
    QString text;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == QLatin1Char('\\') && i + 3 < field.size()) {
            text += QChar(field.mid(i + 1, 3).toInt(nullptr, 8));
            // Skips the three digits; the loop's own step moves past the backslash.
            i += 3;
        } else {
            text += field.at(i);
        }
    }
    return text;
}

} // namespace

MountState mountState(const QString &mountPoint)
{
    MountState state;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return state;
    // The last entry for a mount point is the one on top.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QStringList fields = QString::fromLocal8Bit(line).split(QLatin1Char(' '));
        // Field 4 is the mount point and field 5 the options of this mount. The size check also
        // drops the empty piece after the last newline. The comparison is by exact text, so a
        // trailing slash or a symbolic link in `mountPoint` finds nothing.
        if (fields.size() < 6 || unescapeMountInfo(fields.at(4)) != mountPoint)
            continue;
        // There is no break here, so a later entry for the same point overwrites an earlier one.
        state.mounted = true;
        state.mountId = fields.at(0);
        state.readWrite = fields.at(5).split(QLatin1Char(',')).contains(QStringLiteral("rw"));
    }
    return state;
}

QString loopMountObstacle()
{
    // The static is initialised on the first call, and later calls return that answer even if
    // conditions have changed since.
    static const QString obstacle = [] {
        if (::geteuid() != 0)
            return QStringLiteral("needs root (loop devices and mount)");
        for (const char *tool : {"mkfs.ext3", "losetup", "mount", "umount", "df"}) {
            // Administration tools often live in directories an ordinary PATH lacks, so those are
            // searched before a tool is reported missing.
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()
                && QStandardPaths::findExecutable(QLatin1String(tool), {QStringLiteral("/sbin"),
                                                                        QStringLiteral("/usr/sbin")})
                       .isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        }
        // Being root with the tools present does not prove that loop mounts are allowed, in a
        // container for instance, so one is really made.
        QTemporaryDir dir;
        const QString image = dir.path() + QStringLiteral("/probe.img");
        const QString point = dir.path() + QStringLiteral("/mnt");
        QDir().mkpath(point);
        // truncate makes a sparse 4 MiB file, and -F lets mkfs.ext3 accept a regular file without
        // asking.
        Command c = runSystemTool(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("4M"), image});
        if (c.status == 0)
            c = runSystemTool(QStringLiteral("mkfs.ext3"), {QStringLiteral("-q"), QStringLiteral("-F"), image});
        if (c.status != 0)
            return QStringLiteral("cannot make an ext3 image: ") + c.output.trimmed();
        c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext3"), QStringLiteral("-o"),
                                          QStringLiteral("loop,ro"), image, point});
        if (c.status != 0)
            return QStringLiteral("cannot loop-mount an ext3 image: ") + c.output.trimmed();
        // Must come before `dir` goes out of scope, since a directory that is still a mount point
        // cannot be removed.
        runSystemTool(QStringLiteral("umount"), {point});
        return QString();
    }();
    return obstacle;
}

void RealPartitionCleanup::watch(const QString &mountPoint, const QString &image)
{
    m_mountPoints << mountPoint;
    m_images << image;
}

void RealPartitionCleanup::release()
{
    // Mounts go first, because a loop device cannot be released while a file system on it is
    // mounted.
    for (const QString &point : std::as_const(m_mountPoints)) {
        // umount takes off only the topmost mount, so a point mounted twice needs two rounds. The
        // limit of five ends the loop when a mount stays busy.
        for (int tries = 0; mountState(point).mounted && tries < 5; ++tries)
            runSystemTool(QStringLiteral("umount"), {point});
        // A lazy unmount takes the point out of the tree now, even if something still holds files
        // open there.
        if (mountState(point).mounted)
            runSystemTool(QStringLiteral("umount"), {QStringLiteral("-l"), point});
    }
    for (const QString &image : std::as_const(m_images)) {
        // Partitions without an image, such as tmpfs, are registered with an empty name and have
        // no loop device to look up.
        if (image.isEmpty())
            continue;
        const Command bound = runSystemTool(QStringLiteral("losetup"), {QStringLiteral("-j"), image});
        for (const QString &line : bound.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // losetup prints lines such as "/dev/loop3: []: (/a.img)", and the text before the
            // first colon is the device. The output includes standard error, so the prefix check
            // keeps messages from being taken for devices.
            const QString device = line.section(QLatin1Char(':'), 0, 0);
            if (device.startsWith(QStringLiteral("/dev/loop")))
                runSystemTool(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
        }
    }
    // Emptying the lists makes a second call harmless, as when a test calls release() and the
    // destructor follows.
    m_mountPoints.clear();
    m_images.clear();
}

namespace {

bool listAndMount(const QByteArray &fstabLine, const QString &mountPoint, const QString &fstab, bool mountNow,
                  QString *error)
{
    QFile table(fstab);
    // Appending keeps the partitions listed earlier and creates the table when it does not exist
    // yet.
    if (!table.open(QIODevice::Append) || table.write(fstabLine) <= 0) {
        if (error)
            *error = QStringLiteral("cannot write ") + fstab;
        return false;
    }
    // Closing flushes the line to disk; mount reads the table in another process and would
    // otherwise miss it.
    table.close();
    if (!mountNow)
        return true;
    // Only the mount point is given, so mount takes the source, type and options from the line
    // just written.
    const Command c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("--fstab"), fstab, QStringLiteral("-w"), mountPoint});
    if (c.status != 0 || !mountState(mountPoint).mounted) {
        if (error)
            *error = QStringLiteral("cannot mount ") + mountPoint + QStringLiteral(": ") + c.output;
        return false;
    }
    return true;
}

} // namespace

bool addExt3Partition(RealPartitionCleanup &cleanup, const QString &image, const QString &mountPoint,
                      const QString &fstab, const QString &size, bool mountNow, QString *error)
{
    // Registered before anything is made, so a failure halfway is cleaned up too. A point that
    // never got mounted is simply passed over.
    cleanup.watch(mountPoint, image);
    // Creates the image's parent directory only; the mount point itself must exist before it is
    // mounted.
    QDir().mkpath(QFileInfo(image).absolutePath());
    Command c = runSystemTool(QStringLiteral("truncate"), {QStringLiteral("-s"), size, image});
    if (c.status == 0)
        c = runSystemTool(QStringLiteral("mkfs.ext3"), {QStringLiteral("-q"), QStringLiteral("-F"), image});
    if (c.status != 0) {
        if (error)
            *error = QStringLiteral("cannot make an ext3 image: ") + c.output;
        return false;
    }
    // The paths go in unescaped and fstab fields are separated by blanks, so neither path may
    // contain a space.
    return listAndMount(QFile::encodeName(image) + ' ' + QFile::encodeName(mountPoint) + " ext3 loop 0 0\n",
                        mountPoint, fstab, mountNow, error);
}

namespace {

bool kernelHasVfat()
{
    QFile filesystems(QStringLiteral("/proc/filesystems"));
    if (!filesystems.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : filesystems.readAll().split('\n')) {
        // The type name is the last word of a line, after an optional "nodev", so the end of the
        // line is compared.
        if (line.trimmed().endsWith("vfat"))
            return true;
    }
    return false;
}

} // namespace

QString vfatLoopObstacle()
{
    static const QString obstacle = [] {
        const QString loop = loopMountObstacle();
        if (!loop.isEmpty())
            return loop;
        // The result of modprobe is ignored; reading the kernel's list again decides.
        if (!kernelHasVfat())
            runSystemTool(QStringLiteral("modprobe"), {QStringLiteral("vfat")});
        if (!kernelHasVfat())
            return QStringLiteral("the kernel has no vfat (not in /proc/filesystems, modprobe vfat did not help)");
        if (QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat")).isEmpty()
            && QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"), {QStringLiteral("/sbin"),
                                                                            QStringLiteral("/usr/sbin")})
                   .isEmpty())
            return QStringLiteral("mkfs.vfat is not installed (Debian package dosfstools)");
        return QString();
    }();
    return obstacle;
}

bool addVfatPartition(RealPartitionCleanup &cleanup, const QString &image, const QString &mountPoint,
                      const QString &fstab, const QString &size, bool mountNow, QString *error)
{
    cleanup.watch(mountPoint, image);
    QDir().mkpath(QFileInfo(image).absolutePath());
    Command c = runSystemTool(QStringLiteral("truncate"), {QStringLiteral("-s"), size, image});
    if (c.status == 0)
        c = runSystemTool(QStringLiteral("mkfs.vfat"), {image});
    // When truncate fails, mkfs.vfat is not run, so `c` holds the message of the step that failed.
    if (c.status != 0) {
        if (error)
            *error = QStringLiteral("cannot make a VFAT image: ") + c.output;
        return false;
    }
    return listAndMount(QFile::encodeName(image) + ' ' + QFile::encodeName(mountPoint) + " vfat loop 0 0\n",
                        mountPoint, fstab, mountNow, error);
}

QString tmpfsObstacle()
{
    static const QString obstacle = [] {
        if (::geteuid() != 0)
            return QStringLiteral("needs root (mount)");
        QTemporaryDir dir;
        // Needs neither loop device nor mkfs, so trying the mount is the whole check beyond being
        // root.
        const Command c = runSystemTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                            QStringLiteral("-o"), QStringLiteral("size=1m"),
                                                            QStringLiteral("tmpfs"), dir.path()});
        if (c.status != 0)
            return QStringLiteral("cannot mount a tmpfs: ") + c.output.trimmed();
        runSystemTool(QStringLiteral("umount"), {dir.path()});
        return QString();
    }();
    return obstacle;
}

bool addTmpfsPartition(RealPartitionCleanup &cleanup, const QString &mountPoint, const QString &fstab,
                       const QString &size, bool mountNow, QString *error)
{
    cleanup.watch(mountPoint, QString());
    // The size becomes a mount option: "8m" gives "size=8m". It must therefore be in a form tmpfs
    // accepts, not merely one truncate does.
    return listAndMount("tmpfs " + QFile::encodeName(mountPoint) + " tmpfs size=" + size.toLatin1() + " 0 0\n",
                        mountPoint, fstab, mountNow, error);
}
