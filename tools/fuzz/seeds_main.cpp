// Writes the seed corpus of the fuzz targets: packages made by the package
// writer (header, description, raw chunks of every kind, cut and damaged
// ones), chunk lists of every kind's payload in its stored forms, the same
// packages split into volumes, and encrypted entry data.
//
//   ozm-fuzz-seeds <dir>     creates <dir>/fuzz_pkg_open, fuzz_chunks, fuzz_composite, fuzz_decrypt,
//                            fuzz_qt_stream, fuzz_flac
#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/EncryptedData.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/fuzz/FuzzHarness.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/StoredData.h"
#include "tools/pkgwriter/SysFilePayload.h"
#include "tools/pkgbuild/TarArchiver.h"
#include "tools/pkgwriter/TarPayload.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdio>

namespace {

// Replaces a file left by an earlier run, and counts a short write as a failure just like a failed
// open. The result of mkpath is not looked at, because a directory that could not be made shows up
// when the file is opened.
bool writeSeed(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

// An empty array is how a failure of the package writer reaches the caller; its reason goes to
// stderr here.
QByteArray packageBytes(const PackageWriter &writer)
{
    QString error;
    const QByteArray bytes = writer.toByteArray(&error);
    if (bytes.isEmpty())
        std::fprintf(stderr, "package not written: %s\n", qPrintable(error));
    return bytes;
}

HeaderFields fixedHeader()
{
    return FuzzHarness::seedHeader();
}

// Byte i is i * 7 + 3 cut to eight bits, so the bytes begin 3, 10, 17. As 7 is odd, 256 bytes in a
// row all differ before the sequence repeats, and a byte delivered from a wrong nearby position
// shows. The same size gives the same bytes on each run, and size 0 gives an empty array.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// Unlike writeSeed it prints nothing; the caller learns of a failure from the result alone. The
// parent directories are made first, so a tree can be built by naming its files.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The chunks of one kind, in the forms the package writer stores them.
using Chunks = QList<FuzzHarness::ChunkRecord>;

// Steps through the type codes as numbers, so the system file kinds must stay consecutive from
// SERVICE_KERNEL to USER_KERNEL. The content grows by five bytes per code, which gives each kind
// its own size. A failure only clears ok and never sets it, so one flag can collect the results of
// several builders.
Chunks sysFileChunks(bool &ok)
{
    Chunks chunks;
    for (quint32 type = Chunk::SERVICE_KERNEL; type <= Chunk::USER_KERNEL; ++type) {
        SysFilePayloadFields fields;
        fields.content = pattern(int(type) * 5);
        ChunkPayload payload;
        ok &= fields.payload(payload, nullptr);
        chunks.append({type, payload.toByteArray()});
    }
    return chunks;
}

// One fields object serves all three scripts, so whatever differs between them has to be set again
// on each pass. Only cond.sh depends on a condition, number 3, the one main lets pass or fail
// through the settings byte.
Chunks scriptChunks(bool &ok)
{
    Chunks chunks;
    ScriptPayloadFields script;
    script.script = "#!/bin/sh\nexit 0\n";
    for (const char *name : {"pre.sh", "post.sh", "cond.sh"}) {
        script.name = QLatin1String(name);
        script.condition = qstrcmp(name, "cond.sh") == 0 ? 3 : ScriptPayloadFields::ordinaryScript;
        ChunkPayload payload;
        ok &= script.payload(payload, nullptr);
        chunks.append({ScriptPayloadFields::chunkType, payload.toByteArray()});
    }
    return chunks;
}

// These directories are the parents of most destinations used by the file, link and tar builders,
// which is why main puts them ahead of those chunks. Only /vorna_usr/v hangs on condition 3.
Chunks dirChunks()
{
    Chunks chunks;
    for (const char *path : {"/rootfs/d", "/rootfs/opt", "/vorna_usr/v", "/boot/b"}) {
        DirPayloadFields dir;
        dir.path = QLatin1String(path);
        if (qstrcmp(path, "/vorna_usr/v") == 0)
            dir.attributes.conditionId = 3;
        chunks.append({Chunk::DIR, dir.payload().toByteArray()});
    }
    return chunks;
}

// Files in every stored form: plain, zlib records, FLAC, each cipher, an
// entry with a condition and owner, and one with its own time stamp.
Chunks fileChunks(const QString &work, bool &ok)
{
    // All entries share this one source, so they differ only in how it is stored. Its 200 bytes
    // are an even count, which makes 100 whole 16-bit samples for the FLAC entries.
    const QString source = work + QStringLiteral("/file-source");
    ok &= writeFile(source, pattern(200));
    struct Entry
    {
        const char *destination;
        quint8 compression;
        quint8 encryption;
    };
    const Entry entries[] = {
        {"/rootfs/d/plain", CompressionNone, EncryptionNone},
        {"/vorna_usr/zlib", CompressionQt, EncryptionNone},
        {"/zel_pcm/sound.raw", CompressionFlac, EncryptionNone},
        {"/rootfs/d/blowfish", CompressionNone, EncryptionBlowFish},
        {"/bkp_pcm/des.raw", CompressionFlac, EncryptionDes},
    };
    Chunks chunks;
    for (const Entry &e : entries) {
        FilePayloadFields file;
        file.destination = QLatin1String(e.destination);
        file.compression = e.compression;
        file.encryption = e.encryption;
        file.source = source;
        file.storedPath = source + QStringLiteral(".stored");
        if (e.encryption == EncryptionBlowFish) {
            // Only the Blowfish entry departs from the default attributes and time stamp; the
            // others keep the defaults, so both cases occur in one list.
            file.attributes = {1000, 100, 0600, 3};
            file.date = QStringLiteral("12/24/2019");
            file.time = QStringLiteral("18:30");
        }
        ChunkPayload payload;
        QString error;
        // A failed entry is reported and clears ok, but the loop goes on, so the other stored
        // forms still get their seeds.
        if (!file.payload(payload, &error)) {
            std::fprintf(stderr, "file entry not made: %s\n", qPrintable(error));
            ok = false;
        }
        // The payload is turned into bytes before the next pass, because each entry writes its
        // stored form to the same storedPath.
        chunks.append({Chunk::FILE, payload.toByteArray()});
    }
    return chunks;
}

// The relative target "plain" names the file that fileChunks places in the same directory, so the
// list must hold the file chunks before these. The second link reuses the object and therefore
// sets check back to 0; it also adds condition 3, which the first does not have.
Chunks linkChunks()
{
    Chunks chunks;
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/d/rel");
    link.target = QStringLiteral("plain");
    link.check = 1;
    chunks.append({Chunk::LINK, link.payload().toByteArray()});
    link.path = QStringLiteral("/rootfs/d/abs");
    link.target = QStringLiteral("/usr/bin/tool");
    link.check = 0;
    link.conditionId = 3;
    chunks.append({Chunk::LINK, link.payload().toByteArray()});
    return chunks;
}

// A small tree archived by the builder's own archiver, with its listing and
// MD5 list: plain and gzip.
Chunks tarChunks(const QString &work, bool &ok)
{
    const QString tree = work + QStringLiteral("/tar-tree");
    ok &= writeFile(tree + QStringLiteral("/bin/tool"), "tool\n") && writeFile(tree + QStringLiteral("/etc/conf"), pattern(40));
    // QFile::link fails when the name is already taken, so a link left by an earlier run is
    // accepted as well.
    ok &= QFile::link(QStringLiteral("tool"), tree + QStringLiteral("/bin/alias")) || QFileInfo(tree + QStringLiteral("/bin/alias")).isSymLink();
    // The gzip archive carries a post_tar.sh that would leave a file beside
    // the sysroot (with the shell's own redirection, no program needed): the
    // harness must never let it run.
    const QString hookedTree = work + QStringLiteral("/tar-tree-hooked");
    ok &= writeFile(hookedTree + QStringLiteral("/bin/tool"), "tool\n")
        && writeFile(hookedTree + QStringLiteral("/post_tar.sh"), "#!/bin/sh\n: > ../../../../post-tar-ran\n");
    // QFile creates files without an execute bit, so it is added here; the flags together are mode
    // 0744.
    ok &= QFile::setPermissions(hookedTree + QStringLiteral("/post_tar.sh"),
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther);
    Chunks chunks;
    for (const char *destination : {"/rootfs/opt/app.tar", "/rootfs/opt/data.tar.gz"}) {
        // The suffix of the destination picks the tree: data.tar.gz gets the one with post_tar.sh,
        // app.tar the plain one with the symbolic link.
        const QString source = QLatin1String(destination).endsWith(QLatin1String(".gz")) ? hookedTree : tree;
        const QString archive = work + QLatin1Char('/') + QFileInfo(QLatin1String(destination)).fileName();
        QString error;
        TarPayloadFields tar;
        tar.archiveFile = archive;
        tar.destination = QLatin1String(destination);
        ChunkPayload payload;
        // The payload is built from the archive on disk, so archiving has to come first; if it
        // fails, the || skips the payload step. The chunk is appended even then, and ok records
        // the failure.
        if (!TarArchiver::archiveDirectory(source, tar.destination, archive, 0, 0, {}, &error)
            || !tar.payload(payload, &error)) {
            std::fprintf(stderr, "tar entry not made: %s\n", qPrintable(error));
            ok = false;
        }
        chunks.append({TarPayloadFields::chunkType, payload.toByteArray()});
    }
    return chunks;
}

// Puts the shared header in front and keeps the order of the list, so directories listed before
// their files also come before them in the package.
QByteArray packageOf(const Chunks &chunks)
{
    PackageWriter w;
    w.addHeader(fixedHeader());
    for (const FuzzHarness::ChunkRecord &chunk : chunks)
        w.addChunk(chunk.type, ChunkPayload().bytes(chunk.payload));
    return packageBytes(w);
}

// The stored form of `plain` as the package writer makes it.
QByteArray storedForm(const QString &dir, const QByteArray &plain, quint8 compression)
{
    // StoredData works from one path to another, so the bytes take a detour through two scratch
    // files. An empty result means that storing or reading back failed, and callers test for it
    // before they use the data.
    const QString source = dir + QStringLiteral("/.source");
    const QString stored = dir + QStringLiteral("/.stored");
    QDir().mkpath(dir);
    QFile in(source);
    QByteArray bytes;
    QString error;
    // The file is still open when store reads it by name, so the flush is needed to move the bytes
    // out of QFile's buffer first.
    if (in.open(QIODevice::WriteOnly) && in.write(plain) == plain.size() && in.flush()
        && StoredData::store(source, compression, 0, stored, &error)) {
        QFile out(stored);
        if (out.open(QIODevice::ReadOnly))
            bytes = out.readAll();
    } else {
        std::fprintf(stderr, "cannot store seed data: %s\n", qPrintable(error));
    }
    // The callers pass a corpus directory, where libFuzzer would take each leftover file as an
    // input, so both scratch files go whether storing worked or not.
    QFile::remove(source);
    QFile::remove(stored);
    return bytes;
}

// Mono 16-bit samples of a short tone.
QByteArray tone(int samples)
{
    // A sawtooth that repeats every 64 samples and runs from -32 * 700 = -22400 to 31 * 700 =
    // 21700, inside the range of qint16. Samples are stored low byte first: the first one, -22400,
    // is 0xA880 and becomes the bytes 80 A8.
    QByteArray raw(2 * samples, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const qint16 v = qint16((i % 64 - 32) * 700);
        raw[2 * i] = char(v & 0xff);
        raw[2 * i + 1] = char((v >> 8) & 0xff);
    }
    return raw;
}

} // namespace

// Exits with 2 on wrong usage, 1 when a step recorded in ok failed, and 0 otherwise.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    // The sysroot holds the key the encrypted seeds are made with.
    FuzzHarness::quietMessages();
    FuzzHarness::sysroot();
    const QString out = QFile::decodeName(argv[1]);
    const QString pkgDir = out + QStringLiteral("/fuzz_pkg_open");
    const QString compositeDir = out + QStringLiteral("/fuzz_composite");
    const QString decryptDir = out + QStringLiteral("/fuzz_decrypt");
    const QString chunksDir = out + QStringLiteral("/fuzz_chunks");
    const QString qtDir = out + QStringLiteral("/fuzz_qt_stream");
    const QString flacDir = out + QStringLiteral("/fuzz_flac");
    // Results are joined with &=, which evaluates its right side even when ok is already false, so
    // one failed seed does not keep the later ones from being written.
    bool ok = true;
    QList<QByteArray> packages;

