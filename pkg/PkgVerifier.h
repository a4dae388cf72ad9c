#pragma once

#include <QByteArray>
#include <QString>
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

// Accepts every package without reading it.
class DoNothingVerifier : public IPkgVerifier
{
public:
    bool verify(CompositeFile &pkg) override;
    qint64 bytesToVerify(CompositeFile &pkg) override;
    qint64 bytesVerified() override;
};

// Checks the package digest: the MD5 of everything after the first 16 bytes,
// over all volumes, against those 16 bytes. What a device without trusted
// signing keys relies on before anything of the package runs, and what the
// package tools call the installer's verdict.
class DigestVerifier : public IPkgVerifier
{
public:
    // The digest is read here, when the package is opened, never ahead: a
    // file can change without its size, inode or times showing it (a write
    // through a shared mapping), and nothing checks these bytes again when
    // they are used.
    DigestVerifier() = default;

    // A refusal is logged with its reason and kept in failure().
    bool verify(CompositeFile &pkg) override;
    qint64 bytesToVerify(CompositeFile &pkg) override;
    qint64 bytesVerified() override;

    // Why the last verify() refused; empty after it accepted.
    QString failure() const { return m_failure; }

    // Of the last verify(): the digest stored in the package and the one
    // computed from its content (empty when the package is too short).
    QByteArray storedDigest() const { return stored; }
    QByteArray computedDigest() const { return computed; }

private:
    bool refuse(const QString &reason);

    QByteArray stored;
    QByteArray computed;
    qint64 verified = 0;
    QString m_failure;
};

// The refusal for a package whose volume list has a gap (a volume missing
// while a later one exists); empty when there is none.
QString VolumeGapProblem(const CompositeFile &pkg);
