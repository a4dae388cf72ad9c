/*
 * Creates one directory on the device from a package chunk. Marking partitions and extracting each
 * parse the payload anew through readDirPayload and share no parsed state, while counting needs
 * only the size in the context. Extraction hands the parsed entry to makeDirectory, which checks
 * the path, creates it, then sets attributes and time in that order.
 */
#include "chunks/DirChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"


namespace {

// Reads the whole payload and leaves the package at the next chunk header.
bool readDirPayload(CompositeFile &pkg, qint64 size, EntryAttributes &entry)
{
    PayloadReader reader(pkg, size);
    const bool read = DirChunk::readFields(reader, entry);
    // The skip stands first so that it runs even when the fields could not be read.
    if (!reader.skipToNextChunk() || !read) {
        LogLine(QStringLiteral("        dir chunk too short for its fields."));
        return false;
    }
    return true;
}

} // namespace

DirChunk::DirChunk(InstallProgressNotifier *notifier)
    : Chunk(DIR, notifier)
{
}

bool DirChunk::readFields(PayloadReader &reader, EntryAttributes &entry)
{
    if (!entry.block.read(reader) || !reader.readString(entry.destination))
        return false;
    // Not stored in the payload but derived from the path; applyAttributes chooses between ext3
    // and FAT by it.
    entry.isExt3 = isExt3Destination(entry.destination);
    return true;
}

bool DirChunk::countBytes(CompositeFile &, ExtractContext &ctx)
{
    addBytesToProcess(ctx.size);
    return true;
}

bool DirChunk::markWriteRequest(CompositeFile &pkg, ExtractContext &ctx)
{
    EntryAttributes entry;
    if (!readDirPayload(pkg, ctx.size, entry))
        return false;
    // The `::` is needed to reach the free function, which this method's name hides.
    return !conditionSatisfied(entry.block) || ::markWriteRequest(entry.destination, "dir");
}

bool DirChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    EntryAttributes entry;
    if (!readDirPayload(pkg, ctx.size, entry))
        return false;

    if (!conditionSatisfied(entry.block)) {
        logSkippedEntry(EntryKind::Dir, entry.block.conditionId, entry.destination);
        // A skipped directory reports its full size too, because countBytes added it regardless of
        // the condition.
        notifyProgress(ctx.size);
        return true;
    }
    LogLine(QStringLiteral("    creating dir ") + entry.destination + QStringLiteral("..."));
    if (!makeDirectory(entry, ctx.dateTimeMode)) {
        LogLine(QStringLiteral("        error occured creating dir: '") + entry.destination + QStringLiteral("'."));
        return false;
    }
    LogLine(QStringLiteral("    completed successfully."));
    notifyProgress(ctx.size);
    return true;
}

bool DirChunk::makeDirectory(const EntryAttributes &entry, int dateTimeMode)
{
    // An existing directory is used as found: it must not lead out of the
    // partition either.
    if (!destinationStaysInside(entry.destination, PathScope::Entry))
        return false;
    // Converted once for every service the directory passes.
    const NativePath path(devicePathOf(entry.destination));
    if (!makePath(path))
        return false;
    if (!applyAttributes(path, entry.block, entry.isExt3))
        return false;
    // Returns no result, so a time that could not be set does not fail the chunk.
    stampCreatedEntry(path, dateTimeMode);
    return true;
}
