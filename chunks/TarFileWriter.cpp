#include "chunks/TarFileWriter.h"

#include "install/SerialWorker.h"
#include "pkg/FdWriting.h"

#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <algorithm>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL already refuses a link at the name; O_NOFOLLOW says so twice.
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// What only libarchive restores, or restores in more steps than a plain file
// needs: such members are left to it.
bool plainRegularFile(struct archive_entry *entry)
{
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)
        || archive_entry_symlink(entry))
        return false;
    if ((archive_entry_mode(entry) & 07000) != 0)
        return false;
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 || !archive_entry_mtime_is_set(entry))
        return false;
    if (archive_entry_sparse_count(entry) > 0 || archive_entry_xattr_count(entry) > 0
        || archive_entry_acl_types(entry) != 0)
        return false;
    unsigned long set = 0;
    unsigned long clear = 0;
    archive_entry_fflags(entry, &set, &clear);
    if (set != 0 || clear != 0)
        return false;
    size_t metadataSize = 0;
    return archive_entry_mac_metadata(entry, &metadataSize) == nullptr;
}

// Splits a member name into its directory and file name when it is a plain
// relative path: leading "./" dropped (as the disk writer drops them), then
// no empty, "." or ".." component, nothing absolute. Any other name the disk
// writer cleans up or refuses itself.
bool plainName(std::string_view name, std::string &directory, std::string &file)
{
    while (name.size() >= 2 && name.substr(0, 2) == "./")
        name.remove_prefix(2);
    if (name.empty() || name.front() == '/' || name.size() >= PATH_MAX)
        return false;
    std::string_view rest = name;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    const size_t last = name.rfind('/');
    directory.assign(last == std::string_view::npos ? std::string_view() : name.substr(0, last));
    file.assign(last == std::string_view::npos ? name : name.substr(last + 1));
    return true;
}

} // namespace

TarFileWriter::TarFileWriter(struct archive *diskWriter, bool writeBehind)
    : m_diskWriter(diskWriter)
    , m_startTime(time(nullptr))
    , m_euid(geteuid())
    , m_egid(getegid())
{
    // Read the umask the way the disk writer does.
    m_umaskBits = umask(0);
    umask(m_umaskBits);
    // One file at a time is in its hands.
    if (writeBehind)
        m_behind = std::make_unique<SerialWorker>(1);
}

TarFileWriter::~TarFileWriter()
{
    settleBehind();
    m_behind.reset();
    forgetDirectory();
    if (m_pending.fd >= 0)
        close(m_pending.fd);
}

void TarFileWriter::settleBehind()
{
    if (!m_behind)
        return;
    m_behind->waitIdle();
    // A file behind that could not be finished becomes the stuck file, as if
    // it had been finished here.
    if (m_behindStuck.fd >= 0) {
        m_pending = m_behindStuck;
        m_behindStuck = OpenFile();
    }
}

void TarFileWriter::handBehind(OpenFile file, std::vector<char> data)
{
    // The file and its data are the second thread's alone until it is
    // settled.
    m_behind->post([this, file, data = std::move(data)]() mutable {
        // A failed write stops the data; finishing pads the file out.
        if (writeFully(file.fd, data.data(), qint64(data.size())))
            file.position = file.size;
        if (finish(file) == ARCHIVE_FATAL)
            m_behindStuck = file;
    });
}

int TarFileWriter::settledOr(int code)
{
    settleBehind();
    return stuck() ? stuckBefore : code;
}

void TarFileWriter::setSkipFile(dev_t device, ino_t inode)
{
    m_skipFile = true;
    m_skipDevice = device;
    m_skipInode = inode;
}

void TarFileWriter::forgetDirectory()
{
    if (m_keptFd >= 0)
        close(m_keptFd);
    m_keptFd = -1;
    m_keptName.clear();
}

int TarFileWriter::directoryOf(const std::string &directory)
{
    if (m_keptFd >= 0 && m_keptName == directory)
        return m_keptFd;
    forgetDirectory();
    int fd = open(".", directoryFlags);
    std::string_view rest = directory;
    while (fd >= 0 && !rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        const int next = openat(fd, component.c_str(), directoryFlags);
        close(fd);
        fd = next;
    }
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // A new file's group is the process's unless the directory hands down its
    // own (set-group-id or a grpid mount); when both are the same, it is known.
    m_keptGroupIsEgid = status.st_gid == m_egid;
    m_keptName = directory;
    m_keptFd = fd;
    return fd;
}

