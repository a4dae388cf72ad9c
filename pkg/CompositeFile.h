#pragma once

#include "pkg/BlockDigests.h"

#include <QIODevice>
#include <QString>

#include <memory>
#include <vector>

#include <sys/stat.h>

class QFile;

// A package as one seekable byte sequence with 64-bit positions, whether it
// is a single file or split into numbered volumes (update.pkg, update.pkg.002,
// ... or update.pkg.001, update.pkg.002, ...). The volumes are plain pieces
// of the package with no header of their own.
class CompositeFile
{
public:
    CompositeFile();
    ~CompositeFile();

    CompositeFile(const CompositeFile &) = delete;
    CompositeFile &operator=(const CompositeFile &) = delete;

    // Accepts the name of a single file or of the first volume and discovers
    // the further volumes next to it. Refused (with a record) while open or
    // for a name that is not a package name.
    void setFileName(const QString &name);
    // The base name: the given name without a trailing ".001".
    QString fileName() const { return m_baseName; }

    bool open(QIODevice::OpenMode mode);
    void close();
    // For a reader on a thread of its own (the digest read ahead of the
    // install): nothing is recorded, logged or printed, and volumes are
    // opened read-only without ever blocking; a volume that is not a
    // regular file fails open(). Set before setFileName().
    void setQuiet() { m_quiet = true; }
    bool isOpen() const;

    qint64 size() const;
    qint64 pos() const;
    // A position beyond the end fails and leaves the file at its end.
    bool seek(qint64 pos);
    // whence 0: from the start, 1: from the current position. Returns the new
    // position, or -1.
    qint64 seek(qint64 offset, int whence);
    // Reads across volume boundaries; fewer bytes than asked only at the end
    // of the package or after a read error. -1 when not open.
    qint64 read(char *data, qint64 maxSize);
    // Status of the first volume's open descriptor; -1 without volumes.
    int stat(struct stat *buf) const;
    // Status of an open volume's descriptor; -1 when it is not open.
    int volumeStat(int index, struct stat *buf) const;

    // From now on every read is served from a private copy of a block that
    // was read again and matches `digests`, recorded when the package was
    // verified: what was checked is what is read, whatever happens to the
    // files meanwhile. A block that no longer matches fails that read and
    // every later one and is logged with its offset. Kept until a new name
    // is set; the size is the one that was checked.
    void serveVerifiedReads(BlockDigests digests);
    // Whether reads come only from checked blocks. Anything that reads the
    // package's bytes other than through read() (an in-kernel copy from the
    // volumes) bypasses the check and must not be used while this is true.
    bool readsAreVerified() const { return m_verified; }
    // A read found the package changed since it was verified.
    bool changedAfterVerification() const { return m_changed; }
    // Copies up to maxSize bytes from the current position to the file
    // descriptor `out` (fewer only at the end of the package or when the
    // kernel stops copying), across volumes, and moves on by what was
    // copied. What the read-ahead block holds is written from it, the rest
    // is copied inside the kernel (copy_file_range, or sendfile between file
    // systems of different kinds). Returns the bytes copied, 0 at the end of
    // the package, -1 when nothing could be copied or reads are verified:
    // the caller then reads instead, from the same position.
    qint64 copyTo(int out, qint64 maxSize);
    // copyTo while reads are verified: up to maxSize bytes from the current
    // position, read again into this process's memory a block at a time,
    // each checked as a read would check it, and only those private bytes
    // written to `out` (through a pipe, not a write() of them). Never a
    // copy from the volumes: they may have changed since the check. A
    // block that no longer matches ends the copy before its bytes and
    // fails it as it fails a read. Returns the bytes written, 0 at the end
    // of what was verified, -1 when nothing was written (reads are not
    // verified, the package changed, or `out` refused the bytes).
    qint64 copyVerifiedTo(int out, qint64 maxSize);

    int volumeCount() const { return int(m_volumes.size()); }
    QString volumeName(int index) const;
    qint64 volumeSize(int index) const;
    // The name the volume after the last found one would have.
    QString nextVolumeName() const;
    // A gap in the numbering: the first volume not found although a later
    // one exists (the package is incomplete, not shorter), and the last
    // such later one. Both empty without a gap.
    QString missingVolume() const { return m_missingVolume; }
    QString laterVolume() const { return m_laterVolume; }

private:
    void deleteVolumes();
    void findVolumeGap();
    // The volumes themselves, without the read-ahead block.
    qint64 volumePos() const;
    bool volumeSeek(qint64 pos);
    qint64 volumeRead(char *data, qint64 maxSize);
    void dropReadAhead();
    qint64 verifiedRead(char *data, qint64 maxSize);
    bool loadVerifiedBlock(qint64 index);
    // Reads block `index` into `into` and checks it; `length` is its size.
    // A mismatch marks the package changed and is logged.
    bool loadCheckedBlock(qint64 index, char *into, qint64 &length);
    void stopVerifiedReads();

    QString m_baseName;
    QString m_missingVolume;
    QString m_laterVolume;
    std::vector<std::unique_ptr<QFile>> m_volumes;
    // Their names: a volume opened quietly reads through its descriptor
    // and no longer knows its name.
    std::vector<QString> m_volumeNames;
    // Volume sizes as found by open(): a package does not change while it is
    // read, and a byte-wise read must not cost a stat call.
    std::vector<qint64> m_openSizes;
    int m_current = -1;
    bool m_quiet = false;

    // Read-ahead: a walk reads a chunk header, seeks over the payload and
    // reads the next header; passes read a few fields and seek back. Small
    // reads are served from one block of the package, and seeks within it
    // cost no system call. Reads of a block's size or more go straight to
    // the volumes. While `inReadAhead`, the position is `readAheadPos`
    // (within the block); otherwise it is the volumes' own.
    static constexpr qint64 readAheadSize = 64 * 1024;
    std::vector<char> m_readAhead;
    qint64 m_readAheadStart = 0;
    qint64 m_readAheadLength = 0;
    qint64 m_readAheadPos = 0;
    bool m_inReadAhead = false;

    // Verified reads: the position is `verifiedPos`, and the bytes come
    // from `verifiedBlock`, block `verifiedIndex` of the package.
    bool m_verified = false;
    bool m_changed = false;
    BlockDigests m_blockDigests;
    std::vector<char> m_verifiedBlock;
    qint64 m_verifiedIndex = -1;
    qint64 m_verifiedLength = 0;
    qint64 m_verifiedPos = 0;
    // copyVerifiedTo's private window: this many checked blocks go out in
    // one pass (a pass per block cost a tenth more under emulation).
    static constexpr qint64 verifiedCopyBlocks = 16;
    std::vector<char> m_verifiedCopy;
};
