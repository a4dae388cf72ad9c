#pragma once

#include "pkg/Chunk.h"

class PayloadReader;
struct EntryAttributes;

// A directory chunk (code 16): one directory to create on the device.
//
// Payload: the 8-byte attribute block, then the directory's path
// (zero-terminated). The payload size is also the directory's share of the
// bytes to process.
class DirChunk : public Chunk
{
public:
    explicit DirChunk(InstallProgressNotifier *notifier);

    // Adds the payload size to the bytes to process; reads nothing.
    [[nodiscard]] bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // Marks the partition the directory is created in, unless its condition
    // skips it.
    [[nodiscard]] bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx) override;
    // Creates the directory.
    [[nodiscard]] bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    // Creates entry.destination below the mount root with every missing
    // parent; only the directory itself gets the attributes and the time
    // stamp of the date/time mode.
    bool makeDirectory(const EntryAttributes &entry, int dateTimeMode);

    // Reads the payload's fields into entry (block, destination, isExt3);
    // logs nothing.
    static bool readFields(PayloadReader &reader, EntryAttributes &entry);
};
