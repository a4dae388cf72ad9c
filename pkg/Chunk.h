#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;
class InstallProgressNotifier;
class ProcessingStrategy;
struct ExtractContext;

// How an entry's data are stored (one byte of its attributes).
enum CompressionCode {
    CompressionNone = 0, // the bytes, possibly encrypted
    CompressionQt = 1,   // zlib records (ZlibRecords.h); never encrypted
    CompressionFlac = 2, // a FLAC stream, possibly encrypted as a whole
};

// Base of every chunk kind, and the reading services all kinds share.
//
// A package is a 16-byte MD5 digest followed by chunks, each an 8-byte
// header (type code, payload size; both little-endian u32), the payload and
// zero padding up to a multiple of 4. The sequence ends where fewer than 8
// bytes remain.
class Chunk
{
public:
    // Type codes; they index the package object's chunk slots. Codes 2 to 14
    // are all system files. Codes of 20 and more are skipped by every reader.
    enum Type : quint32 {
        XML = 0,
        HEADER = 1,
        UPDATE_KERNEL = 2,
        UPDATE_ROOTFS = 3,
        UPDATE_APP = 4,
        UPDATE_CONFIG = 5,
        SERVICE_KERNEL = 6,
        SERVICE_ROOTFS = 7,
        SERVICE_APP = 8,
        SERVICE_CONFIG = 9,
        LAUNCHER_APP = 10,
        LAUNCHER_CONFIG = 11,
        BOOT_MLO = 12,
        BOOT_UBOOT = 13,
        USER_KERNEL = 14,
        SCRIPT = 15,
        DIR = 16,
        FILE = 17,
        LINK = 18,
        TAR = 19,
    };
    static constexpr int typeCount = 20;
    // Offset of the first chunk header.
    static constexpr qint64 firstChunkOffset = 16;
    static constexpr qint64 chunkHeaderSize = 8;
    static constexpr qint64 digestSize = 16;

    explicit Chunk(quint32 type);
    Chunk(quint32 type, InstallProgressNotifier *notifier);
    virtual ~Chunk();

    Chunk(const Chunk &) = delete;
    Chunk &operator=(const Chunk &) = delete;

    quint32 type() const { return m_type; }

    // Number of entries in the chunk's entry list.
    virtual int entryCount() const;
    // Reads this chunk's payload and padding, starting just after its chunk
    // header, and installs what it describes below ctx.destination. On true
    // the package stands at the next chunk header.
    virtual bool extract(CompositeFile &pkg, ExtractContext &ctx) = 0;
    // Makes previously extracted data final.
    virtual bool commit(const QString &path);

    // The enumerator name of a type code ("FILE"), or "UNKNOWN" from 20 on.
    static QString typeName(quint32 type);

    // Padding bytes after a payload of `size` bytes.
    static constexpr qint64 paddingOf(qint64 size) { return (4 - size % 4) % 4; }

    // --- Reading services -------------------------------------------------
    static bool readChunkHeader(CompositeFile &pkg, quint32 &type, quint32 &size);
    // Passes over a payload and its padding with one seek.
    static bool skipChunk(CompositeFile &pkg, quint32 size);
    static void skipPadding(CompositeFile &pkg, quint32 size);
    // A NUL-terminated Latin-1 string; ends early at the end of the package,
    // or after `limit` bytes when a limit is given. Returns the bytes
    // consumed, the terminator included.
    static int readString(CompositeFile &pkg, QString &out, qint64 limit = -1);
    static bool readDigest(CompositeFile &pkg, quint8 digest[16]);
    // MD5 of the whole file against `digest`; false also when the file
    // cannot be read.
    static bool verifyFileDigest(const quint8 digest[16], const QString &path);

    // Walks from the current position to the next chunk of type `wanted`,
    // passing over the others, and leaves the package just after its header.
    // False when the sequence ends first (or the next chunk is cut short).
    static bool findNextChunk(CompositeFile &pkg, quint32 wanted, quint32 &size);

    // --- Process-wide chunk state -----------------------------------------
    // Condition results of the condition scripts: a negative id means "no
    // condition" and passes; an id never run fails.
    static bool conditionResult(int id);
    static void setConditionResult(int id, bool result);

    // a + b, held at the limits of qint64 instead of wrapping: sums of the
    // sizes a package claims must never come out small.
    static qint64 saturatingAdd(qint64 a, qint64 b);

    // The bytes the installation will process, as the counting pass adds them
    // up; only grows (a process installs one package).
    static void addBytesToProcess(qint64 bytes);
    static qint64 bytesToProcess();

protected:
    void notifyProgress(qint64 bytes);

    // --- Extraction services ----------------------------------------------
    // No bound on what an extraction may write.
    static constexpr qint64 unbounded = -1;

    // Extracts `size` stored bytes at the current position into the file
    // `destination` (created or truncated): decrypted for encryption codes
    // 1/2, decompressed for compression codes 1 (zlib records) and 2 (FLAC).
    // Does not read the padding. A partly written file stays on failure.
    // With a `maxOutput` of 0 or more the extraction fails, with a log line,
    // as soon as the entry would produce more than that many bytes (its
    // declared size), before they are written.
    bool extractData(CompositeFile &pkg, quint32 size, const QString &destination,
                     quint8 compression, quint8 encryption, qint64 maxOutput = unbounded);
    // A whole payload of a 16-byte MD5 digest and `size` - 16 plain bytes:
    // extracted, checked against the digest and, on success only, followed
    // by its padding.
    bool extractVerified(CompositeFile &pkg, quint32 size, const QString &destination);
    // Compression 0: the strategy's output of `size` stored bytes.
    bool extractPlain(CompositeFile &pkg, quint32 size, const QString &destination,
                      ProcessingStrategy &strategy, qint64 maxOutput = unbounded);
    // Compression 1: zlib records up to the end record, which must come
    // within the entry's `size` stored bytes.
    bool extractQtStream(CompositeFile &pkg, quint32 size, const QString &destination,
                         qint64 maxOutput = unbounded);
    // Compression 2: the strategy's output of `size` stored bytes is a FLAC
    // stream, decoded to raw 16-bit samples of its first channel by a decode
    // and a write thread while this thread reads.
    bool extractFlac(CompositeFile &pkg, quint32 size, const QString &destination,
                     ProcessingStrategy &strategy, qint64 maxOutput = unbounded);

    // Payload size of the chunk being read; set by extract from the context.
    quint32 size = 0;
    InstallProgressNotifier *notifier = nullptr;

private:
    quint32 m_type;
};
