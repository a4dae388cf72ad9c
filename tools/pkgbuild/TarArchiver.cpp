/*
 * Packs a directory into a tar archive that starts with two generated members, a verbose listing
 * and an MD5 list. collect() walks the tree into a sorted list, which the check, the size sum and
 * the archiving each build anew. archiveDirectory() passes over that list twice, first for the
 * listing and the digests, then to write the members while comparing every file with its first
 * digest. Entries that cannot be examined are reported only by directoryProblems(); the other two
 * functions leave them out, so the check belongs before the archiving.
 */
#include "tools/pkgbuild/TarArchiver.h"

#include "tools/pkgwriter/BuildTime.h"
#include "tools/pkgwriter/WriterErrors.h"

#include "chunks/TarChunk.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>


namespace {

constexpr qint64 blockSize = 1024 * 1024;

struct Entry
{
    QString relative; // below the directory, without "./"
    QFileInfo info;
    struct stat st;
};

// Every entry below dir, sorted by the bytes of its name (whatever the
// build machine's locale or file system order), each directory before its
// content; symbolic links are entries, never followed.
void collect(const QString &dir, const QString &prefix, QList<Entry> &out, QStringList *problems)
{
    // Without the System filter Qt leaves out dangling links, FIFOs, sockets and devices. Links
    // must be archived, and the others must be seen for directoryProblems() to report them.
    QFileInfoList infos = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::sort(infos.begin(), infos.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return QFile::encodeName(a.fileName()) < QFile::encodeName(b.fileName());
    });
    for (const QFileInfo &info : infos) {
        Entry entry;
        entry.relative = prefix + info.fileName();
        entry.info = info;
        // lstat() describes a link itself, so a link to a directory is no directory below and the
        // recursion cannot run in circles through it.
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &entry.st) != 0) {
            if (problems)
                *problems << entry.relative + QStringLiteral(": cannot be read");
            continue;
        }
        out.append(entry);
        // The prefix grows with the depth: for the directory etc the inner call gets "etc/" and
        // names a child "etc/init.d".
        if (S_ISDIR(entry.st.st_mode))
            collect(info.filePath(), entry.relative + QLatin1Char('/'), out, problems);
    }
}

QString permissionString(mode_t mode)
{
    QString s;
    s += S_ISDIR(mode) ? QLatin1Char('d') : S_ISLNK(mode) ? QLatin1Char('l') : QLatin1Char('-');
    const char *rwx = "rwxrwxrwx";
    // The mask moves from the owner's read bit, 0400, down to the others' execute bit, 0400 >> 8 =
    // 1.
    for (int i = 0; i < 9; ++i)
        s += (mode & (0400 >> i)) ? QLatin1Char(rwx[i]) : QLatin1Char('-');
    // The special bits share the execute positions, 3, 6 and 9 after the type letter. Lower case
    // means that execute is set as well: 04755 gives -rwsr-xr-x, while 04644 gives -rwSr--r--.
    auto special = [&s](int at, bool set, char lower, char upper) {
        if (set)
            s[at] = s.at(at) == QLatin1Char('-') ? QLatin1Char(upper) : QLatin1Char(lower);
    };
    special(3, mode & S_ISUID, 's', 'S');
    special(6, mode & S_ISGID, 's', 'S');
    special(9, mode & S_ISVTX, 't', 'T');
    return s;
}

QString linkContent(const QString &path)
{
    // QFileInfo resolves the target; the archive keeps the link as written.
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray buffer(4096, '\0');
    // readlink() writes no terminating zero, so the buffer is cut to the length returned. On
    // failure the result is a null string, for which writeHeader() sets no link target.
    const ssize_t n = ::readlink(encoded.constData(), buffer.data(), buffer.size());
    return n < 0 ? QString() : QFile::decodeName(buffer.left(int(n)));
}

// One line in the tar tool's verbose listing form: type and permissions,
// owner/group, size, date, time, "./" path, and for a link " -> " target.
QString listingLine(const Entry &entry, quint16 uid, quint16 gid)
{
    // Directories and links are listed with size 0, the same size their members get in the
    // archive.
    const bool isFile = S_ISREG(entry.st.st_mode);
    // writeHeader() passes member times through the same function, so listing and archive agree.
    const QDateTime mtime = BuildTime::sourceTime(entry.st.st_mtime);
    QString line = QStringLiteral("%1 %2/%3 %4 %5 ./%6")
                       .arg(permissionString(entry.st.st_mode))
                       .arg(uid)
                       .arg(gid)
                       .arg(isFile ? qint64(entry.st.st_size) : 0)
                       .arg(mtime.toString(QStringLiteral("yyyy-MM-dd hh:mm")), entry.relative);
    if (S_ISLNK(entry.st.st_mode))
        line += QStringLiteral(" -> ") + linkContent(entry.info.filePath());
    return line;
}

