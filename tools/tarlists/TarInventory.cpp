/*
 * Compares the contents of a tar archive with the verbose listing and the MD5 list stored inside
 * it and returns each mismatch as text. readArchiveFile() walks the archive once and fills a hash
 * of members, keyed by the path that relativePath() normalises, plus the raw text of the two
 * lists. problems() then works on a copy of that hash: checkListing() and checkMd5List() flag the
 * entries their lines name, and a last pass reports entries without a flag. Members and list
 * contents must therefore be added before problems() is called.
 */
#include "tools/tarlists/TarInventory.h"

#include "chunks/TarChunk.h"
#include "chunks/TarListing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace {

// Beyond this many, one more line says how many were left out.
constexpr int maxProblems = 20;

// Where a link points, seen from the archive's root: what the installer
// compares is the cleaned absolute path.
QString resolvedTarget(const QString &linkPath, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(target);
    // A relative target is resolved from the link's own directory: link usr/lib/a with target ../b
    // gives /.archive/usr/lib/../b, cleaned to /.archive/usr/b. The prefix keeps target b of a
    // top-level link, /.archive/b, apart from the absolute target /b.
    const int slash = linkPath.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash < 0 ? QString() : linkPath.left(slash);
    return QDir::cleanPath(QStringLiteral("/.archive/") + dir + QLatin1Char('/') + target);
}

} // namespace

// Appends to a list the caller owns, which must outlive this object because the destructor still
// writes to it. The limit looks at the size of that list, so two reports on one list share it,
// while each counts its own overflow.
class TarInventory::Report
{
public:
    // A muted report takes the texts and keeps none.
    explicit Report(QStringList &problems, bool muted = false) : m_problems(problems), m_muted(muted) {}
    ~Report()
    {
        // This line may exceed the limit: 25 problems sent to one report on an empty list leave 20
        // texts and one line with the number 5.
        if (m_left > 0)
            m_problems << QStringLiteral("%1 more problem(s) like these").arg(m_left);
    }
    void operator()(const QString &text)
    {
        if (m_muted)
            return;
        if (m_problems.size() < maxProblems)
            m_problems << text;
        else
            ++m_left;
    }

private:
    QStringList &m_problems;
    bool m_muted;
    int m_left = 0;
};

// An archive path without "./" or "/" at its ends; the root is empty.
QString TarInventory::relativePath(QString path)
{
    // The loops take repeated parts too, so "././a//" becomes "a" and "./" becomes empty. A
    // leading "/" stays, so "/a" and "a" are different keys.
    while (path.startsWith(QLatin1String("./")))
        path.remove(0, 2);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path == QLatin1String(".") ? QString() : path;
}

