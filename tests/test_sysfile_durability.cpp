// Power can fail at any instruction of an update. These tests watch the
// calls that decide what survives (fsync, rename, unlink) while system files
// are installed, in the order they reach the kernel, and make each of them
// fail in turn to see what the device then holds.
//
// The calls are interposed here, for this test program only: the
// definitions below take the place of the C library's for every caller in
// the process, record what was asked and pass it on (or fail it).
#include "tests/support/ChunkFixture.h"
#include "tests/support/StepsFixture.h"
#include "tests/support/SysFileChunk.h"

#include "app/Log.h"
#include "install/Paths.h"
#include "pkg/Pkg.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// What the interposed calls do: record into `events` while recording is on,
// and fail the call whose event equals `failing` ("EVENT #N": only its Nth
// time).
struct CallLog
{
    QMutex mutex;
    bool recording = false;
    QString root; // removed from the paths recorded
    QStringList events;
    QString failing;
};

CallLog &callLog()
{
    static CallLog log;
    return log;
}

QString shown(const QString &path)
{
    QString p = path;
    if (!callLog().root.isEmpty() && p.startsWith(callLog().root))
        p = p.mid(callLog().root.size());
    return p;
}

// True when the call is to fail.
bool note(const QString &event)
{
    CallLog &log = callLog();
    QMutexLocker lock(&log.mutex);
    if (!log.recording)
        return false;
    log.events << event;
    const qsizetype mark = log.failing.lastIndexOf(QStringLiteral(" #"));
    if (mark < 0)
        return event == log.failing;
    return event == log.failing.left(mark) && log.events.count(event) == log.failing.mid(mark + 2).toInt();
}

template<typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    char target[4096];
    const QString link = QStringLiteral("/proc/self/fd/%1").arg(fd);
    const ssize_t n = readlink(QFile::encodeName(link).constData(), target, sizeof target - 1);
    const QString path = n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QStringLiteral("?");
    if (note(QStringLiteral("fsync ") + shown(path))) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) __THROW
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    if (note(QStringLiteral("rename ") + shown(QFile::decodeName(from)) + QStringLiteral(" -> ")
             + shown(QFile::decodeName(to)))) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

