#include "tools/fuzz/FuzzHarness.h"

#include "tools/pkgwriter/PackageWriter.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/BlockCipherStrategy.h"
#include "pkg/CompositeFile.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/ProcessingStrategyReader.h"

#include "tools/pkgwriter/EncryptedData.h"
#include "pkg/ExtractionServices.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/StoredData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <memory>

namespace {

// The test key: a fixed value that only ever lives in the fuzzing tree.
const QByteArray keyHex = QByteArrayLiteral("0123456789abcdef");

// Chunk-list type bytes are taken modulo this: the codes 0 to 19 and one
// that no kind takes.
constexpr int chunkListTypes = Chunk::typeCount + 1;
constexpr int chunkRecordHead = 3;
// Conditions 0 to 5 take their results from a chunk list's first byte.
constexpr int chunkListConditions = 6;

// A composite input has at most this many seek and read operations.
constexpr int maxCompositeOps = 64;
// Round trips encrypt at most this much (more adds time, no paths).
constexpr qint64 maxRoundTripSize = 1 << 20;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

// Stored bytes from memory, at most `step` per read when step > 0.
class MemoryReader : public ProcessingStrategyReader
{
public:
    MemoryReader(const QByteArray &data, qint64 step) : m_data(data), m_step(step) {}

    qint64 read(char *buffer, qint64 n) override
    {
        if (n < 0)
            return -1;
        qint64 count = std::min<qint64>(n, m_data.size() - m_pos);
        if (m_step > 0)
            count = std::min(count, m_step);
        std::copy_n(m_data.constData() + m_pos, count, buffer);
        m_pos += count;
        return count;
    }

private:
    const QByteArray &m_data;
    qint64 m_step;
    qint64 m_pos = 0;
};

// Runs `strategy` over everything the reader holds for `remaining` bytes.
// False when a call breaks the strategy's contract: more bytes than its
// buffer, or remaining not lowered by a call that succeeded (a hang in an
// extraction loop). A refused call ends the run and sets `failed`.
bool drain(ProcessingStrategy &strategy, ProcessingStrategyReader &reader, qint64 remaining,
           QByteArray &out, bool &failed)
{
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    failed = false;
    while (remaining > 0) {
        const qint64 before = remaining;
        const qint64 n = strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data()));
        if (n < 0) {
            failed = true;
            return true;
        }
        if (n > strategy.bufferSize() || remaining >= before || remaining < 0)
            return false;
        out.append(buffer.constData(), int(n));
    }
    return true;
}

// Extracts `stored`, the payload of the one chunk of a package, into `out`.
// False when the extraction broke a promise about the package position:
// past the entry on any result, or not at the end of the entry (for "qt":
// not inside it) after a success.
bool extractStored(const QByteArray &stored, quint8 compression, quint8 encryption, bool &extracted,
                   QByteArray &out)
{
    const QString root = FuzzHarness::sysroot();
    const QString package = root + QStringLiteral("/stored.pkg");
    const QString output = root + QStringLiteral("/stored.out");
    PackageWriter writer;
    writer.addChunk(Chunk::FILE, stored);
    // Bytes after the entry that no extraction may take.
    writer.addChunk(Chunk::FILE, QByteArray(64, char(0x5a)));
    if (!writer.write(package))
        return false;
    CompositeFile pkg;
    pkg.setFileName(package);
    const qint64 start = Chunk::firstChunkOffset + Chunk::chunkHeaderSize;
    if (!pkg.open(QIODevice::ReadOnly) || !pkg.seek(start))
        return false;
    ExtractionServices chunk;
    extracted = chunk.extractData(pkg, quint32(stored.size()), output, compression, encryption);
    const qint64 end = start + stored.size();
    bool consistent = pkg.pos() <= end;
    if (extracted && compression != CompressionQt)
        consistent = consistent && pkg.pos() == end;
    QFile file(output);
    out = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    QFile::remove(output);
    QFile::remove(package);
    return consistent;
}

bool writeTempFile(const QString &name, const QByteArray &bytes, QString &path)
{
    path = FuzzHarness::sysroot() + QLatin1Char('/') + name;
    return writeFile(path, bytes);
}

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// The temporary directory holding the sysroot ("root") and the empty PATH
// directory ("no-commands"), so that a write just outside the sysroot shows.
QString &guardDirectory()
{
    static QString path;
    return path;
}

const QString sysrootName = QStringLiteral("root");
const QString noCommandsName = QStringLiteral("no-commands");

