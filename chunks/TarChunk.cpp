#include "chunks/TarChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "chunks/LinkCheck.h"
#include "chunks/Md5ListCheck.h"
#include "chunks/TarX.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "install/ProcessRunner.h"
#include "install/RegularFile.h"
#include "install/StampsBehind.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTextStream>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString listingSuffix = QStringLiteral("_tart");
const QString md5Suffix = QStringLiteral("_md5");
const QString postTarScript = QStringLiteral("post_tar.sh");
const QString errorIndent(16, QLatin1Char(' '));

// Fields of a listing line: 0 permissions (its first character the type),
// 2 size, 5 path, 7 a link's target.
constexpr int typeField = 0;
constexpr int sizeField = 2;
constexpr int pathField = 5;
constexpr int linkTargetField = 7;
constexpr int entryFields = 6;
constexpr int linkFields = 8;

QChar entryType(const QStringList &fields)
{
    return fields.at(typeField).isEmpty() ? QChar() : fields.at(typeField).at(0);
}

// The listed size of a regular file, 0 for anything else; false for a
// negative size, which no archive holds. A size too large for qint64 is
// held at its largest value, so that no space check passes it.
bool regularFileSize(const QStringList &fields, qint64 &size)
{
    size = 0;
    if (entryType(fields) != QLatin1Char('-'))
        return true;
    const QString &text = fields.at(sizeField);
    if (text.startsWith(QLatin1Char('-')))
        return false;
    bool ok;
    size = text.toLongLong(&ok);
    if (!ok && !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
        size = std::numeric_limits<qint64>::max();
    return size >= 0;
}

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

void logNotRegular(const QString &path)
{
    LogLine(QStringLiteral("        not a regular file: '") + path + QStringLiteral("'"));
}

// The names a line of an md5sum check file may make "md5sum -c" read:
// "DIGEST  NAME" or "DIGEST *NAME", either with a leading backslash and
// escaped names, and "MD5 (NAME) = DIGEST". Where md5sum's own reading is
// in doubt, every reading is given.
QList<QByteArray> checkedNames(const QByteArray &text)
{
    QByteArray line = text;
    while (!line.isEmpty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove(0, 1);
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    QList<QByteArray> names;
    if (line.startsWith("MD5")) {
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(") = ");
        if (open >= 0 && close > open)
            names << line.mid(open + 1, close - open - 1);
    }
    constexpr int digestLength = 32;
    if (line.size() > digestLength + 1) {
        const QByteArray rest = line.mid(digestLength + 1);
        names << rest;
        if (rest.startsWith(' ') || rest.startsWith('*'))
            names << rest.mid(1);
    }
    QList<QByteArray> result;
    for (const QByteArray &name : names) {
        for (const QByteArray &form : {name, name.endsWith('\r') ? name.chopped(1) : QByteArray()}) {
            if (form.isEmpty())
                continue;
            QByteArray plain = form;
            if (escaped) {
                plain.clear();
                for (int i = 0; i < form.size(); ++i) {
                    const char c = form.at(i);
                    if (c == '\\' && i + 1 < form.size()) {
                        const char next = form.at(++i);
                        plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
                    } else {
                        plain += c;
                    }
                }
            }
            result << plain;
        }
    }
    return result;
}

// Reads a listing line by line; `fields` keeps what an empty line leaves in
// place. A line without the fields of an entry is logged as invalid, with
// the caller's indentation.
class ListingReader
{
public:
    enum Line { End, Entry, Invalid };

    // A negative indentation logs nothing.
    ListingReader(const QString &path, int logIndent)
        : path(path)
        , indent(qMax(0, logIndent), QLatin1Char(' '))
        , quiet(logIndent < 0)
    {
    }

    // The listing comes out of the archive: a pipe or a device under its
    // name would block the read or never end.
    bool open()
    {
        if (!quiet && RegularFile::isSpecial(path))
            logNotRegular(path);
        if (!RegularFile::is(path) || !openForReading(file, path))
            return false;
        // The names in a listing are bytes, as in the archive.
        stream.setDevice(&file);
        stream.setEncoding(QStringConverter::Latin1);
        return true;
    }

    Line next()
    {
        if (stream.atEnd())
            return End;
        line = stream.readLine();
        // Read as text: a line may end in CR LF.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        TarChunk::splitListingLine(line, fields);
        if (fields.size() >= entryFields)
            return Entry;
        if (!quiet)
            LogLine(indent + QStringLiteral("invalid string read form '") + path + QStringLiteral("': ")
                + line);
        return Invalid;
    }

    QString line;
    QStringList fields;

private:
    QString path;
    QFile file;
    QString indent;
    bool quiet;
    QTextStream stream;
};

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
        if (!haveParent || parent != parentName) {
            forget();
            haveParent = true;
            parentName = parent;
            // Opened as stat would walk it: links followed, search permission only.
            parentFd = ::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            parentMissing = parentFd < 0;
        }
        // stat would fail the same way below a directory that is not there.
        if (parentMissing)
            return -1;
        struct stat status;
        return ::fstatat(parentFd, native.constData() + slash + 1, &status, 0) == 0 ? qint64(status.st_size) : -1;
    }

private:
    void forget()
    {
        if (parentFd >= 0)
            ::close(parentFd);
        parentFd = -1;
        parentMissing = false;
    }

    bool haveParent = false;
    QByteArray parentName;
    int parentFd = -1;
    bool parentMissing = false;
};

