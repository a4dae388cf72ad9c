#pragma once

#include <archive.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

class SerialWorker;

// Writes the plain regular members of an archive itself, in a handful of
// system calls each, leaving the result on disk exactly as libarchive's disk
// writer with TarX's options would: same file, content, owner, mode and
// times, and after a failure the same partial state. Everything it cannot
// do that way (other types, hard links, sparse files, ACLs, extended
// attributes, file flags, set-id or sticky bits, names that are not plain
// relative paths, missing or linked directories, something other than a
// regular file in the way) it declines before touching the disk, and the
// caller hands the member to libarchive.
//
// Names are relative to the process's working directory, as for the disk
// writer. Each member's directory is opened one component at a time without
// following links; the last one opened is kept.
//
// Written behind: where the helper threads are on (install/Processors.h:
// more than one processor), the data, owner, mode and times of a small new
// file go to the disk on a second thread while the next member's file is
// made on this one. That thread holds one file at a time, and it is done
// with it before anything else touches the disk: before the next file's
// data, a file that replaces another, a member left to libarchive, and the
// end.
class TarFileWriter
{
public:
    // `diskWriter` supplies the owner and group lookup; it must have been
    // made just before, as its umask and start time are taken now.
    TarFileWriter(struct archive *diskWriter, bool writeBehind);
    ~TarFileWriter();
    TarFileWriter(const TarFileWriter &) = delete;
    TarFileWriter &operator=(const TarFileWriter &) = delete;

    // An existing file with this device and inode (the package) is never
    // replaced here.
    void setSkipFile(dev_t device, ino_t inode);

    // Declined: nothing was read or written; the member goes to libarchive.
    static constexpr int declined = 1;
    // The file before this member, written behind, could not be finished and
    // is now the stuck file (see settleStuckFile): nothing of this member was
    // read or written. The caller goes on as for a stuck file, and may then
    // offer the member again.
    static constexpr int stuckBefore = 2;
    // Members up to this size are written behind: at most two such files'
    // data are held at a time.
    static constexpr la_int64_t writeBehindLimit = 1 << 20;

    // Writes the member whose header `reader` has just read. `declined`,
    // `stuckBefore`, or what archive_read_extract2 would have returned
    // (ARCHIVE_OK, WARN or FATAL, with the reader's error text set as
    // libarchive sets it; a file written behind gives ARCHIVE_OK, as its
    // failures would only give WARN).
    int write(struct archive *reader, struct archive_entry *entry);

    // Waits until the file written behind, if any, is done with; it may
    // then be the stuck file.
    void settleBehind();

    // A file whose size could not be restored after a failed write keeps the
    // disk writer in the middle of that file: libarchive tries again before
    // every later member, and writes no member while it fails. True when no
    // such file is left (after this attempt).
    bool settleStuckFile();
    bool stuck() const { return pending.fd >= 0; }

    // After libarchive failed on a member: whether its disk writer may still
    // hold the member's file, whose size it could not restore. Only a file
    // it made can hold it, and only while shorter than the member.
    bool mayHoldDiskWriter(struct archive_entry *entry);

    // Directories may have changed under their names (a member left to
    // libarchive may replace one): the kept directory is opened again.
    void forgetDirectory();

private:
    struct OpenFile
    {
        int fd = -1;
        la_int64_t size = 0;
        la_int64_t position = 0;
        mode_t mode = 0; // permission bits
        bool hasUser = false, hasGroup = false;
        std::string user, group;
        la_int64_t uid = 0, gid = 0;
        bool hasAtime = false;
        time_t atime = 0, mtime = 0;
        long atimeNanos = 0, mtimeNanos = 0;
        // The owner the file was made with is known to be (euid, egid).
        bool ownerKnown = false;
        // The owner looked up already (before the file is written behind:
        // the lookup is the disk writer's, which is not shared).
        bool ownerResolved = false;
        la_int64_t resolvedUid = 0, resolvedGid = 0;
    };

    int directoryOf(const std::string &directory);
    // Writes the file's data and finishes it on the second thread.
    void handBehind(OpenFile file, std::vector<char> data);
    // settleBehind, then `code`, or stuckBefore if the file behind stuck.
    int settledOr(int code);
    // One block of a member's data at its offset, as the disk writer writes
    // it: ARCHIVE_OK or WARN (with the reader's error text).
    int writeBlock(struct archive *reader, OpenFile &file, la_int64_t offset, const char *bytes, size_t length);
    void resolveOwner(OpenFile &file);
    // The disk writer's end of an entry; ARCHIVE_FATAL leaves the file open
    // as the stuck file.
    int finish(OpenFile &file);

    struct archive *diskWriter;
    bool skipFile = false;
    dev_t skipDevice = 0;
    ino_t skipInode = 0;
    mode_t umaskBits;
    time_t startTime;
    uid_t euid;
    gid_t egid;

    std::string keptName; // relative path of the kept directory, "" for "."
    int keptFd = -1;
    bool keptGroupIsEgid = false;

    OpenFile pending;
    std::unique_ptr<SerialWorker> behind;
    // Set by the second thread: the file it could not finish (fd open).
    OpenFile behindStuck;
};
