#include "steps/LinkChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "chunks/LinkCheck.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"

#include <QDir>

#include <unistd.h>

namespace {

// Reads the whole payload and leaves the package at the next chunk header.
bool readLinkPayload(CompositeFile &pkg, qint64 size, LinkEntry &entry, quint8 &check)
{
    PayloadReader reader(pkg, size);
    const bool read = LinkChunk::readFields(reader, entry, check);
    // The skip stands first in the condition so that it runs even when a field could not be read.
    if (!reader.skipToNextChunk() || !read) {
        LogLine(QStringLiteral("        link chunk too short for its fields."));
        return false;
    }
    return true;
}

// What the link is to contain, and the absolute path the verification
// expects it to resolve to. Absolute targets are made to point into the
// mounted root file system.
void linkContent(const QString &target, const QString &linkDir, QString &content, QString &expected)
{
    const QString &mountRoot = Paths::get().mountRoot;
    const QLatin1String deviceRoot("/emmc");
    if (target.startsWith(deviceRoot)) {
        // Already a device path (under a simulated instrument: its tree's).
        content = mountRoot + target.mid(deviceRoot.size());
        expected = content;
    } else if (target.startsWith(QLatin1String("/rootfs"))) {
        content = mountRoot + target;
        expected = content;
    } else if (target.startsWith(QLatin1Char('/'))) {
        content = mountRoot + QStringLiteral("/rootfs") + target;
        expected = content;
    } else {
        content = target;
        const int slash = target.lastIndexOf(QLatin1Char('/'));
        // A directory part that does not exist leaves us in the link's own.
        expected = slash >= 0 ? enteredDirectory(linkDir, target.left(slash + 1)) : QDir::cleanPath(linkDir);
        const QString last = target.mid(slash + 1);
        if (!last.isEmpty())
            expected += QLatin1Char('/') + last;
    }
}

} // namespace

// The reads run in the order the fields are stored and stop at the first failure, which leaves the
// entry partly filled.
bool LinkChunk::readFields(PayloadReader &reader, LinkEntry &entry, quint8 &check)
{
    quint16 condition = 0;
    if (!reader.readU16(entry.block.uid) || !reader.readU16(entry.block.gid) || !reader.readU16(condition)
        || !reader.readU8(check) || !reader.readString(entry.path) || !reader.readString(entry.destination))
        return false;
    // Stored as 16 unsigned bits but used as a signed number: 0xFFFF becomes -1.
    entry.block.conditionId = qint16(condition);
    // The payload carries no mode for a link.
    entry.block.mode = AttributeBlock::keepMode;
    entry.isExt3 = isExt3Destination(entry.path);
    return true;
}

LinkChunk::LinkChunk(InstallProgressNotifier *notifier)
    : Chunk(LINK, notifier)
{
}

bool LinkChunk::countBytes(CompositeFile &, ExtractContext &ctx)
{
    // Counts the payload size without reading it. extract() reports the same amount for a created
    // link and for one its condition rules out, so progress adds up to this count.
    addBytesToProcess(ctx.size);
    return true;
}

bool LinkChunk::markWriteRequest(CompositeFile &pkg, ExtractContext &ctx)
{
    LinkEntry entry;
    quint8 check = 0;
    if (!readLinkPayload(pkg, ctx.size, entry, check))
        return false;
    // A link that will not be created needs no write access. Testing this before the partition
    // keeps such a link from failing the pass.
    if (!conditionSatisfied(entry.block))
        return true;
    if (!entry.isExt3) {
        LogLine(QStringLiteral("\t\tcan't determine if there is write requests for link ") + entry.path
                + QStringLiteral(" in partition not ext3."));
        return false;
    }
    // The leading colons select the free function; without them the name would find this method.
    return ::markWriteRequest(entry.path, "link");
}

bool LinkChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    LinkEntry entry;
    quint8 check = 0;
    if (!readLinkPayload(pkg, ctx.size, entry, check))
        return false;

    if (!conditionSatisfied(entry.block)) {
        LogLine(QStringLiteral("        condition [") + QString::number(entry.block.conditionId)
                + QStringLiteral("] not satisfied for link creation: ") + entry.path);
        // The skipped link was counted too, so its bytes are reported as done.
        notifyProgress(ctx.size);
        return true;
    }
    if (!entry.isExt3) {
        LogLine(QStringLiteral("        can't create link ") + entry.path + QStringLiteral(" in partition not ext3."));
        return false;
    }
    LogLine(QStringLiteral("        creating link ") + entry.path + QStringLiteral(" --> ") + entry.destination);
    if (!createLink(entry, ctx.dateTimeMode, check)) {
        LogLine(QStringLiteral("        error creating link ") + entry.path + QStringLiteral("->") + entry.destination);
        return false;
    }
    LogLine(QStringLiteral("        completed successfully."));
    notifyProgress(ctx.size);
    return true;
}

bool LinkChunk::createLink(const LinkEntry &entry, int dateTimeMode, int check)
{
    if (!destinationStaysInside(entry.path, PathScope::Parent))
        return false;
    const QString path = QDir::cleanPath(devicePathOf(entry.path));
    const QString linkDir = path.left(path.lastIndexOf(QLatin1Char('/')));
    if (!isDirectory(linkDir)) {
        LogLine(QStringLiteral("        invalid destination directory for link: '") + path + QStringLiteral("'"));
        return false;
    }
    // A directory there stays (and the link then cannot be made).
    removeFile(path);

    QString content;
    QString expected;
    linkContent(entry.destination, linkDir, content, expected);
    const bool made = symlink(nativeName(content).constData(), nativeName(path).constData()) == 0;
    // Where a directory was found inside, a link may now lead elsewhere.
    forgetCheckedDirectories();
    if (!made)
        return false;

    if (!verifyLink(path, expected, check == ConnectivityCheck)) {
        LogLine(QStringLiteral("        error occured verifiying link."));
        return false;
    }
    // On the link itself: its mode stays, the owner changes without following it.
    if (!applyAttributes(path, entry.block, true)) {
        LogLine(QStringLiteral("    Failure setting attributes on link: '") + path + QStringLiteral("'"));
        return false;
    }
    // The time lands on the link's target: only where that lies on the
    // device's partitions (a relative target can lead anywhere).
    const QString reached = canonicalPathOf(path);
    const QString mountRoot = canonicalPathOf(Paths::get().mountRoot);
    if (dateTimeMode != 2 && !reached.isEmpty() && !reached.startsWith(mountRoot + QLatin1Char('/'))) {
        LogLine(QStringLiteral("            no time stamp: link target '") + reached
                + QStringLiteral("' lies outside the mount root."));
        return true;
    }
    stampCreatedEntry(path, dateTimeMode);
    return true;
}
