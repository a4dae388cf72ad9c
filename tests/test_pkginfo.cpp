// The package inspector, run as a release engineer runs it.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/ToolRun.h"

#include "tests/support/TarFixture.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/SysFilePayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the package tools as child processes on packages composed in a temporary directory, and
// compares exit status, output lines and extracted files with what the composition implies. The
// simpler cases start from one small package whose header fields and chunk offsets are known, then
// damage, split or extend its bytes. The later ones use packages that cover the chunk kinds, and
// take them through listing, check, extraction and comparison. In these tests the inspector ends
// with 0 for success, 1 for a package it cannot accept, 2 for one it can read but finds fault
// with, and 3 for wrong arguments. The comparison tool ends with 1 when the packages differ.
ToolResult runInfo(const QStringList &args)
{
    return runTool(QStringLiteral("ozm-pkg-info"), args, 30000);
}

// googletest constructs a new fixture for every test, so each one works in an empty directory of
// its own, and file names such as t.pkg may recur between tests. A fatal failure in SetUp skips
// the test body, so a tool that was not built is reported once, here, and not as a row of odd exit
// codes.
class PkgInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFileInfo::exists(toolPath(QStringLiteral("ozm-pkg-info"))));
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // Returns the path so that a call can stand inside a table or an argument list. A failed open
    // is reported with EXPECT, because ASSERT needs a function returning void; the path is
    // returned even then. The QFile is flushed and closed when it goes out of scope, before a tool
    // can read the file.
    QString writeBytes(const QString &name, const QByteArray &bytes) const
    {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path(name);
    }

    // The listing test spells out these values line by line, so a change here must be repeated
    // there. Flags made from (true, 2) show as 0x05, and the two entries share a MACH_ID but
    // differ in customization, so both must be listed. The two texts and the library versions keep
    // their defaults, which show as "unknown", 3.16 and 7.9.
    static HeaderFields headerFields()
    {
        HeaderFields fields;
        fields.packageType = 3;
        fields.flags = HeaderFields::flagsFor(true, 2);
        fields.entries << HeaderFields::Entry{0x12345678, "###"} << HeaderFields::Entry{0x12345678, "EU1"};
        fields.creationDate = QStringLiteral("05/06/2024");
        fields.creationTime = QStringLiteral("07:08");
        fields.description = QStringLiteral("Maintenance update");
        fields.packageName = QStringLiteral("m.pkg");
        return fields;
    }

    // Returns the writer by value, so a test can add bytes, set a volume size or pass other header
    // fields without touching another test's package. The FILE payload is 1000 filler bytes whose
    // fields cannot be read, and 42 is an unknown type. The package is still one the installer
    // accepts, which shows that the listing tolerates both.
    static PackageWriter package(const HeaderFields &fields = headerFields())
    {
        PackageWriter writer;
        writer.addHeader(fields);
        writer.addXml("<OZM_PKG/>");
        writer.addChunk(17, QByteArray(1000, 'f'));
        writer.addChunk(42, QByteArray(3, 'u'));
        return writer;
    }

    QTemporaryDir dir;
};

