#include "chunks/TarX.h"

#include "chunks/TarFileWriter.h"
#include "install/Processors.h"

#include "install/FileNames.h"
#include "install/InstallProgressNotifier.h"
#include "pkg/CompositeFile.h"

#include <QScopeGuard>

#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <sys/stat.h>

namespace {

// What the disk writer restores of each entry, and the protections that keep
// entries inside the extraction directory: no "..", no writing through a
// symbolic link, no absolute paths.
constexpr int extractOptions = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME
    | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_XATTR
    | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
    | ARCHIVE_EXTRACT_MAC_METADATA | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// Skips are passed on in pieces a 32-bit seek can take.
constexpr la_int64_t skipLimit = 0x7FFFFFFF;

} // namespace

TarX::TarX(CompositeFile *package, qint64 offset, quint32 size, InstallProgressNotifier *notifier)
    : package(package)
    , offset(offset)
    , size(size)
    , last(offset + qint64(size) - 1)
    , notifier(notifier)
    , buffer(new char[bufferSize])
    , writeBehind(useHelperThreads())
{
    if (size == 0) {
        record(tr("Archive size must be > 0"));
        constructionFailed = true;
    } else if (!package->seek(last)) {
        record(tr("Archive (offset + size) exceeds OZM pkg size"));
        constructionFailed = true;
    }
}

TarX::~TarX() = default;

int TarX::extract(const QString &destinationDirectory, const QStringList &memberNames)
{
    if (constructionFailed) {
        record(tr("Object constructor detected error(s)"));
        return -1;
    }

    char *const previous = getcwd(nullptr, 0);
    const QByteArray previousDirectory(previous ? previous : "/");
    free(previous);
    struct archive *writer = nullptr;
    struct archive *match = nullptr;
    // Whatever happens, the process gets its working directory back and the
    // package stands after the archive, where the caller's next read starts.
    // The writer goes first: it gives directories their modes and times only
    // when it is freed, by their paths relative to the extraction directory.
    const auto cleanUp = qScopeGuard([&] {
        archive_write_free(writer);
        archive_match_free(match);
        if (chdir(previousDirectory.constData()) != 0)
            record(tr("Cannot change directory back to <") + fromNativeName(previousDirectory) + QStringLiteral(">"));
        package->seek(offset + size);
    });

    if (!package->seek(offset)) {
        record(tr("Cannot seek @ tar offset ") + QString::number(offset));
        return -1;
    }
    if (chdir(nativeName(destinationDirectory).constData()) != 0) {
        record(tr("Cannot change directory to <") + destinationDirectory + QStringLiteral(">"));
        return -1;
    }
    writer = archive_write_disk_new();
    if (!writer) {
        record(tr("Cannot allocate <struct archive_write_disk_new>"));
        return -1;
    }
    archive_write_disk_set_standard_lookup(writer);
    TarFileWriter files(writer, ownFileWrites && writeBehind);

    // Without names nothing is excluded, and no matcher is needed; with
    // names, a matcher that cannot be made must not let everything through.
    if (!memberNames.isEmpty()) {
        match = archive_match_new();
        if (!match) {
            record(tr("Cannot allocate <struct archive_match>"));
            return -1;
        }
        for (const QString &name : memberNames) {
            if (archive_match_include_pattern(match, nativeName(name).constData()) != ARCHIVE_OK) {
                record(archiveText(tr("archive_match_include_pattern() error: "), match));
                return -1;
            }
        }
    }
    archive_write_disk_set_options(writer, extractOptions);

    return readLoop(writer, match, files);
}

struct archive *TarX::openReader()
{
    struct archive *reader = archive_read_new();
    if (!reader) {
        record(tr("Cannot allocate <struct archive_read>"));
        return nullptr;
    }
    // Plain, gzip- and bzip2-compressed archives are all read the same way.
    archive_read_support_filter_all(reader);
    archive_read_support_format_all(reader);