// Owns the libarchive handle, so that every return from archiveDirectory() frees it.
struct ArchiveWriter
{
    ArchiveWriter() : a(archive_write_new()) {}
    ~ArchiveWriter() { archive_write_free(a); }
    QString error() const { return QString::fromLocal8Bit(archive_error_string(a)); }
    struct archive *a;
};

struct ArchiveEntry
{
    ArchiveEntry() : e(archive_entry_new()) {}
    ~ArchiveEntry() { archive_entry_free(e); }
    struct archive_entry *e;
};

} // namespace

QString TarArchiver::baseName(const QString &destination)
{
    // The installer's own rule: the list files must carry the names it looks for.
    return TarChunk::baseName(destination);
}

QStringList TarArchiver::directoryProblems(const QString &dir, const QString &destination)
{
    QStringList problems;
    QList<Entry> entries;
    collect(dir, QString(), entries, &problems);
    const QStringList lists = {listingName(destination), md5ListName(destination)};
    for (const Entry &entry : entries) {
        const QString &name = entry.relative;
        const mode_t mode = entry.st.st_mode;
        // archiveDirectory() has branches for directories and links and handles everything else as
        // a regular file, so other types have to be caught here.
        if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
            problems << name + QStringLiteral(": not a file, directory or symbolic link");
        // The listing has one entry per line and splits links at " -> ";
        // md5sum escapes names with a backslash or a line end.
        if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r'))
            || name.contains(QLatin1Char('\\')) || name.contains(QLatin1String(" -> ")))
            problems << QLatin1Char('"') + name + QStringLiteral("\": a name the tar listing cannot carry");
        // Such an entry would stand in the archive twice, once as the generated list and once as
        // the directory's own file.
        if (lists.contains(name))
            problems << name + QStringLiteral(": the name of the archive's own list file");
        if (S_ISREG(mode) && !entry.info.isReadable())
            problems << name + QStringLiteral(": cannot be read");
    }
    return problems;
}

// Counts the bytes that archiveDirectory() reports through its progress callback: the data of
// regular files, without the two lists.
qint64 TarArchiver::directoryDataSize(const QString &dir)
{
    QList<Entry> entries;
    collect(dir, QString(), entries, nullptr);
    qint64 total = 0;
    for (const Entry &entry : entries) {
        if (S_ISREG(entry.st.st_mode))
            total += entry.st.st_size;
    }
    return total;
}

