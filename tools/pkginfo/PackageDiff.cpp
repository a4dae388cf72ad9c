#include "tools/pkginfo/PackageDiff.h"

#include "tools/pkginfo/PackageContents.h"
#include "tools/pkginfo/PackageInspector.h"

#include "app/Output.h"
#include "chunks/TarChunk.h"
#include "pkg/Chunk.h"

#include <QJsonArray>
#include <QMap>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// What an entry is matched by across the two packages.
// Empty for what is never compared: the header (its values are), and codes
// of 20 and more.
QString keyOf(const ContentEntry &entry)
{
    const QString kind = Chunk::typeName(entry.type);
    switch (entry.kind()) {
    case PayloadKind::Header:
    case PayloadKind::Unknown:
        return QString();
    case PayloadKind::Description:
    case PayloadKind::SystemFile:
        return kind;
    case PayloadKind::Script:
    case PayloadKind::Directory:
    case PayloadKind::File:
    case PayloadKind::Link:
    case PayloadKind::Tar:
        return kind + QLatin1Char(' ') + entry.destination;
    }
    return QString();
}

// Fields that say where an entry lies, not what it installs.
bool isPlacement(const QString &field)
{
    // One longer chunk shifts every chunk after it; without this filter all of those would be
    // reported as changed.
    return field == QLatin1String("offset") || field == QLatin1String("payloadSize")
        || field == QLatin1String("dataOffset");
}

// Inserting an undefined value into a QJsonObject leaves the key out, so a field found on one side
// only yields a record with just "old" or just "new".
QJsonObject change(const QJsonValue &oldValue, const QJsonValue &newValue)
{
    return QJsonObject{{QStringLiteral("old"), oldValue}, {QStringLiteral("new"), newValue}};
}

// Walks the union of both key sets. A missing field reads as undefined, which differs from any
// stored value, so gained and lost fields count as changes too. An empty result means no
// difference beyond placement, and callers test for exactly that.
QJsonObject fieldChanges(const QJsonObject &oldObject, const QJsonObject &newObject)
{
    QJsonObject changes;
    QStringList fields = oldObject.keys();
    for (const QString &field : newObject.keys()) {
        if (!fields.contains(field))
            fields << field;
    }
    for (const QString &field : fields) {
        if (isPlacement(field))
            continue;
        if (oldObject.value(field) != newObject.value(field))
            changes[field] = change(oldObject.value(field), newObject.value(field));
    }
    return changes;
}

// Entries by key, in package order; a key met again gets its ordinal.
QList<QPair<QString, const ContentEntry *>> keyed(const PackageContents &contents)
{
    QList<QPair<QString, const ContentEntry *>> list;
    QMap<QString, int> seen;
    for (const ContentEntry &entry : contents.entries()) {
        QString key = keyOf(entry);
        if (key.isEmpty())
            continue;
        const int n = ++seen[key];
        if (n > 1)
            key += QStringLiteral(" #%1").arg(n);
        list << qMakePair(key, &entry);
    }
    return list;
}

// One line of a tar's listing or MD5 list, by the member path it names.
// The text stays in the list it was read from: a row costs a few words
// whatever the lines hold, so that a million members stay a few tens of
// megabytes on top of the lists themselves.
struct MemberRow
{
    const char *path;   // relative: no "./" in front, no "/" behind
    int pathLength;
    const char *text;   // the listing line, or the MD5 list's digest
    int textLength;
    int order;          // a path listed again: the later line counts
    bool isDigest;
};

bool pathLess(const MemberRow &a, const MemberRow &b)
{
    const int common = qMin(a.pathLength, b.pathLength);
    const int c = std::memcmp(a.path, b.path, size_t(common));
    return c != 0 ? c < 0 : a.pathLength < b.pathLength;
}

bool samePath(const MemberRow &a, const MemberRow &b)
{
    return a.pathLength == b.pathLength && std::memcmp(a.path, b.path, size_t(a.pathLength)) == 0;
}

// The relative form of a path given as bytes (TarInventory::relativePath).
void trimPath(const char *&path, int &length)
{
    while (length >= 2 && path[0] == '.' && path[1] == '/') {
        path += 2;
        length -= 2;
    }
    while (length > 0 && path[length - 1] == '/')
        --length;
    if (length == 1 && path[0] == '.')
        length = 0;
}

// Calls `line` with every line of `text`, a carriage return before the line
// end left out.
template <typename Line>
void eachLine(const QByteArray &text, Line &&line)
{
    const char *at = text.constData();
    const char *end = at + text.size();
    while (at < end) {
        const char *newline = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        const char *stop = newline ? newline : end;
        int length = int(stop - at);
        if (length > 0 && at[length - 1] == '\r')
            --length;
        line(at, length);
        at = newline ? newline + 1 : end;
    }
}

