// ctest-labels: threads
#include "tests/support/CipherSupport.h"
#include "tests/support/ExtractionSupport.h"
#include "tests/support/HelperThreadsSwitch.h"
#include "tests/support/OneProcessor.h"

#include "pkg/BlockCipherStrategy.h"
#include "pkg/ReadBack.h"
#include "pkg/ZlibRecords.h"

#include "tools/pkgwriter/EncryptedData.h"
#include "tools/pkgwriter/StoredData.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>

#include <cmath>
#include <sys/stat.h>

using namespace testextract;

namespace {

// This process's device has a cipher key file with a random key.
auto *const keyEnvironment = ::testing::AddGlobalTestEnvironment(new testcipher::CipherKeyEnvironment(true));

// Bytes that compress a little and differ from run to run.
QByteArray mixedBytes(qint64 n)
{
    // For n = 0 the loop below never runs, so the empty cases get an empty array. Otherwise
    // positions 0, 7, 14 and so on are overwritten with the same letter, while the six random
    // bytes between them hardly shrink. Stored sizes therefore stay close to n, which the tests
    // with large inputs and small volumes count on.
    QByteArray data = testcipher::randomBytes(int(n));
    for (qint64 i = 0; i < n; i += 7)
        data[int(i)] = 'a';
    return data;
}

// Raw mono 16-bit little-endian samples: a tone with noise, full range.
QByteArray soundSamples(qint64 count, int seed = 1)
{
    // Two bytes are reserved per sample and left uninitialized, because the loop writes both bytes
    // of each one.
    QByteArray raw(int(2 * count), Qt::Uninitialized);
    // The multiplication wraps in 32 bits. Nothing here is random, so the same count and seed give
    // the same samples in each run, unlike mixedBytes.
    quint32 noise = quint32(seed) * 2654435761u;
    for (qint64 i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        // The seed scales the frequency as well as starting the noise, so two seeds give clearly
        // different sounds. StereoFlacGivesTheFirstChannel needs that to tell its channels apart.
        const double tone = 20000.0 * std::sin(double(i) * 0.031 * seed);
        // The shift keeps the top 10 bits of the noise, 0 to 1023, and the subtraction centres
        // them to -512 to 511. That much noise in each sample leaves the FLAC encoder roughly 10
        // bits a sample that it cannot predict away, so encoded streams stay long enough for the
        // tests that cut or damage them in the middle.
        const int value = qBound(-32768, int(tone) + int(noise >> 22) - 512, 32767);
        qToLittleEndian<qint16>(qint16(value), raw.data() + 2 * i);
    }
    return raw;
}

// --- Every compression and encryption through extractData ------------------

struct RoundTripCase
{
    // Also becomes the suffix of the generated test name, so it must be unique within its suite
    // and hold nothing but letters, digits and underscores.
    const char *name;
    quint8 compression;
    quint8 encryption;
    // Must be even for FLAC, since the tests halve it to get the number of 16-bit samples and
    // compare the output with this many bytes.
    qint64 bytes;           // plain (for FLAC: raw sample) bytes
    // Zero leaves the package in one piece.
    qint64 volumeSize = 0;  // split the package into volumes of this size
    // Extract to another file system, where the kernel cannot copy from the
    // package: the bytes are read and written instead.
    bool otherFileSystem = false;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct, pointer included.
void PrintTo(const RoundTripCase &c, std::ostream *os)
{
    *os << c.name;
}

// ExtractionTest supplies the package, the paths and the helpers, and WithParamInterface adds
// GetParam(). The value-parameterized macros need both in one class.
class RoundTrip : public ExtractionTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

// The writer stores the file, extraction gives it back, reports exactly the
// bytes written and leaves the package just after the stored run.
TEST_P(RoundTrip, StoredFileExtractsToTheOriginal)
{
    // The steps depend on each other: store the source, measure the stored file, wrap it in a
    // package, then extract with that measured size. The stored size differs from the plain size
    // once data are compressed or encrypted, so it has to come from the file and not from c.bytes.
    const RoundTripCase &c = GetParam();
    const QByteArray original =
        c.compression == CompressionFlac ? soundSamples(c.bytes / 2) : mixedBytes(c.bytes);
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("stored"));
    writeFile(source, original);
    QString error;
    ASSERT_TRUE(StoredData::store(source, c.compression, c.encryption, stored, &error)) << error.toStdString();
    const qint64 storedSize = QFileInfo(stored).size();
    openStored(ChunkPayload().file(stored), c.volumeSize);

