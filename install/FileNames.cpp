#include "install/FileNames.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

QByteArray nativeName(const QString &path)
{
    return path.toLatin1();
}

QString fromNativeName(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

namespace {

bool statOk(const char *name, struct stat &st)
{
    return stat(name, &st) == 0;
}

bool isDirectoryName(const char *name)
{
    struct stat st;
    return statOk(name, st) && S_ISDIR(st.st_mode);
}

bool isSymLinkName(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether QDir::cleanPath would leave these bytes as they are: no empty,
// "." or ".." component and no trailing slash. One byte is one character,
// so the bytes of the clean text are the clean bytes.
bool isCleanName(const QByteArray &name)
{
    if (name.isEmpty() || name == "/")
        return true;
    if (name.endsWith('/') || name.contains("//"))
        return false;
    for (const QByteArray &part : name.split('/')) {
        if (part == "." || part == "..")
            return false;
    }
    return true;
}

bool makeDirectories(const QByteArray &name)
{
    if (mkdir(name.constData(), 0777) == 0 || (errno == EEXIST && isDirectoryName(name.constData())))
        return true;
    if (errno != ENOENT)
        return false;
    const int slash = name.lastIndexOf('/');
    if (slash <= 0 || !makeDirectories(name.left(slash)))
        return false;
    return mkdir(name.constData(), 0777) == 0 || (errno == EEXIST && isDirectoryName(name.constData()));
}

} // namespace

bool pathExists(const QString &path)
{
    struct stat st;
    return statOk(nativeName(path).constData(), st);
}

bool pathExists(const NativePath &path)
{
    struct stat st;
    return statOk(path.data(), st);
}

bool isDirectory(const QString &path)
{
    return isDirectoryName(nativeName(path).constData());
}

bool isDirectory(const NativePath &path)
{
    return isDirectoryName(path.data());
}

qint64 fileSizeOf(const QString &path)
{
    struct stat st;
    return stat(nativeName(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

bool isSymLink(const QString &path)
{
    return isSymLinkName(nativeName(path).constData());
}

bool isSymLink(const NativePath &path)
{
    return isSymLinkName(path.data());
}

bool existsOrIsLink(const QString &path)
{
    struct stat st;
    return lstat(nativeName(path).constData(), &st) == 0;
}

qint64 replacedSizeOf(const QString &path)
{
    struct stat st;
    if (lstat(nativeName(path).constData(), &st) != 0)
        return -1;
    return S_ISLNK(st.st_mode) ? 0 : qint64(st.st_size);
}

bool removeFile(const QString &path)
{
    return unlink(nativeName(path).constData()) == 0;
}

bool removeFile(const NativePath &path)
{
    return unlink(path.data()) == 0;
}

bool makePath(const NativePath &path)
{
    // A path that is clean already, as an entry's path almost always is, is
    // not converted again.
    return makeDirectories(isCleanName(path.bytes()) ? path.bytes() : nativeName(QDir::cleanPath(path.text())));
}

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // A nonzero result makes nftw stop at the first entry that cannot be removed.
    return remove(path) == 0 ? 0 : -1;
}

} // namespace

bool removeTree(const QString &path)
{
    const QByteArray name = nativeName(path);
    if (!existsOrIsLink(path))
        return true;
    // FTW_DEPTH delivers a directory after its contents, since remove() takes only empty ones;
    // FTW_PHYS reports links themselves.
    return nftw(name.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

namespace {

QString canonicalPathOfName(const char *name)
{
    char resolved[PATH_MAX];
    if (!realpath(name, resolved))
        return QString();
    return fromNativeName(QByteArray(resolved));
}

} // namespace

QString canonicalPathOf(const QString &path)
{
    return canonicalPathOfName(nativeName(path).constData());
}

QString canonicalPathOf(const NativePath &path)
{
    return canonicalPathOfName(path.data());
}

QString symLinkTargetOf(const QString &path)
{
    const QByteArray name = nativeName(path);
    QByteArray target(PATH_MAX, '\0');
    const ssize_t n = readlink(name.constData(), target.data(), size_t(target.size()));
    if (n < 0)
        return QString();
    // readlink adds no terminating zero; n is the length it wrote.
    target.truncate(int(n));
    QString text = fromNativeName(target);
    // A link /a/b/l holding ../c becomes /a/b/../c, cleaned to /a/c.
    if (!text.startsWith(QLatin1Char('/')))
        text = QDir::cleanPath(path).section(QLatin1Char('/'), 0, -2) + QLatin1Char('/') + text;
    return QDir::cleanPath(text);
}

QString enteredDirectory(const QString &from, const QString &dirPart)
{
    const QString entered =
        QDir::cleanPath(dirPart.startsWith(QLatin1Char('/')) ? dirPart : from + QLatin1Char('/') + dirPart);
    return isDirectory(entered) ? entered : QDir::cleanPath(from);
}

namespace {

bool openDescriptor(QFile &file, const QString &path, int flags, QIODevice::OpenMode mode)
{
    const int fd = ::open(nativeName(path).constData(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // QFile owns the descriptor only once this succeeds; otherwise it is closed below.
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

} // namespace

bool openForReading(QFile &file, const QString &path)
{
    return openDescriptor(file, path, O_RDONLY, QIODevice::ReadOnly);
}
