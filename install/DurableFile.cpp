#include "install/DurableFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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
    // fsync through any descriptor of the file writes out all its data,
    // also what another descriptor wrote.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

namespace DurableFile {

bool flush(const QString &path)
{
    return syncPath(path, O_RDONLY);
}

bool flushDirectory(const QString &dir)
{
    return syncPath(dir, O_RDONLY | O_DIRECTORY);
}

bool replace(const QString &written, const QString &target)
{
    if (!flush(written))
        return false;
    if (::rename(QFile::encodeName(written).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    // On VFAT the renamed entry is written as an empty file; it gets the
    // file's first cluster and size only when the file itself is written
    // out. A power cut before that would leave an empty file.
    return flush(target) && flushDirectory(QFileInfo(target).absolutePath());
}

} // namespace DurableFile
