/*
 * Runs a full check of one package and prints each finding as it is made, without stopping at the
 * first. verify() opens the package, settles whether the installer would refuse it, passes each
 * entry to the check that fits its kind, and then looks at the scripts as a set. Findings go
 * through bad(), badPackage() and warn(), whose counters give the verdict at the end. Those
 * counters start at zero with the object and are not reset by verify(), so each run needs a new
 * object.
 */
#include "tools/pkginfo/PackageVerifier.h"

#include "tools/pkginfo/PackageContents.h"

#include "app/Output.h"
#include "chunks/EntryAttributes.h"
#include "install/Partitions.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"
#include "pkg/HeaderChunk.h"
#include "pkg/BlockCipherStrategy.h"
#include "pkg/KeyProvider.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "pkg/SignatureVerifier.h"
#include "steps/ScriptChunk.h"

#include <QCryptographicHash>
#include <QSet>
#include <QTextStream>

namespace {

// The least time between two progress lines; the first line and the one that reaches the total are
// exempt.
constexpr qint64 progressIntervalMs = 2000;

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The kinds whose entries carry a condition that gates them.
bool isGatedByCondition(PayloadKind kind)
{
    // No default label here, so a compiler that checks enum switches can point out a kind added
    // later and not yet sorted into either group.
    switch (kind) {
    case PayloadKind::Directory:
    case PayloadKind::File:
    case PayloadKind::Link:
    case PayloadKind::Tar:
        return true;
    case PayloadKind::Description:
    case PayloadKind::Header:
    case PayloadKind::SystemFile:
    case PayloadKind::Script:
    case PayloadKind::Unknown:
        return false;
    }
    // Reached only by a value that matches no case above; it counts as not gated.
    return false;
}

} // namespace

PackageVerifier::PackageVerifier(const QString &fileName)
    : m_fileName(fileName)
{
}

// Reports and counts but does not end the check: the caller decides whether to go on with the
// entry. One count is enough to turn a Good verdict into Damaged.
void PackageVerifier::bad(const ContentEntry &entry, const QString &why)
{
    ++m_bad;
    PrintLine(QStringLiteral("BAD ") + entry.label() + QStringLiteral(": ") + why);
}

// Counted for the summary line only; a package with warnings and nothing bad is still Good.
void PackageVerifier::warn(const ContentEntry &entry, const QString &why)
{
    ++m_warnings;
    PrintLine(QStringLiteral("WARNING ") + entry.label() + QStringLiteral(": ") + why);
}

// Shares its counter with bad(), so the bad total in the summary mixes entry and package findings.
void PackageVerifier::badPackage(const QString &why)
{
    ++m_bad;
    PrintLine(QStringLiteral("BAD package: ") + why);
}

void PackageVerifier::progress(qint64 done, qint64 total)
{
    if (!m_showProgress)
        return;
    // The clock is invalid until the first line is printed, so that line is not held back, and
    // neither is one with done at or past total. Everything between waits out the interval.
    if (done < total && m_progressClock.isValid() && m_progressClock.elapsed() < progressIntervalMs)
        return;
    m_progressClock.start();
    // The percentage is whole-number division: 50 of 200 bytes gives 25%. A total of zero is shown
    // as 100% and not divided by.
    QTextStream(stderr) << QStringLiteral("ozm-pkg-info: verifying: %1% (%2 of %3 bytes)")
                               .arg(total > 0 ? done * 100 / total : 100)
                               .arg(done)
                               .arg(total)
                        << Qt::endl;
}

