#include "pkg/SignatureVerifier.h"

#include "app/Log.h"
#include "pkg/BlockDigests.h"
#include "pkg/CompositeFile.h"
#include "pkg/EarlyDigest.h"
#include "pkg/PackageDigests.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// Far more than any list of public keys: a larger file is not a key file.
constexpr qint64 maxKeyFileSize = 1024 * 1024;

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads every PEM block of the file; each must be an Ed25519 public key.
// One that is not makes the whole file unusable: a device must never trust
// less than it was told without saying so. Text outside the blocks is
// ignored, as PEM readers do. Returns the reason on failure.
QString readTrustedKeys(const QString &fileName, std::vector<Pkey> &keys)
{
    // Only a regular file: a read from a pipe or a device could wait forever.
    QFile file(fileName);
    if (!QFileInfo(fileName).isFile() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be opened");
    const QByteArray text = file.read(maxKeyFileSize + 1);
    if (text.size() > maxKeyFileSize)
        return QStringLiteral("it is larger than %1 bytes").arg(maxKeyFileSize);

    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.constData(), int(text.size())));
    if (!bio)
        return QStringLiteral("out of memory");
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &data, &length))
            break;
        const bool isPublicKey = qstrcmp(name, PEM_STRING_PUBLIC) == 0;
        const unsigned char *der = data;
        Pkey key(isPublicKey ? d2i_PUBKEY(nullptr, &der, length) : nullptr);
        const bool whole = key && der == data + length;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        const int number = int(keys.size()) + 1;
        if (!isPublicKey) {
            ERR_clear_error();
            return QStringLiteral("block %1 is not a public key").arg(number);
        }
        if (!whole) {
            ERR_clear_error();
            return QStringLiteral("key %1 is malformed").arg(number);
        }
        if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
            ERR_clear_error();
            return QStringLiteral("key %1 is not an Ed25519 key").arg(number);
        }
        keys.push_back(std::move(key));
    }
    // The blocks end where no further one starts; anything else is a block
    // cut short or garbled.
    const unsigned long last = ERR_peek_last_error();
    const bool cleanEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (!cleanEnd)
        return QStringLiteral("key %1 is malformed").arg(keys.size() + 1);
    if (keys.empty())
        return QStringLiteral("it holds no public key");
    return QString();
}

bool signatureMatches(EVP_PKEY *key, const QByteArray &signature, const QByteArray &digest)
{
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: no digest is named here.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1
                    && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                        size_t(signature.size()),
                                        reinterpret_cast<const unsigned char *>(digest.constData()),
                                        size_t(digest.size()))
                           == 1;
    ERR_clear_error();
    return ok;
}

} // namespace

SignatureVerifier::SignatureVerifier(const QString &trustedKeyFile, const QString &packageName, EarlyDigest *early)
    : m_early(early)
    , m_keyFile(trustedKeyFile)
    , m_signatureFile(signatureFileFor(packageName))
{
}

bool SignatureVerifier::isProvisioned(const QString &trustedKeyFile)
{
    const QFileInfo info(trustedKeyFile);
    return info.exists() || info.isSymLink();
}

QString SignatureVerifier::signatureFileFor(const QString &packageName)
{
    return packageName + QStringLiteral(".sig");
}

bool SignatureVerifier::refuse(const QString &reason)
{
    m_failure = reason;
    LogLine(QStringLiteral("    ") + reason);
    return false;
}

bool SignatureVerifier::verify(CompositeFile &pkg)
{
    m_failure.clear();
    m_verified = 0;

    std::vector<Pkey> keys;
    const QString keyProblem = readTrustedKeys(m_keyFile, keys);
    if (!keyProblem.isEmpty())
        return refuse(QStringLiteral("Cannot use the trusted signing keys '") + m_keyFile + QStringLiteral("': ")
                      + keyProblem + QStringLiteral("."));

    QFile signatureFile(m_signatureFile);
    if (!QFileInfo::exists(m_signatureFile))
        return refuse(QStringLiteral("No signature file '") + m_signatureFile + QStringLiteral("'."));
    // The signature comes with the package, from outside: a pipe put there
    // in its place must not stop the installer.
    if (!QFileInfo(m_signatureFile).isFile() || !signatureFile.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("Cannot read the signature file '") + m_signatureFile + QStringLiteral("'."));
    const QByteArray signature = signatureFile.read(signatureSize + 1);
    if (signature.size() != signatureSize)
        return refuse(QStringLiteral("Malformed signature file '") + m_signatureFile
                      + QStringLiteral("': %1 bytes, a signature has %2.")
                            .arg(signature.size() > signatureSize ? QStringLiteral("more than %1").arg(signatureSize)
                                                                  : QString::number(signature.size()))
                            .arg(signatureSize));

    const QString gap = VolumeGapProblem(pkg);
    if (!gap.isEmpty())
        return refuse(gap);

    // The digests of its blocks are kept while the package is installed.
    BlockDigests blocks;
    if (pkg.size() > BlockDigests::maxPackageSize)
        return refuse(QStringLiteral("The package is larger than %1 bytes: too large to check.")
                          .arg(BlockDigests::maxPackageSize));
    if (!blocks.start(pkg.size()))
        return refuse(QStringLiteral("Cannot check the package: no key for checking its blocks could be made."));
    QByteArray digest;
    std::optional<EarlyDigest::SignedReading> early;
    if (m_early)
        early = m_early->takeSigned(pkg);
    if (early) {
        digest = early->digest;
        blocks = std::move(early->blocks);
        m_verified = pkg.size();
    } else if (!ReadPackageSha256(pkg, digest, &m_verified, &blocks)) {
        return refuse(QStringLiteral("Cannot read the package to check its signature."));
    }

    for (const Pkey &key : keys) {
        if (signatureMatches(key.get(), signature, digest)) {
            pkg.serveVerifiedReads(std::move(blocks));
            return true;
        }
    }
    return refuse(QStringLiteral("Signature does not match: the package was changed or is not signed by a trusted key."));
}

qint64 SignatureVerifier::bytesToVerify(CompositeFile &pkg)
{
    return pkg.size();
}

qint64 SignatureVerifier::bytesVerified()
{
    return m_verified;
}
