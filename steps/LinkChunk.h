#pragma once

#include "chunks/EntryAttributes.h"
#include "pkg/Chunk.h"

#include <QString>

class PayloadReader;

// A link as its payload describes it: `destination` is the link's target.
struct LinkEntry : EntryAttributes
{
    // The path of the link itself, as stored.
    QString path;
};

// A link chunk (code 18): one symbolic link on the ext3 root file system.
//
// Payload: u16 uid, u16 gid, i16 condition id, the check code (0 the link
// exists, 1 its target exists too), the link's path and its target (both
// zero-terminated). The payload size is also the link's share of the bytes
// to process.
class LinkChunk : public Chunk
{
public:
    enum Check { ExistenceCheck = 0, ConnectivityCheck = 1 };

    explicit LinkChunk(InstallProgressNotifier *notifier);

    // Adds the payload size to the bytes to process; reads nothing.
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // Marks the root file system for a link whose condition holds; a link
    // elsewhere fails.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx) override;
    // Creates the link.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    // Makes entry.path (below the mount root) a link to entry.destination,
    // an absolute target pointing into the mounted root file system; checks
    // it, gives the link itself its owner and the time stamp of the mode.
    bool createLink(const LinkEntry &entry, int dateTimeMode, int check);

    // Reads the payload's fields: owner, group and condition into entry's
    // block (mode kept), the link's path into entry.path, its target into
    // entry.destination, and the check code. Logs nothing.
    static bool readFields(PayloadReader &reader, LinkEntry &entry, quint8 &check);
};
