// ctest-labels: run threads
// An installed file's digest is read back from the file system behind the
// writes, and its verdict still comes after the last block: whole runs of
// the real installer on a file entry of several blocks whose digest does not
// match in its first or its last block, whose partition fills up during the
// write, or whose bytes cannot be read back, on one processor and on
// several. Each fails the entry as a check after the whole write would: the
// same log line, the file removed, the run failed; a sound entry installs.
#include "tests/support/FaultRun.h"
#include "tests/support/FileEntry.h"
#include "tests/support/OneProcessor.h"
#include "tests/support/UserScripts.h"

#include "install/Paths.h"
#include "pkg/Chunk.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

#ifdef OZM_IO_FAULTS_LIBRARY
const char *const ioFaultsLibrary = OZM_IO_FAULTS_LIBRARY;
#else
const char *const ioFaultsLibrary = nullptr;
#endif

// Under ThreadSanitizer a preload of the test's own takes the place of the
// process shim the run preloads (the installer then dies at its next new
// thread after a command), and beside it the runtime misjudges reused file
// descriptors: the faults are left to the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool faultPreloadUsable = false;
#else
constexpr bool faultPreloadUsable = true;
#endif

// Several of the blocks the installer writes and reads back in, and a
// partial one.
constexpr int contentSize = 3 * 1024 * 1024 + 4321;
const QString destination = QStringLiteral("/rootfs/faulty.bin");

// A file this small is read back whole at the verdict instead (whole
// words: the random fill leaves a partial one as it was).
constexpr int smallContentSize = 12344;

QByteArray content(int size = contentSize)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(34);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    // Compressible enough for zlib records to be worth it.
    for (int i = 0; i < size; i += 3)
        bytes[i] = 'z';
    return bytes;
}

// The MD5 of the content with one byte changed at `at`.
QByteArray digestWithByteChanged(QByteArray bytes, int at)
{
    bytes[at] = char(bytes[at] ^ 0x5a);
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

struct Case
{
    const char *name;
    quint8 compression;
    int changedByte;   // -1: the digest is the content's
    const char *fault; // OZM_IO_FAULT, or nullptr
    const char *line;  // the entry's last log line (%1: its device path), or nullptr: it installs
    int size = contentSize;
};

const Case cases[] = {
    {"sound", 0, -1, nullptr, nullptr},
    {"soundZlib", 1, -1, nullptr, nullptr},
    {"mismatchInTheFirstBlock", 0, 0, nullptr, "        MD5 verify failed on file: '%1'"},
    {"mismatchInTheLastBlock", 0, contentSize - 1, nullptr, "        MD5 verify failed on file: '%1'"},
    {"zlibMismatchInTheLastBlock", 1, contentSize - 1, nullptr, "        MD5 verify failed on file: '%1'"},
    {"shortWrite", 0, -1, "short-write", "        File extraction failed on file: '%1'"},
    {"zlibShortWrite", 1, -1, "short-write", "        File extraction failed on file: '%1'"},
    {"failedReadBack", 0, -1, "read-back", "        MD5 verify failed on file: '%1'"},
    {"zlibFailedReadBack", 1, -1, "read-back", "        MD5 verify failed on file: '%1'"},
    {"smallSound", 0, -1, nullptr, nullptr, smallContentSize},
    {"smallMismatch", 0, smallContentSize - 1, nullptr, "        MD5 verify failed on file: '%1'", smallContentSize},
    {"smallFailedReadBack", 0, -1, "read-back", "        MD5 verify failed on file: '%1'", smallContentSize},
};

// A user package of the three scripts a user package needs and the one
// file entry.
bool writePackage(const SimulatedDevice &device, const Case &c, const QString &pkg, QString *error)
{
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addHeader(header);
    if (!addQuietUserScripts(writer, error))
        return false;
    const QByteArray bytes = content(c.size);
    FilePayloadFields f;
    f.destination = destination;
    f.compression = c.compression;
    if (c.changedByte >= 0)
        f.digest = digestWithByteChanged(bytes, c.changedByte);
    ChunkPayload p;
    if (!fileEntryPayload(f, bytes, device.path(QStringLiteral("/source.bin")), p, error))
        return false;
    writer.addChunk(Chunk::FILE, p);
    return QDir().mkpath(QFileInfo(pkg).path()) && writer.write(pkg, error);
}

class ReadBackRun : public ::testing::TestWithParam<Case>
{
};

TEST_P(ReadBackRun, VerdictAfterTheLastBlockOnOneProcessorAndOnSeveral)
{
    const Case &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "file entries get owners: run as root or under fakeroot";
    if (c.fault && !ioFaultsLibrary)
        GTEST_SKIP() << "no fault preload in this build (under emulation the emulator's own preload is there)";
    if (c.fault && !faultPreloadUsable)
        GTEST_SKIP() << "no fault preload under ThreadSanitizer";
    for (const bool oneProcessor : {true, false}) {
        SCOPED_TRACE(oneProcessor ? "one processor" : "every processor");
        std::unique_ptr<OneProcessor> pinned;
        if (oneProcessor) {
            pinned = std::make_unique<OneProcessor>();
            ASSERT_TRUE(pinned->isValid());
        }
        SimulatedDevice device;
        Paths::initForSysroot(device.root());
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        QString error;
        ASSERT_TRUE(writePackage(device, c, pkg, &error)) << error.toStdString();

        RunOptions options;
        options.timeoutMs = 60000;
        if (c.fault) {
            options.extraEnv.insert(QStringLiteral("LD_PRELOAD"), QString::fromUtf8(ioFaultsLibrary));
            options.extraEnv.insert(QStringLiteral("OZM_IO_FAULT"), QLatin1String(c.fault));
            options.extraEnv.insert(QStringLiteral("OZM_IO_FAULT_FILE"), QStringLiteral("faulty.bin"));
            const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
            options.extraEnv.insert(QStringLiteral("ASAN_OPTIONS"),
                                    (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                        + QStringLiteral("verify_asan_link_order=0"));
        }
        const FaultOutcome outcome = runFault(device, pkg, options);
        ASSERT_EQ(outcome.contractProblems(), QString()) << outcome.describe();
        const QString installed = Paths::get().mountRoot + destination;
        if (!c.line) {
            EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
            QFile file(installed);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll() == content(c.size));
            continue;
        }
        EXPECT_EQ(outcome.failureProblems(7), QString()) << outcome.describe();
        // The entry's line names the file, and the entry's failure follows.
        const QString line = QLatin1String(c.line).arg(installed);
        const int at = outcome.log.indexOf(line);
        ASSERT_GE(at, 0) << outcome.describe();
        EXPECT_EQ(outcome.log.count(line), 1) << outcome.describe();
        EXPECT_FALSE(outcome.log.mid(at + 1).contains(QStringLiteral("    completed successfully.")))
            << outcome.describe();
        EXPECT_FALSE(QFileInfo::exists(installed)) << "the entry's file stays after its failure";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBackRun, ::testing::ValuesIn(cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