TEST_F(PkgInfoTest, DescribesAWholeAndASplitPackage)
{
    PackageWriter writer = package();
    const int headerSize = int(headerFields().payload().size());
    // Offsets count from the start of the package: 16 digest bytes, then for each chunk an 8-byte
    // frame header, the payload and its padding. The header's padding is asked of the writer
    // because its payload size depends on the fields.
    const qint64 xmlAt = 16 + 8 + headerSize + PackageWriter::padding(headerSize).size();
    // The XML payload "<OZM_PKG/>" has 10 bytes and is padded to 12, so the next chunk starts 8 +
    // 12 = 20 bytes on. The 1000 bytes of the FILE payload need no padding, so the unknown chunk
    // follows after 8 + 1000.
    const qint64 fileAt = xmlAt + 8 + 12;
    const qint64 unknownAt = fileAt + 8 + 1000;

    // Size 0 writes one file, and 400 splits the same package into numbered volumes. The chunk
    // offsets expected are the same both times, because they count through the joined package and
    // not within a volume.
    for (qint64 volumeSize : {qint64(0), qint64(400)}) {
        writer.setVolumeSize(volumeSize);
        const QString name = volumeSize ? QStringLiteral("split.pkg.001") : QStringLiteral("whole.pkg");
        ASSERT_TRUE(writer.write(path(name)));
        const ToolResult r = runInfo({path(name)});
        EXPECT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(r.errorLines.isEmpty());

        QStringList expected;
        // Asked for after write(), since it names the files that call produced. For a split
        // package the tool is given the .001 file but must show the name without the number, while
        // the volume lines carry the full names.
        const QStringList volumes = writer.writtenVolumes();
        expected << QStringLiteral("Package: ") + (volumeSize ? path(QStringLiteral("split.pkg")) : path(name));
        for (int i = 0; i < volumes.size(); ++i)
            expected << QStringLiteral("Volume %1: %2 (%3 bytes)").arg(i + 1).arg(volumes[i]).arg(QFileInfo(volumes[i]).size());
        expected << QStringLiteral("Total size: %1 bytes").arg(writer.packageSize());
        // The stored digest is the first 16 bytes of the serialized package. Taking it from the
        // writer keeps the expectation right when the header fields change.
        const QString digest = QString::fromLatin1(writer.toByteArray().left(16).toHex());
        expected << QStringLiteral("Digest: stored %1, computed %1: matches").arg(digest)
                 << QStringLiteral("Header:")
                 << QStringLiteral("  Launcher pkg lib: 3.16")
                 << QStringLiteral("  Installer pkg lib: 7.9 (accepted)")
                 << QStringLiteral("  Type: 3 (maintenance)")
                 << QStringLiteral("  Flags: 0x05 (FORMAT yes, REVISION 2)")
                 << QStringLiteral("  Compatibility entries: 2")
                 << QStringLiteral("    MACH_ID 0x12345678, customization \"###\"")
                 << QStringLiteral("    MACH_ID 0x12345678, customization \"EU1\"")
                 << QStringLiteral("  Text 1: \"unknown\"")
                 << QStringLiteral("  Text 2: \"unknown\"")
                 << QStringLiteral("  Creation date: \"05/06/2024\"")
                 << QStringLiteral("  Creation time: \"07:08\"")
                 << QStringLiteral("  Description: \"Maintenance update\"")
                 << QStringLiteral("  Package name: \"m.pkg\"")
                 << QStringLiteral("Chunks: 4")
                 << QStringLiteral("  offset 16: type 1 HEADER, payload %1 bytes").arg(headerSize)
                 << QStringLiteral("  offset %1: type 0 XML, payload 10 bytes").arg(xmlAt)
                 << QStringLiteral("    package description, 10 bytes")
                 << QStringLiteral("  offset %1: type 17 FILE, payload 1000 bytes").arg(fileAt)
                 << QStringLiteral("    (fields cannot be read: the payload is too short for its fields)")
                 << QStringLiteral("  offset %1: type 42 UNKNOWN, payload 3 bytes").arg(unknownAt)
                 << QStringLiteral("The installer accepts this package.");
        EXPECT_EQ(r.lines, expected) << r.lines.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(PkgInfoTest, ProblemsGiveOneErrorLineAndTheirExitStatus)
{
    const QByteArray good = package().toByteArray();
    HeaderFields old = headerFields();
    // Just the major number is changed. The minor one stays at its default, hence the v6.9 in the
    // expected message.
    old.installerMajor = 6;
    PackageWriter noHeader;
    noHeader.addXml("<OZM_PKG/>");

    QByteArray wrongDigest = good;
    // XOR with a value other than zero is sure to change the byte, whatever it holds, so the
    // stored digest can no longer match.
    wrongDigest[good.size() - 1] = char(wrongDigest[good.size() - 1] ^ 0x55);
    QByteArray trailing = good + QByteArray(3, 'g');

    // The field what labels a failing case. The field error is just the part after "ozm-pkg-info:
    // PACKAGE: ", which the loop puts in front.
    struct Case
    {
        const char *what;
        QString package;
        int exitCode;
        QString error;
    };
    const QString missing = path(QStringLiteral("missing.pkg"));
    const QString mismatch = QStringLiteral("Digest does not match: the package is damaged or incomplete.");
    // The first volume and the third exist, the second does not. The tool is given the first name
    // and must notice the gap by finding .003, instead of taking the 100 bytes for a whole
    // package.
    const QString splitWithoutSecond = writeBytes(QStringLiteral("s.pkg"), good.left(100));
    writeBytes(QStringLiteral("s.pkg.003"), good.mid(200));
    // Building the table writes the files, so they are all in place before the loop starts. Cases
    // wrapped in withPackageDigest get a digest that fits their damaged bytes; otherwise the
    // mismatch would be reported first and the structural fault not reached. The two cases cut by
    // 2 bytes show this: with the old digest the result is the mismatch and status 1, with a
    // fitting one it is the cut chunk and status 2. In "shorter than the digest", an 8-byte frame
    // header and 4 bytes make the 12 of 16.
    const Case cases[] = {
        {"missing", missing, 1, QStringLiteral("cannot open volume ") + missing + QStringLiteral(" for reading")},
        {"bad name", writeBytes(QStringLiteral("x.pkg.002"), good), 1,
         QStringLiteral("not a package name (NAME.ext or NAME.ext.001 expected)")},
        {"16 bytes", writeBytes(QStringLiteral("e.pkg"), withPackageDigest(good.left(16))), 1,
         QStringLiteral("header chunk not found")},
        {"shorter than the digest", writeBytes(QStringLiteral("f.pkg"), PackageWriter::frameHeader(1, 4) + "abcd"), 1,
         QStringLiteral("not a package: no header chunk can be found (The package is shorter than its digest: 12 bytes of 16.)")},
        // Neither a header nor a matching digest: no package at all.
        {"not a package", writeBytes(QStringLiteral("r.pkg"), QByteArray(4096, 'r')), 1,
         QStringLiteral("not a package: no header chunk can be found (") + mismatch + QLatin1Char(')')},
        {"no header", writeBytes(QStringLiteral("n.pkg"), noHeader.toByteArray()), 1,
         QStringLiteral("header chunk not found")},
        {"cut header", writeBytes(QStringLiteral("c.pkg"), withPackageDigest(good.left(40))), 1,
         QStringLiteral("the header chunk cannot be read (cut short or malformed)")},
        {"library 6.9", writeBytes(QStringLiteral("o.pkg"), package(old).toByteArray()), 1,
         QStringLiteral("pkg lib used to create this .pkg file (v6.9) is not compatibile with this application. "
                        "It requires installer pkg lib v7.9)")},
        // The installer refuses what does not match its digest.
        {"wrong digest", writeBytes(QStringLiteral("d.pkg"), wrongDigest), 1, mismatch},
        {"cut last chunk", writeBytes(QStringLiteral("l.pkg"), good.left(good.size() - 2)), 1, mismatch},
        {"trailing bytes", writeBytes(QStringLiteral("t.pkg"), trailing), 1, mismatch},
        {"middle volume missing", splitWithoutSecond, 1,
         QStringLiteral("Volume '%1.002' is missing: '%1.003' exists after it.").arg(splitWithoutSecond)},
        {"cut last chunk, digest matching", writeBytes(QStringLiteral("m.pkg"), withPackageDigest(good.left(good.size() - 2))),
         2, QStringLiteral("the last chunk is cut short by the end of the package")},
    };
    for (const Case &c : cases) {
        const ToolResult r = runInfo({c.package});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        // Comparing the whole list also fails when a second error line appears, so a problem must
        // be reported once and not followed by further messages.
        EXPECT_EQ(r.errorLines, QStringList{QStringLiteral("ozm-pkg-info: ") + c.package + QStringLiteral(": ") + c.error})
            << c.what;
    }
    // The check says the same of what is no package.
    const QString notAPackage = path(QStringLiteral("r.pkg"));
    // Uses r.pkg, the 4096 filler bytes written by the table above, so this must stay after it.
    const ToolResult verified = runInfo({QStringLiteral("--verify"), notAPackage});
    EXPECT_EQ(verified.exitCode, 1);
    EXPECT_EQ(verified.errorLines,
              QStringList{QStringLiteral("ozm-pkg-info: ") + notAPackage
                          + QStringLiteral(": not a package: no header chunk can be found (") + mismatch + QLatin1Char(')')});
}

TEST_F(PkgInfoTest, TrailingBytesAndCutChunksAreShown)
{
    PackageWriter writer = package();
    // The five bytes are added through the writer, so the digest written covers them and the
    // package is accepted with status 0. The "trailing bytes" case of the previous test appends to
    // finished bytes instead, and there the digest no longer matches.
    writer.addRawBytes(QByteArray(5, 'g'));
    ASSERT_TRUE(writer.write(path(QStringLiteral("t.pkg"))));
    ToolResult r = runInfo({path(QStringLiteral("t.pkg"))});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.lines.contains(QStringLiteral("  5 trailing bytes after the last chunk (ignored)")));

    const QByteArray good = package().toByteArray();
    // Taking 500 bytes off the end removes the whole type 42 chunk and nearly half of the
    // 1000-byte FILE payload. FILE is then the last chunk, and the fresh digest lets the tool get
    // as far as listing it.
    const QString cut = writeBytes(QStringLiteral("cut.pkg"), withPackageDigest(good.left(good.size() - 500)));
    r = runInfo({cut});
    EXPECT_EQ(r.exitCode, 2);
    // last() needs a list that is not empty, so this has to be a fatal check. The cut chunk must
    // be the last line of the output: neither a detail line nor a verdict may follow it.
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_TRUE(r.lines.last().endsWith(QLatin1String("type 17 FILE, payload 1000 bytes (cut short by the end of the package)")))
        << r.lines.last().toStdString();
}

TEST_F(PkgInfoTest, WrongUsage)
{
    // In order: no package, two packages, an option that is not known (the long --help is), two
    // modes at once, --extract without its arguments, and --key-file without a mode that uses a
    // key. None of the named files is created here. A missing package would give status 1, so the
    // 3 shows that the arguments are refused before a package is opened.
    for (const QStringList &args : {QStringList(), QStringList{QStringLiteral("a.pkg"), QStringLiteral("b.pkg")},
                                    QStringList{QStringLiteral("-h")},
                                    QStringList{QStringLiteral("--verify"), QStringLiteral("--json"), QStringLiteral("a.pkg")},
                                    QStringList{QStringLiteral("--extract")},
                                    QStringList{QStringLiteral("--key-file"), QStringLiteral("k"), QStringLiteral("a.pkg")}}) {
        const ToolResult r = runInfo(args);
        EXPECT_EQ(r.exitCode, 3);
        ASSERT_FALSE(r.errorLines.isEmpty());
        // Just the first line is compared, so the tool may explain more below it. HelpIsAnAnswer
        // expects the same text on standard output; a change to the usage line has to be made in
        // both tests.
        EXPECT_EQ(r.errorLines.first(), QStringLiteral("usage: ozm-pkg-info [--list | --json] [--trusted KEYS.pem] PACKAGE"));
    }
}

// Asked for, the usage is no error: standard output and status 0.
TEST_F(PkgInfoTest, HelpIsAnAnswer)
{
    const struct
    {
        const char *tool;
        const char *firstLine;
    } tools[] = {
        {"ozm-pkg-info", "usage: ozm-pkg-info [--list | --json] [--trusted KEYS.pem] PACKAGE"},
        {"ozm-pkg-diff", "usage: ozm-pkg-diff [--json] OLD NEW"},
    };
    for (const auto &t : tools) {
        const ToolResult r = runTool(QLatin1String(t.tool), {QStringLiteral("--help")}, 30000);
        EXPECT_EQ(r.exitCode, 0) << t.tool;
        EXPECT_TRUE(r.errorLines.isEmpty()) << t.tool;
        ASSERT_FALSE(r.lines.isEmpty()) << t.tool;
        EXPECT_EQ(r.lines.first(), QLatin1String(t.firstLine));
    }
}

} // namespace

