#include "pkg/CompositeFile.h"

#include "app/Log.h"
#include "install/RegularFile.h"
#include "pkg/BlockReading.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstring>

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

} // namespace

CompositeFile::CompositeFile() = default;

CompositeFile::~CompositeFile()
{
    deleteVolumes();
}

void CompositeFile::deleteVolumes()
{
    for (auto &volume : volumes)
        volume->close();
    volumes.clear();
    volumeNames.clear();
    openSizes.clear();
    current = -1;
    m_missingVolume.clear();
    m_laterVolume.clear();
    dropReadAhead();
}

void CompositeFile::dropReadAhead()
{
    readAheadStart = 0;
    readAheadLength = 0;
    readAheadPos = 0;
    inReadAhead = false;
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
            baseName.clear();
            return;
        }
        Warning(RecordCode::InvalidCompositeFileName,
                QStringLiteral("Invalid composite file name (") + name + QStringLiteral(")"));
        baseName.clear();
        return;
    }
    if (!volumes.empty()) {
        if (!m_quiet)
            Warning(RecordCode::VolumeListCleared, QStringLiteral("Old volume list will be cleared."));
        deleteVolumes();
    }
    stopVerifiedReads();
    baseName = base;
    // The first volume is the name as given, present or not: open() tells.
    volumes.push_back(std::make_unique<QFile>(name));
    volumeNames.push_back(name);
    while (int(volumes.size()) < maxVolumes) {
        const QString next = nextVolumeName();
        if (!QFile::exists(next))
            break;
        volumes.push_back(std::make_unique<QFile>(next));
        volumeNames.push_back(next);
        if (!m_quiet)
            qDebug() << "Detected pkg volume:" << next;
    }
    findVolumeGap();
}

QString CompositeFile::nextVolumeName() const
{
    return baseName + QStringLiteral(".%1").arg(volumes.size() + 1, 3, 10, QLatin1Char('0'));
}

void CompositeFile::findVolumeGap()
{
    m_missingVolume.clear();
    m_laterVolume.clear();
    if (int(volumes.size()) >= maxVolumes)
        return;
    // One listing of the directory rather than a look-up per number.
    const QFileInfo base(baseName);
    const QString prefix = base.fileName() + QLatin1Char('.');
    const QStringList names = base.dir().entryList({prefix + QStringLiteral("[0-9][0-9][0-9]")},
                                                   QDir::Files | QDir::System | QDir::Hidden | QDir::CaseSensitive,
                                                   QDir::Name);
    int highest = 0;
    for (const QString &name : names)
        highest = qMax(highest, name.mid(prefix.size()).toInt());
    if (highest <= int(volumes.size()) + 1)
        return;
    m_missingVolume = nextVolumeName();
    m_laterVolume = baseName + QStringLiteral(".%1").arg(highest, 3, 10, QLatin1Char('0'));
}

