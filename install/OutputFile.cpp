#include "install/OutputFile.h"

#include "install/FileNames.h"
#include "pkg/FdWriting.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

OutputFile::~OutputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool OutputFile::open(const QString &path, int permissions)
{
    if (m_fd >= 0)
        return false;
    m_fd = ::open(nativeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(permissions));
    return m_fd >= 0;
}

bool OutputFile::createNew(const NativePath &path, int permissions)
{
    if (m_fd >= 0)
        return false;
    m_fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(permissions));
    return m_fd >= 0;
}

bool OutputFile::write(const char *data, qint64 n)
{
    return writeFully(m_fd, data, n);
}

bool OutputFile::close()
{
    if (m_fd < 0)
        return false;
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
}
