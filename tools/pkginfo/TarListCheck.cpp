/*
 * Compares what was read from an unpacked tar with the two lists the tar carries and returns the
 * disagreements as a list of problems. checkTarLists runs one pass per list, and both passes
 * append to the same result. Each pass first walks the list's lines and looks them up among the
 * members, collecting the normalised paths it saw, then walks the members in archive order to find
 * those the list left out. The first walk yields problems marked as failing the installer, the
 * second yields ones it accepts.
 */
#include "TarListCheck.h"

#include "chunks/TarChunk.h"

#include <QSet>

namespace {

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Reports at most one problem for most lines: a missing member or a wrong type ends the line,
// since size and target mean nothing after that.
void checkListing(const TarContents &tar, QList<TarListProblem> &problems)
{
    QStringList fields;
    QSet<QString> listed;
    for (const QString &line : TarContents::textLines(tar.listing)) {
        TarChunk::splitListingLine(line, fields);
        if (fields.size() < 6) {
            problems.append({true, QStringLiteral("listing line with fewer than six fields: ") + line});
            continue;
        }
        if (fields.at(5) == QLatin1String("./"))
            continue;
        const QString path = TarContents::normalise(fields.at(5));
        // Recorded before the checks below, so an entry with a bad line is not reported a second
        // time as missing from the listing.
        listed.insert(path);
        const QString where = QStringLiteral("listed ./") + path;
        if (path == tar.md5ListName) {
            problems.append({true, where + QStringLiteral(": the MD5 list is removed before the listing is checked, so the installer fails on it")});
            continue;
        }
        const auto member = tar.members.constFind(path);
        if (member == tar.members.constEnd()) {
            problems.append({true, where + QStringLiteral(" is not in the archive")});
            continue;
        }
        // An empty first field gives a null type, which the next test skips; at(0) on an empty
        // string would be out of range.
        const QChar type = fields.at(0).isEmpty() ? QChar() : fields.at(0).at(0);
        if (type != QLatin1Char('-') && type != QLatin1Char('d') && type != QLatin1Char('l'))
            continue;
        // A listed '-' may be an 'h' member in the archive. The size test below needs '-' on both
        // sides, so such a member is accepted without comparing sizes.
        if (member->type != type && !(type == QLatin1Char('-') && member->type == QLatin1Char('h'))) {
            problems.append({true, where + QStringLiteral(" is listed as '%1' but is '%2' in the archive").arg(type).arg(member->type)});
            continue;
        }
        if (type == QLatin1Char('-') && member->type == QLatin1Char('-') && fields.at(2).toLongLong() != member->size)
            problems.append({true, where + QStringLiteral(" is listed with %1 bytes but has %2").arg(fields.at(2)).arg(member->size)});
        // With eight fields the name is at 5 and the target at 7; a link line split into any other
        // number of fields has its target left uncompared.
        if (type == QLatin1Char('l') && fields.size() == 8 && fields.at(7) != member->target)
            problems.append({true, where + QStringLiteral(" is listed pointing to '%1' but points to '%2'").arg(fields.at(7), member->target)});
    }
    for (const QString &path : tar.order) {
        if (!path.isEmpty() && !listed.contains(path) && path != tar.listingName && path != tar.md5ListName)
            problems.append({false, QStringLiteral("member ./") + path + QStringLiteral(" is not in the listing (installed, never checked)")});
    }
}

void checkMd5List(const TarContents &tar, QList<TarListProblem> &problems)
{
    QSet<QString> listed;
    for (const QString &line : TarContents::textLines(tar.md5List)) {
        if (line.isEmpty())
            continue;
        QByteArray digest;
        QString path;
        // The path comes back as the line wrote it and must be normalised before the lookup,
        // because the members are keyed by normalised paths.
        if (!TarContents::parseMd5Line(line, digest, path)) {
            problems.append({true, QStringLiteral("MD5 list line md5sum cannot read: ") + line});
            continue;
        }
        path = TarContents::normalise(path);
        listed.insert(path);
        const QString where = QStringLiteral("MD5 list names ./") + path;
        if (path == tar.md5ListName) {
            problems.append({true, where + QStringLiteral(": a list cannot hold its own digest")});
            continue;
        }
        const auto member = tar.members.constFind(path);
        // Only type '-' carries a digest to compare here, so a line naming a directory or a link
        // fails just as one naming an absent member does.
        if (member == tar.members.constEnd() || member->type != QLatin1Char('-')) {
            problems.append({true, where + QStringLiteral(", which is no regular member of the archive")});
            continue;
        }
        if (member->md5 != digest)
            problems.append({true, where + QStringLiteral(" with MD5 %1, the member's is %2").arg(hex(digest), hex(member->md5))});
    }
    for (const QString &path : tar.order) {
        const TarContents::Member &member = tar.members[path];
        // The listing may be left out of the MD5 list without a report, but if a line does name
        // it, its digest is compared like any other.
        if (member.type == QLatin1Char('-') && !listed.contains(path) && path != tar.md5ListName
            && path != tar.listingName)
            problems.append({false, QStringLiteral("regular member ./") + path + QStringLiteral(" is not in the MD5 list (never checked)")});
    }
}

} // namespace

// A missing list gives one failing problem and its pass is skipped, as otherwise every member
// would also come back as unlisted. The other list is still checked.
QList<TarListProblem> checkTarLists(const TarContents &tar)
{
    QList<TarListProblem> problems;
    if (!tar.hasListing)
        problems.append({true, QStringLiteral("the archive holds no listing ./") + tar.listingName});
    else
        checkListing(tar, problems);
    if (!tar.hasMd5List)
        problems.append({true, QStringLiteral("the archive holds no MD5 list ./") + tar.md5ListName});
    else
        checkMd5List(tar, problems);
    return problems;
}
