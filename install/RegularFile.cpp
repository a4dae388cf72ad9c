#include "install/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool statOf(const QString &path, struct stat &status)
{
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace

namespace RegularFile {

bool is(const QString &path)
{
    struct stat status;
    return statOf(path, status) && S_ISREG(status.st_mode);
}

bool isSpecial(const QString &path)
{
    return isSpecial(QFile::encodeName(path));
}

bool isSpecial(const QByteArray &path)
{
    struct stat status;
    if (::stat(path.constData(), &status) != 0)
        return false;
    return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
        || S_ISSOCK(status.st_mode);
}

bool open(QFile &file, QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly)
        return false;
    // The name is looked at first so that a device is not even opened (an
    // open can have effects of its own); the descriptor is checked again,
    // non-blocking, in case the name changed in between.
    if (!is(file.fileName()))
        return false;
    int fd;
    do {
        fd = ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0
        || !file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace RegularFile
