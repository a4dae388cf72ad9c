#include "chunks/EntryAttributes.h"

#include "app/Log.h"
#include "install/FileDateTime.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/HeaderChunk.h"
#include "pkg/PayloadReader.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Where a simulated instrument keeps the FAT word of a file system that
// has no FAT attributes.
const char fatAttributesName[] = "user.fat.attributes";

// FAT flag in the high byte of the mode, and the attribute bit it sets.
struct FatFlag
{
    quint16 modeBit;
    quint32 attributeBit;
};

const FatFlag fatFlags[] = {
    {0x1000, ATTR_ARCH},   // A
    {0x2000, ATTR_RO},     // R
    {0x4000, ATTR_SYS},    // S
    {0x8000, ATTR_HIDDEN}, // H
};

bool setFatAttributes(int fd, quint32 word)
{
    if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &word) == 0)
        return true;
    // Only a simulated instrument stands in for a FAT file system. ENOSYS is
    // what a user-mode emulator answers for an ioctl it does not know (the
    // board build tested on a development machine); the kernel never does.
    if ((errno != ENOTTY && errno != ENOSYS) || Paths::get().sysroot.isEmpty())
        return false;
    const QByteArray value = QByteArray::number(word);
    return fsetxattr(fd, fatAttributesName, value.constData(), size_t(value.size()), 0) == 0;
}

bool applyExt3(const QByteArray &path, const AttributeBlock &block)
{
    const QLatin1String modeFailure("            failed setting ext3 attributes.");
    // Changing the owner clears set-user-ID and set-group-ID: the bits the
    // entry is to have are put back afterwards.
    mode_t bits = mode_t(block.mode);
    if (block.mode == AttributeBlock::keepMode) {
        struct stat st;
        bits = lstat(path.constData(), &st) == 0 && !S_ISLNK(st.st_mode) ? st.st_mode & 07777 : 0;
    } else if (chmod(path.constData(), bits) != 0) {
        LogLine(modeFailure);
        return false;
    }
    if (lchown(path.constData(), uid_t(block.uid), gid_t(block.gid)) != 0) {
        LogLine(QStringLiteral("            failed setting ext3 user and group ID."));
        return false;
    }
    if ((bits & (S_ISUID | S_ISGID)) && chmod(path.constData(), bits) != 0) {
        LogLine(modeFailure);
        return false;
    }
    return true;
}

bool applyVfat(const QByteArray &path, const AttributeBlock &block)
{
    const int fd = open(path.constData(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = setFatAttributes(fd, block.fatAttributes());
    if (!ok)
        LogLine(QStringLiteral("            failed setting VFAT attributes."));
    close(fd);
    return ok;
}

// The path with its deepest existing ancestor resolved (links followed) and
// the rest kept as text; empty when an existing part cannot be resolved (a
// dangling link).
QString resolvedPath(const QString &cleanPath)
{
    QString existing = cleanPath;
    QString rest;
    for (;;) {
        const QFileInfo info(existing);
        if (info.exists() || info.isSymLink())
            break;
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return QString();
        rest.prepend(existing.mid(slash));
        existing.truncate(slash);
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    return canonical + rest;
}

bool isInside(const QString &path, const QString &dir)
{
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// The mount directory a device path is meant to stay in.
QString mountDirectoryOf(const QString &destination, const QString &devicePath)
{
    const QString point = QDir::cleanPath(PartitionMountPoint(PartitionOfPath(destination)));
    if (!point.isEmpty() && isInside(devicePath, point))
        return point;
    return QDir::cleanPath(Paths::get().mountRoot);
}

void logRefusal(const QString &destination)
{
    LogLine(QStringLiteral("        refused destination outside its partition: '") + destination
            + QStringLiteral("'"));
}

} // namespace

bool AttributeBlock::read(PayloadReader &reader)
{
    quint16 condition = 0;
    if (!reader.readU16(uid) || !reader.readU16(gid) || !reader.readU16(mode) || !reader.readU16(condition))
        return false;
    conditionId = qint16(condition);
    return true;
}

quint32 AttributeBlock::fatAttributes() const
{
    quint32 word = 0;
    for (const FatFlag &flag : fatFlags) {
        if (mode & flag.modeBit)
            word |= flag.attributeBit;
    }
    return word;
}

bool isExt3Destination(const QString &destination)
{
    return destination.startsWith(QLatin1String("/rootfs"));
}

bool applyAttributes(const QString &installedPath, const AttributeBlock &block, bool isExt3)
{
    const QByteArray path = installedPath.toLatin1();
    return isExt3 ? applyExt3(path, block) : applyVfat(path, block);
}

bool conditionSatisfied(const AttributeBlock &block)
{
    return Chunk::conditionResult(block.conditionId);
}

void logSkippedEntry(EntryKind kind, int conditionId, const QString &destination)
{
    const char *what = "file";
    switch (kind) {
    case EntryKind::File: what = "file"; break;
    case EntryKind::Dir: what = "dir"; break;
    case EntryKind::Tar: what = "tar"; break;
    }
    LogLine(QStringLiteral("        condition [") + QString::number(conditionId) + QStringLiteral("] not satisfied for ")
            + QLatin1String(what) + QStringLiteral(" creation: '") + destination + QStringLiteral("'."));
}

void stampPackageDateTime(const QString &devicePath)
{
    SetFileDateTime(devicePath, HeaderChunk::creationDate(), HeaderChunk::creationTime());
}

void stampCreatedEntry(const QString &devicePath, int dateTimeMode)
{
    if (dateTimeMode == 0) {
        const QDateTime now = QDateTime::currentDateTime();
        SetFileDateTime(devicePath, now.toString(QStringLiteral("MM/dd/yyyy")), now.toString(QStringLiteral("hh:mm")));
    } else if (dateTimeMode == 1) {
        stampPackageDateTime(devicePath);
    }
}

bool markWriteRequest(const QString &destination, const char *kind, bool strict)
{
    const int partition = PartitionOfPath(destination);
    if (partition == NoPartition) {
        LogLine(QStringLiteral("\t\tunknown destination partition for ") + QLatin1String(kind)
                + QLatin1Char(' ') + destination);
        return !strict;
    }
    // Refused here already, before any step writes anything.
    if (strict && !destinationStaysInside(destination, PathScope::Text))
        return false;
    writeRequested[partition] = true;
    return true;
}

QString devicePathOf(const QString &destination)
{
    return Paths::get().mountRoot + destination;
}

bool destinationStaysInside(const QString &destination, PathScope scope)
{
    if (destination.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        logRefusal(destination);
        return false;
    }
    if (scope == PathScope::Text)
        return true;

    const QString devicePath = QDir::cleanPath(devicePathOf(destination));
    const QString checked = scope == PathScope::Parent ? QFileInfo(devicePath).path() : devicePath;
    const QString mountText = mountDirectoryOf(destination, devicePath);
    const QString resolved = resolvedPath(checked);
    // A resolved path has no links left in it, so every directory it lies in
    // by its text is one it lies in for real: the mount directory needs
    // resolving (once per entry, so most of the check) only when its text
    // does not settle it.
    if (!resolved.isEmpty() && isInside(resolved, mountText))
        return true;
    const QString mountDir = resolvedPath(mountText);
    if (mountDir.isEmpty() || resolved.isEmpty() || !isInside(resolved, mountDir)) {
        logRefusal(destination);
        return false;
    }
    return true;
}
