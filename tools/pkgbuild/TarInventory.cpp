/*
 * Compares a tar archive's members with the two lists stored inside it and collects the
 * differences as text. readMembers() goes through the archive with libarchive and fills two
 * hashes: the members, keyed by relative path, and the raw text of the lists, keyed by member
 * name. check() then walks the listing and the MD5 list, marking the members each one names, and
 * at last looks for members left without a mark. That last pass therefore has to follow the other
 * two. An unreadable archive makes the call fail; a mismatch just adds a problem line.
 */
#include "TarInventory.h"

#include "TarArchiver.h"
#include "WriterErrors.h"

#include "chunks/TarChunk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

namespace {

// The lists are read into memory; the installer's own lists of a 100,000
// files are a few MiB.
constexpr qint64 maxListSize = 64 * 1024 * 1024;
// Beyond this many, one more line says how many were left out.
constexpr int maxProblems = 20;

// What the archive holds under one path. Type, size, target and digest are filled while the
// archive is read; the two flags start false and are set while the lists are compared, so a flag
// still false at the end means that the list lacks the member.
struct Member
{
    QChar type; // '-' regular (also a hard link), 'd' directory, 'l' link, '?' other
    qint64 size = 0;
    QString target;     // of a link
    QByteArray digest;  // of a regular member, hexadecimal
    bool listed = false;
    bool inMd5List = false;
};

// An archive path without "./" or "/" at its ends; the root is empty.
QString relativePath(QString path)
{
    // Members, listing paths and MD5 list paths are all reduced here before they are looked up, so
    // "././a/b/" and "a/b" meet under the key "a/b". An absolute path keeps its leading slash.
    while (path.startsWith(QLatin1String("./")))
        path.remove(0, 2);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path == QLatin1String(".") ? QString() : path;
}

// Where a link points, seen from the archive's root: what the installer
// compares is the cleaned absolute path.
QString resolvedTarget(const QString &linkPath, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(target);
    const int slash = linkPath.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash < 0 ? QString() : linkPath.left(slash);
    // The made-up root "/.archive/" lets cleanPath() resolve "..": the link "a/b" to "../c"
    // becomes "/.archive/a/../c" and then "/.archive/c". Two spellings of one target, such as "c"
    // and "./c", so compare equal.
    return QDir::cleanPath(QStringLiteral("/.archive/") + dir + QLatin1Char('/') + target);
}

QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> result = text.split('\n');
    // The line end that closes the text leaves one empty piece behind it, which is no line. Empty
    // lines in between stay, because the callers count them for their line numbers: "a\n\nb\n"
    // gives "a", "" and "b". An empty text gives no lines.
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    for (QByteArray &line : result) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return result;
}

// md5sum's form: 32 hexadecimal digits, a blank, a blank or "*", the name; a
// leading backslash marks a name with escaped backslashes and line ends.
bool splitMd5Line(QByteArray line, QByteArray &digest, QString &path)
{
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    // The shortest possible line has 35 bytes: 32 digits, two separators and a name of one byte.
    // Testing the size first also keeps the at() calls within the line.
    if (line.size() < 35 || line.at(32) != ' ' || (line.at(33) != ' ' && line.at(33) != '*'))
        return false;
    // Lower case, because the digests taken from the archive come from toHex(), which writes lower
    // case, and the two are compared byte for byte.
    digest = line.left(32).toLower();
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    QByteArray name = line.mid(34);
    if (escaped)
        name.replace("\\n", "\n").replace("\\\\", "\\");
    path = QString::fromUtf8(name);
    return true;
}

// Caps the problem list at maxProblems and counts the rest. With 23 problems the list holds 20
// texts and then "3 more problem(s) like these".
class Report
{
public:
    explicit Report(QStringList &problems) : m_problems(problems) {}
    // The closing line is added on destruction, so it reaches the caller's list on whichever
    // return ends check().
    ~Report()
    {
        if (m_left > 0)
            m_problems << QStringLiteral("%1 more problem(s) like these").arg(m_left);
    }
    void operator()(const QString &text)
    {
        if (m_problems.size() < maxProblems)
            m_problems << text;
        else
            ++m_left;
    }

private:
    QStringList &m_problems;
    int m_left = 0;
};

