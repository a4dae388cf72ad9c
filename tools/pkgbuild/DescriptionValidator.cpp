/*
 * Checks a package model for what its form alone cannot show: whether sources exist and fit a
 * chunk, destinations lie in a partition, attributes suit that partition's file system, and
 * conditions are decided by a script. validate() first gathers the decided condition ids, which
 * the later checks look up, then runs one check per kind of entry and sorts the findings by line.
 * Problems make it return false; warnings name entries that would have no effect and do not.
 * Checks that need a source or path pass over an entry where it is empty.
 */
#include "tools/pkgbuild/DescriptionValidator.h"

#include "tools/pkgbuild/PayloadCodes.h"
#include "tools/pkgbuild/TarArchiver.h"
#include "tools/tarlists/TarInventory.h"

#include "install/Partitions.h"
#include "pkg/Chunk.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>

using namespace Description;

namespace {

// Compared with header.packageType, which the reader fills from PayloadCodes::packageType(), so
// these values must stay in step with the codes given there.
constexpr quint16 servicePackage = 1;
constexpr quint16 userPackage = 2;
// A chunk's payload size is a 32-bit value.
constexpr qint64 maxEntrySize = qint64(1) << 32;

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The added slash keeps a longer name with the same beginning from matching; the bare partition
// name does not match either.
bool isExt3(const QString &destination)
{
    return destination.startsWith(PartitionName(RootfsPartition) + QLatin1Char('/'));
}

} // namespace

// Returns an empty string for a usable path, otherwise the reason. The caller adds the element
// kind and the line, which lets all kinds of entry share it.
QString DescriptionValidator::destinationProblem(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return quoted(path) + QStringLiteral(" is not an absolute path");
    // The leading slash is cut first, so the first part is the partition: /rootfs/etc/a gives
    // rootfs, etc and a. A trailing slash leaves an empty last part, which is refused, and so is a
    // lone slash.
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return quoted(path) + QStringLiteral(" is not a clean path (empty, \".\" or \"..\" component)");
    }
    // A destination names a partition by its prefix as a whole component:
    // "/bootx/..." is no partition, whatever a plain prefix test says.
    for (int id = 0; id < PartitionCount; ++id) {
        if (QLatin1Char('/') + parts.first() == PartitionName(id))
            return parts.size() > 1 ? QString()
                                    : quoted(path) + QStringLiteral(" names the partition itself, not an entry in it");
    }
    QStringList prefixes;
    for (int id = 0; id < PartitionCount; ++id)
        prefixes << PartitionName(id);
    return quoted(path) + QStringLiteral(" lies outside every partition (") + prefixes.join(QStringLiteral(", "))
        + QStringLiteral(")");
}

bool DescriptionValidator::validate(const Package &package)
{
    m_problems.clear();
    m_warnings.clear();
    m_decided.clear();
    // Gathered before any check runs, so an entry may stand above the script that decides its
    // condition in the description.
    for (const Script &script : package.scripts) {
        if (script.decides >= 0)
            m_decided.append(script.decides);
    }

    checkSysFiles(package);
    checkScripts(package);
    checkDirs(package);
    checkFiles(package);
    checkLinks(package);
    checkTars(package);

    // One warning is enough for the whole package. It goes to the first entry of the first kind
    // present, in the order below, which need not be the lowest line; 0 means there is no such
    // entry.
    if (package.header.packageType == servicePackage) {
        const int line = !package.scripts.isEmpty() ? package.scripts.first().line
            : !package.dirs.isEmpty()               ? package.dirs.first().line
            : !package.files.isEmpty()              ? package.files.first().line
            : !package.links.isEmpty()              ? package.links.first().line
            : !package.tars.isEmpty()               ? package.tars.first().line
                                                    : 0;
        if (line)
            warning(line, QStringLiteral("a service package installs system files only; "
                                         "scripts and content entries are never installed"));
    }

    // The checks run kind by kind, so their findings come out of line order. The stable sort keeps
    // findings on the same line in the order they were made.
    auto byLine = [](const Problem &a, const Problem &b) { return a.line < b.line; };
    std::stable_sort(m_problems.begin(), m_problems.end(), byLine);
    std::stable_sort(m_warnings.begin(), m_warnings.end(), byLine);
    return m_problems.isEmpty();
}

