/*
 * Holds one table that ties chunk type codes to a maker function, a count weight and failure
 * messages, and the lookups built on it. The pass steps get their rows from the table, while Pkg
 * uses it to make a chunk object the first time its code is asked for. Pkg keeps that object in
 * its chunks array, so state a chunk gathers in one step is still there in the next.
 */
#include "steps/ChunkKinds.h"

#include "chunks/DirChunk.h"
#include "chunks/FileChunk.h"
#include "chunks/TarChunk.h"
#include "pkg/Pkg.h"
#include "pkg/XmlChunk.h"
#include "steps/LinkChunk.h"
#include "steps/ScriptChunk.h"
#include "steps/SysFileChunk.h"

namespace {

// The type code is dropped: it is in the signature only to fit ChunkKind::create.
template <class Kind>
Chunk *make(quint32, InstallProgressNotifier *notifier)
{
    return new Kind(notifier);
}

Chunk *makeXml(quint32, InstallProgressNotifier *)
{
    return new XmlChunk;
}

// One class serves every system-file code; the code says which file.
Chunk *makeSysFile(quint32 type, InstallProgressNotifier *notifier)
{
    return new SysFileChunk(type, notifier);
}

// Shared by two rows, so a count that fails on any code from SERVICE_KERNEL to BOOT_UBOOT also
// reports user-kernel.
const char *const sysFileCountFailure = "error occured calculating bytes to process for user-kernel";

} // namespace

const std::vector<ChunkKind> &chunkKinds()
{
    // The description, the header and the installer's own update files are
    // never installed by this installer: they weigh nothing in the count.
    static const std::vector<ChunkKind> kinds = {
        {Chunk::XML, Chunk::XML, makeXml, 0, nullptr, nullptr, nullptr},
        {Chunk::HEADER, Chunk::HEADER, nullptr, 0, nullptr, nullptr, nullptr},
        {Chunk::UPDATE_KERNEL, Chunk::UPDATE_CONFIG, makeSysFile, 0, nullptr, nullptr, nullptr},
        {Chunk::SERVICE_KERNEL, Chunk::BOOT_UBOOT, makeSysFile, 1, sysFileCountFailure, nullptr, nullptr},
        {Chunk::USER_KERNEL, Chunk::USER_KERNEL, makeSysFile, 1, sysFileCountFailure,
         "error occured setting required partitions table for user-kernel", nullptr},
        {Chunk::SCRIPT, Chunk::SCRIPT, make<ScriptChunk>, 2,
         "error occured calculating bytes to process for scripts", nullptr, nullptr},
        {Chunk::DIR, Chunk::DIR, make<DirChunk>, 1, "error occured calculating bytes to process for directories",
         "error occured setting required partitions table for directories", nullptr},
        {Chunk::FILE, Chunk::FILE, make<FileChunk>, 2, "error occured calculating bytes to process for files",
         "error occured setting required partitions table for files",
         "error occured verifying space required for files."},
        {Chunk::LINK, Chunk::LINK, make<LinkChunk>, 1, "error occured calculating bytes to process for links",
         "error occurred setting required partitions table for links", nullptr},
        {Chunk::TAR, Chunk::TAR, make<TarChunk>, 2, "error occured calculating bytes to process for tar",
         "error occured calculating bytes to process for tar", "error occured verifying space required for tar."},
    };
    // Built on the first call and constant afterwards, so pointers handed out by chunkKindOf stay
    // valid.
    return kinds;
}

const ChunkKind *chunkKindOf(quint32 type)
{
    // Both ends of a range belong to it; the first matching row wins, so ranges must not overlap.
    for (const ChunkKind &kind : chunkKinds()) {
        if (type >= kind.firstType && type <= kind.lastType)
            return &kind;
    }
    return nullptr;
}

// `failure` picks the message column: with &ChunkKind::spaceFailure only the FILE and TAR rows
// come out, the others being null there.
std::vector<KindPass> kindPasses(Chunk::Pass pass, const char *ChunkKind::*failure)
{
    std::vector<KindPass> passes;
    for (const ChunkKind &kind : chunkKinds()) {
        if (kind.*failure)
            passes.push_back({kind.firstType, kind.lastType, pass, nullptr, kind.*failure});
    }
    return passes;
}

Chunk *Pkg::chunkFor(quint32 type)
{
    // Keeps a code read from a package from indexing past the array.
    if (type >= quint32(Chunk::typeCount))
        return nullptr;
    // A null from createChunk leaves the slot empty, and the next call tries again.
    if (!chunks[type])
        chunks[type] = createChunk(type);
    return chunks[type];
}

Chunk *Pkg::createChunk(quint32 type)
{
    const ChunkKind *kind = chunkKindOf(type);
    return kind && kind->create ? kind->create(type, notifier) : nullptr;
}

// Creates nothing: the result is null until chunkFor has made the script chunk, so callers must
// test it.
ScriptChunk *Pkg::scriptChunk() const
{
    // The list above makes a ScriptChunk for the script code.
    return static_cast<ScriptChunk *>(chunks[Chunk::SCRIPT]);
}
