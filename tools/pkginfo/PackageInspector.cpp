#include "tools/pkginfo/PackageInspector.h"

#include "app/Output.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/HeaderChunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"

#include <QFileInfo>

namespace {

QString hex(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QStringLiteral("(none)") : QString::fromLatin1(bytes.toHex());
}

QString quoted(const QString &text)
{
    QString out;
    for (QChar c : text)
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return QLatin1Char('"') + out + QLatin1Char('"');
}

struct ChunkRecord
{
    qint64 offset;
    quint32 type;
    quint32 size;
};

} // namespace

PackageInspector::PackageInspector(const QString &fileName)
    : m_fileName(fileName)
{
}

PackageInspector::Verdict PackageInspector::refuse(const QString &why)
{
    m_problem = why;
    return Refused;
}

PackageInspector::Verdict PackageInspector::inspect()
{
    CompositeFile pkg;
    pkg.setFileName(m_fileName);
    if (pkg.fileName().isEmpty())
        return refuse(QStringLiteral("not a package name (NAME.ext or NAME.ext.001 expected)"));
    if (!pkg.open(QIODevice::ReadOnly)) {
        for (int i = 0; i < pkg.volumeCount(); ++i) {
            const QFileInfo info(pkg.volumeName(i));
            if (!info.isFile() || !info.isReadable())
                return refuse(QStringLiteral("cannot open volume ") + pkg.volumeName(i) + QStringLiteral(" for reading"));
        }
        return refuse(QStringLiteral("cannot open the package for reading"));
    }

    PrintLine(QStringLiteral("Package: ") + pkg.fileName());
    for (int i = 0; i < pkg.volumeCount(); ++i)
        PrintLine(QStringLiteral("Volume %1: %2 (%3 bytes)").arg(i + 1).arg(pkg.volumeName(i)).arg(pkg.volumeSize(i)));
    PrintLine(QStringLiteral("Total size: %1 bytes").arg(pkg.size()));

    QStringList damage;
    DigestVerifier digest;
    const bool digestOk = digest.verify(pkg);
    PrintLine(QStringLiteral("Digest: stored %1, computed %2: %3")
                  .arg(hex(digest.storedDigest()), hex(digest.computedDigest()),
                       digestOk ? QStringLiteral("matches") : QStringLiteral("DOES NOT MATCH")));
    if (!digestOk)
        damage << QStringLiteral("the package digest does not match its content");

    QString signatureProblem;
    if (!m_trustedKeys.isEmpty()) {
        SignatureVerifier signature(m_trustedKeys, m_fileName);
        if (signature.verify(pkg)) {
            PrintLine(QStringLiteral("Signature: ") + SignatureVerifier::signatureFileFor(m_fileName)
                      + QStringLiteral(": valid, by a trusted key"));
        } else {
            signatureProblem = signature.failure();
            PrintLine(QStringLiteral("Signature: NOT VALID: ") + signatureProblem);
        }
    }

    // The chunk sequence, as every reader walks it.
    QList<ChunkRecord> chunks;
    bool cut = false;
    const bool atFirstChunk = pkg.seek(Chunk::firstChunkOffset);
    qint64 sequenceEnd = Chunk::firstChunkOffset;
    quint32 type;
    quint32 size;
    while (atFirstChunk && Chunk::readChunkHeader(pkg, type, size)) {
        chunks << ChunkRecord{sequenceEnd, type, size};
        if (!Chunk::skipChunk(pkg, size)) {
            cut = true;
            break;
        }
        sequenceEnd = pkg.pos();
    }
    const qint64 trailing = cut ? 0 : pkg.size() - sequenceEnd;

    int headerIndex = -1;
    for (int i = 0; i < chunks.size() && headerIndex < 0; ++i) {
        if (chunks[i].type == Chunk::HEADER)
            headerIndex = i;
    }
    if (headerIndex < 0)
        return refuse(QStringLiteral("header chunk not found"));

    HeaderChunk header;
    ExtractContext context;
    context.size = chunks[headerIndex].size;
    pkg.seek(chunks[headerIndex].offset + Chunk::chunkHeaderSize);
    if (!header.extract(pkg, context))
        return refuse(QStringLiteral("the header chunk cannot be read (cut short or malformed)"));

    const bool compatible = Pkg::isLibraryCompatible(header.installerLibMajor());
    PrintLine(QStringLiteral("Header:"));
    PrintLine(QStringLiteral("  Launcher pkg lib: %1.%2").arg(header.launcherLibMajor()).arg(header.launcherLibMinor()));
    PrintLine(QStringLiteral("  Installer pkg lib: %1.%2 (%3)")
                  .arg(header.installerLibMajor())
                  .arg(header.installerLibMinor())
                  .arg(compatible ? QStringLiteral("accepted") : QStringLiteral("not accepted")));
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

    PrintLine(QStringLiteral("Chunks: %1").arg(chunks.size()));
    for (int i = 0; i < chunks.size(); ++i) {
        const ChunkRecord &c = chunks[i];
        QString line = QStringLiteral("  offset %1: type %2 %3, payload %4 bytes")
                           .arg(c.offset).arg(c.type).arg(Chunk::typeName(c.type)).arg(c.size);
        if (cut && i == chunks.size() - 1)
            line += QStringLiteral(" (cut short by the end of the package)");
        PrintLine(line);
    }
    if (cut)
        damage << QStringLiteral("the last chunk is cut short by the end of the package");
    if (trailing > 0)
        PrintLine(QStringLiteral("  %1 trailing bytes after the last chunk (ignored)").arg(trailing));

    // A device holding these keys refuses the package before it reads a chunk.
    if (!signatureProblem.isEmpty())
        return refuse(signatureProblem);
    if (!compatible)
        return refuse(Pkg::incompatibilityMessage(header.installerLibMajor(), header.installerLibMinor()));
    if (!damage.isEmpty()) {
        m_problem = damage.join(QStringLiteral("; "));
        return Damaged;
    }
    PrintLine(QStringLiteral("The installer accepts this package."));
    return Good;
}
