#pragma once

#include "pkg/Pkg.h"

#include <functional>

// One kind's part in a step: the type codes it takes, the kind's operation,
// where the operation leaves the package, and what the step says when the
// operation fails. The step hands every operation its chunk's payload size in
// the context: each kind reads its payload bounded by it.
// Shared by the step files; the skeleton that walks them is in PkgSteps.cpp.
struct Pkg::KindPass
{
    quint32 firstType;
    quint32 lastType;
    std::function<bool(Chunk &chunk, CompositeFile &pkg, ExtractContext &ctx)> run;
    // True: the operation consumed the payload and its padding. False: it
    // left the package at the start of the payload, which the step skips.
    bool consumesChunk;
    // Logged before "FAILED."; null for none.
    const char *failureLine;
    const char *failureMessage;
};
