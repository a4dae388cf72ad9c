#pragma once

#include "pkg/Chunk.h"

// A file chunk (code 17): one file to install on the device, possibly
// compressed or encrypted.
//
// The passes come with the file installation; until then each of them
// fails, so a step that meets a file reports its own error.
class FileChunk : public Chunk
{
public:
    explicit FileChunk(InstallProgressNotifier *notifier);

    // The first three passes read the start of the payload and move back to
    // it; the size in the context is not set for them.
    // Pass 1: adds the file's stored size to the bytes to process.
    bool countBytes(CompositeFile &pkg);
    // Pass 2: marks the partition the file is written into.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 3: adds the space the file needs to its partition's total.
    bool addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
};