    if (openArchive(reader) < 0) {
        record(archiveText(tr("Open() error: "), reader));
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

// A template, not a std::function: on the extraction path the member's work
// stays inlined in the loop.
template <typename Member>
int TarX::eachMember(struct archive *reader, Member &&member)
{
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int header = archive_read_next_header(reader, &entry);
        if (header == ARCHIVE_EOF)
            return 0;
        if (header == ARCHIVE_RETRY)
            continue;
        if (header < 0) {
            record(archiveText(tr("archive_read_next_header() error: "), reader));
            if (header == ARCHIVE_FATAL)
                return -1;
        }
        if (!member(reader, entry))
            return -1;
    }
}

int TarX::read(const MemberVisitor &visit)
{
    if (constructionFailed) {
        record(tr("Object constructor detected error(s)"));
        return -1;
    }
    const auto restorePosition = qScopeGuard([&] { package->seek(offset + size); });
    if (!package->seek(offset)) {
        record(tr("Cannot seek @ tar offset ") + QString::number(offset));
        return -1;
    }
    struct archive *reader = openReader();
    if (!reader)
        return -1;
    const auto freeReader = qScopeGuard([&] { archive_read_free(reader); });
    if (eachMember(reader, visit) < 0)
        return -1;
    if (archive_read_close(reader) != ARCHIVE_OK) {
        record(archiveText(tr("archive_read_close() error: "), reader));
        return -1;
    }
    return 0;
}

int TarX::readLoop(struct archive *writer, struct archive *match, TarFileWriter &files)
{
    struct archive *reader = openReader();
    if (!reader)
        return -1;

    if (canSkip)
        files.setSkipFile(skipDevice, skipInode);
    // Plain regular members are written here unless the disk writer has
    // failed on one before.
    bool ownFiles = ownFileWrites;
    const bool failed = eachMember(reader, [&](struct archive *, struct archive_entry *entry) {
        if (match && archive_match_path_excluded(match, entry) != 0)
            return true;
        // A file whose size could not be restored holds the disk writer:
        // while that fails, no member is written (the writer tries twice).
        const auto skippedWhileStuck = [&] {
            if (!files.stuck() || files.settleStuckFile())
                return false;
            files.settleStuckFile();
            if (notifier)
                notifier->notifyBytesProcessed(archive_entry_size(entry));
            return true;
        };
        if (skippedWhileStuck())
            return true;
        int result = ownFiles ? files.write(reader, entry) : TarFileWriter::declined;
        // The file written behind stuck: as if that had been known before.
        if (result == TarFileWriter::stuckBefore) {
            if (skippedWhileStuck())
                return true;
            result = files.write(reader, entry);
        }
        if (result == TarFileWriter::declined) {
            result = archive_read_extract2(reader, entry, writer);
            // The member may have replaced a directory. And a disk writer
            // that may be stuck in a file decides alone when it writes
            // again: it gets every later member.
            files.forgetDirectory();
            if (result < ARCHIVE_OK && files.mayHoldDiskWriter(entry))
                ownFiles = false;
        } else {
            ++m_ownFilesWritten;
        }
        if (result == ARCHIVE_FATAL) {
            record(archiveText(tr("archive_read_extract2() error: "), reader));
            return false;
        }
        // A non-fatal write error of one entry does not stop the archive; the
        // caller's verification finds what is missing.
        if (notifier)
            notifier->notifyBytesProcessed(archive_entry_size(entry));
        return true;
    }) < 0;

    // The disk writer's close tries a stuck file once more.
    files.settleBehind();
    files.settleStuckFile();

    if (archive_read_close(reader) != ARCHIVE_OK) {
        record(archiveText(tr("archive_read_close() error: "), reader));
        archive_read_free(reader);
        return -1;
    }
    archive_read_free(reader);
    return failed ? -1 : 0;
}

int TarX::openArchive(struct archive *reader)
{
    archive_clear_error(reader);
    struct stat status;
    if (package->stat(&status) != 0) {
        archive_set_error(reader, errno, "Can't stat compositeFile %s",
                          package->fileName().toLatin1().constData());
        return ARCHIVE_FATAL;
    }
    if (S_ISREG(status.st_mode)) {
        // Never overwrite the package itself, and seek over what is not wanted.
        archive_read_extract_set_skip_file(reader, status.st_dev, status.st_ino);
        canSkip = true;
        skipDevice = status.st_dev;
        skipInode = status.st_ino;
    }
    archive_read_set_read_callback(reader, readCallback);
    archive_read_set_skip_callback(reader, skipCallback);
    archive_read_set_close_callback(reader, closeCallback);
    archive_read_set_callback_data(reader, this);
    return archive_read_open1(reader);
}

la_ssize_t TarX::readCallback(struct archive *a, void *clientData, const void **block)
{
    TarX *self = static_cast<TarX *>(clientData);
    // Never past the archive's last byte: a compressed archive is followed by
    // the next chunk, which its decompressor must not see.
    const qint64 current = self->package->pos();
    const qint64 request = qBound<qint64>(0, self->last - current + 1, bufferSize);
    *block = self->buffer.get();
    qint64 got;
    do {
        errno = 0;
        got = self->package->read(self->buffer.get(), request);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        archive_set_error(a, errno, "Error reading composite file %s",
                          self->package->fileName().toLatin1().constData());
        return got;
    }
    self->m_bytesRead += got;
    return got;
}

la_int64_t TarX::skipCallback(struct archive *a, void *clientData, la_int64_t request)
{
    TarX *self = static_cast<TarX *>(clientData);
    // Returning 0 makes libarchive read through instead; small skips are
    // cheaper read than sought.
    if (!self->canSkip || request < bufferSize)
        return 0;
    const qint64 limited = qMin(request, skipLimit);
    errno = 0;
    const qint64 before = self->package->pos();
    const qint64 after = before < 0 ? -1 : self->package->seek(limited, 1);
    if (before < 0 || after < 0 || after > self->last) {
        self->canSkip = false;
        if (errno == ESPIPE)
            return 0;
        archive_set_error(a, errno, "Error seeking");
        return -1;
    }
    return after - before;
}

int TarX::closeCallback(struct archive *, void *)
{
    return ARCHIVE_OK;
}

int TarX::takeErrors(QStringList &list)
{
    list = errors;
    errors.clear();
    return list.size();
}

void TarX::record(const QString &text)
{
    errors << text;
}

QString TarX::archiveText(const QString &prefix, struct archive *a)
{
    const char *text = archive_error_string(a);
    return prefix + QString::fromLatin1(text ? text : "");
}
