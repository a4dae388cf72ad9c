/*
 * Opens a package file and decides whether it may be installed. open() passes through stages in a
 * fixed order: start the log, open the file, verify its integrity, find and extract the header
 * chunk, compare library versions. A failure once the log is running leaves through fail(), which
 * closes both file and log, so messages must be written before it. The chunk objects and the
 * extraction context belong to the object and outlive open().
 */
#include "pkg/Pkg.h"

#include "app/Log.h"
#include "app/Version.h"
#include "pkg/HeaderChunk.h"
#include "pkg/PkgVerifier.h"
#include "pkg/XmlChunk.h"

Pkg::Pkg(int mode, InstallProgressNotifier *notifier)
    : notifier(notifier)
    , m_mode(mode)
{
    // Made here, not from the list of kinds: the package object's own part
    // in pkg/ needs nothing of the layers above it.
    if (m_mode == ReadMode) {
        // The other slots stay null. m_header is a second pointer to the header slot's object, not
        // a second owner, so only the loop in the destructor deletes it.
        chunks[Chunk::XML] = new XmlChunk;
        m_header = new HeaderChunk;
        chunks[Chunk::HEADER] = m_header;
    }
}

Pkg::~Pkg()
{
    // Taken by reference so that the slot itself is cleared; deleting the null slot of a kind
    // never met does nothing.
    for (Chunk *&chunk : chunks) {
        delete chunk;
        chunk = nullptr;
    }
    pkgFile.close();
}

const HeaderChunk &Pkg::header() const
{
    // Needs an object made in ReadMode, as m_header is null otherwise.
    return *m_header;
}

bool Pkg::isLibraryCompatible(quint8 installerMajor)
{
    // Only the major number decides; a differing minor number is accepted.
    return installerMajor == Version::installerPkgLibMajor;
}

QString Pkg::incompatibilityMessage(quint8 installerMajor, quint8 installerMinor)
{
    // Each arg() fills the lowest-numbered place left, so the calls must keep this order: the
    // package's version, then the application's.
    return QStringLiteral("pkg lib used to create this .pkg file (v%1.%2) is not compatibile with this "
                          "application. It requires installer pkg lib v%3.%4)")
        .arg(installerMajor)
        .arg(installerMinor)
        .arg(Version::installerPkgLibMajor)
        .arg(Version::installerPkgLibMinor);
}

bool Pkg::fail()
{
    close(LogFailed);
    return false;
}

bool Pkg::open(const QString &fileName, const QString &logName, IPkgVerifier &verifier,
               bool firstInstall)
{
    pkgFile.setFileName(fileName);

    // Without a log nothing may be installed, and there is nowhere to say why.
    if (!OpenLog(logName))
        return false;

    // Affects only the log text; a continued installation is verified as fully as a first one.
    if (firstInstall) {
        LogLine(QStringLiteral("First system install from file '") + fileName + QStringLiteral("'"));
    } else {
        LogLine(QString(49, QLatin1Char('-')));
        LogLine(QStringLiteral("Continue installation."));
        LogLine(QStringLiteral("pkg file: ") + fileName);
    }

    if (!pkgFile.open(QIODevice::ReadOnly)) {
        const QString message = QStringLiteral("Can't open .pkg file for reading.");
        Error(400, message);
        LogLine(message);
        opened = false;
        return fail();
    }

    LogLine(QStringLiteral("Verifying .pkg integrity..."));
    if (!verifier.verify(pkgFile)) {
        LogLine(QStringLiteral("FAILED."));
        Error(401, QStringLiteral(".pkg file verify failed."));
        return fail();
    }
    LogLine(QStringLiteral("OK."));

    // A package too short to reach the first chunk has no chunks at all.
    const bool atFirstChunk = pkgFile.seek(Chunk::firstChunkOffset);
    LogLine(QStringLiteral("Searching for header chunk..."));
    quint32 headerSize = 0;
    // The seek result is tested first, so no search runs from a wrong position.
    if (!atFirstChunk || !Chunk::findNextChunk(pkgFile, Chunk::HEADER, headerSize)) {
        Error(404, QStringLiteral("header chunk not found."));
        return fail();
    }

    LogLine(QStringLiteral("Extracting header chunk..."));
    // The context is a member, so a destination from earlier use is cleared here.
    extractContext.destination = QString();
    extractContext.size = headerSize;
    if (!m_header->extract(pkgFile, extractContext)) {
        LogLine(QStringLiteral("FAILED."));
        Error(410, QStringLiteral("error occured extracting header chunk."));
        return fail();
    }
    LogLine(QStringLiteral("OK."));

    const HeaderChunk &head = header();
    if (!isLibraryCompatible(head.installerLibMajor())) {
        const QString message = incompatibilityMessage(head.installerLibMajor(), head.installerLibMinor());
        Error(405, message);
        LogLine(message);
        return fail();
    }

    LogLine(QStringLiteral("File '") + fileName + QStringLiteral("' successfully opened and verified."));
    // Set only after the last check, so isOpened() also means verified and compatible.
    opened = true;
    return true;
}

void Pkg::close(int status)
{
    pkgFile.close();
    CloseLog(status);
    opened = false;
}

qint64 Pkg::bytesToProcess() const
{
    return Chunk::bytesToProcess();
}
