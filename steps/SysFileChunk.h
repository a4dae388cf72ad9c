#pragma once

#include "pkg/Chunk.h"

#include <QString>

// A system-file chunk (codes 2 to 14): one whole file of the instrument's
// system, its name on the device following from the type code. One class
// serves every code; the package object keeps one object per code.
//
// The passes come with the system-file installation; until then each of
// them fails, so a step that meets a system file reports its own error.
class SysFileChunk : public Chunk
{
public:
    SysFileChunk(quint32 type, InstallProgressNotifier *notifier);

    // Pass 1: adds the file's length to the bytes to process.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 2: marks the partition the user kernel is written into.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
    bool commit(const QString &dir) override;

    // Full path of the file the last extract produced; empty until then.
    QString destinationPath() const { return m_destinationPath; }

private:
    QString m_destinationPath;
};
