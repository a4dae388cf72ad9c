// ctest-labels: run threads
// On a device with trusted signing keys, the package's signature digests
// read while the installer waits to start (EarlyDigest) are taken at open
// only for the files read: a run that takes them prints, logs and leaves
// what a run that reads the package at open does, and a package whose
// volumes change in between is read again at open. A device without keys
// reads the package digest at open only: a change that no size or time
// shows must not slip past it.
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/PanelFile.h"
#include "tests/support/SigningKeys.h"

#include "pkg/CompositeFile.h"
#include "pkg/EarlyDigest.h"
#include "pkg/PackageDigests.h"
#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QtEndian>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

#include <QTemporaryDir>

#include <cstdio>

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fcntl.h>
#include <unistd.h>

void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Under ThreadSanitizer the installer does not end on the SIGTERM that ends
// a run, so its runs are left to the other builds; the reading's thread is
// exercised there by the tests of EarlyDigest itself.
#if defined(__SANITIZE_THREAD__)
constexpr bool installerRuns = false;
#else
constexpr bool installerRuns = true;
#endif

// The preload that counts the package bytes read before the verdict. Under
// emulation the emulator's own preload takes its place, and the runs skip.
#ifdef OZM_READ_TRACE_LIBRARY
const char *const readTraceLibrary = OZM_READ_TRACE_LIBRARY;
#else
const char *const readTraceLibrary = nullptr;
#endif

// Longer than the time a volume must have stood unchanged for its early
// reading to be taken.
constexpr int settleMs = 3200;
constexpr qint64 volumeSize = 64 * 1024;
const QString package = QStringLiteral("update.pkg");

// A user package of several digest blocks; its file entry is not one this
// build can count, so every run ends failed after the package was opened,
// whatever the digest check found.
PackageWriter writerOf(char fill, qint64 volumes)
{
    HeaderFields fields;
    fields.packageType = 2;
    fields.description = QStringLiteral("early digest");
    PackageWriter writer;
    writer.addXml("<OZM_PKG><HEADER TYPE=\"user\"/></OZM_PKG>\n");
    writer.addHeader(fields);
    writer.addChunk(17, QByteArray(200 * 1024, fill));
    writer.setVolumeSize(volumes);
    return writer;
}

QString volume(const SimulatedDevice &device, int number)
{
    return device.path(QStringLiteral("/update.pkg") + (number == 1 ? QString() : QStringLiteral(".%1").arg(number, 3, 10, QLatin1Char('0'))));
}

// How a package is set up on the device, or changed there.
using VolumeSetup = std::function<bool(const SimulatedDevice &)>;

bool writeSplit(const SimulatedDevice &device)
{
    return writerOf('f', volumeSize).write(device.path(QLatin1Char('/') + package));
}

bool writeSigned(const SimulatedDevice &device, char fill = 'f', qint64 volumes = 0);

bool writeSplitSigned(const SimulatedDevice &device)
{
    return writeSigned(device, 'f', volumeSize);
}

bool flipByte(const QString &path, qint64 at)
{
    QByteArray bytes = readAll(path);
    if (at >= bytes.size())
        return false;
    bytes[int(at)] = char(bytes.at(int(at)) ^ 0x20);
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(at) && file.write(bytes.constData() + at, 1) == 1;
}

// The panel's messages without the loading animation, whose number of
// frames depends on how long the run took.
QByteArray withoutAnimation(const QByteArray &panel)
{
    constexpr int messageSize = 8;
    QByteArray kept;
    for (int at = 0; at + messageSize <= panel.size(); at += messageSize) {
        const QByteArray message = panel.mid(at, messageSize);
        const quint32 type = qFromBigEndian<quint32>(message.constData());
        const quint8 led = quint8(message.at(7));
        const bool animation = (type == PanelView::LedOff || type == PanelView::LedOn) && led >= 2 && led <= 9;
        if (!animation)
            kept += message;
    }
    return kept;
}

struct Outcome
{
    QStringList lines;
    QStringList logFiles;
    QStringList log;
    QByteArray panel;
    QByteArray ram;
    // Package bytes the install thread had read when its digest check gave
    // its verdict: what opening the package read for its digest.
    QString openReads;
    bool changedInTime = true;
};

