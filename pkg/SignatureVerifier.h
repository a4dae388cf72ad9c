#pragma once

#include "pkg/PkgVerifier.h"

#include <QByteArray>
#include <QString>

// Accepts only a package signed by one of the device's trusted publishers.
// The signature is detached, in NAME.sig beside the package NAME: the raw
// 64-byte Ed25519 signature of the 32-byte SHA-256 digest of the package's
// bytes, all volumes in order. That is exactly what
//   openssl dgst -sha256 -binary PKG | openssl pkeyutl -sign -inkey KEY.pem -rawin
// writes, so any release pipeline can sign with stock tools.
class EarlyDigest;

class SignatureVerifier : public IPkgVerifier
{
public:
    static constexpr int signatureSize = 64;
    static constexpr int digestSize = 32;

    // trustedKeyFile holds one or more PEM public keys (Ed25519), all of them
    // trusted, so that keys can be rotated. packageName is the package name
    // as given to the installer. Nothing is read before verify().
    // The package's digests may have been read ahead by `early`; its
    // reading is taken only when it covers the very files opened.
    SignatureVerifier(const QString &trustedKeyFile, const QString &packageName, EarlyDigest *early = nullptr);

    // Reads the trusted keys, the signature and every byte of the package.
    // A refusal is logged with its reason and kept in failure(). An accepted
    // package is read from then on only in blocks that match what was
    // checked (CompositeFile::serveVerifiedReads).
    bool verify(CompositeFile &pkg) override;
    qint64 bytesToVerify(CompositeFile &pkg) override;
    qint64 bytesVerified() override;

    // Why the last verify() refused; empty after it accepted.
    QString failure() const { return m_failure; }

    // True when the device has been set up for signed packages: anything
    // under that name counts, also a file that cannot be read or a dangling
    // link, so that checking never switches itself off.
    static bool isProvisioned(const QString &trustedKeyFile);
    static QString signatureFileFor(const QString &packageName);

private:
    bool refuse(const QString &reason);

    EarlyDigest *m_early = nullptr;
    QString m_keyFile;
    QString m_signatureFile;
    QString m_failure;
    qint64 m_verified = 0;
};
