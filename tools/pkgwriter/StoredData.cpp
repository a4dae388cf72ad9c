#include "tools/pkgwriter/StoredData.h"

#include "tools/pkgwriter/EncryptedData.h"
#include "tools/pkgwriter/WriterErrors.h"

#include "install/Processors.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"
#include "pkg/ZlibRecords.h"

#include <FLAC++/encoder.h>

#include <QFile>
#include <QtEndian>

#include <libdeflate.h>

#include <deque>
#include <future>
#include <vector>

namespace {

bool writeRecordHeader(QFile &out, quint32 tag, quint32 length)
{
    uchar header[ZlibRecords::recordHeaderSize];
    qToLittleEndian<quint32>(tag, header);
    qToLittleEndian<quint32>(length, header + 4);
    return out.write(reinterpret_cast<const char *>(header), sizeof header) == qint64(sizeof header);
}

// One block as a data record's body, in qCompress's form: the length
// (4 bytes, big-endian), then a zlib stream. libdeflate's compressor at its
// level 6 makes records within 2 % of gzip -6 of the same data (measured on
// 48-64 MiB, bench/bench_zlib_level: text like W2's 0.985 of gzip's size at
// 2.4 times its speed, logs 0.953 at 2.2, programs 0.995 at 3.1, C sources
// 1.008 at 3.3; level 7 is 1.4-1.6 times slower for 1-3 % less); zlib
// stays as the fallback.
QByteArray compressBlock(const QByteArray &block)
{
    using namespace ZlibRecords;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(libdeflateLevel);
    if (!compressor)
        return qCompress(block, compressionLevel);
    const size_t bound = libdeflate_zlib_compress_bound(compressor, size_t(block.size()));
    QByteArray record(int(lengthPrefixSize + qint64(bound)), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(block.size()), record.data());
    const size_t length = libdeflate_zlib_compress(compressor, block.constData(), size_t(block.size()),
                                                   record.data() + lengthPrefixSize, bound);
    libdeflate_free_compressor(compressor);
    // A record must stay within what the installer accepts.
    if (length == 0 || lengthPrefixSize + qint64(length) > maxRecordLength)
        return qCompress(block, compressionLevel);
    record.truncate(int(lengthPrefixSize + qint64(length)));
    return record;
}

// The blocks are independent, so they are compressed on several threads,
// at most `threads` at a time; records are written in block order, so the
// output is the same whatever the thread count. Memory stays at about
// two blocks per thread.
bool writeZlibRecords(const QString &source, const QString &storedPath, int threads, QString *error, SourceRead *read)
{
    using namespace ZlibRecords;
    QFile in(source);
    QFile out(storedPath);
    if (!OpenSourceAndTarget(in, out, error))
        return false;
    static const char zeros[4] = {};
    const auto writeRecord = [&](const QByteArray &record) {
        const qint64 pad = Chunk::paddingOf(record.size());
        return writeRecordHeader(out, dataTag, quint32(record.size())) && out.write(record) == record.size()
            && out.write(zeros, pad) == pad;
    };
    std::deque<std::future<QByteArray>> pending;
    bool written = true;
    for (;;) {
        const QByteArray block = in.read(blockSize);
        if (block.isEmpty())
            break;
        if (read)
            read->add(block.constData(), block.size());
        if (int(pending.size()) >= qMax(1, threads)) {
            written = writeRecord(pending.front().get());
            pending.pop_front();
            if (!written)
                break;
        }
        pending.push_back(std::async(std::launch::async, compressBlock, block));
    }
    for (; written && !pending.empty(); pending.pop_front())
        written = writeRecord(pending.front().get());
    // Whatever is still running finishes as `pending` goes.
    if (!written)
        return SetError(error, QStringLiteral("cannot write %1: %2").arg(storedPath, out.errorString()));
    if (in.error() != QFileDevice::NoError)
        return SetError(error, QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
    if (!writeRecordHeader(out, endTag, 0) || !out.flush())
        return SetError(error, QStringLiteral("cannot write %1: %2").arg(storedPath, out.errorString()));
    return true;
}

// A source named *.flac is a FLAC stream already: raw samples can begin
// with any bytes, so the name decides, not the content.
bool isFlac(const QString &path)
{
    return path.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive);
}

// Raw mono 16-bit little-endian samples to a FLAC file.
bool encodeFlac(const QString &source, const QString &flacPath, QString *error, SourceRead *read)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return SetError(error, QStringLiteral("cannot open %1: %2").arg(source, in.errorString()));
    if (in.size() % 2 != 0)
        return SetError(error, QStringLiteral("%1: not whole 16-bit samples").arg(source));
    FLAC::Encoder::File encoder;
    const bool configured = encoder.is_valid() && encoder.set_channels(1) && encoder.set_bits_per_sample(16)
        && encoder.set_sample_rate(48000) && encoder.set_compression_level(5)
        && encoder.set_total_samples_estimate(quint64(in.size() / 2));
    if (!configured || encoder.init(QFile::encodeName(flacPath).toStdString()) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return SetError(error, QStringLiteral("cannot start the FLAC encoder for %1").arg(flacPath));
    // Small blocks: the builder runs an encoder per core. The stream does
    // not depend on how the samples are handed over.
    std::vector<FLAC__int32> samples;
    for (;;) {
        const QByteArray block = in.read(256 * 1024);
        if (block.isEmpty())
            break;
        if (read)
            read->add(block.constData(), block.size());
        const auto *raw = reinterpret_cast<const uchar *>(block.constData());
        samples.resize(size_t(block.size() / 2));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = qFromLittleEndian<qint16>(raw + 2 * i);
        if (!encoder.process_interleaved(samples.data(), unsigned(samples.size()))) {
            encoder.finish();
            return SetError(error, QStringLiteral("FLAC encoding of %1 failed").arg(source));
        }
    }
    if (!encoder.finish() || in.error() != QFileDevice::NoError)
        return SetError(error, QStringLiteral("FLAC encoding of %1 failed").arg(source));
    return true;
}

bool copyFile(const QString &source, const QString &storedPath, QString *error, SourceRead *read)
{
    QFile in(source);
    QFile out(storedPath);
    if (!OpenSourceAndTarget(in, out, error))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0)
            return SetError(error, QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
        if (n == 0)
            break;
        if (read)
            read->add(block.constData(), n);
        if (out.write(block.constData(), n) != n)
            return SetError(error, QStringLiteral("cannot write %1: %2").arg(storedPath, out.errorString()));
    }
    if (!out.flush())
        return SetError(error, QStringLiteral("cannot write %1: %2").arg(storedPath, out.errorString()));
    return true;
}

} // namespace

