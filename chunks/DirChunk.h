#pragma once

#include "pkg/Chunk.h"

// A directory chunk (code 16): one directory to create on the device.
//
// The passes come with the directory installation; until then each of them
// fails, so a step that meets a directory reports its own error.
class DirChunk : public Chunk
{
public:
    explicit DirChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds the payload size to the bytes to process; reads nothing.
    bool countBytes(ExtractContext &ctx);
    // Pass 2: marks the partition the directory is created in; consumes the
    // chunk.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
};
