#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

class BlockDigests;
class CompositeFile;

// Reading a whole package for its digests, apart from judging them: the
// verifiers judge what these read when the package is opened, and
// EarlyDigest reads the signature's ahead of that, on a thread of its own.

// What reading a package for its MD5 digest found.
struct DigestReading
{
    enum Outcome {
        Read,         // stored and computed are both there
        TooShort,     // fewer bytes than the digest itself
        Unreadable,   // the digest bytes could not be read
        EndedEarly,   // the content ended before the package's size
        NoMd5,        // the digest could not be computed
        Stopped,      // asked to stop; no verdict
    };
    Outcome outcome = Stopped;
    qint64 size = 0;
    qint64 verified = 0;
    QByteArray stored;
    QByteArray computed;
};

// Reads the whole package, open for reading, from its first byte. `stop`,
// when given, is looked at between blocks.
DigestReading ReadPackageDigest(CompositeFile &pkg, const std::atomic<bool> *stop = nullptr);

// The SHA-256 digest of the whole package from its first byte; false
// when it cannot be read to its end. With `blocks` (started for the
// package's size), what checks its blocks later is recorded on the way.
// `stop`, when given, is looked at between blocks and fails the digest.
bool ReadPackageSha256(CompositeFile &pkg, QByteArray &digest, qint64 *bytesRead = nullptr,
                       BlockDigests *blocks = nullptr, const std::atomic<bool> *stop = nullptr);
