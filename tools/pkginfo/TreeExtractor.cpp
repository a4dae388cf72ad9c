/*
 * Writes a package's entries below one root directory, carrying on past entries that fail. extract
 * walks the entries in package order, picks out those with something to write and asks placeFor
 * for a path before each write. placeFor makes the parent directories one by one and returns an
 * empty path when it has refused and reported the destination. Both report through fail, whose
 * count decides the final result.
 */
#include "tools/pkginfo/TreeExtractor.h"

#include "tools/pkginfo/PackageContents.h"

#include "pkg/Chunk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the installer extracts scripts, below the device root.
const QString scriptDirectory = QStringLiteral("/tmp/script/");

} // namespace

// Made absolute once, so a relative directory keeps its meaning even if the working directory
// changes later.
TreeExtractor::TreeExtractor(const QString &directory)
    : m_root(QDir(directory).absolutePath())
{
}

void TreeExtractor::fail(const QString &what, const QString &why)
{
    ++m_failures;
    QTextStream(stderr) << QStringLiteral("ozm-pkg-info: ") << what << QStringLiteral(": ") << why << Qt::endl;
}

// For "/rootfs/a/b" as a file, the loop makes rootfs and rootfs/a and the result is the root plus
// /rootfs/a/b; as a directory, b is made as well.
QString TreeExtractor::placeFor(const QString &destination, const QString &what, bool directory)
{
    // Skipping empty parts drops the leading slash, so an absolute destination lands below the
    // root; "/" alone leaves no parts and is refused.
    const QStringList parts = destination.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral("."))) {
        fail(what, QStringLiteral("refused: the path '") + destination + QStringLiteral("' would leave the directory"));
        return QString();
    }
    // Every directory on the way must be a real directory below the root:
    // one made a link by an earlier entry would lead out.
    QString path = m_root;
    const int made = directory ? int(parts.size()) : int(parts.size()) - 1;
    for (int i = 0; i < made; ++i) {
        path += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(path);
        struct stat status;
        // lstat describes a link itself, where stat would follow it and report a directory. Only
        // ENOENT leads on to mkdir; any other error refuses the entry.
        if (::lstat(name.constData(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                fail(what, QStringLiteral("refused: '") + path + QStringLiteral("' on the way is not a directory (a link?)"));
                return QString();
            }
        } else if (errno != ENOENT || ::mkdir(name.constData(), 0755) != 0) {
            fail(what, QStringLiteral("cannot make the directory '") + path + QStringLiteral("'"));
            return QString();
        }
    }
    if (directory)
        return path;
    path += QLatin1Char('/') + parts.last();
    // The entry itself is replaced, never written through.
    struct stat status;
    const QByteArray name = QFile::encodeName(path);
    // Removes just a link in the last place; anything else already there is left for the caller to
    // deal with.
    if (::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode))
        ::unlink(name.constData());
    return path;
}

bool TreeExtractor::extract(PackageContents &contents)
{
    // placeFor makes single levels below the root with mkdir, so the root has to exist before the
    // first entry.
    if (!QDir().mkpath(m_root)) {
        fail(m_root, QStringLiteral("cannot make the directory"));
        return false;
    }
    for (const ContentEntry &entry : contents.entries()) {
        if (entry.type == Chunk::HEADER || entry.type == Chunk::XML || entry.type >= quint32(Chunk::typeCount))
            continue;
        const QString what = entry.label();
        if (!entry.readable()) {
            fail(what, entry.cut ? QStringLiteral("the chunk is cut short by the end of the package") : entry.problem);
            continue;
        }
        // Reported without going through fail, so a skipped system file does not turn the result
        // false.
        if (entry.isSysFile() && entry.destination.isEmpty()) {
            QTextStream(stderr) << QStringLiteral("ozm-pkg-info: ") << what
                                << QStringLiteral(": not extracted, this installer never installs it") << Qt::endl;
            continue;
        }
        const QString destination = entry.type == Chunk::SCRIPT ? scriptDirectory + entry.destination : entry.destination;
        if (entry.type == Chunk::SCRIPT && entry.destination.contains(QLatin1Char('/'))) {
            fail(what, QStringLiteral("refused: the script name is not a bare file name"));
            continue;
        }
        if (entry.type == Chunk::DIR) {
            // The path is not needed: for a directory placeFor has already made it, or has
            // reported why not.
            placeFor(destination, what, true);
            continue;
        }
        const QString path = placeFor(destination, what, false);
        if (path.isEmpty())
            continue;
        if (entry.type == Chunk::LINK) {
            // The link as the package writes it; reviewing it never follows it.
            QFile::remove(path);
            // symlink fails if the name is taken, hence the removal first. The target is written
            // unchanged, even an absolute one; a later entry whose path passes through this link
            // is refused by placeFor.
            if (::symlink(QFile::encodeName(entry.target).constData(), QFile::encodeName(path).constData()) != 0)
                fail(what, QStringLiteral("cannot make the link"));
        } else if (entry.type == Chunk::TAR) {
            QString error;
            // A tar is unpacked into the parent of its destination: "/rootfs/x.tar" goes into
            // rootfs, which placeFor has just made.
            if (!contents.unpackTar(entry, QFileInfo(path).path(), error))
                fail(what, QStringLiteral("cannot unpack the archive: ") + error);
        } else if (!contents.decodeTo(entry, path)) {
            fail(what, QStringLiteral("the stored data cannot be decoded"));
        }
    }
    // The count is never reset, so a second call on the same object still returns false after an
    // earlier failure.
    return m_failures == 0;
}
