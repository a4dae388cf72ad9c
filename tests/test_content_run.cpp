// ctest-labels: run threads
// Whole runs of the real installer on user packages carrying directories,
// files in every stored form, and links: what each entry is on the
// simulated instrument afterwards, and destinations that would lead out of
// the mount root refused with nothing written there.
#include "install/FileNames.h"
#include "install/Paths.h"
#include "tests/support/FileEntry.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/Samples.h"
#include "tests/support/TarFixture.h"

#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Handed to the simulated device through withKey(); a run without encrypted entries does without
// it.
const QByteArray cipherKey = "0123456789ABCDEF";
// Compared with the last line of the installer's output, so a run counts as successful or failed
// only by how it ended.
const QString okLine = QStringLiteral("Would show OK on the matrix controller here.");
const QString failedLine = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

Sim::Options withKey()
{
    Sim::Options options;
    options.cipherKey = cipherKey;
    return options;
}

QString joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

// Builds a user package in the device's tree (so that encrypted data use
// the device's key) and runs the installer on it.
class ContentRun
{
public:
    // Paths is pointed at the device's tree first, since payloads built later may need the
    // device's key. The header goes in before the chunks, and its date and time are what
    // pkg_creation is checked against.
    explicit ContentRun(SimulatedDevice &device)
        : device(device)
    {
        Paths::initForSysroot(device.root());
        EXPECT_TRUE(QDir().mkpath(work()));
        header.packageType = 2;
        header.creationDate = QStringLiteral("05/06/2022");
        header.creationTime = QStringLiteral("07:08");
        writer.addHeader(header);
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            addScript(QLatin1String(name), ScriptPayloadFields::ordinaryScript, "exit 0");
    }

    QString work() const { return device.path(QStringLiteral("/media/work")); }

    // Scripts whose condition is a number are what entries with that conditionId depend on; the
    // exit status decides, 0 meaning true. ASSERT leaves only this helper, not the calling test,
    // so after a failure the test goes on without the chunk.
    void addScript(const QString &name, quint16 condition, const QByteArray &body)
    {
        ScriptPayloadFields s;
        s.name = name;
        s.condition = condition;
        // With the body exit 0 this makes 17 bytes, which add 34 to the expected total.
        s.script = "#!/bin/sh\n" + body + "\n";
        ChunkPayload p;
        ASSERT_TRUE(s.payload(p));
        writer.addChunk(ScriptPayloadFields::chunkType, p);
        // Extracted once, run once.
        bytesToProcess += 2 * s.script.size();
    }

    // Directories and links have no content, so their share in the total is the size of their
    // payload.
    void addDir(const DirPayloadFields &d)
    {
        writer.addChunk(16, d.payload());
        bytesToProcess += d.payload().size();
    }
    void addLink(const LinkPayloadFields &l)
    {
        writer.addChunk(18, l.payload());
        bytesToProcess += l.payload().size();
    }

    // A file entry whose installed content is `content`.
    void addFile(FilePayloadFields f, const QByteArray &content)
    {
        // f is a copy, so whatever is filled in while the payload is built does not reach the
        // caller, which often uses its fields again for the next entry. The counter gives each
        // content a source file of its own.
        ChunkPayload p;
        QString error;
        ASSERT_TRUE(fileEntryPayload(f, content, work() + QStringLiteral("/src%1").arg(++files), p, &error))
            << error.toStdString();
        writer.addChunk(17, p);
        // Counts the content as installed, not as stored: a compressed entry of 2,600,000 bytes
        // adds that number, an empty file adds 0.
        bytesToProcess += content.size();
    }

    // To be called once everything has been added, as it writes the package. dateTime is the word
    // put into the configuration file, which the installer gets with -x.
    RunResult run(const QString &dateTime)
    {
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        EXPECT_TRUE(writer.write(pkg));
        const QString config = device.path(QStringLiteral("/media/config.xml"));
        QFile xml(config);
        EXPECT_TRUE(xml.open(QIODevice::WriteOnly));
        xml.write("<CONFIG><DATE_TIME>" + dateTime.toLatin1() + "</DATE_TIME></CONFIG>\n");
        // The installer opens the file itself, so the text must be flushed before it starts.
        xml.close();
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg, QStringLiteral("-x"), config};
        return runInstaller(device, options);
    }

    // Only a reference: the device must be declared before the ContentRun and outlive it.
    SimulatedDevice &device;
    HeaderFields header;
    // Tests may add chunks here directly, as they do for archives. That leaves bytesToProcess as
    // it was, so the total cannot be compared in such a test.
    PackageWriter writer;
    int files = 0;
    // What the run is to report as its total: skipped entries count too.
    qint64 bytesToProcess = 0;
};

