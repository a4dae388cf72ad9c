// ctest-labels: run threads
// A package built from a description with every kind of entry, installed by
// the real installer on a simulated instrument: the installed tree, entry by
// entry, against the sources (content, owner, mode or FAT word, time).
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/TreeListing.h"
#include "tests/support/Samples.h"
#include "tests/support/ToolRun.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

// GoogleTest finds PrintTo by argument-dependent lookup, so this overload sits in the global
// namespace beside QString and not in the anonymous one below. With it a failed comparison shows
// the text in quotes.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Used twice in SetUp, as the instrument's key and as the builder's key file. The two must agree,
// or the entries with ENCR would not decrypt to their sources.
const QByteArray cipherKey = "0123456789abcdef";

// st is filled only when lstat succeeds, so exists has to be checked before a field of st means
// anything.
struct Stat
{
    bool exists = false;
    struct stat st;
};

// Uses lstat and not stat, so a symbolic link is described itself: its own owner is seen, and a
// link whose target is missing still counts as existing.
Stat lstatOf(const QString &path)
{
    Stat s;
    s.exists = ::lstat(QFile::encodeName(path).constData(), &s.st) == 0;
    return s;
}

// Gives the link's text unresolved. readlink writes no terminating zero, so the returned length
// bounds the text. A missing path or a non-link gives a null string, which fails a comparison with
// a real target.
QString linkContent(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

// Returns the attribute's raw bytes, cut to the length getxattr reports. A missing attribute and a
// value longer than the 32-byte buffer both come back as an empty array.
QByteArray fatWord(const QString &path)
{
    char value[32];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), "user.fat.attributes", value, sizeof value);
    return n < 0 ? QByteArray() : QByteArray(value, int(n));
}

// Sources with known times, so that installed times can be compared.
const QDateTime sourceTime(QDate(2024, 3, 5), QTime(6, 7, 31));

// Members are public because makeSources, a free function, calls put and source. GoogleTest makes
// a new fixture for each test, so every test starts with an empty source directory and a fresh
// instrument.
class BuiltPackageInstall : public ::testing::Test
{
public:
    // A skip or a fatal failure here keeps the test body from running, so the bodies can use
    // device without checking it for null.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "owners other than the user's own need root (run under fakeroot)";
        ASSERT_TRUE(sources.isValid());
        Sim::Options options;
        options.cipherKey = cipherKey;
        device = std::make_unique<SimulatedDevice>(options);
        // The key file ends in a newline, while the key given to the instrument has none.
        put(QStringLiteral("cipher.key"), cipherKey + "\n");
    }

    QString source(const QString &name) const { return sources.path() + QLatin1Char('/') + name; }
    // Maps a destination as the package writes it to the host path where the simulated instrument
    // keeps it: /rootfs/opt/app is looked up as /emmc/rootfs/opt/app below the device's root.
    QString onDevice(const QString &destination) const { return device->path(QStringLiteral("/emmc") + destination); }

    // The default permissions are 0600, which is the mode the tests expect for files whose entry
    // has no MODE. A failed ASSERT leaves only this function; the caller goes on with its next
    // statement.
    void put(const QString &name, const QByteArray &bytes, QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner)
    {
        QDir().mkpath(QFileInfo(source(name)).absolutePath());
        QFile f(source(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The bytes must reach the file before its time is set. Left in the buffer, they would be
        // written by close() and move the modification time to the present. setFileTime also needs
        // the file still open.
        f.flush();
        f.setFileTime(sourceTime, QFileDevice::FileModificationTime);
        f.close();
        // Set explicitly after the write, so the umask has no say in the result. Changing the mode
        // leaves the modification time as it was.
        f.setPermissions(perms);
    }

    // ozm-pkg-build, then ozm-pkg-info on the result; true when both succeed.
    bool build(const QByteArray &xml, const QString &pkg, const QStringList &extra = {})
    {
        // Overwrites the description of an earlier build, so a test may build several packages in
        // a row from the same sources.
        put(QStringLiteral("package.xml"), xml);
        const ToolResult built = runTool(QStringLiteral("ozm-pkg-build"),
                                         QStringList{source(QStringLiteral("package.xml")), QStringLiteral("-o"), pkg,
                                                     QStringLiteral("--key-file"), source(QStringLiteral("cipher.key"))}
                                             + extra);
        // A function returning bool cannot use ASSERT macros. The failure is recorded here with
        // the tool's own messages, and the caller's ASSERT_TRUE on the result ends the test.
        if (built.exitCode != 0) {
            ADD_FAILURE() << built.errorLines.join(QLatin1Char('\n')).toStdString();
            return false;
        }
        const ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {pkg});
        if (info.exitCode != 0) {
            ADD_FAILURE() << (info.lines + info.errorLines).join(QLatin1Char('\n')).toStdString();
            return false;
        }
        // Keeps one listing line per chunk for the test that checks their order. The list is
        // replaced by each successful build.
        chunkLines = info.lines.filter(QStringLiteral("  offset "));
        return true;
    }

    // Writes a configuration that selects how installed files get their times, "original" or
    // "pkg_creation" in these tests, and hands it over with -x. The outcome is not judged here;
    // callers check the returned run.
    RunResult install(const QString &pkg, const QByteArray &dateTime)
    {
        const QString config = source(QStringLiteral("config.xml"));
        put(QStringLiteral("config.xml"), "<CONFIG><DATE_TIME>" + dateTime + "</DATE_TIME></CONFIG>\n");
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg, QStringLiteral("-x"), config};
        return runInstaller(*device, options);
    }

    QTemporaryDir sources;
    std::unique_ptr<SimulatedDevice> device;
    QStringList chunkLines;
};

