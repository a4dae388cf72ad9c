#pragma once

#include "pkg/Chunk.h"

class CompositeFile;
struct ExtractContext;

// The installer's extraction services, which are Chunk's own and meant for
// the chunk kinds, offered to tests, benchmarks and fuzz targets that read
// stored data back the way the installer does.
class ExtractionServices : public Chunk
{
public:
    explicit ExtractionServices(InstallProgressNotifier *notifier = nullptr)
        : Chunk(Chunk::FILE, notifier)
    {
    }

    bool extract(CompositeFile &, ExtractContext &) override { return false; }

    using Chunk::extractData;
    using Chunk::extractVerified;
};