// The device path a listing line names below the extraction directory; empty
// for the archive root.
QString listedPath(const QString &directory, const QStringList &fields)
{
    QString entry = fields.at(pathField);
    if (entry == QLatin1String("./"))
        return QString();
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    return directory + entry;
}

} // namespace

// The read-only part of the listing check (does each entry exist, would its
// time stamp land inside the partition), done for the listing's first lines
// while md5sum runs; the check itself follows in listing order afterwards
// and takes these answers. Only answers that md5sum's run cannot change are
// kept: md5sum writes nothing, but its list is removed when it ends, so
// whatever resolves to the list and every link is looked at again then.
class TarChunk::ListingPrecheck
{
public:
    // At most this many lines are checked ahead, a few bytes each.
    static constexpr int maxLines = 32768;

    struct Answer
    {
        bool presentKnown = false;
        bool present = false;
        bool insideKnown = false;
        bool inside = false;
    };

    ListingPrecheck(const QString &directory, const QString &listingPath, const QString &md5List, int dateTimeMode)
        : directory(directory)
        , listing(listingPath, -1)
        , stampCheck(PartitionMountPoint(PartitionOfDevicePath(directory)))
        , stamps(dateTimeMode != 2)
    {
        struct stat status;
        if (::stat(nativeName(md5List).constData(), &status) != 0)
            return;
        md5Device = status.st_dev;
        md5Inode = status.st_ino;
        // Without a readable listing the check afterwards reports it.
        running = listing.open();
    }

    // Checks up to `lines` more lines; false once there is nothing more to do.
    bool step(int lines)
    {
        for (int i = 0; running && i < lines; ++i) {
            const ListingReader::Line line = listing.next();
            if (line == ListingReader::End || int(answers.size()) >= maxLines) {
                running = false;
                break;
            }
            answers.emplace_back();
            if (line == ListingReader::Entry)
                answer(answers.back());
        }
        return running;
    }

    const Answer *at(size_t index) const { return index < answers.size() ? &answers[index] : nullptr; }

private:
    void answer(Answer &a)
    {
        const QString path = listedPath(directory, listing.fields);
        if (path.isEmpty())
            return;
        const QByteArray native = nativeName(path);
        struct stat link;
        const bool isLink = ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode);
        struct stat status;
        const bool found = ::stat(native.constData(), &status) == 0;
        const bool isMd5List = found && status.st_dev == md5Device && status.st_ino == md5Inode;
        switch (entryType(listing.fields).unicode()) {
        case 'd':
            a.presentKnown = !isMd5List;
            a.present = found && S_ISDIR(status.st_mode);
            break;
        case '-':
            a.presentKnown = !isMd5List;
            a.present = found;
            break;
        case 'l':
            break;
        default:
            a.presentKnown = true;
            a.present = true;
            break;
        }
        // A link's stamp lands where it resolves, which the list's removal
        // may change.
        if (stamps && a.presentKnown && a.present && !isLink && !isMd5List) {
            a.insideKnown = true;
            a.inside = stampCheck.landsInside(path);
        }
    }

    QString directory;
    ListingReader listing;
    StampCheck stampCheck;
    bool stamps;
    dev_t md5Device = 0;
    ino_t md5Inode = 0;
    bool running = false;
    std::vector<Answer> answers;
};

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