// The members of one tar as its two lists describe them, sorted by path.
// The lists are the tar's own (each at most PackageContents::maxListFileSize).
class ListedMembers
{
public:
    bool read(PackageContents &contents, const ContentEntry &entry)
    {
        if (!contents.readTar(entry, false, m_tar)) {
            m_tar = TarContents();
            return false;
        }
        // No room to spare beyond what the lines need: the lists and the
        // index are most of what a large comparison holds.
        m_tar.listing.squeeze();
        m_tar.md5List.squeeze();
        m_rows.reserve(size_t(m_tar.listing.count('\n') + m_tar.md5List.count('\n') + 2));
        int order = 0;
        eachLine(m_tar.listing, [&](const char *line, int length) { addListingLine(line, length, order++); });
        eachLine(m_tar.md5List, [&](const char *line, int length) { addDigestLine(line, length, order++); });
        std::sort(m_rows.begin(), m_rows.end(), [](const MemberRow &a, const MemberRow &b) {
            if (!samePath(a, b))
                return pathLess(a, b);
            if (a.isDigest != b.isDigest)
                return !a.isDigest;
            return a.order < b.order;
        });
        return true;
    }

    // Walks the members in path order: `member` gets the path and the
    // member's fields as the JSON document shows them.
    class Cursor
    {
    public:
        explicit Cursor(const std::vector<MemberRow> &rows)
            : m_rows(rows)
        {
        }
        bool atEnd() const { return m_at >= m_rows.size(); }
        const MemberRow &row() const { return m_rows[m_at]; }
        // The fields of the member at the cursor; moves past its rows.
        QJsonObject take()
        {
            const MemberRow *listing = nullptr;
            const MemberRow *digest = nullptr;
            const size_t first = m_at;
            for (; m_at < m_rows.size() && samePath(m_rows[m_at], m_rows[first]); ++m_at)
                (m_rows[m_at].isDigest ? digest : listing) = &m_rows[m_at];
            QJsonObject member = listing ? listingFields(*listing) : QJsonObject();
            if (digest)
                member[QStringLiteral("md5")] = QString::fromLatin1(digest->text, digest->textLength).toLower();
            return member;
        }

    private:
        const std::vector<MemberRow> &m_rows;
        size_t m_at = 0;
    };

    Cursor cursor() const { return Cursor(m_rows); }

private:
    static QJsonObject listingFields(const MemberRow &row)
    {
        QStringList fields;
        TarChunk::splitListingLine(QString::fromUtf8(row.text, row.textLength), fields);
        QJsonObject member;
        member[QStringLiteral("type")] = fields.at(0).left(1);
        member[QStringLiteral("permissions")] = fields.at(0);
        member[QStringLiteral("owner")] = fields.at(1);
        if (fields.at(0).startsWith(QLatin1Char('-')))
            member[QStringLiteral("size")] = fields.at(2).toLongLong();
        if (fields.size() == 8)
            member[QStringLiteral("target")] = fields.at(7);
        return member;
    }

    // The path field of a verbose listing line as TarChunk::splitListingLine
    // finds it: after five fields and the blanks that follow them; a link's
    // target after " -> " is not part of it.
    void addListingLine(const char *line, int length, int order)
    {
        int at = 0;
        for (int field = 0; field < 5; ++field) {
            const char *space = static_cast<const char *>(std::memchr(line + at, ' ', size_t(length - at)));
            if (!space)
                return;
            at = int(space - line);
            while (at < length && line[at] == ' ')
                ++at;
        }
        if (at >= length)
            return;
        const char *path = line + at;
        int pathLength = length - at;
        if (line[0] == 'l') {
            const QByteArrayView rest(path, pathLength);
            const qsizetype arrow = rest.indexOf(QByteArrayView(" -> "));
            if (arrow >= 0)
                pathLength = int(arrow);
        }
        // "./" itself is the archive's top, not a member.
        if (pathLength == 2 && path[0] == '.' && path[1] == '/')
            return;
        trimPath(path, pathLength);
        m_rows.push_back(MemberRow{path, pathLength, line, length, order, false});
    }

    void addDigestLine(const char *line, int length, int order)
    {
        // md5sum's form; a name with escapes is the rare case that needs a
        // copy of its own.
        const bool escaped = length > 0 && line[0] == '\\';
        const char *digest = escaped ? line + 1 : line;
        const int rest = escaped ? length - 1 : length;
        if (rest < 35 || digest[32] != ' ' || (digest[33] != ' ' && digest[33] != '*'))
            return;
        for (int i = 0; i < 32; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(digest[i])))
                return;
        }
        const char *path = digest + 34;
        int pathLength = rest - 34;
        if (escaped) {
            QByteArray name(path, pathLength);
            name.replace("\\n", "\n").replace("\\\\", "\\");
            m_unescaped.push_back(name);
            path = m_unescaped.back().constData();
            pathLength = int(m_unescaped.back().size());
        }
        trimPath(path, pathLength);
        m_rows.push_back(MemberRow{path, pathLength, digest, 32, order, true});
    }

    TarContents m_tar;
    std::vector<MemberRow> m_rows;
    std::deque<QByteArray> m_unescaped; // stays where it is as it grows
};

