// ctest-labels: threads
// The package builder, run as a release engineer runs it: descriptions in a
// temporary directory, the real ozm-pkg-build, its messages and what it left.
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/ToolRun.h"
#include "tests/support/SigningKeys.h"

#include "tools/pkgbuild/LineEnds.h"
#include "tools/pkgbuild/TarArchiver.h"
#include "tools/tarlists/TarInventory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <functional>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

// Readable failure messages.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Every test gets its own fixture object and so its own temporary directory, which goes away with
// the object. The helpers take names relative to that directory and hand back full paths, because
// the tool's messages and printed results carry full paths and are compared word for word.
class PkgBuildTest : public ::testing::Test
{
protected:
    // A fatal failure here makes googletest skip the test body, so a tool that was not built shows
    // up as one clear failure and not as a puzzling exit code further down.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFileInfo::exists(toolPath(QStringLiteral("ozm-pkg-build"))));
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // Missing parent directories are made first, so "lists/app_tart" works in an empty directory.
    // An existing file is truncated, which lets a test rewrite d.xml for each case. The file is
    // closed when f goes out of scope, before the caller can start a tool on it. The open is
    // checked with EXPECT because ASSERT needs a function returning void.
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path(name);
    }

    // A maintenance description: the XML declaration, OZM_PKG and a one-line
    // HEADER take lines 1 to 3, the entries start on line 4.
    static QByteArray description(const QByteArray &entries,
                                  const QByteArray &header = "<HEADER TYPE=\"maintenance\" DESC=\"t\"><MACH_ID ID=\"7\"/></HEADER>")
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OZM_PKG>\n  " + header + "\n" + entries + "</OZM_PKG>\n";
    }

    // Runs the builder with the output option filled in and any extra options after it. WrongUsage
    // needs command lines without -o, so its table goes to runTool directly.
    ToolResult build(const QString &descriptionFile, const QString &output, const QStringList &extra = {}) const
    {
        return runTool(QStringLiteral("ozm-pkg-build"), QStringList{descriptionFile, QStringLiteral("-o"), output} + extra);
    }

    // GNU tar's archive of `members` of the directory `directory` (below the
    // test directory), in that order, each directory's content sorted by
    // name; an empty string when tar fails.
    QString tarOf(const QString &directory, const QString &archive, const QStringList &members, const QStringList &options = {}) const
    {
        // The extra options, such as -z, go ahead of the fixed ones. Members come last, after -C,
        // so they are looked up below that directory, while the archive's absolute path is not
        // affected by it. Tar keeps the members in the order given, which is how callers place the
        // two list files first; --sort=name settles the order inside a directory, so line numbers
        // in listings stay the same from run to run.
        QProcess tar;
        tar.start(QStringLiteral("tar"), options + QStringList{QStringLiteral("--sort=name"), QStringLiteral("--owner=0"),
                                                               QStringLiteral("--group=0"),
                                                               QStringLiteral("-C"), path(directory), QStringLiteral("-cf"),
                                                               path(archive)}
                      + members);
        // The exit code is looked at after the process has ended within ten seconds; a timeout or
        // a tar that cannot be started takes the same failure path.
        const bool ok = tar.waitForFinished(10000) && tar.exitCode() == 0;
        EXPECT_TRUE(ok) << tar.readAllStandardError().toStdString();
        return ok ? path(archive) : QString();
    }

    // Hidden names are included so that a work file starting with a dot would show up too. Sorting
    // by name lets tests compare the whole result with a fixed list.
    QStringList entriesInDir() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir dir;
};

