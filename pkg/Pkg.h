#pragma once

#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class HeaderChunk;
class IPkgVerifier;
class InstallProgressNotifier;
class ScriptChunk;
struct KindPass;

// The package object: the package file, one chunk object per type code and
// the extraction context handed to the chunks. open() must accept the
// package before any installation step reads it.
class Pkg : public QObject
{
    Q_OBJECT
public:
    // Mode 1 reads a package (the only mode of the installer): the
    // description and header chunk objects exist from the start, the other
    // kinds are created when a step first meets them.
    enum Mode { ReadMode = 1 };

    Pkg(int mode, InstallProgressNotifier *notifier);
    ~Pkg() override;

    // Starts the installation log, opens and verifies the package, reads its
    // first header chunk and checks the package-library version. Every
    // failure is logged and recorded, then the package is closed with
    // status failed; only a log that cannot be started fails silently.
    bool open(const QString &fileName, const QString &logName, IPkgVerifier &verifier,
              bool firstInstall);
    // Closes the package file and ends the log with `status` (LogCloseStatus).
    void close(int status);
    bool isOpened() const { return opened; }
    qint64 bytesToProcess() const;

    // How the content chunks time-stamp what they install (0 current time,
    // 1 package creation time, 2 the entry's own); other values keep the
    // mode in force. Logged either way.
    void setDateTimeMode(int mode);

    // --- Installation steps -------------------------------------------------
    // Each step walks the whole chunk sequence from its start, hands the
    // chunks of its kinds to the one chunk object of each kind, and logs a
    // title line, then "OK." or "FAILED." with an error record. None retries
    // or undoes what an earlier chunk installed.

    // The chunks weighted by the work they stand for; 0 on failure.
    int countChunks();
    // Adds every chunk's share to the process-wide bytes to process.
    bool computeBytesToProcess(const QString &dir);
    // Extracts the first system file of type `code` (6 to 14) into `dir`;
    // a package without one succeeds.
    bool extractSysFile(const QString &dir, int code);
    bool extractDirs();
    bool extractTars(const QString &dir);
    bool extractFiles(const QString &dir);
    bool extractLinks(const QString &dir);
    // Makes the extracted user kernel final; does not read the package.
    bool commitUserKernel(const QString &dir);

    // --- Scripts and conditions (steps/PkgScripts.cpp) ----------------------
    // Extracts every script chunk into `dir`.
    bool extractScripts(const QString &dir);
    // Whether an extracted script has this file name (last path component).
    bool hasScript(const QString &fileName);
    // Runs dir + name with `args`, logged; true when it exits with 0.
    bool runScript(const QString &dir, const QString &name, const QStringList &args);
    // As runScript, without log lines, handing the output to the caller.
    bool runScriptCapturing(const QString &dir, const QString &name, const QStringList &args,
                            QString &stdOut, QString &stdErr);
    // Runs the condition scripts and records their results.
    bool executeConditionScripts();

    // --- Write requests and space (steps/PkgSpace.cpp) ----------------------
    // Marks the partitions the package writes into.
    bool determineWriteRequests(const QString &kernelDir);
    // The write-request flag of a partition id (0 to 8).
    bool hasWriteRequest(int partition, bool &flag);
    // Adds up the space every partition needs.
    bool computeRequiredSpace(const QString &dir);
    // Refuses a package that does not fit its partitions.
    bool checkPartitionSpace();

    // The header chunk object (valid once open() has read it).
    const HeaderChunk &header() const;

    // Whether a package written by installer pkg lib `major` can be installed.
    static bool isLibraryCompatible(quint8 installerMajor);
    // The refusal text for an incompatible package-library version.
    static QString incompatibilityMessage(quint8 installerMajor, quint8 installerMinor);

private:
    // The chunk object of a type code, created on first use; null for codes
    // of 20 and more. With the list of kinds, in steps/ChunkKinds.cpp.
    Chunk *chunkFor(quint32 type);
    // The kind's object from the list of kinds (steps/ChunkKinds.cpp).
    Chunk *createChunk(quint32 type);
    // The script chunk object, once a step has met a script chunk.
    ScriptChunk *scriptChunk() const;

    Chunk *chunks[Chunk::typeCount] = {};
    // The header's slot, typed: open() reads it.
    HeaderChunk *m_header = nullptr;
    bool opened = false;
    CompositeFile pkgFile;
    InstallProgressNotifier *notifier;
    ExtractContext extractContext;

    bool fail();

    // --- Step skeleton (steps/PkgSteps.cpp) ---------------------------------
    // What a failing precondition logs before its error record.
    enum class FailureLines { None, Failed, DetailAndFailed };
    // What the walk does after a chunk was shown to a step: go on at the
    // next chunk header, wherever the step left the package, or stop.
    enum class ChunkVisit { Next, Stop };

    bool directoryUsable(const QString &dir, FailureLines lines);
    bool packageReadable(FailureLines lines);
    // As above, with the lines for a package not verified and for a
    // package file not open chosen apart.
    bool packageReadable(FailureLines notVerifiedLines, FailureLines notOpenLines);
    // Seeks to the first chunk and shows each chunk header to `visit` until
    // the sequence ends or `visit` stops the walk. False, logged, when a
    // chunk header cannot be read before the end of the package.
    bool walkChunks(const std::function<ChunkVisit(quint32 type, quint32 size)> &visit);
    // Walks the package handing each chunk that one of `passes` takes to its
    // kind; the first failing chunk ends the step with `errorCode`.
    bool runPasses(const std::vector<KindPass> &passes, int errorCode);
    struct ContentStep;
    bool extractContent(const ContentStep &step, const QString &destination);

    int m_mode;
};