bool CompositeFile::open(QIODevice::OpenMode mode)
{
    if (volumes.empty())
        return false;
    openSizes.clear();
    dropReadAhead();
    for (size_t i = 0; i < volumes.size(); ++i) {
        auto &volume = volumes[i];
        if (volume->isOpen())
            volume->close();
        // A volume read from a pipe or a device would block the run for
        // good. (The package writer opens its new volumes for writing.)
        const bool reading = !(mode & QIODevice::WriteOnly);
        if (m_quiet) {
            volume = std::make_unique<QFile>(volumeNames[i]);
            if (!reading || !RegularFile::openWithoutBlocking(*volume)) {
                close();
                return false;
            }
            openSizes.push_back(volume->size());
            adviseSequentialReading(volume->handle(), openSizes.back());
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
        openSizes.push_back(volume->size());
        // The digest pass and the extraction read every volume through.
        if (reading)
            adviseSequentialReading(volume->handle(), openSizes.back());
    }
    current = 0;
    return true;
}

void CompositeFile::close()
{
    for (auto &volume : volumes)
        volume->close();
    openSizes.clear();
    current = -1;
    dropReadAhead();
}

bool CompositeFile::isOpen() const
{
    if (volumes.empty())
        return false;
    for (const auto &volume : volumes) {
        if (!volume->isOpen())
            return false;
    }
    return true;
}

QString CompositeFile::volumeName(int index) const
{
    return volumeNames.at(index);
}

qint64 CompositeFile::volumeSize(int index) const
{
    if (size_t(index) < openSizes.size())
        return openSizes[index];
    return volumes.at(index)->size();
}

qint64 CompositeFile::size() const
{
    if (m_verified)
        return blockDigests.size();
    qint64 total = 0;
    for (int i = 0; i < volumeCount(); ++i)
        total += volumeSize(i);
    return total;
}

qint64 CompositeFile::pos() const
{
    if (m_verified)
        return verifiedPos;
    return inReadAhead ? readAheadPos : volumePos();
}

qint64 CompositeFile::volumePos() const
{
    if (current < 0 || current >= volumeCount())
        return 0;
    qint64 before = 0;
    for (int i = 0; i < current; ++i)
        before += volumeSize(i);
    return before + volumes[current]->pos();
}

bool CompositeFile::seek(qint64 pos)
{
    // Refused without moving, as the volumes refuse it.
    if (pos < 0)
        return false;
    if (m_verified) {
        // Beyond the end: fail and stand at the end, as below.
        verifiedPos = qMin(pos, blockDigests.size());
        return pos <= blockDigests.size() && !volumes.empty();
    }
    if (isOpen() && readAheadLength > 0 && pos >= readAheadStart && pos <= readAheadStart + readAheadLength) {
        inReadAhead = true;
        readAheadPos = pos;
        return true;
    }
    inReadAhead = false;
    return volumeSeek(pos);
}

bool CompositeFile::volumeSeek(qint64 pos)
{
    if (volumes.empty()) {
        current = -1;
        return false;
    }
    if (pos < 0)
        return false;
    for (int i = 0; i < volumeCount(); ++i) {
        const qint64 size = volumeSize(i);
        // A position at a volume's very end stays in that volume.
        if (pos <= size) {
            current = i;
            return volumes[i]->seek(pos);
        }
        pos -= size;
    }
    // Beyond the end: fail, and stand at the end, so that a reader that
    // goes on anyway finds no data rather than the bytes it meant to pass.
    current = volumeCount() - 1;
    volumes[current]->seek(volumeSize(current));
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
    if (current < 0 || current >= volumeCount() || !volumes[current]->isOpen())
        return -1;
    if (m_verified)
        return verifiedRead(data, maxSize);
    // A large read that starts in the block takes the rest from the volumes
    // even when little is left: a new block for it would put every later
    // large read through the block too (a digest pass after a short read).
    const bool large = maxSize >= readAheadSize;
    qint64 total = 0;
    while (maxSize > 0) {
        if (inReadAhead) {
            const qint64 n = qMin(maxSize, readAheadStart + readAheadLength - readAheadPos);
            std::memcpy(data + total, readAhead.data() + (readAheadPos - readAheadStart), size_t(n));
            readAheadPos += n;
            total += n;
            maxSize -= n;
            if (maxSize == 0)
                return total;
            // The block is used up: go on from its end in the volumes.
            inReadAhead = false;
            if (!volumeSeek(readAheadStart + readAheadLength))
                return total;
        }
        if (large) {
            const qint64 got = volumeRead(data + total, maxSize);
            return got < 0 ? total : total + got;
        }
        const qint64 start = volumePos();
        readAhead.resize(size_t(readAheadSize));
        const qint64 got = volumeRead(readAhead.data(), readAheadSize);
        if (got <= 0) {
            readAheadLength = 0;
            return total;
        }
        readAheadStart = start;
        readAheadLength = got;
        readAheadPos = start;
        inReadAhead = true;
    }
    return total;
}

qint64 CompositeFile::volumeRead(char *data, qint64 maxSize)
{
    qint64 total = 0;
    while (maxSize > 0) {
        QFile &volume = *volumes[current];
        const qint64 avail = volumeSize(current) - volume.pos();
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
        if (current + 1 >= volumeCount())
            return total;
        ++current;
        if (!volumes[current]->seek(0))
            return total;
    }
    return total;
}

qint64 CompositeFile::copyTo(int out, qint64 maxSize)
{
    if (current < 0 || current >= volumeCount() || !volumes[current]->isOpen() || readsAreVerified())
        return -1;
    qint64 total = 0;
    // An entry's head is read through the read-ahead block, so its bytes
    // usually start inside it: those are written from the block (all of a
    // small entry, and the block stays for the next header), the rest is
    // copied from the volumes behind it.
    if (inReadAhead) {
        const qint64 n = qMin(maxSize, readAheadStart + readAheadLength - readAheadPos);
        if (n > 0) {
            const ssize_t written = ::write(out, readAhead.data() + (readAheadPos - readAheadStart), size_t(n));
            if (written <= 0)
                return -1;
            readAheadPos += written;
            total = written;
            if (written < n || total == maxSize)
                return total;
        }
        inReadAhead = false;
        if (!volumeSeek(readAheadStart + readAheadLength))
            return total > 0 ? total : -1;
    }
    // As much as asked, across volumes, as a read would give: the caller's
    // blocks (and its progress) stay the same whichever way they are copied.
    while (total < maxSize) {
        QFile &volume = *volumes[current];
        // The volume's own position: its read buffer may stand behind the
        // descriptor's offset.
        loff_t from = volume.pos();
        const qint64 avail = volumeSize(current) - from;
        if (avail > 0) {
            const ssize_t copied = ::copy_file_range(volume.handle(), &from, out, nullptr,
                                                     size_t(qMin(maxSize - total, avail)), 0);
            if (copied <= 0 || !volume.seek(from))
                return total > 0 ? total : -1;
            total += copied;
            continue;
        }
        if (current + 1 >= volumeCount())
            break;
        ++current;
        if (!volumes[current]->seek(0))
            return total > 0 ? total : -1;
    }
    return total;
}

int CompositeFile::stat(struct stat *buf) const
{
    if (volumes.empty() || !volumes.front())
        return -1;
    return ::fstat(volumes.front()->handle(), buf);
}

int CompositeFile::volumeStat(int index, struct stat *buf) const
{
    if (index < 0 || index >= volumeCount() || !volumes[index]->isOpen())
        return -1;
    return ::fstat(volumes[index]->handle(), buf);
}

void CompositeFile::serveVerifiedReads(BlockDigests digests)
{
    blockDigests = std::move(digests);
    m_verified = true;
    m_changed = false;
    verifiedIndex = -1;
    verifiedLength = 0;
    verifiedPos = pos();
    dropReadAhead();
}

void CompositeFile::stopVerifiedReads()
{
    m_verified = false;
    m_changed = false;
    blockDigests = BlockDigests();
    verifiedBlock.clear();
    verifiedBlock.shrink_to_fit();
    verifiedIndex = -1;
    verifiedLength = 0;
    verifiedPos = 0;
}

qint64 CompositeFile::verifiedRead(char *data, qint64 maxSize)
{
    if (m_changed)
        return -1;
    const qint64 end = blockDigests.size();
    qint64 total = 0;
    while (maxSize > 0 && verifiedPos < end) {
        const qint64 index = verifiedPos / BlockDigests::blockSize;
        if (index != verifiedIndex && !loadVerifiedBlock(index))
            return total > 0 ? total : -1;
        const qint64 offset = verifiedPos - index * BlockDigests::blockSize;
        const qint64 n = qMin(maxSize, verifiedLength - offset);
        std::memcpy(data + total, verifiedBlock.data() + offset, size_t(n));
        total += n;
        maxSize -= n;
        verifiedPos += n;
    }
    return total;
}

bool CompositeFile::loadVerifiedBlock(qint64 index)
{
    const qint64 start = index * BlockDigests::blockSize;
    const qint64 length = qMin(BlockDigests::blockSize, blockDigests.size() - start);
    verifiedBlock.resize(size_t(BlockDigests::blockSize));
    verifiedIndex = -1;
    // A block that cannot be read whole again (a volume cut or removed)
    // has changed as much as one with other bytes.
    const bool whole = volumeSeek(start) && volumeRead(verifiedBlock.data(), length) == length;
    if (!whole || !blockDigests.matches(index, verifiedBlock.data(), length)) {
        m_changed = true;
        LogLine(QStringLiteral("    Package changed after it was verified: the block at offset %1 no longer holds "
                               "the bytes that were checked.")
                    .arg(start));
        return false;
    }
    verifiedIndex = index;
    verifiedLength = length;
    return true;
}
