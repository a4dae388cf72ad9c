/*
 * Examines one package and reports it either as lines of text or as one JSON document, ending in a
 * verdict. inspect() drives it: it opens the package, lists its volumes, checks digest and
 * signature, then shows the header and the chunk entries, and only at the end weighs what it
 * found. Text is printed as the facts come in, while the JSON document is filled alongside and
 * printed once, just before returning. Each entry goes through printEntryDetail() in text mode or
 * entryJson() in JSON mode. PackageDiff builds its comparison on entryJson() as well, so its key
 * names and values are shared by both tools. The reason for a verdict other than Good is left in
 * m_problem.
 */
#include "tools/pkginfo/PackageInspector.h"

#include "tools/pkginfo/PackageContents.h"

#include "app/Output.h"
#include "pkg/Chunk.h"
#include "pkg/HeaderChunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// An empty digest becomes "(none)", so that a report line never has a blank where the value
// belongs. The JSON code calls toHex() directly instead and keeps the empty string.
QString hex(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QStringLiteral("(none)") : QString::fromLatin1(bytes.toHex());
}

// Control characters are spelled out so that a name read from the package cannot break a report
// line or disturb the terminal: a tab (0x09) becomes \x09, and 0x7f becomes \x7f. Other characters
// pass through as they are.
QString quoted(const QString &text)
{
    QString out;
    for (QChar c : text)
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Zero is a real condition number; only negative values mean that nothing gates the entry.
QString conditionText(int condition)
{
    return condition < 0 ? QStringLiteral("none") : QString::number(condition);
}

// No condition becomes a JSON null, not a missing key. PackageDiff prints null as "none" and an
// absent key as "(none)", so an entry that gains condition 2 reads "condition none -> 2".
QJsonValue conditionJson(int condition)
{
    return condition < 0 ? QJsonValue() : QJsonValue(condition);
}

// The mode means different things by file system: ext3 entries have an owner and octal
// permissions, the others only FAT letters. An entry with the letters AR gives "FAT flags AR", one
// without letters "FAT flags none".
QString ownerText(const ContentEntry &entry)
{
    if (!entry.isExt3)
        return QStringLiteral("FAT flags ") + (PackageContents::modeText(entry).isEmpty() ? QStringLiteral("none") : PackageContents::modeText(entry));
    return QStringLiteral("uid %1 gid %2 mode %3").arg(entry.uid).arg(entry.gid).arg(PackageContents::modeText(entry));
}

// Where a content entry goes and with what owner, mode and condition.
void addPlacement(QJsonObject &o, const ContentEntry &entry)
{
    // For a link, entryJson() has already stored this same field under "path".
    if (entry.kind() != PayloadKind::Link)
        o[QStringLiteral("destination")] = entry.destination;
    o[QStringLiteral("condition")] = conditionJson(entry.condition);
    // Without an owner, uid, gid and mode still hold their default zeros, which would read as real
    // values. The keys are left out instead.
    if (!entry.hasOwner)
        return;
    o[QStringLiteral("ext3")] = entry.isExt3;
    // The two sets of keys exclude each other. A file that moves from ext3 to FAT between two
    // packages therefore shows in a diff as uid, gid and mode gone and fatFlags new.
    if (entry.isExt3) {
        o[QStringLiteral("uid")] = entry.uid;
        o[QStringLiteral("gid")] = entry.gid;
        o[QStringLiteral("mode")] = PackageContents::modeText(entry);
    } else {
        o[QStringLiteral("fatFlags")] = PackageContents::modeText(entry);
    }
}

} // namespace

void printJson(const QJsonObject &doc)
{
    // Indented output ends with a line break; without trimmed() the split would yield an empty
    // last line.
    const QString text = QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Indented));
    for (const QString &line : text.trimmed().split(QLatin1Char('\n')))
        PrintLine(line);
}

// Nothing is opened here. Each inspect() call opens the package anew in a PackageContents of its
// own.
PackageInspector::PackageInspector(const QString &fileName)
    : m_fileName(fileName)
{
}