int TarFileWriter::write(struct archive *reader, struct archive_entry *entry)
{
    OpenFile file;
    const int made = makeFile(entry, file);
    if (made != ARCHIVE_OK)
        return made;
    Collected collected;
    collected.on = m_behind && file.size <= writeBehindLimit;
    if (collected.on)
        collected.data.reserve(size_t(file.size));
    const int copied = copyData(reader, file, collected);
    return finishMember(reader, file, copied, collected);
}

int TarFileWriter::makeFile(struct archive_entry *entry, OpenFile &file)
{
    // The caller settles a stuck file before it offers a member.
    if (stuck())
        return declined;
    // Whatever is declined goes to libarchive, which must find the file
    // behind on the disk.
    if (!plainRegularFile(entry))
        return settledOr(declined);
    const char *pathname = archive_entry_pathname(entry);
    std::string directory;
    std::string name;
    if (!pathname || !plainName(pathname, directory, name))
        return settledOr(declined);
    const int directoryFd = directoryOf(directory);
    if (directoryFd < 0)
        return settledOr(declined);

    file.mode = archive_entry_mode(entry) & 0777;
    const mode_t createMode = file.mode & ~m_umaskBits;
    // A new name is made while the file behind is still being written.
    file.fd = openat(directoryFd, name.c_str(), createFlags, createMode);
    const int createError = errno;
    if (file.fd >= 0 && settledOr(ARCHIVE_OK) == stuckBefore) {
        // Had that been known, this file would not have been made.
        close(file.fd);
        unlinkat(directoryFd, name.c_str(), 0);
        return stuckBefore;
    }
    if (file.fd < 0 && createError == EEXIST) {
        // What is in the way may be the file behind.
        if (settledOr(ARCHIVE_OK) == stuckBefore)
            return stuckBefore;
        // Only a regular file in the way is replaced here, and never the
        // package; the disk writer deals with anything else.
        struct stat existing;
        if (fstatat(directoryFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(existing.st_mode)
            || (m_skipFile && existing.st_dev == m_skipDevice && existing.st_ino == m_skipInode))
            return declined;
        if (unlinkat(directoryFd, name.c_str(), 0) != 0)
            return declined;
        file.fd = openat(directoryFd, name.c_str(), createFlags, createMode);
    }
    // The disk writer reports a file it cannot make the same way, by
    // itself.
    if (file.fd < 0)
        return settledOr(declined);

    file.size = archive_entry_size(entry);
    file.ownerKnown = m_keptGroupIsEgid;
    if (const char *user = archive_entry_uname(entry)) {
        file.hasUser = true;
        file.user = user;
    }
    if (const char *group = archive_entry_gname(entry)) {
        file.hasGroup = true;
        file.group = group;
    }
    file.uid = archive_entry_uid(entry);
    file.gid = archive_entry_gid(entry);
    file.hasAtime = archive_entry_atime_is_set(entry);
    file.atime = archive_entry_atime(entry);
    file.atimeNanos = archive_entry_atime_nsec(entry);
    file.mtime = archive_entry_mtime(entry);
    file.mtimeNanos = archive_entry_mtime_nsec(entry);
    return ARCHIVE_OK;
}

int TarFileWriter::copyData(struct archive *reader, OpenFile &file, Collected &collected)
{
    // The data, block by block as libarchive hands them out. A small file
    // whose blocks come whole and in order is collected to be written
    // behind; otherwise what was collected is written here, then the rest as
    // it comes. A failed read or write stops the data.
    while (file.size > 0) {
        const void *block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &length, &offset);
        if (read == ARCHIVE_EOF)
            break;
        if (read != ARCHIVE_OK)
            return read;
        if (length == 0)
            continue;
        const char *bytes = static_cast<const char *>(block);
        if (collected.on && offset == la_int64_t(collected.data.size())
            && offset + la_int64_t(length) <= file.size) {
            collected.data.insert(collected.data.end(), bytes, bytes + length);
            continue;
        }
        if (collected.on) {
            collected.on = false;
            const int written = writeBlock(reader, file, 0, collected.data.data(), collected.data.size());
            collected.data = std::vector<char>();
            if (written != ARCHIVE_OK)
                return written;
        }
        const int written = writeBlock(reader, file, offset, bytes, length);
        if (written != ARCHIVE_OK)
            return written;
    }
    return ARCHIVE_OK;
}

