#include "pkg/ExtractionServices.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "install/InstallProgressNotifier.h"
#include "install/OutputFile.h"
#include "install/Processors.h"
#include "pkg/BlockCipherStrategy.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/FlacPipe.h"
#include "pkg/FlacThreads.h"
#include "pkg/KeyProvider.h"
#include "pkg/OverlappedWriter.h"
#include "pkg/ProcessingStrategy.h"
#include "pkg/ProcessingStrategyReader.h"
#include "pkg/ReadBack.h"
#include "pkg/RecordWindow.h"
#include "pkg/ZlibRecords.h"

#include <QDebug>

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Plain runs are read (or copied) in blocks of this size: fewer system
// calls per byte than the strategy's usual 64 KiB.
constexpr qint64 plainBlockSize = 1024 * 1024;

std::unique_ptr<ProcessingStrategy> strategyFor(quint8 compression, quint8 encryption)
{
    if (encryption != EncryptionNone)
        return std::make_unique<DecryptionStrategy>(encryption);
    if (compression == CompressionNone)
        return std::make_unique<ReadingStrategy>(plainBlockSize);
    return std::make_unique<ReadingStrategy>();
}

bool isKnownCipher(quint8 encryption)
{
    return encryption == EncryptionBlowFish || encryption == EncryptionDes;
}

void logBeyondDeclaredSize(qint64 maxOutput, const QString &destination)
{
    LogLine(QStringLiteral("    More data than the declared size of ") + QString::number(maxOutput)
            + QStringLiteral(" bytes for file: '") + destination + QStringLiteral("'"));
}

// Whether `n` more bytes after `written` stay within `maxOutput`; says so
// in the log when they do not.
bool withinDeclaredSize(qint64 written, qint64 n, qint64 maxOutput, const QString &destination)
{
    // Subtracting keeps the sum from overflowing, and written is within the bound because earlier
    // blocks passed this test. With a bound of 100 and 90 written, 10 more pass and 11 fail.
    if (maxOutput < 0 || n <= maxOutput - written)
        return true;
    logBeyondDeclaredSize(maxOutput, destination);
    return false;
}

} // namespace

ExtractionServices::ExtractionServices(InstallProgressNotifier *notifier)
    : m_notifier(notifier)
{
}

void ExtractionServices::notifyProgress(qint64 bytes)
{
    if (m_notifier)
        m_notifier->notifyBytesProcessed(bytes);
}

int ExtractionServices::creationPermissions(quint8 compression)
{
    return compression == CompressionFlac ? 0644 : 0666;
}

bool ExtractionServices::extractData(CompositeFile &pkg, quint32 size, const QString &destination,
                        quint8 compression, quint8 encryption, qint64 maxOutput, ReadBack *readBack,
                        OutputFile *created)
{
    // Closed on every way out, whether it came from the caller or not.
    OutputFile opened;
    OutputFile &out = created && created->isOpen() ? *created : opened;
    if (compression > CompressionFlac) {
        LogLine(QStringLiteral("    Unknown compression type for file: '") + destination
                + QStringLiteral("'"));
        return false;
    }
    const std::unique_ptr<ProcessingStrategy> strategy = strategyFor(compression, encryption);
    // Without the key every segment would fail as a bad block; say why
    // instead, naming the key file (never the key). An empty entry has
    // nothing to decrypt and still extracts.
    if (compression != CompressionQt && isKnownCipher(encryption) && size > 0
        && !KeyProvider::instance()->key()) {
        LogLine(QStringLiteral("    No cipher key for encrypted file: '") + destination
                + QStringLiteral("' (key file '") + KeyProvider::keyFile()
                + QStringLiteral("' missing or invalid)"));
        return false;
    }
    // Stored plain bytes are the file: too many of them fail before anything
    // is written, whichever way they are copied.
    if (compression == CompressionNone && encryption == EncryptionNone
        && !withinDeclaredSize(0, size, maxOutput, destination))
        return false;
    if (!out.isOpen() && !out.open(destination, creationPermissions(compression))) {
        if (compression == CompressionFlac)
            qDebug().noquote() << "Error opening" << destination;
        return false;
    }
    bool extracted;
    switch (compression) {
    case CompressionQt:
        return extractQtStream(pkg, size, destination, maxOutput, readBack, out);
    case CompressionFlac:
        extracted = extractFlac(pkg, size, destination, *strategy, maxOutput, out);
        break;
    default:
        extracted = extractPlain(pkg, size, destination, *strategy, maxOutput, readBack, out);
        break;
    }
    // A rejected segment is what another cipher key on the device looks
    // like: say so, rather than leave only the failure line.
    const auto *decryption = dynamic_cast<const DecryptionStrategy *>(strategy.get());
    if (!extracted && decryption && decryption->segmentRejected())
        LogLine(QStringLiteral("    Cannot decrypt file: '") + destination
                + QStringLiteral("' (the stored data could not be decoded: damaged, or encrypted with another "
                                 "cipher key)"));
    return extracted;
}

