#include "install/RegularFile.h"

#include "install/FileNames.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool statOf(const QString &path, struct stat &status)
{
    return ::stat(nativeName(path).constData(), &status) == 0;
}

// What takes bytes written to it somewhere other than a file's data.
bool isSpecialMode(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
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
    return isSpecial(nativeName(path));
}

bool isSpecial(const QByteArray &path)
{
    struct stat status;
    return ::stat(path.constData(), &status) == 0 && isSpecialMode(status.st_mode);
}

bool isLinkOrSpecial(const NativePath &path)
{
    struct stat status;
    return ::lstat(path.data(), &status) == 0 && (S_ISLNK(status.st_mode) || isSpecialMode(status.st_mode));
}

bool open(QFile &file, QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly)
        return false;
    // The name is looked at first, so that neither a pipe nor a device is
    // ever opened (opening either can block or have effects of its own);
    // what was opened is checked again.
    if (!is(file.fileName()) || !file.open(mode))
        return false;
    struct stat status;
    if (::fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        file.close();
        return false;
    }
    return true;
}

bool openWithoutBlocking(QFile &file)
{
    if (!is(file.fileName()))
        return false;
    const int fd = ::open(nativeName(file.fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0
        || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace RegularFile
