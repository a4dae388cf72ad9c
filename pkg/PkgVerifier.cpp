/*
 * Decides whether an opened package is intact, either by accepting it unread or by comparing its
 * stored digest with one computed from its content. The digest check first looks for a gap in the
 * volumes, then reads the package and turns each outcome into a refusal text or goes on to the
 * comparison. Results stay in the object until the next verify() resets them.
 */
#include "pkg/PkgVerifier.h"

#include "app/Log.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/PackageDigests.h"

#include <optional>

bool DoNothingVerifier::verify(CompositeFile &)
{
    return true;
}

qint64 DoNothingVerifier::bytesToVerify(CompositeFile &)
{
    return 0;
}

qint64 DoNothingVerifier::bytesVerified()
{
    return 0;
}

QString VolumeGapProblem(const CompositeFile &pkg)
{
    const QString missing = pkg.missingVolume();
    // An empty name from missingVolume() means no gap, and the empty result tells callers the
    // same.
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("Volume '") + missing + QStringLiteral("' is missing: '") + pkg.laterVolume()
           + QStringLiteral("' exists after it.");
}

bool DigestVerifier::refuse(const QString &reason)
{
    // Keeps the reason for failure() and returns false, so a caller can refuse in one return
    // statement.
    m_failure = reason;
    LogLine(QStringLiteral("    ") + reason);
    return false;
}

bool DigestVerifier::verify(CompositeFile &pkg)
{
    // Cleared first, so that an early refusal cannot show the results of a previous package.
    m_stored.clear();
    m_computed.clear();
    m_verified = 0;
    m_failure.clear();
    const QString gap = VolumeGapProblem(pkg);
    if (!gap.isEmpty())
        return refuse(gap);
    const DigestReading r = ReadPackageDigest(pkg);
    // Copied before the outcome is examined, so a refused package still reports its stored digest
    // and how far the reading got.
    m_stored = r.stored;
    m_verified = r.verified;
    switch (r.outcome) {
    case DigestReading::TooShort:
        return refuse(QStringLiteral("The package is shorter than its digest: %1 bytes of %2.")
                          .arg(r.size)
                          .arg(Chunk::digestSize));
    case DigestReading::Unreadable:
        return refuse(QStringLiteral("Cannot read the package to check its digest."));
    case DigestReading::EndedEarly:
        return refuse(QStringLiteral("Cannot read the package to check its digest: the read at byte %1 of %2 failed.")
                          .arg(r.verified)
                          .arg(r.size));
    case DigestReading::NoMd5:
    case DigestReading::Stopped:
        return refuse(QStringLiteral("Cannot compute the package digest."));
    case DigestReading::Read:
        break;
    }
    // Reached only after a complete reading; after any other outcome the computed digest stays
    // empty.
    m_computed = r.computed;
    if (m_computed == m_stored)
        return true;
    QString reason = QStringLiteral("Digest does not match: the package is damaged or incomplete.");
    // Volumes are written at one size and only the last is shorter: a last
    // volume as long as the first may have had a further one.
    const int count = pkg.volumeCount();
    // A single volume would always equal itself, hence the count. Sizes 100, 100, 40 give no hint;
    // 100, 100, 100 name the next volume.
    if (count > 1 && pkg.volumeSize(count - 1) == pkg.volumeSize(0))
        reason += QStringLiteral(" Volume '") + pkg.nextVolumeName() + QStringLiteral("' may be missing.");
    return refuse(reason);
}

qint64 DigestVerifier::bytesToVerify(CompositeFile &pkg)
{
    return pkg.size();
}

qint64 DigestVerifier::bytesVerified()
{
    return m_verified;
}