// The members of two tars walked side by side in path order.
QJsonObject memberChanges(const ListedMembers &oldMembers, const ListedMembers &newMembers)
{
    QJsonArray added;
    QJsonArray removed;
    QJsonArray changed;
    const auto pathText = [](const MemberRow &row) {
        return QStringLiteral("./") + QString::fromUtf8(row.path, row.pathLength);
    };
    ListedMembers::Cursor o = oldMembers.cursor();
    ListedMembers::Cursor n = newMembers.cursor();
    while (!o.atEnd() || !n.atEnd()) {
        if (n.atEnd() || (!o.atEnd() && pathLess(o.row(), n.row()))) {
            removed.append(pathText(o.row()));
            o.take();
        } else if (o.atEnd() || pathLess(n.row(), o.row())) {
            added.append(pathText(n.row()));
            n.take();
        } else {
            const QString path = pathText(o.row());
            const QJsonObject changes = fieldChanges(o.take(), n.take());
            if (!changes.isEmpty())
                changed.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("changes"), changes}});
        }
    }
    QJsonObject result;
    if (!added.isEmpty())
        result[QStringLiteral("added")] = added;
    if (!removed.isEmpty())
        result[QStringLiteral("removed")] = removed;
    if (!changed.isEmpty())
        result[QStringLiteral("changed")] = changed;
    return result;
}

// The type, texts and dates are taken from the package object because two headers have been read
// by now, and values shared by the process would describe only the later one.
QJsonObject headerJson(const PackageContents &contents)
{
    const HeaderChunk &header = contents.header();
    QJsonArray compatibility;
    for (const HeaderChunk::CompatibilityEntry &entry : header.compatibilityEntries())
        compatibility.append(QStringLiteral("0x%1/%2").arg(entry.machId, 8, 16, QLatin1Char('0')).arg(QString::fromLatin1(entry.customization)));
    return QJsonObject{
        {QStringLiteral("type"), qint64(contents.packageType())},
        {QStringLiteral("description"), contents.description()},
        {QStringLiteral("name"), contents.packageName()},
        {QStringLiteral("creationDate"), contents.creationDate()},
        {QStringLiteral("creationTime"), contents.creationTime()},
        {QStringLiteral("installerLib"), QStringLiteral("%1.%2").arg(header.installerLibMajor()).arg(header.installerLibMinor())},
        {QStringLiteral("format"), header.formatRequested()},
        {QStringLiteral("revision"), int(header.revision())},
        {QStringLiteral("compatibility"), compatibility},
    };
}

