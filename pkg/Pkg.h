#pragma once

#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"

#include <QObject>
#include <QString>

class HeaderChunk;
class IPkgVerifier;
class InstallProgressNotifier;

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

    // The header chunk object (valid once open() has read it).
    const HeaderChunk &header() const;

    // Whether a package written by installer pkg lib `major` can be installed.
    static bool isLibraryCompatible(quint8 installerMajor);
    // The refusal text for an incompatible package-library version.
    static QString incompatibilityMessage(quint8 installerMajor, quint8 installerMinor);

private:
    // The chunk object of a type code, created on first use; null for codes
    // of 20 and more and for kinds this build cannot install.
    Chunk *chunkFor(quint32 type);

    Chunk *chunks[Chunk::typeCount] = {};
    bool opened = false;
    CompositeFile pkgFile;
    InstallProgressNotifier *notifier;
    ExtractContext extractContext;

    Chunk *createChunk(quint32 type);
    bool fail();

    int m_mode;
};