void TarChunk::splitListingLine(const QString &line, QStringList &fields)
{
    if (line.isEmpty())
        return;
    QStringList split;
    int at = 0;
    while (split.size() < pathField) {
        const int space = line.indexOf(QLatin1Char(' '), at);
        // A field the line ends in without a space is not counted.
        if (space < 0) {
            fields = split;
            return;
        }
        split << line.mid(at, space - at);
        at = space;
        while (at < line.size() && line.at(at) == QLatin1Char(' '))
            ++at;
    }
    if (at >= line.size()) {
        fields = split;
        return;
    }
    const QString path = line.mid(at);
    split << path;
    if (entryType(split) == QLatin1Char('l')) {
        const QLatin1String arrow(" -> ");
        const int arrowAt = path.indexOf(arrow);
        if (arrowAt >= 0) {
            split[pathField] = path.left(arrowAt);
            split << QStringLiteral("->") << path.mid(arrowAt + arrow.size());
        }
    }
    fields = split;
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
    Error(412, QStringLiteral("error extracting *_tart file."));
    logExtractErrors(tar);
    return false;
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
    const QString listingName = base + listingSuffix;
    const QString md5Name = base + md5Suffix;
    LogLine(QStringLiteral("    extracting '") + listingName + QStringLiteral(" and") + md5Name
            + QStringLiteral("' from tar file '") + QFileInfo(fields.destination).fileName() + QStringLiteral("'..."));

    const QString tmp = Paths::get().tmpDir + QLatin1Char('/');
    const auto removeListFiles = qScopeGuard([&] {
        removeFile(tmp + listingName);
        removeFile(tmp + md5Name);
    });
    if (!extractListFiles(pkg, fields, {listingName, md5Name}))
        return false;

    ListingReader listing(tmp + listingName, 3);
    if (!listing.open()) {
        LogLine(QStringLiteral("        can't open extracted *_tart file '") + tmp + listingName + QStringLiteral("'."));
        return false;
    }
    qint64 weight = qMax<qint64>(0, fileSizeOf(tmp + md5Name)) + qMax<qint64>(0, fileSizeOf(tmp + listingName));
    for (ListingReader::Line line; (line = listing.next()) != ListingReader::End;) {
        if (line == ListingReader::Invalid)
            return false;
        qint64 listed;
        if (!regularFileSize(listing.fields, listed)) {
            logInvalidSize(tmp + listingName, listing.line);
            return false;
        }
        weight = saturatingAdd(weight, listed);
    }

    addBytesToProcess(weight);
    entries.push_back({fields.destination, weight});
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

    const QString listingName = baseName(fields.destination) + listingSuffix;
    LogLine(QStringLiteral("    extracting '") + listingName + QStringLiteral("' from tar file '")
            + QFileInfo(fields.destination).fileName() + QStringLiteral("'..."));
    const QString listingPath = Paths::get().tmpDir + QLatin1Char('/') + listingName;
    const auto removeListing = qScopeGuard([&] { removeFile(listingPath); });
    if (!extractListFiles(pkg, fields, {listingName}))
        return false;

    ListingReader listing(listingPath, 3);
    if (!listing.open()) {
        LogLine(QStringLiteral("        can't open extracted *_tart file '") + listingPath + QStringLiteral("'."));
        return false;
    }
    const QString directory = extractionDirectoryOf(fields.destination);
    ListedSizes sizes;
    for (ListingReader::Line line; (line = listing.next()) != ListingReader::End;) {
        if (line == ListingReader::Invalid)
            return false;
        qint64 required;
        if (!regularFileSize(listing.fields, required)) {
            logInvalidSize(listingPath, listing.line);
            return false;
        }
        if (required == 0)
            continue;
        const QString &entry = listing.fields.at(pathField);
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
    }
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
        for (const Counted &record : entries) {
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

    TarX tar(&pkg, fields.archiveOffset, quint32(fields.archiveLength), notifier);
    const int extracted = tar.extract(directory);
    // The archive may have replaced directories by links.
    forgetCheckedDirectories();
    if (extracted < 0) {
        // What was unpacked so far stays.
        LogLine(QStringLiteral("       error extracting tar file."));
        Error(412, QStringLiteral("error extracting tar file."));
        logExtractErrors(tar);
        return false;
    }

    const QString base = baseName(fields.destination);
    const QString md5List = directory + QLatin1Char('/') + base + md5Suffix;
    const QString listingPath = directory + QLatin1Char('/') + base + listingSuffix;
    ListingPrecheck precheck(directory, listingPath, md5List, dateTimeMode);
    return verifyDigests(directory, md5List, precheck) && verifyListing(directory, listingPath, dateTimeMode, precheck)
        && runPostTarScript(directory);
}

bool TarChunk::verifyDigests(const QString &directory, const QString &md5List, ListingPrecheck &precheck)
{
    LogLine(QStringLiteral("        verifying md5 checksum for each extracted file..."));
    if (!pathExists(md5List)) {
        LogLine(QStringLiteral("        ") + md5List + QStringLiteral(" does not exist."));
        Error(413, QStringLiteral("can't find tar *_md5 list file."));
        return false;
    }
    // md5sum blocks on a pipe and never ends on a device: neither the list
    // nor anything it names is handed to it unless it is a regular file.
    if (!onlyRegularFilesChecked(directory, md5List)) {
        removeFile(md5List);
        LogLine(QStringLiteral("        error verifiyng md5 files."));
        Error(412, QStringLiteral("error verifiyng md5 files."));
        return false;
    }
    QString out;
    QString err;
    // The listing's first lines are checked while md5sum reads the files,
    // a slice between looks at its output.
    const auto slice = [&] { return precheck.step(64); };
    // A list that passes in parts side by side has passed; anything else is
    // decided, and logged, by the one run over the whole list.
    const int exitCode = Md5ListCheck::partsPass(directory, md5List, slice)
        ? 0
        : RunCommand(QStringLiteral("md5sum"), {QStringLiteral("-c"), md5List}, directory, out, err, slice);
    removeFile(md5List);
    if (exitCode != 0) {
        LogLine(QStringLiteral("        error verifiyng md5 files."));
        Error(412, QStringLiteral("error verifiyng md5 files."));
        LogProcessOutput(err, true);
        LogLine(QStringLiteral("            process output:"));
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const int colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0)
                LogLine(QStringLiteral("                invalid *_md5 string format: ") + line);
            const QString verdict = (colon < 0 ? line : line.mid(colon + 1)).trimmed();
            if (!verdict.contains(QLatin1String("OK")))
                LogLine(errorIndent + line);
        }
        return false;
    }
    LogLine(QStringLiteral("            all MD5 files verified."));
    return true;
}

