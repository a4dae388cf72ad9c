#include "pkg/ReadBack.h"

#include "install/FileNames.h"
#include "install/Processors.h"
#include "install/SerialWorker.h"
#include "pkg/BlockReading.h"
#include "pkg/Chunk.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Blocks the writer may run ahead of the read-back thread before it waits.
constexpr size_t maxBlocksBehind = 8;

bool sameFile(int a, int b)
{
    struct stat first;
    struct stat second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

} // namespace

ReadBack::ReadBack(const QString &path)
    : m_path(path)
    , m_md5(nullptr, EVP_MD_CTX_free)
{
}

ReadBack::~ReadBack()
{
    m_dropped = true;
    m_worker.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ReadBack::follow(int writerFd, qint64 expectedSize)
{
    if (m_fd >= 0 || writerFd < 0 || expectedSize <= followThreshold)
        return;
    m_md5.reset(EVP_MD_CTX_new());
    if (!m_md5 || EVP_DigestInit_ex(m_md5.get(), Chunk::md5Algorithm(), nullptr) != 1) {
        m_md5.reset();
        return;
    }
    // Opened by its name, as the verdict of a file read whole would: the
    // file system's view of the file. Anything but the writer's own file
    // there is left to that whole read.
    m_fd = ::open(nativeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd >= 0 && !sameFile(m_fd, writerFd)) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        m_md5.reset();
        return;
    }
    m_block.resize(size_t(digestBlockSize));
    if (useHelperThreads())
        m_worker = std::make_unique<SerialWorker>(maxBlocksBehind);
}

void ReadBack::written(qint64 end)
{
    if (m_fd < 0)
        return;
    if (m_worker)
        m_worker->post([this, end] { readUpTo(end); });
    else
        readUpTo(end);
}

bool ReadBack::matches(const quint8 digest[16])
{
    if (m_fd < 0)
        return Chunk::verifyFileDigest(digest, m_path);
    if (m_worker)
        m_worker->waitIdle();
    readUpTo(-1);
    if (m_failed)
        return false;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_md5.get(), result, &length) != 1 || length != Chunk::digestSize)
        return false;
    return std::memcmp(result, digest, Chunk::digestSize) == 0;
}

void ReadBack::readUpTo(qint64 end)
{
    while (!m_failed && !m_dropped && (end < 0 || m_position < end)) {
        const qint64 wanted = end < 0 ? digestBlockSize : qMin(digestBlockSize, end - m_position);
        const ssize_t n = ::pread(m_fd, m_block.data(), size_t(wanted), off_t(m_position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && EVP_DigestUpdate(m_md5.get(), m_block.data(), size_t(n)) != 1)) {
            m_failed = true;
            return;
        }
        // The file ends before the writer's count: the verdict reads on
        // from here to wherever it ends then.
        if (n == 0)
            return;
        m_position += n;
    }
}