namespace {

// The package the demo installs is one the installer opens, undamaged.
TEST_F(PkgInfoTest, DemoPackageIsOneTheInstallerOpens)
{
    // A build past the limit ends with exit code -1.
    const ToolResult demo = runTool(QStringLiteral("ozm-pkg-build"),
                                    {QStringLiteral(OZM_SOURCE_DIR "/examples/demo/demo.xml"), QStringLiteral("-o"), path(QStringLiteral("demo.pkg"))}, 30000);
    // Fatal, because the checks below need demo.pkg. Building it from the description in the
    // source tree means that an edit to the demo which no longer builds fails here too.
    ASSERT_EQ(demo.exitCode, 0) << demo.errorLines.join(QLatin1Char('\n')).toStdString();
    const ToolResult r = runInfo({path(QStringLiteral("demo.pkg"))});
    EXPECT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(r.errorLines.isEmpty());
    // The plain listing ends with 0 even when it cannot read a FILE chunk's fields, as the package
    // in DescribesAWholeAndASplitPackage shows. The check is therefore run as well, to say
    // something about the contents.
    const ToolResult verified = runInfo({QStringLiteral("--verify"), path(QStringLiteral("demo.pkg"))});
    EXPECT_EQ(verified.exitCode, 0) << verified.lines.join(QLatin1Char('\n')).toStdString();
}

// Every kind the installer installs passes the check, decrypted with the
// device's key.
TEST_F(PkgInfoTest, VerifyPassesThePackageWithEveryKind)
{
    SimulatedDevice device(EveryKindPackage::deviceOptions());
    EveryKindPackage package(device.root());
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    ASSERT_FALSE(pkg.isEmpty()) << error.toStdString();
    // The key comes from the simulated device for which the package was built, so the encrypted
    // entries can be decoded. It is named explicitly in both runs, which keeps the result
    // independent of a key on the machine running the test.
    const QString key = device.path(QStringLiteral("/etc/ozm-pkg-install/cipher.key"));
    const ToolResult r = runInfo({QStringLiteral("--verify"), QStringLiteral("--key-file"), key, pkg});
    EXPECT_EQ(r.exitCode, 0) << r.lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_EQ(r.lines.last(), QStringLiteral("Every check passed."));
    for (const QString &line : r.lines)
        EXPECT_FALSE(line.startsWith(QLatin1String("BAD"))) << line.toStdString();

    // Without the key, the encrypted entries are named, not passed.
    const ToolResult noKey = runInfo({QStringLiteral("--verify"), QStringLiteral("--key-file"), path(QStringLiteral("none.key")), pkg});
    // none.key is not created, so there is no key to decrypt with. The package itself is sound,
    // yet the status is 2: what could not be checked must not count as passed. The two lines stand
    // for the two encrypted entries, blowfish.bin and des.bin.
    EXPECT_EQ(noKey.exitCode, 2);
    EXPECT_EQ(noKey.lines.filter(QStringLiteral("encrypted, and no cipher key")).size(), 2)
        << noKey.lines.join(QLatin1Char('\n')).toStdString();
}

// Whatever the package's paths and links say, nothing lands outside the
// directory: not through ".." and not through a link an earlier entry made.
TEST_F(PkgInfoTest, ExtractNeverWritesOutsideItsDirectory)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString content = writeBytes(QStringLiteral("content"), "payload");
    PackageWriter writer;
    writer.addHeader(headerFields());
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/out");
    link.target = outside.path();
    // The link has to come before the entries that go through it. By the time they are extracted,
    // /rootfs/out in the tree already points at the outside directory, and simply opening the
    // joined path would write there.
    writer.addChunk(18, link.payload());
    ChunkPayload payload;
    for (const QString &destination : {QStringLiteral("/rootfs/out/through-link"), QStringLiteral("/rootfs/../../up"),
                                       QStringLiteral("/rootfs/inside")}) {
        FilePayloadFields file;
        file.destination = destination;
        file.source = content;
        ChunkPayload out;
        ASSERT_TRUE(file.payload(out));
        writer.addChunk(17, out);
    }
    // A directory made through the link is tried as well as a file, because creating directories
    // is another way to leave the tree.
    DirPayloadFields made;
    made.path = QStringLiteral("/rootfs/out/made");
    writer.addChunk(16, made.payload());
    ASSERT_TRUE(writer.write(path(QStringLiteral("bad.pkg"))));

