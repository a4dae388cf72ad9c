// ozm-pkg-diff on tars of many members: the members it reports, and the
// memory it takes to find them.
#include "tests/support/InstallerRun.h"
#include "tests/support/TarFixture.h"
#include "tests/support/ToolRun.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

namespace {

constexpr int memberCount = 200 * 1000;

// A sanitizer's shadow memory and quarantine, or an emulator, weigh more
// than the tool itself: the bound is held in a plain build (the host tier).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(OZM_EMULATOR)
constexpr bool plainBuild = false;
#else
constexpr bool plainBuild = true;
#endif

QByteArray digestOf(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
}

// A package whose tar lists `memberCount` members in its two lists. The
// archive holds only the lists: the comparison reads no more than they say.
// `variant` 1 leaves out members 10 and 11, lists member 20 with other
// content and adds one member at the end; the lists are written in reverse
// path order there, so that nothing may rely on both being in one order.
QString writePackage(const QString &dir, int variant)
{
    QByteArray listing;
    QByteArray md5List;
    QList<int> members;
    for (int i = 0; i < memberCount; ++i) {
        if (variant == 1 && (i == 10 || i == 11))
            continue;
        members << i;
    }
    if (variant == 1) {
        members << memberCount;
        std::reverse(members.begin(), members.end());
    }
    for (int i : members) {
        const QByteArray name = QByteArrayLiteral("./d") + QByteArray::number(i / 1000) + "/f" + QByteArray::number(i);
        const QByteArray content = (variant == 1 && i == 20) ? QByteArray("changed") : QByteArray("member ") + QByteArray::number(i);
        listing += "-rw-r--r-- root/root " + QByteArray::number(content.size()) + " 2001-01-01 10:00 " + name + "\n";
        md5List += digestOf(content) + "  " + name + "\n";
    }
    const QString tree = dir + QStringLiteral("/tree%1").arg(variant);
    const QString archive = dir + QStringLiteral("/many%1.tar.gz").arg(variant);
    QString error;
    if (!TarFixture::addFile(tree, QStringLiteral("many_tart"), listing) || !TarFixture::addFile(tree, QStringLiteral("many_md5"), md5List)
        || !TarFixture::makeArchive(tree, archive, TarFixture::Compression::Gzip, &error)) {
        ADD_FAILURE() << "the archive: " << error.toStdString();
        return QString();
    }
    PackageWriter writer;
    HeaderFields header;
    header.packageType = 3;
    header.creationDate = QStringLiteral("01/02/2027");
    header.creationTime = QStringLiteral("03:04");
    writer.addHeader(header);
    ScriptPayloadFields script;
    script.name = QStringLiteral("post.sh");
    script.script = "#!/bin/sh\n";
    ChunkPayload scriptPayload;
    TarPayloadFields tar;
    tar.archiveFile = archive;
    tar.destination = QStringLiteral("/rootfs/opt/many.tar.gz");
    ChunkPayload tarPayload;
    if (!script.payload(scriptPayload, &error) || !tar.payload(tarPayload, &error)) {
        ADD_FAILURE() << error.toStdString();
        return QString();
    }
    writer.addChunk(15, scriptPayload);
    writer.addChunk(TarPayloadFields::chunkType, tarPayload);
    const QString package = dir + QStringLiteral("/many%1.pkg").arg(variant);
    if (!writer.write(package)) {
        ADD_FAILURE() << "the package";
        return QString();
    }
    return package;
}

// A member costs the comparison a few words beside the two lines the lists
// give it, whatever the package holds: before, each was a map entry of its
// own on each side (about 0.9 KB each).
TEST(PkgDiffTest, MembersOfLargeTarsAreComparedInBoundedMemory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString oldPackage = writePackage(dir.path(), 0);
    const QString newPackage = writePackage(dir.path(), 1);
    ASSERT_FALSE(oldPackage.isEmpty());
    ASSERT_FALSE(newPackage.isEmpty());

    const ToolResult r = runTool(QStringLiteral("ozm-pkg-diff"), {oldPackage, newPackage}, 120000);
    EXPECT_EQ(r.exitCode, 1) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(r.lines.filter(QRegularExpression(QStringLiteral("^    "))),
              QStringList({QStringLiteral("    - ./d0/f10"), QStringLiteral("    - ./d0/f11"),
                           QStringLiteral("    + ./d%1/f%2").arg(memberCount / 1000).arg(memberCount),
                           QStringLiteral("    ~ ./d0/f20: md5 \"%1\" -> \"%2\"; size 9 -> 7")
                               .arg(QString::fromLatin1(digestOf("member 20")), QString::fromLatin1(digestOf("changed")))}))
        << r.lines.join(QLatin1Char('\n')).toStdString();

    // The largest child this test made is that comparison (each test runs
    // in a process of its own).
    struct rusage usage;
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    const qint64 peakBytes = qint64(usage.ru_maxrss) * 1024;
    // The process itself (Qt, libarchive; more under a sanitizer or an
    // emulator), then per member and side its list lines (about 100 bytes)
    // and its place in the sorted index.
    const qint64 allowed = 120 * 1024 * 1024 + qint64(memberCount) * 2 * 400;
    RecordProperty("peakMiB", int(peakBytes >> 20));
    if (plainBuild)
        EXPECT_LT(peakBytes, allowed) << "peak " << (peakBytes >> 20) << " MiB for " << memberCount << " members";
}

} // namespace