// Table-driven: each case overwrites d.xml, builds to the same output path and compares everything
// the tool says. The sources created first exist so that a case fails for the reason it names and
// not for a missing file.
TEST_F(PkgBuildTest, EveryProblemIsReportedWithFileAndLineAndNothingIsWritten)
{
    write(QStringLiteral("f.txt"), "file\n");
    write(QStringLiteral("s.sh"), "exit 0\n");
    write(QStringLiteral("s.flac"), "fLaC\0\0\0\x22");
    // Sparse: 4 GiB of size, no blocks.
    QFile huge(write(QStringLiteral("huge.img"), QByteArray()));
    // Exactly 4 GiB, the first size that no longer fits the 32-bit size field of a chunk. The cast
    // comes before the shift because shifting a plain int by 32 bits is undefined.
    ASSERT_TRUE(huge.resize(qint64(1) << 32));
    // An archive that carries its listing but not its MD5 list.
    write(QStringLiteral("lists/app_tart"), "-rw-r--r-- 0/0 0 2024-01-01 00:00 ./x\n");
    QProcess tar;
    // Packs the listing alone. Both cases that use this archive have the destination app.tar, so
    // the expected list names are app_tart and app_md5, and the second is the one reported as
    // absent.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-C"), path(QStringLiteral("lists")), QStringLiteral("-cf"),
                                      path(QStringLiteral("app.tar")), QStringLiteral("./app_tart")});
    ASSERT_TRUE(tar.waitForFinished(10000));
    ASSERT_EQ(tar.exitCode(), 0);

    const QString d = path(QStringLiteral("d.xml"));
    // One description and the complete set of messages it must give, in order. The number at the
    // front of a message is the line in the XML: 2 for the root element, 3 for the header, 4 and
    // up for entries.
    struct Case
    {
        const char *what;
        QByteArray xml;
        QStringList expected; // without the "d.xml:" in front
    };
    // A user package must bring pre.sh, clean.sh and post.sh. Cases with this header therefore get
    // messages about absent scripts unless they supply them or, as with the unclosed entry, the
    // rest of the file cannot be read as entries.
    const QByteArray userHeader = "<HEADER TYPE=\"user\"><MACH_ID ID=\"7\"/></HEADER>";
    // Several rows pin that checking goes on after the first problem. The row with bad values
    // gives three messages for one element: 70000 is above 65535, 0999 has digits that are not
    // octal, and zip is no known compression. A header with text beyond Latin-1 still gets its
    // three messages about scripts. In the flac row f.txt holds "file\n", 5 bytes, so it cannot be
    // a row of 16-bit samples, and COMPR="FLAC" in capitals is still taken as flac.
    const Case cases[] = {
        {"unknown element", description("<FOLDER PATH=\"/rootfs/a\"/>\n"), {"4: unknown element FOLDER"}},
        {"unknown attribute", description("<DIR PATH=\"/rootfs/a\" OWNER=\"1\"/>\n"), {"4: DIR: unknown attribute OWNER"}},
        {"missing source file", description("<FILE SOURCE=\"none.txt\" DEST=\"/rootfs/a\"/>\n"),
         {"4: FILE: source file " + path(QStringLiteral("none.txt")) + " does not exist"}},
        {"condition no script decides", description("<DIR PATH=\"/rootfs/a\" CONDITION=\"5\"/>\n"),
         {"4: condition 5: no condition script decides it"}},
        {"script name with a directory", description("<SCRIPT SOURCE=\"s.sh\" NAME=\"bin/s.sh\"/>\n"),
         {"4: SCRIPT: name \"bin/s.sh\" is not a bare file name (no directory, no blanks)"}},
        {"script name with a blank", description("<SCRIPT SOURCE=\"s.sh\" NAME=\"my s.sh\"/>\n"),
         {"4: SCRIPT: name \"my s.sh\" is not a bare file name (no directory, no blanks)"}},
        {"destination outside every partition", description("<FILE SOURCE=\"f.txt\" DEST=\"/bootx/f\"/>\n"),
         {"4: FILE: \"/bootx/f\" lies outside every partition (/boot, /service, /update, /kernel, /rootfs, "
          "/vorna_sys, /vorna_usr, /zel_pcm, /bkp_pcm)"}},
        {"destination climbing out", description("<DIR PATH=\"/rootfs/../boot\"/>\n"),
         {"4: DIR: \"/rootfs/../boot\" is not a clean path (empty, \".\" or \"..\" component)"}},
        {"link outside /rootfs", description("<LINK PATH=\"/boot/l\" TARGET=\"x\"/>\n"),
         {"4: LINK: \"/boot/l\" lies outside \"/rootfs\"; links exist on the root file system only"}},
        {"tar without its md5 list", description("<TAR SOURCE=\"app.tar\" DEST=\"/rootfs/opt/app.tar\"/>\n"),
         {"4: TAR: " + path(QStringLiteral("app.tar"))
          + ": has no member ./app_md5 (the installer checks the archive against it)"}},
        {"unknown package type", description("", "<HEADER TYPE=\"update\"/>"),
         {"3: HEADER: TYPE \"update\" is not \"service\", \"user\" or \"maintenance\" "
          "(the installer refuses unknown package types)"}},
        {"user package without its scripts", description("<SCRIPT SOURCE=\"s.sh\" NAME=\"pre.sh\"/>\n", userHeader),
         {"3: a user package needs a script named clean.sh", "3: a user package needs a script named post.sh"}},
        {"mode on VFAT, FAT on ext3",
         description("<DIR PATH=\"/boot/a\" MODE=\"0755\"/>\n<DIR PATH=\"/rootfs/a\" FAT=\"AR\"/>\n"),
         {"4: DIR: MODE applies to \"/rootfs\" only; /boot/a is on a VFAT partition (use FAT)",
          "5: DIR: FAT flags apply to VFAT partitions, not to /rootfs/a"}},
        {"one condition, two scripts",
         description("<SCRIPT SOURCE=\"s.sh\" NAME=\"a.sh\" DECIDES=\"2\"/>\n<SCRIPT SOURCE=\"s.sh\" NAME=\"b.sh\" DECIDES=\"2\"/>\n"),
         {"5: SCRIPT: condition 2 is already decided by the script on line 4"}},
        {"bad values",
         description("<FILE SOURCE=\"f.txt\" DEST=\"/rootfs/f\" MODE=\"0999\" COMPR=\"zip\" UID=\"70000\"/>\n"),
         {"4: FILE: UID \"70000\" is not a number from 0 to 65535",
          "4: FILE: MODE \"0999\" is not an octal mode from 0 to 7777",
          "4: FILE: COMPR \"zip\" is not one of none, qt, flac"}},
        {"a tag over two lines is reported where it begins",
         description("<DIR PATH=\"/rootfs/a\"\n     CONDITION=\"9\"/>\n"), {"4: condition 9: no condition script decides it"}},
        {"text beyond Latin-1", description("", "<HEADER TYPE=\"user\" DESC=\"\xe2\x82\xac\"/>"),
         {"3: HEADER: DESC: characters beyond Latin-1 cannot be stored",
          "3: a user package needs a script named pre.sh", "3: a user package needs a script named clean.sh",
          "3: a user package needs a script named post.sh"}},
        {"encryption without a key", description("<FILE SOURCE=\"f.txt\" DEST=\"/rootfs/f\" ENCR=\"des\"/>\n"),
         {"4: FILE: encryption needs the cipher key (--key-file)"}},
        {"flac from a FLAC file, flac of odd size, qt encrypted",
         description("<FILE SOURCE=\"s.flac\" DEST=\"/rootfs/s\" COMPR=\"flac\"/>\n"
                     "<FILE SOURCE=\"f.txt\" DEST=\"/rootfs/f\" COMPR=\"FLAC\"/>\n"
                     "<FILE SOURCE=\"f.txt\" DEST=\"/rootfs/g\" COMPR=\"qt\" ENCR=\"blowfish\"/>\n"),
         {"4: FILE: a \"flac\" file's SOURCE holds the samples to install (16-bit little-endian, one channel), "
          "not FLAC data",
          "5: FILE: a \"flac\" file's SOURCE holds 16-bit samples; " + path(QStringLiteral("f.txt")) + " has an odd size",
          "6: FILE: a \"qt\" compressed file cannot be encrypted",
          "6: FILE: encryption needs the cipher key (--key-file)"}},
        {"a source too large for a chunk", description("<SYSFILE KIND=\"USER_KERNEL\" SOURCE=\"huge.img\"/>\n"),
         {"4: SYSFILE: source file " + path(QStringLiteral("huge.img")) + " is 4 GiB or larger; a chunk holds less"}},
        {"system files: unknown kind, a kind twice; owners for an archive file",
         description("<SYSFILE KIND=\"KERNEL\" SOURCE=\"f.txt\"/>\n<SYSFILE KIND=\"BOOT_MLO\" SOURCE=\"f.txt\"/>\n"
                     "<SYSFILE KIND=\"BOOT_MLO\" SOURCE=\"f.txt\"/>\n"
                     "<TAR SOURCE=\"app.tar\" DEST=\"/rootfs/opt/app.tar\" UID=\"1\"/>\n"),
         {"4: SYSFILE: KIND \"KERNEL\" is not a system file kind (UPDATE_KERNEL, UPDATE_ROOTFS, UPDATE_APP, "
          "UPDATE_CONFIG, SERVICE_KERNEL, SERVICE_ROOTFS, SERVICE_APP, SERVICE_CONFIG, LAUNCHER_APP, LAUNCHER_CONFIG, "
          "BOOT_MLO, BOOT_UBOOT, USER_KERNEL)",
          "6: SYSFILE: a second BOOT_MLO (the first is on line 5)",
          "7: TAR: UID and GID apply to a directory being archived; an archive keeps the owners it holds",
          "7: TAR: " + path(QStringLiteral("app.tar")) + ": has no member ./app_md5 (the installer checks the archive against it)"}},
        {"an element left open is named where it begins",
         description("<DIR PATH=\"/rootfs/a\">\n"),
         {"4: DIR: the element that begins here is not closed (the XML reader stops on line 5: Opening and ending "
          "tag mismatch.)"}},
        // What follows an unclosed entry reads as its content: no cascade of
        // unknown elements inside it, nor of scripts that seem to be missing.
        {"an unclosed entry swallows the rest",
         description("<FILE SOURCE=\"f.txt\" DEST=\"/rootfs/f\">\n<SCRIPT SOURCE=\"s.sh\" NAME=\"pre.sh\"/>\n"
                     "<DIR PATH=\"/rootfs/a\"/>\n<DIR PATH=\"/rootfs/b\"/>\n",
                     userHeader),
         {"4: FILE: the element that begins here is not closed (the XML reader stops on line 8: Opening and ending "
          "tag mismatch.)"}},
        {"an unclosed header",
         description("<DIR PATH=\"/rootfs/a\"/>\n", "<HEADER TYPE=\"maintenance\"><MACH_ID ID=\"7\"/>"),
         {"3: HEADER: the element that begins here is not closed (the XML reader stops on line 5: Opening and "
          "ending tag mismatch.)"}},
        {"a description cut short",
         "<?xml version=\"1.0\"?>\n<OZM_PKG>\n  <HEADER TYPE=\"maintenance\"><MACH_ID ID=\"7\"/></HEADER>\n"
         "<DIR PATH=\"/rootfs/a\" MODE=\"0999\"/>\n",
         {"2: OZM_PKG: the element that begins here is not closed (the XML reader stops on line 5: Premature end of "
          "document.)",
          "4: DIR: MODE \"0999\" is not an octal mode from 0 to 7777"}},
    };
    // All cases share this path, so a package written by mistake in one case would also fail the
    // existence check of the cases after it.
    const QString out = path(QStringLiteral("out.pkg"));
    for (const Case &c : cases) {
        write(QStringLiteral("d.xml"), c.xml);
        const ToolResult r = build(d, out);
        QStringList expected;
        for (const QString &line : c.expected)
            expected << d + QLatin1Char(':') + line;
        // The closing line counts messages, not elements: the row with bad values has one FILE
        // element and ends with "3 problem(s)".
        expected << QStringLiteral("ozm-pkg-build: %1 problem(s); no package written").arg(c.expected.size());
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // Whole lists are compared, so an extra message, a lost one or a changed order fails the
        // case. EXPECT and not ASSERT, so that one bad case does not hide the results of the rest.
        EXPECT_EQ(r.errorLines, expected) << c.what << "\n" << r.errorLines.join(QLatin1Char('\n')).toStdString();
        // On success the tool prints the files it wrote on standard output. Nothing may appear
        // there when no package was written.
        EXPECT_TRUE(r.lines.isEmpty()) << c.what;
        EXPECT_FALSE(QFileInfo::exists(out)) << c.what;
    }
}