    // Created for all cases but used by those with otherFileSystem set. The directory removes
    // itself and its contents when the test ends.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/extraction-XXXXXX"));
    if (c.otherFileSystem) {
        struct stat here;
        struct stat there;
        // Equal device numbers mean that /dev/shm and the test directory share a file system. The
        // case would then pass without taking the path it is there for, so it is skipped.
        if (!elsewhere.isValid() || ::stat(QFile::encodeName(dir.path()).constData(), &here) != 0
            || ::stat(QFile::encodeName(elsewhere.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
    }

    ProgressLog progress;
    ExtractionServices chunk(&progress.notifier);
    const QString out = c.otherFileSystem ? elsewhere.filePath(QStringLiteral("out")) : path(QStringLiteral("out"));
    // The time limit turns a reader, decoder or writer that waits for another thread forever into
    // a failed test instead of a hung run.
    EXPECT_TRUE(within(60, [&] {
        return chunk.extractData(*pkg, quint32(storedSize), out, c.compression, c.encryption);
    }, c.name));
    EXPECT_EQ(readFile(out), original);
    EXPECT_EQ(progress.sum(), original.size());
    if (original.isEmpty()) {
        // A sum of zero would also hold for reports of zero bytes; an empty file must give no
        // report whatsoever.
        EXPECT_TRUE(progress.reports.isEmpty());
    }
    // The position counts stored bytes, not plain ones, and stops before the padding that follows
    // the run. Whoever reads the next part of the package starts from here.
    EXPECT_EQ(pkg->pos(), payloadStart + storedSize);
}

// Sizes sit just past a border on purpose. 65537 bytes is one more than 65536 and so needs a
// second encrypted segment; 3 * 1048576 + 5 gives three full blocks and a tail of 5 bytes. The
// volume sizes 65537 and 1000003 are no multiples of a block, which puts the borders inside
// blocks. The lambda at the end turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Forms, RoundTrip,
    ::testing::Values(
        RoundTripCase{"plainEmpty", CompressionNone, EncryptionNone, 0},
        RoundTripCase{"plainOneByte", CompressionNone, EncryptionNone, 1},
        RoundTripCase{"plainAcrossVolumes", CompressionNone, EncryptionNone, 200001, 65537},
        // Several of the blocks that plain runs are copied in, the volume
        // borders inside blocks.
        RoundTripCase{"plainBlocksAcrossVolumes", CompressionNone, EncryptionNone, 3 * 1048576 + 5, 1000003},
        // The head from the read-ahead block, then a copy the kernel refuses:
        // one block and less, several blocks.
        RoundTripCase{"plainShortToAnotherFileSystem", CompressionNone, EncryptionNone, 200001, 0, true},
        RoundTripCase{"plainBlocksToAnotherFileSystem", CompressionNone, EncryptionNone, 3 * 1048576 + 5, 1000003,
                      true},
        RoundTripCase{"blowfishTwoSegments", CompressionNone, EncryptionBlowFish, 65537},
        RoundTripCase{"desAcrossVolumes", CompressionNone, EncryptionDes, 150000, 40000},
        RoundTripCase{"encryptedEmpty", CompressionNone, EncryptionDes, 0},
        RoundTripCase{"qtEndRecordOnly", CompressionQt, EncryptionNone, 0},
        RoundTripCase{"qtOneByte", CompressionQt, EncryptionNone, 1},
        RoundTripCase{"qtExactlyOneBlock", CompressionQt, EncryptionNone, ZlibRecords::blockSize},
        RoundTripCase{"qtFourBlocksAcrossVolumes", CompressionQt, EncryptionNone,
                      3 * ZlibRecords::blockSize + 5, 1000003},
        // "qt" data are never encrypted, whatever the code says.
        RoundTripCase{"qtIgnoresEncryption", CompressionQt, EncryptionBlowFish, 5000},
        RoundTripCase{"flacEmpty", CompressionFlac, EncryptionNone, 0},
        RoundTripCase{"flacShort", CompressionFlac, EncryptionNone, 2 * 1000},
        // More stored bytes than the 16 MiB input ring holds, more frames
        // than the 32 sample buffers.
        RoundTripCase{"flacLargerThanTheRing", CompressionFlac, EncryptionNone, 2 * 10000000},
        RoundTripCase{"flacBlowfish", CompressionFlac, EncryptionBlowFish, 2 * 300000},
        RoundTripCase{"flacDesAcrossVolumes", CompressionFlac, EncryptionDes, 2 * 300000, 100000}),
    [](const auto &info) { return std::string(info.param.name); });

// The builder compresses zlib records on several threads; the stored bytes
// must not depend on how many, also when blocks finish out of order (the
// incompressible ones first) and the last block is short.
TEST_F(ExtractionTest, ZlibRecordsAreTheSameWhateverTheThreadCount)
{
    // Blocks 0, 2, 4 and 6 hold one repeated letter and compress at once, while 1, 3 and 5 are
    // mostly random and take longer. With the 777 bytes at the end that makes eight records, so
    // the run with eight threads can have one block for each thread.
    const QString source = path(QStringLiteral("source"));
    QByteArray original;
    for (int block = 0; block < 7; ++block)
        original += block % 2 ? mixedBytes(ZlibRecords::blockSize) : QByteArray(ZlibRecords::blockSize, char('a' + block));
    original += mixedBytes(777);
    writeFile(source, original);
    QByteArray first;
    // The run with one thread comes first and becomes the reference that the others are compared
    // with.
    for (int threads : {1, 2, 3, 8}) {
        const QString stored = path(QStringLiteral("stored%1").arg(threads));
        QString error;
        ASSERT_TRUE(within(60, [&] { return StoredData::storeZlibRecords(source, stored, threads, &error); },
                           "store"))
            << error.toStdString();
        const QByteArray bytes = readFile(stored);
        // Stored output holds at least an end record, so an empty array can only mean that no
        // reference has been taken yet. The comparison goes through EXPECT_TRUE because EXPECT_EQ
        // would print megabytes of binary data on a mismatch.
        if (first.isEmpty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << threads << " threads";
    }
    // Equal bytes could still be equally wrong. Extracting the eight-thread result shows that the
    // records also carry the original in the right order.
    openStored(ChunkPayload().file(path(QStringLiteral("stored8"))));
    ProgressLog progress;
    ExtractionServices chunk(&progress.notifier);
    const QString out = path(QStringLiteral("out"));
    ASSERT_TRUE(chunk.extractData(*pkg, quint32(first.size()), out, CompressionQt, EncryptionNone));
    EXPECT_TRUE(readFile(out) == original);
}

// The builder's level is chosen so that its records stay within 2 % of
// gzip -6 of the same data; text of words and numbers and log lines, the
// kinds of file packages compress, hold it to that.
TEST_F(ExtractionTest, ZlibRecordsStayWithinTwoPercentOfGzipSix)
{
    const QString gzip = QStandardPaths::findExecutable(QStringLiteral("gzip"));
    if (gzip.isEmpty())
        GTEST_SKIP() << "gzip is not installed";
    const char *const words[] = {"preset", "voice", "bank", "filter", "envelope", "level", "=", ";\n", "{", "}"};
    const char *const modules[] = {"audio", "panel", "midi", "usb", "storage"};
    // A fixed start value makes the two texts the same in each run, so the compression ratio under
    // test does not drift from run to run.
    quint32 random = 34;
    auto next = [&random](quint32 below) {
        random = random * 1664525u + 1013904223u;
        // The low bits of a generator that wraps at a power of two repeat after short periods, so
        // the lowest 8 are dropped before the remainder is taken. The result lies in 0 to below -
        // 1, which is why the arguments used as indexes below must match the lengths of words (10)
        // and modules (5).
        return (random >> 8) % below;
    };
    QByteArray text;
    while (text.size() < 3 * ZlibRecords::blockSize) {
        // About one item in five is a hexadecimal number below 2^24, and the others are one of the
        // ten words.
        text += next(5) == 0 ? QByteArray::number(next(1u << 24), 16) : QByteArray(words[next(10)]);
        text += ' ';
    }
    QByteArray log;
    // Each line's time is 0 to 199 ms after the one before, so neighbouring lines share most of
    // their digits as real logs do. Both texts fill at least three blocks, which makes the cost of
    // starting afresh in each block count in the comparison.
    for (qint64 t = 1700000000000; log.size() < 3 * ZlibRecords::blockSize; t += next(200)) {
        log += QByteArray::number(t) + " [" + modules[next(5)] + "] voice " + QByteArray::number(next(128))
            + " released after " + QByteArray::number(next(5000)) + " ms\n";
    }
    for (const QByteArray &content : {text, log}) {
        const QString source = path(QStringLiteral("source"));
        const QString stored = path(QStringLiteral("stored"));
        writeFile(source, content);
        // Two threads are enough here, because the thread count has no effect on the stored bytes.
        ASSERT_TRUE(within(60, [&] { return StoredData::storeZlibRecords(source, stored, 2); }, "store"));
        QProcess process;
        // With -c gzip writes to standard output and leaves the source file in place.
        process.start(gzip, {QStringLiteral("-6"), QStringLiteral("-c"), source});
        ASSERT_TRUE(process.waitForFinished(60000));
        const qint64 gzipped = process.readAllStandardOutput().size();
        // A gzip that failed without output would make the limit below zero and blame the builder
        // for it.
        ASSERT_GT(gzipped, 0);
        // The stored size includes record headers, length prefixes and padding, so these count
        // against the 2 % too. If gzip gives 1000000 bytes, the records may take up to 1020000.
        EXPECT_LE(double(QFileInfo(stored).size()), 1.02 * double(gzipped)) << "gzip -6: " << gzipped;
    }
}

// --- The declared size bounds what an entry may write -----------------------

// At exactly the content's size the extraction succeeds; one byte less fails
// before the file grows past the bound, in every stored form.
class DeclaredSize : public ExtractionTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

// The bound goes in as the sixth argument of extractData and counts plain output bytes,
// independent of the stored size in the second. For the plain case of 200001 bytes the bounds
// tried are 200001, 200000 and 10, and just the first may succeed. The bound of 10 makes the very
// first write too large.
TEST_P(DeclaredSize, BoundsWhatTheEntryWrites)
{
    const RoundTripCase &c = GetParam();
    const QByteArray original =
        c.compression == CompressionFlac ? soundSamples(c.bytes / 2) : mixedBytes(c.bytes);
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("stored"));
    writeFile(source, original);
    ASSERT_TRUE(StoredData::store(source, c.compression, c.encryption, stored));
    const quint32 storedSize = quint32(QFileInfo(stored).size());
    const QString out = path(QStringLiteral("out"));
    for (const qint64 bound : {qint64(original.size()), qint64(original.size() - 1), qint64(10)}) {
        SCOPED_TRACE(bound);
        // The file of the turn before has the full size. Left in place, it could break the size
        // check below even though this turn wrote nothing.
        QFile::remove(out);
        openStored(ChunkPayload().file(stored));
        ExtractionServices chunk;
        const bool extracted = within(60, [&] {
            return chunk.extractData(*pkg, storedSize, out, c.compression, c.encryption, bound);
        }, c.name);
        EXPECT_EQ(extracted, bound == original.size());
        // Checked after failures as well: a refused extraction may leave a shorter file behind,
        // but not one longer than the bound. QFileInfo gives 0 for a file that does not exist,
        // which also passes.
        EXPECT_LE(QFileInfo(out).size(), bound);
    }
}

// One case for each way in which the bytes reach the file: copied, decrypted, inflated and
// decoded. The sizes make several segments, records or frames, so that a bound one byte short is
// hit in the last piece, after earlier ones were written.
INSTANTIATE_TEST_SUITE_P(
    Forms, DeclaredSize,
    ::testing::Values(RoundTripCase{"plain", CompressionNone, EncryptionNone, 200001},
                      RoundTripCase{"blowfish", CompressionNone, EncryptionBlowFish, 70001},
                      RoundTripCase{"qtRecords", CompressionQt, EncryptionNone, 2 * ZlibRecords::blockSize + 3},
                      RoundTripCase{"flac", CompressionFlac, EncryptionNone, 2 * 300000}),
    [](const auto &info) { return std::string(info.param.name); });

// The FLAC write thread reports progress from its own thread.
TEST_F(ExtractionTest, FlacProgressComesFromTheWriteThread)
{
    // 100000 samples of two bytes give the 200000 bytes expected as the progress sum at the end.
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("stored"));
    writeFile(source, soundSamples(100000));
    ASSERT_TRUE(StoredData::store(source, CompressionFlac, EncryptionNone, stored));
    openStored(ChunkPayload().file(stored));
    ProgressLog progress;
    ExtractionServices chunk(&progress.notifier);
    ASSERT_TRUE(chunk.extractData(*pkg, quint32(QFileInfo(stored).size()), path(QStringLiteral("out")),
                                  CompressionFlac, EncryptionNone));
    // Needed before the loop, which would pass without checking anything if no report had come.
    ASSERT_FALSE(progress.threads.isEmpty());
    for (QThread *thread : std::as_const(progress.threads))
        EXPECT_NE(thread, QThread::currentThread());
    EXPECT_EQ(progress.sum(), 200000);
}

// --- Unknown compression, unwritable outputs --------------------------------

TEST_F(ExtractionTest, UnknownCompressionLogsTheDestinationAndReadsNothing)
{
    // The content is irrelevant, because the compression code must be refused before the first
    // byte is read. The unchanged position checked below shows that it was.
    openStored(QByteArray(100, 'x'));
    ExtractionServices chunk;
    const QString out = path(QStringLiteral("never"));
    EXPECT_FALSE(chunk.extractData(*pkg, 100, out, 3, EncryptionNone));
    EXPECT_EQ(pkg->pos(), payloadStart);
    EXPECT_FALSE(QFile::exists(out));
    // The comparison covers the whole list, so an additional log line fails the test as well.
    EXPECT_EQ(logMessages(), QStringList{QStringLiteral("    Unknown compression type for file: '%1'").arg(out)});
}

// A Qt message handler is a plain function and cannot carry state, so the list to fill is handed
// over through this pointer. While it is null, captureDebug drops what it gets.
QStringList *capturedDebug = nullptr;
// Takes messages of each severity and passes none on to the handler that was there before, so they
// do not show up in the test's output.
void captureDebug(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedDebug)
        capturedDebug->append(message);
}

TEST_F(ExtractionTest, OutputThatCannotBeCreatedFailsEveryCompression)
{
    // Sixteen bytes that are neither valid records nor FLAC will do: the directories in the
    // destination path do not exist, so opening the output must fail whatever the input holds.
    openStored(QByteArray(16, 'x'));
    const QString out = path(QStringLiteral("no/such/dir/file"));
    QStringList debug;
    capturedDebug = &debug;
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    ExtractionServices chunk;
    for (quint8 compression : {CompressionNone, CompressionQt, CompressionFlac}) {
        // A failed attempt may have read from the package, so each compression starts again at the
        // beginning of the run.
        ASSERT_TRUE(pkg->seek(payloadStart));
        EXPECT_FALSE(chunk.extractData(*pkg, 16, out, compression, EncryptionNone)) << int(compression);
    }
    qInstallMessageHandler(previous);
    capturedDebug = nullptr;
    // Three extractions fail but one message is expected: just one of the compressions may report
    // the failed opening through Qt's message handler. A second message, or a changed text, fails
    // here.
    EXPECT_EQ(debug, QStringList{QStringLiteral("Error opening ") + out});
}

TEST_F(ExtractionTest, PlainEntryCutByTheEndOfThePackageFails)
{
    // The entry claims 5000 bytes where 1000 were put in. The missing bytes must make extraction
    // fail instead of giving a short file that counts as complete.
    openStored(QByteArray(1000, 'x'));
    ExtractionServices chunk;
    for (quint8 encryption : {EncryptionNone, EncryptionBlowFish})
        EXPECT_FALSE(chunk.extractData(*pkg, 5000, path(QStringLiteral("out")), CompressionNone, encryption));
}

// Runs of several blocks are copied in the kernel or read while the last
// block is written: a package that ends early, or a file that cannot take
// the bytes, must still fail, and soon.
TEST_F(ExtractionTest, RunsOfSeveralBlocksFailWhenCutOrWhenTheFileTakesNothing)
{
    // On Linux /dev/full accepts being opened and then fails writes with "no space left on
    // device", which gives a write error without filling a disk.
    const bool haveFullDevice = QFileInfo(QStringLiteral("/dev/full")).exists();
    // The unencrypted form may be copied by the kernel, whereas the encrypted one has to pass
    // through this process. So both ways of moving the bytes meet both failures.
    for (quint8 encryption : {EncryptionNone, EncryptionDes}) {
        const QString source = path(QStringLiteral("source"));
        const QString stored = path(QStringLiteral("stored"));
        writeFile(source, mixedBytes(3 * 1048576 + 17));
        ASSERT_TRUE(StoredData::store(source, CompressionNone, encryption, stored));
        const qint64 storedSize = QFileInfo(stored).size();
        struct Case
        {
            const char *what;
            qint64 claimed;
            QString destination;
        };
        // Claims two whole encrypted segments of 65552 bytes, 131104 in total, more than was
        // stored. The shortage therefore shows up after several good blocks and not at the start.
        QList<Case> cases = {{"cut", storedSize + 2 * 65552, path(QStringLiteral("out"))}};
        if (haveFullDevice)
            cases.append({"device full", storedSize, QStringLiteral("/dev/full")});
        for (const Case &c : cases) {
            // The failure has to be noticed both where a second thread writes and where reading
            // and writing take turns, since the error travels to the caller by different routes.
            for (const bool writerThread : {true, false}) {
                const HelperThreadsSwitch helperThreads(writerThread);
                openStored(ChunkPayload().file(stored));
                ProgressLog progress;
                ExtractionServices chunk(&progress.notifier);
                EXPECT_TRUE(within(60, [&] {
                    // The result is negated inside the lambda, so true means that extraction came
                    // back with a failure. Negating the result of within instead would mix up that
                    // failure with whatever it returns for a run that took too long.
                    return !chunk.extractData(*pkg, quint32(c.claimed), c.destination, CompressionNone, encryption);
                }, c.what)) << c.what << " encryption " << int(encryption) << " writer thread " << writerThread;
                // Never more than the package holds after the run's start.
                EXPECT_LE(progress.sum(), pkg->size() - payloadStart) << c.what;
            }
        }
    }
}

// Without helper threads (one processor) a run of several blocks is read and
// written in turn: the same file and the same progress as with the writer's
// thread.
TEST_F(ExtractionTest, RunsOfSeveralBlocksAreTheSameWithAndWithoutTheWriterThread)
{
    // Three blocks of 1 MiB and 17 bytes more, so that the writer has a block to write while the
    // next one is read, and a short one last.
    const QByteArray original = mixedBytes(3 * 1048576 + 17);
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("stored"));
    writeFile(source, original);
    // Decrypted: a plain run may be copied in the kernel instead.
    ASSERT_TRUE(StoredData::store(source, CompressionNone, EncryptionBlowFish, stored));
    const qint64 storedSize = QFileInfo(stored).size();
    for (const bool writerThread : {true, false}) {
        SCOPED_TRACE(writerThread ? "writer thread" : "in turn");
        // The switch object lives for one turn of the loop and has to exist before the extraction
        // starts.
        const HelperThreadsSwitch helperThreads(writerThread);
        openStored(ChunkPayload().file(stored));
        ProgressLog progress;
        ExtractionServices chunk(&progress.notifier);
        // Separate names keep the second turn from passing on the file that the first one wrote.
        const QString out = path(writerThread ? QStringLiteral("threaded") : QStringLiteral("serial"));
        EXPECT_TRUE(within(60, [&] {
            return chunk.extractData(*pkg, quint32(storedSize), out, CompressionNone, EncryptionBlowFish);
        }, "extraction"));
        EXPECT_EQ(readFile(out), original);
        EXPECT_EQ(progress.sum(), original.size());
        EXPECT_EQ(pkg->pos(), payloadStart + storedSize);
    }
}

