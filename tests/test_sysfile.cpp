// System-file chunks through the package object's steps: every code into
// the directory the install sequence gives it, the old file replaced only
// by a verified new one, the user kernel final only at its commit.
#include "tests/support/ChunkFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/StepsFixture.h"
#include "tests/support/SysFileChunk.h"

#include "app/Log.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/Pkg.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/SysFilePayload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const QString ok = QStringLiteral("OK.");
const QString failed = QStringLiteral("FAILED.");

struct Kind
{
    quint32 code;
    const char *displayName;
    const char *fileName;
    QString DevicePaths::*directory;
};

// The install sequence's order: boot loaders, service system, user kernel.
const Kind kinds[] = {
    {12, "MLO", "/MLO", &DevicePaths::bootMountPoint},
    {13, "u-boot", "/u-boot.bin", &DevicePaths::bootMountPoint},
    {6, "service kernel", "/uImage", &DevicePaths::serviceMountPoint},
    {7, "service rootfs", "/ramdisk.gz", &DevicePaths::serviceMountPoint},
    {8, "service app", "/ozm-service", &DevicePaths::serviceMountPoint},
    {9, "service app config", "/ozm-service.xml", &DevicePaths::serviceMountPoint},
    {10, "update launcher app", "/ozm-pkg-launcher", &DevicePaths::serviceMountPoint},
    {11, "update launcher app config", "/ozm-pkg-launcher.xml", &DevicePaths::serviceMountPoint},
    {14, "user kernel", "/uImage", &DevicePaths::kernelMountPoint},
};

const Kind &kindOf(quint32 code)
{
    for (const Kind &kind : kinds) {
        if (kind.code == code)
            return kind;
    }
    throw std::logic_error("no such system-file code");
}

QString directoryOf(const Kind &kind)
{
    return Paths::get().*kind.directory;
}

QString pathOf(const Kind &kind)
{
    return directoryOf(kind) + QLatin1String(kind.fileName);
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Content that differs at every offset, so a misplaced block shows.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed * 7 + i / 251) & 0xff);
    return data;
}

class SysFileTest : public StepsTest
{
protected:
    void SetUp() override
    {
        StepsTest::SetUp();
        for (const QString &d : {Paths::get().bootMountPoint, Paths::get().serviceMountPoint,
                                 Paths::get().kernelMountPoint})
            ASSERT_TRUE(QDir().mkpath(d));
    }
};

// A package with every system file, split into volumes: each file lands
// byte for byte under its name over an old one, progress and the byte
// total agree, and the user kernel takes its name only at the commit.
TEST_F(SysFileTest, EveryCodeInstallsIntoItsDirectory)
{
    QMap<quint32, QByteArray> contents;
    for (const Kind &kind : kinds)
        contents[kind.code] = pattern(1000 + int(kind.code) * 37, int(kind.code));
    contents[7] = pattern(300000, 7);    // several copy blocks and volumes
    contents[11] = QByteArray();          // a payload of the digest alone
    const QString rootfsImage = root.path() + QStringLiteral("/ramdisk.gz");
    ASSERT_TRUE(writeFile(rootfsImage, contents[7]));

    PackageWriter writer;
    writer.addHeader();
    qint64 contentTotal = 0;
    for (const Kind &kind : kinds) {
        SysFilePayloadFields fields;
        if (kind.code == 7)
            fields.sourceFile = rootfsImage;
        else
            fields.content = contents[kind.code];
        ChunkPayload payload;
        ASSERT_TRUE(fields.payload(payload, nullptr));
        writer.addChunk(kind.code, payload);
        contentTotal += contents[kind.code].size();
        // What an earlier installation left.
        ASSERT_TRUE(writeFile(pathOf(kind), "old " + QByteArray(kind.displayName)));
    }
    // A temporary file of a failed earlier run never survives a good one.
    ASSERT_TRUE(writeFile(pathOf(kindOf(13)) + QStringLiteral(".tmp"), QByteArray(5000, 's')));
    writer.setVolumeSize(65536);

    ProgressSum progress;
    Pkg pkg(1, &progress);
    open(pkg, writer);
    const qint64 before = pkg.bytesToProcess();
    ASSERT_TRUE(pkg.computeBytesToProcess(dir));
    EXPECT_EQ(pkg.bytesToProcess() - before, contentTotal);

    QStringList expected = {QStringLiteral("Calculating bytes to process..."), ok};
    for (const Kind &kind : kinds) {
        ASSERT_TRUE(pkg.extractSysFile(directoryOf(kind), int(kind.code))) << kind.displayName;
        const QString name = QLatin1String(kind.displayName);
        expected << QStringLiteral("Extracting %1...").arg(name)
                 << QStringLiteral("    extracting '%1'").arg(pathOf(kind))
                 << QStringLiteral("        %1 chunk extracted.").arg(name) << ok;
        if (kind.code != 14) {
            EXPECT_EQ(readAll(pathOf(kind)), contents[kind.code]) << kind.displayName;
            EXPECT_FALSE(QFileInfo::exists(pathOf(kind) + QStringLiteral(".tmp"))) << kind.displayName;
        }
    }
    // Before its commit the new kernel has only its temporary name, the old
    // one is gone.
    const QString kernelDir = Paths::get().kernelMountPoint;
    EXPECT_EQ(entriesOf(kernelDir), QStringList{QStringLiteral("uImage.tmp")});
    EXPECT_EQ(readAll(kernelDir + QStringLiteral("/uImage.tmp")), contents[14]);

    ASSERT_TRUE(pkg.commitUserKernel(kernelDir));
    expected << QStringLiteral("Committing user kernel...")
             << QStringLiteral("    renaming '%1/uImage'").arg(kernelDir)
             << QStringLiteral("        user kernel chunk file committed.") << ok;
    EXPECT_EQ(entriesOf(kernelDir), QStringList{QStringLiteral("uImage")});
    EXPECT_EQ(readAll(kernelDir + QStringLiteral("/uImage")), contents[14]);

    EXPECT_EQ(entriesOf(Paths::get().bootMountPoint), (QStringList{QStringLiteral("MLO"), QStringLiteral("u-boot.bin")}));
    EXPECT_EQ(QFileInfo(pathOf(kindOf(11))).size(), 0);
    EXPECT_EQ(progress.total, contentTotal);
    EXPECT_EQ(joinLines(newLines()), joinLines(expected));
    EXPECT_EQ(TakeErrorText(), QString());
}