namespace StoredData {

int compressionThreads()
{
    return qBound(1, usableProcessors(), maxCompressionThreads);
}

bool storeZlibRecords(const QString &source, const QString &storedPath, int threads, QString *error,
                      SourceRead *read)
{
    return writeZlibRecords(source, storedPath, threads, error, read);
}

bool store(const QString &source, quint8 compression, quint8 encryption, const QString &storedPath,
           QString *error, SourceRead *read)
{
    switch (compression) {
    case CompressionNone:
        if (encryption == 0)
            return copyFile(source, storedPath, error, read);
        return EncryptedData::encryptFile(source, storedPath, encryption, error, read);
    case CompressionQt:
        return storeZlibRecords(source, storedPath, compressionThreads(), error, read);
    case CompressionFlac: {
        if (isFlac(source)) {
            if (encryption == 0)
                return copyFile(source, storedPath, error, read);
            return EncryptedData::encryptFile(source, storedPath, encryption, error, read);
        }
        if (encryption == 0)
            return encodeFlac(source, storedPath, error, read);
        const QString flacPath = storedPath + QStringLiteral(".flac");
        const bool ok = encodeFlac(source, flacPath, error, read)
            && EncryptedData::encryptFile(flacPath, storedPath, encryption, error);
        QFile::remove(flacPath);
        return ok;
    }
    default:
        return SetError(error, QStringLiteral("unknown compression code %1").arg(compression));
    }
}

} // namespace StoredData