    {
        // Every kind's payloads as the package writer makes them: one chunk
        // list per kind (with the directories the entries go into), all of
        // them in one list and in one whole package.
        const QString work = FuzzHarness::sysroot() + QStringLiteral("/seed-work");
        // Built once and shared by several of the lists below, since an entry needs its
        // directories, and a link its target file, in the same list.
        const Chunks dirs = dirChunks();
        const Chunks files = fileChunks(work, ok);
        const Chunks description = {{Chunk::XML, QByteArray("<OZM_PKG><FILE name=\"a\"/></OZM_PKG>")}};
        const struct
        {
            const char *name;
            Chunks chunks;
        } kinds[] = {
            {"system-files", sysFileChunks(ok)},
            {"scripts", scriptChunks(ok)},
            {"dirs", dirs},
            {"files", dirs + files},
            {"links", dirs + files + linkChunks()},
            {"tars", dirs + tarChunks(work, ok)},
        };
        Chunks every = description;
        for (const auto &kind : kinds) {
            // Condition 3 passes here, so the entries that depend on it are taken too. With mode 0
            // in the low two bits and condition 3 in bit 5, the settings byte is 32.
            ok &= writeSeed(chunksDir, QStringLiteral("kind-%1").arg(QLatin1String(kind.name)),
                            FuzzHarness::chunkListInput(FuzzHarness::chunkListSettings(0, {3}), kind.chunks));
            for (const FuzzHarness::ChunkRecord &chunk : kind.chunks) {
                // The directories sit in four of the kinds' lists and the files in two; comparing
                // type and payload keeps one copy of each, at its first place.
                if (!every.contains(chunk))
                    every.append(chunk);
            }
        }
        // Added after the loop so that the unknown code comes last, behind a chunk of every kind
        // built above.
        every.append({Chunk::typeCount, pattern(6)});
        // Condition 3 passes in mode 1 and 2 only.
        for (int mode = 0; mode < 3; ++mode)
            ok &= writeSeed(chunksDir, QStringLiteral("every-kind-mode-%1").arg(mode),
                            FuzzHarness::chunkListInput(FuzzHarness::chunkListSettings(mode, mode ? QList<int>{3} : QList<int>{}), every));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-every-kind-payloads"), packageOf(every));
        // The payloads are byte arrays by now, so the sources and archives are no longer needed
        // and are taken out of the simulated tree.
        QDir(work).removeRecursively();
    }

