#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;
class InstallProgressNotifier;
struct ExtractContext;
struct evp_md_st;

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

    // --- Passes -------------------------------------------------------------
    // What the installation steps ask of a chunk, in the order the install
    // sequence runs them. Each starts just after the chunk header, with the
    // payload size in ctx.size, and reads the payload bounded by it; wherever
    // a pass leaves the package, the step goes on at the next chunk header.
    // A kind overrides the passes it takes part in; which kinds a step hands
    // its chunks to is the list of kinds' business (steps/ChunkKinds.h).
    using Pass = bool (Chunk::*)(CompositeFile &pkg, ExtractContext &ctx);

    // Adds the chunk's share to the bytes to process. Default: nothing.
    [[nodiscard]] virtual bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Marks the partition the chunk writes into. Default: none.
    [[nodiscard]] virtual bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    // Adds what the chunk needs to its partition's required bytes.
    // Default: nothing.
    [[nodiscard]] virtual bool addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx);
    // Installs what the chunk describes below ctx.destination.
    [[nodiscard]] virtual bool extract(CompositeFile &pkg, ExtractContext &ctx) = 0;
    // Makes previously extracted data final.
    [[nodiscard]] virtual bool commit(const QString &path);

    // The enumerator name of a type code ("FILE"), or "UNKNOWN" from 20 on.
    static QString typeName(quint32 type);

    // Padding bytes after a payload of `size` bytes.
    static constexpr qint64 paddingOf(qint64 size) { return (4 - size % 4) % 4; }

    // --- Reading services -------------------------------------------------
    static bool readChunkHeader(CompositeFile &pkg, quint32 &type, quint32 &size);
    // Passes over a payload and its padding with one seek.
    static bool skipChunk(CompositeFile &pkg, quint32 size);
    static void skipPadding(CompositeFile &pkg, quint32 size);
    // MD5 of the whole file against `digest`; false also when the file
    // cannot be read.
    static bool verifyFileDigest(const quint8 digest[16], const QString &path);
    // OpenSSL's MD5, fetched once for the process.
    static const evp_md_st *md5Algorithm();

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

    // Null when progress goes nowhere.
    InstallProgressNotifier *notifier() const { return m_notifier; }

private:
    InstallProgressNotifier *m_notifier = nullptr;
    quint32 m_type;
};
