#pragma once

#include "pkg/Chunk.h"

class PayloadReader;
struct EntryAttributes;

// A directory chunk (code 16): one directory to create on the device.
//
// Payload: the 8-byte attribute block, then the directory's path
// (zero-terminated). The payload size is also the directory's share of the
// bytes to process.
//
// Every pass starts just after the chunk header and takes the payload size
// from ctx.size.
class DirChunk : public Chunk
{
public:
    explicit DirChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds the payload size to the bytes to process. Reads nothing:
    // the package stays at the start of the payload.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 2: marks the partition the directory is created in, unless its
    // condition skips it. Consumes the chunk: the package stands at the next
    // chunk header.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 3: creates the directory. Consumes the chunk before it acts, so
    // the package stands at the next chunk header whatever the outcome.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    // Creates entry.destination below the mount root with every missing
    // parent; only the directory itself gets the attributes and the time
    // stamp of the date/time mode.
    bool makeDirectory(const EntryAttributes &entry, int dateTimeMode);

    // Reads the payload's fields into entry (block, destination, isExt3);
    // logs nothing.
    static bool readFields(PayloadReader &reader, EntryAttributes &entry);
};
