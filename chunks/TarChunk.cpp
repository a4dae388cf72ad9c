#include "chunks/TarChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "chunks/ListingCheck.h"
#include "chunks/Md5ListCheck.h"
#include "chunks/TarListing.h"
#include "chunks/TarX.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "install/ProcessRunner.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TarListing;

namespace {

const QString listingSuffix = QStringLiteral("_tart");
const QString md5Suffix = QStringLiteral("_md5");
const QString postTarScript = QStringLiteral("post_tar.sh");
const QString errorIndent(16, QLatin1Char(' '));

void logInvalidSize(const QString &listingPath, const QString &line)
{
    LogLine(QStringLiteral("   invalid size in '") + listingPath + QStringLiteral("': ") + line);
}

// The directory part of a stored destination on the device.
QString extractionDirectoryOf(const QString &destination)
{
    return Paths::get().mountRoot + QFileInfo(destination).path();
}

void logExtractErrors(TarX &tar)
{
    LogLine(QStringLiteral("            tar streaming extract error(s):"));
    QStringList errors;
    tar.takeErrors(errors);
    for (const QString &error : errors)
        LogLine(errorIndent + error);
}

// fileSizeOf for the listed files of one archive, which come in runs that
// share a directory: each directory is resolved once for its run, not once
// per file. Nothing may change the tree while one is in use.
class ListedSizes
{
public:
    ListedSizes() = default;
    ListedSizes(const ListedSizes &) = delete;
    ListedSizes &operator=(const ListedSizes &) = delete;
    ~ListedSizes() { forget(); }

    // The size of what the path names, links followed; -1 when nothing is there.
    qint64 of(const QString &path)
    {
        const QByteArray native = nativeName(path);
        const int slash = native.lastIndexOf('/');
        // A name ending in a slash (or without one) is left to stat itself.
        if (slash <= 0 || slash + 1 >= native.size())
            return fileSizeOf(path);
        const QByteArray parent = native.left(slash);
        if (!m_haveParent || parent != m_parentName) {
            forget();
            m_haveParent = true;
            m_parentName = parent;
            // Opened as stat would walk it: links followed, search permission only.
            m_parentFd = ::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            m_parentMissing = m_parentFd < 0;
        }
        // stat would fail the same way below a directory that is not there.
        if (m_parentMissing)
            return -1;
        struct stat status;
        return ::fstatat(m_parentFd, native.constData() + slash + 1, &status, 0) == 0 ? qint64(status.st_size) : -1;
    }

private:
    void forget()
    {
        if (m_parentFd >= 0)
            ::close(m_parentFd);
        m_parentFd = -1;
        m_parentMissing = false;
    }

    bool m_haveParent = false;
    QByteArray m_parentName;
    int m_parentFd = -1;
    bool m_parentMissing = false;
};

} // namespace

TarChunk::TarChunk(InstallProgressNotifier *notifier)
    : Chunk(TAR, notifier)
{
}

QString TarChunk::baseName(const QString &destination)
{
    const QString name = QFileInfo(destination).fileName();
    for (const char *suffix : {".tar", ".tar.bz2", ".tar.gz"}) {
        if (name.endsWith(QLatin1String(suffix)))
            return name.left(name.size() - int(qstrlen(suffix)));
    }
    return name;
}

// --- Payload -----------------------------------------------------------------

bool TarChunk::readFields(PayloadReader &reader, Fields &fields)
{
    quint16 condition;
    if (!reader.readDigest(fields.digest) || !reader.readU32(fields.archiveFileSize) || !reader.readU16(condition)
        || !reader.readString(fields.destination))
        return false;
    fields.block.conditionId = qint16(condition);
    // The archive runs to the end of the payload.
    fields.archiveOffset = reader.package().pos();
    fields.archiveLength = reader.remaining();
    return reader.claim(fields.archiveLength);
}

