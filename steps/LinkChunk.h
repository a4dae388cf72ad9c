#pragma once

#include "pkg/Chunk.h"

#include <QString>

class PayloadReader;
struct EntryAttributes;

// A link chunk (code 18): one symbolic link on the ext3 root file system.
//
// Payload: u16 uid, u16 gid, i16 condition id, the check code (0 the link
// exists, 1 its target exists too), the link's path and its target (both
// zero-terminated). The payload size is also the link's share of the bytes
// to process.
//
// Every pass starts just after the chunk header and takes the payload size
// from ctx.size.
class LinkChunk : public Chunk
{
public:
    enum Check { ExistenceCheck = 0, ConnectivityCheck = 1 };

    explicit LinkChunk(InstallProgressNotifier *notifier);

    // Pass 1: adds the payload size to the bytes to process. Reads nothing:
    // the package stays at the start of the payload.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 2: marks the root file system for a link whose condition holds;
    // a link elsewhere fails. Consumes the chunk: the package stands at the
    // next chunk header.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx);
    // Pass 3: creates the link. Consumes the chunk before it acts, so the
    // package stands at the next chunk header whatever the outcome.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    // Makes entry.path (below the mount root) a link to entry.destination,
    // an absolute target pointing into the mounted root file system; checks
    // it, gives the link itself its owner and the time stamp of the mode.
    bool createLink(const EntryAttributes &entry, int dateTimeMode, int check);

    // Whether linkPath is a symbolic link (its target may be missing) that
    // resolves to expectedTarget (not checked when empty), and with the
    // connectivity check whether that target exists. Logs why not.
    static bool verifyLink(const QString &linkPath, const QString &expectedTarget, int check);

    // Reads the payload's fields: owner, group and condition into entry's
    // block (mode kept), the link's path into entry.path, its target into
    // entry.destination, and the check code. Logs nothing.
    static bool readFields(PayloadReader &reader, EntryAttributes &entry, quint8 &check);
};
