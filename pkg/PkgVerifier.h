#pragma once

#include <QByteArray>
#include <QtGlobal>

class CompositeFile;

// Checks an opened package before it is installed.
class IPkgVerifier
{
public:
    virtual ~IPkgVerifier() = default;
    // True when the package, open for reading, is intact.
    virtual bool verify(CompositeFile &pkg) = 0;
    // How many bytes verify() reads.
    virtual qint64 bytesToVerify(CompositeFile &pkg) = 0;
    virtual qint64 bytesVerified() = 0;
};

// Accepts every package without reading it: the installer relies on the
// digests of the entries instead of the package digest.
class DoNothingVerifier : public IPkgVerifier
{
public:
    bool verify(CompositeFile &pkg) override;
    qint64 bytesToVerify(CompositeFile &pkg) override;
    qint64 bytesVerified() override;
};

// Checks the package digest: the MD5 of everything after the first 16 bytes,
// over all volumes, against those 16 bytes. For tools that inspect packages.
class DigestVerifier : public IPkgVerifier
{
public:
    bool verify(CompositeFile &pkg) override;
    qint64 bytesToVerify(CompositeFile &pkg) override;
    qint64 bytesVerified() override;

    // Of the last verify(): the digest stored in the package and the one
    // computed from its content (empty when the package is too short).
    QByteArray storedDigest() const { return stored; }
    QByteArray computedDigest() const { return computed; }

private:
    QByteArray stored;
    QByteArray computed;
    qint64 verified = 0;
};