// A reason for refusal is kept in a local string while the checks go on, so a package the
// installer would refuse still gets its entries examined, as long as it could be read. Refused
// takes precedence over Damaged when both apply.
PackageVerifier::Verdict PackageVerifier::verify()
{
    PackageContents contents(m_fileName);
    const PackageContents::Outcome opened = contents.open();
    CompositeFile &pkg = contents.package();
    // Only a package that did not open ends here. One that opened but could not be read through
    // goes on to the digest and signature checks first, because their failure may explain the
    // problem better.
    if (!pkg.isOpen()) {
        m_problem = contents.problem();
        return Refused;
    }
    // Has to be set before the first call of progress(), which prints nothing while it is false.
    m_showProgress = m_progressAlways || pkg.size() >= progressThreshold;
    PrintLine(QStringLiteral("Package: ") + pkg.fileName());
    for (int i = 0; i < pkg.volumeCount(); ++i)
        PrintLine(QStringLiteral("Volume %1: %2 (%3 bytes)").arg(i + 1).arg(pkg.volumeName(i)).arg(pkg.volumeSize(i)));

    // The package digest over all volumes, as the installer's check reads it.
    if (m_showProgress)
        QTextStream(stderr) << QStringLiteral("ozm-pkg-info: checking the package digest (%1 bytes)").arg(pkg.size())
                            << Qt::endl;
    if (!pkg.missingVolume().isEmpty())
        PrintLine(QStringLiteral("Volume %1: %2 MISSING (%3 exists after it)")
                      .arg(pkg.volumeCount() + 1)
                      .arg(pkg.missingVolume(), pkg.laterVolume()));
    // The installer's own digest check; a device without trusted keys
    // refuses the package on it (with keys, the signature decides).
    QString refusal;
    DigestVerifier digest;
    const bool digestOk = digest.verify(pkg);
    if (digestOk) {
        PrintLine(QStringLiteral("Digest: matches"));
    } else {
        PrintLine(QStringLiteral("Digest: DOES NOT MATCH"));
        // With trusted keys set, a wrong digest is counted as bad but is no refusal. If the
        // signature then proves valid and nothing else refuses the package, the verdict is
        // Damaged.
        badPackage(digest.failure());
        if (m_trustedKeys.isEmpty())
            refusal = digest.failure();
    }

    if (!m_trustedKeys.isEmpty()) {
        SignatureVerifier signature(m_trustedKeys, m_fileName);
        if (signature.verify(pkg)) {
            PrintLine(QStringLiteral("Signature: valid, by a trusted key"));
        } else {
            refusal = signature.failure();
            PrintLine(QStringLiteral("Signature: NOT VALID: ") + refusal);
        }
    }
    if (opened == PackageContents::Unreadable) {
        // A digest or signature failure is preferred to the reading problem as the explanation.
        // When the digest is wrong and no header was found either, the next lines replace both
        // with the message that this is not a package.
        m_problem = refusal.isEmpty() ? contents.problem() : refusal;
        if (!digestOk && !contents.headerFound())
            m_problem = PackageContents::notAPackage(digest.failure());
        return Refused;
    }
    // The library version is named only if nothing refused the package earlier, so problem() keeps
    // the first reason.
    if (refusal.isEmpty() && !contents.libraryAccepted())
        refusal = Pkg::incompatibilityMessage(contents.header().installerLibMajor(), contents.header().installerLibMinor());
    const quint32 type = HeaderChunk::packageType();
    if (type < HeaderChunk::ServicePackage || type > HeaderChunk::MaintenancePackage)
        badPackage(QStringLiteral("unknown package type %1: the installer refuses it").arg(type));

    for (const ContentEntry &entry : contents.entries()) {
        // Entries that are not decoded print nothing of their own, so the entry's offset moves the
        // progress on between the larger ones.
        progress(entry.offset, pkg.size());
        checkEntry(contents, entry);
    }
    progress(pkg.size(), pkg.size());
    checkPackageScripts(contents);

    // The first number counts all entries, including those checkEntry() passes over. The other two
    // count findings, not entries: one tar with three list problems adds three.
    PrintLine(QStringLiteral("Checked %1 chunks: %2 bad, %3 warnings.")
                  .arg(contents.entries().size())
                  .arg(m_bad)
                  .arg(m_warnings));
    if (!refusal.isEmpty()) {
        m_problem = refusal;
        return Refused;
    }
    if (m_bad > 0) {
        m_problem = QStringLiteral("%1 bad entries or package checks").arg(m_bad);
        return Damaged;
    }
    PrintLine(QStringLiteral("Every check passed."));
    return Good;
}

// Reports the fault itself, so a caller that gets false only has to stop and must not call bad()
// again. The partition is looked up first, since leaving a partition means something only for a
// path that lies in one.
bool PackageVerifier::destinationUsable(const ContentEntry &entry)
{
    if (PartitionOfPath(entry.destination) == NoPartition) {
        bad(entry, QStringLiteral("the destination lies outside every partition"));
        return false;
    }
    if (!destinationStaysInside(entry.destination, PathScope::Text)) {
        bad(entry, QStringLiteral("the destination leaves its partition"));
        return false;
    }
    return true;
}