// Reads the archive through once, digesting each regular member block by block; just the content
// of the two lists is kept in memory. A list is recognised by its exact member name, with the
// leading "./".
bool readMembers(const QString &archivePath, const QStringList &listNames, QHash<QString, Member> &members,
                 QHash<QString, QByteArray> &lists, QString *error)
{
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    QString why;
    bool ok = archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 64 * 1024) == ARCHIVE_OK;
    if (ok) {
        struct archive_entry *entry = nullptr;
        int r;
        // ARCHIVE_WARN still delivers a usable entry, so reading goes on; any other result ends
        // the loop and is judged below.
        while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const QString name = QString::fromUtf8(archive_entry_pathname(entry));
            const bool isList = listNames.contains(name);
            Member member;
            const mode_t type = archive_entry_filetype(entry);
            const char *hardlink = archive_entry_hardlink(entry);
            if (hardlink) {
                // Unpacked, a hard link is another name of its target's data.
                Member unknownTarget;
                unknownTarget.type = QLatin1Char('-');
                // The target's type, size and digest are copied, which works when the target came
                // earlier in the archive. Otherwise the link counts as a regular member of size 0
                // without a digest.
                member = members.value(relativePath(QString::fromUtf8(hardlink)), unknownTarget);
                // The copy stands for a path of its own, which the lists have to name separately.
                member.listed = member.inMd5List = false;
            } else if (type == AE_IFREG) {
                member.type = QLatin1Char('-');
                member.size = archive_entry_size(entry);
            } else if (type == AE_IFDIR) {
                member.type = QLatin1Char('d');
            } else if (type == AE_IFLNK) {
                member.type = QLatin1Char('l');
                member.target = QString::fromUtf8(archive_entry_symlink(entry));
            } else {
                member.type = QLatin1Char('?');
            }
            if (!hardlink && member.type == QLatin1Char('-')) {
                // Tested on the declared size, before any content is read into memory.
                if (isList && member.size > maxListSize) {
                    why = name + QStringLiteral(" is larger than 64 MiB");
                    r = ARCHIVE_FATAL;
                    break;
                }
                QCryptographicHash md5(QCryptographicHash::Md5);
                QByteArray content;
                const void *block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                int d;
                while ((d = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
                    md5.addData(QByteArrayView(static_cast<const char *>(block), qsizetype(size)));
                    if (isList)
                        content.append(static_cast<const char *>(block), qsizetype(size));
                }
                // The block loop must end at the end of the member's data; any other result means
                // damaged data, and the whole read fails.
                if (d != ARCHIVE_EOF) {
                    r = ARCHIVE_FATAL;
                    break;
                }
                member.digest = md5.result().toHex();
                if (isList)
                    lists.insert(name, content);
            } else if (archive_read_data_skip(a) != ARCHIVE_OK) {
                r = ARCHIVE_FATAL;
                break;
            }
            // A path that occurs again replaces the earlier member, so the last one is what the
            // lists are compared with.
            members.insert(relativePath(name), member);
        }
        // The loop has succeeded only when it ran into the end of the archive. The breaks above
        // set ARCHIVE_FATAL so that they fail here.
        ok = r == ARCHIVE_EOF;
    }
    // The error text belongs to the archive handle and has to be copied before the handle is
    // freed.
    if (!ok)
        SetError(error, why.isEmpty() ? QString::fromLocal8Bit(archive_error_string(a)) : why);
    archive_read_free(a);
    return ok;
}

} // namespace

