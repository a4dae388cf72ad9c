#include "pkg/CompositeFile.h"

#include "app/Log.h"
#include "install/RegularFile.h"
#include "pkg/BlockReading.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A volume number has three digits, so a package has at most 999 volumes.
constexpr int maxVolumes = 999;

// The patterns end with \z, not $: $ would also match before a final line
// break, and "update.pkg\n" is not a package name.
const QRegularExpression &numberedVolumeName()
{
    static const QRegularExpression re(QStringLiteral("\\.[a-z][a-z][a-z]\\.[0-9][0-9][0-9]\\z"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &plainPackageName()
{
    static const QRegularExpression re(QStringLiteral("\\.[a-z][a-z][a-z]\\z"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The base name for an accepted name, or an empty string.
QString baseNameOf(const QString &name)
{
    if (numberedVolumeName().match(name).hasMatch())
        return name.endsWith(QLatin1String(".001")) ? name.left(name.size() - 4) : QString();
    if (plainPackageName().match(name).hasMatch())
        return name;
    return QString();
}

// Copies up to `count` bytes of `in` from `*from` on to `out` at its
// position inside the kernel, moving `*from` on. copy_file_range refuses to
// copy between file systems of different kinds (EXDEV: the board's VFAT
// update partition and its ext3 root file system); sendfile then copies from
// page cache to page cache as well. Either way the bytes are copied once,
// not read into this process and written back: under emulation the two
// copies through user space made the plain file's write take twice as long
// as busybox cp's. The bytes copied, or -1 when neither copies.
ssize_t copyInKernel(int in, off_t *from, int out, size_t count)
{
    loff_t offset = *from;
    ssize_t copied = ::copy_file_range(in, &offset, out, nullptr, count, 0);
    if (copied >= 0) {
        *from = off_t(offset);
        return copied;
    }
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    do {
        copied = ::sendfile(out, in, from, count);
    } while (copied < 0 && errno == EINTR);
    return copied;
}

// Writes `count` bytes of this process's own memory to `out` at its
// position through a pipe: vmsplice hands the pages to the pipe without a
// copy, splice copies them into the file's page cache. Under emulation a
// write() of a checked block took nearly twice as long as the same bytes
// through the pipe. The pipe is drained before this returns (or closed on
// a failure), so it never holds a page the caller reuses. The bytes
// written (fewer when the file refuses more), or -1 when nothing was.
class PrivateSplice
{
public:
    ~PrivateSplice() { close(); }

    ssize_t write(int out, const char *data, size_t count)
    {
        size_t total = 0;
        while (total < count) {
            const ssize_t n = m_usable && open() ? spliceSome(out, data + total, count - total) : -1;
            if (n < 0 && m_unsupported && total == 0) {
                // No pipe, or a file that cannot be spliced to: written
                // from the same private bytes.
                m_usable = false;
                return plainWrite(out, data, count);
            }
            if (n <= 0)
                return total > 0 ? ssize_t(total) : -1;
            total += size_t(n);
        }
        return ssize_t(total);
    }

private:
    bool open()
    {
        if (m_pipe[0] >= 0)
            return true;
        if (::pipe2(m_pipe, O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            m_unsupported = true;
            return false;
        }
        // One chunk in a single pass where the system allows it; a
        // smaller pipe only takes more passes.
        ::fcntl(m_pipe[1], F_SETPIPE_SZ, 1024 * 1024);
        return true;
    }

    void close()
    {
        if (m_pipe[0] < 0)
            return;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        m_pipe[0] = m_pipe[1] = -1;
    }

    // One pass: as much as the pipe takes in, then all of it out.
    ssize_t spliceSome(int out, const char *data, size_t count)
    {
        m_unsupported = false;
        iovec chunk = {const_cast<char *>(data), count};
        ssize_t queued;
        do {
            queued = ::vmsplice(m_pipe[1], &chunk, 1, 0);
        } while (queued < 0 && errno == EINTR);
        if (queued <= 0) {
            m_unsupported = queued < 0 && (errno == EINVAL || errno == ENOSYS);
            close();
            return -1;
        }
        size_t drained = 0;
        while (drained < size_t(queued)) {
            const ssize_t n = ::splice(m_pipe[0], nullptr, out, nullptr, size_t(queued) - drained, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_unsupported = drained == 0 && n < 0 && (errno == EINVAL || errno == ENOSYS);
                // What is left in the pipe is dropped with it.
                close();
                return drained > 0 ? ssize_t(drained) : -1;
            }
            drained += size_t(n);
        }
        return queued;
    }

    static ssize_t plainWrite(int out, const char *data, size_t count)
    {
        size_t total = 0;
        while (total < count) {
            const ssize_t n = ::write(out, data + total, count - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return total > 0 ? ssize_t(total) : -1;
            total += size_t(n);
        }
        return ssize_t(total);
    }

    int m_pipe[2] = {-1, -1};
    bool m_usable = true;
    bool m_unsupported = false;
};

} // namespace

CompositeFile::CompositeFile() = default;

CompositeFile::~CompositeFile()
{
    deleteVolumes();
}

void CompositeFile::deleteVolumes()
{
    for (auto &volume : m_volumes)
        volume->close();
    m_volumes.clear();
    m_volumeNames.clear();
    m_openSizes.clear();
    m_current = -1;
    m_missingVolume.clear();
    m_laterVolume.clear();
    dropReadAhead();
}

void CompositeFile::dropReadAhead()
{
    m_readAheadStart = 0;
    m_readAheadLength = 0;
    m_readAheadPos = 0;
    m_inReadAhead = false;
}

void CompositeFile::setFileName(const QString &name)
{
    if (isOpen()) {
        if (m_quiet)
            return;
        Error(RecordCode::CompositeFileOpen, QStringLiteral("Can't set filename: file is opened."));
        return;
    }
    const QString base = baseNameOf(name);
    if (base.isEmpty()) {
        if (m_quiet) {
            m_baseName.clear();
            return;
        }
        Warning(RecordCode::InvalidCompositeFileName,
                QStringLiteral("Invalid composite file name (") + name + QStringLiteral(")"));
        m_baseName.clear();
        return;
    }
    if (!m_volumes.empty()) {
        if (!m_quiet)
            Warning(RecordCode::VolumeListCleared, QStringLiteral("Old volume list will be cleared."));
        deleteVolumes();
    }
    stopVerifiedReads();
    m_baseName = base;
    // The first volume is the name as given, present or not: open() tells.
    m_volumes.push_back(std::make_unique<QFile>(name));
    m_volumeNames.push_back(name);
    while (int(m_volumes.size()) < maxVolumes) {
        const QString next = nextVolumeName();
        if (!QFile::exists(next))
            break;
        m_volumes.push_back(std::make_unique<QFile>(next));
        m_volumeNames.push_back(next);
        if (!m_quiet)
            qDebug() << "Detected pkg volume:" << next;
    }
    findVolumeGap();
}

QString CompositeFile::nextVolumeName() const
{
    return m_baseName + QStringLiteral(".%1").arg(m_volumes.size() + 1, 3, 10, QLatin1Char('0'));
}

void CompositeFile::findVolumeGap()
{
    m_missingVolume.clear();
    m_laterVolume.clear();
    if (int(m_volumes.size()) >= maxVolumes)
        return;
    // One listing of the directory rather than a look-up per number.
    const QFileInfo base(m_baseName);
    const QString prefix = base.fileName() + QLatin1Char('.');
    const QStringList names = base.dir().entryList({prefix + QStringLiteral("[0-9][0-9][0-9]")},
                                                   QDir::Files | QDir::System | QDir::Hidden | QDir::CaseSensitive,
                                                   QDir::Name);
    int highest = 0;
    for (const QString &name : names)
        highest = qMax(highest, name.mid(prefix.size()).toInt());
    if (highest <= int(m_volumes.size()) + 1)
        return;
    m_missingVolume = nextVolumeName();
    m_laterVolume = m_baseName + QStringLiteral(".%1").arg(highest, 3, 10, QLatin1Char('0'));
}

bool CompositeFile::open(QIODevice::OpenMode mode)
{
    if (m_volumes.empty())
        return false;
    m_openSizes.clear();
    dropReadAhead();
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        auto &volume = m_volumes[i];
        if (volume->isOpen())
            volume->close();
        // A volume read from a pipe or a device would block the run for
        // good. (The package writer opens its new volumes for writing.)
        const bool reading = !(mode & QIODevice::WriteOnly);
        if (m_quiet) {
            volume = std::make_unique<QFile>(m_volumeNames[i]);
            if (!reading || !RegularFile::openWithoutBlocking(*volume)) {
                close();
                return false;
            }
            m_openSizes.push_back(volume->size());
            adviseSequentialReading(volume->handle(), m_openSizes.back());
            continue;
        }
        if (reading && RegularFile::isSpecial(volume->fileName())) {
            const QString message = QStringLiteral("Package volume is not a regular file: '") + volume->fileName()
                                    + QStringLiteral("'");
            qWarning().noquote() << message;
            LogLine(message);
        }
        if (!(reading ? RegularFile::open(*volume, mode) : volume->open(mode))) {
            close();
            return false;
        }
        m_openSizes.push_back(volume->size());
        // The digest pass and the extraction read every volume through.
        if (reading)
            adviseSequentialReading(volume->handle(), m_openSizes.back());
    }
    m_current = 0;
    return true;
}

void CompositeFile::close()
{
    for (auto &volume : m_volumes)
        volume->close();
    m_openSizes.clear();
    m_current = -1;
    dropReadAhead();
}

bool CompositeFile::isOpen() const
{
    if (m_volumes.empty())
        return false;
    for (const auto &volume : m_volumes) {
        if (!volume->isOpen())
            return false;
    }
    return true;
}

QString CompositeFile::volumeName(int index) const
{
    return m_volumeNames.at(index);
}

qint64 CompositeFile::volumeSize(int index) const
{
    if (size_t(index) < m_openSizes.size())
        return m_openSizes[index];
    return m_volumes.at(index)->size();
}

qint64 CompositeFile::size() const
{
    if (m_verified)
        return m_blockDigests.size();
    qint64 total = 0;
    for (int i = 0; i < volumeCount(); ++i)
        total += volumeSize(i);
    return total;
}

qint64 CompositeFile::pos() const
{
    if (m_verified)
        return m_verifiedPos;
    return m_inReadAhead ? m_readAheadPos : volumePos();
}

qint64 CompositeFile::volumePos() const
{
    if (m_current < 0 || m_current >= volumeCount())
        return 0;
    qint64 before = 0;
    for (int i = 0; i < m_current; ++i)
        before += volumeSize(i);
    return before + m_volumes[m_current]->pos();
}

bool CompositeFile::seek(qint64 pos)
{
    // Refused without moving, as the volumes refuse it.
    if (pos < 0)
        return false;
    if (m_verified) {
        // Beyond the end: fail and stand at the end, as below.
        m_verifiedPos = qMin(pos, m_blockDigests.size());
        return pos <= m_blockDigests.size() && !m_volumes.empty();
    }
    if (isOpen() && m_readAheadLength > 0 && pos >= m_readAheadStart && pos <= m_readAheadStart + m_readAheadLength) {
        m_inReadAhead = true;
        m_readAheadPos = pos;
        return true;
    }
    m_inReadAhead = false;
    return volumeSeek(pos);
}

bool CompositeFile::volumeSeek(qint64 pos)
{
    if (m_volumes.empty()) {
        m_current = -1;
        return false;
    }
    if (pos < 0)
        return false;
    for (int i = 0; i < volumeCount(); ++i) {
        const qint64 size = volumeSize(i);
        // A position at a volume's very end stays in that volume.
        if (pos <= size) {
            m_current = i;
            return m_volumes[i]->seek(pos);
        }
        pos -= size;
    }
    // Beyond the end: fail, and stand at the end, so that a reader that
    // goes on anyway finds no data rather than the bytes it meant to pass.
    m_current = volumeCount() - 1;
    m_volumes[m_current]->seek(volumeSize(m_current));
    return false;
}

qint64 CompositeFile::seek(qint64 offset, int whence)
{
    bool ok;
    if (whence == 0)
        ok = seek(offset);
    else if (whence == 1)
        ok = seek(pos() + offset);
    else
        return -1;
    return ok ? pos() : -1;
}

qint64 CompositeFile::read(char *data, qint64 maxSize)
{
    if (m_current < 0 || m_current >= volumeCount() || !m_volumes[m_current]->isOpen())
        return -1;
    if (m_verified)
        return verifiedRead(data, maxSize);
    // A large read that starts in the block takes the rest from the volumes
    // even when little is left: a new block for it would put every later
    // large read through the block too (a digest pass after a short read).
    const bool large = maxSize >= readAheadSize;
    qint64 total = 0;
    while (maxSize > 0) {
        if (m_inReadAhead) {
            const qint64 n = qMin(maxSize, m_readAheadStart + m_readAheadLength - m_readAheadPos);
            std::memcpy(data + total, m_readAhead.data() + (m_readAheadPos - m_readAheadStart), size_t(n));
            m_readAheadPos += n;
            total += n;
            maxSize -= n;
            if (maxSize == 0)
                return total;
            // The block is used up: go on from its end in the volumes.
            m_inReadAhead = false;
            if (!volumeSeek(m_readAheadStart + m_readAheadLength))
                return total;
        }
        if (large) {
            const qint64 got = volumeRead(data + total, maxSize);
            return got < 0 ? total : total + got;
        }
        const qint64 start = volumePos();
        m_readAhead.resize(size_t(readAheadSize));
        const qint64 got = volumeRead(m_readAhead.data(), readAheadSize);
        if (got <= 0) {
            m_readAheadLength = 0;
            return total;
        }
        m_readAheadStart = start;
        m_readAheadLength = got;
        m_readAheadPos = start;
        m_inReadAhead = true;
    }
    return total;
}

qint64 CompositeFile::volumeRead(char *data, qint64 maxSize)
{
    qint64 total = 0;
    while (maxSize > 0) {
        QFile &volume = *m_volumes[m_current];
        const qint64 avail = volumeSize(m_current) - volume.pos();
        const qint64 want = qMin(maxSize, qMax<qint64>(avail, 0));
        const qint64 got = want > 0 ? volume.read(data + total, want) : 0;
        if (got < 0)
            return total;
        total += got;
        maxSize -= got;
        // A short read inside a volume (a read error, a file cut meanwhile)
        // ends the read: going on in the next volume would join bytes that
        // are not adjacent in the package.
        if (got < want || maxSize == 0)
            return total;
        if (m_current + 1 >= volumeCount())
            return total;
        ++m_current;
        if (!m_volumes[m_current]->seek(0))
            return total;
    }
    return total;
}

qint64 CompositeFile::copyTo(int out, qint64 maxSize)
{
    if (m_current < 0 || m_current >= volumeCount() || !m_volumes[m_current]->isOpen() || readsAreVerified())
        return -1;
    qint64 total = 0;
    // An entry's head is read through the read-ahead block, so its bytes
    // usually start inside it: those are written from the block (all of a
    // small entry, and the block stays for the next header), the rest is
    // copied from the volumes behind it.
    if (m_inReadAhead) {
        const qint64 n = qMin(maxSize, m_readAheadStart + m_readAheadLength - m_readAheadPos);
        if (n > 0) {
            const ssize_t written = ::write(out, m_readAhead.data() + (m_readAheadPos - m_readAheadStart), size_t(n));
            if (written <= 0)
                return -1;
            m_readAheadPos += written;
            total = written;
            if (written < n || total == maxSize)
                return total;
        }
        m_inReadAhead = false;
        if (!volumeSeek(m_readAheadStart + m_readAheadLength))
            return total > 0 ? total : -1;
    }
    // As much as asked, across volumes, as a read would give: the caller's
    // blocks (and its progress) stay the same whichever way they are copied.
    while (total < maxSize) {
        QFile &volume = *m_volumes[m_current];
        // The volume's own position: its read buffer may stand behind the
        // descriptor's offset.
        off_t from = off_t(volume.pos());
        const qint64 avail = volumeSize(m_current) - from;
        if (avail > 0) {
            const ssize_t copied = copyInKernel(volume.handle(), &from, out, size_t(qMin(maxSize - total, avail)));
            if (copied <= 0 || !volume.seek(from))
                return total > 0 ? total : -1;
            total += copied;
            continue;
        }
        if (m_current + 1 >= volumeCount())
            break;
        ++m_current;
        if (!m_volumes[m_current]->seek(0))
            return total > 0 ? total : -1;
    }
    return total;
}

int CompositeFile::stat(struct stat *buf) const
{
    if (m_volumes.empty() || !m_volumes.front())
        return -1;
    return ::fstat(m_volumes.front()->handle(), buf);
}

int CompositeFile::volumeStat(int index, struct stat *buf) const
{
    if (index < 0 || index >= volumeCount() || !m_volumes[index]->isOpen())
        return -1;
    return ::fstat(m_volumes[index]->handle(), buf);
}

void CompositeFile::serveVerifiedReads(BlockDigests digests)
{
    m_blockDigests = std::move(digests);
    m_verified = true;
    m_changed = false;
    m_verifiedIndex = -1;
    m_verifiedLength = 0;
    m_verifiedPos = pos();
    dropReadAhead();
}

void CompositeFile::stopVerifiedReads()
{
    m_verified = false;
    m_changed = false;
    m_blockDigests = BlockDigests();
    m_verifiedBlock.clear();
    m_verifiedBlock.shrink_to_fit();
    m_verifiedCopy.clear();
    m_verifiedCopy.shrink_to_fit();
    m_verifiedIndex = -1;
    m_verifiedLength = 0;
    m_verifiedPos = 0;
}

qint64 CompositeFile::verifiedRead(char *data, qint64 maxSize)
{
    if (m_changed)
        return -1;
    const qint64 end = m_blockDigests.size();
    qint64 total = 0;
    while (maxSize > 0 && m_verifiedPos < end) {
        const qint64 index = m_verifiedPos / BlockDigests::blockSize;
        if (index != m_verifiedIndex && !loadVerifiedBlock(index))
            return total > 0 ? total : -1;
        const qint64 offset = m_verifiedPos - index * BlockDigests::blockSize;
        const qint64 n = qMin(maxSize, m_verifiedLength - offset);
        std::memcpy(data + total, m_verifiedBlock.data() + offset, size_t(n));
        total += n;
        maxSize -= n;
        m_verifiedPos += n;
    }
    return total;
}

qint64 CompositeFile::copyVerifiedTo(int out, qint64 maxSize)
{
    if (!m_verified || m_changed)
        return -1;
    maxSize = qMin(maxSize, m_blockDigests.size() - m_verifiedPos);
    if (maxSize <= 0)
        return 0;
    // Whole blocks from the one holding the position, each checked in this
    // window before any of its bytes goes out: what is written is what was
    // checked, whatever the volumes hold by then.
    const qint64 first = m_verifiedPos / BlockDigests::blockSize;
    const qint64 skip = m_verifiedPos - first * BlockDigests::blockSize;
    const qint64 blocks = qMin(verifiedCopyBlocks, (skip + maxSize + BlockDigests::blockSize - 1) / BlockDigests::blockSize);
    m_verifiedCopy.resize(size_t(verifiedCopyBlocks * BlockDigests::blockSize));
    qint64 loaded = 0;
    for (qint64 i = 0; i < blocks; ++i) {
        qint64 length = 0;
        if (!loadCheckedBlock(first + i, m_verifiedCopy.data() + loaded, length))
            break;
        loaded += length;
    }
    const qint64 count = qMin(maxSize, loaded - skip);
    if (count <= 0)
        return -1;
    PrivateSplice pipe;
    const ssize_t written = pipe.write(out, m_verifiedCopy.data() + skip, size_t(count));
    if (written <= 0)
        return -1;
    m_verifiedPos += written;
    return written;
}

bool CompositeFile::loadVerifiedBlock(qint64 index)
{
    m_verifiedBlock.resize(size_t(BlockDigests::blockSize));
    m_verifiedIndex = -1;
    qint64 length = 0;
    if (!loadCheckedBlock(index, m_verifiedBlock.data(), length))
        return false;
    m_verifiedIndex = index;
    m_verifiedLength = length;
    return true;
}

bool CompositeFile::loadCheckedBlock(qint64 index, char *into, qint64 &length)
{
    const qint64 start = index * BlockDigests::blockSize;
    length = qMin(BlockDigests::blockSize, m_blockDigests.size() - start);
    // A block that cannot be read whole again (a volume cut or removed)
    // has changed as much as one with other bytes.
    const bool whole = volumeSeek(start) && volumeRead(into, length) == length;
    if (!whole || !m_blockDigests.matches(index, into, length)) {
        m_changed = true;
        LogLine(QStringLiteral("    Package changed after it was verified: the block at offset %1 no longer holds "
                               "the bytes that were checked.")
                    .arg(start));
        return false;
    }
    return true;
}