int TarFileWriter::finishMember(struct archive *reader, OpenFile &file, int copied, Collected &collected)
{
    // A failed read or write stopped the data, but the entry is still
    // finished.
    int result = copied;
    if (collected.on && result == ARCHIVE_OK && la_int64_t(collected.data.size()) == file.size) {
        resolveOwner(file);
        handBehind(file, std::move(collected.data));
        return ARCHIVE_OK;
    }
    if (collected.on) {
        // Had these blocks been written as they came, a failed write would
        // have stopped the data before any later read.
        const int written = writeBlock(reader, file, 0, collected.data.data(), collected.data.size());
        if (written != ARCHIVE_OK)
            result = written;
    }

    int finished = finish(file);
    if (finished == ARCHIVE_FATAL)
        m_pending = file;
    if (finished < ARCHIVE_WARN)
        finished = ARCHIVE_WARN;
    if (finished != ARCHIVE_OK && result == ARCHIVE_OK)
        archive_set_error(reader, errno, "Can't restore the file's size, owner, mode or times");
    return std::min(result, finished);
}

int TarFileWriter::writeBlock(struct archive *reader, OpenFile &file, la_int64_t offset, const char *bytes,
                              size_t length)
{
    // Nothing beyond the size the header gave.
    const size_t usable =
        offset >= file.size ? 0 : size_t(std::min<la_int64_t>(la_int64_t(length), file.size - offset));
    size_t left = usable;
    while (left > 0) {
        if (offset != file.position) {
            if (lseek(file.fd, offset, SEEK_SET) < 0) {
                archive_set_error(reader, errno, "Seek failed");
                return ARCHIVE_WARN;
            }
            file.position = offset;
        }
        const ssize_t written = ::write(file.fd, bytes, left);
        if (written < 0) {
            archive_set_error(reader, errno, "Write failed");
            return ARCHIVE_WARN;
        }
        bytes += written;
        left -= size_t(written);
        offset += written;
        file.position = offset;
    }
    if (usable < length) {
        archive_set_error(reader, 0, "Write request too large");
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

bool TarFileWriter::mayHoldDiskWriter(struct archive_entry *entry)
{
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) <= 0)
        return false;
    // Without a name it can read, assume the worst.
    const char *pathname = archive_entry_pathname(entry);
    std::string directory;
    std::string name;
    if (!pathname || !plainName(pathname, directory, name))
        return true;
    // Behind a link or a missing directory it made no file.
    forgetDirectory();
    const int directoryFd = directoryOf(directory);
    struct stat status;
    if (directoryFd < 0 || fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISREG(status.st_mode) && status.st_size < archive_entry_size(entry);
}

bool TarFileWriter::settleStuckFile()
{
    if (m_pending.fd < 0)
        return true;
    return finish(m_pending) != ARCHIVE_FATAL;
}

void TarFileWriter::resolveOwner(OpenFile &file)
{
    if (file.ownerResolved)
        return;
    file.resolvedUid = archive_write_disk_uid(m_diskWriter, file.hasUser ? file.user.c_str() : nullptr, file.uid);
    file.resolvedGid = archive_write_disk_gid(m_diskWriter, file.hasGroup ? file.group.c_str() : nullptr, file.gid);
    file.ownerResolved = true;
}

int TarFileWriter::finish(OpenFile &file)
{
    // The size first: a file cut short by a failed write is padded out.
    if (file.position != file.size) {
        // Its failure shows in the size.
        [[maybe_unused]] const int truncated = ftruncate(file.fd, file.size);
        struct stat status;
        if (fstat(file.fd, &status) != 0) {
            close(file.fd);
            file.fd = -1;
            return ARCHIVE_WARN;
        }
        if (status.st_size < file.size) {
            const char zero = '\0';
            // Left open: the disk writer tries again before the next member.
            if (lseek(file.fd, file.size - 1, SEEK_SET) < 0 || ::write(file.fd, &zero, 1) < 0)
                return ARCHIVE_FATAL;
        }
    }

    int result = ARCHIVE_OK;
    resolveOwner(file);
    const la_int64_t uid = file.resolvedUid;
    const la_int64_t gid = file.resolvedGid;
    // Giving a new file the owner it already has changes nothing.
    if (!(file.ownerKnown && uid == la_int64_t(m_euid) && gid == la_int64_t(m_egid))
        && fchown(file.fd, uid_t(uid), gid_t(gid)) != 0)
        result = ARCHIVE_WARN;
    // The umask took bits the member has: the disk writer puts them back.
    if ((file.mode & ~m_umaskBits) != file.mode && fchmod(file.fd, file.mode) != 0)
        result = ARCHIVE_WARN;
    const struct timespec times[2] = {
        {file.hasAtime ? file.atime : m_startTime, file.hasAtime ? file.atimeNanos : 0},
        {file.mtime, file.mtimeNanos},
    };
    if (futimens(file.fd, times) != 0)
        result = ARCHIVE_WARN;
    close(file.fd);
    file.fd = -1;
    return result;
}