// A system file that cannot be verified or put in place fails its step and
// leaves the old file as it was; what was written stays in the temporary
// file.
TEST_F(SysFileTest, FailedExtractLeavesTheOldFile)
{
    const QByteArray good = pattern(3000, 1);
    QByteArray corrupted = good;
    corrupted[1234] = char(corrupted[1234] ^ 0x01);

    struct Case
    {
        const char *what;
        quint32 code;
        // Appended after the header as they are: whole chunks or cut ones.
        QByteArray chunkBytes;
        std::optional<QByteArray> temporary; // nullopt: no temporary file
        bool finalNameIsADirectory = false;
    };
    const auto chunk = [](quint32 code, const ChunkPayload &payload) {
        const QByteArray bytes = payload.toByteArray();
        return PackageWriter::frameHeader(code, quint32(bytes.size())) + bytes + PackageWriter::padding(bytes.size());
    };
    const Case cases[] = {
        {"corrupted service kernel", 6, chunk(6, sysFilePayload(corrupted, md5(good))), corrupted},
        {"corrupted user kernel", 14, chunk(14, sysFilePayload(corrupted, md5(good))), corrupted},
        {"payload cut short by the end of the package", 8,
         PackageWriter::frameHeader(8, 16 + 3000) + md5(good) + good.left(100), good.left(100)},
        {"payload too short for its digest", 12, chunk(12, ChunkPayload("short")), std::nullopt},
        {"final name taken by a directory", 9, chunk(9, sysFilePayload(good)), good, true},
    };
    for (const Case &c : cases) {
        const Kind &kind = kindOf(c.code);
        const QString finalPath = pathOf(kind);
        const QString temporaryPath = finalPath + QStringLiteral(".tmp");
        QFile::remove(temporaryPath);
        if (c.finalNameIsADirectory)
            ASSERT_TRUE(QDir().mkpath(finalPath + QStringLiteral("/inside")));
        else
            ASSERT_TRUE(writeFile(finalPath, "old file"));

        PackageWriter writer;
        writer.addHeader();
        writer.addRawBytes(c.chunkBytes);
        Pkg pkg(1, nullptr);
        open(pkg, writer);
        EXPECT_FALSE(pkg.extractSysFile(directoryOf(kind), int(c.code))) << c.what;
        EXPECT_EQ(joinLines(newLines()),
                  joinLines({QStringLiteral("Extracting %1...").arg(QLatin1String(kind.displayName)),
                             QStringLiteral("    extracting '%1'").arg(finalPath), failed}))
            << c.what;
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [410]: error occured extracting %1 chunk.\n")
                                       .arg(QLatin1String(kind.displayName)))
            << c.what;

        if (c.finalNameIsADirectory)
            EXPECT_TRUE(QFileInfo::exists(finalPath + QStringLiteral("/inside"))) << c.what;
        else
            EXPECT_EQ(readAll(finalPath), QByteArray("old file")) << c.what;
        EXPECT_EQ(QFileInfo::exists(temporaryPath), c.temporary.has_value()) << c.what;
        if (c.temporary) {
            EXPECT_EQ(readAll(temporaryPath), *c.temporary) << c.what;
        }
        closeAndForget(pkg);
    }
}