// --- zlib record streams that must fail ------------------------------------

QByteArray record(quint32 tag, const QByteArray &body)
{
    // Layout: tag and body length as little-endian 32-bit numbers, the body, then zero bytes up to
    // the padding border. The length field leaves the padding out. A body of "ab" gets length 2
    // and two zeros, 12 bytes altogether. No check is made on tag or body, so the tests can build
    // malformed records with it.
    QByteArray r(8, '\0');
    qToLittleEndian<quint32>(tag, r.data());
    qToLittleEndian<quint32>(quint32(body.size()), r.data() + 4);
    return r + body + QByteArray(int(Chunk::paddingOf(body.size())), '\0');
}

QByteArray header(quint32 tag, quint32 length)
{
    // Writes a header without a body, so the length can claim bytes that do not exist. record
    // cannot do that, because it takes the length from the body.
    QByteArray r(8, '\0');
    qToLittleEndian<quint32>(tag, r.data());
    qToLittleEndian<quint32>(length, r.data() + 4);
    return r;
}

QByteArray dataRecord(const QByteArray &block)
{
    // The body is qCompress's own format: the plain length as a big-endian 32-bit number, then a
    // zlib stream. Mind the two byte orders, little-endian in the record header and big-endian in
    // this prefix.
    return record(ZlibRecords::dataTag, qCompress(block, 9));
}

