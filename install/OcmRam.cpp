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
    m_fd = ::open(device.constData(), O_RDWR | O_DSYNC);
    if (m_fd < 0)
        return false;

    // A simulated RAM is a plain file: one that ends before the window would
    // map, but touching the missing part kills the process.
    struct stat info;
    if (::fstat(m_fd, &info) != 0
        || (S_ISREG(info.st_mode) && info.st_size < PhysicalAddress + WindowSize)) {
        Release();
        return false;
    }

    void *window = ::mmap(nullptr, WindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                          off_t(PhysicalAddress));
    if (window == MAP_FAILED) {
        Release();
        return false;
    }
    m_base = static_cast<unsigned char *>(window);
    m_cursor = 0;
    return true;
}

void OcmRam::Release()
{
    if (m_base)
        ::munmap(m_base, WindowSize);
    m_base = nullptr;
    m_cursor = 0;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool OcmRam::seek(int offset)
{
    if (!m_base || offset < 0 || offset > WindowSize)
        return false;
    m_cursor = offset;
    return true;
}

bool OcmRam::readUInt32(quint32 &value)
{
    if (!m_base || WindowSize - m_cursor < 4)
        return false;
    const unsigned char *p = m_base + m_cursor;
    value = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    m_cursor += 4;
    return true;
}

QString OcmRam::readString(int bound)
{
    if (!m_base || bound <= 0)
        return QString();
    const int limit = qMin(bound, WindowSize - m_cursor);
    const char *start = reinterpret_cast<const char *>(m_base + m_cursor);
    const int length = int(::strnlen(start, size_t(limit)));
    const QString text = QString::fromLatin1(start, length);
    m_cursor = qMin(m_cursor + length + 1, int(WindowSize));
    return text;
}

bool OcmRam::write(const QByteArray &bytes)
{
    if (!m_base || bytes.size() > WindowSize - m_cursor)
        return false;
    std::memcpy(m_base + m_cursor, bytes.constData(), size_t(bytes.size()));
    m_cursor += bytes.size();
    return true;
}
