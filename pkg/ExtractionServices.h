#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;
class InstallProgressNotifier;
class OutputFile;
class ProcessingStrategy;
class ReadBack;

// How an entry's data are stored (one byte of its attributes).
enum CompressionCode {
    CompressionNone = 0, // the bytes, possibly encrypted
    CompressionQt = 1,   // zlib records (ZlibRecords.h); never encrypted
    CompressionFlac = 2, // a FLAC stream, possibly encrypted as a whole
};

// The extraction services: stored runs of a payload become files. The chunk
// kinds that store data hold one each (the services read with the chunk
// framing, so the chunk base cannot hold them); tests, benchmarks and fuzz
// targets use them on their own. Every byte extracted is reported to the
// notifier, when there is one.
class ExtractionServices
{
public:
    explicit ExtractionServices(InstallProgressNotifier *notifier = nullptr);

    // No bound on what an extraction may write.
    static constexpr qint64 unbounded = -1;

    // Extracts `size` stored bytes at the current position into the file
    // `destination` (created or truncated): decrypted for encryption codes
    // 1/2, decompressed for compression codes 1 (zlib records) and 2 (FLAC).
    // Does not read the padding. A partly written file stays on failure.
    // With a `maxOutput` of 0 or more the extraction fails, with a log line,
    // as soon as the entry would produce more than that many bytes (its
    // declared size), before they are written. With a `readBack`, the file
    // is read back behind the writes for its verdict (ReadBack::matches).
    // With a `created` file open on `destination` (made with
    // creationPermissions), that one is written and closed instead.
    bool extractData(CompositeFile &pkg, quint32 size, const QString &destination,
                     quint8 compression, quint8 encryption, qint64 maxOutput = unbounded,
                     ReadBack *readBack = nullptr, OutputFile *created = nullptr);
    // The permissions a file of this compression is created with.
    static int creationPermissions(quint8 compression);
    // A whole payload of a 16-byte MD5 digest and `size` - 16 plain bytes:
    // extracted, checked against the digest and, on success only, followed
    // by its padding.
    bool extractVerified(CompositeFile &pkg, quint32 size, const QString &destination);

private:
    // Compression 0: the strategy's output of `size` stored bytes.
    bool extractPlain(CompositeFile &pkg, quint32 size, const QString &destination,
                      ProcessingStrategy &strategy, qint64 maxOutput, ReadBack *readBack, OutputFile &out);
    // The read-and-write part of extractPlain, from the current position,
    // `written` bytes into the file.
    bool readAndWrite(CompositeFile &pkg, qint64 remaining, OutputFile &out, const QString &destination,
                      ProcessingStrategy &strategy, qint64 written,
                      qint64 maxOutput, ReadBack *readBack);
    // Compression 1: zlib records up to the end record, which must come
    // within the entry's `size` stored bytes; uncompressed a window of
    // records at a time where there are several processors (RecordWindow),
    // written in order, a bad record failing where it stands.
    bool extractQtStream(CompositeFile &pkg, quint32 size, const QString &destination, qint64 maxOutput,
                         ReadBack *readBack, OutputFile &out);
    // Compression 2: the strategy's output of `size` stored bytes is a FLAC
    // stream, decoded to raw 16-bit samples of its first channel by a decode
    // and a write thread while this thread reads.
    bool extractFlac(CompositeFile &pkg, quint32 size, const QString &destination,
                     ProcessingStrategy &strategy, qint64 maxOutput, OutputFile &out);

    void notifyProgress(qint64 bytes);

    InstallProgressNotifier *m_notifier;
};
