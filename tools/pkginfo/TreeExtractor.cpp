#include "tools/pkginfo/TreeExtractor.h"

#include "tools/pkginfo/PackageContents.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the installer extracts scripts, below the device root.
const QString scriptDirectory = QStringLiteral("/tmp/script/");

// Why stored data may not decode, as far as the entry's fields tell.
QString decodeHint(const ContentEntry &entry)
{
    if (entry.type == Chunk::FILE && (entry.encryption == EncryptionBlowFish || entry.encryption == EncryptionDes))
        return QStringLiteral(" (damaged, or encrypted with another cipher key)");
    if (entry.type == Chunk::FILE && entry.compression == CompressionQt)
        return QStringLiteral(" (damaged zlib records)");
    if (entry.type == Chunk::FILE && entry.compression == CompressionFlac)
        return QStringLiteral(" (damaged FLAC stream)");
    return QString();
}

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

QString TreeExtractor::placeFor(const QString &destination, const QString &what, bool directory)
{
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
    return path + QLatin1Char('/') + parts.last();
}

bool TreeExtractor::extractStoredData(PackageContents &contents, const ContentEntry &entry,
                                      const QString &destination, const QString &what)
{
    const QString path = placeFor(destination, what, false);
    if (path.isEmpty())
        return false;
    // The data go to a new file of their own beside the destination, which
    // then takes the destination's name: whatever was there (a hard link to
    // a file elsewhere, a FIFO, a device, a link) is replaced, never written
    // through or waited on, and an entry that fails leaves nothing behind.
    QTemporaryFile fresh(QFileInfo(path).path() + QStringLiteral("/.ozm-extract-XXXXXX"));
    fresh.setAutoRemove(true);
    if (!fresh.open()) {
        fail(what, QStringLiteral("cannot make a file in '") + QFileInfo(path).path() + QStringLiteral("'"));
        return false;
    }
    fresh.close();
    // The mode a file made by the extraction would have had.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(fresh.fileName()).constData(), 0644 & ~mask);
    if (!contents.decodeTo(entry, fresh.fileName())) {
        fail(what, QStringLiteral("the stored data cannot be decoded") + decodeHint(entry));
        return false;
    }
    if (::rename(QFile::encodeName(fresh.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
        fail(what, QStringLiteral("cannot replace '") + path + QStringLiteral("': ") + QString::fromLocal8Bit(::strerror(errno)));
        return false;
    }
    fresh.setAutoRemove(false);
    return true;
}

bool TreeExtractor::extract(PackageContents &contents)
{
    if (!QDir().mkpath(m_root)) {
        fail(m_root, QStringLiteral("cannot make the directory"));
        return false;
    }
    for (const ContentEntry &entry : contents.entries()) {
        const PayloadKind kind = entry.kind();
        if (kind == PayloadKind::Header || kind == PayloadKind::Description || kind == PayloadKind::Unknown)
            continue;
        const QString what = entry.label();
        if (!entry.readable()) {
            fail(what, entry.cut ? QStringLiteral("the chunk is cut short by the end of the package") : entry.problem);
            continue;
        }
        switch (kind) {
        case PayloadKind::Header:
        case PayloadKind::Description:
        case PayloadKind::Unknown:
            break;
        case PayloadKind::SystemFile:
            if (entry.destination.isEmpty()) {
                QTextStream(stderr) << QStringLiteral("ozm-pkg-info: ") << what
                                    << QStringLiteral(": not extracted, this installer never installs it") << Qt::endl;
                break;
            }
            extractStoredData(contents, entry, entry.destination, what);
            break;
        case PayloadKind::Script:
            if (entry.destination.contains(QLatin1Char('/'))) {
                fail(what, QStringLiteral("refused: the script name is not a bare file name"));
                break;
            }
            extractStoredData(contents, entry, scriptDirectory + entry.destination, what);
            break;
        case PayloadKind::File:
            extractStoredData(contents, entry, entry.destination, what);
            break;
        case PayloadKind::Directory:
            placeFor(entry.destination, what, true);
            break;
        case PayloadKind::Link: {
            const QString path = placeFor(entry.destination, what, false);
            if (path.isEmpty())
                break;
            // The link as the package writes it; reviewing it never follows it.
            QFile::remove(path);
            if (::symlink(QFile::encodeName(entry.target).constData(), QFile::encodeName(path).constData()) != 0)
                fail(what, QStringLiteral("cannot make the link"));
            break;
        }
        case PayloadKind::Tar: {
            const QString path = placeFor(entry.destination, what, false);
            QString error;
            if (!path.isEmpty() && !contents.unpackTar(entry, QFileInfo(path).path(), error))
                fail(what, QStringLiteral("cannot unpack the archive: ") + error);
            break;
        }
        }
    }
    return m_failures == 0;
}