    {
        PackageWriter w;
        w.addHeader(fixedHeader());
        w.addXml("<OZM_PKG><FILE name=\"a\"/></OZM_PKG>");
        // The payload is a bare word, not an entry made by FilePayloadFields, so this seed has
        // good framing around content that is not a file entry.
        w.addChunk(Chunk::FILE, QByteArray("content"));
        // Kept in the list as well as written, because the composite seeds at the end cut these
        // packages into volumes.
        packages.append(packageBytes(w));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-standard"), packages.last());
    }
    {
        // Starts from the shared header, so this seed differs from the others only in its type,
        // flags and extra entries.
        HeaderFields fields = fixedHeader();
        fields.packageType = 3;
        fields.flags = HeaderFields::flagsFor(true, 5);
        fields.entries.append({0x01020304, "abc"});
        fields.entries.append({0xA0B0C0D0, "###"});
        PackageWriter w;
        w.addHeader(fields);
        packages.append(packageBytes(w));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-header-entries"), packages.last());
    }
    {
        // One small chunk of every type code and one beyond them.
        PackageWriter w;
        w.addHeader(fixedHeader());
        for (quint32 type = 0; type <= quint32(Chunk::typeCount); ++type) {
            // The header is skipped because addHeader has already written one. The others carry
            // their own code, a string and code % 5 bytes: code 7 gets two bytes, and a multiple
            // of 5 gets none.
            if (type != Chunk::HEADER)
                w.addChunk(type, ChunkPayload().u32(type).string(QStringLiteral("entry")).bytes(pattern(int(type % 5))));
        }
        packages.append(packageBytes(w));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-every-kind"), packages.last());
    }
    {
        // Whole system files of every code that is installed, one of them
        // the digest alone.
        PackageWriter w;
        w.addHeader(fixedHeader());
        for (quint32 type = Chunk::SERVICE_KERNEL; type <= Chunk::USER_KERNEL; ++type) {
            SysFilePayloadFields fields;
            // Three bytes per code here and five in sysFileChunks, so the two sets of seeds hold
            // different sizes. BOOT_MLO gets no content at all.
            fields.content = pattern(type == Chunk::BOOT_MLO ? 0 : int(type) * 3);
            ChunkPayload payload;
            if (!fields.payload(payload, nullptr))
                ok = false;
            w.addChunk(type, payload);
        }
        ok &= writeSeed(pkgDir, QStringLiteral("seed-system-files"), packageBytes(w));
    }
    {
        // Content entries: directories (ext3 and VFAT), files in the stored
        // forms, links, and a destination that leads out of its partition.
        PackageWriter w;
        w.addHeader(fixedHeader());
        for (const char *path : {"/rootfs/d", "/vorna_usr", "/boot/b"}) {
            DirPayloadFields dir;
            dir.path = QLatin1String(path);
            w.addChunk(Chunk::DIR, dir.payload());
        }
        const QString source = FuzzHarness::sysroot() + QStringLiteral("/seed-source");
        QFile sourceFile(source);
        ok &= sourceFile.open(QIODevice::WriteOnly | QIODevice::Truncate) && sourceFile.write(pattern(300)) == 300;
        // Closing hands the buffered bytes to the file before the entries below read it by its
        // path.
        sourceFile.close();
        struct Entry
        {
            const char *destination;
            quint8 compression;
            quint8 encryption;
        };
        // Columns are destination, compression and encryption. In the last path the two ".." steps
        // climb from /rootfs/d to /rootfs and then to /, so it ends at /x, outside /rootfs.
        const Entry entries[] = {
            {"/rootfs/d/f", 0, 0}, {"/vorna_usr/z", 1, 0}, {"/boot/b/e", 0, 1}, {"/rootfs/d/../../x", 0, 0},
        };
        for (const Entry &e : entries) {
            FilePayloadFields file;
            file.destination = QLatin1String(e.destination);
            file.compression = e.compression;
            file.encryption = e.encryption;
            file.source = source;
            file.storedPath = source + QStringLiteral(".stored");
            ChunkPayload payload;
            QString error;
            if (!file.payload(payload, &error)) {
                std::fprintf(stderr, "file entry not made: %s\n", qPrintable(error));
                ok = false;
            }
            // In memory: the stored file is made again for the next entry.
            w.addChunk(Chunk::FILE, payload.toByteArray());
        }
        // "f" is read from the link's own directory and so names the /rootfs/d/f entry added
        // above. Unlike in linkChunks, neither link has a condition set.
        LinkPayloadFields link;
        link.path = QStringLiteral("/rootfs/d/l");
        link.target = QStringLiteral("f");
        link.check = 1;
        w.addChunk(Chunk::LINK, link.payload());
        link.path = QStringLiteral("/rootfs/d/abs");
        link.target = QStringLiteral("/usr/bin/tool");
        link.check = 0;
        w.addChunk(Chunk::LINK, link.payload());
        ok &= writeSeed(pkgDir, QStringLiteral("seed-content-entries"), packageBytes(w));
    }
    {
        HeaderFields fields = fixedHeader();
        // No chunk follows the header, so the changed installer number is the only thing that sets
        // this package apart.
        fields.installerMajor = 6;
        PackageWriter w;
        w.addHeader(fields);
        ok &= writeSeed(pkgDir, QStringLiteral("seed-incompatible"), packageBytes(w));
    }
    {
        // A chunk whose size runs past the end, then trailing bytes.
        PackageWriter w;
        w.addHeader(fixedHeader());
        // addChunk would write the true size, so the frame is made by hand: it announces 4096
        // bytes and only 10 follow, 4086 too few.
        w.addRawBytes(PackageWriter::frameHeader(Chunk::TAR, 4096) + pattern(10));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-cut-chunk"), packageBytes(w));
    }
    {
        // A description chunk ahead of a header that is cut inside its strings.
        PackageWriter w;
        w.addXml("<OZM_PKG/>");
        const QByteArray header = fixedHeader().payload().toByteArray();
        // The frame states the size of the whole header while only its first 20 bytes follow.
        // addHeader is not used, because it would write a complete one.
        w.addRawBytes(PackageWriter::frameHeader(Chunk::HEADER, quint32(header.size())) + header.left(20));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-cut-header"), packageBytes(w));
    }
    for (int code : {int(EncryptionBlowFish), int(EncryptionDes)}) {
        QByteArray stored;
        QString error;
        // One encryption serves both the package and the decrypt seeds of this cipher. If it fails
        // there is nothing to build them from, so the loop moves on to the next cipher.
        if (!EncryptedData::encrypt(pattern(100), code, stored, &error)) {
            std::fprintf(stderr, "encryption failed: %s\n", qPrintable(error));
            ok = false;
            continue;
        }
        PackageWriter w;
        w.addHeader(fixedHeader());
        // A short payload made by hand: a zero byte, the cipher's code and the encrypted data,
        // without the remaining fields of a full file entry.
        w.addChunk(Chunk::FILE, ChunkPayload().u8(0).u8(quint8(code)).bytes(stored));
        ok &= writeSeed(pkgDir, QStringLiteral("seed-encrypted-%1").arg(code), packageBytes(w));

        ok &= writeSeed(decryptDir, QStringLiteral("seed-stored-%1").arg(code),
                        FuzzHarness::decryptInput(code, false, 0, stored));
        // Both ciphers work on blocks of 8 bytes, so a reader that hands out 3 at a time splits
        // blocks across calls.
        ok &= writeSeed(decryptDir, QStringLiteral("seed-stored-short-reads-%1").arg(code),
                        FuzzHarness::decryptInput(code, false, 3, stored));
        // 61 bytes are seven blocks of 8 and 5 bytes more, so the round trip has to bring back a
        // length that does not end on a block. The read step of 7 does not fit the blocks either.
        ok &= writeSeed(decryptDir, QStringLiteral("seed-round-trip-%1").arg(code),
                        FuzzHarness::decryptInput(code, true, 7, pattern(61)));
        // Two segments: the first full, the second short.
        QByteArray twoSegments;
        if (EncryptedData::encrypt(pattern(int(BlockCipherStrategy::plainSegmentSize) + 40), code, twoSegments))
            ok &= writeSeed(decryptDir, QStringLiteral("large-two-segments-%1").arg(code),
                            FuzzHarness::decryptInput(code, false, 0, twoSegments));
    }

