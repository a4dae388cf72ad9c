// The package object's installation steps: each walks the chunk sequence
// from its start and hands the chunks of its kinds to their chunk objects.
// Which kinds a step takes is the list of kinds' business (ChunkKinds.cpp);
// what a chunk holds is the kind's own.
#include "pkg/Pkg.h"

#include "app/Log.h"
#include "steps/ChunkKinds.h"

#include <QFileInfo>

namespace {

const QString okLine = QStringLiteral("OK.");
const QString failedLine = QStringLiteral("FAILED.");

// The names the system-file kinds go by in the step's lines.
QString sysFileDisplayName(int code)
{
    switch (code) {
    case Chunk::SERVICE_KERNEL: return QStringLiteral("service kernel");
    case Chunk::SERVICE_ROOTFS: return QStringLiteral("service rootfs");
    case Chunk::SERVICE_APP: return QStringLiteral("service app");
    case Chunk::SERVICE_CONFIG: return QStringLiteral("service app config");
    case Chunk::LAUNCHER_APP: return QStringLiteral("update launcher app");
    case Chunk::LAUNCHER_CONFIG: return QStringLiteral("update launcher app config");
    case Chunk::BOOT_MLO: return QStringLiteral("MLO");
    case Chunk::BOOT_UBOOT: return QStringLiteral("u-boot");
    case Chunk::USER_KERNEL: return QStringLiteral("user kernel");
    default: return QString();
    }
}

// How much of the run a chunk stands for in the chunk count; a code no
// kind takes counts as one.
int chunkWeight(quint32 type)
{
    const ChunkKind *kind = chunkKindOf(type);
    return kind ? kind->countWeight : 1;
}

} // namespace

void Pkg::setDateTimeMode(int mode)
{
    if (mode >= DateTimeCurrent && mode <= DateTimeOriginal) {
        m_extractContext.dateTimeMode = mode;
        LogLine(tr("Selected date/time mode: ") + QString::number(mode) + QStringLiteral("."));
        return;
    }
    LogLine(tr("Invalid date/time set mode selected: ") + QString::number(mode) + QStringLiteral("."));
    LogLine(tr("Default mode (target current time) will be used."));
}

// --- Step skeleton -----------------------------------------------------------

bool Pkg::directoryUsable(const QString &dir, FailureLines lines)
{
    if (QFileInfo(dir).isDir())
        return true;
    if (lines == FailureLines::DetailAndFailed)
        LogLine(QStringLiteral("    invalid extraction path: '") + dir + QStringLiteral("'"));
    if (lines != FailureLines::None)
        LogLine(failedLine);
    Error(RecordCode::InvalidExtractionPath, QStringLiteral("Invalid extraction path: '") + dir + QStringLiteral("'"));
    return false;
}

bool Pkg::packageReadable(FailureLines lines)
{
    return packageReadable(lines, lines);
}

bool Pkg::packageReadable(FailureLines notVerifiedLines, FailureLines notOpenLines)
{
    if (!m_opened) {
        if (notVerifiedLines == FailureLines::DetailAndFailed)
            LogLine(QStringLiteral("    .pkg file verify failed."));
        if (notVerifiedLines != FailureLines::None)
            LogLine(failedLine);
        Error(RecordCode::PackageNotVerified, QStringLiteral(".pkg file verify failed."));
        return false;
    }
    if (!m_pkgFile.isOpen()) {
        if (notOpenLines == FailureLines::DetailAndFailed)
            LogLine(QStringLiteral("    .pkg file not opened."));
        if (notOpenLines != FailureLines::None)
            LogLine(failedLine);
        Error(RecordCode::PackageFileNotOpen, QStringLiteral(".pkg file not opened"));
        return false;
    }
    return true;
}