    const QString tree = path(QStringLiteral("tree"));
    const ToolResult r = runInfo({QStringLiteral("--extract"), tree, path(QStringLiteral("bad.pkg"))});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(QDir(outside.path()).isEmpty()) << QDir(outside.path()).entryList().join(QLatin1Char(' ')).toStdString();
    // From TREE/rootfs, the two ".." steps of /rootfs/../../up lead to the directory holding the
    // tree, so an escape would appear as "up" beside it.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("up"))));
    // The three refusals are through-link, up and made. The link itself is not refused: it is
    // created pointing outside, and what matters is that nothing follows it. The entry "inside"
    // comes after two refused ones and must still be extracted, so a refusal does not end the run.
    EXPECT_EQ(r.errorLines.filter(QStringLiteral("refused")).size(), 3) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/rootfs/out")).isSymLink());
    QFile inside(tree + QStringLiteral("/rootfs/inside"));
    ASSERT_TRUE(inside.open(QIODevice::ReadOnly));
    EXPECT_EQ(inside.readAll(), QByteArray("payload"));
}

// Whatever already lies at an entry's destination (a hard link to a file
// elsewhere, a FIFO, a link) is replaced, never written through or waited
// on; an entry that cannot be decoded (another cipher key) leaves nothing.
TEST_F(PkgInfoTest, ExtractReplacesWhatIsInTheWayAndLeavesNothingOfAFailedEntry)
{
    SimulatedDevice device(EveryKindPackage::deviceOptions());
    EveryKindPackage package(device.root());
    QString error;
    const QString pkg = package.buildAndWrite(&error);
    ASSERT_FALSE(pkg.isEmpty()) << error.toStdString();

    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString keep = outside.path() + QStringLiteral("/keep");
    const QByteArray kept("not the package's\n");
    QFile keepFile(keep);
    ASSERT_TRUE(keepFile.open(QIODevice::WriteOnly));
    keepFile.write(kept);
    // Closed so that the bytes are on disk before the file is linked to and later compared.
    keepFile.close();

    const QString tree = path(QStringLiteral("tree"));
    const QString every = tree + QStringLiteral("/rootfs/opt/every/");
    ASSERT_TRUE(QDir().mkpath(every));
    // A second name for the same file: truncating and writing plain.txt in place would change keep
    // too. A hard link cannot cross file systems, so this relies on both temporary directories
    // being on the same one.
    ASSERT_EQ(::link(QFile::encodeName(keep).constData(), QFile::encodeName(every + QStringLiteral("plain.txt")).constData()), 0);
    // Opening a FIFO for writing blocks until a reader comes, and none does here. A tool that
    // opened it instead of replacing it would hang until the limit in runInfo.
    ASSERT_EQ(::mkfifo(QFile::encodeName(every + QStringLiteral("records.bin")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(keep, every + QStringLiteral("when5")));
    // Tar members too: the archive unpacks below /rootfs/opt.
    const QString app = tree + QStringLiteral("/rootfs/opt/app/");
    ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("bin")));
    ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("share")));
    // The same two obstacles for members of the archive, which are unpacked one by one and so need
    // the same care as FILE entries.
    ASSERT_EQ(::link(QFile::encodeName(keep).constData(), QFile::encodeName(app + QStringLiteral("bin/tool")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(app + QStringLiteral("share/doc.txt")).constData(), 0644), 0);

    // A key that can be read but is not the device's. This differs from the missing key in the
    // check above: decoding is attempted and must be found to have failed.
    const QString wrongKey = writeBytes(QStringLiteral("wrong.key"), "0011223344556677\n");
    const ToolResult r = runInfo({QStringLiteral("--extract"), tree, QStringLiteral("--key-file"), wrongKey, pkg});
    EXPECT_EQ(r.exitCode, 2) << r.errorLines.join(QLatin1Char('\n')).toStdString();

    QFile keepAfter(keep);
    ASSERT_TRUE(keepAfter.open(QIODevice::ReadOnly));
    // The hard links and the symbolic link all lead to this file, so one comparison shows whether
    // anything was written through them.
    EXPECT_EQ(keepAfter.readAll(), kept);
    for (const char *name : {"every/plain.txt", "every/records.bin", "every/when5", "app/bin/tool", "app/share/doc.txt"}) {
        const QString placed = tree + QStringLiteral("/rootfs/opt/") + QLatin1String(name);
        struct stat status;
        // lstat does not follow links, so a symbolic link left in place shows as a link and fails
        // S_ISREG, as a FIFO does. A link count of 1 proves that the name no longer shares its
        // file with keep.
        ASSERT_EQ(::lstat(QFile::encodeName(placed).constData(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_nlink, 1u) << name;
    }
    QFile when5(every + QStringLiteral("when5"));
    ASSERT_TRUE(when5.open(QIODevice::ReadOnly));
    EXPECT_EQ(when5.readAll(), QByteArray("five\n"));

    // The two encrypted files fail and leave no file.
    EXPECT_FALSE(QFileInfo::exists(every + QStringLiteral("blowfish.bin")));
    // Status 2 alone would also fit a file of wrongly decoded bytes left behind, so the absence of
    // both files is checked, and one error line for each.
    EXPECT_FALSE(QFileInfo::exists(tree + QStringLiteral("/vorna_usr/des.bin")));
    EXPECT_EQ(r.errorLines.filter(QStringLiteral("(damaged, or encrypted with another cipher key)")).size(), 2)
        << r.errorLines.join(QLatin1Char('\n')).toStdString();
    // Names that start with a dot are left out of a listing unless QDir::Hidden is given. Without
    // it this check would pass whatever remained.
    EXPECT_TRUE(QDir(every).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".ozm-extract")).isEmpty());
}