// The given uid and gid replace the owners found on disk in both the listing and the members. Once
// the archive has been opened, each failure removes the partial file.
bool TarArchiver::archiveDirectory(const QString &dir, const QString &destination, const QString &archivePath,
                                   quint16 uid, quint16 gid, const Progress &progress, QString *error)
{
    QList<Entry> entries;
    collect(dir, QString(), entries, nullptr);

    // The lists come first in the archive, so the installer finds them
    // without reading the whole archive; that takes one pass over the data
    // for the digests before the pass that archives it.
    QByteArray listing;
    QByteArray md5List;
    QList<QByteArray> digests;
    for (const Entry &entry : entries) {
        listing += listingLine(entry, uid, gid).toUtf8() + '\n';
        // An empty digest keeps the two lists parallel, so that digests.at(i) belongs to
        // entries.at(i) in the second pass.
        if (!S_ISREG(entry.st.st_mode)) {
            digests.append(QByteArray());
            continue;
        }
        QFile file(entry.info.filePath());
        QCryptographicHash md5(QCryptographicHash::Md5);
        if (!file.open(QIODevice::ReadOnly) || !md5.addData(&file))
            return SetError(error, entry.info.filePath() + QStringLiteral(": cannot be read"));
        digests.append(md5.result());
        // The form md5sum reads: the digest in hex, two spaces, the path.
        md5List += digests.last().toHex() + "  ./" + entry.relative.toUtf8() + '\n';
    }

    ArchiveWriter w;
    // This format writes plain ustar headers and adds pax extensions only where a value, such as a
    // long path, does not fit.
    archive_write_set_format_pax_restricted(w.a);
    const QString name = QFileInfo(destination).fileName();
    // The destination's name decides the compression, not archivePath, which may be a temporary
    // name. Any other suffix gives an uncompressed tar.
    if (name.endsWith(QLatin1String(".gz")) || name.endsWith(QLatin1String(".tgz"))) {
        archive_write_add_filter_gzip(w.a);
        // No build time in the gzip header.
        archive_write_set_filter_option(w.a, "gzip", "timestamp", nullptr);
    }
    else if (name.endsWith(QLatin1String(".bz2")))
        archive_write_add_filter_bzip2(w.a);
    if (archive_write_open_filename(w.a, QFile::encodeName(archivePath).constData()) != ARCHIVE_OK)
        return SetError(error, archivePath + QStringLiteral(": ") + w.error());

    // For failures after the file was opened. The caller builds the text before this body runs, so
    // w.error() still tells of the original failure and not of one caused by closing.
    auto fail = [&](const QString &text) {
        archive_write_close(w.a);
        QFile::remove(archivePath);
        return SetError(error, text);
    };
    // Members carry no user or group names, only the ids given, and source
    // times no later than a fixed build time.
    const qint64 now = BuildTime::now().toSecsSinceEpoch();
    auto writeHeader = [&](const QString &path, mode_t type, mode_t perm, qint64 size, qint64 sourceTime,
                           const QString &symlink) {
        const qint64 mtime = BuildTime::sourceTime(sourceTime).toSecsSinceEpoch();
        ArchiveEntry entry;
        archive_entry_set_pathname(entry.e, (QStringLiteral("./") + path).toUtf8().constData());
        archive_entry_set_filetype(entry.e, type);
        archive_entry_set_perm(entry.e, perm);
        archive_entry_set_uid(entry.e, uid);
        archive_entry_set_gid(entry.e, gid);
        archive_entry_set_mtime(entry.e, time_t(mtime), 0);
        archive_entry_set_size(entry.e, size);
        // Only links bring a target; directories and regular members pass a null string.
        if (!symlink.isNull())
            archive_entry_set_symlink(entry.e, symlink.toUtf8().constData());
        // A mere warning from libarchive also counts as failure here.
        return archive_write_header(w.a, entry.e) == ARCHIVE_OK;
    };
    auto writeMemory = [&](const QString &path, const QByteArray &data) {
        // The data may only follow a header that was accepted, which the order of the && operands
        // ensures.
        return writeHeader(path, AE_IFREG, 0644, data.size(), now, QString())
            && archive_write_data(w.a, data.constData(), size_t(data.size())) == data.size();
    };

    if (!writeMemory(listingName(destination), listing) || !writeMemory(md5ListName(destination), md5List))
        return fail(archivePath + QStringLiteral(": ") + w.error());

    QByteArray block(int(blockSize), Qt::Uninitialized);
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &entry = entries.at(i);
        const mode_t mode = entry.st.st_mode;
        // Removes the file type bits, which writeHeader() takes as a separate argument.
        const mode_t perm = mode & 07777;
        if (S_ISDIR(mode)) {
            if (!writeHeader(entry.relative, AE_IFDIR, perm, 0, entry.st.st_mtime, QString()))
                return fail(entry.info.filePath() + QStringLiteral(": ") + w.error());
            continue;
        }
        if (S_ISLNK(mode)) {
            // The target travels in the header, so a link has size 0 and no data follows.
            if (!writeHeader(entry.relative, AE_IFLNK, 0777, 0, entry.st.st_mtime, linkContent(entry.info.filePath())))
                return fail(entry.info.filePath() + QStringLiteral(": ") + w.error());
            continue;
        }
        QFile file(entry.info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return fail(entry.info.filePath() + QStringLiteral(": cannot be read"));
        if (!writeHeader(entry.relative, AE_IFREG, perm, entry.st.st_size, entry.st.st_mtime, QString()))
            return fail(entry.info.filePath() + QStringLiteral(": ") + w.error());
        // This second digest and the two tests beside it after the loop cover three cases: a file
        // that shrank leaves `remaining` above 0, one that grew is not at its end, and one of
        // equal size with other bytes differs in its digest.
        QCryptographicHash md5(QCryptographicHash::Md5);
        qint64 remaining = entry.st.st_size;
        while (remaining > 0) {
            // Never reads past the size declared in the header, so a growing file cannot overrun
            // its member. A file of 2.5 MiB takes at least three reads, as each is limited to 1
            // MiB. A read error or early end leaves the loop with `remaining` above 0.
            const qint64 n = file.read(block.data(), qMin<qint64>(remaining, blockSize));
            if (n <= 0)
                break;
            md5.addData(QByteArrayView(block.constData(), n));
            if (archive_write_data(w.a, block.constData(), size_t(n)) != n)
                return fail(archivePath + QStringLiteral(": ") + w.error());
            remaining -= n;
            if (progress)
                progress(n);
        }
        // The MD5 list was made in the first pass: a file that changed since
        // would fail its check on the device.
        if (remaining != 0 || !file.atEnd() || md5.result() != digests.at(i))
            return fail(entry.info.filePath() + QStringLiteral(" changed while it was archived"));
    }
    // Closing writes the buffered rest and the end of the archive, so a full disk may show only
    // here. fail() is not used because it would close the archive again.
    if (archive_write_close(w.a) != ARCHIVE_OK) {
        QFile::remove(archivePath);
        return SetError(error, archivePath + QStringLiteral(": ") + w.error());
    }
    return true;
}