// Runs the installer on update.pkg in the device's top directory (a name
// without the device's path, so that two devices print the same); `change`
// runs once the installer has started its timer, before it starts the
// install.
Outcome run(const SimulatedDevice &device, const VolumeSetup &change = {}, const QString &packageName = package)
{
    const QString trace = device.path(QStringLiteral("/read-trace"));
    RunOptions options;
    options.args = {QStringLiteral("-p"), packageName};
    options.timeoutMs = 30000;
    options.extraEnv.insert(QStringLiteral("LD_PRELOAD"), QString::fromUtf8(readTraceLibrary));
    options.extraEnv.insert(QStringLiteral("OZM_READ_TRACE"), trace);
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    options.extraEnv.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                                + QStringLiteral("verify_asan_link_order=0"));
    Outcome outcome;
    qint64 startedAt = -1;
    bool changed = !change;
    // Asked every 2 ms: the change lands some 60 ms after the timer was
    // started, long after the early reading of a package this small and
    // well before the timer's 250 ms are up.
    options.killWhen = [&](qint64 elapsedMs, const QStringList &lines) {
        if (changed)
            return false;
        if (startedAt < 0 && lines.contains(QStringLiteral("starting the installer!")))
            startedAt = elapsedMs;
        if (startedAt >= 0 && elapsedMs - startedAt >= 60) {
            outcome.changedInTime = !lines.contains(QStringLiteral("First SD install:"));
            EXPECT_TRUE(change(device));
            changed = true;
        }
        return false;
    };
    const RunResult r = runInstaller(device, options);
    EXPECT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(changed);
    outcome.lines = r.lines;
    outcome.logFiles = device.logFiles();
    for (const QString &name : outcome.logFiles)
        outcome.log += device.logMessages(name);
    outcome.panel = withoutAnimation(device.panelBytes());
    outcome.ram = device.ramWindow();
    outcome.openReads = QString::fromLatin1(readAll(trace)).trimmed();
    return outcome;
}

void expectSameRun(const Outcome &early, const Outcome &atOpen)
{
    EXPECT_EQ(early.lines, atOpen.lines);
    EXPECT_EQ(early.logFiles, atOpen.logFiles);
    EXPECT_EQ(early.log, atOpen.log) << early.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(early.panel, atOpen.panel);
    EXPECT_EQ(early.ram, atOpen.ram);
}

// A device set up for signed packages, with the package signed by its
// publisher.
bool trustPublisher(const SimulatedDevice &device, SigningKey *key = nullptr)
{
    static QTemporaryDir keys;
    static const SigningKey publisher = makeSigningKey(keys.path(), QStringLiteral("publisher"));
    if (key)
        *key = publisher;
    const QString trusted = device.path(QStringLiteral("/etc/ozm-pkg-install/package-signing.pem"));
    return publisher.isValid() && QDir().mkpath(QFileInfo(trusted).path()) && writeFile(trusted, publisher.publicPem);
}

bool writeSigned(const SimulatedDevice &device, char fill, qint64 volumes)
{
    SigningKey publisher;
    return trustPublisher(device, &publisher) && writerOf(fill, volumes).write(volume(device, 1))
           && signPackage(volume(device, 1), publisher.privateKeyFile);
}

struct Case
{
    const char *what;
    VolumeSetup setup;
    // Whether the check at open reads the package at all (a gap in the
    // volumes and a package shorter than its digest are refused before).
    bool reads = true;
    // Whether the device has trusted keys, and so reads ahead.
    bool readsAhead = false;
};