bool TarInventory::check(const QString &archive, const QString &destination, QStringList &problems, QString *error)
{
    problems.clear();
    const QString listing = TarArchiver::listingName(destination);
    const QString md5List = TarArchiver::md5ListName(destination);
    const QString listingMember = QStringLiteral("./") + listing;
    const QString md5Member = QStringLiteral("./") + md5List;
    QHash<QString, Member> members;
    QHash<QString, QByteArray> lists;
    if (!readMembers(archive, {listingMember, md5Member}, members, lists, error))
        return false;

    // Created after the early return for an unreadable archive, and works on the list cleared
    // above.
    Report report(problems);
    bool complete = true;
    for (const QString &name : {listingMember, md5Member}) {
        if (!lists.contains(name)) {
            report(QStringLiteral("has no member ") + name + QStringLiteral(" (the installer checks the archive against it)"));
            complete = false;
        }
    }
    // Without both lists the comparison would report almost every member, so the missing list is
    // all that is said. The archive itself was readable, hence true.
    if (!complete)
        return true;
    const QSet<QString> listFiles = {listing, md5List};
    // Tells the caller to skip the line after reporting it; such an entry is not compared any
    // further.
    auto namesAListFile = [&](const QString &relative, const QString &where) {
        if (!listFiles.contains(relative))
            return false;
        report(where + QStringLiteral("lists the list file ./") + relative
               + QStringLiteral(" itself, which the installer removes before it walks the listing"));
        return true;
    };
    QSet<QString> impliedDirs;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        // Collects each parent of a member path: "a/b/c" gives "a" and "a/b". An archive need not
        // hold members for these directories, and a listing that names them is still accepted.
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0; slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            impliedDirs.insert(it.key().left(slash));
    }

    int number = 0;
    QStringList fields;
    for (const QByteArray &bytes : lines(lists.value(listingMember))) {
        ++number;
        const QString line = QString::fromUtf8(bytes);
        if (line.isEmpty())
            continue;
        const QString where = listingMember + QStringLiteral(" line %1: ").arg(number);
        fields.clear();
        TarChunk::splitListingLine(line, fields);
        // Field 0 begins with the type letter, field 2 is the size and field 5 the path; a link's
        // line has eight fields, with the target in the last.
        if (fields.size() < 6) {
            report(where + QStringLiteral("not a line of the tar tool's verbose listing: ") + line);
            continue;
        }
        const QString &path = fields.at(5);
        if (path == QLatin1String("./"))
            continue;
        if (!path.startsWith(QLatin1String("./"))) {
            report(where + path + QStringLiteral(": the installer takes listed paths to begin with ./"));
            continue;
        }
        const QString relative = relativePath(path);
        if (namesAListFile(relative, where))
            continue;
        const QChar type = fields.at(0).at(0);
        auto member = members.find(relative);
        if (member == members.end()) {
            if (type != QLatin1Char('d') || !impliedDirs.contains(relative))
                report(where + path + QStringLiteral(" is not in the archive"));
            continue;
        }
        // Set before the type and size are compared, so a member listed wrongly is reported for
        // that and not a second time as unlisted.
        member->listed = true;
        if (type != QLatin1Char('-') && type != QLatin1Char('d') && type != QLatin1Char('l'))
            continue; // the installer does not check other kinds
        if (member->type != type) {
            report(where + path + QStringLiteral(" is listed as '%1' but is '%2' in the archive").arg(type, member->type));
            continue;
        }
        if (type == QLatin1Char('-') && fields.at(2).toLongLong() != member->size)
            report(where + path + QStringLiteral(" is listed with %1 bytes but has %2").arg(fields.at(2)).arg(member->size));
        // Both targets are resolved from the link's own directory, so a difference in spelling
        // alone is no problem.
        if (type == QLatin1Char('l') && fields.size() == 8
            && resolvedTarget(relative, fields.at(7)) != resolvedTarget(relative, member->target))
            report(where + path + QStringLiteral(" is listed pointing to ") + fields.at(7)
                   + QStringLiteral(" but points to ") + member->target);
    }

    number = 0;
    for (const QByteArray &line : lines(lists.value(md5Member))) {
        ++number;
        if (line.isEmpty())
            continue;
        const QString where = md5Member + QStringLiteral(" line %1: ").arg(number);
        QByteArray digest;
        QString path;
        if (!splitMd5Line(line, digest, path)) {
            report(where + QStringLiteral("not in md5sum's form (digest, two blanks, name): ") + QString::fromUtf8(line));
            continue;
        }
        const QString relative = relativePath(path);
        if (namesAListFile(relative, where))
            continue;
        auto member = members.find(relative);
        // Links and directories have no digest of their own here, so naming one in the MD5 list is
        // a problem too.
        if (member == members.end() || member->type != QLatin1Char('-')) {
            report(where + path + QStringLiteral(" is not a file in the archive"));
            continue;
        }
        member->inMd5List = true;
        if (member->digest != digest)
            report(where + path + QStringLiteral(": the archive's file has the MD5 digest ")
                   + QString::fromLatin1(member->digest));
    }

    QStringList names = members.keys();
    // QHash gives its keys in no fixed order; sorting makes the report the same from run to run,
    // including which problems fall under the cap.
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const Member &member = members.value(name);
        // The root has no entry to look for, and the list files must not be named in the lists at
        // all.
        if (name.isEmpty() || listFiles.contains(name))
            continue;
        if (!member.listed)
            report(QStringLiteral("./") + name + QStringLiteral(" is not in ") + listingMember);
        if (member.type == QLatin1Char('-') && !member.inMd5List)
            report(QStringLiteral("./") + name + QStringLiteral(" is not in ") + md5Member);
    }
    return true;
}
