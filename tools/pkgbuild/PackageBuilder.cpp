/*
 * Turns a package description into a finished package file, split into volumes and signed if the
 * options ask for it. build() opens a work directory, fills a PackageWriter through the add
 * methods, has it write and sign the package there, and hands the result to publish(), which moves
 * it to the output name. Each add method maps description entries to payload fields and adds one
 * chunk per entry, first preparing in the work directory what cannot be taken as it stands. A step
 * that fails stores its text through fail() and returns false, which ends the build. FLAC entries
 * are the one part that runs on several threads.
 */
#include "tools/pkgbuild/PackageBuilder.h"

#include "tools/pkgbuild/LineEnds.h"
#include "tools/pkgbuild/TarArchiver.h"

#include "tools/pkgwriter/BuildTime.h"
#include "tools/pkgwriter/DirPayload.h"
#include "tools/pkgwriter/FilePayload.h"
#include "tools/pkgwriter/LinkPayload.h"
#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"
#include "tools/pkgwriter/StoredData.h"
#include "tools/pkgwriter/SysFilePayload.h"
#include "tools/pkgwriter/TarPayload.h"

#include "chunks/EntryAttributes.h"
#include "install/DurableFile.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

using namespace Description;

namespace {

// Below this a package is written too fast for progress lines to help.
constexpr qint64 progressThreshold = 16 * 1024 * 1024;

// The attribute block of an entry: on ext3 owner, group and the mode given
// (or `defaultMode`), on VFAT the FAT flags in the mode's high byte.
AttributeBlock attributeBlock(const Attributes &a, const QString &destination, quint16 defaultMode)
{
    AttributeBlock block;
    // The condition, owner and mode travel in one block. On VFAT uid and gid keep the block's own
    // defaults, since only the flags are set there.
    block.conditionId = qint16(a.condition);
    if (isExt3Destination(destination)) {
        block.uid = a.uid;
        block.gid = a.gid;
        block.mode = a.hasMode ? a.mode : defaultMode;
    } else {
        // Flags 0x21 become mode 0x2100; the low byte stays zero.
        block.mode = quint16(a.fatFlags) << 8;
    }
    return block;
}

// A source file's own permission bits, the mode of a file without MODE.
quint16 permissionBits(const QString &path)
{
    struct stat st;
    // stat() follows symbolic links, so a linked source gives the mode of the file it points to. A
    // source that cannot be examined falls back to the default mode instead of failing here.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return FilePayloadFields::defaultAttributes().mode;
    // Drops the file type and keeps the permissions with setuid, setgid and sticky: 0100755
    // becomes 0755.
    return quint16(st.st_mode & 07777);
}

} // namespace

// The package is held by reference and must outlive the builder; the description bytes and the
// options are copied.
PackageBuilder::PackageBuilder(const Package &package, const QByteArray &descriptionBytes, const Options &options)
    : m_package(package), m_descriptionBytes(descriptionBytes), m_options(options)
{
}

void PackageBuilder::report(const QString &line) const
{
    // The callback is optional, and calling an empty std::function would throw.
    if (m_options.report)
        m_options.report(line);
}

bool PackageBuilder::fail(const QString &text)
{
    // Returning false lets a caller record the error and leave in a single statement.
    m_error = text;
    return false;
}

QString PackageBuilder::workPath(const QString &name)
{
    // The running number keeps equal file names apart: two sources called run.sh become 1-run.sh
    // and 2-run.sh. Needs m_work, so it may be called only while build() is running.
    return m_work->filePath(QStringLiteral("%1-%2").arg(++m_workFiles).arg(name));
}

bool PackageBuilder::converted(const QString &source, QString &path)
{
    // The caller's path is replaced by that of the copy, so later steps read the converted text
    // and the source stays untouched.
    path = workPath(QFileInfo(source).fileName());
    QString error;
    if (!LineEnds::dosToUnix(source, path, &error))
        return fail(QStringLiteral("converting line ends: ") + error);
    return true;
}

