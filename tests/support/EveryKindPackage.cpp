/*
 * Fills one PackageWriter chunk by chunk: description and header, four scripts, a kernel,
 * directories, a tar, single files and links. The constructor points the process-wide paths at the
 * device tree, whose key the encrypted payloads need. build() keeps its source files and the tar
 * tree in a scratch directory and remembers contents whose bytes a test may change;
 * buildAndWrite() then puts the package on the device's media. Each build() appends to the same
 * writer and list, so use an object for one build.
 */
#include "tests/support/EveryKindPackage.h"

#include "tests/support/FileEntry.h"

#include "tests/support/Samples.h"

#include "tests/support/TarFixture.h"

#include "chunks/TarChunk.h"
#include "install/Paths.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/SysFilePayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QDir>
#include <QFile>

namespace {

// Script and tar chunks take their type from their payload classes; these four are passed by hand
// and have to agree with the installer's numbers.
constexpr quint32 userKernelType = 14;
constexpr quint32 dirType = 16;
constexpr quint32 fileType = 17;
constexpr quint32 linkType = 18;

// A condition of -1 leaves the entry unconditional; 5 ties it to the result of c5.sh.
AttributeBlock attributes(quint16 mode, quint16 uid, quint16 gid, qint16 condition = -1)
{
    AttributeBlock block;
    block.mode = mode;
    block.uid = uid;
    block.gid = gid;
    block.conditionId = condition;
    return block;
}

// Returns false in every case, so that a caller can report and leave in one statement. A null
// error drops the text.
bool setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

// The file has to exist before its permissions can be set; the flags add up to mode 0755.
bool EveryKindPackage::addPostTarScript(const QString &tree) const
{
    const QString path = tree + QStringLiteral("/post_tar.sh");
    return TarFixture::addFile(tree, QStringLiteral("post_tar.sh"), postTarScript)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

Sim::Options EveryKindPackage::deviceOptions()
{
    Sim::Options options;
    options.cipherKey = "0123456789ABCDEF";
    return options;
}

// c5.sh exits with 1, which makes condition 5 false: a test that changes its body to exit 0 also
// changes which entries get installed.
EveryKindPackage::EveryKindPackage(const QString &sysroot)
    : scriptBodies({{QStringLiteral("pre.sh"), "echo pre ran\nexit 0"},
                    {QStringLiteral("clean.sh"), "echo clean ran\nexit 0"},
                    {QStringLiteral("post.sh"), "echo post ran\nexit 0"},
                    {QStringLiteral("c5.sh"), "exit 1"}})
    , m_sysroot(sysroot)
{
    // The package writer's ciphers read the key where the installer does.
    Paths::initForSysroot(sysroot);
}

// Keep in step with build() and addTar(). Tar members land beside the archive's destination:
// app/bin/tool from /rootfs/opt/app.tar.gz becomes /rootfs/opt/app/bin/tool. The entries under
// condition 5 are left out because they are skipped.
QStringList EveryKindPackage::installedPaths()
{
    return {QStringLiteral("/kernel/uImage"),
            QStringLiteral("/rootfs/opt/every/plain.txt"),
            QStringLiteral("/rootfs/opt/every/records.bin"),
            QStringLiteral("/rootfs/opt/every/blowfish.bin"),
            QStringLiteral("/zel_pcm/tone.raw"),
            QStringLiteral("/vorna_usr/des.bin"),
            QStringLiteral("/rootfs/opt/every/plain.lnk"),
            QStringLiteral("/rootfs/opt/app/bin/tool"),
            QStringLiteral("/rootfs/opt/app/share/doc.txt")};
}

bool EveryKindPackage::build(QString *error)
{
    if (!m_scratch.isValid())
        return setError(error, QStringLiteral("no scratch directory"));
    HeaderFields header;
    header.packageType = 2;
    header.creationDate = QStringLiteral("05/06/2022");
    header.creationTime = QStringLiteral("07:08");
    writer.addXml("<OZM_PKG/>");
    writer.addHeader(header);

    // The scripts go in ahead of the entries that refer to condition 5. The comment line with the
    // name keeps the scripts' bytes distinct even when a test gives two of them the same body. A
    // name removed from scriptBodies yields an empty body, not an error.
    for (const char *name : {"pre.sh", "clean.sh", "post.sh", "c5.sh"}) {
        ScriptPayloadFields fields;
        fields.name = QLatin1String(name);
        fields.condition = fields.name == QLatin1String("c5.sh") ? 5 : ScriptPayloadFields::ordinaryScript;
        fields.script = "#!/bin/sh\n# every kind: " + QByteArray(name) + "\n" + scriptBodies.value(fields.name) + "\n";
        ChunkPayload payload;
        if (!fields.payload(payload, error))
            return false;
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
        m_protectedContents << fields.script;
    }

    SysFilePayloadFields kernel;
    kernel.content = "user kernel of the every-kind package\n" + compressiblePattern(3000, 9);
    ChunkPayload kernelPayload;
    if (!kernel.payload(kernelPayload, error))
        return false;
    writer.addChunk(userKernelType, kernelPayload);
    m_protectedContents << kernel.content;

    // Parents come before their children. The one object is reused, so path and attributes are
    // both set anew for each chunk; the third directory carries condition 5 and is skipped.
    DirPayloadFields dir;
    dir.path = QStringLiteral("/rootfs/opt");
    dir.attributes = attributes(0755, 0, 0);
    writer.addChunk(dirType, dir.payload());
    dir.path = QStringLiteral("/rootfs/opt/every");
    dir.attributes = attributes(0750, 100, 200);
    writer.addChunk(dirType, dir.payload());
    dir.path = QStringLiteral("/rootfs/opt/skipped");
    dir.attributes = attributes(0755, 0, 0, 5);
    writer.addChunk(dirType, dir.payload());

    if (!addTar(error))
        return false;

    // Of these six files just the plain one joins the protected contents: the compressed and
    // encrypted ones are not stored byte for byte, and when5 is skipped. The arguments after the
    // path are compression (1 zlib records, 2 FLAC) and encryption (1 Blowfish, 2 DES). With
    // 8-byte cipher blocks, 70001 bytes leave one byte over after 8750 blocks, while 1000 bytes
    // fill exactly 125.
    const QByteArray plain = "plain file of the every-kind package\n";
    m_protectedContents << plain;
    if (!addFile(QStringLiteral("/rootfs/opt/every/plain.txt"), 0, 0, plain, error)
        || !addFile(QStringLiteral("/rootfs/opt/every/records.bin"), 1, 0, compressiblePattern(150'000, 1), error)
        || !addFile(QStringLiteral("/zel_pcm/tone.raw"), 2, 0, rampSamples(20'000), error)
        || !addFile(QStringLiteral("/rootfs/opt/every/blowfish.bin"), 0, 1, compressiblePattern(70'001, 2), error)
        || !addFile(QStringLiteral("/vorna_usr/des.bin"), 0, 2, compressiblePattern(1'000, 3), error)
        || !addFile(QStringLiteral("/rootfs/opt/every/when5"), 0, 0, "five\n", error, 5))
        return false;

    // One link has a relative target, the other an absolute one as seen on the running device,
    // without the /rootfs prefix. The second reuses the object: check stays 1, but the owner must
    // be reset or it would remain 100:200.
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/opt/every/plain.lnk");
    link.target = QStringLiteral("plain.txt");
    link.check = 1;
    link.uid = 100;
    link.gid = 200;
    writer.addChunk(linkType, link.payload());
    link.path = QStringLiteral("/rootfs/opt/tool");
    link.target = QStringLiteral("/opt/app/bin/tool");
    link.uid = 0;
    link.gid = 0;
    writer.addChunk(linkType, link.payload());
    return true;
}

QString EveryKindPackage::buildAndWrite(QString *error)
{
    const QString media = m_sysroot + QStringLiteral("/media");
    const QString pkg = media + QStringLiteral("/update.pkg");
    if (!build(error))
        return QString();
    // mkpath() also succeeds when the directory is already there.
    if (!QDir().mkpath(media)) {
        setError(error, QStringLiteral("cannot make ") + media);
        return QString();
    }
    if (!writer.write(pkg, error))
        return QString();
    return pkg;
}

// The counter gives each entry a scratch file of its own: source1 for plain.txt up to source6 for
// when5. The fixed date differs from the header's creation date, so a test can tell which of the
// two a file received.
bool EveryKindPackage::addFile(const QString &destination, quint8 compression, quint8 encryption,
                               const QByteArray &content, QString *error, qint16 condition)
{
    FilePayloadFields fields;
    fields.destination = destination;
    fields.compression = compression;
    fields.encryption = encryption;
    fields.attributes = attributes(0640, 7, 8, condition);
    fields.date = QStringLiteral("10/11/2012");
    fields.time = QStringLiteral("13:14");
    ChunkPayload payload;
    if (!fileEntryPayload(fields, content, m_scratch.path() + QStringLiteral("/source%1").arg(++m_stored), payload,
                          error))
        return false;
    writer.addChunk(fileType, payload);
    return true;
}

// The order matters: the inventory describes the tree, so the optional post_tar.sh has to be in
// place before it, and the archive is packed last to include both. The archive lies beside the
// tree, not inside it, and so cannot contain itself.
bool EveryKindPackage::addTar(QString *error)
{
    const QString tree = m_scratch.path() + QStringLiteral("/tree");
    const QString destination = QStringLiteral("/rootfs/opt/app.tar.gz");
    if (!TarFixture::addFile(tree, QStringLiteral("app/bin/tool"), "#!/bin/sh\necho tool\n")
        || !TarFixture::addLink(tree, QStringLiteral("app/bin/tool-link"), QStringLiteral("tool"))
        || !TarFixture::addFile(tree, QStringLiteral("app/share/doc.txt"), compressiblePattern(5'000, 4))
        || !TarFixture::addDir(tree, QStringLiteral("app/var"))
        || (!postTarScript.isEmpty() && !addPostTarScript(tree))
        || !TarFixture::addInventory(tree, TarChunk::baseName(destination), error))
        return false;
    TarPayloadFields fields;
    fields.archiveFile = m_scratch.path() + QStringLiteral("/app.tar.gz");
    fields.destination = destination;
    if (!TarFixture::makeArchive(tree, fields.archiveFile, TarFixture::Compression::Gzip, error))
        return false;
    ChunkPayload payload;
    if (!fields.payload(payload, error))
        return false;
    writer.addChunk(TarPayloadFields::chunkType, payload);
    return true;
}