bool TarChunk::extractListFiles(CompositeFile &pkg, const Fields &fields, const QStringList &names)
{
    QStringList members;
    for (const QString &name : names)
        members << QStringLiteral("./") + name;
    TarX tar(&pkg, fields.archiveOffset, quint32(fields.archiveLength), nullptr);
    if (tar.extract(Paths::get().tmpDir, members) >= 0)
        return true;
    LogLine(QStringLiteral("        error extracting *_tart file."));
    Error(RecordCode::CommandFailed, QStringLiteral("error extracting *_tart file."));
    logExtractErrors(tar);
    return false;
}

bool TarChunk::readListing(CompositeFile &pkg, const Fields &fields, const QStringList &names, qint64 &listBytes,
                           const std::function<void(const QString &entry, qint64 size)> &visit)
{
    // The names as one text: "NAME_tart andNAME_md5" for both.
    LogLine(QStringLiteral("    extracting '") + names.join(QStringLiteral(" and")) + QStringLiteral("' from tar file '")
            + QFileInfo(fields.destination).fileName() + QStringLiteral("'..."));
    const QString tmp = Paths::get().tmpDir + QLatin1Char('/');
    const auto removeListFiles = qScopeGuard([&] {
        for (const QString &name : names)
            removeFile(tmp + name);
    });
    if (!extractListFiles(pkg, fields, names))
        return false;

    const QString listingPath = tmp + names.first();
    ListingReader listing(listingPath, 3);
    if (!listing.open()) {
        LogLine(QStringLiteral("        can't open extracted *_tart file '") + listingPath + QStringLiteral("'."));
        return false;
    }
    listBytes = 0;
    for (const QString &name : names)
        listBytes += qMax<qint64>(0, fileSizeOf(tmp + name));
    for (ListingReader::Line line; (line = listing.next()) != ListingReader::End;) {
        if (line == ListingReader::Invalid)
            return false;
        qint64 size;
        if (!regularFileSize(listing.fields, size)) {
            logInvalidSize(listingPath, listing.line);
            return false;
        }
        if (size > 0)
            visit(listing.fields.at(pathField), size);
    }
    return true;
}

// --- Passes ------------------------------------------------------------------

// After it: on true at the next chunk header, the weight added to the bytes
// to process and recorded for this destination; the list files in "/tmp"
// removed again.
bool TarChunk::countBytes(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    Fields fields;
    if (!readFields(reader, fields))
        return false;
    const QString base = baseName(fields.destination);
    qint64 listBytes = 0;
    qint64 listed = 0;
    const bool read = readListing(pkg, fields, {base + listingSuffix, base + md5Suffix}, listBytes,
                                  [&](const QString &, qint64 size) { listed = saturatingAdd(listed, size); });
    if (!read)
        return false;
    const qint64 weight = saturatingAdd(listBytes, listed);
    addBytesToProcess(weight);
    m_entries.push_back({fields.destination, weight});
    return reader.skipToNextChunk();
}

// After it: on true at the next chunk header, the destination's partition
// marked unless the condition fails or no partition takes the destination.
bool TarChunk::markWriteRequest(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    Fields fields;
    if (!readFields(reader, fields))
        return false;
    if (conditionSatisfied(fields.block))
        ::markWriteRequest(fields.destination, "tar", false);
    return reader.skipToNextChunk();
}

// After it: on true at the next chunk header, every listed regular file's
// size less the file it replaces added to the partition's required bytes;
// the listing in "/tmp" removed again.
bool TarChunk::addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    Fields fields;
    if (!readFields(reader, fields))
        return false;
    if (!conditionSatisfied(fields.block))
        return reader.skipToNextChunk();
    const int partition = PartitionOfPath(fields.destination);
    if (partition == NoPartition)
        return false;

    const QString directory = extractionDirectoryOf(fields.destination);
    ListedSizes sizes;
    const auto addFile = [&](const QString &entry, qint64 required) {
        LogLine(QStringLiteral("        file '") + entry + QStringLiteral("': required size: ")
                + QString::number(required) + QStringLiteral(" bytes."));
        const int slash = entry.indexOf(QLatin1Char('/'));
        const qint64 existingSize = sizes.of(directory + (slash < 0 ? QLatin1Char('/') + entry : entry.mid(slash)));
        if (existingSize >= 0) {
            LogLine(QStringLiteral("            existing file size: ") + QString::number(existingSize)
                    + QStringLiteral(" bytes."));
            required -= existingSize;
        }
        requiredBytes[partition] = saturatingAdd(requiredBytes[partition], required);
        LogLine(QStringLiteral("            effective required size: ") + QString::number(required)
                + QStringLiteral(" bytes."));
    };
    qint64 listBytes = 0;
    if (!readListing(pkg, fields, {baseName(fields.destination) + listingSuffix}, listBytes, addFile))
        return false;
    return reader.skipToNextChunk();
}

