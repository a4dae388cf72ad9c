#include "chunks/EntryAttributes.h"

#include "app/Log.h"
#include "install/FileDateTime.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractContext.h"
#include "pkg/HeaderChunk.h"
#include "pkg/PayloadReader.h"

#include <QDateTime>
#include <QDir>
#include <QSet>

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
// dangling link). `exists` tells whether the whole path was there.
QString resolvedPath(const QString &cleanPath, bool *exists = nullptr)
{
    QString existing = cleanPath;
    QString rest;
    while (!existsOrIsLink(existing)) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return QString();
        rest.prepend(existing.mid(slash));
        existing.truncate(slash);
    }
    if (exists)
        *exists = rest.isEmpty();
    const QString canonical = canonicalPathOf(existing);
    if (canonical.isEmpty())
        return QString();
    return canonical + rest;
}

bool isInside(const QString &path, const QString &dir)
{
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// The partition a stored destination lies in: its prefix must be followed
// by "/" or end the destination ("/bootx/p" lies in none).
int partitionOfDestination(const QString &destination)
{
    for (int id = 0; id < PartitionCount; ++id) {
        const QString prefix = PartitionName(id);
        if (destination.startsWith(prefix)
            && (destination.size() == prefix.size() || destination.at(prefix.size()) == QLatin1Char('/')))
            return id;
    }
    return NoPartition;
}

// Directories already found to resolve inside a partition, for the entries
// that follow them into the same directory (most entries share theirs). An
// entry counts only when it was an existing directory; anything that can
// turn a directory into a link or move it forgets them all
// (forgetCheckedDirectories), so no entry passes that the check would
// refuse now.
struct CheckedDirectories
{
    QString mountRoot;
    // The partitions' mount directories, resolved (a partition may be
    // mounted elsewhere and reached through a link).
    QStringList mountDirs;
    QSet<QString> inside;

    // Directories of one tree are few; far more than that means a package
    // that spreads its entries, where the set would only grow.
    static constexpr int limit = 4096;

    void prepare()
    {
        const QString &root = Paths::get().mountRoot;
        if (root == mountRoot && !mountDirs.isEmpty())
            return;
        clear();
        mountRoot = root;
        const QString resolvedRoot = canonicalPathOf(root);
        if (resolvedRoot.isEmpty())
            return;
        for (int id = 0; id < PartitionCount; ++id) {
            // One that is not there yet (a partition not mounted) is where
            // it would be: what resolves into it fails later, as missing.
            QString dir = canonicalPathOf(PartitionMountPoint(id));
            if (dir.isEmpty() && !existsOrIsLink(PartitionMountPoint(id)))
                dir = resolvedRoot + PartitionName(id);
            if (!dir.isEmpty() && dir != resolvedRoot && dir != QLatin1String("/"))
                mountDirs << dir;
        }
    }

    bool liesInPartition(const QString &resolved) const
    {
        for (const QString &dir : mountDirs) {
            if (isInside(resolved, dir))
                return true;
        }
        return false;
    }

    void remember(const QString &dir)
    {
        if (inside.size() >= limit)
            inside.clear();
        inside.insert(dir);
    }

    void clear()
    {
        mountRoot.clear();
        mountDirs.clear();
        inside.clear();
    }
};

// Used by the install thread only, like the rest of a run's state.
CheckedDirectories &checkedDirectories()
{
    static CheckedDirectories checked;
    return checked;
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

bool applyAttributes(const NativePath &installedPath, const AttributeBlock &block, bool isExt3)
{
    return isExt3 ? applyExt3(installedPath.bytes(), block) : applyVfat(installedPath.bytes(), block);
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

void stampPackageDateTime(const NativePath &devicePath, StampsBehind *behind)
{
    SetFileDateTime(devicePath, HeaderChunk::creationDate(), HeaderChunk::creationTime(), behind);
}

void stampCreatedEntry(const NativePath &devicePath, int dateTimeMode, StampsBehind *behind)
{
    if (dateTimeMode == DateTimeCurrent) {
        // The current minute is turned into text only when it changes, not
        // for each of a tar's entries. Only the install thread stamps.
        static qint64 shownMinute = -1;
        static QString date;
        static QString time;
        const qint64 minute = QDateTime::currentSecsSinceEpoch() / 60;
        if (minute != shownMinute) {
            const QDateTime now = QDateTime::fromSecsSinceEpoch(minute * 60);
            date = now.toString(QStringLiteral("MM/dd/yyyy"));
            time = now.toString(QStringLiteral("hh:mm"));
            shownMinute = minute;
        }
        SetFileDateTime(devicePath, date, time, behind);
    } else if (dateTimeMode == DateTimePackageCreation) {
        stampPackageDateTime(devicePath, behind);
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
    if (partitionOfDestination(destination) == NoPartition
        || destination.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        logRefusal(destination);
        return false;
    }
    if (scope == PathScope::Text)
        return true;

    const QString devicePath = QDir::cleanPath(devicePathOf(destination));
    const QString checked =
        scope == PathScope::Parent ? devicePath.left(qMax(0, devicePath.lastIndexOf(QLatin1Char('/')))) : devicePath;
    CheckedDirectories &cache = checkedDirectories();
    cache.prepare();
    if (cache.inside.contains(checked))
        return true;
    bool exists = false;
    const QString resolved = resolvedPath(checked, &exists);
    // Any partition's directory will do: packages link one partition's
    // directories into another's, and install through those links.
    if (resolved.isEmpty() || !cache.liesInPartition(resolved)) {
        logRefusal(destination);
        return false;
    }
    if (exists && isDirectory(checked))
        cache.remember(checked);
    return true;
}

StampCheck::StampCheck(const QString &dir)
    : m_dir(canonicalPathOf(dir))
{
}

bool StampCheck::landsInside(const QString &devicePath)
{
    return landsInside(devicePath, false);
}

bool StampCheck::landsInsideNoLink(const QString &devicePath)
{
    return landsInside(devicePath, true);
}

namespace {

// One look at a path's components, for a check that runs for each of a
// tar's entries: whether one of them is "..", and whether QDir::cleanPath
// would give the text back as it is (no empty component but the leading
// one, no "." or ".."), so that it need not be asked.
struct PathShape
{
    bool parentStep = false;
    bool clean = true;
};

PathShape shapeOf(const QString &path)
{
    PathShape shape;
    shape.clean = !path.isEmpty();
    qsizetype start = 0;
    const qsizetype size = path.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && path.at(i) != QLatin1Char('/'))
            continue;
        const qsizetype length = i - start;
        if (length == 2 && path.at(start) == QLatin1Char('.') && path.at(start + 1) == QLatin1Char('.')) {
            shape.parentStep = true;
            shape.clean = false;
        } else if ((length == 1 && path.at(start) == QLatin1Char('.')) || (length == 0 && start > 0)) {
            shape.clean = false;
        }
        start = i + 1;
    }
    return shape;
}

} // namespace

bool StampCheck::landsInside(const QString &devicePath, bool knownNoLink)
{
    const PathShape shape = shapeOf(devicePath);
    if (m_dir.isEmpty() || shape.parentStep)
        return false;
    const QString path = shape.clean ? devicePath : QDir::cleanPath(devicePath);
    // A link's time would land on its target, wherever that is. A trailing
    // slash or a "." makes lstat of the text look through a link that the
    // clean path names, so only the clean form's answer is taken.
    if (!(knownNoLink && path == devicePath) && isSymLink(path)) {
        const QString target = canonicalPathOf(path);
        return !target.isEmpty() && isInside(target, m_dir);
    }
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString parent = path.left(slash);
    if (parent != m_lastParent) {
        m_lastParent = parent;
        m_lastResolvedParent = canonicalPathOf(parent);
    }
    return !m_lastResolvedParent.isEmpty() && isInside(m_lastResolvedParent + path.mid(slash), m_dir);
}

void forgetCheckedDirectories()
{
    checkedDirectories().clear();
}