bool PackageBuilder::build()
{
    m_volumes.clear();
    const QFileInfo output(m_options.output);
    const QString outputName = output.fileName();
    // Next to the output, so that the finished volumes are renamed into
    // place on the same file system.
    QTemporaryDir work(output.absolutePath() + QStringLiteral("/.") + outputName + QStringLiteral(".build-XXXXXX"));
    if (!work.isValid())
        return fail(QStringLiteral("cannot create a work directory in ") + output.absolutePath() + QStringLiteral(": ")
                    + work.errorString());
    m_work = &work;
    // m_work points at a local object. The guard is declared after it and so runs before it is
    // destroyed, on every way out, leaving no dangling pointer.
    auto forgetWork = qScopeGuard([this] { m_work = nullptr; });

    const Header &h = m_package.header;
    HeaderFields header;
    header.packageType = h.packageType;
    header.flags = HeaderFields::flagsFor(h.format, h.revision);
    // One header entry per pair of machine and customization: a machine with two customizations
    // and one with a single one give three entries. A machine without any adds none.
    for (const MachineEntry &machine : h.machines) {
        for (const QString &customization : machine.customizations)
            header.entries << HeaderFields::Entry{machine.machId, customization.toLatin1()};
    }
    header.description = h.description;
    // The name the package will finally have, not its path in the work directory.
    header.packageName = outputName;

    PackageWriter writer;
    writer.addHeader(header);
    writer.addXml(m_descriptionBytes);
    // The order of these calls is the order of the chunks in the package. The first one that fails
    // stops the rest and has already set the error.
    if (!addSysFiles(writer) || !addScripts(writer) || !addDirs(writer) || !addFiles(writer) || !addLinks(writer)
        || !addTars(writer))
        return false;

    // Asked only now that all chunks are added, since the size decides whether progress is shown.
    const qint64 total = writer.packageSize();
    int shown = 0; // percent last reported
    if (total >= progressThreshold) {
        report(QStringLiteral("writing %1: 0% of %2 MiB").arg(outputName).arg(total >> 20));
        writer.setProgress([this, &shown, outputName](qint64 written, qint64 all) {
            const int percent = all > 0 ? int(written * 100 / all) : 100;
            // Reports only when a new ten is reached: 9 to 10 prints a line, 10 to 19 prints none,
            // and a jump from 8 to 23 prints just 23%.
            if (percent / 10 > shown / 10) {
                shown = percent;
                report(QStringLiteral("writing %1: %2% of %3 MiB").arg(outputName).arg(percent).arg(all >> 20));
            }
        });
    }
    writer.setVolumeSize(m_options.volumeSize);
    const QString built = work.filePath(outputName);
    QString error;
    if (!writer.write(built, &error))
        return fail(QStringLiteral("writing the package: ") + error);
    // The signature is made over the package in the work directory, before anything under the
    // output name is touched; publish() expects it beside the first volume, with .sig appended.
    if (!m_options.signKey.isEmpty() && !signPackage(built, m_options.signKey, &error))
        return fail(QStringLiteral("signing the package: ") + error);
    // The work directory must still exist here, as the volumes are renamed out of it.
    return publish(built, int(writer.writtenVolumes().size()), !m_options.signKey.isEmpty());
}

bool PackageBuilder::publish(const QString &builtFirstVolume, int volumeCount, bool signature)
{
    const QString builtSignature = builtFirstVolume + QStringLiteral(".sig");
    // Everything is flushed before the first rename, so that a power loss cannot leave the final
    // name on a file whose data never reached the disk. A failure up to this point leaves an
    // earlier package intact.
    if (signature && !DurableFile::flush(builtSignature))
        return fail(QStringLiteral("cannot flush ") + builtSignature);
    for (int k = 1; k <= volumeCount; ++k) {
        if (!DurableFile::flush(PackageWriter::volumeName(builtFirstVolume, k)))
            return fail(QStringLiteral("cannot flush ") + PackageWriter::volumeName(builtFirstVolume, k));
    }
    const QString &output = m_options.output;
    // The first volume is what names the package: it goes first and comes
    // back last, so that at no moment a mix of old and new volumes stands
    // under the package's name.
    if (QFileInfo::exists(output) && !QFile::remove(output))
        return fail(QStringLiteral("cannot replace ") + output);
    // Removes the surplus of a longer earlier build: with 2 new volumes and 5 old ones, volumes 3,
    // 4 and 5 go. The search ends at the first number that has no file.
    for (int k = volumeCount + 1; QFileInfo::exists(PackageWriter::volumeName(output, k)); ++k)
        QFile::remove(PackageWriter::volumeName(output, k));
    // An earlier build's signature does not belong to this package.
    const QString signatureFile = output + QStringLiteral(".sig");
    if (QFileInfo::exists(signatureFile) && !QFile::remove(signatureFile))
        return fail(QStringLiteral("cannot replace ") + signatureFile);
    // The signature is in place before the first volume appears, so a package seen under its name
    // already has it.
    if (signature && !QFile::rename(builtSignature, signatureFile))
        return fail(QStringLiteral("cannot move the signature to ") + signatureFile);
    // Counts down so that volume 1 comes last. QFile::rename() does not overwrite, hence the
    // removal before it; that result is not checked because a missing target is normal, and a
    // target that could not be removed makes the rename fail.
    for (int k = volumeCount; k >= 1; --k) {
        const QString target = PackageWriter::volumeName(output, k);
        QFile::remove(target);
        if (!QFile::rename(PackageWriter::volumeName(builtFirstVolume, k), target))
            return fail(QStringLiteral("cannot move the package to ") + target);
        // Volumes arrive as 3, 2, 1; prepending lists them as 1, 2, 3.
        m_volumes.prepend(target);
    }
    // The renames are entries in the directory, which needs its own flush to make them durable.
    DurableFile::flushDirectory(QFileInfo(output).absolutePath());
    return true;
}