QList<QByteArray> TarInventory::lines(const QByteArray &text)
{
    // Text "a\nb\n" splits into "a", "b" and an empty piece after the last line end, which is
    // dropped. Empty lines elsewhere stay, so that the callers' line numbers match the file.
    QList<QByteArray> result = text.split('\n');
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
bool TarInventory::splitMd5Line(QByteArray line, QByteArray &digest, QString &path)
{
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    // 35 is 32 digits, two separators and at least one character of name. The length is tested
    // first because at() needs a valid index.
    if (line.size() < 35 || line.at(32) != ' ' || (line.at(33) != ' ' && line.at(33) != '*'))
        return false;
    // Lower case matches what toHex() gives for the archive's own digests, so checkMd5List() can
    // compare bytes. The caller's digest is overwritten even if the digit test below then fails.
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

// Members are initialised in the order the class declares them, so m_listing and m_md5List must
// stay declared ahead of the two names built from them.
TarInventory::TarInventory(const QString &destination)
    : m_listing(TarChunk::baseName(destination) + QStringLiteral("_tart"))
    , m_md5List(TarChunk::baseName(destination) + QStringLiteral("_md5"))
    , m_listingMember(QStringLiteral("./") + m_listing)
    , m_md5Member(QStringLiteral("./") + m_md5List)
{
}

// A path added twice keeps only the later member, with both flags back to false.
void TarInventory::addMember(const QString &path, const Member &member)
{
    m_entries.insert(relativePath(path), Entry{member});
}

// Copies the target's record as it stands now, so the target has to be added first. An unknown
// target gives a regular member of size 0 with an empty digest, which no valid MD5 line can match.
void TarInventory::addHardLink(const QString &path, const QString &target)
{
    Member unknownTarget;
    unknownTarget.type = '-';
    addMember(path, m_entries.value(relativePath(target), Entry{unknownTarget}).member);
}

// The key must be spelled exactly as listingMember() or md5ListMember() gives it, since the
// lookups use those strings unnormalised.
void TarInventory::setListContent(const QString &member, const QByteArray &content)
{
    m_lists.insert(member, content);
}

// Expects a path already passed through relativePath(). True means the problem has been reported
// and the caller should go on to its next line.
bool TarInventory::namesAListFile(const QString &relative, const QString &where, Report &report) const
{
    if (relative != m_listing && relative != m_md5List)
        return false;
    report(where + QStringLiteral("lists the list file ./") + relative
           + QStringLiteral(" itself, which the installer removes before it walks the listing"));
    return true;
}

QStringList TarInventory::problems(Scope scope) const
{
    QStringList problems;
    {
        // Both reports may add their overflow line when destroyed, so this block closes before the
        // final return.
        Report report(problems);
        // Coverage silences the mismatches but still runs both checks, because they set the flags
        // the last pass reads.
        Report mismatches(problems, scope == Scope::Coverage);
        bool complete = true;
        for (const QString &name : {m_listingMember, m_md5Member}) {
            if (!m_lists.contains(name)) {
                mismatches(QStringLiteral("has no member ") + name
                           + QStringLiteral(" (the installer checks the archive against it)"));
                complete = false;
            }
        }
        // Under Coverage a missing list gives an empty result, as its message went to the muted
        // report.
        if (!complete)
            return problems;

        // The checks set flags in this copy, so this method stays const and each call starts from
        // unflagged entries.
        QHash<QString, Entry> entries = m_entries;
        checkListing(entries, mismatches);
        checkMd5List(entries, mismatches);
        if (scope == Scope::InstallerChecks)
            return problems;

        // QHash has no fixed order; sorting makes the output, and the choice of texts that fit
        // under the limit, repeatable.
        QStringList names = entries.keys();
        std::sort(names.begin(), names.end());
        for (const QString &name : names) {
            const Entry &entry = entries.value(name);
            // The root and the two lists are exempt: the checks skip a "./" line and report any
            // line that names a list.
            if (name.isEmpty() || name == m_listing || name == m_md5List)
                continue;
            if (!entry.listed)
                report(QStringLiteral("./") + name + QStringLiteral(" is not in ") + m_listingMember);
            if (entry.member.type == '-' && !entry.inMd5List)
                report(QStringLiteral("./") + name + QStringLiteral(" is not in ") + m_md5Member);
        }
    }
    return problems;
}

void TarInventory::checkListing(QHash<QString, Entry> &entries, Report &report) const
{
    // Collects each parent directory of each member: usr/lib/a adds usr and usr/lib. An archive
    // can hold files without entries for their directories, and a listed directory found only here
    // is accepted below.
    QSet<QString> impliedDirs;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString &path = it.key();
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
            impliedDirs.insert(path.left(slash));
    }

    int number = 0;
    QStringList fields;
    for (const QByteArray &bytes : lines(m_lists.value(m_listingMember))) {
        ++number;
        const QString line = QString::fromUtf8(bytes);
        if (line.isEmpty())
            continue;
        const QString where = m_listingMember + QStringLiteral(" line %1: ").arg(number);
        fields.clear();
        TarListing::splitLine(line, fields);
        // The code below reads the size from field 2 and the path from field 5, so six fields are
        // the least it can use.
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
        if (namesAListFile(relative, where, report))
            continue;
        const char type = fields.at(0).at(0).toLatin1();
        auto entry = entries.find(relative);
        if (entry == entries.end()) {
            if (type != 'd' || !impliedDirs.contains(relative))
                report(where + path + QStringLiteral(" is not in the archive"));
            continue;
        }
        // Set before the comparisons, so a member listed with wrong details is reported for those
        // and not also as missing from the listing.
        entry->listed = true;
        if (type != '-' && type != 'd' && type != 'l')
            continue; // the installer does not check other kinds
        const Member &member = entry->member;
        if (member.type != type) {
            report(where + path
                   + QStringLiteral(" is listed as '%1' but is '%2' in the archive")
                         .arg(QString(QLatin1Char(type)), QString(QLatin1Char(member.type))));
            continue;
        }
        if (type == '-' && fields.at(2).toLongLong() != member.size)
            report(where + path + QStringLiteral(" is listed with %1 bytes but has %2").arg(fields.at(2)).arg(member.size));
        // Targets are compared after resolving, so for link bin/sh the spellings bash and ./bash
        // agree: both become /.archive/bin/bash.
        if (type == 'l' && fields.size() == 8
            && resolvedTarget(relative, fields.at(7)) != resolvedTarget(relative, member.target))
            report(where + path + QStringLiteral(" is listed pointing to ") + fields.at(7)
                   + QStringLiteral(" but points to ") + member.target);
    }
}

void TarInventory::checkMd5List(QHash<QString, Entry> &entries, Report &report) const
{
    int number = 0;
    for (const QByteArray &line : lines(m_lists.value(m_md5Member))) {
        ++number;
        if (line.isEmpty())
            continue;
        const QString where = m_md5Member + QStringLiteral(" line %1: ").arg(number);
        QByteArray digest;
        QString path;
        if (!splitMd5Line(line, digest, path)) {
            report(where + QStringLiteral("not in md5sum's form (digest, two blanks, name): ") + QString::fromUtf8(line));
            continue;
        }
        const QString relative = relativePath(path);
        if (namesAListFile(relative, where, report))
            continue;
        auto entry = entries.find(relative);
        // Hard links pass here, since addHardLink() gives them the record of the file they name.
        if (entry == entries.end() || entry->member.type != '-') {
            report(where + path + QStringLiteral(" is not a file in the archive"));
            continue;
        }
        // Flagged before the digests are compared, so a wrong digest does not also count as a
        // missing line.
        entry->inMd5List = true;
        if (entry->member.digest != digest)
            report(where + path + QStringLiteral(": the archive's file has the MD5 digest ")
                   + QString::fromLatin1(entry->member.digest));
    }
}

// On failure the inventory keeps the members read up to that point. Errors leave the loop by
// break, not return, so that the archive handle is freed at the end.
bool TarInventory::readArchiveFile(const QString &archivePath, TarInventory &inventory, QString *error)
{
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    QString why;
    bool ok = archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 64 * 1024) == ARCHIVE_OK;
    if (ok) {
        struct archive_entry *entry = nullptr;
        int r;
        // A warning still delivers a usable header, so reading goes on; any other result ends the
        // loop, and only ARCHIVE_EOF counts as success.
        while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const QString name = QString::fromUtf8(archive_entry_pathname(entry));
            // Tested before the file type, because a hard link entry can look like a regular file
            // while carrying no data, and would then be hashed as empty.
            if (const char *hardlink = archive_entry_hardlink(entry)) {
                inventory.addHardLink(name, QString::fromUtf8(hardlink));
                if (archive_read_data_skip(a) != ARCHIVE_OK) {
                    r = ARCHIVE_FATAL;
                    break;
                }
                continue;
            }
            Member member;
            const mode_t type = archive_entry_filetype(entry);
            member.type = type == AE_IFREG ? '-' : type == AE_IFDIR ? 'd' : type == AE_IFLNK ? 'l' : '?';
            if (member.type == 'l')
                member.target = QString::fromUtf8(archive_entry_symlink(entry));
            if (member.type != '-') {
                inventory.addMember(name, member);
                if (archive_read_data_skip(a) != ARCHIVE_OK) {
                    r = ARCHIVE_FATAL;
                    break;
                }
                continue;
            }
            member.size = archive_entry_size(entry);
            const bool isList = name == inventory.listingMember() || name == inventory.md5ListMember();
            // Decided from the size in the header, before any data is read; a list of exactly
            // maxListSize still passes.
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
            // Stricter than the header loop: a warning while reading data also fails the archive.
            // The member is added only after this test, with its digest complete.
            if (d != ARCHIVE_EOF) {
                r = ARCHIVE_FATAL;
                break;
            }
            member.digest = md5.result().toHex();
            inventory.addMember(name, member);
            if (isList)
                inventory.setListContent(name, content);
        }
        ok = r == ARCHIVE_EOF;
    }
    // The message belongs to the archive handle, so it is copied before the handle is freed. A
    // text in why comes first, since libarchive knows nothing of the size limit.
    if (!ok && error)
        *error = why.isEmpty() ? QString::fromLocal8Bit(archive_error_string(a)) : why;
    archive_read_free(a);
    return ok;
}

// True means only that the archive could be read; the lists match when problems is empty. On
// failure problems is left as it was. The list names come from destination, so the archive itself
// may have another name.
bool TarInventory::check(const QString &archive, const QString &destination, QStringList &problems, QString *error)
{
    TarInventory inventory(destination);
    if (!readArchiveFile(archive, inventory, error))
        return false;
    problems = inventory.problems();
    return true;
}
