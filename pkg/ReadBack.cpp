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
    : path(path)
    , md5(nullptr, EVP_MD_CTX_free)
{
}

ReadBack::~ReadBack()
{
    dropped = true;
    worker.reset();
    if (fd >= 0)
        ::close(fd);
}

void ReadBack::follow(int writerFd, qint64 expectedSize)
{
    if (fd >= 0 || writerFd < 0 || expectedSize <= followThreshold)
        return;
    md5.reset(EVP_MD_CTX_new());
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) {
        md5.reset();
        return;
    }
    // Opened by its name, as the verdict of a file read whole would: the
    // file system's view of the file. Anything but the writer's own file
    // there is left to that whole read.
    fd = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !sameFile(fd, writerFd)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        md5.reset();
        return;
    }
    block.resize(size_t(digestBlockSize));
    if (useHelperThreads())
        worker = std::make_unique<SerialWorker>(maxBlocksBehind);
}

void ReadBack::written(qint64 end)
{
    if (fd < 0)
        return;
    if (worker)
        worker->post([this, end] { readUpTo(end); });
    else
        readUpTo(end);
}

bool ReadBack::matches(const quint8 digest[16])
{
    if (fd < 0)
        return Chunk::verifyFileDigest(digest, path);
    if (worker)
        worker->waitIdle();
    readUpTo(-1);
    if (failed)
        return false;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md5.get(), result, &length) != 1 || length != Chunk::digestSize)
        return false;
    return std::memcmp(result, digest, Chunk::digestSize) == 0;
}

void ReadBack::readUpTo(qint64 end)
{
    while (!failed && !dropped && (end < 0 || position < end)) {
        const qint64 wanted = end < 0 ? digestBlockSize : qMin(digestBlockSize, end - position);
        const ssize_t n = ::pread(fd, block.data(), size_t(wanted), off_t(position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && EVP_DigestUpdate(md5.get(), block.data(), size_t(n)) != 1)) {
            failed = true;
            return;
        }
        // The file ends before the writer's count: the verdict reads on
        // from here to wherever it ends then.
        if (n == 0)
            return;
        position += n;
    }
}