bool Pkg::walkChunks(const std::function<ChunkVisit(quint32 type, quint32 size)> &visit)
{
    // A package too short to reach the first chunk has no chunks.
    if (!m_pkgFile.seek(Chunk::firstChunkOffset))
        return true;
    quint32 type;
    quint32 size;
    // The sequence ends where fewer bytes remain than a chunk header takes;
    // sizes are those found at open. A header that cannot be read before
    // that point is a read error (a volume cut or taken away meanwhile):
    // taken for the end, the chunks after it would be left out unnoticed.
    while (m_pkgFile.size() - m_pkgFile.pos() >= Chunk::chunkHeaderSize) {
        const qint64 offset = m_pkgFile.pos();
        if (!Chunk::readChunkHeader(m_pkgFile, type, size)) {
            LogLine(QStringLiteral("    .pkg file read failed at offset ") + QString::number(offset)
                    + QStringLiteral("."));
            return false;
        }
        const qint64 payloadStart = m_pkgFile.pos();
        if (visit(type, size) == ChunkVisit::Stop)
            return !m_pkgFile.changedAfterVerification();
        // A payload running past the end of the package ends the sequence:
        // what follows its header is not a chunk header.
        if (!m_pkgFile.seek(payloadStart + qint64(size) + Chunk::paddingOf(size)))
            return !m_pkgFile.changedAfterVerification();
    }
    // A read that found the package changed fails the step, whatever the
    // chunk made of the short read.
    return !m_pkgFile.changedAfterVerification();
}

bool Pkg::runPasses(const std::vector<KindPass> &passes, RecordCode errorCode)
{
    const KindPass *failed = nullptr;
    const bool walked = walkChunks([&](quint32 type, quint32 size) {
        for (const KindPass &pass : passes) {
            if (type < pass.firstType || type > pass.lastType)
                continue;
            Chunk *chunk = chunkFor(type);
            m_extractContext.size = size;
            if (!chunk || !(chunk->*pass.run)(m_pkgFile, m_extractContext)) {
                failed = &pass;
                return ChunkVisit::Stop;
            }
            return ChunkVisit::Next;
        }
        return ChunkVisit::Next;
    });
    if (!walked) {
        LogLine(failedLine);
        Error(errorCode, QStringLiteral(".pkg file read failed."));
        return false;
    }
    if (!failed)
        return true;
    if (failed->failureLine)
        LogLine(QLatin1String(failed->failureLine));
    LogLine(failedLine);
    Error(errorCode, QLatin1String(failed->failureMessage));
    return false;
}

// --- Counting ----------------------------------------------------------------

int Pkg::countChunks()
{
    LogLine(QStringLiteral("Counting total chunks number..."));
    if (!packageReadable(FailureLines::None))
        return 0;
    LogLine(QStringLiteral("Searching for total chunk count..."));
    int found = 0;
    int weighted = 0;
    const bool walked = walkChunks([&](quint32 type, quint32) {
        ++found;
        weighted += chunkWeight(type);
        return ChunkVisit::Next;
    });
    if (!walked) {
        LogLine(failedLine);
        Error(RecordCode::PackageUnreadable, QStringLiteral(".pkg file read failed."));
        return 0;
    }
    LogLine(QStringLiteral("    found ") + QString::number(found) + QStringLiteral(" chunks."));
    LogLine(okLine);
    return weighted;
}

bool Pkg::computeBytesToProcess(const QString &dir)
{
    static const std::vector<KindPass> passes = kindPasses(&Chunk::countBytes, &ChunkKind::countFailure);

    LogLine(QStringLiteral("Calculating bytes to process..."));
    if (!directoryUsable(dir, FailureLines::Failed) || !packageReadable(FailureLines::Failed))
        return false;
    m_extractContext.destination = dir;
    if (!runPasses(passes, RecordCode::BytesNotComputable))
        return false;
    LogLine(okLine);
    return true;
}

// --- System files ------------------------------------------------------------

