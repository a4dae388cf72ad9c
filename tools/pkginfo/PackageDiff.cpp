#include "tools/pkginfo/PackageDiff.h"

#include "tools/pkginfo/PackageContents.h"
#include "tools/pkginfo/PackageInspector.h"

#include "app/Output.h"
#include "chunks/TarListing.h"
#include "pkg/Chunk.h"

#include <QJsonArray>
#include <QMap>

namespace {

// What an entry is matched by across the two packages.
QString keyOf(const ContentEntry &entry)
{
    const QString kind = Chunk::typeName(entry.type);
    if (entry.type == Chunk::XML || entry.isSysFile())
        return kind;
    return kind + QLatin1Char(' ') + entry.destination;
}

// Fields that say where an entry lies, not what it installs.
bool isPlacement(const QString &field)
{
    return field == QLatin1String("offset") || field == QLatin1String("payloadSize")
        || field == QLatin1String("dataOffset");
}

QJsonObject change(const QJsonValue &oldValue, const QJsonValue &newValue)
{
    return QJsonObject{{QStringLiteral("old"), oldValue}, {QStringLiteral("new"), newValue}};
}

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
        if (entry.type == Chunk::HEADER || entry.type >= quint32(Chunk::typeCount))
            continue;
        QString key = keyOf(entry);
        const int n = ++seen[key];
        if (n > 1)
            key += QStringLiteral(" #%1").arg(n);
        list << qMakePair(key, &entry);
    }
    return list;
}

// A tar's members as its listing and MD5 list describe them.
QMap<QString, QJsonObject> listedMembers(PackageContents &contents, const ContentEntry &entry)
{
    QMap<QString, QJsonObject> members;
    TarContents tar;
    if (!contents.readTar(entry, false, tar))
        return members;
    QStringList fields;
    for (const QByteArray &bytes : TarInventory::lines(tar.listing)) {
        const QString line = QString::fromUtf8(bytes);
        fields.clear();
        TarListing::splitLine(line, fields);
        if (fields.size() < 6 || fields.at(5) == QLatin1String("./"))
            continue;
        QJsonObject member;
        member[QStringLiteral("type")] = fields.at(0).left(1);
        member[QStringLiteral("permissions")] = fields.at(0);
        member[QStringLiteral("owner")] = fields.at(1);
        if (fields.at(0).startsWith(QLatin1Char('-')))
            member[QStringLiteral("size")] = fields.at(2).toLongLong();
        if (fields.size() == 8)
            member[QStringLiteral("target")] = fields.at(7);
        members[TarInventory::relativePath(fields.at(5))] = member;
    }
    for (const QByteArray &line : TarInventory::lines(tar.md5List)) {
        QByteArray digest;
        QString path;
        if (!TarInventory::splitMd5Line(line, digest, path))
            continue;
        QJsonObject &member = members[TarInventory::relativePath(path)];
        member[QStringLiteral("md5")] = QString::fromLatin1(digest);
    }
    return members;
}

QJsonObject memberChanges(const QMap<QString, QJsonObject> &oldMembers, const QMap<QString, QJsonObject> &newMembers)
{
    QJsonArray added;
    QJsonArray removed;
    QJsonArray changed;
    for (auto it = newMembers.constBegin(); it != newMembers.constEnd(); ++it) {
        if (!oldMembers.contains(it.key()))
            added.append(QStringLiteral("./") + it.key());
    }
    for (auto it = oldMembers.constBegin(); it != oldMembers.constEnd(); ++it) {
        const auto other = newMembers.constFind(it.key());
        if (other == newMembers.constEnd()) {
            removed.append(QStringLiteral("./") + it.key());
            continue;
        }
        const QJsonObject changes = fieldChanges(it.value(), other.value());
        if (!changes.isEmpty())
            changed.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("./") + it.key()},
                                       {QStringLiteral("changes"), changes}});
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
    return QString::number(value.toDouble(), 'f', 0);
}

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
        if (pair.second->type == Chunk::TAR)
            members = memberChanges(listedMembers(m_old, *oldByKey[pair.first]), listedMembers(m_new, *pair.second));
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

bool PackageDiff::hasDifferences(const QJsonObject &diff)
{
    return !diff.value(QStringLiteral("header")).toObject().isEmpty() || !diff.value(QStringLiteral("added")).toArray().isEmpty()
        || !diff.value(QStringLiteral("removed")).toArray().isEmpty() || !diff.value(QStringLiteral("changed")).toArray().isEmpty();
}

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
