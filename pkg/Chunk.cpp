#include "pkg/Chunk.h"

#include "install/FileNames.h"
#include "install/InstallProgressNotifier.h"
#include "pkg/BlockReading.h"
#include "pkg/CompositeFile.h"

#include <QMap>
#include <QtEndian>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>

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
    : m_notifier(notifier)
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

namespace {

// Each type code with its name, in code order; the checks below make a
// name missing, out of place or left over a build error.
struct TypeName
{
    Chunk::Type type;
    const char *name;
};
constexpr TypeName typeNames[] = {
    {Chunk::XML, "XML"},
    {Chunk::HEADER, "HEADER"},
    {Chunk::UPDATE_KERNEL, "UPDATE_KERNEL"},
    {Chunk::UPDATE_ROOTFS, "UPDATE_ROOTFS"},
    {Chunk::UPDATE_APP, "UPDATE_APP"},
    {Chunk::UPDATE_CONFIG, "UPDATE_CONFIG"},
    {Chunk::SERVICE_KERNEL, "SERVICE_KERNEL"},
    {Chunk::SERVICE_ROOTFS, "SERVICE_ROOTFS"},
    {Chunk::SERVICE_APP, "SERVICE_APP"},
    {Chunk::SERVICE_CONFIG, "SERVICE_CONFIG"},
    {Chunk::LAUNCHER_APP, "LAUNCHER_APP"},
    {Chunk::LAUNCHER_CONFIG, "LAUNCHER_CONFIG"},
    {Chunk::BOOT_MLO, "BOOT_MLO"},
    {Chunk::BOOT_UBOOT, "BOOT_UBOOT"},
    {Chunk::USER_KERNEL, "USER_KERNEL"},
    {Chunk::SCRIPT, "SCRIPT"},
    {Chunk::DIR, "DIR"},
    {Chunk::FILE, "FILE"},
    {Chunk::LINK, "LINK"},
    {Chunk::TAR, "TAR"},
};

constexpr bool typeNamesInCodeOrder()
{
    for (int i = 0; i < int(sizeof typeNames / sizeof typeNames[0]); ++i) {
        if (int(typeNames[i].type) != i)
            return false;
    }
    return true;
}

static_assert(sizeof typeNames / sizeof typeNames[0] == Chunk::typeCount,
              "one name for each type code: Chunk::typeCount and typeNames disagree");
static_assert(typeNamesInCodeOrder(), "typeNames must list the type codes in order, each once");
static_assert(Chunk::TAR + 1 == Chunk::typeCount, "Chunk::typeCount is one past the last type code");

} // namespace

QString Chunk::typeName(quint32 type)
{
    return type < quint32(typeCount) ? QLatin1String(typeNames[type].name) : QStringLiteral("UNKNOWN");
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

const EVP_MD *Chunk::md5Algorithm()
{
    // Fetched once: EVP_md5() makes OpenSSL look the algorithm up again at
    // every digest it starts, a cost that counts when entries are small.
    static EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

bool Chunk::verifyFileDigest(const quint8 digest[16], const QString &path)
{
    // OpenSSL's MD5 rather than QCryptographicHash's: verifying is most of
    // the cost of installing a plain file, and it is about a tenth faster.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md5 || !md5Algorithm() || EVP_DigestInit_ex(md5.get(), md5Algorithm(), nullptr) != 1)
        return false;
    // The descriptor alone, read to its end: a QFile would add status and
    // seek calls to each of the many small files an install reads back.
    const int fd = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::unique_ptr<char[]> block(new char[size_t(digestBlockSize)]);
    qint64 total = 0;
    bool read = true;
    for (;;) {
        const ssize_t n = ::read(fd, block.get(), size_t(digestBlockSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || EVP_DigestUpdate(md5.get(), block.get(), size_t(n)) != 1) {
            read = n == 0;
            break;
        }
        // Known large only once read that far: told once, as it passes.
        if (total <= sequentialReadingSize && total + n > sequentialReadingSize)
            adviseSequentialReading(fd, total + n);
        total += n;
    }
    ::close(fd);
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
    if (m_notifier)
        m_notifier->notifyBytesProcessed(bytes);
}