bool Pkg::extractSysFile(const QString &dir, int code)
{
    if (code < int(Chunk::SERVICE_KERNEL) || code > int(Chunk::USER_KERNEL)) {
        Error(RecordCode::InvalidSysFileCode, QStringLiteral("Invalid chunk type for SYS_FILE_CHUNK"));
        return false;
    }
    const QString name = sysFileDisplayName(code);
    LogLine(QStringLiteral("Extracting ") + name + QStringLiteral("..."));
    if (!directoryUsable(dir, FailureLines::DetailAndFailed) || !packageReadable(FailureLines::DetailAndFailed))
        return false;
    m_extractContext.destination = dir;

    // Only the first chunk of the kind is read.
    bool found = false;
    bool extracted = false;
    const bool walked = walkChunks([&](quint32 type, quint32 size) {
        if (type != quint32(code))
            return ChunkVisit::Next;
        found = true;
        Chunk *chunk = chunkFor(type);
        m_extractContext.size = size;
        extracted = chunk && chunk->extract(m_pkgFile, m_extractContext);
        return ChunkVisit::Stop;
    });

    if (!walked) {
        LogLine(failedLine);
        Error(RecordCode::ChunkFailed, QStringLiteral(".pkg file read failed."));
        return false;
    }
    if (!found) {
        // A missing system file is for the caller to judge.
        LogLine(QStringLiteral("    no ") + name + QStringLiteral(" chunk found."));
        LogLine(okLine);
        return true;
    }
    if (!extracted) {
        LogLine(failedLine);
        Error(RecordCode::ChunkFailed, QStringLiteral("error occured extracting ") + name + QStringLiteral(" chunk."));
        return false;
    }
    LogLine(QStringLiteral("        ") + name + QStringLiteral(" chunk extracted."));
    LogLine(okLine);
    return true;
}

bool Pkg::commitUserKernel(const QString &dir)
{
    // The install sequence may have closed the package before it commits:
    // this step reads nothing from it.
    const QString name = sysFileDisplayName(Chunk::USER_KERNEL);
    LogLine(QStringLiteral("Committing ") + name + QStringLiteral("..."));
    if (!directoryUsable(dir, FailureLines::DetailAndFailed))
        return false;
    Chunk *kernel = m_chunks[Chunk::USER_KERNEL];
    if (!kernel) {
        LogLine(QStringLiteral("    no ") + name + QStringLiteral(" chunk found."));
        LogLine(okLine);
        return true;
    }
    if (!kernel->commit(dir)) {
        LogLine(failedLine);
        Error(RecordCode::CommitFailed,
              QStringLiteral("error occured committing ") + name + QStringLiteral(" chunk file."));
        return false;
    }
    LogLine(QStringLiteral("        ") + name + QStringLiteral(" chunk file committed."));
    LogLine(okLine);
    return true;
}

// --- Content -----------------------------------------------------------------

// The four content steps differ only in their kind and their lines.
struct Pkg::ContentStep
{
    quint32 type;
    const char *title;
    const char *failureLine;
    const char *failureMessage;
    // Logged when the package has no chunk of the kind; null for none.
    const char *noChunkLine;
};

bool Pkg::extractContent(const ContentStep &step, const QString &destination)
{
    const std::vector<KindPass> passes = {
        {step.type, step.type, &Chunk::extract, step.failureLine, step.failureMessage},
    };
    LogLine(QLatin1String(step.title));
    if (!packageReadable(FailureLines::Failed))
        return false;
    m_extractContext.destination = destination;
    if (!runPasses(passes, RecordCode::ChunkFailed))
        return false;
    if (step.noChunkLine && !m_chunks[step.type])
        LogLine(QLatin1String(step.noChunkLine));
    LogLine(okLine);
    return true;
}

bool Pkg::extractDirs()
{
    static const ContentStep step = {Chunk::DIR, "Extracting directories chunks...",
                                     "    error occured extracting dir chunk.", "error occured extracting dir chunk.",
                                     "    no dir chunks found."};
    // Directory paths are built from the mount root alone.
    return extractContent(step, QString());
}

bool Pkg::extractTars(const QString &dir)
{
    static const ContentStep step = {Chunk::TAR, "Extracting and installing tar files...",
                                     "    error occured extracting tar chunk.", "error occured extracting tar chunk.",
                                     nullptr};
    return extractContent(step, dir);
}

bool Pkg::extractFiles(const QString &dir)
{
    static const ContentStep step = {Chunk::FILE, "Extracting and installing files...",
                                     "    error occured extracting file chunk.",
                                     "error occured extracting file chunk.", nullptr};
    return extractContent(step, dir);
}

bool Pkg::extractLinks(const QString &dir)
{
    static const ContentStep step = {Chunk::LINK, "Extracting links...",
                                     "    error occured extracting/creating link chunk.",
                                     "error occured extracting link chunk.", "    no link chunks found."};
    return extractContent(step, dir);
}