// Builds one small package and checks it twice: through what ozm-pkg-info prints, and by reading
// the bytes of the description chunk directly.
TEST_F(PkgBuildTest, HeaderAndDescriptionAsWritten)
{
    // The values are picked to exercise the parsing: "Service" with a capital must still be read
    // as service, and the machine numbers come once in hexadecimal and once in decimal. "EU1, US1
    // JP1" is split at the comma and at the blank into three entries; the MACH_ID without a
    // customization adds one shown as "###", which makes the four compatibility entries expected
    // below.
    const QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<OZM_PKG>\n"
        "  <HEADER TYPE=\"Service\" DESC=\"Boot loaders\" FORMAT=\"yes\" REVISION=\"5\">\n"
        "    <MACH_ID ID=\"0x12345678\" CUSTOMIZATION=\"EU1, US1 JP1\"/>\n"
        "    <MACH_ID ID=\"7\"/>\n"
        "  </HEADER>\n"
        "</OZM_PKG>\r\n";
    const QString d = write(QStringLiteral("d.xml"), xml);
    const ToolResult r = build(d, path(QStringLiteral("svc.pkg")));
    ASSERT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(r.lines, QStringList{path(QStringLiteral("svc.pkg"))});

    const ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {path(QStringLiteral("svc.pkg"))});
    EXPECT_EQ(info.exitCode, 0);
    const QStringList expected = {
        QStringLiteral("  Type: 1 (service)"),
        QStringLiteral("  Flags: 0x0b (FORMAT yes, REVISION 5)"),
        QStringLiteral("  Compatibility entries: 4"),
        QStringLiteral("    MACH_ID 0x12345678, customization \"EU1\""),
        QStringLiteral("    MACH_ID 0x12345678, customization \"US1\""),
        QStringLiteral("    MACH_ID 0x12345678, customization \"JP1\""),
        QStringLiteral("    MACH_ID 0x00000007, customization \"###\""),
        QStringLiteral("  Text 1: \"unknown\""),
        QStringLiteral("  Text 2: \"unknown\""),
    };
    // The fixed part of the output is checked for its order. The description and the package name
    // are looked up separately, so their position is not pinned.
    EXPECT_TRUE(containsInOrder(info.lines, expected)) << info.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(info.lines.contains(QStringLiteral("  Description: \"Boot loaders\"")));
    EXPECT_TRUE(info.lines.contains(QStringLiteral("  Package name: \"svc.pkg\"")));
    // value(0) gives an empty string when the line is absent, so the date check then fails cleanly
    // where indexing would run out of range. The date depends on when the build runs, so the test
    // takes the text between the quotes and checks its form, month first, rather than a fixed day.
    const QString date = info.lines.filter(QStringLiteral("  Creation date: ")).value(0);
    EXPECT_TRUE(QDate::fromString(date.section(QLatin1Char('"'), 1, 1), QStringLiteral("MM/dd/yyyy")).isValid()) << date.toStdString();

    // The description travels byte for byte (its CR LF included) in the
    // chunk right after the header.
    const QByteArray pkg = readAll(path(QStringLiteral("svc.pkg")));
    // The first chunk starts after 16 bytes. Its size stands 4 bytes into the chunk's 8-byte head,
    // hence offset 20, and its content begins at 24.
    const quint32 headerSize = qFromLittleEndian<quint32>(pkg.constData() + 20);
    // Content is padded to a multiple of four. A header of 101 bytes gets (4 - 1) % 4 = 3 bytes of
    // padding, so the next chunk starts at 16 + 8 + 101 + 3 = 128. The outer % 4 turns a padding
    // of 4 into 0 when the size already fits.
    const qint64 xmlAt = 16 + 8 + headerSize + (4 - headerSize % 4) % 4;
    EXPECT_EQ(qFromLittleEndian<quint32>(pkg.constData() + xmlAt), 0u);
    // The size field holds the length without the padding, so it must equal the file's size
    // exactly.
    EXPECT_EQ(qFromLittleEndian<quint32>(pkg.constData() + xmlAt + 4), quint32(xml.size()));
    EXPECT_EQ(pkg.mid(xmlAt + 8, xml.size()), xml);
}