QByteArray endRecord()
{
    // Eight bytes: the end tag and a length of zero.
    return header(ZlibRecords::endTag, 0);
}

// A qCompress block whose length prefix says `declared`.
QByteArray withDeclaredLength(const QByteArray &block, quint32 declared)
{
    // Just the first four bytes are replaced and the zlib stream behind them stays valid. An
    // extraction that fails on such a body has therefore compared the prefix with the inflated
    // length or with a limit, and did not stumble over damaged data.
    QByteArray body = qCompress(block, 9);
    qToBigEndian<quint32>(declared, body.data());
    return body;
}

struct BadStreamCase
{
    const char *name;
    QByteArray stored;
    // Set where the entry should claim less, or more, than the bytes prepared for it.
    qint64 size = -1; // stored size given to extraction; -1: the bytes' size
};

// Prints the name in place of the struct's bytes, as for RoundTripCase.
void PrintTo(const BadStreamCase &c, std::ostream *os)
{
    *os << c.name;
}

// Gives each bad stream a fresh package and output directory, so that one case cannot affect the
// next.
class BadQtStream : public ExtractionTest, public ::testing::WithParamInterface<BadStreamCase>
{
};

// What follows the entry is a sound record and an end record. A reader that ran past the entry's
// stored size would find a proper ending there and report success, so the expected failure proves
// that it stopped at the border. The time limit also catches a reader that loops on a length it
// cannot satisfy.
TEST_P(BadQtStream, FailsWithoutHoldingWhatThePackageClaims)
{
    const BadStreamCase &c = GetParam();
    // Bytes after the entry: a record must not reach into them.
    openStored(c.stored + dataRecord("after the entry") + endRecord());
    ExtractionServices chunk;
    const qint64 size = c.size < 0 ? c.stored.size() : c.size;
    EXPECT_FALSE(within(30, [&] {
        return chunk.extractData(*pkg, quint32(size), path(QStringLiteral("out")), CompressionQt, 0);
    }, c.name));
}