// What may exist at the sysroot's top after an input: the device's mount
// root, /tmp and /etc (the key), and the harness's own files: the package,
// the composite volumes, the stored entries and their sources.
bool onlyOwnPlacesWritten()
{
    const QDir guard(guardDirectory());
    const QStringList guardEntries = guard.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (guardEntries != QStringList({noCommandsName, sysrootName}))
        return false;
    if (!QDir(guard.filePath(noCommandsName)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return false;
    static const QStringList allowed = {
        QStringLiteral("composite"),  QStringLiteral("emmc"),       QStringLiteral("etc"),
        QStringLiteral("tmp"),        QStringLiteral("update.pkg"), QStringLiteral("stored.pkg"),
        QStringLiteral("stored.out"), QStringLiteral("qt.source"),  QStringLiteral("qt.source.stored"),
        QStringLiteral("flac.source"), QStringLiteral("flac.source.stored")};
    const QStringList entries = QDir(guard.filePath(sysrootName))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!allowed.contains(entry))
            return false;
    }
    return true;
}

// An empty device: every partition's mount point and the script directory,
// nothing else; no partition marked, no space required.
void prepareDevice()
{
    const DevicePaths &paths = Paths::get();
    for (int id = 0; id < PartitionCount; ++id)
        QDir().mkpath(PartitionMountPoint(id));
    QDir().mkpath(paths.scriptDir);
    writeRequested.fill(false);
    requiredBytes.fill(0);
}

void clearDevice()
{
    const DevicePaths &paths = Paths::get();
    // Names from packages are bytes, not always UTF-8.
    removeTree(paths.mountRoot);
    removeTree(paths.tmpDir);
}

// The install sequence's order of steps, each handed the directory the
// sequence hands it; the scripts are extracted but never run, and the space
// check (df) is left out. `settings` as a chunk list's first byte.
bool runSteps(const QString &path, quint8 settings)
{
    const DevicePaths &paths = Paths::get();
    prepareDevice();
    TakeErrorText();
    // No condition script ever runs here: the settings decide their results.
    for (int id = 0; id < chunkListConditions; ++id)
        Chunk::setConditionResult(id, settings >> (2 + id) & 1);
    const int dateTimeMode = settings % 4 % 3;

    bool consistent = true;
    {
        Pkg pkg(Pkg::ReadMode, nullptr);
        DoNothingVerifier verifier;
        const bool opened = pkg.open(path, QString(), verifier, true);
        if (opened != pkg.isOpened())
            consistent = false;
        if (opened) {
            pkg.setDateTimeMode(dateTimeMode);
            // Every step runs whatever the ones before gave: the input is to
            // reach each of them in whatever state a failure left.
            (void)pkg.countChunks();
            (void)pkg.computeBytesToProcess(paths.tmpDir);
            (void)pkg.extractScripts(paths.scriptDir);
            (void)pkg.determineWriteRequests(paths.kernelMountPoint);
            (void)pkg.computeRequiredSpace(paths.tmpDir);
            for (int code : {Chunk::BOOT_MLO, Chunk::BOOT_UBOOT})
                (void)pkg.extractSysFile(paths.bootMountPoint, code);
            for (int code : {Chunk::SERVICE_KERNEL, Chunk::SERVICE_ROOTFS, Chunk::SERVICE_APP,
                             Chunk::SERVICE_CONFIG, Chunk::LAUNCHER_APP, Chunk::LAUNCHER_CONFIG})
                (void)pkg.extractSysFile(paths.serviceMountPoint, code);
            (void)pkg.extractSysFile(paths.kernelMountPoint, Chunk::USER_KERNEL);
            (void)pkg.extractDirs();
            (void)pkg.extractTars(paths.tmpDir);
            (void)pkg.extractFiles(paths.tmpDir);
            (void)pkg.extractLinks(paths.tmpDir);
            (void)pkg.commitUserKernel(paths.kernelMountPoint);
            pkg.close(LogFailed);
            if (pkg.isOpened())
                consistent = false;
        }
    }
    TakeErrorText();

    if (!onlyOwnPlacesWritten())
        consistent = false;
    // Each input starts from an empty device: no logs, nothing extracted.
    clearDevice();
    return consistent;
}

} // namespace