const Case packages[] = {
    {"whole package", [](const SimulatedDevice &d) { return writerOf('f', 0).write(volume(d, 1)); }},
    {"split package", writeSplit},
    {"damaged byte", [](const SimulatedDevice &d) { return writeSplit(d) && flipByte(volume(d, 2), 100); }},
    {"last volume missing",
     [](const SimulatedDevice &d) {
         // Volumes of one size, the last as long as the first.
         return writeSplit(d) && QFile::remove(volume(d, 4)) && QFile::exists(volume(d, 3));
     }},
    {"shorter than its digest", [](const SimulatedDevice &d) { return writeFile(volume(d, 1), "0123456789"); },
     false},
    {"gap in the volumes", [](const SimulatedDevice &d) { return writeSplit(d) && QFile::remove(volume(d, 2)); },
     false},
    {"signed package", [](const SimulatedDevice &d) { return writeSigned(d); }, true, true},
    {"signed split package", writeSplitSigned, true, true},
    {"signed package, damaged", [](const SimulatedDevice &d) { return writeSigned(d) && flipByte(volume(d, 1), 3000); },
     true, true},
};

} // namespace

TEST(EarlyDigestRun, TakenReadingGivesTheRunOfAReadingAtOpen)
{
    if (!installerRuns)
        GTEST_SKIP() << "the installer does not end on SIGTERM under ThreadSanitizer";
    if (!readTraceLibrary)
        GTEST_SKIP() << "no read-trace preload under emulation";
    // The packages whose early reading is taken must stand unchanged for a
    // while first: they are made together, before one wait.
    std::vector<std::unique_ptr<SimulatedDevice>> settled;
    for (const Case &c : packages) {
        settled.push_back(std::make_unique<SimulatedDevice>());
        ASSERT_TRUE(c.setup(*settled.back())) << c.what;
    }
    QThread::msleep(settleMs);
    for (size_t i = 0; i < std::size(packages); ++i) {
        const Case &c = packages[i];
        SCOPED_TRACE(c.what);
        const Outcome early = run(*settled[i]);
        // Made just now: read at open, as before.
        SimulatedDevice fresh;
        ASSERT_TRUE(c.setup(fresh));
        const Outcome atOpen = run(fresh);
        // Only a device with keys has read the package before its open.
        if (c.readsAhead) {
            EXPECT_EQ(early.openReads, QStringLiteral("0"));
        } else if (c.reads) {
            EXPECT_NE(early.openReads, QStringLiteral("0"));
        }
        if (c.reads)
            EXPECT_NE(atOpen.openReads, QStringLiteral("0"));
        else
            EXPECT_EQ(atOpen.openReads, QStringLiteral("0"));
        expectSameRun(early, atOpen);
    }
}

// On a device with keys, the volumes change between the early reading and
// the open; the package is then read at open, and the run is the one of a
// package that was in its changed state from the start.
TEST(EarlyDigestRun, ReadingOfVolumesChangedBeforeOpenIsDropped)
{
    if (!installerRuns)
        GTEST_SKIP() << "the installer does not end on SIGTERM under ThreadSanitizer";
    if (!readTraceLibrary)
        GTEST_SKIP() << "no read-trace preload under emulation";
    const struct
    {
        const char *what;
        VolumeSetup change;
    } changes[] = {
        {"volume replaced by the same bytes",
         [](const SimulatedDevice &d) {
             const QString copy = d.path(QStringLiteral("/copy"));
             return QFile::copy(volume(d, 2), copy) && ::rename(qPrintable(copy), qPrintable(volume(d, 2))) == 0;
         }},
        {"volume rewritten in place", [](const SimulatedDevice &d) { return flipByte(volume(d, 3), 7); }},
        {"volume cut", [](const SimulatedDevice &d) { return QFile::resize(volume(d, 4), 100); }},
        {"volume added", [](const SimulatedDevice &d) { return writeFile(volume(d, 5), QByteArray(10, 'x')); }},
        {"volume removed", [](const SimulatedDevice &d) { return QFile::remove(volume(d, 4)); }},
        {"only its times changed",
         [](const SimulatedDevice &d) { return ::utimes(qPrintable(volume(d, 1)), nullptr) == 0; }},
    };
    std::vector<std::unique_ptr<SimulatedDevice>> settled;
    for (size_t i = 0; i < std::size(changes); ++i) {
        settled.push_back(std::make_unique<SimulatedDevice>());
        ASSERT_TRUE(writeSplitSigned(*settled.back()));
        ASSERT_TRUE(QFile::exists(volume(*settled.back(), 4)));
    }
    QThread::msleep(settleMs);
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(changes[i].what);
        const Outcome early = run(*settled[i], changes[i].change);
        ASSERT_TRUE(early.changedInTime) << "the change came after the install had started";
        SimulatedDevice fresh;
        ASSERT_TRUE(writeSplitSigned(fresh));
        ASSERT_TRUE(changes[i].change(fresh));
        const Outcome atOpen = run(fresh);
        EXPECT_NE(early.openReads, QStringLiteral("0"));
        EXPECT_NE(atOpen.openReads, QStringLiteral("0"));
        expectSameRun(early, atOpen);
    }
}