TEST_F(PkgBuildTest, SplitIntoVolumesThatPkgInfoJoins)
{
    // The 600 filler bytes bring the package above 600 bytes but not above 900, so volumes of 300
    // bytes must come out as three. Changing the filler or the default header may change that
    // count.
    const QString d = write(QStringLiteral("d.xml"), description("<!-- " + QByteArray(600, 'x') + " -->\n"));
    // Volumes left by an earlier, longer split must not join the new one.
    write(QStringLiteral("s.pkg.004"), "stale");
    const ToolResult r = build(d, path(QStringLiteral("s.pkg")), {QStringLiteral("--volume-size"), QStringLiteral("300")});
    ASSERT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    // The first volume keeps the plain output name; numbering starts with .002 at the second. The
    // tool prints the volumes in this order.
    const QStringList volumes = {path(QStringLiteral("s.pkg")), path(QStringLiteral("s.pkg.002")), path(QStringLiteral("s.pkg.003"))};
    EXPECT_EQ(r.lines, volumes);
    // The first two volumes must be filled to the limit. The third takes the rest, so its size is
    // left unchecked.
    EXPECT_EQ(QFileInfo(volumes[0]).size(), 300);
    EXPECT_EQ(QFileInfo(volumes[1]).size(), 300);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("s.pkg.004"))));
    // Just the first volume is named; the info tool has to find the others by itself. Its two
    // chunks are the header and the description, since an XML comment makes no entry.
    const ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {volumes[0]});
    EXPECT_EQ(info.exitCode, 0) << info.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(info.lines.contains(QStringLiteral("Chunks: 2")));
    // Only the package is left next to the description: no work files.
    EXPECT_EQ(entriesInDir(), (QStringList{QStringLiteral("d.xml"), QStringLiteral("s.pkg"), QStringLiteral("s.pkg.002"),
                                           QStringLiteral("s.pkg.003")}));
}