// Stores the reason and hands back the verdict, so that a caller can refuse in a single return
// statement.
PackageInspector::Verdict PackageInspector::refuse(const QString &why)
{
    m_problem = why;
    return Refused;
}

// Describes one entry as JSON, for inspect() and for PackageDiff. PackageDiff compares these
// objects key by key and skips offset, payloadSize and dataOffset by name, so a new key that only
// tells where an entry lies must be added to its isPlacement(), or every shifted entry counts as
// changed.
QJsonObject PackageInspector::entryJson(PackageContents &contents, const ContentEntry &entry)
{
    // QJsonObject keeps its keys sorted, so the order of the assignments below does not show in
    // the output.
    QJsonObject o;
    o[QStringLiteral("offset")] = entry.offset;
    o[QStringLiteral("type")] = qint64(entry.type);
    o[QStringLiteral("kind")] = Chunk::typeName(entry.type);
    o[QStringLiteral("payloadSize")] = qint64(entry.payloadSize);
    // The fields of an unreadable entry may be mere defaults, so only its place and the reason are
    // given. A cut entry is tested first because its problem text may be empty.
    if (!entry.readable()) {
        o[QStringLiteral("problem")] = entry.cut ? QStringLiteral("the chunk is cut short by the end of the package") : entry.problem;
        return o;
    }
    const PayloadKind kind = entry.kind();
    // The header's values have an object of their own in inspect(), and a chunk of unknown kind
    // has no fields to show.
    if (kind == PayloadKind::Header || kind == PayloadKind::Unknown)
        return o;
    // A negative offset marks a kind without stored data, such as a directory; both keys are then
    // absent.
    if (entry.dataOffset >= 0) {
        o[QStringLiteral("dataOffset")] = entry.dataOffset;
        o[QStringLiteral("storedSize")] = entry.storedSize;
    }
    switch (kind) {
    case PayloadKind::Header:
    case PayloadKind::Unknown:
        return o;
    // The digest is computed here by decoding the data instead of being taken from entry.md5. With
    // it a diff notices a text that changed but kept its length. If decoding fails, the md5 key is
    // left out.
    case PayloadKind::Description: {
        o[QStringLiteral("size")] = entry.size;
        QByteArray md5;
        qint64 bytes = 0;
        if (contents.decodeDigest(entry, md5, bytes))
            o[QStringLiteral("md5")] = QString::fromLatin1(md5.toHex());
        return o;
    }
    case PayloadKind::SystemFile:
        o[QStringLiteral("md5")] = QString::fromLatin1(entry.md5.toHex());
        // Null stands for a system file this installer never writes to the device.
        o[QStringLiteral("deviceFile")] = entry.destination.isEmpty() ? QJsonValue() : QJsonValue(entry.destination);
        o[QStringLiteral("size")] = entry.size;
        return o;
    case PayloadKind::Script:
        o[QStringLiteral("md5")] = QString::fromLatin1(entry.md5.toHex());
        o[QStringLiteral("name")] = entry.destination;
        // Null for an ordinary script; a condition script gives the number of the condition it
        // decides.
        o[QStringLiteral("decides")] = conditionJson(entry.decides);
        o[QStringLiteral("size")] = entry.size;
        return o;
    case PayloadKind::Directory:
        addPlacement(o, entry);
        return o;
    case PayloadKind::Link:
        o[QStringLiteral("path")] = entry.destination;
        o[QStringLiteral("target")] = entry.target;
        o[QStringLiteral("check")] = PackageContents::checkName(entry.check);
        addPlacement(o, entry);
        return o;
    case PayloadKind::File:
        o[QStringLiteral("md5")] = QString::fromLatin1(entry.md5.toHex());
        addPlacement(o, entry);
        o[QStringLiteral("size")] = entry.size;
        o[QStringLiteral("compression")] = PackageContents::compressionName(entry.compression);
        o[QStringLiteral("encryption")] = PackageContents::encryptionName(entry.encryption);
        o[QStringLiteral("date")] = entry.date;
        o[QStringLiteral("time")] = entry.time;
        return o;
    case PayloadKind::Tar: {
        o[QStringLiteral("md5")] = QString::fromLatin1(entry.md5.toHex());
        addPlacement(o, entry);
        // The size as the chunk's own field states it, kept apart from storedSize, which counts
        // the archive bytes in the payload.
        o[QStringLiteral("archiveSizeField")] = qint64(entry.archiveFileSize);
        TarContents tar;
        // Reads the whole archive through, so this is the costly kind for large packages. Member
        // digests are not asked for, because only the count and the flags are used here.
        const bool read = contents.readTar(entry, false, tar);
        o[QStringLiteral("listing")] = tar.listingName;
        o[QStringLiteral("md5List")] = tar.md5ListName;
        if (read) {
            o[QStringLiteral("members")] = tar.memberCount;
            o[QStringLiteral("hasListing")] = tar.hasListing;
            o[QStringLiteral("hasMd5List")] = tar.hasMd5List;
            o[QStringLiteral("postTarScript")] = tar.hasPostTarScript;
        } else {
            // Only the archive is at fault here, so the fields set above stay in the object,
            // unlike for an entry whose own fields cannot be read.
            o[QStringLiteral("problem")] = tar.error;
        }
        return o;
    }
    }
    return o;
}