// A reading asked to stop ends without being handed over, also when it is
// stopped before its thread got far; the object then goes without waiting
// for a whole package.
TEST(EarlyDigest, StoppedReadingIsNotHandedOver)
{
    QTemporaryDir dir;
    const QString name = dir.path() + QStringLiteral("/big.pkg");
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(qint64(256) * 1024 * 1024));
    file.close();
    CompositeFile pkg;
    pkg.setFileName(name);
    ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
    for (const int settle : {0, 60000}) {
        SCOPED_TRACE(settle);
        EarlyDigest early(settle);
        early.start(name);
        early.stop();
        EXPECT_FALSE(early.takeSigned(pkg).has_value());
    }
}

// Without the wait for settled times (0 ms), the same files give the
// reading, and a pipe named as the package neither blocks nor gives one.
TEST(EarlyDigest, ReadingIsHandedOverForTheSameFilesOnly)
{
    QTemporaryDir dir;
    const QString name = dir.path() + QStringLiteral("/update.pkg");
    ASSERT_TRUE(writerOf('g', volumeSize).write(name));
    {
        CompositeFile pkg;
        pkg.setFileName(name);
        ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
        QByteArray atOpen;
        ASSERT_TRUE(ReadPackageSha256(pkg, atOpen));
        EarlyDigest early(0);
        early.start(name);
        const std::optional<EarlyDigest::SignedReading> taken = early.takeSigned(pkg);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->digest, atOpen);
        EXPECT_TRUE(taken->blocks.isComplete());
        // Given out once.
        EXPECT_FALSE(early.takeSigned(pkg).has_value());
    }
    {
        // The same name, another package file read at open.
        EarlyDigest early(0);
        early.start(name);
        QThread::msleep(100);
        ASSERT_TRUE(writerOf('h', volumeSize).write(name));
        CompositeFile pkg;
        pkg.setFileName(name);
        ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
        EXPECT_FALSE(early.takeSigned(pkg).has_value());
    }
    const QString pipe = dir.path() + QStringLiteral("/pipe.pkg");
    ASSERT_EQ(::mkfifo(qPrintable(pipe), 0600), 0);
    CompositeFile pkg;
    pkg.setFileName(name);
    ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
    EarlyDigest early(0);
    early.start(pipe);
    EXPECT_FALSE(early.takeSigned(pkg).has_value());
}