void PackageVerifier::checkEntry(PackageContents &contents, const ContentEntry &entry)
{
    const PayloadKind kind = entry.kind();
    // Comes before the readability test, so a header or unknown chunk is not reported here even if
    // it is unreadable.
    if (kind == PayloadKind::Header || kind == PayloadKind::Unknown)
        return;
    if (!entry.readable()) {
        bad(entry, entry.cut ? QStringLiteral("the chunk is cut short by the end of the package") : entry.problem);
        return;
    }
    switch (kind) {
    case PayloadKind::Header:
    case PayloadKind::Unknown:
    case PayloadKind::Description:
        return;
    case PayloadKind::Directory:
        destinationUsable(entry);
        return;
    case PayloadKind::Link:
        // A negative condition means the link is unconditional and the failure is certain, hence
        // bad. With a condition, the failure depends on the device, hence a warning.
        if (!isExt3Destination(entry.destination)) {
            if (entry.condition < 0)
                bad(entry, QStringLiteral("links exist on /rootfs only: the installer fails on this one"));
            else
                warn(entry, QStringLiteral("links exist on /rootfs only: the installer fails on this one when its condition holds"));
            return;
        }
        destinationUsable(entry);
        return;
    case PayloadKind::Tar:
        // An archive with an unusable destination is not read at all; the destination is its only
        // finding.
        if (destinationUsable(entry))
            checkTar(contents, entry);
        return;
    case PayloadKind::Script:
        // For a script the destination field holds its name.
        if (!ScriptChunk::isBareFileName(entry.destination)) {
            bad(entry, QStringLiteral("the script name is not a bare file name"));
            return;
        }
        checkStoredData(contents, entry);
        return;
    case PayloadKind::File:
        if (!destinationUsable(entry))
            return;
        // The comparison relies on CompressionFlac being the highest known code; a new code above
        // it has to move this limit.
        if (entry.compression > CompressionFlac) {
            bad(entry, QStringLiteral("unknown compression code %1").arg(entry.compression));
            return;
        }
        // The encryption code matters only for stored bytes that are not Qt-compressed. An empty
        // file passes without a key, whatever its encryption field says.
        if (entry.compression != CompressionQt && entry.storedSize > 0) {
            if (entry.encryption > EncryptionDes) {
                bad(entry, QStringLiteral("unknown encryption code %1").arg(entry.encryption));
                return;
            }
            // Tested before decoding, so that a missing key is named as such and does not show up
            // as undecodable data.
            if (entry.encryption != EncryptionNone && !KeyProvider::instance()->key()) {
                bad(entry, QStringLiteral("encrypted, and no cipher key in '") + KeyProvider::keyFile()
                               + QStringLiteral("' (give --key-file)"));
                return;
            }
        }
        checkStoredData(contents, entry);
        return;
    case PayloadKind::SystemFile:
        checkStoredData(contents, entry);
        return;
    }
}

void PackageVerifier::checkStoredData(PackageContents &contents, const ContentEntry &entry)
{
    QByteArray md5;
    qint64 bytes = 0;
    // Decoded bytes stand for their share of the stored ones. Called on the
    // digest's thread while this one waits for the extraction.
    const qint64 total = contents.package().size();
    // At least 1, because the lambda below divides by it and an empty entry has size 0.
    const qint64 decodedSize = qMax<qint64>(entry.size, 1);
    const auto decoded = [&](qint64 n) {
        // With 400 stored bytes and a size of 1000, 500 decoded bytes count as 200 stored ones.
        // The cap holds the position inside the entry when more is decoded than the size field
        // says: 3000 bytes would give 1200 and count as 400.
        progress(entry.dataOffset + qMin(entry.storedSize, n * entry.storedSize / decodedSize), total);
    };
    if (!contents.decodeDigest(entry, md5, bytes, decoded)) {
        QString why = QStringLiteral("the stored data cannot be decoded");
        // Encryption is asked about first, since a wrong key and real damage can look alike once
        // decoding fails.
        if (entry.encryption == EncryptionBlowFish || entry.encryption == EncryptionDes)
            why += QStringLiteral(" (damaged, or encrypted with another cipher key)");
        else if (entry.compression == CompressionQt)
            why += QStringLiteral(" (damaged zlib records)");
        else if (entry.compression == CompressionFlac)
            why += QStringLiteral(" (damaged FLAC stream)");
        bad(entry, why);
        return;
    }
    if (md5 != entry.md5) {
        bad(entry, QStringLiteral("MD5 of the decoded content is %1, the entry's digest %2").arg(hex(md5), hex(entry.md5)));
        return;
    }
    // Reached only when the digest matches, so the content is intact and just the size field
    // disagrees; that makes it a warning.
    if (entry.type == Chunk::FILE && bytes != entry.size)
        warn(entry, QStringLiteral("decodes to %1 bytes, its size field says %2").arg(bytes).arg(entry.size));
}

