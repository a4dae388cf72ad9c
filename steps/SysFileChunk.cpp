#include "steps/SysFileChunk.h"

#include "app/Log.h"
#include "install/DurableFile.h"
#include "install/Partitions.h"
#include "pkg/ExtractContext.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QString temporarySuffix = QStringLiteral(".tmp");

} // namespace

SysFileChunk::SysFileChunk(quint32 type, InstallProgressNotifier *notifier)
    : Chunk(type, notifier)
    , m_extraction(notifier)
{
}

QString SysFileChunk::fileNameOf(quint32 type)
{
    switch (type) {
    case SERVICE_KERNEL: return QStringLiteral("/uImage");
    case SERVICE_ROOTFS: return QStringLiteral("/ramdisk.gz");
    case SERVICE_APP: return QStringLiteral("/ozm-service");
    case SERVICE_CONFIG: return QStringLiteral("/ozm-service.xml");
    case LAUNCHER_APP: return QStringLiteral("/ozm-pkg-launcher");
    case LAUNCHER_CONFIG: return QStringLiteral("/ozm-pkg-launcher.xml");
    case BOOT_MLO: return QStringLiteral("/MLO");
    case BOOT_UBOOT: return QStringLiteral("/u-boot.bin");
    case USER_KERNEL: return QStringLiteral("/uImage");
    default: return QString();
    }
}

bool SysFileChunk::countBytes(CompositeFile &, ExtractContext &ctx)
{
    // What extract will report: the content after the digest. A payload
    // too short for its digest reports nothing (its extract fails), so it
    // must not take bytes off the total either.
    addBytesToProcess(qMax<qint64>(0, ctx.size - digestSize));
    return true;
}

bool SysFileChunk::markWriteRequest(CompositeFile &, ExtractContext &ctx)
{
    if (type() != USER_KERNEL)
        return true;
    const int partition = PartitionOfDevicePath(ctx.destination + fileNameOf(USER_KERNEL));
    if (partition < 0 || partition >= PartitionCount) {
        LogLine(QStringLiteral("\t\tunknown destination partition for kernel sysfile."));
        return false;
    }
    writeRequested[partition] = true;
    return true;
}

bool SysFileChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    const QString fileName = fileNameOf(type());
    if (fileName.isEmpty())
        return false;
    m_destinationPath = ctx.destination + fileName;
    LogLine(QStringLiteral("    extracting '") + m_destinationPath + QStringLiteral("'"));

    // On a failure here the temporary file stays as it is and the file
    // under the final name is untouched.
    const QString temporaryPath = m_destinationPath + temporarySuffix;
    const quint32 size = quint32(ctx.size);
    // A link left at the temporary name would have the new file written
    // through it, over whatever it points to.
    if (!DurableFile::clear(temporaryPath)) {
        LogLine(QStringLiteral("        can't remove '") + temporaryPath + QStringLiteral("'"));
        return false;
    }
    if (!m_extraction.extractVerified(pkg, size, temporaryPath))
        return false;

    if (type() == USER_KERNEL) {
        // The old kernel goes now, the new one takes its name at commit:
        // until then only the temporary file holds a kernel, and it is on
        // the medium with its name before the old one is gone for good.
        if (!DurableFile::flushNew(temporaryPath)
            || !DurableFile::flushDirectory(QFileInfo(m_destinationPath).absolutePath()))
            return false;
        // Whether the removal worked is for commit to find out: the rename
        // replaces whatever is left.
        QFile::remove(m_destinationPath);
        // The removal goes to the medium now, the entry before the clusters.
        // Left to the kernel's write-back, VFAT may write the freed clusters
        // and not the entry: a power cut until the commit would then leave
        // the old name pointing at free clusters.
        return DurableFile::flushDirectory(QFileInfo(m_destinationPath).absolutePath());
    }
    // The verified file replaces the old one in one step: there is no
    // moment in which neither holds the final name.
    return DurableFile::replace(temporaryPath, m_destinationPath);
}

bool SysFileChunk::commit(const QString &dir)
{
    if (type() != USER_KERNEL)
        return false;
    const QString finalPath = dir + fileNameOf(USER_KERNEL);
    LogLine(QStringLiteral("    renaming '") + finalPath + QStringLiteral("'"));
    // A missing temporary file (committed already) fails the flush; so does
    // anything but the regular file extract wrote, such as a link that a
    // later entry put at its name, which would become the kernel.
    const QString temporaryPath = finalPath + temporarySuffix;
    const QFileInfo temporary(temporaryPath);
    if (temporary.isSymLink() || (temporary.exists() && !temporary.isFile())) {
        LogLine(QStringLiteral("        not a regular file: '") + temporaryPath + QStringLiteral("'"));
        return false;
    }
    return DurableFile::replace(temporaryPath, finalPath);
}