// Looks at the link itself, not at its target. When the path is missing the failure is recorded
// and a zeroed struct comes back, so the caller's checks work on defined values.
struct stat lstatOf(const QString &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// On partitions other than /rootfs the attributes are checked as a decimal number in an extended
// attribute; -1 means it is not there. One byte of the zeroed buffer is held back, so the text
// stays terminated.
long fatWord(const QString &path)
{
    char value[32] = {};
    const ssize_t n = getxattr(QFile::encodeName(path).constData(), "user.fat.attributes", value, sizeof(value) - 1);
    return n < 0 ? -1 : QByteArray(value, int(n)).toLong();
}

// Holds a Unix mode for /rootfs and an attribute word for other partitions in the same field. The
// default condition -1 ties the entry to no script.
AttributeBlock block(quint16 mode, quint16 uid = 0, quint16 gid = 0, qint16 condition = -1)
{
    AttributeBlock b;
    b.mode = mode;
    b.uid = uid;
    b.gid = gid;
    b.conditionId = condition;
    return b;
}

// Entries on the root file system always get their owner: the installer
// needs root, or fakeroot around the whole test.
const char ownersNeedRoot[] = "content entries get owners: run as root or under fakeroot";

TEST(ContentRun, UserPackageInstallsEveryEntryAsStored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    SimulatedDevice device(withKey());
    ContentRun run(device);
    // Condition 5 is false, 6 true; 8 has no script.
    run.addScript(QStringLiteral("c5.sh"), 5, "exit 1");
    // The number is the link between the two: an entry with conditionId 6 is installed because
    // this script exits with 0.
    run.addScript(QStringLiteral("c6.sh"), 6, "exit 0");

    DirPayloadFields d;
    d.path = QStringLiteral("/rootfs/opt/app/data");
    d.attributes = block(0750, 100, 200);
    run.addDir(d);
    d.path = QStringLiteral("/rootfs/usr/bin");
    d.attributes = block(0755);
    run.addDir(d);
    // The struct is used again, so fields that are not set anew keep their values: this directory
    // also gets 0755 and owner 0.
    d.path = QStringLiteral("/rootfs/usr/lib");
    run.addDir(d);
    d.path = QStringLiteral("/boot/cfg");
    d.attributes = block(0x3000);
    run.addDir(d);
    d.path = QStringLiteral("/rootfs/skipped");
    d.attributes = block(0755, 0, 0, 5);
    run.addDir(d);

    // One row serves twice, to build the entry and later to check what lies on the device.
    struct Entry
    {
        const char *destination;
        quint8 compression;
        quint8 encryption;
        AttributeBlock attributes;
        QByteArray content;
        bool installed;
    };
    // The rows combine the stored forms with both kinds of partition and with conditions. The
    // 70,001 bytes of the encrypted row are no multiple of 8, the block size of Blowfish and DES,
    // so an installed file with filling at its end would not compare equal.
    const Entry entries[] = {
        {"/rootfs/opt/app/data/plain.txt", 0, 0, block(0640, 100, 200), "plain text\n", true},
        {"/rootfs/opt/app/data/records.bin", 1, 0, block(0600, 7, 8), compressiblePattern(2'600'000, 1), true},
        {"/zel_pcm/tone.raw", 2, 0, block(0644), rampSamples(30'000), true},
        {"/rootfs/opt/app/blowfish.bin", 0, 1, block(04755, 1, 2), compressiblePattern(70'001, 2), true},
        {"/vorna_usr/des.bin", 0, 2, block(0444), compressiblePattern(1'000, 3), true},
        {"/bkp_pcm/enc_tone.raw", 2, 1, block(0644), rampSamples(5'000), true},
        {"/boot/cfg/boot.ini", 0, 0, block(0x8000), "[boot]\n", true},
        {"/rootfs/opt/app/empty", 0, 0, block(0644), QByteArray(), true},
        {"/rootfs/opt/app/when6", 0, 0, block(0644, 0, 0, 6), "six\n", true},
        {"/rootfs/opt/app/when5", 0, 0, block(0644, 0, 0, 5), "five\n", false},
        {"/rootfs/opt/app/when8", 1, 0, block(0644, 0, 0, 8), "eight\n", false},
    };
    // What is there already is replaced.
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/emmc/rootfs/opt/app"))));
    {
        QFile old(device.path(QStringLiteral("/emmc/rootfs/opt/app/blowfish.bin")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // Longer than the 70,001 bytes that take its place; without truncation 29,999 old bytes
        // would remain behind them.
        old.write(QByteArray(100'000, 'o'));
    }
    for (const Entry &e : entries) {
        FilePayloadFields f;
        f.destination = QLatin1String(e.destination);
        f.compression = e.compression;
        f.encryption = e.encryption;
        f.attributes = e.attributes;
        // The same for every row and far from the time of the test, so the check of the
        // modification time below cannot succeed by chance.
        f.date = QStringLiteral("10/11/2012");
        f.time = QStringLiteral("13:14");
        run.addFile(f, e.content);
    }

    LinkPayloadFields l;
    l.path = QStringLiteral("/rootfs/opt/app/lib.so");
    l.target = QStringLiteral("data/plain.txt");
    // Set for the links whose target exists, and set to 0 for the dangling one. uid and gid stay
    // at 100 and 200 for all that follow.
    l.check = 1;
    l.uid = 100;
    l.gid = 200;
    run.addLink(l);
    l.path = QStringLiteral("/rootfs/usr/bin/plain");
    l.target = QStringLiteral("/opt/app/data/plain.txt");
    run.addLink(l);
    l.path = QStringLiteral("/rootfs/usr/bin/dangling");
    l.target = QStringLiteral("../lib/missing.so");
    l.check = 0;
    run.addLink(l);
    l.path = QStringLiteral("/rootfs/usr/bin/skipped");
    l.conditionId = 5;
    run.addLink(l);

    const RunResult result = run.run(QStringLiteral("original"));
    const QStringList log = device.logMessages(QStringLiteral("001_success.log"));
    // Must come before last() is called, which may not be used on an empty list.
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    ASSERT_EQ(result.lines.last(), okLine) << result.out.toStdString() << joined(device.logMessages()).toStdString();

    // Date and time are joined without a separator, month first: 11 October 2012, 13:14 local
    // time.
    const qint64 ownTime = QDateTime::fromString(QStringLiteral("10/11/201213:14"), QStringLiteral("MM/dd/yyyyhh:mm"))
                               .toSecsSinceEpoch();
    for (const Entry &e : entries) {
        const QString path = device.path(QStringLiteral("/emmc") + QLatin1String(e.destination));
        if (!e.installed) {
            EXPECT_FALSE(QFileInfo::exists(path)) << e.destination;
            continue;
        }
        EXPECT_EQ(device.readFile(QStringLiteral("/emmc") + QLatin1String(e.destination)), e.content) << e.destination;
        const struct stat st = lstatOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.destination;
        EXPECT_EQ(qint64(st.st_mtime), ownTime) << e.destination;
        // Only the root file system has Unix modes and owners to compare; elsewhere the attribute
        // word stands in for them.
        if (QLatin1String(e.destination).startsWith(QLatin1String("/rootfs"))) {
            // The mask keeps the set-user-ID bit of 04755. Linux clears that bit when the owner of
            // an executable file changes, so it survives only if the mode is set after the owner.
            EXPECT_EQ(st.st_mode & 07777, e.attributes.mode) << e.destination;
            EXPECT_EQ(st.st_uid, e.attributes.uid) << e.destination;
            EXPECT_EQ(st.st_gid, e.attributes.gid) << e.destination;
        } else {
            EXPECT_EQ(fatWord(path), long(e.attributes.fatAttributes())) << e.destination;
        }
    }
    EXPECT_TRUE(log.contains(QStringLiteral("        condition [5] not satisfied for file creation: '/rootfs/opt/app/when5'.")))
        << joined(log).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("        condition [8] not satisfied for file creation: '/rootfs/opt/app/when8'.")));

    // Directories: the last level with its attributes, no time in mode 2.
    const struct stat data = lstatOf(device.path(QStringLiteral("/emmc/rootfs/opt/app/data")));
    EXPECT_EQ(data.st_mode & 07777, 0750u);
    EXPECT_EQ(data.st_uid, 100u);
    EXPECT_EQ(data.st_gid, 200u);
    EXPECT_NE(qint64(data.st_mtime), ownTime);
    // Written as a number and not taken from fatAttributes(), so this also checks the conversion
    // that the loop above relies on.
    EXPECT_EQ(fatWord(device.path(QStringLiteral("/emmc/boot/cfg"))), 33);
    EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/emmc/rootfs/skipped"))));
    EXPECT_TRUE(log.contains(QStringLiteral("        condition [5] not satisfied for dir creation: '/rootfs/skipped'.")));

    // Links: relative content kept, absolute made to point into the tree.
    const QString lib = device.path(QStringLiteral("/emmc/rootfs/opt/app/lib.so"));
    // symLinkTarget() returns an absolute path even for a relative link; what the link really
    // holds is read with readlink below.
    EXPECT_EQ(QFile::symLinkTarget(lib), device.path(QStringLiteral("/emmc/rootfs/opt/app/data/plain.txt")));
    EXPECT_EQ(lstatOf(lib).st_uid, 100u);
    EXPECT_EQ(lstatOf(lib).st_gid, 200u);
    char content[512] = {};
    ASSERT_GT(readlink(QFile::encodeName(lib).constData(), content, sizeof(content) - 1), 0);
    EXPECT_STREQ(content, "data/plain.txt");
    // /opt/app/data/plain.txt was stored. On the device it has to lead into the mounted root file
    // system, not into that of the machine running the installer.
    EXPECT_EQ(QFile::symLinkTarget(device.path(QStringLiteral("/emmc/rootfs/usr/bin/plain"))),
              device.path(QStringLiteral("/emmc/rootfs/opt/app/data/plain.txt")));
    EXPECT_TRUE(QFileInfo(device.path(QStringLiteral("/emmc/rootfs/usr/bin/dangling"))).isSymLink());
    // isSymLink() is needed here: the target is missing, so exists() would be false even if the
    // link had been made by mistake.
    EXPECT_FALSE(QFileInfo(device.path(QStringLiteral("/emmc/rootfs/usr/bin/skipped"))).isSymLink());
    EXPECT_TRUE(log.contains(QStringLiteral("        condition [5] not satisfied for link creation: /rootfs/usr/bin/skipped")));

    // Every entry has its share in the total, also those skipped.
    const QStringList counts = byteCountLines(result);
    ASSERT_GE(counts.size(), 2);
    // The second of these lines is compared with the sum the helpers kept, which includes when5,
    // when8 and the skipped directory and link.
    EXPECT_EQ(counts.at(1), QStringLiteral("Byte count is %1").arg(run.bytesToProcess));
    EXPECT_TRUE(containsInOrder(log, {QStringLiteral("Extracting directories chunks..."), QStringLiteral("OK."),
                                      QStringLiteral("Extracting and installing files..."), QStringLiteral("OK."),
                                      QStringLiteral("Extracting links..."), QStringLiteral("OK.")}))
        << joined(log).toStdString();
}

// The word original is covered by the test above; these are the two settings under which the
// entry's own date, 10/11/2012, must not be used.
TEST(ContentRun, DateTimeModesOfAWholeRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    struct Case
    {
        const char *setting;
        bool fileHasOwnTime;
        bool fileHasPackageTime;
        bool dirHasPackageTime;
    };
    const Case cases[] = {
        {"current", false, false, false},
        {"pkg_creation", false, true, true},
    };
    for (const Case &c : cases) {
        // A new device for each setting, so the times of one run cannot be mistaken for those of
        // the other.
        SimulatedDevice device;
        ContentRun run(device);
        DirPayloadFields d;
        d.path = QStringLiteral("/vorna_sys/d");
        run.addDir(d);
        // Without entries of its own, so that nothing written later changes
        // its time.
        d.path = QStringLiteral("/vorna_sys/e");
        run.addDir(d);
        FilePayloadFields f;
        f.destination = QStringLiteral("/vorna_sys/d/f");
        f.date = QStringLiteral("10/11/2012");
        f.time = QStringLiteral("13:14");
        run.addFile(f, "f\n");
        // Taken directly before the run, as the lower bound for times that are set while it is
        // going on.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const RunResult result = run.run(QLatin1String(c.setting));
        // value() yields an empty string when there is no output at all, where last() would not be
        // allowed.
        ASSERT_EQ(result.lines.value(result.lines.size() - 1), okLine) << c.setting << result.out.toStdString();
        const qint64 package = QDateTime::fromString(QStringLiteral("05/06/202207:08"), QStringLiteral("MM/dd/yyyyhh:mm"))
                                   .toSecsSinceEpoch();
        const qint64 file = lstatOf(device.path(QStringLiteral("/emmc/vorna_sys/d/f"))).st_mtime;
        const qint64 dir = lstatOf(device.path(QStringLiteral("/emmc/vorna_sys/e"))).st_mtime;
        if (c.fileHasPackageTime) {
            EXPECT_EQ(file, package) << c.setting;
            EXPECT_EQ(dir, package) << c.setting;
        } else {
            // The file keeps the time of its writing; the directory gets the
            // current minute.
            EXPECT_GE(file, before) << c.setting;
            // Whole minutes only, so the time may lie before the run started: with before at 125
            // the minute began at 120, which is the bound used below.
            EXPECT_EQ(dir % 60, 0) << c.setting;
            EXPECT_GE(dir, before - before % 60) << c.setting;
        }
    }
}

TEST(ContentRun, DestinationsLeadingOutOfTheMountRootAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    // add puts the one offending entry into the package, and refusedLine is the exact log line
    // expected for it.
    struct Case
    {
        const char *what;
        std::function<void(ContentRun &)> add;
        QString refusedLine;
    };
    const Case cases[] = {
        {"file with dot-dot",
         [](ContentRun &r) {
             FilePayloadFields f;
             // Below /emmc/rootfs the two steps up lead to the device's own root, so this would be
             // the directory /outside that the test watches.
             f.destination = QStringLiteral("/rootfs/../../outside/f");
             r.addFile(f, "x");
         },
         QStringLiteral("        refused destination outside its partition: '/rootfs/../../outside/f'")},
        {"file through a planted link",
         [](ContentRun &r) {
             FilePayloadFields f;
             // Has no dot-dot at all; only following the links on the device shows where it leads.
             f.destination = QStringLiteral("/rootfs/planted/f");
             r.addFile(f, "x");
         },
         QStringLiteral("        refused destination outside its partition: '/rootfs/planted/f'")},
        {"directory through a planted link",
         [](ContentRun &r) {
             DirPayloadFields d;
             d.path = QStringLiteral("/rootfs/planted/d");
             r.addDir(d);
         },
         QStringLiteral("        refused destination outside its partition: '/rootfs/planted/d'")},
        {"link with dot-dot",
         [](ContentRun &r) {
             LinkPayloadFields l;
             l.path = QStringLiteral("/rootfs/../../outside/l");
             r.addLink(l);
         },
         QStringLiteral("        refused destination outside its partition: '/rootfs/../../outside/l'")},
        // A partition's prefix followed by more than "/" names a directory
        // beside the partitions, not in one.
        {"file beside the boot partition",
         [](ContentRun &r) {
             FilePayloadFields f;
             f.destination = QStringLiteral("/bootx/p");
             r.addFile(f, "x");
         },
         QStringLiteral("        refused destination outside its partition: '/bootx/p'")},
        {"directory beside the root file system",
         [](ContentRun &r) {
             DirPayloadFields d;
             d.path = QStringLiteral("/rootfsX/sub/p");
             r.addDir(d);
         },
         QStringLiteral("        refused destination outside its partition: '/rootfsX/sub/p'")},
        {"link beside the root file system",
         [](ContentRun &r) {
             LinkPayloadFields l;
             l.path = QStringLiteral("/rootfsX/l");
             r.addLink(l);
         },
         QStringLiteral("        refused destination outside its partition: '/rootfsX/l'")},
    };
    for (const Case &c : cases) {
        SimulatedDevice device;
        const QString outside = device.path(QStringLiteral("/outside"));
        ASSERT_TRUE(QDir().mkpath(outside));
        // Laid before the run, so the installer finds it as part of the existing tree. Every case
        // gets it, though only those with planted in their path go through it.
        ASSERT_TRUE(QFile::link(outside, device.path(QStringLiteral("/emmc/rootfs/planted"))));
        ContentRun run(device);
        c.add(run);
        const RunResult result = run.run(QStringLiteral("current"));
        ASSERT_TRUE(result.sawFinalLine) << c.what;
        // A refused destination makes the whole run fail; it is not skipped like an entry whose
        // condition is false.
        EXPECT_EQ(result.lines.last(), failedLine) << c.what;
        const QStringList log = device.logMessages();
        EXPECT_TRUE(log.contains(c.refusedLine)) << c.what << "\n" << joined(log).toStdString();
        // The log line alone would not show that nothing was created before the refusal.
        EXPECT_TRUE(QDir(outside).isEmpty()) << c.what;
        for (const char *beside : {"/emmc/bootx", "/emmc/rootfsX"})
            EXPECT_FALSE(QFileInfo::exists(device.path(QLatin1String(beside)))) << c.what << beside;
    }
}

// Packages link one partition's directories into another's and install
// through those links; a directory that the run itself turns into a link
// out of the tree is checked again, not taken from what was found before.
TEST(ContentRun, DestinationsResolvedThroughLinksStayInsideThePartitions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    SimulatedDevice device;
    const QString outside = device.path(QStringLiteral("/outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/emmc/vorna_usr/data"))));
    // This link leaves /rootfs but ends in another partition, which is allowed; the two files
    // further down are installed through it.
    ASSERT_TRUE(QFile::link(device.path(QStringLiteral("/emmc/vorna_usr/data")),
                            device.path(QStringLiteral("/emmc/rootfs/data"))));
    ContentRun run(device);
    DirPayloadFields d;
    d.path = QStringLiteral("/rootfs/data/sub");
    run.addDir(d);
    // Found inside twice (the second time as an existing directory), then
    // replaced by the archive with a link that leads out of the tree.
    d.path = QStringLiteral("/rootfs/opt/swap");
    run.addDir(d);
    run.addDir(d);
    QTemporaryDir scratch;
    const QString tree = scratch.path() + QStringLiteral("/tree");
    // The archive brings swap as a link, in the place where the entries above made a directory.
    ASSERT_TRUE(TarFixture::addLink(tree, QStringLiteral("swap"), outside));
    ASSERT_TRUE(TarFixture::addFile(tree, QStringLiteral("keep.txt"), "keep\n"));
    QString error;
    // Comes after the members have been added, since the inventory lists what is in the tree.
    ASSERT_TRUE(TarFixture::addInventory(tree, QStringLiteral("swap"), &error)) << error.toStdString();
    TarPayloadFields t;
    t.archiveFile = scratch.path() + QStringLiteral("/swap.tar");
    t.destination = QStringLiteral("/rootfs/opt/swap.tar");
    ASSERT_TRUE(TarFixture::makeArchive(tree, t.archiveFile, TarFixture::Compression::None, &error))
        << error.toStdString();
    ChunkPayload tar;
    ASSERT_TRUE(t.payload(tar, &error)) << error.toStdString();
    run.writer.addChunk(TarPayloadFields::chunkType, tar);
    FilePayloadFields f;
    f.destination = QStringLiteral("/rootfs/data/x.txt");
    run.addFile(f, "through\n");
    f.destination = QStringLiteral("/rootfs/data/sub/y.txt");
    run.addFile(f, "below\n");
    // Added last, so the two files before it are already in place when the run stops here.
    f.destination = QStringLiteral("/rootfs/opt/swap/f");
    run.addFile(f, "out\n");

    // Setting a time through the link would change this directory even though no file is written
    // into it.
    const qint64 before = QFileInfo(outside).lastModified().toSecsSinceEpoch();
    const RunResult result = run.run(QStringLiteral("current"));
    const QStringList log = device.logMessages();
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    EXPECT_EQ(result.lines.last(), failedLine) << joined(log).toStdString();
    // Found under the other partition, so the file really went through the link and did not
    // replace it.
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/vorna_usr/data/x.txt")), "through\n");
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/vorna_usr/data/sub/y.txt")), "below\n");
    EXPECT_TRUE(log.contains(QStringLiteral("        refused destination outside its partition: '/rootfs/opt/swap/f'")))
        << joined(log).toStdString();
    EXPECT_TRUE(QDir(outside).isEmpty());
    // Neither the archive's link nor the listing check stamped it.
    EXPECT_EQ(QFileInfo(outside).lastModified().toSecsSinceEpoch(), before);
}

} // namespace

namespace {

// Raw bytes of a name: what lies on the device, whatever Qt would make of it.
QByteArray bytesOf(const QString &path)
{
    return path.toLatin1();
}

// Unlike lstatOf, a missing name is an answer here and not a failure, as some checks expect
// exactly that.
bool lstatBytes(const QByteArray &path, struct stat &st)
{
    return lstat(path.constData(), &st) == 0;
}

bool writeBytes(const QByteArray &path, const QByteArray &content)
{
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure. close() stands first in the return, so the descriptor is
    // closed even when the write went wrong.
    const bool ok = write(fd, content.constData(), size_t(content.size())) == content.size();
    return close(fd) == 0 && ok;
}

} // namespace

// A name is the same bytes in the package and on the device, for every
// kind that creates one: directories, files, links and their targets,
// archive members with their list files, and scripts.
TEST(ContentRun, Latin1NamesInstallByteForByte)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    SimulatedDevice device;
    ContentRun run(device);
    // The file's condition: true only when the script ran by its name.
    run.addScript(QString::fromLatin1("cond-\xe9.sh"), 3, "exit 0");
    // 0xe9 is one byte in Latin-1 and two in UTF-8, so a conversion along the way changes the
    // name. In such literals the character after the escape must not be a hexadecimal digit, or it
    // becomes part of the number.
    const QString dir = QString::fromLatin1("/rootfs/opt/caf\xe9");
    DirPayloadFields d;
    d.path = dir;
    d.attributes = block(0750);
    run.addDir(d);
    FilePayloadFields f;
    f.destination = dir + QString::fromLatin1("/na\xefve.txt");
    // Condition 3 belongs to the script with the accented name: if it is not found under its
    // bytes, this file is missing below.
    f.attributes = block(0640, 0, 0, 3);
    run.addFile(f, "bytes\n");
    LinkPayloadFields l;
    l.path = dir + QString::fromLatin1("/lien-\xe9");
    l.target = QString::fromLatin1("na\xefve.txt");
    l.check = 1;
    run.addLink(l);

    // An archive whose member names and inventory hold the same bytes.
    QTemporaryDir scratch;
    const QByteArray tree = bytesOf(scratch.path() + QStringLiteral("/tree"));
    // The archive's root entry gives the extraction directory its mode.
    ASSERT_EQ(mkdir(tree.constData(), 0750), 0);
    // The umask may take bits away from the mode given to mkdir, so it is set again exactly.
    ASSERT_EQ(chmod(tree.constData(), 0750), 0);
    // Qt's own removal cannot name these entries.
    const auto removeScratch = qScopeGuard([&] { removeTree(scratch.path()); });
    const QByteArray member = "t\xe9.txt";
    ASSERT_TRUE(writeBytes(tree + "/" + member, "member\n"));
    // Differs from the 0644 that writeBytes asks for, so the mode seen on the device must have
    // come from the archive.
    ASSERT_EQ(chmod((tree + "/" + member).constData(), 0604), 0);
    ASSERT_EQ(symlink(member.constData(), (tree + "/l\xe9").constData()), 0);
    // The list files carry the archive's name without .tar, so this has to match the destination
    // given below.
    const QByteArray base = "ar\xe9";
    // One line as md5sum writes it: the digest, two blanks and the name, in the same raw bytes as
    // the member.
    ASSERT_TRUE(writeBytes(tree + "/" + base + "_md5",
                           QCryptographicHash::hash("member\n", QCryptographicHash::Md5).toHex() + "  ./" + member + "\n"));
    // A listing in the style of tar -tv. It has to agree with the tree: -rw----r-- is 0604, and 7
    // is the length of the member's text with its line end.
    ASSERT_TRUE(writeBytes(tree + "/" + base + "_tart",
                           "drwxr-xr-x root/root 0 2001-01-01 10:00 ./\n"
                           "-rw----r-- root/root 7 2001-01-01 10:00 ./" + member + "\n"
                           "lrwxrwxrwx root/root 0 2001-01-01 10:00 ./l\xe9 -> " + member + "\n"));
    TarPayloadFields t;
    t.archiveFile = scratch.path() + QStringLiteral("/archive.tar");
    t.destination = dir + QLatin1Char('/') + QString::fromLatin1(base) + QStringLiteral(".tar");
    QString error;
    ASSERT_TRUE(TarFixture::makeArchive(QString::fromLatin1(tree), t.archiveFile, TarFixture::Compression::None, &error))
        << error.toStdString();
    ChunkPayload tar;
    ASSERT_TRUE(t.payload(tar, &error)) << error.toStdString();
    run.writer.addChunk(TarPayloadFields::chunkType, tar);

    const RunResult result = run.run(QStringLiteral("current"));
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    ASSERT_EQ(result.lines.last(), okLine) << joined(device.logMessages()).toStdString();

    // The archive unpacks beside its destination, so its members are looked for in the same
    // directory as the single entries.
    const QByteArray root = bytesOf(device.path(QStringLiteral("/emmc")) + dir);
    struct Expected
    {
        QByteArray name;
        mode_t type;
        mode_t mode;
    };
    // The empty name is the directory itself. On Linux a symbolic link always reports mode 0777,
    // so only its type says something.
    const Expected expected[] = {
        {"", S_IFDIR, 0750},
        {"/na\xefve.txt", S_IFREG, 0640},
        {"/lien-\xe9", S_IFLNK, 0777},
        {"/" + member, S_IFREG, 0604},
        {"/l\xe9", S_IFLNK, 0777},
    };
    for (const Expected &e : expected) {
        struct stat st = {};
        // Names are printed in hexadecimal, since these bytes are not valid UTF-8 and would be
        // unreadable in the message.
        ASSERT_TRUE(lstatBytes(root + e.name, st)) << (root + e.name).toHex().toStdString();
        EXPECT_EQ(st.st_mode & S_IFMT, e.type) << e.name.toHex().toStdString();
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name.toHex().toStdString();
    }
    // The links resolve, to targets named by the same bytes.
    for (const QByteArray &link : {QByteArray("/lien-\xe9"), QByteArray("/l\xe9")}) {
        char target[256] = {};
        ASSERT_GT(readlink((root + link).constData(), target, sizeof(target) - 1), 0);
        struct stat st = {};
        // stat follows the link, so it succeeds only if the target's name matches the file's name
        // byte for byte.
        EXPECT_EQ(stat((root + link).constData(), &st), 0) << link.toHex().toStdString();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(QByteArray(target) == "na\xefve.txt" || QByteArray(target) == member) << target;
    }
    // Nothing under the UTF-8 form of a name, no list file left behind.
    struct stat st = {};
    // The directory must not exist a second time with 0xe9 written as two bytes.
    EXPECT_FALSE(lstatBytes(dir.toUtf8().prepend(bytesOf(device.path(QStringLiteral("/emmc")))), st));
    EXPECT_FALSE(lstatBytes(root + "/" + base + "_tart", st));
    EXPECT_FALSE(lstatBytes(bytesOf(device.path(QStringLiteral("/tmp/"))) + base + "_tart", st));
}

// A name may hold line ends: the log shows them escaped, so that no record
// of a failed run reads as a line of its own, and the entry is installed
// under the name as given.
TEST(ContentRun, NamesCannotForgeLogLines)
{
    if (geteuid() != 0)
        GTEST_SKIP() << ownersNeedRoot;
    SimulatedDevice device;
    ContentRun run(device);
    // The slashes in the date split this into directories: x with a line end and 2026, then 12,
    // then the rest as the last part. Printed raw, the second line would look like a record of
    // success.
    const QString forged = QStringLiteral("/rootfs/opt/x\r\n2026/12/21 05:00:00 - Update completed sucessfully.");
    DirPayloadFields d;
    // Drops the last part, so the directory made is the one that the file below needs as its
    // parent.
    d.path = forged.section(QLatin1Char('/'), 0, -2);
    run.addDir(d);
    FilePayloadFields f;
    // Adds a line end after the forged text and the terminal sequence that erases a line, so that
    // nothing trailing gives the record away.
    f.destination = forged + QStringLiteral("\r\n\x1b[2Kz");
    run.addFile(f, "x\n");
    // Then the run fails.
    f.destination = QStringLiteral("/rootfs/missing/f");
    // The directory /rootfs/missing is never created, so this entry makes the run end with an
    // error log.
    run.addFile(f, "y\n");

    const RunResult result = run.run(QStringLiteral("current"));
    ASSERT_TRUE(result.sawFinalLine) << result.out.toStdString();
    EXPECT_EQ(result.lines.last(), failedLine);
    QFile file(device.logDir() + QStringLiteral("/001_error.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    ASSERT_TRUE(log.endsWith("\r\n"));
    // Time stamp, separator and then no control character but the tab. An escape or a line end
    // left in a message makes the match fail.
    const QRegularExpression record(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - [^\\x00-\\x08\\x0a-\\x1f\\x7f]+$"));
    // The last line feed is cut off first; otherwise the split would end in an empty element that
    // has no carriage return.
    for (const QByteArray &line : log.chopped(1).split('\n')) {
        ASSERT_TRUE(line.endsWith('\r')) << line.toStdString();
        EXPECT_TRUE(record.match(QString::fromLatin1(line.chopped(1))).hasMatch()) << line.toStdString();
    }
    EXPECT_FALSE(log.contains(" - Update completed sucessfully.\r\n"));
    // Backslashes are doubled for C++: the log holds a backslash and the letter r where the name
    // has a carriage return.
    EXPECT_TRUE(log.contains("x\\r\\n2026/12/21 05:00:00 - Update completed sucessfully.\\r\\n\\x1b[2Kz"));
    // Escaping concerns the log alone, so on the device the name is looked up with its real line
    // ends and escape byte.
    const QByteArray installed = bytesOf(device.path(QStringLiteral("/emmc")) + forged) + "\r\n\x1b[2Kz";
    struct stat st = {};
    EXPECT_TRUE(lstatBytes(installed, st) && S_ISREG(st.st_mode));
}