namespace {

// A user package whose pre.sh leaves a file named by `mark` in the tree.
PackageWriter markingPackage(const QByteArray &mark)
{
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
        ScriptPayloadFields script;
        script.name = QLatin1String(name);
        script.condition = ScriptPayloadFields::ordinaryScript;
        script.script = "#!/bin/sh\n" + (qstrcmp(name, "pre.sh") == 0 ? "touch \"$OZM_SYSROOT/" + mark + "\"\n" : "")
                        + "exit 0\n";
        ChunkPayload payload;
        EXPECT_TRUE(script.payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    return writer;
}

// A file mapped shared and writable: writes through it change the file's
// bytes, and once each page has been written to, none changes its size,
// inode or times.
class SharedMapping
{
public:
    explicit SharedMapping(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
    {
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size <= 0)
            return;
        size = size_t(status.st_size);
        void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            bytes = static_cast<char *>(p);
    }
    ~SharedMapping()
    {
        if (bytes)
            ::munmap(bytes, size);
        if (fd >= 0)
            ::close(fd);
    }
    SharedMapping(const SharedMapping &) = delete;
    SharedMapping &operator=(const SharedMapping &) = delete;

    bool isValid() const { return bytes != nullptr; }
    // Writes every page with its own bytes: the file's times change now,
    // and not at the writes that follow.
    void touchEveryPage()
    {
        const long page = ::sysconf(_SC_PAGESIZE);
        for (size_t at = 0; at < size; at += size_t(page))
            *static_cast<volatile char *>(bytes + at) = bytes[at];
    }
    bool write(qint64 at, const QByteArray &data)
    {
        if (at < 0 || size_t(at) + size_t(data.size()) > size)
            return false;
        memcpy(bytes + at, data.constData(), size_t(data.size()));
        return true;
    }

private:
    int fd;
    size_t size = 0;
    char *bytes = nullptr;
};

struct Status
{
    off_t size;
    ino_t inode;
    struct timespec modified;
    struct timespec changed;
};

bool statusOf(const QString &path, Status &out)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    out = {st.st_size, st.st_ino, st.st_mtim, st.st_ctim};
    return true;
}

bool sameStatus(const Status &a, const Status &b)
{
    return a.size == b.size && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec
           && a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec
           && a.changed.tv_nsec == b.changed.tv_nsec;
}

} // namespace

// The package is changed after the installer started and before it opens
// the package, by a write through a shared mapping: no size, inode or time
// of the file shows it. Without keys the digest read at open refuses it;
// with keys the blocks are checked again when used. Either way the changed
// pre.sh never runs.
TEST(EarlyDigestRun, ChangeThroughASharedMappingIsNeverInstalled)
{
    if (!installerRuns)
        GTEST_SKIP() << "the installer does not end on SIGTERM under ThreadSanitizer";
    if (!readTraceLibrary)
        GTEST_SKIP() << "no read-trace preload under emulation";
    const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "device with trusted keys" : "device without keys");
        SimulatedDevice device;
        // In memory (tmpfs) nothing ever writes the mapped pages back, which
        // would let the next write through the mapping show in the times.
        std::unique_ptr<QTemporaryDir> memory;
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            memory = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/ozm-early-XXXXXX"));
        struct statfs where;
        const bool inMemory = memory && memory->isValid()
                              && ::statfs(QFile::encodeName(memory->path()).constData(), &where) == 0
                              && where.f_type == TMPFS_MAGIC;
        const QString pkg = inMemory ? memory->filePath(QStringLiteral("update.pkg")) : volume(device, 1);
        const QString other = device.path(QStringLiteral("/other.pkg"));
        ASSERT_TRUE(markingPackage("ran-A").write(pkg));
        ASSERT_TRUE(markingPackage("ran-B").write(other));
        SigningKey publisher;
        if (keyed) {
            ASSERT_TRUE(trustPublisher(device, &publisher));
            ASSERT_TRUE(signPackage(pkg, publisher.privateKeyFile));
        }
        const QByteArray changed = readAll(other);
        ASSERT_EQ(changed.size(), QFileInfo(pkg).size());
        // The package's own digest stays: only the bytes it covers change.
        const QByteArray body = changed.mid(16);
        ASSERT_NE(body, readAll(pkg).mid(16));

        SharedMapping mapping(pkg);
        ASSERT_TRUE(mapping.isValid());
        mapping.touchEveryPage();
        QThread::msleep(settleMs);
        Status before;
        ASSERT_TRUE(statusOf(pkg, before));
        const Outcome outcome = run(device, [&](const SimulatedDevice &) { return mapping.write(16, body); }, pkg);
        EXPECT_TRUE(outcome.changedInTime) << "the change came after the install had started";
        Status after;
        ASSERT_TRUE(statusOf(pkg, after));
        if (inMemory) {
            EXPECT_TRUE(sameStatus(before, after)) << "the write through the mapping showed in the file's status";
        }
        EXPECT_EQ(readAll(pkg).mid(16), body);

        ASSERT_FALSE(outcome.lines.isEmpty());
        EXPECT_EQ(outcome.lines.last(), failureText);
        EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/ran-B"))));
        EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/ran-A"))));
    }
}