// After it: on true at the next chunk header, the archive unpacked and
// verified and its list files and post_tar.sh removed from the device, or
// for a tar its condition skips, the weight countBytes found reported.
bool TarChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    Fields fields;
    if (!readFields(reader, fields))
        return false;
    if (!conditionSatisfied(fields.block)) {
        logSkippedEntry(EntryKind::Tar, fields.block.conditionId, fields.destination);
        for (const Counted &record : m_entries) {
            if (record.destination == fields.destination) {
                notifyProgress(record.weight);
                return reader.skipToNextChunk();
            }
        }
        // The counting pass never saw this chunk.
        return false;
    }
    return unpack(pkg, fields, ctx.dateTimeMode) && reader.skipToNextChunk();
}

// --- Unpacking ---------------------------------------------------------------

bool TarChunk::unpack(CompositeFile &pkg, const Fields &fields, int dateTimeMode)
{
    const QString directory = extractionDirectoryOf(fields.destination);
    LogLine(QStringLiteral("    checking extraction destination directory '") + directory + QStringLiteral("'"));
    if (!isDirectory(directory)) {
        LogLine(QStringLiteral("        invalid destination directory for tar: '") + fields.destination
                + QStringLiteral("'"));
        return false;
    }
    // The archive unpacks only inside the partition it names.
    if (!destinationStaysInside(fields.destination, PathScope::Parent))
        return false;
    LogLine(QStringLiteral("    dearchiving '") + fields.destination + QStringLiteral(" and installing in '") + directory
            + QStringLiteral("'"));

    TarX tar(&pkg, fields.archiveOffset, quint32(fields.archiveLength), notifier());
    const int extracted = tar.extract(directory);
    // The archive may have replaced directories by links.
    forgetCheckedDirectories();
    if (extracted < 0) {
        // What was unpacked so far stays.
        LogLine(QStringLiteral("       error extracting tar file."));
        Error(RecordCode::CommandFailed, QStringLiteral("error extracting tar file."));
        logExtractErrors(tar);
        return false;
    }

    const QString base = baseName(fields.destination);
    const QString md5List = directory + QLatin1Char('/') + base + md5Suffix;
    const QString listingPath = directory + QLatin1Char('/') + base + listingSuffix;
    ListingCheck listingCheck(directory, listingPath, md5List, dateTimeMode);
    // The listing's first lines are looked at while md5sum reads the files,
    // a slice between looks at its output.
    const auto lookAhead = [&] { return listingCheck.lookAhead(64); };
    return Md5ListCheck::verify(directory, md5List, lookAhead) && listingCheck.run() && runPostTarScript(directory);
}

bool TarChunk::runPostTarScript(const QString &directory)
{
    const QString script = directory + QLatin1Char('/') + postTarScript;
    if (pathExists(script)) {
        LogLine(QStringLiteral("        executing post_tar.sh script..."));
        // The archive's own script, by its path: a bare name would be looked
        // up on PATH, never in the extraction directory.
        QString out;
        QString err;
        if (RunCommand(script, QStringList(), directory, out, err) != 0) {
            LogLine(QStringLiteral("error executing post tar extraction script: post_tar.sh."));
            Error(RecordCode::CommandFailed, QStringLiteral("error executing post tar extraction script: post_tar.sh"));
            LogProcessOutput(err, true);
            return false;
        }
        removeFile(script);
    }
    // The script may have changed anything in the tree.
    forgetCheckedDirectories();
    LogLine(QStringLiteral("        completed successfully."));
    return true;
}
