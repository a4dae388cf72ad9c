#pragma once

#include "pkg/Chunk.h"

// A script chunk (code 15): one of the package's shell scripts.
//
// The passes come with the script installation; until then each of them
// fails, so a step that meets a script reports its own error.
class ScriptChunk : public Chunk
{
public:
    explicit ScriptChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds twice the script's length to the bytes to process (it is
    // reported once when extracted and once when it has run).
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;
};