bool TarChunk::onlyRegularFilesChecked(const QString &directory, const QString &md5List)
{
    QFile list;
    if (RegularFile::isSpecial(md5List) || !RegularFile::is(md5List) || !openForReading(list, md5List)) {
        logNotRegular(md5List);
        return false;
    }
    // md5sum runs in the extraction directory: relative names are looked up
    // from it, opened once, instead of walking its whole path for each.
    const QByteArray nativeDirectory = nativeName(directory);
    const int directoryFd = ::open(nativeDirectory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto closeDirectory = qScopeGuard([&] {
        if (directoryFd >= 0)
            ::close(directoryFd);
    });
    // A name below a first directory that does not exist names nothing: md5sum's
    // doubtful readings (" ./dir/file" beside "./dir/file") share one.
    QByteArray missingFirst;
    const auto special = [&](const char *name) {
        struct stat status;
        if (name[0] == '/' || directoryFd < 0) {
            const QByteArray path = name[0] == '/' ? QByteArray(name) : nativeDirectory + '/' + name;
            if (::stat(path.constData(), &status) != 0)
                return false;
        } else {
            const qsizetype firstLength = missingFirst.size();
            if (firstLength > 0 && qstrncmp(name, missingFirst.constData(), size_t(firstLength)) == 0
                && name[firstLength] == '/')
                return false;
            if (::fstatat(directoryFd, name, &status, 0) != 0) {
                const char *slash = std::strchr(name, '/');
                if (errno == ENOENT && slash && slash != name) {
                    const QByteArray first(name, slash - name);
                    if (::fstatat(directoryFd, first.constData(), &status, 0) != 0 && errno == ENOENT)
                        missingFirst = first;
                }
                return false;
            }
        }
        return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
            || S_ISSOCK(status.st_mode);
    };
    const auto check = [&](const QByteArray &name) {
        if (!special(name.constData()))
            return true;
        logNotRegular(fromNativeName(name.startsWith('/') ? name : nativeDirectory + '/' + name));
        return false;
    };
    // The usual line, 32 hex digits, two spaces and a name without a
    // trailing CR, gives " NAME" and "NAME" (as checkedNames does), read in
    // place.
    const auto usualLine = [](const QByteArray &line) {
        constexpr int digestLength = 32;
        if (line.size() <= digestLength + 2 || line.at(digestLength) != ' ' || line.at(digestLength + 1) != ' '
            || line.endsWith('\r') || line.contains('\0'))
            return false;
        for (int i = 0; i < digestLength; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(line.at(i))))
                return false;
        }
        return true;
    };
    bool regular = true;
    while (!list.atEnd()) {
        QByteArray line = list.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (usualLine(line)) {
            // Both end where the line does, at its terminating zero.
            regular = check(QByteArray::fromRawData(line.constData() + 33, line.size() - 33)) && regular;
            regular = check(QByteArray::fromRawData(line.constData() + 34, line.size() - 34)) && regular;
            continue;
        }
        // The names as bytes: md5sum opens them byte for byte.
        for (const QByteArray &name : checkedNames(line))
            regular = check(name) && regular;
    }
    return regular;
}

