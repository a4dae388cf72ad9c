#include "tools/pkgwriter/StoredData.h"

#include "tools/pkgwriter/EncryptedData.h"
#include "tools/pkgwriter/RecordCompressor.h"
#include "tools/pkgwriter/WriterErrors.h"

#include "install/Processors.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"
#include "pkg/ZlibRecords.h"

#include <FLAC++/encoder.h>

#include <QFile>
#include <QtEndian>

#include <vector>

namespace {

// The tag fills the first four bytes and the length the next four, both little-endian whatever the
// host.
bool writeRecordHeader(QFile &out, quint32 tag, quint32 length)
{
    uchar header[ZlibRecords::recordHeaderSize];
    qToLittleEndian<quint32>(tag, header);
    qToLittleEndian<quint32>(length, header + 4);
    return out.write(reinterpret_cast<const char *>(header), sizeof header) == qint64(sizeof header);
}

// The blocks are independent, so they are compressed on several threads;
// records are written in block order, so the output is the same whatever
// the thread count. The source is read, and its digest taken, on this
// thread while the workers compress.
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
    RecordCompressor compressor(threads);
    bool written = true;
    for (;;) {
        const QByteArray block = in.read(blockSize);
        if (block.isEmpty())
            break;
        compressor.submit(block);
        if (read)
            read->add(block.constData(), block.size());
        while (written && compressor.pending() >= compressor.capacity())
            written = writeRecord(compressor.takeNext());
        if (!written)
            break;
    }
    while (written && compressor.pending() > 0)
        written = writeRecord(compressor.takeNext());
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