// The type codes and the names every tool shows for them, as the package
// format defines them; a code of 20 and more is UNKNOWN.
const char *const kindNames[] = {
    "XML", "HEADER", "UPDATE_KERNEL", "UPDATE_ROOTFS", "UPDATE_APP", "UPDATE_CONFIG", "SERVICE_KERNEL",
    "SERVICE_ROOTFS", "SERVICE_APP", "SERVICE_CONFIG", "LAUNCHER_APP", "LAUNCHER_CONFIG", "BOOT_MLO",
    "BOOT_UBOOT", "USER_KERNEL", "SCRIPT", "DIR", "FILE", "LINK", "TAR",
};
// One past the last index of kindNames, which runs from 0 (XML) to 19 (TAR). A new kind added to
// the table needs this moved, along with the literal 20 in the loops that use the table.
constexpr int unknownCode = 20;

// A maintenance package with one chunk of every type code, then one of an
// unknown code; `variant` changes what each of them installs.
QString everyCodePackage(const QString &dir, int variant, QString *error)
{
    // The tag goes into the contents below, so the same chunk differs between variants while its
    // type and destination stay the same. That makes the comparison report a change and not a
    // removal and an addition.
    const QByteArray tag = QByteArray::number(variant);
    PackageWriter writer;
    HeaderFields header;
    header.packageType = 3;
    header.creationDate = QStringLiteral("01/02/2027");
    header.creationTime = QStringLiteral("03:04");
    writer.addHeader(header);
    writer.addXml("<OZM_PKG variant=\"" + tag + "\"/>");
    // Codes 2 to 14 are the thirteen system files, which share one payload layout. The code is
    // part of the content so that no two of them are alike.
    for (quint32 code = 2; code <= 14; ++code) {
        SysFilePayloadFields sysFile;
        sysFile.content = "system file " + QByteArray::number(code) + " variant " + tag;
        ChunkPayload payload;
        if (!sysFile.payload(payload, error))
            return QString();
        writer.addChunk(code, payload);
    }
    ScriptPayloadFields script;
    script.name = QStringLiteral("post.sh");
    script.script = "#!/bin/sh\n# variant " + tag + "\n";
    ChunkPayload scriptPayload;
    if (!script.payload(scriptPayload, error))
        return QString();
    writer.addChunk(15, scriptPayload);
    DirPayloadFields directory;
    directory.path = QStringLiteral("/rootfs/opt/kinds");
    // A directory has no content to vary, so its mode is what differs between the variants.
    directory.attributes.mode = variant ? 0750 : 0755;
    writer.addChunk(16, directory.payload());
    const QString source = dir + QStringLiteral("/file%1").arg(variant);
    QFile content(source);
    if (!content.open(QIODevice::WriteOnly) || content.write("file variant " + tag) < 0)
        return QString();
    // Closed so that the buffered bytes are on disk before the payload or the writer reads the
    // file.
    content.close();
    FilePayloadFields file;
    file.destination = QStringLiteral("/rootfs/opt/kinds/file");
    file.source = source;
    ChunkPayload filePayload;
    if (!file.payload(filePayload, error))
        return QString();
    writer.addChunk(17, filePayload);
    LinkPayloadFields link;
    link.path = QStringLiteral("/rootfs/opt/kinds/link");
    link.target = QStringLiteral("file") + QString::fromLatin1(tag);
    writer.addChunk(18, link.payload());
    const QString tree = dir + QStringLiteral("/tree%1").arg(variant);
    const QString archive = dir + QStringLiteral("/kinds%1.tar.gz").arg(variant);
    // The steps run in order and stop at the first failure: the member, then the inventory for the
    // tree, then the archive made from both. Each variant has a tree of its own, so that files of
    // one cannot slip into the other's archive.
    if (!TarFixture::addFile(tree, QStringLiteral("member"), "member variant " + tag)
        || !TarFixture::addInventory(tree, QStringLiteral("kinds"), error)
        || !TarFixture::makeArchive(tree, archive, TarFixture::Compression::Gzip, error))
        return QString();
    TarPayloadFields tar;
    tar.archiveFile = archive;
    tar.destination = QStringLiteral("/rootfs/opt/kinds.tar.gz");
    ChunkPayload tarPayload;
    if (!tar.payload(tarPayload, error))
        return QString();
    writer.addChunk(19, tarPayload);
    writer.addChunk(unknownCode, QByteArray("not for this installer"));
    const QString package = dir + QStringLiteral("/kinds%1.pkg").arg(variant);
    // An empty string means failure, here as in the returns above; callers test for it before they
    // use the path.
    return writer.write(package, error) ? package : QString();
}