TEST_F(PkgBuildTest, AFailedWriteLeavesTheOldPackageAndNoWorkFiles)
{
    const QString d = write(QStringLiteral("d.xml"), description("<!-- " + QByteArray(2000, 'x') + " -->\n"));
    const QByteArray old = "an older package";
    // This file stands where the new package would go. It must survive the failed build byte for
    // byte, which holds as long as the old package is not touched before the new volumes have all
    // been written.
    write(QStringLiteral("p.pkg"), old);
    // Volumes of one byte would need more than 999 volumes: the write fails
    // after hundreds of them have been made.
    const ToolResult r = build(d, path(QStringLiteral("p.pkg")), {QStringLiteral("--volume-size"), QStringLiteral("1")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errorLines,
              QStringList{QStringLiteral("ozm-pkg-build: writing the package: more than 999 volumes; no package written")});
    EXPECT_EQ(readAll(path(QStringLiteral("p.pkg"))), old);
    // Comparing the whole directory also catches volumes already made under their final names,
    // such as p.pkg.002, and not just hidden work files.
    EXPECT_EQ(entriesInDir(), (QStringList{QStringLiteral("d.xml"), QStringLiteral("p.pkg")}));
}

// An archive file that carries its lists travels unchanged, behind the
// tar payload's fields.
TEST_F(PkgBuildTest, AnArchiveWithItsListsTravelsAsItIs)
{
    // The listing gives x a size of 5 and the MD5 list holds the digest of "data\n", so archive
    // and lists agree and the builder has nothing to refuse. The lists are called data_tart and
    // data_md5 because the destination is data.tar.gz.
    write(QStringLiteral("lists/x"), "data\n");
    write(QStringLiteral("lists/data_tart"), "-rw-r--r-- 0/0 5 2024-01-01 00:00 ./x\n");
    write(QStringLiteral("lists/data_md5"), QCryptographicHash::hash("data\n", QCryptographicHash::Md5).toHex() + "  ./x\n");
    ASSERT_FALSE(tarOf(QStringLiteral("lists"), QStringLiteral("data.tar.gz"),
                       {QStringLiteral("./data_tart"), QStringLiteral("./data_md5"), QStringLiteral("./x")},
                       {QStringLiteral("-z")})
                     .isEmpty());
    // Read before the build, so the comparison further down is against the bytes tar produced.
    const QByteArray archive = readAll(path(QStringLiteral("data.tar.gz")));
    const QString d = write(QStringLiteral("d.xml"),
                            description("<TAR SOURCE=\"data.tar.gz\" DEST=\"/rootfs/opt/data.tar.gz\"/>\n"));
    const ToolResult r = build(d, path(QStringLiteral("t.pkg")));
    ASSERT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    const QByteArray pkg = readAll(path(QStringLiteral("t.pkg")));
    // digest, size, condition, destination, archive
    const QByteArray fields = QCryptographicHash::hash(archive, QCryptographicHash::Md5)
        + QByteArray(4, '\0') + "\xff\xff" + "/rootfs/opt/data.tar.gz" + QByteArray(1, '\0');
    QByteArray payload = fields + archive;
    // Offset 16 is right behind the digest. The number stored is the archive's size alone, without
    // the fields in front of it.
    qToLittleEndian(quint32(archive.size()), payload.data() + 16);
    // The TAR entry is the last in the description, so its chunk ends the package and its position
    // need not be worked out. The padding belongs to the comparison: a payload of 4099 bytes is
    // followed by one zero byte.
    EXPECT_TRUE(pkg.endsWith(payload + QByteArray(int((4 - payload.size() % 4) % 4), '\0')));
}

// A ready-made archive is read through at build time and held against its
// own lists: what the installer would refuse on the device (halfway through
// an installation) is refused here, at the TAR element's line. The lists in
// the good case are what GNU tar and md5sum say of the tree.
TEST_F(PkgBuildTest, AReadyMadeArchiveMustMatchItsLists)
{
    // The tree holds what each kind of check needs: a 10-byte file for the size, a name with a
    // blank for splitting lines, and a symbolic link for the target.
    write(QStringLiteral("tree/bin/tool"), "#!/bin/sh\n");
    write(QStringLiteral("tree/etc/a b.conf"), "spaced\n");
    ASSERT_TRUE(QFile::link(QStringLiteral("../bin/tool"), path(QStringLiteral("tree/etc/tool"))));
    // The later archives name these two directories instead of ".", because the lists are written
    // into the same tree and would otherwise be packed a second time.
    const QStringList content = {QStringLiteral("./bin"), QStringLiteral("./etc")};
    ASSERT_FALSE(tarOf(QStringLiteral("tree"), QStringLiteral("plain.tar"), {QStringLiteral(".")}).isEmpty());
    QProcess list;
    list.start(QStringLiteral("tar"), {QStringLiteral("-tvf"), path(QStringLiteral("plain.tar"))});
    ASSERT_TRUE(list.waitForFinished(10000) && list.exitCode() == 0);
    const QByteArray listing = list.readAllStandardOutput();
    QProcess md5sum;
    // Running inside the tree makes md5sum print the names as ./bin/tool, the same form the
    // listing and the archive use.
    md5sum.setWorkingDirectory(path(QStringLiteral("tree")));
    md5sum.start(QStringLiteral("md5sum"), {QStringLiteral("./bin/tool"), QStringLiteral("./etc/a b.conf")});
    ASSERT_TRUE(md5sum.waitForFinished(10000) && md5sum.exitCode() == 0);
    const QByteArray digests = md5sum.readAllStandardOutput();
    // One case edits the text "-> ../bin/tool". If tar wrote links differently the edit would
    // change nothing, so this is settled before the cases run.
    ASSERT_TRUE(listing.contains("./etc/tool -> ../bin/tool")) << listing.toStdString();

    const QString d = path(QStringLiteral("d.xml"));
    write(QStringLiteral("d.xml"), description("<TAR SOURCE=\"app.tgz\" DEST=\"/rootfs/opt/app.tar.gz\"/>\n"));
    // The archive with these lists first, then the tree.
    auto buildWith = [&](const QByteArray &tart, const QByteArray &md5) {
        write(QStringLiteral("tree/app_tart"), tart);
        write(QStringLiteral("tree/app_md5"), md5);
        EXPECT_FALSE(tarOf(QStringLiteral("tree"), QStringLiteral("app.tgz"),
                           QStringList{QStringLiteral("./app_tart"), QStringLiteral("./app_md5")} + content,
                           {QStringLiteral("-z")})
                         .isEmpty());
        return build(d, path(QStringLiteral("app.pkg")));
    };
    // The untouched lists must pass first; otherwise the messages of the altered cases would prove
    // nothing. The listing has a line for ./ that the archive has no member for, and that is
    // accepted. This build leaves app.pkg behind, so the loop below does not check that the
    // package is absent.
    const ToolResult good = buildWith(listing, digests);
    EXPECT_EQ(good.exitCode, 0) << good.errorLines.join(QLatin1Char('\n')).toStdString();

    const QString where = d + QStringLiteral(":4: TAR: ") + path(QStringLiteral("app.tgz")) + QStringLiteral(": ");
    // The listing with `edit` applied to every line.
    auto edited = [&listing](const std::function<QByteArray(const QByteArray &)> &edit) {
        QByteArray result;
        for (const QByteArray &line : listing.split('\n')) {
            if (!line.isEmpty())
                result += edit(line) + '\n';
        }
        return result;
    };
    // An MD5 digest is 32 hexadecimal characters. The first line belongs to ./bin/tool, because
    // that name was given to md5sum first.
    const QByteArray toolDigest = digests.left(32);
    // Well-formed but wrong, so the line parses and it is the comparison that fails.
    const QByteArray wrongDigest = QByteArray(32, '0');
    struct Case
    {
        const char *what;
        QByteArray tart;
        QByteArray md5;
        QStringList expected; // after `where`
    };
    const Case cases[] = {
        {"the listing lists the MD5 list", listing + "-rw-r--r-- 0/0 0 2024-01-01 00:00 ./app_md5\n", digests,
         {"./app_tart line 7: lists the list file ./app_md5 itself, which the installer removes before it walks the "
          "listing"}},
        {"the MD5 list lists the listing", listing, digests + wrongDigest + "  ./app_tart\n",
         {"./app_md5 line 3: lists the list file ./app_tart itself, which the installer removes before it walks the "
          "listing"}},
        {"a listed entry that is not there", listing + "-rw-r--r-- 0/0 3 2024-01-01 00:00 ./etc/gone\n", digests,
         {"./app_tart line 7: ./etc/gone is not in the archive"}},
        {"wrong size, type and link target",
         edited([](QByteArray line) {
             // The blank in front matters: the link's line ends in "../bin/tool" and must not
             // match, or its text would be edited as well.
             if (line.endsWith(" ./bin/tool"))
                 line.replace(" 10 ", " 11 ");
             return line.replace("drwxr-xr-x", "-rw-r--r--").replace("-> ../bin/tool", "-> ../bin/other");
         }),
         digests,
         {"./app_tart line 2: ./bin/ is listed as '-' but is 'd' in the archive",
          "./app_tart line 3: ./bin/tool is listed with 11 bytes but has 10",
          "./app_tart line 4: ./etc/ is listed as '-' but is 'd' in the archive",
          "./app_tart line 6: ./etc/tool is listed pointing to ../bin/other but points to ../bin/tool"}},
        {"a member left out of both lists",
         edited([](const QByteArray &line) { return line.endsWith(" ./bin/tool") ? QByteArray("") : line; })
             .replace("\n\n", "\n"),
         digests.mid(digests.indexOf('\n') + 1),
         {"./bin/tool is not in ./app_tart", "./bin/tool is not in ./app_md5"}},
        {"a wrong digest", listing, wrongDigest + digests.mid(32),
         {"./app_md5 line 1: ./bin/tool: the archive's file has the MD5 digest " + QString::fromLatin1(toolDigest)}},
        {"lines in neither form", listing + "-rw-r--r-- 0/0 3\n", digests + "not a digest line\n",
         {"./app_tart line 7: not a line of the tar tool's verbose listing: -rw-r--r-- 0/0 3",
          "./app_md5 line 3: not in md5sum's form (digest, two blanks, name): not a digest line"}},
    };
    for (const Case &c : cases) {
        // Every case repacks the archive with its own lists, so nothing carries over from the case
        // before.
        const ToolResult r = buildWith(c.tart, c.md5);
        QStringList expected;
        for (const QString &line : c.expected)
            expected << where + line;
        expected << QStringLiteral("ozm-pkg-build: %1 problem(s); no package written").arg(c.expected.size());
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.errorLines, expected) << c.what << "\n" << r.errorLines.join(QLatin1Char('\n')).toStdString();
    }
}