// Undefined, a field absent on that side, prints as "(none)", while a stored null prints as
// "none". Arrays recurse for their items.
QString valueText(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("(none)");
    if (value.isString())
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    if (value.isNull())
        return QStringLiteral("none");
    if (value.isBool())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (value.isArray()) {
        QStringList items;
        for (const QJsonValue &item : value.toArray())
            items << valueText(item);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    // Fixed notation without decimals keeps large sizes whole: 1048576 is not shortened to an
    // exponent form.
    return QString::number(value.toDouble(), 'f', 0);
}

// Yields for example: permissions "-rw-r--r--" -> "-rwxr-xr-x"; size 10 -> 12. Fields come in key
// order.
QString changesText(const QJsonObject &changes)
{
    QStringList parts;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QJsonObject c = it.value().toObject();
        parts << it.key() + QLatin1Char(' ') + valueText(c.value(QStringLiteral("old"))) + QStringLiteral(" -> ")
                     + valueText(c.value(QStringLiteral("new")));
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

// The packages are held by reference and must outlive this object. Both need a header already
// read, since compare() dereferences it.
PackageDiff::PackageDiff(PackageContents &oldPackage, PackageContents &newPackage)
    : m_old(oldPackage)
    , m_new(newPackage)
{
}

QJsonObject PackageDiff::compare()
{
    QJsonObject diff;
    diff[QStringLiteral("schema")] = QStringLiteral("ozm-pkg-diff/1");
    diff[QStringLiteral("old")] = m_old.package().fileName();
    diff[QStringLiteral("new")] = m_new.package().fileName();

    const QJsonObject oldHeader = headerJson(m_old);
    const QJsonObject newHeader = headerJson(m_new);
    diff[QStringLiteral("header")] = fieldChanges(oldHeader, newHeader);

    QMap<QString, QJsonObject> oldEntries;
    QMap<QString, const ContentEntry *> oldByKey;
    for (const auto &pair : keyed(m_old)) {
        oldEntries[pair.first] = PackageInspector::entryJson(m_old, *pair.second);
        oldByKey[pair.first] = pair.second;
    }
    QJsonArray added;
    QJsonArray changed;
    QStringList matched;
    for (const auto &pair : keyed(m_new)) {
        const QJsonObject newEntry = PackageInspector::entryJson(m_new, *pair.second);
        const auto old = oldEntries.constFind(pair.first);
        if (old == oldEntries.constEnd()) {
            added.append(QJsonObject{{QStringLiteral("key"), pair.first}, {QStringLiteral("entry"), newEntry}});
            continue;
        }
        matched << pair.first;
        QJsonObject changes = fieldChanges(old.value(), newEntry);
        QJsonObject members;
        if (pair.second->kind() == PayloadKind::Tar) {
            // One pair of tars at a time: their lists are held only here.
            ListedMembers oldMembers;
            ListedMembers newMembers;
            // An archive that cannot be read through lists no members.
            oldMembers.read(m_old, *oldByKey[pair.first]);
            newMembers.read(m_new, *pair.second);
            members = memberChanges(oldMembers, newMembers);
        }
        if (changes.isEmpty() && members.isEmpty())
            continue;
        QJsonObject record{{QStringLiteral("key"), pair.first}, {QStringLiteral("changes"), changes}};
        if (!members.isEmpty())
            record[QStringLiteral("members")] = members;
        changed.append(record);
    }
    QJsonArray removed;
    for (auto it = oldEntries.constBegin(); it != oldEntries.constEnd(); ++it) {
        if (!matched.contains(it.key()))
            removed.append(QJsonObject{{QStringLiteral("key"), it.key()}, {QStringLiteral("entry"), it.value()}});
    }
    diff[QStringLiteral("added")] = added;
    diff[QStringLiteral("removed")] = removed;
    diff[QStringLiteral("changed")] = changed;
    return diff;
}

// Looks only at the four result sections; the schema and the two file names are present in every
// report and say nothing about a difference.
bool PackageDiff::hasDifferences(const QJsonObject &diff)
{
    return !diff.value(QStringLiteral("header")).toObject().isEmpty() || !diff.value(QStringLiteral("added")).toArray().isEmpty()
        || !diff.value(QStringLiteral("removed")).toArray().isEmpty() || !diff.value(QStringLiteral("changed")).toArray().isEmpty();
}

// Marks lines with "-" for removed, "+" for added and "~" for changed. Removed and added entries
// print their key only; their full fields stay in the JSON.
void PackageDiff::printText(const QJsonObject &diff)
{
    PrintLine(QStringLiteral("--- ") + diff.value(QStringLiteral("old")).toString());
    PrintLine(QStringLiteral("+++ ") + diff.value(QStringLiteral("new")).toString());
    const QJsonObject header = diff.value(QStringLiteral("header")).toObject();
    if (!header.isEmpty())
        PrintLine(QStringLiteral("~ HEADER: ") + changesText(header));
    for (const QJsonValue &v : diff.value(QStringLiteral("removed")).toArray())
        PrintLine(QStringLiteral("- ") + v.toObject().value(QStringLiteral("key")).toString());
    for (const QJsonValue &v : diff.value(QStringLiteral("added")).toArray())
        PrintLine(QStringLiteral("+ ") + v.toObject().value(QStringLiteral("key")).toString());
    for (const QJsonValue &v : diff.value(QStringLiteral("changed")).toArray()) {
        const QJsonObject record = v.toObject();
        const QJsonObject changes = record.value(QStringLiteral("changes")).toObject();
        QString line = QStringLiteral("~ ") + record.value(QStringLiteral("key")).toString();
        // Without field changes the key stands alone, and the indented member lines below it tell
        // what differs.
        if (!changes.isEmpty())
            line += QStringLiteral(": ") + changesText(changes);
        PrintLine(line);
        const QJsonObject members = record.value(QStringLiteral("members")).toObject();
        for (const QJsonValue &m : members.value(QStringLiteral("removed")).toArray())
            PrintLine(QStringLiteral("    - ") + m.toString());
        for (const QJsonValue &m : members.value(QStringLiteral("added")).toArray())
            PrintLine(QStringLiteral("    + ") + m.toString());
        for (const QJsonValue &m : members.value(QStringLiteral("changed")).toArray())
            PrintLine(QStringLiteral("    ~ ") + m.toObject().value(QStringLiteral("path")).toString() + QStringLiteral(": ")
                      + changesText(m.toObject().value(QStringLiteral("changes")).toObject()));
    }
}