bool ExtractionServices::extractPlain(CompositeFile &pkg, quint32 size, const QString &destination,
                         ProcessingStrategy &strategy, qint64 maxOutput, ReadBack *readBack, OutputFile &out)
{
    if (readBack)
        readBack->follow(out.handle(), size);
    qint64 remaining = size;
    qint64 written = 0;
    // Bytes stored as they are installed go from the package to the file
    // inside the kernel, a block at a time, while it can; verified reads
    // go out from the checked private copy instead. Their count is the
    // stored size, which extractData has held against the bound.
    if (strategy.passesThrough()) {
        const bool verified = pkg.readsAreVerified();
        while (remaining > 0) {
            const qint64 chunk = qMin(remaining, plainBlockSize);
            const qint64 n = verified ? pkg.copyVerifiedTo(out.handle(), chunk) : pkg.copyTo(out.handle(), chunk);
            if (n <= 0)
                break;
            remaining -= n;
            written += n;
            readBackTo(readBack, written);
            notifyProgress(n);
        }
    }
    if (remaining > 0
        && !readAndWrite(pkg, remaining, out, destination, strategy, written, maxOutput, readBack))
        return false;
    return out.close();
}

bool ExtractionServices::readAndWrite(CompositeFile &pkg, qint64 remaining, OutputFile &out, const QString &destination,
                                      ProcessingStrategy &strategy, qint64 written, qint64 maxOutput,
                                      ReadBack *readBack)
{
    ReaderAdapter<CompositeFile> reader(pkg);
    const size_t bufferSize = size_t(strategy.bufferSize());
    // Left unfilled: the strategy writes before anything is read from it.
    std::unique_ptr<quint8[]> buffer(new quint8[bufferSize]);
    if (remaining <= strategy.bufferSize() || !useHelperThreads()) {
        // About one block, or no processor to write beside this one: nothing
        // worth a thread to overlap.
        while (remaining > 0) {
            const qint64 n = strategy.process(reader, remaining, buffer.get());
            // Nothing produced while data remain: the package ended early.
            if (n <= 0 || !withinDeclaredSize(written, n, maxOutput, destination)
                || !out.write(reinterpret_cast<const char *>(buffer.get()), n))
                return false;
            written += n;
            readBackTo(readBack, written);
            notifyProgress(n);
        }
        return true;
    }
    // The next block is read (and decrypted) while this one is written; a
    // block counts as progress once it is written.
    std::unique_ptr<quint8[]> second(new quint8[bufferSize]);
    quint8 *blocks[2] = {buffer.get(), second.get()};
    OverlappedWriter writer(out.handle());
    qint64 inFlight = 0;
    for (int next = 0; remaining > 0; next ^= 1) {
        const qint64 n = strategy.process(reader, remaining, blocks[next]);
        if (!writer.wait() || n <= 0 || !withinDeclaredSize(written, n, maxOutput, destination))
            return false;
        if (inFlight > 0) {
            readBackTo(readBack, written);
            notifyProgress(inFlight);
        }
        writer.start(reinterpret_cast<const char *>(blocks[next]), n);
        written += n;
        inFlight = n;
    }
    if (!writer.wait())
        return false;
    readBackTo(readBack, written);
    notifyProgress(inFlight);
    return true;
}

