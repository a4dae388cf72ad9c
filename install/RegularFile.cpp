#include "install/RegularFile.h"

#include <QFile>

#include <sys/stat.h>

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

} // namespace RegularFile