// Prints the indented line below an entry's chunk line in the text report. It expects inspect() to
// have printed the chunk line already.
void PackageInspector::printEntryDetail(PackageContents &contents, const ContentEntry &entry)
{
    const QString indent = QStringLiteral("    ");
    // The chunk line printed by inspect() already says that the entry is cut short.
    if (entry.cut)
        return;
    if (!entry.problem.isEmpty()) {
        PrintLine(indent + QStringLiteral("(fields cannot be read: ") + entry.problem + QLatin1Char(')'));
        return;
    }
    const QString md5 = QStringLiteral("md5 ") + hex(entry.md5);
    switch (entry.kind()) {
    case PayloadKind::Header:
    case PayloadKind::Unknown:
        return;
    case PayloadKind::Description:
        // The text report gives only the size; the digest, which needs the data decoded, appears
        // in the JSON form.
        PrintLine(indent + QStringLiteral("package description, %1 bytes").arg(entry.size));
        return;
    case PayloadKind::Script:
        PrintLine(indent + QStringLiteral("script %1, %2 bytes, %3, %4")
                               .arg(quoted(entry.destination))
                               .arg(entry.size)
                               .arg(entry.decides < 0 ? QStringLiteral("ordinary")
                                                      : QStringLiteral("decides condition %1").arg(entry.decides),
                                    md5));
        return;
    case PayloadKind::Directory:
        // All three values go into one arg() call, which replaces them in a single pass, so a "%2"
        // inside a destination is left as it is.
        PrintLine(indent + QStringLiteral("dir %1, %2, condition %3")
                               .arg(quoted(entry.destination), ownerText(entry), conditionText(entry.condition)));
        return;
    case PayloadKind::File:
        // The three single calls fill %1 to %3, and the last call fills %4 to %10 with its seven
        // values in order. A new field must keep markers and arguments in step.
        PrintLine(indent + QStringLiteral("file %1, %2 bytes (stored %3), compression %4, encryption %5, %6, condition %7, date %8 %9, %10")
                               .arg(quoted(entry.destination))
                               .arg(entry.size)
                               .arg(entry.storedSize)
                               .arg(PackageContents::compressionName(entry.compression),
                                    PackageContents::encryptionName(entry.encryption), ownerText(entry),
                                    conditionText(entry.condition), entry.date, entry.time, md5));
        return;
    case PayloadKind::Link:
        PrintLine(indent + QStringLiteral("link %1 -> %2, uid %3 gid %4, check %5, condition %6")
                               .arg(quoted(entry.destination), quoted(entry.target))
                               .arg(entry.uid)
                               .arg(entry.gid)
                               .arg(PackageContents::checkName(entry.check), conditionText(entry.condition)));
        return;
    case PayloadKind::Tar: {
        TarContents tar;
        const bool read = contents.readTar(entry, false, tar);
        // An archive that cannot be read through still gets its line, with the error in place of
        // the member count.
        QString members = read ? QStringLiteral("%1 members").arg(tar.memberCount)
                               : QStringLiteral("unreadable: ") + tar.error;
        if (read && tar.hasPostTarScript)
            members += QStringLiteral(", with post_tar.sh");
        PrintLine(indent + QStringLiteral("tar %1, archive %2 bytes, condition %3, lists %4 %5, %6, %7")
                               .arg(quoted(entry.destination))
                               .arg(entry.storedSize)
                               .arg(conditionText(entry.condition), tar.listingName, tar.md5ListName, members, md5));
        return;
    }
    case PayloadKind::SystemFile:
        PrintLine(indent + QStringLiteral("%1, %2 bytes, %3")
                               .arg(entry.destination.isEmpty() ? QStringLiteral("not installed by this installer")
                                                                : QStringLiteral("system file ") + quoted(entry.destination))
                               .arg(entry.size)
                               .arg(md5));
        return;
    }
}

