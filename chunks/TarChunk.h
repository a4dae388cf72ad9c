#pragma once

#include "pkg/Chunk.h"

// A tar chunk (code 19): one tar archive unpacked into a directory of the
// device.
//
// Every pass consumes the whole chunk. The passes come with the tar
// installation; until then each of them fails, so a step that meets an
// archive reports its own error.
class TarChunk : public Chunk
{
public:
    explicit TarChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds the archive's weight to the bytes to process.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 2: marks the partition the archive is unpacked into.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 3: adds the space the archive needs to its partition's total.
    bool addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
};
