#pragma once

#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QString>

// A system-file chunk (codes 2 to 14): one whole file of the instrument's
// system, its name on the device following from the type code. One class
// serves every code; the package object keeps one object per code.
//
// Payload: the 16-byte MD5 digest of the file, then the file content as it
// is (size - 16 bytes, never compressed or encrypted).
//
// A system file is never written in place: it is extracted beside its final
// name with ".tmp" appended, checked against its digest, and only then takes
// the final name. The user kernel waits in its temporary file until commit,
// so that it becomes final only after everything else has been installed.
class SysFileChunk : public Chunk
{
public:
    SysFileChunk(quint32 type, InstallProgressNotifier *notifier);

    // Adds the file's length to the bytes to process; reads nothing.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // The user kernel marks the partition of ctx.destination, the kernel
    // directory; every other code marks nothing. Reads nothing.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx) override;
    // Installs the file into ctx.destination under the code's file name
    // (the user kernel only as far as its temporary file).
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
    // User kernel only: gives the kernel extracted earlier its final name
    // in `dir`.
    bool commit(const QString &dir) override;

    // Full path of the file the last extract produced, without ".tmp";
    // empty until then.
    QString destinationPath() const { return m_destinationPath; }

    // The name a code's file has in its directory ("/uImage"); empty for
    // the codes this installer never extracts (2 to 5).
    static QString fileNameOf(quint32 type);

private:
    // Where the payload's stored data become files.
    ExtractionServices extraction;
    QString m_destinationPath;
};
