#include "chunks/FileChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "install/FileDateTime.h"
#include "install/FileNames.h"
#include "install/OutputFile.h"
#include "install/Partitions.h"
#include "install/RegularFile.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"
#include "pkg/ReadBack.h"

#include <cerrno>

namespace {

// The head, and the look at it that the passes before extraction take.
struct FileHead : FileChunk::Head
{
    enum class Upto { Size, Destination };
    // For the passes before extraction: reads up to `upto`, then puts the
    // package back at the payload's start, where the next pass expects it.
    bool peek(CompositeFile &pkg, ExtractContext &ctx, Upto upto);
};

void logShortPayload()
{
    LogLine(QStringLiteral("        file chunk too short for its fields."));
}

bool FileHead::peek(CompositeFile &pkg, ExtractContext &ctx, Upto upto)
{
    PayloadReader reader(pkg, ctx.size);
    const bool read = upto == Upto::Size ? readSize(reader) : readDestination(reader);
    if (!reader.rewind() || !read) {
        logShortPayload();
        return false;
    }
    return true;
}

} // namespace

bool FileChunk::Head::readSize(PayloadReader &reader)
{
    return reader.readDigest(digest) && block.read(reader) && reader.readU32(size);
}

bool FileChunk::Head::readDestination(PayloadReader &reader)
{
    return readSize(reader) && reader.readU8(processing) && reader.readString(destination);
}

bool FileChunk::Head::readAll(PayloadReader &reader)
{
    return readDestination(reader) && reader.readString(date) && reader.readString(time);
}

FileChunk::FileChunk(InstallProgressNotifier *notifier)
    : Chunk(FILE, notifier)
    , m_extraction(notifier)
{
}

bool FileChunk::countBytes(CompositeFile &pkg, ExtractContext &ctx)
{
    FileHead head;
    if (!head.peek(pkg, ctx, FileHead::Upto::Size))
        return false;
    addBytesToProcess(head.size);
    return true;
}

bool FileChunk::markWriteRequest(CompositeFile &pkg, ExtractContext &ctx)
{
    FileHead head;
    if (!head.peek(pkg, ctx, FileHead::Upto::Destination))
        return false;
    return !conditionSatisfied(head.block) || ::markWriteRequest(head.destination, "file");
}

bool FileChunk::addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx)
{
    FileHead head;
    if (!head.peek(pkg, ctx, FileHead::Upto::Destination))
        return false;
    if (!conditionSatisfied(head.block))
        return true;
    const int partition = PartitionOfPath(head.destination);
    if (partition == NoPartition)
        return false;

    const QString path = devicePathOf(head.destination);
    LogLine(QStringLiteral("    file '") + path + QStringLiteral("': required size: ") + QString::number(head.size)
            + QStringLiteral(" bytes."));
    qint64 required = head.size;
    const qint64 existingSize = replacedSizeOf(path);
    if (existingSize >= 0) {
        LogLine(QStringLiteral("        existing file size: ") + QString::number(existingSize) + QStringLiteral(" bytes."));
        required -= existingSize;
    }
    requiredBytes[partition] = saturatingAdd(requiredBytes[partition], required);
    LogLine(QStringLiteral("        effective required size: ") + QString::number(required) + QStringLiteral(" bytes."));
    return true;
}

bool FileChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    // Without even a digest there is no entry to speak of.
    if (!reader.fits(Chunk::digestSize))
        return false;
    // Strings running past the payload leave no room for data: the entry
    // fails rather than read a wrong amount.
    FileHead head;
    if (!head.readAll(reader)) {
        logShortPayload();
        return false;
    }
    const qint64 dataLength = reader.remaining();
    const bool isExt3 = isExt3Destination(head.destination);

    if (!conditionSatisfied(head.block)) {
        logSkippedEntry(EntryKind::File, head.block.conditionId, head.destination);
        notifyProgress(head.size);
        return reader.skipToNextChunk();
    }

    // Converted once for every service the file passes.
    const NativePath path(devicePathOf(head.destination));
    LogLine(QStringLiteral("    installing '") + path.text() + QStringLiteral("'"));
    if (!destinationStaysInside(head.destination, PathScope::Parent))
        return false;
    // A name that is new is created right away: that it could be says its
    // directory is there and nothing stands in its place.
    OutputFile created;
    if (!created.createNew(path, ExtractionServices::creationPermissions(head.compression()))) {
        if (errno != EEXIST && !isDirectory(path.text().section(QLatin1Char('/'), 0, -2))) {
            LogLine(QStringLiteral("        Invalid destination directory for file: '") + path.text()
                    + QStringLiteral("'"));
            return false;
        }
        // Writing through a link would truncate whatever it points to;
        // opening a pipe (say, one an archive made there) would wait for
        // good, and a device would take the bytes itself.
        if (RegularFile::isLinkOrSpecial(path)) {
            removeFile(path);
            forgetCheckedDirectories();
        }
    }

    // The digest is taken from the file as installed, read back behind the
    // writes; the verdict comes after the last one.
    ReadBack readBack(path.text());
    if (!reader.claim(dataLength)
        || !m_extraction.extractData(pkg, quint32(dataLength), path.text(), head.compression(), head.encryption(),
                                     head.size, &readBack, &created)) {
        LogLine(QStringLiteral("        File extraction failed on file: '") + path.text() + QStringLiteral("'"));
        removeFile(path);
        return false;
    }
    if (!readBack.matches(head.digest)) {
        LogLine(QStringLiteral("        MD5 verify failed on file: '") + path.text() + QStringLiteral("'"));
        removeFile(path);
        return false;
    }
    if (!applyAttributes(path, head.block, isExt3)) {
        LogLine(QStringLiteral("        Failure setting attributes on file: '") + path.text() + QStringLiteral("'"));
        removeFile(path);
        return false;
    }
    if (ctx.dateTimeMode == DateTimePackageCreation)
        stampPackageDateTime(path);
    else if (ctx.dateTimeMode == DateTimeOriginal)
        SetFileDateTime(path, head.date, head.time);

    LogLine(QStringLiteral("    completed successfully."));
    return reader.skipToNextChunk();
}