bool PackageBuilder::addSysFiles(PackageWriter &writer)
{
    // One chunk per kind, in code order; the description may list them in
    // any order.
    QList<SysFile> sysFiles = m_package.sysFiles;
    // Sorts a copy, as the package is const. Entries with equal codes keep the description's
    // order.
    std::stable_sort(sysFiles.begin(), sysFiles.end(),
                     [](const SysFile &a, const SysFile &b) { return a.code < b.code; });
    for (const SysFile &sysFile : sysFiles) {
        SysFilePayloadFields fields;
        fields.sourceFile = sysFile.source;
        ChunkPayload payload;
        QString error;
        if (!fields.payload(payload, &error))
            return fail(QStringLiteral("SYSFILE ") + sysFile.kindName + QStringLiteral(": ") + error);
        writer.addChunk(sysFile.code, payload);
    }
    return true;
}

bool PackageBuilder::addScripts(PackageWriter &writer)
{
    for (const Script &script : m_package.scripts) {
        ScriptPayloadFields fields;
        fields.name = script.name;
        // A script that decides a condition carries that condition's number, 0 included; a
        // negative value marks an ordinary script.
        fields.condition = script.decides >= 0 ? quint16(script.decides) : ScriptPayloadFields::ordinaryScript;
        fields.sourceFile = script.source;
        if (script.dosToUnix && !converted(script.source, fields.sourceFile))
            return false;
        ChunkPayload payload;
        QString error;
        if (!fields.payload(payload, &error))
            return fail(QStringLiteral("SCRIPT ") + script.name + QStringLiteral(": ") + error);
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    return true;
}

bool PackageBuilder::addDirs(PackageWriter &writer)
{
    for (const Dir &dir : m_package.dirs) {
        DirPayloadFields fields;
        fields.path = dir.path;
        fields.attributes = attributeBlock(dir.attributes, dir.path, DirPayloadFields::defaultAttributes().mode);
        writer.addChunk(Chunk::DIR, fields.payload());
    }
    return true;
}

bool PackageBuilder::addFiles(PackageWriter &writer)
{
    std::vector<FilePayloadFields> files;
    std::vector<bool> large;
    for (const File &file : m_package.files) {
        const QFileInfo info(file.source);
        FilePayloadFields fields;
        fields.destination = file.destination;
        // Mode and time are taken from the original source even when a converted copy is packed,
        // because the copy has a mode and time of its own.
        fields.attributes = attributeBlock(file.attributes, file.destination, permissionBits(file.source));
        fields.compression = file.compression;
        fields.encryption = file.encryption;
        // The source's own time travels with it (date/time mode 2).
        const QDateTime modified = BuildTime::sourceTime(info.lastModified().toSecsSinceEpoch());
        fields.date = modified.toString(QStringLiteral("MM/dd/yyyy"));
        fields.time = modified.toString(QStringLiteral("hh:mm"));
        fields.source = file.source;
        if (file.dosToUnix && !converted(file.source, fields.source))
            return false;
        // An empty storedPath marks an entry that is neither compressed nor encrypted; the steps
        // below test for that.
        if (file.compression != 0 || file.encryption != 0)
            fields.storedPath = workPath(info.fileName() + QStringLiteral(".stored"));
        files.push_back(fields);
        large.push_back(info.size() >= progressThreshold);
    }
    std::vector<QString> errors(files.size());
    std::vector<bool> prestored(files.size(), false);
    // All fields are gathered before this call, since the jobs hold references into the vector and
    // it must not grow while they run.
    prestoreFlac(files, large, prestored, errors);
    for (size_t i = 0; i < files.size(); ++i) {
        FilePayloadFields &fields = files[i];
        // Going through the entries in order makes the lowest failed one the error reported,
        // whichever job failed first.
        if (!errors[i].isEmpty())
            return fail(QStringLiteral("FILE ") + fields.destination + QStringLiteral(": ") + errors[i]);
        // Entries already encoded were announced when their job started.
        if (!prestored[i] && large[i] && !fields.storedPath.isEmpty())
            report(QStringLiteral("storing ") + m_package.files[int(i)].source);
        QString error;
        ChunkPayload payload;
        if (!fields.payload(payload, &error))
            return fail(QStringLiteral("FILE ") + fields.destination + QStringLiteral(": ") + error);
        writer.addChunk(Chunk::FILE, payload);
    }
    return true;
}

// FLAC encoding is most of a sound package's build and one entry's stream
// cannot be split, so the FLAC entries are encoded side by side, each into
// its own work file, at most compressionThreads() at a time (an encoder
// holds about 1 MiB). The chunks are still put together in description
// order, so the package is the same for any thread count. Entries are
// started in order and none after a failure: the error kept for the
// lowest failed entry is the one a build one by one would report.
void PackageBuilder::prestoreFlac(std::vector<FilePayloadFields> &files, const std::vector<bool> &large,
                                  std::vector<bool> &prestored, std::vector<QString> &errors)
{
    const int threads = StoredData::compressionThreads();
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    bool failed = false;
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        FilePayloadFields &fields = files[i];
        if (fields.compression != CompressionFlac || fields.storedPath.isEmpty())
            continue;
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return running < threads || failed; });
            if (failed)
                break;
            // Counted here and not in the job, so that a job launched but not yet running already
            // takes up a place under the limit.
            ++running;
        }
        // Called from the starting thread, never from a job, so the callback need not be
        // thread-safe.
        if (large[i])
            report(QStringLiteral("storing ") + m_package.files[int(i)].source);
        // The index is captured by value because the loop moves on. The rest is captured by
        // reference, which holds only because every job is waited for before this function
        // returns.
        jobs.push_back(std::async(std::launch::async, [&, i] {
            FilePayloadFields &f = files[i];
            QString error;
            // The content's digest and size come from the very bytes the
            // encoder was given: a source changed meanwhile cannot go out
            // under a digest of other bytes.
            SourceRead read;
            // Runs without the lock, otherwise the entries would be encoded one after another.
            const bool ok = StoredData::store(f.source, f.compression, f.encryption, f.storedPath, &error, &read);
            // The lock is needed even though each job writes its own index: std::vector<bool>
            // packs its elements into shared words, so neighbouring writes would collide.
            std::lock_guard<std::mutex> lock(mutex);
            if (ok) {
                f.digest = read.md5.result();
                f.size = read.bytes;
                f.storedAsIs = f.storedPath;
                prestored[i] = true;
            } else {
                // addFiles() takes an empty text as success, so a failure without a message is
                // given one.
                errors[i] = error.isEmpty() ? QStringLiteral("cannot store ") + f.source : error;
                failed = true;
            }
            --running;
            // The loop above is the only waiter, so waking one is enough.
            finished.notify_one();
        }));
    }
    // Also reached after a failure: jobs still running use the locals of this function.
    for (std::future<void> &job : jobs)
        job.wait();
}