// Goes over the archive twice: once as raw stored bytes for the digest, then member by member for
// the lists. A digest mismatch does not stop the second pass, so one archive can be reported for
// both.
void PackageVerifier::checkTar(PackageContents &contents, const ContentEntry &entry)
{
    // The archive digest, which the installer reads and does not compare:
    // a mismatch still means the archive is not the one that was packed.
    QCryptographicHash archiveMd5(QCryptographicHash::Md5);
    CompositeFile &pkg = contents.package();
    if (pkg.seek(entry.dataOffset)) {
        std::unique_ptr<char[]> buffer(new char[1024 * 1024]);
        qint64 remaining = entry.storedSize;
        while (remaining > 0) {
            // Reads at most 1 MiB at a time and never past the entry: 2.5 MiB of stored data takes
            // reads of 1, 1 and 0.5 MiB if each is filled.
            const qint64 n = pkg.read(buffer.get(), qMin<qint64>(remaining, 1024 * 1024));
            if (n <= 0)
                break;
            archiveMd5.addData(QByteArrayView(buffer.get(), n));
            remaining -= n;
        }
        // After a short read some bytes remain, and the digest of a partial archive would say
        // nothing, so it is not compared.
        if (remaining == 0 && archiveMd5.result() != entry.md5)
            bad(entry, QStringLiteral("MD5 of the archive is %1, the entry's digest %2")
                           .arg(hex(archiveMd5.result()), hex(entry.md5)));
    }

    TarContents tar;
    const qint64 total = pkg.size();
    if (!contents.readTar(entry, true, tar, [&](qint64 position) { progress(position, total); })) {
        bad(entry, QStringLiteral("the archive cannot be read through: ") + tar.error);
        return;
    }
    // Has to come before the inventory is asked for problems, as an oversized list ends the check
    // of this archive.
    if (tar.listTooLarge) {
        bad(entry, QStringLiteral("a list file is larger than %1 bytes").arg(PackageContents::maxListFileSize));
        return;
    }
    // What the installer's check after unpacking fails on is bad; members
    // the lists leave out are installed and never checked.
    for (const QString &problem : tar.inventory->problems(TarInventory::Scope::InstallerChecks))
        bad(entry, problem);
    for (const QString &problem : tar.inventory->problems(TarInventory::Scope::Coverage))
        warn(entry, problem + QStringLiteral(" (installed, never checked)"));
}

// Collects from all scripts before judging any entry, so a script may stand after the entries
// whose condition it decides.
void PackageVerifier::checkPackageScripts(PackageContents &contents)
{
    QSet<QString> scripts;
    QSet<int> decided;
    for (const ContentEntry &entry : contents.entries()) {
        // An unreadable script does not count as present: a damaged pre.sh in a user package is
        // reported both as a bad entry and as missing.
        if (entry.type == Chunk::SCRIPT && entry.readable()) {
            scripts.insert(entry.destination);
            if (entry.decides >= 0)
                decided.insert(entry.decides);
        }
    }
    const quint32 type = HeaderChunk::packageType();
    if (type == HeaderChunk::UserPackage) {
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
            if (!scripts.contains(QLatin1String(name)))
                badPackage(QStringLiteral("a user package needs %1, which it does not carry").arg(QLatin1String(name)));
        }
    }
    // Adds to the findings above: a user package with no scripts gets four, one for each name and
    // this one, while a maintenance package gets only this one.
    if ((type == HeaderChunk::UserPackage || type == HeaderChunk::MaintenancePackage) && scripts.isEmpty())
        badPackage(QStringLiteral("no script chunk: the installer's condition step fails without one"));
    for (const ContentEntry &entry : contents.entries()) {
        // An entry with condition 3 is warned about when no readable script decides 3. Negative
        // conditions are skipped, as such entries are not gated.
        if (entry.readable() && entry.condition >= 0 && !decided.contains(entry.condition)
            && isGatedByCondition(entry.kind()))
            warn(entry, QStringLiteral("no script decides condition %1: never installed").arg(entry.condition));
    }
}