// Every type code goes through the listing, the check, the extraction and
// the comparison, each of which says what it does with it.
TEST_F(PkgInfoTest, EveryKindIsListedVerifiedExtractedAndCompared)
{
    QString error;
    const QString oldPackage = everyCodePackage(dir.path(), 0, &error);
    ASSERT_FALSE(oldPackage.isEmpty()) << error.toStdString();
    const QString newPackage = everyCodePackage(dir.path(), 1, &error);
    ASSERT_FALSE(newPackage.isEmpty()) << error.toStdString();

    // Listing: each code under its name, then (but for the header and an
    // unknown code) a line of what it installs.
    const ToolResult listed = runInfo({oldPackage});
    EXPECT_EQ(listed.exitCode, 0) << listed.errorLines.join(QLatin1Char('\n')).toStdString();
    const int firstChunk = int(listed.lines.indexOf(QRegularExpression(QStringLiteral("Chunks: \\d+"))));
    ASSERT_GE(firstChunk, 0);
    QStringList kindsListed;
    QStringList detailsMissing;
    for (int i = firstChunk + 1; i < listed.lines.size(); ++i) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^  offset \\d+: type (\\d+) (\\w+), payload")).match(listed.lines.at(i));
        if (!m.hasMatch())
            continue;
        kindsListed << m.captured(1) + QLatin1Char(' ') + m.captured(2);
        const bool detailed = i + 1 < listed.lines.size() && listed.lines.at(i + 1).startsWith(QLatin1String("    "));
        // The comparison works both ways: a kind without its detail line is recorded, and so is a
        // header or unknown chunk that has one. Detail lines are indented by four spaces and chunk
        // lines by two, so the next chunk's line is not mistaken for a detail.
        if (detailed != (m.captured(1) != QLatin1String("1") && m.captured(1).toInt() != unknownCode))
            detailsMissing << m.captured(0);
    }
    QStringList kindsExpected;
    for (int code = 0; code < 20; ++code)
        kindsExpected << QStringLiteral("%1 %2").arg(code).arg(QLatin1String(kindNames[code]));
    kindsExpected.move(0, 1); // the header comes first
    kindsExpected << QStringLiteral("%1 UNKNOWN").arg(unknownCode);
    EXPECT_EQ(kindsListed, kindsExpected);
    EXPECT_TRUE(detailsMissing.isEmpty()) << detailsMissing.join(QLatin1Char('\n')).toStdString();

    const ToolResult json = runInfo({QStringLiteral("--json"), oldPackage});
    EXPECT_EQ(json.exitCode, 0);
    QStringList jsonKinds;
    // Output that does not parse gives an empty document and so an empty list, which the
    // comparison below then reports. The same expected list serves both formats, so the names in
    // text and JSON cannot drift apart.
    for (const QJsonValue &entry : QJsonDocument::fromJson(json.lines.join(QLatin1Char('\n')).toUtf8())
                                       .object()
                                       .value(QStringLiteral("entries"))
                                       .toArray())
        jsonKinds << QStringLiteral("%1 %2").arg(entry[QStringLiteral("type")].toInt()).arg(entry[QStringLiteral("kind")].toString());
    EXPECT_EQ(jsonKinds, kindsExpected);

    const ToolResult verified = runInfo({QStringLiteral("--verify"), oldPackage});
    EXPECT_EQ(verified.exitCode, 0) << verified.lines.join(QLatin1Char('\n')).toStdString();
    // 21 is the header, the XML, thirteen system files (2 to 14), five entries (15 to 19) and the
    // unknown chunk. The last is counted but gives no warning.
    EXPECT_TRUE(verified.lines.contains(QStringLiteral("Checked 21 chunks: 0 bad, 0 warnings.")))
        << verified.lines.join(QLatin1Char('\n')).toStdString();

    // Extraction: everything the installer installs, and a word on the
    // system files it never does.
    const QString tree = path(QStringLiteral("extracted"));
    const ToolResult extracted = runInfo({QStringLiteral("--extract"), tree, oldPackage});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.errorLines.join(QLatin1Char('\n')).toStdString();
    // Of the thirteen system files nine are placed, as listed below, which leaves these four. They
    // are mentioned on standard error, yet the status stays 0, because leaving them out is not a
    // failure.
    EXPECT_EQ(extracted.errorLines.filter(QStringLiteral("not extracted, this installer never installs it")).size(), 4);
    QStringList placed{QStringLiteral("/service/uImage"), QStringLiteral("/service/ramdisk.gz"),
                       QStringLiteral("/service/ozm-service"), QStringLiteral("/service/ozm-service.xml"),
                       QStringLiteral("/service/ozm-pkg-launcher"), QStringLiteral("/service/ozm-pkg-launcher.xml"),
                       QStringLiteral("/boot/MLO"), QStringLiteral("/boot/u-boot.bin"), QStringLiteral("/kernel/uImage")};
    // The archive's destination is /rootfs/opt/kinds.tar.gz and its member lands beside that name,
    // in /rootfs/opt, not in a directory called kinds.
    placed << QStringLiteral("/tmp/script/post.sh") << QStringLiteral("/rootfs/opt/kinds/file")
           << QStringLiteral("/rootfs/opt/member");
    for (const QString &file : placed)
        EXPECT_TRUE(QFileInfo(tree + file).isFile()) << file.toStdString();
    EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/rootfs/opt/kinds")).isDir());
    EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/rootfs/opt/kinds/link")).isSymLink());

    // Comparison: every kind changed is named, the unknown code is not.
    const ToolResult compared = runTool(QStringLiteral("ozm-pkg-diff"), {oldPackage, newPackage}, 30000);
    // Status 1 means here that the packages differ, not that the comparison failed.
    EXPECT_EQ(compared.exitCode, 1) << compared.errorLines.join(QLatin1Char('\n')).toStdString();
    QStringList changedKeys;
    for (const QString &line : compared.lines) {
        // Changed entries start with "~ " in the first column, while changes inside an archive are
        // indented and so passed over. The key is the text up to the first colon: "~ SCRIPT
        // post.sh: ..." gives "SCRIPT post.sh".
        if (line.startsWith(QLatin1String("~ ")) && !line.startsWith(QLatin1String("~ HEADER")))
            changedKeys << line.mid(2).section(QLatin1Char(':'), 0, 0);
    }
    // The keys are expected in package order: the XML, thirteen system files and five entries, 19
    // in all. System files have no path in their key, just the kind's name.
    QStringList keysExpected{QStringLiteral("XML")};
    for (int code = 2; code <= 14; ++code)
        keysExpected << QLatin1String(kindNames[code]);
    keysExpected << QStringLiteral("SCRIPT post.sh") << QStringLiteral("DIR /rootfs/opt/kinds")
                 << QStringLiteral("FILE /rootfs/opt/kinds/file") << QStringLiteral("LINK /rootfs/opt/kinds/link")
                 << QStringLiteral("TAR /rootfs/opt/kinds.tar.gz");
    EXPECT_EQ(changedKeys, keysExpected) << compared.lines.join(QLatin1Char('\n')).toStdString();
    // The type 20 chunk carries the same bytes in both variants, so the comparison has no change
    // to name for it.
    EXPECT_TRUE(compared.lines.filter(QStringLiteral("UNKNOWN")).isEmpty());
}

} // namespace