// A link has owner and group but no mode, so its fields are filled directly and not through
// attributeBlock().
bool PackageBuilder::addLinks(PackageWriter &writer)
{
    for (const Link &link : m_package.links) {
        LinkPayloadFields fields;
        fields.path = link.path;
        fields.target = link.target;
        fields.uid = link.uid;
        fields.gid = link.gid;
        fields.conditionId = qint16(link.condition);
        fields.check = link.check;
        writer.addChunk(Chunk::LINK, fields.payload());
    }
    return true;
}

bool PackageBuilder::addTars(PackageWriter &writer)
{
    for (const Tar &tar : m_package.tars) {
        TarPayloadFields fields;
        fields.destination = tar.destination;
        fields.conditionId = qint16(tar.condition);
        fields.archiveFile = tar.source;
        // A directory is archived into the work directory first; any other source is taken as the
        // finished archive. The description's uid and gid are used only when archiving.
        if (QFileInfo(tar.source).isDir()) {
            const qint64 total = TarArchiver::directoryDataSize(tar.source);
            const bool large = total >= progressThreshold;
            if (large)
                report(QStringLiteral("archiving %1: %2 MiB").arg(tar.source).arg(total >> 20));
            qint64 done = 0;
            int shown = 0;
            auto progress = [&](qint64 bytes) {
                // The callback is given the bytes added since the last call, not a running total.
                done += bytes;
                // qMax() avoids dividing by zero for a directory without data. With 200 MiB in
                // all, 50 MiB done gives 25.
                const int percent = int(done * 100 / qMax<qint64>(total, 1));
                if (large && percent / 10 > shown / 10) {
                    shown = percent;
                    report(QStringLiteral("archiving %1: %2%").arg(tar.source).arg(percent));
                }
            };
            fields.archiveFile = workPath(QFileInfo(tar.destination).fileName());
            QString error;
            if (!TarArchiver::archiveDirectory(tar.source, tar.destination, fields.archiveFile, tar.uid, tar.gid,
                                               progress, &error))
                return fail(QStringLiteral("TAR ") + tar.destination + QStringLiteral(": ") + error);
        }
        ChunkPayload payload;
        QString error;
        if (!fields.payload(payload, &error))
            return fail(QStringLiteral("TAR ") + tar.destination + QStringLiteral(": ") + error);
        writer.addChunk(TarPayloadFields::chunkType, payload);
    }
    return true;
}
