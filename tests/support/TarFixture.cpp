/*
 * Builds a directory tree entry by entry, describes it in two inventory files and packs it with
 * the real tar tool. The order matters: first the files, directories and links, then
 * addInventory(), then makeArchive(), so that the inventory matches the tree and is itself in the
 * archive. Listing and archive use the same sort order and modification time, so their entries
 * agree.
 */
#include "tests/support/TarFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

namespace TarFixture {

namespace {

// Entries in name order, every one with the same modification time, so
// that listings and tests can rely on both.
const QStringList fixedOrderAndTime = {QStringLiteral("--sort=name"), QStringLiteral("--mtime=@") + QString::number(archiveTime)};

bool run(const QString &program, const QStringList &arguments, QByteArray *out, QString *error)
{
    QProcess process;
    process.start(program, arguments);
    // A program that does not start, runs past 120 s, crashes or exits with another status than 0
    // counts as failed. One still running is killed when the QProcess is destroyed.
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

bool writeFile(const QString &path, const QByteArray &content, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        if (error)
            *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

bool makeParent(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).absolutePath());
}

} // namespace

bool addFile(const QString &root, const QString &relativePath, const QByteArray &content)
{
    const QString path = root + QLatin1Char('/') + relativePath;
    return makeParent(path) && writeFile(path, content, nullptr);
}

bool addDir(const QString &root, const QString &relativePath)
{
    return QDir().mkpath(root + QLatin1Char('/') + relativePath);
}

// The target need not exist, so dangling links can be made too. Fails when something is already at
// the link's path.
bool addLink(const QString &root, const QString &relativePath, const QString &target)
{
    const QString path = root + QLatin1Char('/') + relativePath;
    return makeParent(path) && QFile::link(target, path);
}

bool addInventory(const QString &root, const QString &base, QString *error)
{
    // An inventory made before is not part of the tree it describes.
    QFile::remove(root + QLatin1Char('/') + base + QStringLiteral("_tart"));
    QFile::remove(root + QLatin1Char('/') + base + QStringLiteral("_md5"));
    QByteArray listing;
    // Only the listing is wanted, so the archive itself goes to /dev/null; tar then prints the
    // listing on standard output.
    if (!run(QStringLiteral("tar"), QStringList{QStringLiteral("-cvvf"), QStringLiteral("/dev/null")} + fixedOrderAndTime
                                        + QStringList{QStringLiteral("-C"), root, QStringLiteral(".")},
             &listing, error))
        return false;

    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // QDir::Files also matches links to files, but only regular files get a digest.
        if (!QFileInfo(path).isSymLink())
            files << QDir(root).relativeFilePath(path);
    }
    // QDirIterator promises no order; sorting makes the check file the same each time.
    std::sort(files.begin(), files.end());
    QByteArray sums;
    for (const QString &file : files) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(readAll(root + QLatin1Char('/') + file));
        // The leading "./" gives the names the form tar stores for ".", so a file a/b is checked
        // as ./a/b from the directory the archive is unpacked in.
        sums += md5.result().toHex() + "  ./" + file.toLatin1() + "\n";
    }
    // Written only now, after the listing and the digests were taken, so that neither file appears
    // in them.
    return writeFile(root + QLatin1Char('/') + base + QStringLiteral("_tart"), listing, error)
        && writeFile(root + QLatin1Char('/') + base + QStringLiteral("_md5"), sums, error);
}

bool makeArchive(const QString &root, const QString &archivePath, Compression compression, QString *error)
{
    QString mode = QStringLiteral("-cf");
    if (compression == Compression::Gzip)
        mode = QStringLiteral("-czf");
    else if (compression == Compression::Bzip2)
        mode = QStringLiteral("-cjf");
    // -C makes "." mean the root of the tree, whatever directory the test runs in.
    return run(QStringLiteral("tar"),
               QStringList{mode, archivePath} + fixedOrderAndTime + QStringList{QStringLiteral("-C"), root, QStringLiteral(".")},
               nullptr, error);
}

} // namespace TarFixture
