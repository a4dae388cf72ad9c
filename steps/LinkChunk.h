#pragma once

#include "pkg/Chunk.h"

// A link chunk (code 18): one symbolic link to create on the device.
//
// The passes come with the link installation; until then each of them
// fails, so a step that meets a link reports its own error.
class LinkChunk : public Chunk
{
public:
    explicit LinkChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds the payload size to the bytes to process.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 2: marks the partition the link is created in.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
};