// A signed build leaves OUT.pkg.sig beside the package, valid for the key's
// public half; an unsigned rebuild takes the old signature away with the
// old package.
TEST_F(PkgBuildTest, SignedPackageCarriesItsSignature)
{
    const SigningKey key = makeSigningKey(dir.path(), QStringLiteral("release"));
    ASSERT_TRUE(key.isValid());
    // A maintenance package without any entries is valid, which keeps this test down to the
    // header, the description and the signature.
    const QString d = write(QStringLiteral("d.xml"), description(""));
    const QString pkg = path(QStringLiteral("signed.pkg"));
    ToolResult r = build(d, pkg, {QStringLiteral("--sign-key"), key.privateKeyFile});
    ASSERT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    // The signature file is the bare 64 bytes, with no text encoding around them.
    EXPECT_EQ(QFileInfo(pkg + QStringLiteral(".sig")).size(), 64);
    ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {QStringLiteral("--trusted"), key.publicKeyFile, pkg});
    EXPECT_EQ(info.exitCode, 0) << info.lines.join(QLatin1Char('\n')).toStdString();

    // The same package path, this time without a key. A signature left from the first build would
    // now stand beside a package it was not made for.
    r = build(d, pkg);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(pkg + QStringLiteral(".sig")));

    // A key that cannot be read fails the build as a whole. The start and the end of the message
    // are fixed here; the reason in between is left open.
    r = build(d, pkg, {QStringLiteral("--sign-key"), path(QStringLiteral("none.pem"))});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.errorLines.size(), 1);
    EXPECT_TRUE(r.errorLines[0].startsWith(QLatin1String("ozm-pkg-build: signing the package: ")))
        << r.errorLines[0].toStdString();
    EXPECT_TRUE(r.errorLines[0].endsWith(QLatin1String("; no package written")));
}

// The complete example of the format's documentation builds as it stands,
// with the sources its listing names.
TEST_F(PkgBuildTest, TheDocumentedExampleBuilds)
{
    // The documentation is read from the source tree, so editing the example there changes what
    // this test builds.
    const QString doc = QString::fromUtf8(readAll(QStringLiteral(OZM_SOURCE_DIR "/docs/package-description.md")));
    const int start = doc.indexOf(QLatin1String("```xml\n"));
    ASSERT_GE(start, 0);
    // The opening fence "```xml\n" is 7 characters long. Searching from start + 7 finds the
    // closing fence and not the opening one again, and the same 7 is taken off the length.
    const int end = doc.indexOf(QLatin1String("```"), start + 7);
    const QString d = write(QStringLiteral("update.xml"), doc.mid(start + 7, end - start - 7).toUtf8());
    // The contents do not matter here, just that the named sources exist. A new source in the
    // documented example has to be added to this list or the build fails on it.
    for (const char *name : {"service/ozm-service.xml", "scripts/pre.sh", "scripts/clean.sh", "scripts/post.sh",
                             "scripts/has_sounds.sh", "files/readme.txt", "app/bin/demo-tool", "app/etc/demo.conf"})
        write(QLatin1String(name), "#!/bin/sh\r\nexit 0\r\n");
    const ToolResult r = build(d, path(QStringLiteral("update.pkg")));
    EXPECT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    // Standard error must be empty, so the example may not raise warnings either.
    EXPECT_TRUE(r.errorLines.isEmpty()) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(runTool(QStringLiteral("ozm-pkg-info"), {path(QStringLiteral("update.pkg"))}).exitCode, 0);
}

// Entries the package's type never installs are built, with a warning.
TEST_F(PkgBuildTest, EntriesTheTypeNeverInstallsAreWarnedAbout)
{
    write(QStringLiteral("s.sh"), "exit 0\n");
    const QString d = write(QStringLiteral("d.xml"), description("<SCRIPT SOURCE=\"s.sh\"/>\n", "<HEADER TYPE=\"service\"/>"));
    const ToolResult r = build(d, path(QStringLiteral("w.pkg")));
    // A warning does not change the exit code, and the error output is the warning alone, without
    // the closing line that counts problems.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errorLines, QStringList{d + QStringLiteral(":4: warning: a service package installs system files only; "
                                                           "scripts and content entries are never installed")});
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("w.pkg"))));
}

// A large package reports its writing on standard error, in steps of 10 %.
TEST_F(PkgBuildTest, LargeInputsShowProgress)
{
    // Large enough for progress to be reported. A small build must stay silent: the documented
    // example expects an empty error output.
    write(QStringLiteral("big.sh"), QByteArray(17 * 1024 * 1024, '#'));
    const QString d = write(QStringLiteral("d.xml"), description("<SCRIPT SOURCE=\"big.sh\"/>\n"));
    const ToolResult r = build(d, path(QStringLiteral("big.pkg")));
    ASSERT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    // From 0 % to 100 %, each line at least 10 % on.
    const QString prefix = QStringLiteral("ozm-pkg-build: writing big.pkg: ");
    // The exact number of lines is not fixed, as steps may be skipped when much is written at
    // once. Six still shows that there is more than a start and an end.
    ASSERT_GE(r.errorLines.size(), 6) << r.errorLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(r.errorLines.first(), prefix + QStringLiteral("0% of 17 MiB"));
    EXPECT_EQ(r.errorLines.last(), prefix + QStringLiteral("100% of 17 MiB"));
    // Starting at -10 makes the first limit -10 / 10 + 1 = 0, so the line for 0% passes. The
    // comparison goes by tens: after 12% the next line may say 20% but not 19%.
    int last = -10;
    for (const QString &line : r.errorLines) {
        ASSERT_TRUE(line.startsWith(prefix) && line.endsWith(QLatin1String("% of 17 MiB"))) << line.toStdString();
        // Takes the number between the prefix and the percent sign: "30% of 17 MiB" gives 30.
        const int percent = line.mid(prefix.size()).section(QLatin1Char('%'), 0, 0).toInt();
        EXPECT_GE(percent / 10, last / 10 + 1) << line.toStdString();
        last = percent;
    }
}