// 21 characters repeated 100 times, 2100 bytes. That is far below the block size, so declaring
// 2099 or 2101 for it is wrong because of the mismatch and not because of the limit.
const QByteArray block = QByteArray("some data of a block ").repeated(100);

// The streams fail at different checks: the entry's end (empty, cut, past the entry), the record
// header (length, tag), the length prefix and the zlib data. In recordRunsPastTheEntry, 20 bytes
// cover the 8-byte header and 12 bytes of the body. The body in notZlib needs its explicit size of
// 20 because it starts with zero bytes; its prefix declares 16, the length of the text after it,
// so that the prefix looks plausible.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadQtStream,
    ::testing::Values(
        BadStreamCase{"empty", QByteArray()},
        BadStreamCase{"cutBeforeTheEndRecord", dataRecord(block) + dataRecord(block)},
        BadStreamCase{"cutInsideARecord", (dataRecord(block) + endRecord()).left(40)},
        BadStreamCase{"cutInsideTheEndRecordHeader", dataRecord(block) + endRecord().left(4)},
        // The package goes on, the entry does not.
        BadStreamCase{"recordRunsPastTheEntry", dataRecord(block) + endRecord(), 20},
        BadStreamCase{"endRecordPastTheEntry", dataRecord(block) + endRecord(), dataRecord(block).size() + 4},
        BadStreamCase{"hugeRecordLength", header(ZlibRecords::dataTag, 0xfffffff0u) + endRecord(), 0xfffffff0},
        BadStreamCase{"recordLongerThanAnyBlockGives",
                      record(ZlibRecords::dataTag, QByteArray(int(ZlibRecords::maxRecordLength) + 4, '\0'))
                          + endRecord()},
        BadStreamCase{"declaredLengthAboveTheBlockSize",
                      record(ZlibRecords::dataTag, withDeclaredLength(block, 0xffffffffu)) + endRecord()},
        BadStreamCase{"declaredLengthTooShort",
                      record(ZlibRecords::dataTag, withDeclaredLength(block, quint32(block.size() - 1)))
                          + endRecord()},
        BadStreamCase{"declaredLengthTooLong",
                      record(ZlibRecords::dataTag, withDeclaredLength(block, quint32(block.size() + 1)))
                          + endRecord()},
        BadStreamCase{"notZlib", record(ZlibRecords::dataTag, QByteArray("\0\0\0\x10garbage garbage!", 20))
                                     + endRecord()},
        BadStreamCase{"bodyShorterThanItsLengthPrefix", record(ZlibRecords::dataTag, "ab") + endRecord()},
        BadStreamCase{"unknownTag", record(258, "abcd") + endRecord()},
        BadStreamCase{"endRecordWithData", record(ZlibRecords::endTag, "abcd")}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty block in qCompress's form (the length prefix alone) is no data,
// not an error; the end record ends the entry even before its stored size.
TEST_F(ExtractionTest, QtStreamTakesEmptyBlocksAndEndsAtTheEndRecord)
{
    // For empty input qCompress returns four zero bytes, so the first record has a body of 4 bytes
    // that declares a length of 0.
    const QByteArray stored = record(ZlibRecords::dataTag, qCompress(QByteArray())) + dataRecord("abc")
        + endRecord();
    // The eight extra bytes belong to the entry by its claimed size and would make a header with
    // an unknown tag. Extraction succeeds only if it stops at the end record and does not look at
    // them.
    openStored(stored + QByteArray(8, 'z'));
    ProgressLog progress;
    ExtractionServices chunk(&progress.notifier);
    ASSERT_TRUE(chunk.extractData(*pkg, quint32(stored.size() + 8), path(QStringLiteral("out")), CompressionQt, 0));
    EXPECT_EQ(readFile(path(QStringLiteral("out"))), QByteArray("abc"));
    // One report of 3 bytes for "abc"; the empty block must not add a report of zero.
    EXPECT_EQ(progress.reports, QList<qint64>{3});
    // The position is after the end record and not at the end of the claimed size, which lies 8
    // bytes further on.
    EXPECT_EQ(pkg->pos(), payloadStart + stored.size());
}

// Records are uncompressed a window at a time where there are several
// processors: a bad record after good ones still fails where it stands,
// with every block before it written, the same progress and the same log
// lines as one record at a time on one processor, whatever follows it.
TEST_F(ExtractionTest, BadRecordFailsWhereItStandsOnOneProcessorAndOnSeveral)
{
    constexpr int goodRecords = 6;
    // Six such blocks make 6 * 65539 = 393234 bytes, which must be in the file before the bad
    // record is met.
    const qint64 blockBytes = 64 * 1024 + 3;
    QByteArray good;
    QByteArray expected;
    for (int i = 0; i < goodRecords; ++i) {
        const QByteArray b = mixedBytes(blockBytes);
        good += dataRecord(b);
        expected += b;
    }
    // Good records after the bad one: the window may read them before the
    // bad one's turn comes.
    QByteArray after;
    for (int i = 0; i < 4; ++i)
        after += dataRecord(mixedBytes(blockBytes));
    after += endRecord();
    struct Case
    {
        const char *name;
        QByteArray bad;
        qint64 maxOutput;
        bool succeeds;
    };
    // In each stream the record under test stands seventh, after the six good ones. The first case
    // has none and must succeed, which shows that the good records around it are not what fails
    // the others. For pastTheDeclaredSize the bound is 393234 + 2100 - 1 = 395333, so the seventh
    // block is one byte too long.
    const Case cases[] = {
        {"sound", QByteArray(), ExtractionServices::unbounded, true},
        {"notZlib", record(ZlibRecords::dataTag, QByteArray("\0\0\0\x10garbage garbage!", 20)),
         ExtractionServices::unbounded, false},
        {"declaredLengthTooLong", record(ZlibRecords::dataTag, withDeclaredLength(block, quint32(block.size() + 1))),
         ExtractionServices::unbounded, false},
        {"unknownTag", record(258, "abcd"), ExtractionServices::unbounded, false},
        {"recordLongerThanAnyBlockGives",
         record(ZlibRecords::dataTag, QByteArray(int(ZlibRecords::maxRecordLength) + 4, '\0')),
         ExtractionServices::unbounded, false},
        // The block after the good ones goes past the declared size.
        {"pastTheDeclaredSize", dataRecord(block), expected.size() + block.size() - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray stored = good + c.bad + after;
        QList<QList<qint64>> reports;
        QList<QStringList> logs;
        for (const bool oneProcessor : {true, false}) {
            // Holds the restriction to one processor for this turn of the loop. It is declared
            // before the extraction's objects and so is released after them.
            std::unique_ptr<OneProcessor> pinned;
            if (oneProcessor)
                pinned = std::make_unique<OneProcessor>();
            // A new log for each run. If the second run went on in the first one's file, its
            // messages would include the earlier ones and the comparison of the two lists would
            // mean nothing.
            CloseLog(LogPause);
            QFile::remove(logPath);
            ASSERT_TRUE(OpenLog(QString()));
            // The fixture's path has to follow the newly opened file, since it is also what the
            // next turn deletes.
            logPath = CurrentLogPath();
            openStored(stored);
            ProgressLog progress;
            ExtractionServices chunk(&progress.notifier);
            const QString out = path(QStringLiteral("window-out"));
            const bool extracted = within(60, [&] {
                return chunk.extractData(*pkg, quint32(stored.size()), out, CompressionQt, 0, c.maxOutput);
            }, c.name);
            EXPECT_EQ(extracted, c.succeeds) << (oneProcessor ? "one processor" : "several");
            if (!c.succeeds) {
                // Equality is demanded, not just a common beginning: nothing of the bad block may
                // be written, nor of the good blocks after it that may already be inflated. The
                // sound case is left out because its file also holds the four later blocks, which
                // expected does not.
                EXPECT_TRUE(readFile(out) == expected) << (oneProcessor ? "one processor" : "several");
            }
            reports << progress.reports;
            logs << logMessages();
        }
        // Compares the single reports in their order and not just their sum, so inflating in a
        // window must not merge, split or reorder them.
        EXPECT_EQ(reports[0], reports[1]);
        EXPECT_EQ(logs[0], logs[1]);
        if (c.maxOutput >= 0) {
            // Exactly one line for the block that goes past the bound. The blocks after it would
            // go past it as well, but they must be dropped without being logged.
            EXPECT_EQ(logs[0].size(), 1) << logs[0].join(QLatin1Char('\n')).toStdString();
        }
    }
}

// --- FLAC streams that must fail, without hanging --------------------------

class BadFlac : public ExtractionTest
{
protected:
    void SetUp() override
    {
        // This override replaces the fixture's own SetUp, so the base has to be called first. If
        // the ASSERT_TRUE below fails, GoogleTest does not run the test body, and no test works on
        // an empty stream.
        ExtractionTest::SetUp();
        writeFile(path(QStringLiteral("source")), soundSamples(400000));
        ASSERT_TRUE(StoredData::store(path(QStringLiteral("source")), CompressionFlac, 0, path(QStringLiteral("flac"))));
        flac = readFile(path(QStringLiteral("flac")));
    }

    // The claimed size is separate from the bytes so that an entry can promise more than there is.
    // An empty out means the usual file in the test directory. The time limit matters most here:
    // FLAC entries go through several threads, and a missed stop signal would leave one of them
    // waiting for good.
    bool extract(const QByteArray &stored, qint64 size, quint8 encryption = 0,
                 const QString &out = QString())
    {
        openStored(stored);
        ExtractionServices chunk;
        const QString target = out.isEmpty() ? path(QStringLiteral("out")) : out;
        return within(30, [&] {
            return chunk.extractData(*pkg, quint32(size), target, CompressionFlac, encryption);
        }, "FLAC extraction");
    }

    // One sound stream made by SetUp. The tests cut or alter copies of it.
    QByteArray flac;
};

TEST_F(BadFlac, StreamCutShortFails)
{
    // The cuts fall inside the four-byte "fLaC" marker, 100 bytes in, in the middle, and one byte
    // before the end. The claimed size shrinks with them, so the reading side sees a complete
    // entry and the decoder has to notice that the stream is unfinished.
    for (qint64 cut : {qint64(3), qint64(100), qint64(flac.size() / 2), qint64(flac.size() - 1)}) {
        const QByteArray stored = flac.left(int(cut));
        EXPECT_FALSE(extract(stored, stored.size())) << cut;
    }
}

TEST_F(BadFlac, StoredBytesEndingBeforeTheEntryFail)
{
    // The opposite of a cut stream: the FLAC data are complete but the entry claims 1000 bytes
    // more, so here it is the reading side that must report the failure.
    EXPECT_FALSE(extract(flac, flac.size() + 1000));
}

TEST_F(BadFlac, BytesThatAreNotFlacFail)
{
    // Random bytes and zeros have no stream marker to find; the third input has the marker, and
    // garbage where the stream's metadata should follow.
    for (const QByteArray &stored : {testcipher::randomBytes(300000), QByteArray(70000, '\0'),
                                     QByteArray("fLaC") + testcipher::randomBytes(5000)})
        EXPECT_FALSE(extract(stored, stored.size()));
}

TEST_F(BadFlac, DamagedFrameFails)
{
    QByteArray stored = flac;
    // Flips four bits of one byte in the middle. FLAC frames carry checksums, so a change that
    // still decodes to some samples is caught too.
    stored[int(stored.size() / 2)] = char(stored[int(stored.size() / 2)] ^ 0x55);
    EXPECT_FALSE(extract(stored, stored.size()));
}

TEST_F(BadFlac, SegmentThatDoesNotDecryptFailsMidStream)
{
    // A full encrypted segment takes 65552 bytes, so index 3 * 65552 - 1 = 196655 is the last byte
    // of the third. The 400000 noisy samples encode to much more than that, which leaves two good
    // segments in front to get the decoder going and further ones behind.
    QByteArray stored;
    ASSERT_TRUE(EncryptedData::encrypt(flac, EncryptionBlowFish, stored));
    // The third segment's last block: its padding no longer checks.
    stored[3 * 65552 - 1] = char(stored[3 * 65552 - 1] ^ 1);
    EXPECT_FALSE(extract(stored, stored.size(), EncryptionBlowFish));
}

// Writes that fail stop the decoder and the reading side, also while the
// install thread waits for space in a full input ring.
TEST_F(BadFlac, WriteFailureStopsAllThreads)
{
    if (!QFileInfo(QStringLiteral("/dev/full")).isWritable())
        GTEST_SKIP() << "no /dev/full";
    const QString large = path(QStringLiteral("large"));
    // 20000000 random bytes read as 10000000 samples that FLAC cannot shrink. The stored stream is
    // thus larger than the 16 MiB ring, which the assertion below confirms. With a smaller stream
    // the ring might never fill, and the wait for space would go untested.
    writeFile(path(QStringLiteral("noise")), testcipher::randomBytes(2 * 10000000));
    ASSERT_TRUE(StoredData::store(path(QStringLiteral("noise")), CompressionFlac, 0, large));
    const QByteArray stored = readFile(large);
    ASSERT_GT(stored.size(), 16 * 1024 * 1024);
    EXPECT_FALSE(extract(stored, stored.size(), 0, QStringLiteral("/dev/full")));
}

// --- Digest-protected runs --------------------------------------------------

TEST_F(ExtractionTest, VerifiedRunChecksTheDigestAndSkipsThePaddingOnlyOnSuccess)
{
    // The stored run is the 16-byte MD5 digest followed by the data, and its size counts both: 16
    // + 70001 = 70017. That is no multiple of four, so there is padding to skip and the two end
    // positions checked below really differ.
    const QByteArray data = mixedBytes(70001);
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    const quint32 size = quint32(16 + data.size());
    ExtractionServices chunk;

    openStored(digest + data);
    EXPECT_TRUE(chunk.extractVerified(*pkg, size, path(QStringLiteral("good"))));
    EXPECT_EQ(readFile(path(QStringLiteral("good"))), data);
    // On success the package stands after the padding, ready for what follows. After a wrong
    // digest, below, it stands at the end of the run itself.
    EXPECT_EQ(pkg->pos(), payloadStart + size + Chunk::paddingOf(size));

    QByteArray wrong = digest;
    // One bit of the stored digest is changed while the data stay intact, so nothing but the
    // comparison can cause the failure.
    wrong[0] = char(wrong[0] ^ 1);
    openStored(wrong + data);
    EXPECT_FALSE(chunk.extractVerified(*pkg, size, path(QStringLiteral("bad"))));
    EXPECT_EQ(pkg->pos(), payloadStart + size);

    // Fewer bytes than a digest: nothing is read.
    openStored(digest);
    // 15 is one byte less than a digest takes. The size has to be compared with 16 before it is
    // subtracted, as the unsigned difference would otherwise wrap to a huge length.
    EXPECT_FALSE(chunk.extractVerified(*pkg, 15, path(QStringLiteral("short"))));
    EXPECT_EQ(pkg->pos(), payloadStart);
}

// The read-back follows the writes but judges the file as it is at the
// verdict, to its end, as a read of the whole file then would: bytes added
// after the last write count, in every stored form that is followed.
TEST_F(ExtractionTest, ReadBackJudgesTheWholeFileAtTheVerdict)
{
    const QByteArray data = mixedBytes(3 * 1024 * 1024 + 17);
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    const QString source = path(QStringLiteral("source"));
    const QString zlib = path(QStringLiteral("zlib"));
    writeFile(source, data);
    // The uncompressed turns use the source file itself as their stored form, so only the zlib
    // form has to be made.
    ASSERT_TRUE(StoredData::store(source, CompressionQt, 0, zlib));
    for (const bool oneProcessor : {true, false}) {
        std::unique_ptr<OneProcessor> pinned;
        if (oneProcessor)
            pinned = std::make_unique<OneProcessor>();
        for (const quint8 compression : {CompressionNone, CompressionQt}) {
            for (const bool grows : {false, true}) {
                SCOPED_TRACE(testing::Message() << (oneProcessor ? "one processor" : "several") << ", compression "
                                                << int(compression) << (grows ? ", grown after" : ""));
                const QString stored = compression == CompressionQt ? zlib : source;
                openStored(ChunkPayload().file(stored));
                const QString out = path(QStringLiteral("read-back-out"));
                // Created before the extraction and handed to it, so that it can follow the file
                // while it is being written.
                ReadBack readBack(out);
                ExtractionServices chunk;
                ASSERT_TRUE(within(60, [&] {
                    return chunk.extractData(*pkg, quint32(QFileInfo(stored).size()), out, compression, 0,
                                             ExtractionServices::unbounded, &readBack);
                }, "extraction"));
                // The four bytes are added after extractData has returned and before the verdict
                // is asked for. QFile flushes and closes when it leaves this block, so they are in
                // the file by the time matches looks at it.
                if (grows) {
                    QFile file(out);
                    ASSERT_TRUE(file.open(QIODevice::Append));
                    file.write("more");
                }
                // The digest covers the original data, so it fits the untouched file and must not
                // fit the one that has grown.
                EXPECT_EQ(readBack.matches(reinterpret_cast<const quint8 *>(digest.constData())), !grows);
            }
        }
    }
}

// --- Cross-checks with outside tools ----------------------------------------

QString outsideTool(const char *name)
{
    // Empty when the program is not on the search path, which the tests below take as the sign to
    // skip.
    return QStandardPaths::findExecutable(QLatin1String(name));
}

// True means that the program started within 10 seconds, finished within 120, did not crash and
// returned 0. The error text is filled in for a program that ran to its end, also when its exit
// code was not 0; after a timeout it is left as it was.
bool runTool(const QString &program, const QStringList &args, QByteArray *errors = nullptr)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to be gone, so that the QProcess object is not destroyed
        // while its program is still running.
        process.waitForFinished();
        return false;
    }
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class CrossCheck : public ExtractionTest
{
protected:
    // Returns the extracted bytes, or the text "<failed>", which no expected content here equals.
    // Callers can therefore compare once, and a failed extraction shows up as such in the message.
    QByteArray extractStored(const QString &stored, quint8 compression, quint8 encryption = 0)
    {
        openStored(ChunkPayload().file(stored));
        ExtractionServices chunk;
        // Counting up gives each call its own file, so a test that extracts twice cannot read the
        // first result again.
        const QString out = path(QStringLiteral("out%1").arg(++outputs));
        const quint32 size = quint32(QFileInfo(stored).size());
        if (!within(60, [&] { return chunk.extractData(*pkg, size, out, compression, encryption); }, "extraction"))
            return "<failed>";
        return readFile(out);
    }

    // Encodes raw little-endian signed samples with the flac tool.
    void flacEncode(const QString &raw, const QString &flac, int channels, int bits)
    {
        // Raw samples have no header, so channels, width, byte order and rate must be passed as
        // options. An ASSERT_TRUE that fails returns from this helper alone; the calling test goes
        // on with the encoded file missing. The function has to return void for the macro to
        // compile.
        QByteArray errors;
        ASSERT_TRUE(runTool(outsideTool("flac"),
                            {QStringLiteral("--silent"), QStringLiteral("--force"),
                             QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                             QStringLiteral("--sign=signed"), QStringLiteral("--channels=%1").arg(channels),
                             QStringLiteral("--bps=%1").arg(bits), QStringLiteral("--sample-rate=44100"),
                             QStringLiteral("-o"), flac, raw},
                            &errors))
            << errors.toStdString();
    }

    int outputs = 0;
};

TEST_F(CrossCheck, MonoFlacDecodesLikeTheFlacTool)
{
    if (outsideTool("flac").isEmpty())
        GTEST_SKIP() << "the flac tool is not installed";
    const QString raw = path(QStringLiteral("mono.raw"));
    const QString flac = path(QStringLiteral("mono.flac"));
    const QString reference = path(QStringLiteral("reference.raw"));
    writeFile(raw, soundSamples(250000, 3));
    flacEncode(raw, flac, 1, 16);
    ASSERT_TRUE(runTool(outsideTool("flac"),
                        {QStringLiteral("--silent"), QStringLiteral("--force"), QStringLiteral("-d"),
                         QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                         QStringLiteral("--sign=signed"), QStringLiteral("-o"), reference, flac}));
    // The reference comes from the tool's own decoder and not from soundSamples, so the two
    // decoders are compared on the same stream. The size check, 250000 samples of two bytes, keeps
    // an empty reference from matching an empty result.
    const QByteArray expected = readFile(reference);
    ASSERT_EQ(expected.size(), 500000);
    EXPECT_EQ(extractStored(flac, CompressionFlac), expected);

    // The same stream encrypted: decrypted segment by segment, then decoded.
    const QString encrypted = path(QStringLiteral("mono.flac.des"));
    // The source is already a FLAC file here, and extraction must still give the raw samples. So
    // store has to take such input as it is and only encrypt it; encoding it a second time would
    // give back the FLAC file instead.
    ASSERT_TRUE(StoredData::store(flac, CompressionFlac, EncryptionDes, encrypted));
    EXPECT_EQ(extractStored(encrypted, CompressionFlac, EncryptionDes), expected);
}

TEST_F(CrossCheck, StereoFlacGivesTheFirstChannel)
{
    if (outsideTool("flac").isEmpty())
        GTEST_SKIP() << "the flac tool is not installed";
    const QByteArray left = soundSamples(100000, 1);
    const QByteArray right = soundSamples(100000, 2);
    QByteArray interleaved;
    // Builds four-byte frames, two bytes of the left sample and then two of the right. The
    // channels come from different seeds, so a result taken from the right one, or mixed from
    // both, would not equal left.
    for (int i = 0; i < 100000; ++i)
        interleaved += left.mid(2 * i, 2) + right.mid(2 * i, 2);
    writeFile(path(QStringLiteral("stereo.raw")), interleaved);
    flacEncode(path(QStringLiteral("stereo.raw")), path(QStringLiteral("stereo.flac")), 2, 16);
    EXPECT_EQ(extractStored(path(QStringLiteral("stereo.flac")), CompressionFlac), left);
}

TEST_F(CrossCheck, TwentyFourBitFlacKeepsTheLowSixteenBits)
{
    if (outsideTool("flac").isEmpty())
        GTEST_SKIP() << "the flac tool is not installed";
    const QByteArray wide = testcipher::randomBytes(3 * 80000);
    QByteArray low;
    // Samples are little-endian, so the first two of their three bytes are the low 16 bits. The
    // value 0x123456 is stored as 56 34 12 and must come out as 56 34. Scaling down to 16 bits
    // would give 34 12 instead and fail.
    for (int i = 0; i < 80000; ++i)
        low += wide.mid(3 * i, 2);
    writeFile(path(QStringLiteral("wide.raw")), wide);
    flacEncode(path(QStringLiteral("wide.raw")), path(QStringLiteral("wide.flac")), 1, 24);
    EXPECT_EQ(extractStored(path(QStringLiteral("wide.flac")), CompressionFlac), low);
}

// Records compressed by Python's zlib, in blocks of other sizes than the
// writer's, inflate to the original.
TEST_F(CrossCheck, RecordsFromPythonsZlibInflate)
{
    if (outsideTool("python3").isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("records"));
    const QByteArray original = mixedBytes(2500000);
    writeFile(source, original);
    // Block sizes rotate through 1, 700000 and 1048576, so the 2500000 bytes become six records,
    // the last with the remaining 51422. It shows that the reader accepts short blocks in the
    // middle of a stream. The text is a raw string, so the backslash escapes reach Python
    // unchanged, and its lines must start at the left margin because Python reads the indentation.
    const char *script = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
out = open(sys.argv[2], 'wb')
pos, sizes = 0, [1, 700000, 1048576]
while pos < len(data):
    block = data[pos:pos + sizes[0]]
    sizes = sizes[1:] + sizes[:1]
    pos += len(block)
    body = struct.pack('>I', len(block)) + zlib.compress(block, 6)
    out.write(struct.pack('<II', 256, len(body)) + body + b'\0' * ((4 - len(body) % 4) % 4))
out.write(struct.pack('<II', 257, 0))
)";
    QByteArray errors;
    ASSERT_TRUE(runTool(outsideTool("python3"), {QStringLiteral("-c"), QLatin1String(script), source, stored}, &errors))
        << errors.toStdString();
    EXPECT_EQ(extractStored(stored, CompressionQt), original);
}