// CONDITION refers to the script with the same DECIDES number. yes.sh exits with 0 and no.sh with
// 1, so entries with CONDITION 1 are installed and those with CONDITION 2 are left out. Changing
// an entry here means changing the chunk types and the expected values in the first test as well.
const QByteArray everyKind =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<OZM_PKG>\n"
    "  <HEADER TYPE=\"maintenance\" DESC=\"every kind\"><MACH_ID ID=\"7\"/></HEADER>\n"
    "  <SYSFILE KIND=\"USER_KERNEL\" SOURCE=\"sys/uImage\"/>\n"
    "  <SYSFILE KIND=\"SERVICE_CONFIG\" SOURCE=\"sys/ozm-service.xml\"/>\n"
    "  <SCRIPT SOURCE=\"scripts/pre.sh\" DOS2UNIX=\"yes\"/>\n"
    "  <SCRIPT SOURCE=\"scripts/yes.sh\" DECIDES=\"1\"/>\n"
    "  <SCRIPT SOURCE=\"scripts/no.sh\" DECIDES=\"2\"/>\n"
    "  <DIR PATH=\"/rootfs/opt/app\" MODE=\"0750\" UID=\"12\" GID=\"34\"/>\n"
    "  <DIR PATH=\"/rootfs/opt/never\" CONDITION=\"2\"/>\n"
    "  <DIR PATH=\"/rootfs/opt/app/yes\" CONDITION=\"1\"/>\n"
    "  <DIR PATH=\"/vorna_usr/data\" FAT=\"AH\"/>\n"
    "  <FILE SOURCE=\"files/plain.bin\" DEST=\"/rootfs/opt/app/plain.bin\" MODE=\"0640\" UID=\"5\" GID=\"6\"/>\n"
    "  <FILE SOURCE=\"files/exec.sh\" DEST=\"/rootfs/opt/app/exec.sh\"/>\n"
    "  <FILE SOURCE=\"files/text.txt\" DEST=\"/rootfs/opt/app/text.txt\" DOS2UNIX=\"yes\"/>\n"
    "  <FILE SOURCE=\"files/big.bin\" DEST=\"/rootfs/opt/app/big.qt\" COMPR=\"qt\"/>\n"
    "  <FILE SOURCE=\"files/samples.raw\" DEST=\"/rootfs/opt/app/samples.raw\" COMPR=\"flac\" ENCR=\"des\"/>\n"
    "  <FILE SOURCE=\"files/big.bin\" DEST=\"/rootfs/opt/app/big.bf\" ENCR=\"blowfish\"/>\n"
    "  <FILE SOURCE=\"files/plain.bin\" DEST=\"/vorna_usr/data/plain.bin\" FAT=\"R\"/>\n"
    "  <FILE SOURCE=\"files/plain.bin\" DEST=\"/rootfs/opt/app/never.bin\" CONDITION=\"2\"/>\n"
    "  <LINK PATH=\"/rootfs/opt/app/link\" TARGET=\"plain.bin\" CHECK=\"connectivity\" UID=\"7\" GID=\"8\"/>\n"
    "  <LINK PATH=\"/rootfs/opt/app/never.lnk\" TARGET=\"x\" CONDITION=\"2\"/>\n"
    "  <TAR SOURCE=\"tree\" DEST=\"/rootfs/opt/app/tree.tar.gz\" UID=\"3\" GID=\"4\"/>\n"
    "</OZM_PKG>\n";