    for (int volumes = 1; volumes <= 4; ++volumes) {
        // Three packages were collected above, so volumes 1 to 4 take the entries 1, 2, 0 and 1,
        // and the index stays in range.
        const QByteArray &content = packages.at(volumes % packages.size());
        ok &= writeSeed(compositeDir, QStringLiteral("seed-volumes-%1").arg(volumes),
                        FuzzHarness::compositeInput(volumes, content));
    }
    {
        // An explicit script: seek, read across the cuts, seek back, read bytewise.
        QByteArray ops;
        const char script[] = {0, 0, 2, 2, 0, 40, 1, char(0xff), char(0xf0), 3, 0, 0,
                               3, 0, 0, 0, 0, 90, 2, 0, 100, 4, 0, 0, 5, 0, 0};
        // The length is passed because the script begins with a zero byte, where an append of a
        // null-terminated string would stop.
        ops.append(script, sizeof script);
        // The script is the head of the content and is split with it: 27 script bytes and 64
        // pattern bytes make 91 bytes over three volumes.
        ok &= writeSeed(compositeDir, QStringLiteral("seed-script"),
                        FuzzHarness::compositeInput(3, ops + pattern(64)));
    }
    {
        // Record streams: two blocks, the end record alone, and a round trip.
        const QByteArray records = storedForm(qtDir, pattern(3000) + QByteArray(2000, 'a'), CompressionQt);
        // When storing failed, && skips the write and the false result clears ok, so no empty seed
        // is left under this name.
        ok &= !records.isEmpty()
            && writeSeed(qtDir, QStringLiteral("seed-records"), FuzzHarness::qtStreamInput(false, records));
        // The length 8 is given because the literal contains zero bytes, at which a plain string
        // conversion would end.
        ok &= writeSeed(qtDir, QStringLiteral("seed-end-record"),
                        FuzzHarness::qtStreamInput(false, QByteArray("\x01\x01\0\0\0\0\0\0", 8)));
        ok &= writeSeed(qtDir, QStringLiteral("seed-round-trip"), FuzzHarness::qtStreamInput(true, pattern(500)));
    }
    {
        // A short FLAC stream, plain and encrypted, and a round trip.
        const QByteArray flac = storedForm(flacDir, tone(3000), CompressionFlac);
        ok &= !flac.isEmpty() && writeSeed(flacDir, QStringLiteral("seed-stream"), FuzzHarness::flacInput(0, flac));
        // The stream is passed unencrypted; mode 1 tells the harness to encrypt it before
        // extraction.
        ok &= writeSeed(flacDir, QStringLiteral("seed-encrypted"), FuzzHarness::flacInput(1, flac));
        // Mode 2 takes raw samples, so the tone goes in without storedForm: 500 samples, 1000
        // bytes.
        ok &= writeSeed(flacDir, QStringLiteral("seed-round-trip"), FuzzHarness::flacInput(2, tone(500)));
    }
    return ok ? 0 : 1;
}
