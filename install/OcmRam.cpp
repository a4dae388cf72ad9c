/*
 * Maps a fixed window of physical memory and moves a cursor through it. Map() must succeed first;
 * until then seeks, reads and writes fail without touching memory. The bounds checks rely on the
 * cursor staying between 0 and WindowSize.
 */
#include "install/OcmRam.h"

#include "install/Paths.h"

#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

OcmRam::~OcmRam()
{
    Release();
}

bool OcmRam::Map()
{
    Release();
    const QByteArray device = QFile::encodeName(Paths::get().memDevice);
    fd = ::open(device.constData(), O_RDWR | O_DSYNC);
    if (fd < 0)
        return false;

    // A simulated RAM is a plain file: one that ends before the window would
    // map, but touching the missing part kills the process.
    struct stat info;
    // Only a regular file has a size worth checking; it must hold at least 0x40200000 + 0x10000 =
    // 0x40210000 bytes.
    if (::fstat(fd, &info) != 0
        || (S_ISREG(info.st_mode) && info.st_size < PhysicalAddress + WindowSize)) {
        Release();
        return false;
    }

    void *window = ::mmap(nullptr, WindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          off_t(PhysicalAddress));
    if (window == MAP_FAILED) {
        Release();
        return false;
    }
    base = static_cast<unsigned char *>(window);
    cursor = 0;
    return true;
}

void OcmRam::Release()
{
    // Each resource is tested and then reset, so this also serves a half-finished Map() and
    // repeated calls.
    if (base)
        ::munmap(base, WindowSize);
    base = nullptr;
    cursor = 0;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool OcmRam::seek(int offset)
{
    if (!base || offset < 0 || offset > WindowSize)
        return false;
    cursor = offset;
    return true;
}

bool OcmRam::readUInt32(quint32 &value)
{
    if (!base || WindowSize - cursor < 4)
        return false;
    const unsigned char *p = base + cursor;
    // Assembling single bytes makes the result independent of host byte order and alignment: 01 02
    // 00 00 gives 513.
    value = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    cursor += 4;
    return true;
}

QString OcmRam::readString(int bound)
{
    if (!base || bound <= 0)
        return QString();
    const int limit = qMin(bound, WindowSize - cursor);
    const char *start = reinterpret_cast<const char *>(base + cursor);
    const int length = int(::strnlen(start, size_t(limit)));
    const QString text = QString::fromLatin1(start, length);
    // Steps over the terminator: from 24, a five-character name leaves the cursor at 30. At the
    // window's edge it stops at WindowSize.
    cursor = qMin(cursor + length + 1, int(WindowSize));
    return text;
}

bool OcmRam::write(const QByteArray &bytes)
{
    if (!base || bytes.size() > WindowSize - cursor)
        return false;
    std::memcpy(base + cursor, bytes.constData(), size_t(bytes.size()));
    cursor += bytes.size();
    return true;
}