// Runs the whole examination and returns the verdict. Findings are collected first and judged at
// the end, so a package that will be refused is still shown as far as it can be read.
PackageInspector::Verdict PackageInspector::inspect()
{
    PackageContents contents(m_fileName);
    const PackageContents::Outcome opened = contents.open();
    CompositeFile &pkg = contents.package();
    // Only a package that could not be opened at all ends here, with no report in either form. One
    // that is open but has no usable header goes on, so that its volumes, digest and signature are
    // still shown.
    if (opened == PackageContents::Unreadable && !pkg.isOpen())
        return refuse(contents.problem());

    const bool text = m_format == Format::Text;
    QJsonObject doc;
    doc[QStringLiteral("schema")] = QStringLiteral("ozm-pkg-info/1");
    doc[QStringLiteral("package")] = pkg.fileName();
    QJsonArray volumes;
    if (text)
        PrintLine(QStringLiteral("Package: ") + pkg.fileName());
    for (int i = 0; i < pkg.volumeCount(); ++i) {
        if (text)
            PrintLine(QStringLiteral("Volume %1: %2 (%3 bytes)").arg(i + 1).arg(pkg.volumeName(i)).arg(pkg.volumeSize(i)));
        volumes.append(QJsonObject{{QStringLiteral("name"), pkg.volumeName(i)}, {QStringLiteral("size"), pkg.volumeSize(i)}});
    }
    doc[QStringLiteral("volumes")] = volumes;
    // The gap comes right after the volumes found: with two present, the missing one is reported
    // as volume 3.
    if (!pkg.missingVolume().isEmpty()) {
        if (text)
            PrintLine(QStringLiteral("Volume %1: %2 MISSING (%3 exists after it)")
                          .arg(pkg.volumeCount() + 1)
                          .arg(pkg.missingVolume(), pkg.laterVolume()));
        doc[QStringLiteral("missingVolume")] = pkg.missingVolume();
    }
    doc[QStringLiteral("size")] = pkg.size();
    if (text)
        PrintLine(QStringLiteral("Total size: %1 bytes").arg(pkg.size()));

    // Collects defects that make the package Damaged but do not by themselves refuse it.
    QStringList damage;
    DigestVerifier digest;
    const bool digestOk = digest.verify(pkg);
    if (text)
        PrintLine(QStringLiteral("Digest: stored %1, computed %2: %3")
                      .arg(hex(digest.storedDigest()), hex(digest.computedDigest()),
                           digestOk ? QStringLiteral("matches") : QStringLiteral("DOES NOT MATCH")));
    doc[QStringLiteral("digest")] = QJsonObject{{QStringLiteral("stored"), QString::fromLatin1(digest.storedDigest().toHex())},
                                                {QStringLiteral("computed"), QString::fromLatin1(digest.computedDigest().toHex())},
                                                {QStringLiteral("matches"), digestOk}};
    // A device without trusted keys refuses the package on this check.
    QString signatureProblem;
    // The same mismatch weighs differently. Without trusted keys the digest is the deciding check,
    // so its failure leads to Refused; with keys the signature decides, and the mismatch only
    // counts as damage.
    if (!digestOk && m_trustedKeys.isEmpty())
        signatureProblem = digest.failure();
    else if (!digestOk)
        damage << QStringLiteral("the package digest does not match its content");

    if (!m_trustedKeys.isEmpty()) {
        SignatureVerifier signature(m_trustedKeys, m_fileName);
        const bool valid = signature.verify(pkg);
        if (valid) {
            if (text)
                PrintLine(QStringLiteral("Signature: ") + SignatureVerifier::signatureFileFor(m_fileName)
                          + QStringLiteral(": valid, by a trusted key"));
        } else {
            // This overwrites nothing: with trusted keys present, the digest check above leaves
            // signatureProblem empty.
            signatureProblem = signature.failure();
            if (text)
                PrintLine(QStringLiteral("Signature: NOT VALID: ") + signatureProblem);
        }
        doc[QStringLiteral("signature")] = QJsonObject{{QStringLiteral("valid"), valid},
                                                       {QStringLiteral("problem"), signatureProblem}};
    }

    // The installer's verdict on opening comes first: it decides before
    // looking for the header.
    if (opened == PackageContents::Unreadable) {
        // This document ends before the header, so it has no "header", "entries" or "accepted"
        // key.
        if (!text)
            printJson(doc);
        // A wrong digest together with no header chunk means the file is no package at all, which
        // tells the user more than a failed check. In the other cases a digest or signature
        // failure goes before the reason the header could not be read.
        if (!digestOk && !contents.headerFound())
            return refuse(PackageContents::notAPackage(digest.failure()));
        return refuse(signatureProblem.isEmpty() ? contents.problem() : signatureProblem);
    }

    // header() dereferences its pointer unchecked, so it may be called only after the Unreadable
    // case has returned.
    const HeaderChunk &header = contents.header();
    const bool compatible = contents.libraryAccepted();
    if (text) {
        PrintLine(QStringLiteral("Header:"));
        PrintLine(QStringLiteral("  Launcher pkg lib: %1.%2").arg(header.launcherLibMajor()).arg(header.launcherLibMinor()));
        PrintLine(QStringLiteral("  Installer pkg lib: %1.%2 (%3)")
                      .arg(header.installerLibMajor())
                      .arg(header.installerLibMinor())
                      .arg(compatible ? QStringLiteral("accepted") : QStringLiteral("not accepted")));
        // The static HeaderChunk values belong to the header read last in the process. They are
        // this package's because contents.open() was the last to read one; opening another package
        // before this point would change them.
        PrintLine(QStringLiteral("  Type: %1 (%2)").arg(HeaderChunk::packageType()).arg(HeaderChunk::packageTypeName(HeaderChunk::packageType())));
        PrintLine(QStringLiteral("  Flags: 0x%1 (FORMAT %2, REVISION %3)")
                      .arg(header.flags(), 2, 16, QLatin1Char('0'))
                      .arg(header.formatRequested() ? QStringLiteral("yes") : QStringLiteral("no"))
                      .arg(header.revision()));
        PrintLine(QStringLiteral("  Compatibility entries: %1").arg(header.compatibilityEntries().size()));
        for (const HeaderChunk::CompatibilityEntry &entry : header.compatibilityEntries())
            PrintLine(QStringLiteral("    MACH_ID 0x%1, customization %2")
                          .arg(entry.machId, 8, 16, QLatin1Char('0'))
                          .arg(quoted(QString::fromLatin1(entry.customization))));
        PrintLine(QStringLiteral("  Text 1: ") + quoted(HeaderChunk::text1()));
        PrintLine(QStringLiteral("  Text 2: ") + quoted(HeaderChunk::text2()));
        PrintLine(QStringLiteral("  Creation date: ") + quoted(HeaderChunk::creationDate()));
        PrintLine(QStringLiteral("  Creation time: ") + quoted(HeaderChunk::creationTime()));
        PrintLine(QStringLiteral("  Description: ") + quoted(HeaderChunk::description()));
        PrintLine(QStringLiteral("  Package name: ") + quoted(HeaderChunk::packageName()));
    }
    QJsonArray compatibility;
    for (const HeaderChunk::CompatibilityEntry &entry : header.compatibilityEntries())
        compatibility.append(QJsonObject{{QStringLiteral("machId"), QStringLiteral("0x%1").arg(entry.machId, 8, 16, QLatin1Char('0'))},
                                         {QStringLiteral("customization"), QString::fromLatin1(entry.customization)}});
    doc[QStringLiteral("header")] = QJsonObject{
        {QStringLiteral("launcherLib"), QStringLiteral("%1.%2").arg(header.launcherLibMajor()).arg(header.launcherLibMinor())},
        {QStringLiteral("installerLib"), QStringLiteral("%1.%2").arg(header.installerLibMajor()).arg(header.installerLibMinor())},
        {QStringLiteral("libraryAccepted"), compatible},
        {QStringLiteral("type"), qint64(HeaderChunk::packageType())},
        {QStringLiteral("typeName"), HeaderChunk::packageTypeName(HeaderChunk::packageType())},
        {QStringLiteral("format"), header.formatRequested()},
        {QStringLiteral("revision"), int(header.revision())},
        {QStringLiteral("compatibility"), compatibility},
        {QStringLiteral("text1"), HeaderChunk::text1()},
        {QStringLiteral("text2"), HeaderChunk::text2()},
        {QStringLiteral("creationDate"), HeaderChunk::creationDate()},
        {QStringLiteral("creationTime"), HeaderChunk::creationTime()},
        {QStringLiteral("description"), HeaderChunk::description()},
        {QStringLiteral("name"), HeaderChunk::packageName()},
    };

    const QList<ContentEntry> &entries = contents.entries();
    if (text)
        PrintLine(QStringLiteral("Chunks: %1").arg(entries.size()));
    // Filled in JSON mode only. Calling entryJson() in text mode too would read each tar archive
    // through a second time.
    QJsonArray entryArray;
    for (const ContentEntry &c : entries) {
        if (text) {
            QString line = QStringLiteral("  offset %1: type %2 %3, payload %4 bytes")
                               .arg(c.offset).arg(c.type).arg(Chunk::typeName(c.type)).arg(c.payloadSize);
            if (c.cut)
                line += QStringLiteral(" (cut short by the end of the package)");
            PrintLine(line);
            printEntryDetail(contents, c);
        } else {
            entryArray.append(entryJson(contents, c));
        }
    }
    doc[QStringLiteral("entries")] = entryArray;
    // Trailing bytes are reported but have no influence on the verdict.
    doc[QStringLiteral("trailingBytes")] = contents.trailingBytes();
    if (contents.sequenceCut())
        damage << QStringLiteral("the last chunk is cut short by the end of the package");
    if (text && contents.trailingBytes() > 0)
        PrintLine(QStringLiteral("  %1 trailing bytes after the last chunk (ignored)").arg(contents.trailingBytes()));

    // A device holding these keys refuses the package before it reads a chunk.
    Verdict verdict = Good;
    // The first reason that applies wins: a failed digest or signature check, then an unsupported
    // library version, then damage. With trusted keys, a valid signature, an accepted library and
    // a wrong digest, the first two tests pass and the package is Damaged. If its last chunk is
    // cut as well, m_problem holds both reasons, joined by "; ".
    if (!signatureProblem.isEmpty())
        verdict = refuse(signatureProblem);
    else if (!compatible)
        verdict = refuse(Pkg::incompatibilityMessage(header.installerLibMajor(), header.installerLibMinor()));
    else if (!damage.isEmpty()) {
        m_problem = damage.join(QStringLiteral("; "));
        verdict = Damaged;
    }
    // False for a damaged package as well as for a refused one, so it can be set only once the
    // verdict is final.
    doc[QStringLiteral("accepted")] = verdict == Good;
    if (!text)
        printJson(doc);
    else if (verdict == Good)
        PrintLine(QStringLiteral("The installer accepts this package."));
    return verdict;
}