namespace FuzzHarness {

QByteArray testKeyHex()
{
    return keyHex;
}

QString sysroot()
{
    static std::unique_ptr<QTemporaryDir> guard;
    if (!guard) {
        guard = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ozm-fuzz-XXXXXX"));
        guardDirectory() = guard->path();
        const QString root = guard->filePath(sysrootName);
        const QString noCommands = guard->filePath(noCommandsName);
        QDir().mkpath(root);
        QDir().mkpath(noCommands);
        qputenv("PATH", QFile::encodeName(noCommands));
        Paths::initForSysroot(root);
        const QString keyFile = Paths::get().cipherKeyFile;
        QDir().mkpath(QFileInfo(keyFile).path());
        writeFile(keyFile, keyHex + '\n');
    }
    return Paths::get().sysroot;
}

void quietMessages()
{
    qInstallMessageHandler(dropMessage);
}

bool runPkgOpen(const QByteArray &input)
{
    const QString path = sysroot() + QStringLiteral("/update.pkg");
    if (!writeFile(path, input))
        return false;
    return runSteps(path, chunkListSettings(0, {}));
}

HeaderFields seedHeader()
{
    HeaderFields fields;
    fields.creationDate = QStringLiteral("01/31/2025");
    fields.creationTime = QStringLiteral("12:00");
    fields.description = QStringLiteral("fuzz seed");
    fields.packageName = QStringLiteral("seed");
    return fields;
}

quint8 chunkListSettings(int dateTimeMode, const QList<int> &passingConditions)
{
    quint8 settings = quint8(dateTimeMode & 3);
    for (int id : passingConditions) {
        if (id >= 0 && id < chunkListConditions)
            settings |= quint8(1 << (2 + id));
    }
    return settings;
}

QByteArray chunkListInput(quint8 settings, const QList<ChunkRecord> &chunks)
{
    QByteArray input(1, char(settings));
    for (const ChunkRecord &chunk : chunks) {
        const int size = std::min<int>(int(chunk.payload.size()), 0xFFFF);
        input.append(char(std::min<quint32>(chunk.type, chunkListTypes - 1)));
        input.append(char(size & 0xFF)).append(char(size >> 8));
        input.append(chunk.payload.left(size));
    }
    return input;
}

bool runChunkList(const QByteArray &input)
{
    if (input.isEmpty())
        return true;
    const QString path = sysroot() + QStringLiteral("/update.pkg");
    static const HeaderFields header = seedHeader();
    PackageWriter writer;
    writer.addHeader(header);
    int at = 1;
    while (at + chunkRecordHead <= input.size()) {
        const quint32 type = uchar(input[at]) % chunkListTypes;
        const int size = uchar(input[at + 1]) | uchar(input[at + 2]) << 8;
        at += chunkRecordHead;
        writer.addChunk(type, ChunkPayload().bytes(input.mid(at, size)));
        at += size;
    }
    const QByteArray package = writer.toByteArray();
    if (package.isEmpty() || !writeFile(path, package))
        return false;
    return runSteps(path, quint8(input[0]));
}

QByteArray compositeInput(int volumes, const QByteArray &content)
{
    QByteArray input;
    input.append(char(volumes - 1));
    input.append(char(85)).append(char(170)).append(char(255));
    input.append(content);
    return input;
}

bool runComposite(const QByteArray &input)
{
    const QString dir = sysroot() + QStringLiteral("/composite");
    QDir().mkpath(dir);
    const QString base = dir + QStringLiteral("/x.pkg");
    for (int i = 1; i <= 5; ++i)
        QFile::remove(base + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0')));

    const auto byteAt = [&input](int i) { return i < input.size() ? uchar(input[i]) : 0; };
    const qint64 size = input.size();
    const int volumes = 1 + byteAt(0) % 4;
    std::vector<qint64> cuts;
    for (int i = 1; i < volumes; ++i)
        cuts.push_back(size * byteAt(i) / 255);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(size);
    qint64 start = 0;
    for (int i = 0; i < volumes; ++i) {
        const QString name = base + QStringLiteral(".%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        if (!writeFile(name, input.mid(start, cuts[i] - start)))
            return false;
        start = cuts[i];
    }

    CompositeFile file;
    file.setFileName(base + QStringLiteral(".001"));
    if (file.volumeCount() != volumes || !file.open(QIODevice::ReadOnly))
        return false;
    if (file.size() != size || file.pos() != 0)
        return false;

    qint64 model = 0;
    QByteArray buffer;
    const int opsStart = 4;
    for (int op = 0; op < maxCompositeOps && opsStart + 3 * op + 2 < input.size(); ++op) {
        const int at = opsStart + 3 * op;
        const int kind = byteAt(at) % 6;
        const quint16 raw = quint16(byteAt(at + 1) << 8 | byteAt(at + 2));
        const qint64 span = size + 9;
        switch (kind) {
        case 0: { // absolute seek, possibly past the end
            const qint64 target = raw % span;
            const bool ok = file.seek(target);
            if (ok != (target <= size))
                return false;
            model = ok ? target : size;
            break;
        }
        case 1: { // relative seek, either way
            const qint64 offset = qint64(qint16(raw)) % span;
            const qint64 target = model + offset;
            const qint64 got = file.seek(offset, 1);
            if (target < 0) {
                if (got != -1)
                    return false;
            } else if (target <= size) {
                if (got != target)
                    return false;
                model = target;
            } else {
                if (got != -1)
                    return false;
                model = size;
            }
            break;
        }
        case 2:
        case 3: { // read; one byte at a time for kind 3
            const qint64 want = kind == 3 ? 1 : raw % span;
            buffer.resize(int(want));
            const qint64 got = file.read(buffer.data(), want);
            if (got != std::min(want, size - model))
                return false;
            if (buffer.left(int(got)) != input.mid(int(model), int(got)))
                return false;
            model += got;
            break;
        }
        case 4: // whence the file does not know
            if (file.seek(0, 2) != -1)
                return false;
            break;
        default:
            if (file.size() != size)
                return false;
            break;
        }
        if (file.pos() != model)
            return false;
    }
    file.close();
    return file.read(buffer.data(), 0) == -1;
}

QByteArray decryptInput(int encryptionCode, bool roundTrip, int readStep, const QByteArray &data)
{
    QByteArray input;
    input.append(char((encryptionCode == EncryptionDes ? 1 : 0) | (roundTrip ? 2 : 0)));
    input.append(char(readStep));
    input.append(data);
    return input;
}

bool runDecrypt(const QByteArray &input)
{
    sysroot();
    if (input.size() < 2)
        return true;
    const uchar mode = uchar(input[0]);
    const int code = (mode & 1) ? EncryptionDes : EncryptionBlowFish;
    const bool roundTrip = mode & 2;
    // Stored sizes larger than the data: a chunk cut short.
    const qint64 missing = mode >> 2;
    const qint64 step = uchar(input[1]);
    const QByteArray data = input.mid(2);

    DecryptionStrategy decryption(code);
    if (!decryption.hasCipher())
        return false;

    if (!roundTrip) {
        MemoryReader reader(data, step);
        QByteArray plain;
        bool failed = false;
        return drain(decryption, reader, data.size() + missing, plain, failed);
    }

    const QByteArray plain = data.left(int(maxRoundTripSize));
    EncryptionStrategy encryption(code);
    MemoryReader plainReader(plain, step);
    QByteArray stored;
    bool failed = false;
    if (!drain(encryption, plainReader, plain.size(), stored, failed) || failed)
        return false;
    MemoryReader storedReader(stored, step);
    QByteArray decrypted;
    if (!drain(decryption, storedReader, stored.size(), decrypted, failed) || failed)
        return false;
    return decrypted == plain;
}

QByteArray qtStreamInput(bool roundTrip, const QByteArray &data)
{
    return char(roundTrip ? 1 : 0) + data;
}

bool runQtStream(const QByteArray &input)
{
    if (input.isEmpty())
        return true;
    const QByteArray data = input.mid(1);
    bool extracted = false;
    QByteArray out;
    if (input[0] % 2 == 0)
        return extractStored(data, CompressionQt, EncryptionNone, extracted, out);

    QString source;
    QString stored;
    if (!writeTempFile(QStringLiteral("qt.source"), data, source))
        return false;
    stored = source + QStringLiteral(".stored");
    QFile storedFile(stored);
    const bool ok = StoredData::store(source, CompressionQt, EncryptionNone, stored)
        && storedFile.open(QIODevice::ReadOnly)
        && extractStored(storedFile.readAll(), CompressionQt, EncryptionNone, extracted, out) && extracted
        && out == data;
    QFile::remove(source);
    QFile::remove(stored);
    return ok;
}

QByteArray flacInput(int mode, const QByteArray &data)
{
    return char(mode) + data;
}

bool runFlac(const QByteArray &input)
{
    if (input.isEmpty())
        return true;
    const int mode = uchar(input[0]) % 3;
    QByteArray data = input.mid(1);
    bool extracted = false;
    QByteArray out;
    if (mode == 0)
        return extractStored(data, CompressionFlac, EncryptionNone, extracted, out)
            && (!extracted || out.size() % 2 == 0);
    if (mode == 1) {
        QByteArray stored;
        if (!EncryptedData::encrypt(data, EncryptionBlowFish, stored))
            return false;
        return extractStored(stored, CompressionFlac, EncryptionBlowFish, extracted, out)
            && (!extracted || out.size() % 2 == 0);
    }
    data.chop(data.size() % 2);
    QString source;
    if (!writeTempFile(QStringLiteral("flac.source"), data, source))
        return false;
    const QString stored = source + QStringLiteral(".stored");
    QFile storedFile(stored);
    const bool ok = StoredData::store(source, CompressionFlac, EncryptionNone, stored)
        && storedFile.open(QIODevice::ReadOnly)
        && extractStored(storedFile.readAll(), CompressionFlac, EncryptionNone, extracted, out) && extracted
        && out == data;
    QFile::remove(source);
    QFile::remove(stored);
    return ok;
}

} // namespace FuzzHarness