void DescriptionValidator::checkSource(const QString &kind, const QString &source, int line)
{
    if (source.isEmpty())
        return; // the reader reported the missing attribute
    // The tests form a chain, so a source gets one problem at most, the most basic one. The
    // largest size that passes is 4294967295 bytes, the top of the 32-bit range.
    const QFileInfo info(source);
    if (!info.exists())
        problem(line, kind + QStringLiteral(": source file ") + source + QStringLiteral(" does not exist"));
    else if (!info.isFile())
        problem(line, kind + QStringLiteral(": source ") + source + QStringLiteral(" is not a file"));
    else if (!info.isReadable())
        problem(line, kind + QStringLiteral(": source file ") + source + QStringLiteral(" cannot be read"));
    else if (info.size() >= maxEntrySize)
        problem(line, kind + QStringLiteral(": source file ") + source + QStringLiteral(" is 4 GiB or larger; a chunk holds less"));
}

void DescriptionValidator::checkSysFiles(const Package &package)
{
    QMap<quint32, int> seen;
    const quint16 type = package.header.packageType;
    for (const SysFile &sysFile : package.sysFiles) {
        checkSource(QStringLiteral("SYSFILE"), sysFile.source, sysFile.line);
        // The reader has reported these. Without the skip, two unknown kinds would share one code
        // and be called duplicates of each other.
        if (sysFile.code == PayloadCodes::unknownSysFile)
            continue;
        if (seen.contains(sysFile.code))
            problem(sysFile.line, QStringLiteral("SYSFILE: a second %1 (the first is on line %2)")
                                      .arg(sysFile.kindName)
                                      .arg(seen.value(sysFile.code)));
        seen.insert(sysFile.code, sysFile.line);
        // These tests rest on the order of the Chunk codes: below SERVICE_KERNEL no package type
        // installs the file, from there up to USER_KERNEL a user package does not, and USER_KERNEL
        // itself is left out by a service package. Codes above USER_KERNEL give no warning.
        if (sysFile.code < Chunk::SERVICE_KERNEL)
            warning(sysFile.line, QStringLiteral("SYSFILE: this installer never installs ") + sysFile.kindName);
        else if (sysFile.code < Chunk::USER_KERNEL && type == userPackage)
            warning(sysFile.line, QStringLiteral("SYSFILE: a user package never installs ") + sysFile.kindName);
        else if (sysFile.code == Chunk::USER_KERNEL && type == servicePackage)
            warning(sysFile.line, QStringLiteral("SYSFILE: a service package never installs ") + sysFile.kindName);
    }
}

void DescriptionValidator::checkScripts(const Package &package)
{
    QMap<QString, int> names;
    QMap<int, int> decided;
    for (const Script &script : package.scripts) {
        checkSource(QStringLiteral("SCRIPT"), script.source, script.line);
        // The installer extracts the script under its name into its script
        // directory and runs it by that path, split at blanks.
        const QString &name = script.name;
        // A name refused here is not tested for duplicates as well, so it yields one problem.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
            || name == QLatin1String("..") || name.contains(QRegularExpression(QStringLiteral("\\s"))))
            problem(script.line, QStringLiteral("SCRIPT: name ") + quoted(name)
                                     + QStringLiteral(" is not a bare file name (no directory, no blanks)"));
        else if (names.contains(name))
            problem(script.line, QStringLiteral("SCRIPT: a second script named %1 (the first is on line %2)")
                                     .arg(name)
                                     .arg(names.value(name)));
        names.insert(name, script.line);
        if (script.decides >= 0) {
            if (decided.contains(script.decides))
                problem(script.line, QStringLiteral("SCRIPT: condition %1 is already decided by the script on line %2")
                                         .arg(script.decides)
                                         .arg(decided.value(script.decides)));
            decided.insert(script.decides, script.line);
        }
    }
    // The names are compared with case, and a name taken over from the source file counts like one
    // given by NAME. No script line fits a missing script, so the header's line is used.
    if (package.header.packageType == userPackage) {
        for (const char *required : {"pre.sh", "clean.sh", "post.sh"}) {
            if (!names.contains(QLatin1String(required)))
                problem(package.header.line, QStringLiteral("a user package needs a script named ")
                                                 + QLatin1String(required));
        }
    }
}