TEST_F(PkgBuildTest, WrongUsage)
{
    const QString d = write(QStringLiteral("d.xml"), description(""));
    // A faulty command line is answered with the problem first and then this line, so a new option
    // has to be added here as well.
    const QString usage =
        QStringLiteral("usage: ozm-pkg-build DESCRIPTION.xml -o OUT.pkg [--volume-size SIZE] [--key-file FILE] "
                       "[--sign-key KEY.pem]");
    struct Case
    {
        QStringList args;
        QString problem;
    };
    // The description is valid and does not matter; each row breaks one rule of the command line.
    // The name a.pkg2 fails because four characters follow the dot.
    const Case cases[] = {
        {{d}, QStringLiteral("no output package (-o OUT.pkg)")},
        {{QStringLiteral("-o"), path(QStringLiteral("a.pkg"))}, QStringLiteral("give exactly one description file")},
        {{d, QStringLiteral("-o"), path(QStringLiteral("a.pkg2"))},
         QStringLiteral("the installer finds a package only by a name ending in a dot and three letters "
                        "(optionally followed by .001): ")
             + path(QStringLiteral("a.pkg2"))},
        {{d, QStringLiteral("-o"), path(QStringLiteral("a.pkg")), QStringLiteral("--volume-size"), QStringLiteral("0")},
         QStringLiteral("not a volume size: 0")},
        {{d, QStringLiteral("-o"), path(QStringLiteral("a.pkg")), QStringLiteral("--bogus")},
         QStringLiteral("Unknown option 'bogus'.")},
    };
    for (const Case &c : cases) {
        const ToolResult r = runTool(QStringLiteral("ozm-pkg-build"), c.args);
        // Exit code 2 marks a wrong call, as opposed to 1 for a build that was tried and failed.
        EXPECT_EQ(r.exitCode, 2) << c.problem.toStdString();
        EXPECT_EQ(r.errorLines, (QStringList{QStringLiteral("ozm-pkg-build: ") + c.problem, usage}));
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a.pkg"))));

    // A malformed SOURCE_DATE_EPOCH would quietly give a build other than the
    // one it was meant to repeat.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A word, a negative number and a fraction. Each must be refused as a whole; taking the
    // leading digits of 1700000000.5 would hide the mistake.
    for (const char *epoch : {"yesterday", "-5", "1700000000.5"}) {
        env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QLatin1String(epoch));
        // The variable is set in a copy of the environment given to the tool, so the test process
        // and the tests after it do not see it.
        const ToolResult r = runToolIn(QString(), env, {}, QStringLiteral("ozm-pkg-build"),
                                       {d, QStringLiteral("-o"), path(QStringLiteral("a.pkg"))});
        EXPECT_EQ(r.exitCode, 2) << epoch;
        // Just the first line is compared, with value(0) so that an empty output fails the check
        // instead of running out of range.
        EXPECT_EQ(r.errorLines.value(0), QStringLiteral("ozm-pkg-build: SOURCE_DATE_EPOCH \"%1\" is not a number of "
                                                        "seconds since 1970 (up to the year 9999)")
                                             .arg(QLatin1String(epoch)));
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("a.pkg"))));

    write(QStringLiteral("bad.key"), "not a key");
    const ToolResult r = build(d, path(QStringLiteral("a.pkg")), {QStringLiteral("--key-file"), path(QStringLiteral("bad.key"))});
    // The command line is correct and the file's content is at fault, so this counts as a failed
    // build with exit code 1 and prints no usage line.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errorLines, QStringList{QStringLiteral("ozm-pkg-build: ") + path(QStringLiteral("bad.key"))
                                        + QStringLiteral(": not a cipher key file (16 hexadecimal digits)")});
}

TEST(LineEnds, CrLfBecomesLfOnlyAsAPair)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The converter works in blocks of 1 MiB: a pair split by a block end
    // must still be found.
    QByteArray acrossBlocks(1024 * 1024 - 1, 'a');
    acrossBlocks += "\r\nb";
    QByteArray converted(1024 * 1024 - 1, 'a');
    converted += "\nb";
    // A CR on its own stays. In "\r\r\n\n" just the second CR belongs to a pair, so the first one
    // remains, giving "\r\n\n"; converting that result again would wrongly take the first CR too.
    const QList<QPair<QByteArray, QByteArray>> cases = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\rb\r"},
        {"\r\r\n\n", "\r\n\n"},
        {"", ""},
        {acrossBlocks, converted},
    };
    for (const auto &c : cases) {
        const QString in = dir.filePath(QStringLiteral("in"));
        const QString out = dir.filePath(QStringLiteral("out"));
        QFile f(in);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.first);
        // Closed here and not at the end of the loop, so that buffered bytes are on disk before
        // the converter reads the file.
        f.close();
        ASSERT_TRUE(LineEnds::dosToUnix(in, out));
        // Cut to 20 bytes in the message, since the last case is over 1 MiB long.
        EXPECT_EQ(readAll(out), c.second) << c.first.left(20).toStdString();
    }
    QString error;
    // An input that cannot be opened must give false and a text saying why. The conversions above
    // leave the error argument out, which is allowed.
    EXPECT_FALSE(LineEnds::dosToUnix(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("o")), &error));
    EXPECT_FALSE(error.isEmpty());
}

// Unpacks an archive with libarchive the way the installer does (owners and
// permissions as stored), into `target`.
bool unpack(const QString &archive, const QString &target, QStringList &names)
{
    struct archive *a = archive_read_new();
    // Compression and format are recognised from the content, so a plain and a compressed archive
    // go through the same code.
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    struct archive *disk = archive_write_disk_new();
    // Times and permissions are restored. Restoring owners is not among the flags, so the files
    // belong to whoever runs the test, and entries stored as 12/34 can be unpacked without special
    // rights.
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
    bool ok = archive_read_open_filename(a, QFile::encodeName(archive).constData(), 10240) == ARCHIVE_OK;
    struct archive_entry *entry = nullptr;
    while (ok && archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        names << name;
        // The stored name is redirected below the target, after it has been noted for the caller.
        // libarchive copies the string, so the temporary may end with the statement.
        archive_entry_set_pathname(entry, QFile::encodeName(target + QLatin1Char('/') + name).constData());
        ok = archive_write_header(disk, entry) == ARCHIVE_OK && archive_write_data_block(disk, nullptr, 0, 0) >= ARCHIVE_OK;
        const void *buffer;
        size_t size;
        la_int64_t offset;
        int r;
        // Blocks come with their offset and are written at the same place. The end of the entry's
        // data is a status other than ARCHIVE_OK and ends the loop without counting as an error.
        while (ok && (r = archive_read_data_block(a, &buffer, &size, &offset)) == ARCHIVE_OK)
            ok = archive_write_data_block(disk, buffer, size, offset) == ARCHIVE_OK;
        archive_write_finish_entry(disk);
    }
    archive_read_free(a);
    // Freeing the disk handle also closes it, which is when libarchive applies delayed directory
    // times and permissions. It has to happen before the caller looks at the result.
    archive_write_free(disk);
    return ok;
}