// The writer's records are what zlib itself inflates, block by block, in
// blocks of 1 MiB and with the end record last.
TEST_F(CrossCheck, WriterRecordsInflateWithPythonsZlib)
{
    if (outsideTool("python3").isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    const QString source = path(QStringLiteral("source"));
    const QString stored = path(QStringLiteral("records"));
    const QString inflated = path(QStringLiteral("inflated"));
    // Two full blocks and 77 bytes, so the script should meet blocks of 1048576, 1048576 and 77
    // bytes.
    const QByteArray original = mixedBytes(2 * ZlibRecords::blockSize + 77);
    writeFile(source, original);
    ASSERT_TRUE(StoredData::store(source, CompressionQt, 0, stored));
    // Walks the records without using the project's own reader, so a mistake shared by writer and
    // reader cannot hide. It strips the four-byte length prefix before zlib sees the body and
    // compares it with the inflated length. Its last checks demand that nothing follows the end
    // record. A failed assert ends Python with a non-zero code, which runTool turns into false,
    // and the traceback appears in the test's message.
    const char *script = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
out = open(sys.argv[2], 'wb')
pos, sizes = 0, []
while True:
    tag, length = struct.unpack_from('<II', data, pos)
    pos += 8
    if tag == 257:
        assert length == 0
        break
    assert tag == 256
    body = data[pos:pos + length]
    block = zlib.decompress(body[4:])
    assert len(block) == struct.unpack('>I', body[:4])[0]
    sizes.append(len(block))
    out.write(block)
    pos += length + (4 - length % 4) % 4
assert pos == len(data)
# Blocks of 1 MiB, the last one shorter.
assert all(n == 1048576 for n in sizes[:-1]) and 0 < sizes[-1] <= 1048576, sizes
)";
    QByteArray errors;
    ASSERT_TRUE(runTool(outsideTool("python3"), {QStringLiteral("-c"), QLatin1String(script), stored, inflated}, &errors))
        << errors.toStdString();
    EXPECT_EQ(readFile(inflated), original);
}

} // namespace