TEST_F(SysFileTest, UserKernelIsCommittedOnce)
{
    const QString kernelDir = Paths::get().kernelMountPoint;
    const QByteArray kernel = pattern(4096, 14);
    PackageWriter writer;
    writer.addHeader();
    writer.addChunk(14, sysFilePayload(kernel));
    Pkg pkg(1, nullptr);
    open(pkg, writer);

    ASSERT_TRUE(pkg.extractSysFile(kernelDir, 14));
    ASSERT_TRUE(pkg.commitUserKernel(kernelDir));
    newLines();
    EXPECT_FALSE(pkg.commitUserKernel(kernelDir));
    EXPECT_EQ(joinLines(newLines()), joinLines({QStringLiteral("Committing user kernel..."),
                                                QStringLiteral("    renaming '%1/uImage'").arg(kernelDir), failed}));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [419]: error occured committing user kernel chunk file.\n"));
    EXPECT_EQ(readAll(kernelDir + QStringLiteral("/uImage")), kernel);
}

// A kernel too short to hold its digest adds nothing to the byte total,
// fails its extract and leaves nothing to commit.
TEST_F(SysFileTest, UserKernelThatFailedHasNothingToCommit)
{
    const QString kernelDir = Paths::get().kernelMountPoint;
    ASSERT_TRUE(writeFile(kernelDir + QStringLiteral("/uImage"), "old kernel"));
    PackageWriter writer;
    writer.addHeader();
    writer.addChunk(14, ChunkPayload("short"));
    Pkg pkg(1, nullptr);
    open(pkg, writer);

    const qint64 before = pkg.bytesToProcess();
    ASSERT_TRUE(pkg.computeBytesToProcess(dir));
    EXPECT_EQ(pkg.bytesToProcess(), before);
    EXPECT_FALSE(pkg.extractSysFile(kernelDir, 14));
    EXPECT_FALSE(pkg.commitUserKernel(kernelDir));
    EXPECT_EQ(joinLines(newLines()),
              joinLines({QStringLiteral("Calculating bytes to process..."), ok,
                         QStringLiteral("Extracting user kernel..."),
                         QStringLiteral("    extracting '%1/uImage'").arg(kernelDir), failed,
                         QStringLiteral("Committing user kernel..."),
                         QStringLiteral("    renaming '%1/uImage'").arg(kernelDir), failed}));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [410]: error occured extracting user kernel chunk.\n"
                                              "Error [419]: error occured committing user kernel chunk file.\n"));
    EXPECT_EQ(readAll(kernelDir + QStringLiteral("/uImage")), QByteArray("old kernel"));
}

// What happens to names in one directory while a test acts: a name
// removed, moved away or moved in, as inotify reports it.
class NameEvents
{
public:
    explicit NameEvents(const QString &dir)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~NameEvents()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }

    // "deleted NAME", "moved away NAME", "moved in NAME" since the last call.
    QStringList take()
    {
        QStringList events;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return events;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                const QString name = QFile::decodeName(event->name);
                if (event->mask & IN_DELETE)
                    events << QStringLiteral("deleted ") + name;
                if (event->mask & IN_MOVED_FROM)
                    events << QStringLiteral("moved away ") + name;
                if (event->mask & IN_MOVED_TO)
                    events << QStringLiteral("moved in ") + name;
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
    }

private:
    int m_fd;
};

// The final name always holds a file: the verified file is renamed over the
// old one, which is never removed first. The old user kernel goes at its
// extract, and the new one moves in at the commit.
TEST_F(SysFileTest, FinalNameIsReplacedNeverRemoved)
{
    for (const Kind &kind : kinds)
        ASSERT_TRUE(writeFile(pathOf(kind), "old"));
    PackageWriter writer;
    writer.addHeader();
    writer.addChunk(8, sysFilePayload("new service app"));
    writer.addChunk(12, sysFilePayload("new MLO"));
    writer.addChunk(14, sysFilePayload("new kernel"));
    Pkg pkg(1, nullptr);
    open(pkg, writer);

    NameEvents service(Paths::get().serviceMountPoint);
    NameEvents boot(Paths::get().bootMountPoint);
    NameEvents kernel(Paths::get().kernelMountPoint);
    ASSERT_TRUE(service.valid() && boot.valid() && kernel.valid());

    ASSERT_TRUE(pkg.extractSysFile(Paths::get().serviceMountPoint, 8));
    ASSERT_TRUE(pkg.extractSysFile(Paths::get().bootMountPoint, 12));
    EXPECT_EQ(joinLines(service.take()), "moved away ozm-service.tmp\nmoved in ozm-service");
    EXPECT_EQ(joinLines(boot.take()), "moved away MLO.tmp\nmoved in MLO");

    ASSERT_TRUE(pkg.extractSysFile(Paths::get().kernelMountPoint, 14));
    EXPECT_EQ(joinLines(kernel.take()), "deleted uImage");
    ASSERT_TRUE(pkg.commitUserKernel(Paths::get().kernelMountPoint));
    EXPECT_EQ(joinLines(kernel.take()), "moved away uImage.tmp\nmoved in uImage");
    EXPECT_EQ(readAll(pathOf(kindOf(8))), QByteArray("new service app"));
    EXPECT_EQ(TakeErrorText(), QString());
}

} // namespace