void DescriptionValidator::checkCondition(int condition, int line)
{
    // A negative id means the entry has no condition. Example: CONDITION="5" passes only if some
    // script has DECIDES="5".
    if (condition >= 0 && !m_decided.contains(condition))
        problem(line, QStringLiteral("condition %1: no condition script decides it").arg(condition));
}

void DescriptionValidator::checkAttributes(const QString &kind, const QString &destination, const Attributes &a,
                                           int line)
{
    // Does not depend on the path, so it comes before the return below and is reported even for a
    // bad destination.
    checkCondition(a.condition, line);
    // Without a valid partition the file system is unknown, and the caller has already reported
    // the path.
    if (!destinationProblem(destination).isEmpty())
        return;
    // ext3 entries take owner, group and mode; every other partition is VFAT
    // and takes FAT flags only.
    if (isExt3(destination)) {
        if (a.hasFat)
            problem(line, kind + QStringLiteral(": FAT flags apply to VFAT partitions, not to ") + destination);
    } else {
        if (a.hasMode)
            problem(line, kind + QStringLiteral(": MODE applies to \"/rootfs\" only; ") + destination
                              + QStringLiteral(" is on a VFAT partition (use FAT)"));
        // Zero is also the value for a missing attribute, so UID="0" on a VFAT partition passes
        // without a problem.
        if (a.uid || a.gid)
            problem(line, kind + QStringLiteral(": UID and GID apply to \"/rootfs\" only; ") + destination
                              + QStringLiteral(" is on a VFAT partition"));
    }
}

void DescriptionValidator::checkDirs(const Package &package)
{
    for (const Dir &dir : package.dirs) {
        if (dir.path.isEmpty())
            continue;
        const QString why = destinationProblem(dir.path);
        if (!why.isEmpty())
            problem(dir.line, QStringLiteral("DIR: ") + why);
        checkAttributes(QStringLiteral("DIR"), dir.path, dir.attributes, dir.line);
    }
}

void DescriptionValidator::checkFiles(const Package &package)
{
    for (const File &file : package.files) {
        checkSource(QStringLiteral("FILE"), file.source, file.line);
        // An empty destination skips the path, attribute and condition checks, while the source
        // and the compression settings are still examined.
        if (!file.destination.isEmpty()) {
            const QString why = destinationProblem(file.destination);
            if (!why.isEmpty())
                problem(file.line, QStringLiteral("FILE: ") + why);
            checkAttributes(QStringLiteral("FILE"), file.destination, file.attributes, file.line);
        }
        // A "qt" stream is never decrypted by the installer.
        if (file.compression == 1 && file.encryption != 0)
            problem(file.line, QStringLiteral("FILE: a \"qt\" compressed file cannot be encrypted"));
        if (file.compression == 2 && file.dosToUnix)
            problem(file.line, QStringLiteral("FILE: DOS2UNIX converts text files, not \"flac\" sound data"));
        // A source that is missing or no regular file was reported by checkSource(), so its
        // content is not looked at.
        if (file.compression == 2 && QFileInfo(file.source).isFile()) {
            // The installer writes the decoded samples and checks them
            // against the digest, so the source is what is to be installed.
            QFile samples(file.source);
            // A file that cannot be opened gives an empty magic and so is not taken for FLAC data.
            // The size test then applies: a sample takes two bytes, so 1001 bytes cannot be whole
            // samples, while 1000 bytes are 500.
            const QByteArray magic = samples.open(QIODevice::ReadOnly) ? samples.read(4) : QByteArray();
            if (magic == "fLaC")
                problem(file.line, QStringLiteral("FILE: a \"flac\" file's SOURCE holds the samples to install "
                                                  "(16-bit little-endian, one channel), not FLAC data"));
            else if (samples.size() % 2)
                problem(file.line, QStringLiteral("FILE: a \"flac\" file's SOURCE holds 16-bit samples; ")
                                       + file.source + QStringLiteral(" has an odd size"));
        }
        if (file.encryption != 0 && !m_options.haveCipherKey)
            problem(file.line, QStringLiteral("FILE: encryption needs the cipher key (--key-file)"));
    }
}