bool ExtractionServices::extractQtStream(CompositeFile &pkg, quint32 size, const QString &destination,
                                         qint64 maxOutput, ReadBack *readBack, OutputFile &out)
{
    using namespace ZlibRecords;
    if (readBack)
        readBack->follow(out.handle(), maxOutput >= 0 ? maxOutput : qint64(size));
    RecordWindow window(RecordWindow::slotsForProcessors());
    if (!window.isValid())
        return false;
    // How the stream goes on after the records in the window: a record
    // that cannot be read or is not a data record ends it, and what it
    // means counts only once every record before it is written.
    enum class Next { More, EndRecord, Broken };
    Next next = Next::More;
    qint64 consumed = 0;
    qint64 written = 0;
    for (;;) {
        while (next == Next::More && !window.isFull()) {
            quint32 tag;
            quint32 length;
            if (size - consumed < recordHeaderSize || !Chunk::readChunkHeader(pkg, tag, length)) {
                next = Next::Broken; // the stream ends without end record
                break;
            }
            consumed += recordHeaderSize;
            if (tag == endTag) {
                next = length == 0 ? Next::EndRecord : Next::Broken;
                break;
            }
            // A record's buffer is sized by its length only once that length
            // is known to be one a block can give and the entry can hold.
            const qint64 stored = qint64(length) + Chunk::paddingOf(length);
            if (tag != dataTag || length > maxRecordLength || stored > size - consumed) {
                next = Next::Broken;
                break;
            }
            if (pkg.read(window.recordBuffer(length), length) != qint64(length)) {
                next = Next::Broken;
                break;
            }
            Chunk::skipPadding(pkg, length);
            consumed += stored;
            window.submit(length);
        }
        if (window.isEmpty())
            return next == Next::EndRecord && out.close();
        const char *block = nullptr;
        const qint64 n = window.takeOldest(block);
        if (n < 0)
            return false;
        if (n > 0) {
            if (!withinDeclaredSize(written, n, maxOutput, destination))
                return false;
            if (!out.write(block, n))
                return false;
            written += n;
            readBackTo(readBack, written);
            notifyProgress(n);
        }
    }
}

bool ExtractionServices::extractFlac(CompositeFile &pkg, quint32 size, const QString &destination,
                        ProcessingStrategy &strategy, qint64 maxOutput, OutputFile &out)
{
    const int fd = out.handle();
    FlacPipe pipe;
    FlacDecodeThread decodeThread(pipe);
    FlacWriteThread writeThread(pipe, fd, m_notifier, maxOutput);
    decodeThread.start(QThread::TimeCriticalPriority);
    writeThread.start(QThread::InheritPriority);

    // This thread reads (and decrypts) the stored bytes into the input ring.
    std::vector<quint8> buffer(size_t(strategy.bufferSize()));
    ReaderAdapter<CompositeFile> reader(pkg);
    qint64 remaining = size;
    while (remaining > 0) {
        const qint64 n = strategy.process(reader, remaining, buffer.data());
        if (n <= 0) {
            pipe.fail();
            break;
        }
        if (!pipe.feed(reinterpret_cast<const char *>(buffer.data()), n))
            break; // the pipe failed meanwhile
    }
    pipe.closeInput();

    decodeThread.wait();
    writeThread.wait();
    const FlacPipe::State outcome = pipe.finish();
    const bool closed = out.close();
    if (writeThread.overran())
        logBeyondDeclaredSize(maxOutput, destination);
    return outcome == FlacPipe::Done && closed;
}

bool ExtractionServices::extractVerified(CompositeFile &pkg, quint32 size, const QString &destination)
{
    quint8 digest[Chunk::digestSize];
    if (size < Chunk::digestSize
        || pkg.read(reinterpret_cast<char *>(digest), Chunk::digestSize) != Chunk::digestSize)
        return false;
    ReadBack readBack(destination);
    if (!extractData(pkg, quint32(size - Chunk::digestSize), destination, CompressionNone, EncryptionNone,
                     unbounded, &readBack))
        return false;
    if (!readBack.matches(digest))
        return false;
    Chunk::skipPadding(pkg, size);
    return true;
}