// Archives a small directory, unpacks it again and checks the result from three sides: the list
// files' text, md5sum run on the unpacked files, and the builder's own check of ready-made
// archives.
TEST(TarArchiver, DirectoryBecomesAnArchiveTheInstallersChecksAccept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString src = dir.filePath(QStringLiteral("src"));
    QDir().mkpath(src + QStringLiteral("/lib/sub dir"));
    // Permissions are set after writing and closing, so the bits wanted for the test cannot get in
    // the way of creating the file.
    auto put = [&](const QString &name, const QByteArray &data, QFile::Permissions perms) {
        QFile f(src + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        f.setPermissions(perms);
    };
    put(QStringLiteral("lib/libx.so.1"), QByteArray(5000, 'x'), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    put(QStringLiteral("lib/sub dir/a b.txt"), "spaces\n", QFile::ReadOwner | QFile::WriteOwner);
    put(QStringLiteral("post_tar.sh"), "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::link(QStringLiteral("libx.so.1"), src + QStringLiteral("/lib/libx.so")));

    const QString destination = QStringLiteral("/rootfs/opt/app.tar.gz");
    EXPECT_TRUE(TarArchiver::directoryProblems(src, destination).isEmpty());
    const QString archive = dir.filePath(QStringLiteral("app.tar.gz"));
    qint64 progressed = 0;
    QString error;
    // 12 and 34 are the owner and group to store. They differ from each other and from likely real
    // values, so a swapped or ignored argument shows up in the listing as something other than
    // 12/34.
    ASSERT_TRUE(TarArchiver::archiveDirectory(src, destination, archive, 12, 34,
                                              [&](qint64 n) { progressed += n; }, &error))
        << error.toStdString();
    // Progress counts the content of the three regular files: 5000 bytes, "spaces\n" with 7 and
    // the script line with 10. The link, the directories and the two list files add nothing.
    EXPECT_EQ(progressed, 5000 + 7 + 10);
    EXPECT_EQ(readAll(archive).left(2), QByteArray("\x1f\x8b")); // gzip, as the name says

    const QString target = dir.filePath(QStringLiteral("target"));
    QDir().mkpath(target);
    QStringList names;
    ASSERT_TRUE(unpack(archive, target, names));
    // The list files lead, so the installer finds them without reading on.
    EXPECT_EQ(names, (QStringList{QStringLiteral("./app_tart"), QStringLiteral("./app_md5"), QStringLiteral("./lib/"),
                                  QStringLiteral("./lib/libx.so"), QStringLiteral("./lib/libx.so.1"),
                                  QStringLiteral("./lib/sub dir/"), QStringLiteral("./lib/sub dir/a b.txt"),
                                  QStringLiteral("./post_tar.sh")}));
    // The link is stored with its relative target, which Qt resolves to a full path. It therefore
    // points into the unpacked tree and not back to the source.
    EXPECT_EQ(QFileInfo(target + QStringLiteral("/lib/libx.so")).symLinkTarget(), target + QStringLiteral("/lib/libx.so.1"));
    EXPECT_EQ(QFileInfo(target + QStringLiteral("/post_tar.sh")).permissions() & QFile::ExeOwner, QFile::ExeOwner);

    // The listing: one line per entry, fields split at blanks, the path from
    // the sixth field on, links split at " -> ".
    const QStringList listing = splitLines(readAll(target + QStringLiteral("/app_tart")));
    // Eight members less the two list files, which must not list themselves.
    ASSERT_EQ(listing.size(), 6);
    EXPECT_TRUE(listing[0].startsWith(QLatin1String("drwx"))) << listing[0].toStdString();
    // The archive member is "./lib/", but the listing writes the directory without the slash at
    // the end.
    EXPECT_TRUE(listing[0].endsWith(QLatin1String(" ./lib")));
    EXPECT_TRUE(listing[1].startsWith(QLatin1String("lrwxrwxrwx 12/34 0 ")));
    EXPECT_TRUE(listing[1].endsWith(QLatin1String(" ./lib/libx.so -> libx.so.1")));
    // Splitting at single blanks works for this line because the name has none. Fields 3 and 4 are
    // date and time; they depend on the file and are not compared.
    const QStringList fields = listing[2].split(QLatin1Char(' '));
    ASSERT_EQ(fields.size(), 6);
    EXPECT_EQ(fields[0], QStringLiteral("-rw-r-----"));
    EXPECT_EQ(fields[1], QStringLiteral("12/34"));
    EXPECT_EQ(fields[2], QStringLiteral("5000"));
    EXPECT_EQ(fields[5], QStringLiteral("./lib/libx.so.1"));
    // The name contains a blank, so the line is checked from its end. Date and time are taken from
    // the line itself, which pins the size 7, the single blanks and the full name without knowing
    // the file's time.
    EXPECT_TRUE(listing[4].endsWith(QLatin1String(" 7 ") + listing[4].section(QLatin1Char(' '), 3, 4)
                                    + QLatin1String(" ./lib/sub dir/a b.txt")));

    // md5sum -c, run where the archive was unpacked, accepts the MD5 list.
    QProcess md5sum;
    // The names in the list are relative to the archive's root, so md5sum has to run in the target
    // directory to find them.
    md5sum.setWorkingDirectory(target);
    md5sum.start(QStringLiteral("md5sum"), {QStringLiteral("-c"), QStringLiteral("app_md5")});
    ASSERT_TRUE(md5sum.waitForFinished(10000));
    EXPECT_EQ(md5sum.exitCode(), 0) << md5sum.readAllStandardError().constData();
    // One result line for each regular file. The link and the directories have no digest.
    EXPECT_EQ(splitLines(md5sum.readAllStandardOutput()).size(), 3);

    // Given back to the builder as a ready-made archive, it passes the
    // builder's own check of archives against their lists.
    QStringList problems;
    // The return value and the list are checked separately: one tells whether the check could be
    // carried out, the other what it found.
    EXPECT_TRUE(TarInventory::check(archive, destination, problems, &error)) << error.toStdString();
    EXPECT_EQ(problems, QStringList());
}

// Checks the problems found in a directory before it is archived, then how the name of the list
// files is derived from the destination.
TEST(TarArchiver, WhatAnArchiveCannotCarry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString src = dir.filePath(QStringLiteral("src"));
    QDir().mkpath(src);
    // app_md5 clashes with the list file made for the destination app.tar, and "a -> b" would read
    // as a link in the listing. fine.txt is the counter-example and must not be reported.
    for (const char *name : {"app_md5", "a -> b", "back\\slash", "fine.txt"}) {
        QFile f(src + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A named pipe stands for the file types that are neither file, directory nor link. It is
    // created and never opened, as opening one can block.
    ASSERT_EQ(::mkfifo(QFile::encodeName(src + QStringLiteral("/pipe")).constData(), 0600), 0);
    EXPECT_EQ(TarArchiver::directoryProblems(src, QStringLiteral("/rootfs/app.tar")),
              (QStringList{QStringLiteral("\"a -> b\": a name the tar listing cannot carry"),
                           QStringLiteral("app_md5: the name of the archive's own list file"),
                           QStringLiteral("\"back\\slash\": a name the tar listing cannot carry"),
                           QStringLiteral("pipe: not a file, directory or symbolic link")}));

    // The list names follow the destination's file name.
    EXPECT_EQ(TarArchiver::baseName(QStringLiteral("/rootfs/a/app.tar.gz")), QStringLiteral("app"));
    EXPECT_EQ(TarArchiver::baseName(QStringLiteral("/rootfs/data.tar")), QStringLiteral("data"));
    EXPECT_EQ(TarArchiver::baseName(QStringLiteral("/rootfs/s.tar.bz2")), QStringLiteral("s"));
    EXPECT_EQ(TarArchiver::baseName(QStringLiteral("/rootfs/blob.bin")), QStringLiteral("blob.bin"));
}

} // namespace