void DescriptionValidator::checkLinks(const Package &package)
{
    for (const Link &link : package.links) {
        // Stands before the skip below, so an undecided condition is reported even when the link
        // has no path.
        checkCondition(link.condition, link.line);
        if (link.path.isEmpty())
            continue;
        const QString why = destinationProblem(link.path);
        if (!why.isEmpty())
            problem(link.line, QStringLiteral("LINK: ") + why);
        else if (!isExt3(link.path))
            problem(link.line, QStringLiteral("LINK: ") + quoted(link.path)
                                   + QStringLiteral(" lies outside \"/rootfs\"; links exist on the root file system only"));
    }
}

void DescriptionValidator::checkTars(const Package &package)
{
    for (const Tar &tar : package.tars) {
        checkCondition(tar.condition, tar.line);
        if (!tar.destination.isEmpty()) {
            const QString why = destinationProblem(tar.destination);
            if (!why.isEmpty())
                problem(tar.line, QStringLiteral("TAR: ") + why);
        }
        // Both are needed from here on, because the contents are checked against the place they
        // are unpacked to.
        if (tar.source.isEmpty() || tar.destination.isEmpty())
            continue;
        const QFileInfo info(tar.source);
        if (!info.exists()) {
            problem(tar.line, QStringLiteral("TAR: source ") + tar.source + QStringLiteral(" does not exist"));
            continue;
        }
        // A directory has yet to be archived, so TarArchiver judges its tree and the sum of its
        // data. A file is taken as a finished archive, and its own size and its members are
        // checked instead.
        if (info.isDir()) {
            for (const QString &why : TarArchiver::directoryProblems(tar.source, tar.destination))
                problem(tar.line, QStringLiteral("TAR: ") + tar.source + QStringLiteral(": ") + why);
            if (TarArchiver::directoryDataSize(tar.source) >= maxEntrySize)
                problem(tar.line, QStringLiteral("TAR: ") + tar.source
                                      + QStringLiteral(" holds 4 GiB or more; a chunk holds less"));
            continue;
        }
        if (info.size() >= maxEntrySize)
            problem(tar.line, QStringLiteral("TAR: ") + tar.source + QStringLiteral(" is 4 GiB or larger; a chunk holds less"));
        if (tar.ownerGiven)
            problem(tar.line, QStringLiteral("TAR: UID and GID apply to a directory being archived; "
                                             "an archive keeps the owners it holds"));
        QStringList problems;
        QString error;
        // A false result means the archive could not be read, with the reason in error. When it
        // can be read, the faults found in its contents arrive in problems, and each becomes a
        // problem on the TAR's line.
        if (!TarInventory::check(tar.source, tar.destination, problems, &error)) {
            problem(tar.line, QStringLiteral("TAR: ") + tar.source + QStringLiteral(" is not a readable archive: ") + error);
            continue;
        }
        for (const QString &why : problems)
            problem(tar.line, QStringLiteral("TAR: ") + tar.source + QStringLiteral(": ") + why);
    }
}