// Writes the files that everyKind names. The permissions and contents chosen here are what the
// tests later expect on the instrument, so the two have to be changed together.
void makeSources(BuiltPackageInstall &t)
{
    t.put(QStringLiteral("sys/uImage"), QByteArray(70000, 'k'));
    t.put(QStringLiteral("sys/ozm-service.xml"), "<SERVICE/>\n");
    // The only script with CRLF line ends, matching DOS2UNIX="yes" on its entry; unconverted, the
    // shell would be given "exit 0" with a carriage return attached.
    t.put(QStringLiteral("scripts/pre.sh"), "#!/bin/sh\r\nexit 0\r\n");
    t.put(QStringLiteral("scripts/yes.sh"), "#!/bin/sh\nexit 0\n");
    t.put(QStringLiteral("scripts/no.sh"), "#!/bin/sh\nexit 1\n");
    // Since 7 and 256 have no common factor, each run of 256 bytes holds every byte value once,
    // among them zero, CR and LF. Text handling applied to this file by mistake would change it.
    QByteArray plain;
    for (int i = 0; i < 3000; ++i)
        plain += char(i * 7);
    t.put(QStringLiteral("files/plain.bin"), plain);
    // Mode 0740, unlike the default 0600, so that the entry without MODE shows whether the
    // source's own bits were carried over.
    t.put(QStringLiteral("files/exec.sh"), "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup);
    t.put(QStringLiteral("files/text.txt"), "one\r\ntwo\r\n");
    // Writes the numbers 0 to 976 over and over as decimal digits. One round is 10 + 90*2 + 877*3
    // = 2821 bytes, and the 200000 steps give 577450 bytes, large and repetitive enough to
    // compress well.
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big += QByteArray::number(i % 977);
    t.put(QStringLiteral("files/big.bin"), big);
    t.put(QStringLiteral("files/samples.raw"), rampSamples(20000));
    t.put(QStringLiteral("tree/bin/tool"), "#!/bin/sh\necho tool\n",
          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    t.put(QStringLiteral("tree/etc/a b.conf"), "spaced name\n");
    // The link's target is relative and stored as written. Its directory, tree/etc, exists only
    // because the put just before created it.
    ASSERT_TRUE(QFile::link(QStringLiteral("../bin/tool"), t.source(QStringLiteral("tree/etc/tool"))));
}

TEST_F(BuiltPackageInstall, EveryEntryArrivesAsItsSourceDescribesIt)
{
    makeSources(*this);
    const QString pkg = device->path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(QFileInfo(pkg).absolutePath());
    ASSERT_TRUE(build(everyKind, pkg));
    // Every entry has its chunk, in the package's own order.
    QStringList types;
    // Takes the text after ": type ", then its second word, and drops the comma that follows it.
    // What remains is the type's name.
    for (const QString &line : chunkLines)
        types << line.section(QLatin1String(": type "), 1).section(QLatin1Char(' '), 1, 1).remove(QLatin1Char(','));
    // HEADER and XML come first, and SERVICE_CONFIG precedes USER_KERNEL although the description
    // lists the kernel first. Entries with CONDITION 2 have chunks too, because their condition is
    // decided during installation and not during the build.
    EXPECT_EQ(types, (QStringList{"HEADER", "XML", "SERVICE_CONFIG", "USER_KERNEL", "SCRIPT", "SCRIPT", "SCRIPT", "DIR",
                                  "DIR", "DIR", "DIR", "FILE", "FILE", "FILE", "FILE", "FILE", "FILE", "FILE", "FILE",
                                  "LINK", "LINK", "TAR"}));

    const RunResult run = install(pkg, "original");
    ASSERT_TRUE(run.sawFinalLine) << run.out.toStdString();
    ASSERT_EQ(run.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << run.out.toStdString() << device->logMessages(device->logFiles().value(0)).join(QLatin1Char('\n')).toStdString();

    // System files.
    EXPECT_EQ(readAll(device->path(QStringLiteral("/emmc/kernel/uImage"))), readAll(source(QStringLiteral("sys/uImage"))));
    EXPECT_EQ(readAll(device->path(QStringLiteral("/emmc/service/ozm-service.xml"))), QByteArray("<SERVICE/>\n"));

    // Files: content, owner and mode; in mode "original" the source's time
    // to the minute.
    const qint64 minute = sourceTime.toSecsSinceEpoch() / 60 * 60;
    struct Expected
    {
        const char *destination;
        QByteArray content;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const QByteArray plain = readAll(source(QStringLiteral("files/plain.bin")));
    const QByteArray big = readAll(source(QStringLiteral("files/big.bin")));
    // Owner 0:0 is expected where the entry gives no UID and GID. The compressed and encrypted
    // entries are compared with their plain sources, so each must have been fully undone by the
    // installer.
    const Expected files[] = {
        {"/rootfs/opt/app/plain.bin", plain, 5, 6, 0640},
        // Without MODE a file keeps its source's permission bits.
        {"/rootfs/opt/app/exec.sh", "#!/bin/sh\n", 0, 0, 0740},
        {"/rootfs/opt/app/text.txt", "one\ntwo\n", 0, 0, 0600},
        {"/rootfs/opt/app/big.qt", big, 0, 0, 0600},
        {"/rootfs/opt/app/samples.raw", readAll(source(QStringLiteral("files/samples.raw"))), 0, 0, 0600},
        {"/rootfs/opt/app/big.bf", big, 0, 0, 0600},
    };
    for (const Expected &e : files) {
        const QString path = onDevice(QLatin1String(e.destination));
        const Stat s = lstatOf(path);
        ASSERT_TRUE(s.exists) << e.destination;
        // Compared inside EXPECT_TRUE so that a mismatch reports the destination and not several
        // hundred thousand bytes of content.
        EXPECT_TRUE(readAll(path) == e.content) << e.destination;
        EXPECT_EQ(s.st.st_uid, e.uid) << e.destination;
        EXPECT_EQ(s.st.st_gid, e.gid) << e.destination;
        // The mask removes the file type bits and keeps the permissions with setuid, setgid and
        // sticky, so an unwanted special bit would fail too.
        EXPECT_EQ(s.st.st_mode & 07777, e.mode) << e.destination;
        EXPECT_EQ(qint64(s.st.st_mtime), minute) << e.destination;
    }
    EXPECT_EQ(readAll(onDevice(QStringLiteral("/vorna_usr/data/plain.bin"))), plain);
    EXPECT_EQ(fatWord(onDevice(QStringLiteral("/vorna_usr/data/plain.bin"))), QByteArray("1")); // read-only
    // The word is stored as decimal text: archive is 32 and hidden is 2, together 34.
    EXPECT_EQ(fatWord(onDevice(QStringLiteral("/vorna_usr/data"))), QByteArray("34"));           // archive + hidden

    // Directories: owner and mode on the named one; conditions decided by
    // the scripts.
    const Stat app = lstatOf(onDevice(QStringLiteral("/rootfs/opt/app")));
    ASSERT_TRUE(app.exists && S_ISDIR(app.st.st_mode));
    EXPECT_EQ(app.st.st_uid, 12u);
    EXPECT_EQ(app.st.st_gid, 34u);
    EXPECT_EQ(app.st.st_mode & 07777, 0750u);
    EXPECT_TRUE(QFileInfo(onDevice(QStringLiteral("/rootfs/opt/app/yes"))).isDir());
    // lstat matters for never.lnk: its target "x" does not exist, so a check that follows links
    // would report it absent even if the link had been installed.
    for (const char *never : {"/rootfs/opt/never", "/rootfs/opt/app/never.bin", "/rootfs/opt/app/never.lnk"})
        EXPECT_FALSE(lstatOf(onDevice(QLatin1String(never))).exists) << never;

    // The link: its content as written, its own owner.
    const QString link = onDevice(QStringLiteral("/rootfs/opt/app/link"));
    EXPECT_EQ(linkContent(link), QStringLiteral("plain.bin"));
    // The link belongs to 7:8 and its target plain.bin to 5:6, so an owner set through the link,
    // on the target, would show up here and in the file checks above.
    const Stat linkStat = lstatOf(link);
    EXPECT_EQ(linkStat.st.st_uid, 7u);
    EXPECT_EQ(linkStat.st.st_gid, 8u);

    // The archived directory: every entry with the owner given, its own
    // mode and time; the list files are gone.
    struct TreeEntry
    {
        const char *name;
        mode_t mode;
    };
    // The archive's members land in the directory that holds DEST, not in one named after the
    // archive: bin/tool of the tree arrives as /rootfs/opt/app/bin/tool.
    for (const TreeEntry &e : {TreeEntry{"bin/tool", 0750}, TreeEntry{"etc/a b.conf", 0600}}) {
        const QString path = onDevice(QStringLiteral("/rootfs/opt/app/") + QLatin1String(e.name));
        const Stat s = lstatOf(path);
        ASSERT_TRUE(s.exists) << e.name;
        EXPECT_EQ(readAll(path), readAll(source(QStringLiteral("tree/") + QLatin1String(e.name)))) << e.name;
        EXPECT_EQ(s.st.st_uid, 3u) << e.name;
        EXPECT_EQ(s.st.st_gid, 4u) << e.name;
        EXPECT_EQ(s.st.st_mode & 07777, e.mode) << e.name;
        // Archive members keep the full time including its 31 seconds, unlike the plain files
        // above, which are compared to the minute.
        EXPECT_EQ(qint64(s.st.st_mtime), sourceTime.toSecsSinceEpoch()) << e.name;
    }
    EXPECT_EQ(linkContent(onDevice(QStringLiteral("/rootfs/opt/app/etc/tool"))), QStringLiteral("../bin/tool"));
    EXPECT_FALSE(lstatOf(onDevice(QStringLiteral("/rootfs/opt/app/tree_tart"))).exists);
    EXPECT_FALSE(lstatOf(onDevice(QStringLiteral("/rootfs/opt/app/tree_md5"))).exists);
}

// A package split into volumes installs like the whole one: the two
// instruments end with the same trees. In mode "pkg_creation" files take
// the package's creation time.
TEST_F(BuiltPackageInstall, ASplitPackageInstallsLikeTheWholeOne)
{
    makeSources(*this);
    Sim::Options options;
    options.cipherKey = cipherKey;
    // A second instrument with the same key takes the whole package, while the fixture's device
    // takes the split one.
    SimulatedDevice whole(options);
    const QString wholePkg = whole.path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(QFileInfo(wholePkg).absolutePath());
    ASSERT_TRUE(build(everyKind, wholePkg));
    RunOptions run;
    run.args = {QStringLiteral("-p"), wholePkg};
    const RunResult wholeRun = runInstaller(whole, run);
    // value() gives an empty string for index -1, so a run without output fails the comparison
    // instead of reading from an empty list.
    ASSERT_EQ(wholeRun.lines.value(wholeRun.lines.size() - 1), QStringLiteral("Would show OK on the matrix controller here."));

    const QString pkg = device->path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(QFileInfo(pkg).absolutePath());
    ASSERT_TRUE(build(everyKind, pkg, {QStringLiteral("--volume-size"), QStringLiteral("64K")}));
    // Proves that the package really was split. If the volume size were ignored, two whole
    // packages would be compared and the test would still pass.
    EXPECT_TRUE(QFileInfo::exists(pkg + QStringLiteral(".004")));
    const RunResult splitRun = install(pkg, "pkg_creation");
    ASSERT_TRUE(splitRun.sawFinalLine) << splitRun.out.toStdString();
    ASSERT_EQ(splitRun.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << splitRun.out.toStdString();

    for (const char *partition : {"/service", "/kernel", "/rootfs", "/vorna_usr"}) {
        const QStringList expected = treeListing(whole.path(QStringLiteral("/emmc") + QLatin1String(partition)));
        // Two empty listings would be equal, so the reference tree must first be shown to hold
        // something.
        EXPECT_FALSE(expected.isEmpty()) << partition;
        EXPECT_EQ(treeListing(onDevice(QLatin1String(partition))), expected) << partition;
    }
    // The creation time is the minute of the build: not the source's time.
    const QFileInfo installed(onDevice(QStringLiteral("/rootfs/opt/app/plain.bin")));
    // The creation time carries no seconds and the build and both steps after it take a while,
    // hence the allowance of three minutes. The source time of 2024 lies far outside it.
    EXPECT_LE(qAbs(installed.lastModified().secsTo(QDateTime::currentDateTime())), 180);
}

// SOURCE_DATE_EPOCH makes a build repeatable: the same description and
// sources, copied elsewhere with other times, built from another directory,
// in another time zone and under another clock, give the same bytes. The
// package installs (its encrypted entries decrypt) and carries that instant.
// Unset, the header takes the build's own time again.
TEST_F(BuiltPackageInstall, WithSourceDateEpochARebuildIsByteIdentical)
{
    makeSources(*this);
    // This test runs the builder itself instead of through build(), so it writes the description
    // itself, and does so before the directory is copied.
    put(QStringLiteral("package.xml"), everyKind);
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString copy = elsewhere.path() + QStringLiteral("/release");
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-R"), sources.path(), copy});
    ASSERT_TRUE(cp.waitForFinished(20000) && cp.exitCode() == 0);
    // The copy must have kept the link as a link; a followed one would put a regular file in the
    // archive and make the packages differ for a reason unrelated to the test.
    ASSERT_TRUE(QFileInfo(copy + QStringLiteral("/tree/etc/tool")).isSymLink());
    // The copy's times are now: later than the epoch, like a fresh checkout.
    ASSERT_GT(QFileInfo(copy + QStringLiteral("/files/plain.bin")).lastModified(), sourceTime);

    // Earlier than the source time and the copy's times, so both sets of sources are newer than
    // the epoch and have to be brought down to it.
    const qint64 epoch = 1700000000; // 2023-11-14 22:13:20 UTC
#ifdef OZM_EMULATOR
    // faketime's library cannot reach into an emulated program.
    const QString fakeTime;
#else
    const QString fakeTime = QStandardPaths::findExecutable(QStringLiteral("faketime"));
#endif
    auto buildIn = [&](const QString &dir, const QString &timeZone, const QStringList &wrapper, bool fixed) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), timeZone);
        // A value inherited from the caller's environment would otherwise fix the time of the
        // build that is meant to run without one.
        env.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
        if (fixed)
            env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QString::number(epoch));
        // Under AddressSanitizer faketime's library comes before the
        // sanitizer's own; that order is harmless here.
        if (!wrapper.isEmpty())
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        QDir().mkpath(dir + QStringLiteral("/out"));
        // Runs inside dir with relative names, so both builds get the same arguments. The result
        // is returned as bytes because a later build in the same directory overwrites the file.
        const ToolResult r = runToolIn(dir, env, wrapper, QStringLiteral("ozm-pkg-build"),
                                       {QStringLiteral("package.xml"), QStringLiteral("-o"), QStringLiteral("out/update.pkg"),
                                        QStringLiteral("--key-file"), QStringLiteral("cipher.key")});
        EXPECT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
        return readAll(dir + QStringLiteral("/out/update.pkg"));
    };
    QStringList otherClock;
    if (!fakeTime.isEmpty())
        otherClock = {fakeTime, QStringLiteral("2031-07-08 09:10:11")};
    else
        std::cout << "without faketime: the builds differ in directory, time zone and source times only\n";
    const QByteArray first = buildIn(sources.path(), QStringLiteral("UTC0"), otherClock, true);
    // In POSIX notation JST-9 is nine hours ahead of UTC. A builder using local time would stamp
    // 07:13 on 11/15 here instead of 22:13 on 11/14.
    const QByteArray second = buildIn(copy, QStringLiteral("JST-9"), {}, true);
    // Two failed builds could both yield empty arrays, which compare equal.
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(first == second) << "the two builds differ";

    // The header carries the epoch's date and minute in UTC; without the
    // variable, the build's own local time.
    auto header = [&](const QByteArray &pkg) {
        // ozm-pkg-info reads a file, so the bytes are written to a probe that each call
        // overwrites. It is closed before the tool runs, so that buffered bytes are on disk by
        // then.
        QFile file(elsewhere.path() + QStringLiteral("/probe.pkg"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(pkg) == pkg.size());
        file.close();
        const ToolResult info = runTool(QStringLiteral("ozm-pkg-info"), {file.fileName()});
        return info.lines.filter(QStringLiteral("  Creation date: ")) + info.lines.filter(QStringLiteral("  Creation time: "));
    };
    EXPECT_EQ(header(first),
              (QStringList{QStringLiteral("  Creation date: \"11/14/2023\""), QStringLiteral("  Creation time: \"22:13\"")}));
    const QByteArray unfixed = buildIn(copy, QStringLiteral("UTC0"), {}, false);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QStringList unfixedHeader = header(unfixed);
    ASSERT_EQ(unfixedHeader.size(), 2);
    // Takes the text between the quotes of both lines and joins it without a separator, so
    // 11/14/2023 and 22:13 would be read as "11/14/202322:13".
    const QDateTime stamped = QDateTime::fromString(unfixedHeader[0].section(QLatin1Char('"'), 1, 1)
                                                        + unfixedHeader[1].section(QLatin1Char('"'), 1, 1),
                                                    QStringLiteral("MM/dd/yyyyhh:mm"));
    // The parsed value counts as local time, although the build ran in zone UTC0. Its date and
    // time are therefore reinterpreted as UTC before the comparison with now.
    EXPECT_LE(qAbs(QDateTime(stamped.date(), stamped.time(), Qt::UTC).secsTo(now)), 180) << unfixedHeader.join(QLatin1Char(' ')).toStdString();

    // The repeatable package installs; in mode "original" the files and the
    // archive's members carry the epoch, the latest time a source may have.
    const QString pkg = device->path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(QFileInfo(pkg).absolutePath());
    QFile media(pkg);
    ASSERT_TRUE(media.open(QIODevice::WriteOnly) && media.write(second) == second.size());
    media.close();
    const RunResult run = install(pkg, "original");
    ASSERT_TRUE(run.sawFinalLine) << run.out.toStdString();
    ASSERT_EQ(run.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << run.out.toStdString() << device->logMessages(device->logFiles().value(0)).join(QLatin1Char('\n')).toStdString();
    const QByteArray big = readAll(source(QStringLiteral("files/big.bin")));
    EXPECT_TRUE(readAll(onDevice(QStringLiteral("/rootfs/opt/app/big.bf"))) == big);
    EXPECT_TRUE(readAll(onDevice(QStringLiteral("/rootfs/opt/app/samples.raw"))) == readAll(source(QStringLiteral("files/samples.raw"))));
    // Files travel with their date and minute (the epoch's, in UTC), which
    // the installer reads as its local time; archive members to the second.
    auto mtime = [&](const char *installed) {
        return QFileInfo(onDevice(QLatin1String(installed))).lastModified().toSecsSinceEpoch();
    };
    // The same clock reading, 22:13:00, taken as local time: 1699999980 where local time is UTC,
    // and 3600 less in a zone one hour ahead.
    const qint64 fileTime = QDateTime(QDate(2023, 11, 14), QTime(22, 13), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(mtime("/rootfs/opt/app/plain.bin"), fileTime);
    EXPECT_EQ(mtime("/rootfs/opt/app/big.bf"), fileTime);
    EXPECT_EQ(mtime("/rootfs/opt/app/bin/tool"), epoch);
}

// FLAC entries are encoded side by side, one per processor the builder may
// use: the package is the same built on one processor or on all of them,
// whatever order the encoders finish in (entries of different sizes,
// encrypted ones, a zlib file between them), and every sound installs as
// its samples.
TEST_F(BuiltPackageInstall, FlacEntriesGiveTheSamePackageOnOneProcessorAndOnMany)
{
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    // Processor 0 may be outside the set this process is allowed to use, so the first permitted
    // one is looked up for taskset.
    while (!CPU_ISSET(first, &set))
        ++first;
    if (CPU_COUNT(&set) < 2)
        std::cout << "one processor only: both builds run one encoder at a time\n";
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (taskset.isEmpty())
        GTEST_SKIP() << "taskset is needed to narrow the builder to one processor";

    QByteArray xml = "<OZM_PKG>\n"
                     "  <HEADER TYPE=\"maintenance\"><MACH_ID ID=\"7\"/></HEADER>\n"
                     "  <SCRIPT SOURCE=\"pre.sh\"/>\n"
                     "  <DIR PATH=\"/rootfs/opt/app\"/>\n"
                     "  <DIR PATH=\"/vorna_usr/sounds\"/>\n";
    const char *encryption[] = {"none", "des", "none", "blowfish", "none", "none", "des"};
    QStringList names;
    for (int k = 0; k < 7; ++k) {
        const QString name = QStringLiteral("sound%1.raw").arg(k);
        // Sizes far apart, so that later entries finish first.
        QByteArray samples = rampSamples(150000 - k * 20000);
        // The ramp shrinks from 150000 at k = 0 to 30000 at k = 6 while the pattern grows from
        // 2000 bytes to 38000, so the sounds differ in make-up as well as in size.
        samples += compressiblePattern(2 * (1000 + k * 3000), k);
        put(name, samples);
        names << name;
        xml += "  <FILE SOURCE=\"" + name.toLatin1() + "\" DEST=\"/vorna_usr/sounds/" + name.toLatin1()
            + "\" COMPR=\"flac\" ENCR=\"" + encryption[k] + "\"/>\n";
        if (k == 2) {
            put(QStringLiteral("big.bin"), compressiblePattern(3 * 1024 * 1024, 99));
            xml += "  <FILE SOURCE=\"big.bin\" DEST=\"/rootfs/opt/app/big.bin\" COMPR=\"qt\"/>\n";
        }
    }
    xml += "</OZM_PKG>\n";
    put(QStringLiteral("package.xml"), xml);
    // A maintenance package without a script cannot be installed.
    put(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without a fixed time, two builds that fall in different minutes would carry different
    // headers and fail the comparison for that reason alone.
    env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QStringLiteral("1700000000"));
    auto buildWith = [&](const QString &out, const QStringList &wrapper) {
        QDir().mkpath(source(out));
        const ToolResult r = runToolIn(sources.path(), env, wrapper, QStringLiteral("ozm-pkg-build"),
                                       {QStringLiteral("package.xml"), QStringLiteral("-o"), out + QStringLiteral("/update.pkg"),
                                        QStringLiteral("--key-file"), QStringLiteral("cipher.key")});
        EXPECT_EQ(r.exitCode, 0) << r.errorLines.join(QLatin1Char('\n')).toStdString();
        return readAll(source(out + QStringLiteral("/update.pkg")));
    };
    // taskset narrows the processors and the builder it starts inherits the limit; the second
    // build, without a wrapper, keeps the full set of this process.
    const QByteArray one = buildWith(QStringLiteral("one"), {taskset, QStringLiteral("-c"), QString::number(first)});
    const QByteArray many = buildWith(QStringLiteral("many"), {});
    ASSERT_FALSE(one.isEmpty());
    EXPECT_TRUE(one == many) << "the builds on one and on " << CPU_COUNT(&set) << " processors differ";

    const QString pkg = device->path(QStringLiteral("/media/update.pkg"));
    QDir().mkpath(QFileInfo(pkg).absolutePath());
    // QFile::copy refuses to replace an existing file; this works because the new instrument has
    // no package yet. The one installed is the package built on many processors.
    ASSERT_TRUE(QFile::copy(source(QStringLiteral("many/update.pkg")), pkg));
    const RunResult run = install(pkg, "original");
    ASSERT_TRUE(run.sawFinalLine) << run.out.toStdString();
    ASSERT_EQ(run.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << run.out.toStdString() << device->logMessages(device->logFiles().value(0)).join(QLatin1Char('\n')).toStdString();
    for (const QString &name : names)
        EXPECT_TRUE(readAll(onDevice(QStringLiteral("/vorna_usr/sounds/") + name)) == readAll(source(name))) << name.toStdString();
    EXPECT_TRUE(readAll(onDevice(QStringLiteral("/rootfs/opt/app/big.bin"))) == readAll(source(QStringLiteral("big.bin"))));
}

} // namespace
