/*
 * Signs a written package and puts the raw signature into a file beside it. The key is read and
 * checked first, so a bad key ends the run before the package is opened; then the package's
 * SHA-256 digest is taken, signed with Ed25519 and saved. Failures in signPackage leave through
 * one helper, which sets the error text and empties OpenSSL's error queue.
 */
#include "tools/pkgwriter/PackageSigner.h"

#include "pkg/CompositeFile.h"
#include "pkg/PackageDigests.h"
#include "pkg/SignatureVerifier.h"

#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// A private key file is a few hundred bytes.
constexpr qint64 maxKeyFileSize = 64 * 1024;

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    // OpenSSL queues its errors per thread; entries left here could be mistaken for the failure of
    // a later, unrelated call.
    ERR_clear_error();
    return false;
}

// Refuses an encrypted key instead of asking for its pass phrase on the
// terminal: a build must never stop to wait for input.
int noPassphrase(char *, int, int, void *)
{
    // A negative result makes the PEM read fail, and readPrivateKey() then reports the key as
    // unusable.
    return -1;
}

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null with `problem` filled in on failure. `problem` is written without a test, so it
// must point to a string.
Pkey readPrivateKey(const QString &fileName, QString *problem)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot open the signing key ") + fileName;
        return nullptr;
    }
    // One byte more than the limit is asked for, so that a file of exactly 65536 bytes is accepted
    // and a longer one is noticed.
    QByteArray text = file.read(maxKeyFileSize + 1);
    Pkey key;
    if (text.size() <= maxKeyFileSize) {
        // The BIO reads from `text` in place, without a copy, so the buffer may be wiped only once
        // the BIO is done with.
        BIO *bio = BIO_new_mem_buf(text.constData(), int(text.size()));
        if (bio)
            key.reset(PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr));
        BIO_free(bio);
    }
    // An ordinary memset just before the buffer dies could be optimised away, leaving the key text
    // in freed memory.
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    if (!key)
        *problem = QStringLiteral("the signing key ") + fileName
                   + QStringLiteral(" is not an unencrypted PEM private key");
    else if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        *problem = QStringLiteral("the signing key ") + fileName + QStringLiteral(" is not an Ed25519 key");
    else
        return key;
    return nullptr;
}

} // namespace

bool signPackage(const QString &packagePath, const QString &privateKeyFile, QString *error)
{
    QString problem;
    const Pkey key = readPrivateKey(privateKeyFile, &problem);
    if (!key)
        return fail(error, problem);

    CompositeFile pkg;
    pkg.setFileName(packagePath);
    if (!pkg.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open the package ") + packagePath);
    QByteArray digest;
    const bool read = ReadPackageSha256(pkg, digest);
    pkg.close();
    if (!read)
        return fail(error, QStringLiteral("cannot read the package ") + packagePath);

    unsigned char signature[SignatureVerifier::signatureSize];
    // Goes in as the room available and comes back as the length written, which the last test
    // below compares.
    size_t signatureSize = sizeof signature;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 signs the message itself: no digest is named here.
    const bool signedOk = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1
                          && EVP_DigestSign(ctx, signature, &signatureSize,
                                            reinterpret_cast<const unsigned char *>(digest.constData()),
                                            size_t(digest.size()))
                                 == 1
                          && signatureSize == sizeof signature;
    EVP_MD_CTX_free(ctx);
    if (!signedOk)
        return fail(error, QStringLiteral("signing failed"));

    // Written whole or not at all: a cut signature must never be left beside
    // the package.
    const QString signatureFile = SignatureVerifier::signatureFileFor(packagePath);
    // The bytes go to a temporary file that takes the final name in commit(); without that call an
    // existing signature file stays as it was.
    QSaveFile out(signatureFile);
    if (!out.open(QIODevice::WriteOnly)
        || out.write(reinterpret_cast<const char *>(signature), qint64(signatureSize)) != qint64(signatureSize)
        || !out.commit())
        return fail(error, QStringLiteral("cannot write ") + signatureFile);
    return true;
}
