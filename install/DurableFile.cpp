#include "install/DurableFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool syncPath(const QString &path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat status;
    if (!(flags & O_DIRECTORY) && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        return false;
    }
    // fsync through any descriptor of the file writes out all its data,
    // also what another descriptor wrote.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

namespace DurableFile {

bool clear(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    return ::unlink(name.constData()) == 0 || errno == ENOENT;
}

bool flush(const QString &path)
{
    // Not through a link, and without waiting on a pipe.
    return syncPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

bool flushDirectory(const QString &dir)
{
    return syncPath(dir, O_RDONLY | O_DIRECTORY);
}

bool flushNew(const QString &path)
{
    return flushDirectory(QFileInfo(path).absolutePath()) && flush(path);
}

bool flushFileSystem(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const bool ok = ::syncfs(fd) == 0;
    if (!ok && error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return ok;
}

bool replace(const QString &written, const QString &target)
{
    if (!flushNew(written))
        return false;
    if (::rename(QFile::encodeName(written).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    // On VFAT the renamed entry is written as an empty file; it gets the
    // file's first cluster and size only when the file itself is written
    // out. A power cut before that would leave an empty file.
    return flush(target) && flushDirectory(QFileInfo(target).absolutePath());
}

} // namespace DurableFile
