#include "tools/pkgwriter/Md5.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

// A context that cannot be made or fed means the process is out of memory
// or OpenSSL is broken: no digest may be reported then.
[[noreturn]] void digestFailed()
{
    qFatal("MD5: OpenSSL's digest failed");
    std::abort();
}

} // namespace

Md5::Md5()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context, EVP_md5(), nullptr) != 1)
        digestFailed();
}

Md5::~Md5()
{
    EVP_MD_CTX_free(m_context);
}

void Md5::addData(const char *data, qint64 n)
{
    if (n > 0 && EVP_DigestUpdate(m_context, data, size_t(n)) != 1)
        digestFailed();
}

QByteArray Md5::result() const
{
    // Finishing consumes a context: finish a copy, so that the running one
    // can take more.
    EVP_MD_CTX *finished = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!finished || EVP_MD_CTX_copy_ex(finished, m_context) != 1
        || EVP_DigestFinal_ex(finished, digest, &length) != 1)
        digestFailed();
    EVP_MD_CTX_free(finished);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}
