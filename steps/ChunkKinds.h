#pragma once

#include "pkg/Chunk.h"

#include <QtGlobal>

#include <vector>

class InstallProgressNotifier;

// One chunk kind as the installation steps know it: the type codes it
// takes, how its object is made, what it weighs in the chunk count and what
// each pass step records when the kind's pass fails; a null message means
// the step leaves the kind's chunks alone.
struct ChunkKind
{
    quint32 firstType;
    quint32 lastType;
    // Null for the header: the package object makes its own, to read it
    // when it opens the package.
    Chunk *(*create)(quint32 type, InstallProgressNotifier *notifier);
    int countWeight;
    const char *countFailure;
    const char *writeRequestFailure;
    const char *spaceFailure;
};

// Every kind, in type-code order. A new kind is added here and nowhere else.
const std::vector<ChunkKind> &chunkKinds();
// The kind of a type code; null for codes of 20 and more.
const ChunkKind *chunkKindOf(quint32 type);

// One kind's part in a step: the type codes, the kind's pass, and what the
// step says when the pass fails.
struct KindPass
{
    quint32 firstType;
    quint32 lastType;
    Chunk::Pass run;
    // Logged before "FAILED."; null for none.
    const char *failureLine;
    const char *failureMessage;
};

// The rows of a pass step: each kind whose `failure` message is set, with
// `pass`.
std::vector<KindPass> kindPasses(Chunk::Pass pass, const char *ChunkKind::*failure);