extern "C" int unlink(const char *path) __THROW
{
    static const auto real = next<int (*)(const char *)>("unlink");
    if (note(QStringLiteral("unlink ") + shown(QFile::decodeName(path)))) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

namespace {

class SysFileDurabilityTest : public StepsTest
{
protected:
    void SetUp() override
    {
        StepsTest::SetUp();
        for (const QString &d : {Paths::get().serviceMountPoint, Paths::get().kernelMountPoint})
            ASSERT_TRUE(QDir().mkpath(d));
        CallLog &log = callLog();
        QMutexLocker lock(&log.mutex);
        log.root = Paths::get().mountRoot;
        log.events.clear();
        log.failing.clear();
    }

    void TearDown() override
    {
        stopRecording();
        StepsTest::TearDown();
    }

    static void record(const QString &failing = QString())
    {
        CallLog &log = callLog();
        QMutexLocker lock(&log.mutex);
        log.events.clear();
        log.failing = failing;
        log.recording = true;
    }

    // The events since record(), the log file's own flushes left out.
    static QStringList stopRecording()
    {
        CallLog &log = callLog();
        QMutexLocker lock(&log.mutex);
        log.recording = false;
        QStringList events;
        for (const QString &event : std::as_const(log.events)) {
            if (!event.contains(QStringLiteral("/update/LOG/")))
                events << event;
        }
        return events;
    }

    static PackageWriter packageOf(quint32 code, const QByteArray &content)
    {
        PackageWriter writer;
        writer.addHeader();
        writer.addChunk(code, sysFilePayload(content));
        return writer;
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
};

// The new file reaches the medium before it takes the name (its directory
// first: on VFAT that writes the allocation table before the file's entry
// names its clusters), the name change is one rename over the old file, and
// the directory follows.
TEST_F(SysFileDurabilityTest, ServiceFileIsFlushedRenamedOverAndItsDirectoryFlushed)
{
    const QString app = Paths::get().serviceMountPoint + QStringLiteral("/ozm-service");
    ASSERT_TRUE(writeFile(app, "old"));
    Pkg pkg(1, nullptr);
    open(pkg, packageOf(8, "new service app"));

    record();
    ASSERT_TRUE(pkg.extractSysFile(Paths::get().serviceMountPoint, 8));
    // Whatever sat at the temporary name goes first (a link there would be
    // written through).
    EXPECT_EQ(joinLines(stopRecording()), "unlink /service/ozm-service.tmp\n"
                                          "fsync /service\n"
                                          "fsync /service/ozm-service.tmp\n"
                                          "rename /service/ozm-service.tmp -> /service/ozm-service\n"
                                          "fsync /service/ozm-service\n"
                                          "fsync /service");
    EXPECT_EQ(readAll(app), QByteArray("new service app"));
}

// The old kernel is removed only once the new one and its name are on the
// medium, and its removal is flushed at once; the commit renames the new one
// into place and flushes the directory.
TEST_F(SysFileDurabilityTest, UserKernelIsOnTheMediumBeforeTheOldOneGoes)
{
    const QString kernel = Paths::get().kernelMountPoint + QStringLiteral("/uImage");
    ASSERT_TRUE(writeFile(kernel, "old"));
    Pkg pkg(1, nullptr);
    open(pkg, packageOf(14, "new kernel"));

    record();
    ASSERT_TRUE(pkg.extractSysFile(Paths::get().kernelMountPoint, 14));
    EXPECT_EQ(joinLines(stopRecording()), "unlink /kernel/uImage.tmp\n"
                                          "fsync /kernel\n"
                                          "fsync /kernel/uImage.tmp\n"
                                          "fsync /kernel\n"
                                          "unlink /kernel/uImage\n"
                                          "fsync /kernel");
    record();
    ASSERT_TRUE(pkg.commitUserKernel(Paths::get().kernelMountPoint));
    EXPECT_EQ(joinLines(stopRecording()), "fsync /kernel\n"
                                          "fsync /kernel/uImage.tmp\n"
                                          "rename /kernel/uImage.tmp -> /kernel/uImage\n"
                                          "fsync /kernel/uImage\n"
                                          "fsync /kernel");
    EXPECT_EQ(readAll(kernel), QByteArray("new kernel"));
}

// Each of those calls failing in turn: the step fails, and the final name
// holds the old file or the complete new one, never nothing.
TEST_F(SysFileDurabilityTest, EachFailingCallLeavesAWholeFileUnderTheName)
{
    struct Case
    {
        const char *failing;
        QByteArray finalContent;
        QByteArray temporaryContent;
    };
    const Case cases[] = {
        // Nothing may be left at the temporary name before it is written.
        {"unlink /service/ozm-service.tmp", "old", "(missing)"},
        {"fsync /service #1", "old", "new service app"},
        {"fsync /service/ozm-service.tmp", "old", "new service app"},
        {"rename /service/ozm-service.tmp -> /service/ozm-service", "old", "new service app"},
        // Renamed, but not known to be on the medium: reported as a failure.
        // VFAT fills the renamed entry in only when the file is flushed.
        {"fsync /service/ozm-service", "new service app", "(missing)"},
        {"fsync /service #2", "new service app", "(missing)"},
    };
    const QString app = Paths::get().serviceMountPoint + QStringLiteral("/ozm-service");
    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile(app, "old"));
        QFile::remove(app + QStringLiteral(".tmp"));
        Pkg pkg(1, nullptr);
        open(pkg, packageOf(8, "new service app"));
        record(QLatin1String(c.failing));
        EXPECT_FALSE(pkg.extractSysFile(Paths::get().serviceMountPoint, 8)) << c.failing;
        stopRecording();
        EXPECT_EQ(readAll(app), c.finalContent) << c.failing;
        EXPECT_EQ(readAll(app + QStringLiteral(".tmp")), c.temporaryContent) << c.failing;
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [410]: error occured extracting service app chunk.\n"))
            << c.failing;
        closeAndForget(pkg);
    }
}

// A user kernel whose flush fails keeps the old kernel; one whose commit
// cannot rename keeps the new kernel under its temporary name for a later
// commit.
TEST_F(SysFileDurabilityTest, FailingKernelCallsKeepAKernel)
{
    const QString kernel = Paths::get().kernelMountPoint + QStringLiteral("/uImage");
    ASSERT_TRUE(writeFile(kernel, "old"));
    {
        Pkg pkg(1, nullptr);
        open(pkg, packageOf(14, "new kernel"));
        record(QStringLiteral("fsync /kernel/uImage.tmp"));
        EXPECT_FALSE(pkg.extractSysFile(Paths::get().kernelMountPoint, 14));
        stopRecording();
        EXPECT_EQ(readAll(kernel), QByteArray("old"));
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [410]: error occured extracting user kernel chunk.\n"));
        closeAndForget(pkg);
    }
    Pkg pkg(1, nullptr);
    open(pkg, packageOf(14, "new kernel"));
    ASSERT_TRUE(pkg.extractSysFile(Paths::get().kernelMountPoint, 14));
    record(QStringLiteral("rename /kernel/uImage.tmp -> /kernel/uImage"));
    EXPECT_FALSE(pkg.commitUserKernel(Paths::get().kernelMountPoint));
    stopRecording();
    EXPECT_EQ(readAll(kernel + QStringLiteral(".tmp")), QByteArray("new kernel"));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [419]: error occured committing user kernel chunk file.\n"));
    EXPECT_TRUE(pkg.commitUserKernel(Paths::get().kernelMountPoint));
    EXPECT_EQ(readAll(kernel), QByteArray("new kernel"));
}

} // namespace
