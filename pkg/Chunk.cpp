#include "pkg/Chunk.h"

#include "install/FileNames.h"
#include "install/InstallProgressNotifier.h"
#include "pkg/BlockReading.h"
#include "pkg/CompositeFile.h"

#include <QFile>
#include <QMap>
#include <QtEndian>

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>

namespace {

// The process-wide chunk state. Only the install thread uses it, one package
// at a time, so it takes no lock.
QMap<int, bool> &conditionTable()
{
    static QMap<int, bool> table;
    return table;
}

qint64 &bytesToProcessTotal()
{
    static qint64 total = 0;
    return total;
}

} // namespace

Chunk::Chunk(quint32 type)
    : m_type(type)
{
}

Chunk::Chunk(quint32 type, InstallProgressNotifier *notifier)
    : notifier(notifier)
    , m_type(type)
{
}

Chunk::~Chunk() = default;

int Chunk::entryCount() const
{
    return 0;
}

bool Chunk::countBytes(CompositeFile &, ExtractContext &)
{
    return true;
}

bool Chunk::markWriteRequest(CompositeFile &, ExtractContext &)
{
    return true;
}

bool Chunk::addRequiredSpace(CompositeFile &, ExtractContext &)
{
    return true;
}

bool Chunk::commit(const QString &)
{
    return false;
}

QString Chunk::typeName(quint32 type)
{
    static const char *const names[typeCount] = {
        "XML", "HEADER", "UPDATE_KERNEL", "UPDATE_ROOTFS", "UPDATE_APP", "UPDATE_CONFIG",
        "SERVICE_KERNEL", "SERVICE_ROOTFS", "SERVICE_APP", "SERVICE_CONFIG", "LAUNCHER_APP",
        "LAUNCHER_CONFIG", "BOOT_MLO", "BOOT_UBOOT", "USER_KERNEL", "SCRIPT", "DIR", "FILE",
        "LINK", "TAR",
    };
    return type < quint32(typeCount) ? QLatin1String(names[type]) : QStringLiteral("UNKNOWN");
}

bool Chunk::readChunkHeader(CompositeFile &pkg, quint32 &type, quint32 &size)
{
    uchar header[chunkHeaderSize];
    if (pkg.read(reinterpret_cast<char *>(header), chunkHeaderSize) != chunkHeaderSize)
        return false;
    type = qFromLittleEndian<quint32>(header);
    size = qFromLittleEndian<quint32>(header + 4);
    return true;
}

bool Chunk::skipChunk(CompositeFile &pkg, quint32 size)
{
    return pkg.seek(pkg.pos() + qint64(size) + paddingOf(size));
}

void Chunk::skipPadding(CompositeFile &pkg, quint32 size)
{
    char padding[4];
    const qint64 count = paddingOf(size);
    if (count > 0)
        pkg.read(padding, count);
}

bool Chunk::verifyFileDigest(const quint8 digest[16], const QString &path)
{
    QFile file;
    if (!openForReading(file, path))
        return false;
    // OpenSSL's MD5 rather than QCryptographicHash's: verifying is most of
    // the cost of installing a plain file, and it is about a tenth faster.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
        return false;
    // No bigger than the file: most entries are small, and a block that
    // is filled anew for each of them costs more than reading it.
    const qint64 blockSize = qBound<qint64>(1, file.size(), digestBlockSize);
    adviseSequentialReading(file.handle(), file.size());
    const bool read = ReadInBlocks(file, blockSize, [&md5](const char *data, qint64 n) {
        return EVP_DigestUpdate(md5.get(), data, size_t(n)) == 1;
    });
    if (!read)
        return false;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md5.get(), result, &length) != 1 || length != digestSize)
        return false;
    return std::memcmp(result, digest, digestSize) == 0;
}

bool Chunk::findNextChunk(CompositeFile &pkg, quint32 wanted, quint32 &size)
{
    quint32 type;
    while (readChunkHeader(pkg, type, size)) {
        if (type == wanted)
            return true;
        // A payload running past the end of the package ends the sequence:
        // what follows its header is not a chunk header.
        if (!skipChunk(pkg, size))
            return false;
    }
    return false;
}

bool Chunk::conditionResult(int id)
{
    if (id < 0)
        return true;
    return conditionTable().value(id, false);
}

void Chunk::setConditionResult(int id, bool result)
{
    conditionTable().insert(id, result);
}

qint64 Chunk::saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

void Chunk::addBytesToProcess(qint64 bytes)
{
    bytesToProcessTotal() = saturatingAdd(bytesToProcessTotal(), bytes);
}

qint64 Chunk::bytesToProcess()
{
    return bytesToProcessTotal();
}

void Chunk::notifyProgress(qint64 bytes)
{
    if (notifier)
        notifier->notifyBytesProcessed(bytes);
}