bool TarChunk::verifyListing(const QString &directory, const QString &listingPath, int dateTimeMode,
                             const ListingPrecheck &precheck)
{
    LogLine(QStringLiteral("        verifying tar elements sucessfully creation..."));
    ListingReader listing(listingPath, 12);
    if (!listing.open()) {
        LogLine(QStringLiteral("            can't open '") + listingPath + QStringLiteral("'."));
        Error(413, QStringLiteral("can't open *_tart list file."));
        return false;
    }
    const auto removeListing = qScopeGuard([&] { removeFile(listingPath); });
    StampCheck stampCheck(PartitionMountPoint(PartitionOfDevicePath(directory)));
    // Every stamp is set before the check ends, whatever its outcome, and
    // so before the archive's script runs.
    StampsBehind stamps;

    // After the first failure every entry is still checked and reported,
    // but none gets a time stamp any more.
    bool ok = true;
    size_t index = 0;
    for (ListingReader::Line line; (line = listing.next()) != ListingReader::End; ++index) {
        if (line == ListingReader::Invalid) {
            ok = false;
            continue;
        }
        const QStringList &fields = listing.fields;
        const QString path = listedPath(directory, fields);
        if (path.isEmpty())
            continue;
        const ListingPrecheck::Answer *known = precheck.at(index);

        bool present = true;
        switch (entryType(fields).unicode()) {
        case 'd':
            present = known && known->presentKnown ? known->present : isDirectory(path);
            if (!present)
                LogLine(QStringLiteral("            ERROR: dir '") + path + QStringLiteral("' doesn't exist."));
            break;
        case '-':
            present = known && known->presentKnown ? known->present : pathExists(path);
            if (!present)
                LogLine(QStringLiteral("            ERROR: file '") + path + QStringLiteral("' doesn't exist."));
            break;
        case 'l': {
            QString expected;
            if (fields.size() == linkFields) {
                // The target's directory as seen from the link's own, where
                // it exists; then the target's file name.
                const QString &target = fields.at(linkTargetField);
                const int slash = target.lastIndexOf(QLatin1Char('/'));
                const QString linkDir = path.left(path.lastIndexOf(QLatin1Char('/')));
                expected = enteredDirectory(linkDir, slash < 0 ? QStringLiteral(".") : target.left(slash + 1));
                if (slash + 1 < target.size())
                    expected += QLatin1Char('/') + target.mid(slash + 1);
            }
            present = verifyLink(path, expected, false);
            break;
        }
        default:
            break;
        }
        if (!present) {
            ok = false;
            continue;
        }
        if (!ok || dateTimeMode == 2)
            continue;
        // The listing is the package's text, and the time follows links: only
        // what lies in the partition unpacked to gets one.
        const bool inside = known && known->insideKnown ? known->inside : stampCheck.landsInside(path);
        if (!inside) {
            LogLine(QStringLiteral("            no time stamp: '") + path + QStringLiteral("' lies outside its partition."));
            continue;
        }
        stampCreatedEntry(path, dateTimeMode, &stamps);
    }
    stamps.finish();
    return ok;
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
            Error(412, QStringLiteral("error executing post tar extraction script: post_tar.sh"));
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
